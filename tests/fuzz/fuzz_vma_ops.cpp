// Fuzzed bytes decoded into mmap, munmap, mprotect, mremap, brk, madvise and
// mlock calls on a host address space: the real region and mapping code over
// page tables from the fixture's page allocator. After every call the region
// invariants hold, and a refused call left the regions as they were.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/rmap.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <morvu/swapfile.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/percpu.h>
#include <morvu/err.h>
#include <asm/tlbflush.h>
#include "../kernel/vm_check.h"

struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

// The architecture's flushes and cache upkeep: host page tables are never
// loaded into a TLB, so there is nothing to flush.
void flush_tlb_range(vm_area_struct *, unsigned long, unsigned long) {}
void local_flush_tlb_mm(mm_struct *) {}
void local_flush_tlb_page(vm_area_struct *, unsigned long) {}
void ppc_tlb_gather_flush(mm_struct *) {}
void mm_exit_hook(mm_struct *) {}
// The fixture's one address space is never shared nor freed by a user count.
mm_struct *get_task_mm(task_struct *t) { return t->mm; }
void mmput(mm_struct *) {}
// Nor has it swap areas: no swap entry names one.
address_space *swap_address_space_find(unsigned int, unsigned long) { return nullptr; }
int swap_duplicate(swap_entry) { return -EINVAL; }
int swap_count_continuation_add(swap_entry, gfp_t) { return -EINVAL; }
bool swap_entry_free_and_cache(swap_entry) { return false; }
void swap_entry_free(swap_entry) {}
void swap_mmlist_join(mm_struct *, mm_struct *) {}
page *swap_cache_lookup(swap_entry, vm_area_struct *, unsigned long) { return nullptr; }
page *swapin_readahead(swap_entry, gfp_t, vm_fault *) { return nullptr; }
page *swap_cache_read_async(swap_entry, gfp_t, vm_area_struct *, unsigned long, bool) { return nullptr; }
bool swap_page_reuse_check(page *, int *) { return false; }
u32 get_random_u32() { return 0x2745; }
void ppc_pte_sync_icache(mm_struct *, unsigned long, u32 *ptep, u32 pte) { *ptep = pte; }
int ppc_pte_update_access(vm_area_struct *, unsigned long, u32 *ptep, u32 val, int)
{
    if (*ptep == val)
        return 0;
    *ptep |= val & 0x3c;
    return 1;
}
void clear_user_page(void *to, unsigned long, page *) { memset(to, 0, 4096); }
void ppc_copy_user_page(void *to, void *from, unsigned long, page *) { memcpy(to, from, 4096); }
// Tables come one to a page from the fixture's allocator, which counts
// the page's users in private_.
void pte_fragment_release(void *table, bool)
{
    page *p = virt_to_page(table);
    if (!p->private_)
        abort();
    if (--p->private_)
        return;
    __free_page(p);
}

namespace {

constexpr unsigned long PG = 4096;
// Calls aim at a 1 MB window so that they meet each other's regions.
constexpr unsigned long WINDOW = 0x10000000ul;

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = aligned_alloc(1 << 22, size);
    if (!buf)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    anon_vma_init();
}

struct region_copy {
    unsigned long start, end, flags, pgoff;
    bool operator==(const region_copy &) const = default;
};

std::vector<region_copy> snapshot(mm_struct *mm)
{
    std::vector<region_copy> r;
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        r.push_back({v->vm_start, v->vm_end, v->vm_flags, v->vm_pgoff});
    return r;
}

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
};

unsigned long pick_addr(reader &r)
{
    uint8_t b = r.byte();
    if (b == 0xff)
        return ~0ul - PG + 1 - (r.byte() & 0xf) * PG;
    if (b == 0xfe)
        return TASK_SIZE - (r.byte() & 0xf) * PG;
    return WINDOW + (b & 0x7f) * 2 * PG + ((b & 0x80) ? (r.byte() & 0xf) : 0);
}

unsigned long pick_len(reader &r)
{
    uint8_t b = r.byte();
    if (b == 0xff)
        return ~0ul - (r.byte() & 0xf);
    return (b & 0x3f) * PG + ((b & 0x40) ? 1 : 0);
}

constexpr unsigned long MAP_FLAG_CHOICES[] = {
    MAP_PRIVATE | MAP_ANONYMOUS,
    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
    MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN,
    MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED,
    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
    MAP_ANONYMOUS,
};
constexpr int ADVICE_CHOICES[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 100};

bool failed(unsigned long ret) { return IS_ERR_VALUE(ret); }

// Whether [start, start + len) rounded out to pages has an unmapped page.
bool has_hole(const std::vector<region_copy> &regions, unsigned long start, unsigned long len)
{
    unsigned long end = (start + len + PG - 1) & ~(PG - 1);
    unsigned long pos = start & ~(PG - 1);
    if (end <= pos)
        return false;
    for (const region_copy &rc : regions) {
        if (rc.end <= pos)
            continue;
        if (rc.start > pos)
            return true;
        pos = rc.end;
        if (pos >= end)
            return false;
    }
    return true;
}

