// Host stand-ins for the virtual-memory core as the memory utilities see it:
// address spaces and task memory come from the test, mapping requests are
// recorded and answered as the test says.
#include <morvu/task_mm.h>
#include <morvu/swapfile.h>
#include <morvu/random.h>
#include <morvu/string.h>
#include "seam_mm_util.h"

namespace {
// The two spaces are set independently: current_mm() hands out current_space without counting,
// while get_task_mm() hands out task_space and counts a reference in task_refs.
mm_struct *current_space;
mm_struct *task_space;
int task_refs;
unsigned long memory_base;
const unsigned char *memory_bytes;
size_t memory_len;
unsigned int access_flags;
unsigned long mmap_ret, mmap_populate;
seam_mmap_call last_mmap;
seam_populate_call last_populate;
unsigned int swap_type;
unsigned long swap_index;
address_space *swap_space;
u32 random_value;
} // namespace

void seam_mm_util_reset()
{
    current_space = task_space = nullptr;
    task_refs = 0;
    memory_base = 0;
    memory_bytes = nullptr;
    memory_len = 0;
    access_flags = 0;
    mmap_ret = mmap_populate = 0;
    last_mmap = {};
    last_populate = {};
    // swap_type and swap_index keep their old values; with swap_space null a lookup answers null
    // whether they match or not.
    swap_space = nullptr;
    random_value = 0;
}

void seam_set_current_mm(mm_struct *mm) { current_space = mm; }
void seam_set_task_mm(mm_struct *mm) { task_space = mm; }
int seam_task_mm_refs() { return task_refs; }

void seam_set_task_memory(unsigned long base, const void *bytes, size_t len)
{
    memory_base = base;
    // Only the pointer is kept, so the test's buffer must outlive the reads made through
    // access_process_vm.
    memory_bytes = static_cast<const unsigned char *>(bytes);
    memory_len = len;
}

unsigned int seam_last_access_flags() { return access_flags; }

void seam_set_mmap_result(unsigned long ret, unsigned long populate)
{
    mmap_ret = ret;
    mmap_populate = populate;
}

seam_mmap_call seam_last_mmap() { return last_mmap; }
seam_populate_call seam_last_populate() { return last_populate; }

void seam_set_swap_space(unsigned int type, unsigned long index, address_space *as)
{
    swap_type = type;
    swap_index = index;
    swap_space = as;
}

void seam_set_random_u32(u32 v) { random_value = v; }

mm_struct *current_mm() { return current_space; }

mm_struct *get_task_mm(task_struct *)
{
    // A null answer takes no reference, so a caller that got null must not call mmput, which
    // decrements unconditionally and would leave the count at -1.
    if (task_space)
        task_refs++;
    return task_space;
}

void mmput(mm_struct *) { task_refs--; }

// Copies what lies in the test's memory from addr on; reading stops at its end.
int access_process_vm(task_struct *, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    // Recorded before the range check, so a read that returns 0 still shows its flags.
    access_flags = gup_flags;
    if (addr < memory_base || addr >= memory_base + memory_len || len <= 0)
        return 0;
    // Bytes left up to the end, at least 1 after the check above. With base 0x1000 and length 16,
    // a read of 8 at 0x100c finds 4 left and returns 4.
    size_t n = memory_base + memory_len - addr;
    if (n > (size_t)len)
        n = (size_t)len;
    memcpy(buf, memory_bytes + (addr - memory_base), n);
    return (int)n;
}

unsigned long mmap_map_request(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long pgoff, unsigned long *populate, list_head *)
{
    // The whole record is replaced below, so the running count is carried over by hand.
    int count = last_mmap.count + 1;
    // Only a count of exactly 0x1 passes as held for writing; mm_populate_range accepts any
    // nonzero count. Without a current space both report false.
    bool held = current_space && current_space->mmap_lock.count == 0x1;
    last_mmap = {count, f, addr, len, prot, flags, pgoff, held};
    *populate = mmap_populate;
    return mmap_ret;
}

int mm_populate_range(unsigned long addr, unsigned long len, bool ignore_errors)
{
    bool held = current_space && current_space->mmap_lock.count != 0;
    last_populate = {last_populate.count + 1, addr, len, ignore_errors, held};
    return 0;
}

address_space *swap_address_space_find(unsigned int type, unsigned long index)
{
    // One pair is known at a time: a later seam_set_swap_space replaces the earlier one, and other
    // pairs get null.
    return type == swap_type && index == swap_index ? swap_space : nullptr;
}

u32 get_random_u32() { return random_value; }

// The shared-memory detach and attach-file search reach these; no host
// test maps a segment.
int munmap_range(mm_struct *, unsigned long, unsigned long) { return 0; }
// Echoes the requested address, 0 included, without searching for a gap.
unsigned long mmap_area_bottom_up(file *, unsigned long addr, unsigned long, unsigned long, unsigned long)
{
    return addr;
}