void check(mm_struct *mm, const char *call, unsigned long ret, const std::vector<region_copy> &before)
{
    if (const char *fault = vm_check::check(mm)) {
        fprintf(stderr, "%s: %s\n", call, fault);
        abort();
    }
    if (failed(ret) && snapshot(mm) != before) {
        fprintf(stderr, "%s refused with %ld but changed the regions\n", call, (long)ret);
        abort();
    }
}

mm_struct *fresh_space()
{
    auto *mm = new mm_struct();
    page *dir = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!dir)
        abort();
    mm->pgd = static_cast<unsigned long *>(page_address(dir));
    mm->mmap_base = 0xb0000000ul;
    mm->get_unmapped_area = mmap_area_top_down;
    mm->start_brk = mm->brk = WINDOW + 0x200000;
    mm->start_code = mm->end_code = mm->start_data = mm->end_data = WINDOW;
    return mm;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory();
    rlimit *rlim = get_current()->signal->rlim;
    for (int i = 0; i < 16; i++)
        rlim[i] = {~0u, ~0u};
    rlim[8] = {64 * PG, 64 * PG};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mm_struct *mm = fresh_space();
    mm_struct *saved = get_current()->mm;
    get_current()->mm = mm;
    reader r{data, size};
    for (int step = 0; step < 64 && r.n; step++) {
        std::vector<region_copy> before = snapshot(mm);
        uint8_t op = r.byte() % 10;
        unsigned long addr = pick_addr(r), len = pick_len(r), ret = 0;
        const char *call = "";
        unsigned long mremap_flags = 0;
        switch (op) {
        case 0: {
            call = "mmap";
            unsigned long prot = r.byte() & 7, flags = MAP_FLAG_CHOICES[r.byte() % 8], populate;
            (void)mmap_write_lock_killable(mm);
            ret = mmap_map_request(nullptr, addr, len, prot, flags, 0, &populate, nullptr);
            mmap_write_unlock(mm);
            if (!failed(ret) && populate)
                (void)mm_populate_range(ret, populate, true);
            break;
        }
        case 1:
            call = "munmap";
            ret = (unsigned long)sys_munmap(addr, len);
            break;
        case 2:
            call = "mprotect";
            ret = (unsigned long)sys_mprotect(addr, len, r.byte() & 0x7);
            break;
        case 3: {
            call = "mremap";
            unsigned long new_len = pick_len(r), new_addr;
            mremap_flags = r.byte() & 7;
            new_addr = pick_addr(r);
            ret = sys_mremap(addr, len, new_len, mremap_flags, new_addr);
            break;
        }
        case 4: {
            call = "brk";
            unsigned long old = mm->brk, want = mm->start_brk + (r.byte() - 64l) * (long)PG;
            ret = sys_brk(want);
            // A refused break answers the old one.
            if (ret == old && want != old)
                ret = (unsigned long)-ENOMEM;
            break;
        }
        case 5:
            call = "madvise";
            ret = (unsigned long)sys_madvise(addr, len, ADVICE_CHOICES[r.byte() % 20]);
            break;
        case 6:
            call = "mlock";
            ret = (unsigned long)sys_mlock2(addr, len, r.byte() & 3);
            break;
        case 7:
            call = "munlock";
            ret = (unsigned long)sys_munlock(addr, len);
            break;
        case 8:
            call = "mlockall";
            ret = (unsigned long)sys_mlockall(r.byte() & 0xf);
            break;
        default:
            call = "munlockall";
            ret = (unsigned long)sys_munlockall();
            break;
        }
        // The ranged calls work region by region and stop at a hole with
        // -ENOMEM, keeping what they did before it. mlock populates after
        // locking, and its population errors (-ENOMEM for a fault refused,
        // -EAGAIN for no memory) keep the regions locked.
        bool ranged = op == 2 || (op >= 5 && op <= 7);
        if (ranged && ret == (unsigned long)-ENOMEM && has_hole(before, addr, len))
            ret = 0;
        // A fixed move unmaps its destination and the surplus before it
        // checks the source region, so only the invariants bind it then.
        if (op == 3 && (mremap_flags & 2))
            ret = 0;
        if (op == 6 && (ret == (unsigned long)-ENOMEM || ret == (unsigned long)-EAGAIN))
            ret = 0;
        check(mm, call, ret, before);
        std::string_view log = seam_log();
        if (log.find("BUG") != log.npos || log.find("WARNING") != log.npos) {
            fprintf(stderr, "after %s: %s\n", call, seam_log());
            abort();
        }
        seam_log_clear();
    }
    mm_teardown_mappings(mm);
    get_current()->mm = saved;
    free_page(reinterpret_cast<unsigned long>(mm->pgd));
    delete mm;
    // Gathered tables go back to the allocator after a grace period.
    seam_rcu_quiescent();
    return 0;
}
