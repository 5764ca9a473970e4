// The bpf system call's entry with a fuzzed command number, size (0 to
// 4200), privileges and record. The record ends right where a fault window
// starts, inside a small user space whose other bytes are fuzzed too (so
// addresses in the record may point at them, and every other address
// faults): no read passes the record, and a failed call leaves no
// descriptor, no object id and no locked-memory charge behind. Pinning, opening
// pinned objects and describing a task's descriptor are left out: they
// need a mounted tree and processes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sanitizer/lsan_interface.h>
#include "fuzz_skb.h"
#include "seam.h"
#include "seam_uaccess.h"
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/btf.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs_internal.h>
#include <morvu/idr.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;
extern bool seam_capable;
unsigned int seam_workqueue_run();
void seam_rcu_quiescent();

namespace {

// The user space: a fixed address, so the fuzzer can learn to aim the
// record's addresses at it.
constexpr uintptr_t USER = 0x10000000;
constexpr size_t USER_LEN = 0x10000, RECORD_END = 0x8000, WINDOW = 0x1000;
constexpr unsigned FDS = 64;

u8 *user_space;

void setup()
{
    fuzz_skb_memory(true);
    // Kernel records the allocators hand out live in this memory: the
    // leak checker must see what they point to.
    __lsan_register_root_region(reinterpret_cast<void *>(seam_page_offset), FUZZ_SKB_MEMORY);
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    files_caches_init();
    files_table empty;
    files_table_init(&empty);
    int err;
    get_current()->files = files_struct_dup(&empty, 0, &err);
    rlimit *rlim = get_current()->signal->rlim;
    rlim[RLIMIT_MEMLOCK].rlim_cur = rlim[RLIMIT_MEMLOCK].rlim_max = 1 << 20;
    void *u = mmap(reinterpret_cast<void *>(USER), USER_LEN, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (u != reinterpret_cast<void *>(USER))
        abort();
    user_space = static_cast<u8 *>(u);
}

bool any_id(idr *ids)
{
    int id = 0;
    return idr_get_next(ids, &id) != nullptr;
}

// Descriptors the call may have opened, closed again.
unsigned close_all()
{
    unsigned n = 0;
    for (unsigned fd = 0; fd < FDS; fd++)
        n += close_fd(fd) == 0;
    return n;
}

void settle()
{
    for (int i = 0; i < 4; i++) {
        seam_rcu_quiescent();
        if (!seam_workqueue_run())
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 4)
        return 0;
    const int cmd = (int)(s8)data[0] % 40;
    if (cmd == 6 || cmd == 7 || cmd == 20)
        return 0; // paths and processes: the host has no mounted tree or pids
    const unsigned len = ((unsigned)data[1] << 8 | data[2]) % 4201;
    seam_capable = !(data[3] & 1);
    sysctl_unprivileged_bpf_disabled = (data[3] >> 1) % 3;
    data += 4;
    size -= 4;

    // The record first, then the rest of the user space in order.
    memset(user_space, 0, USER_LEN);
    u8 *record = user_space + RECORD_END - len;
    size_t take = size < len ? size : len;
    memcpy(record, data, take);
    data += take;
    size -= take;
    memcpy(user_space, data, size < RECORD_END - len ? size : RECORD_END - len);
    if (size > RECORD_END - len) {
        data += RECORD_END - len;
        size -= RECORD_END - len;
        const size_t after = USER_LEN - RECORD_END - WINDOW;
        memcpy(user_space + RECORD_END + WINDOW, data, size < after ? size : after);
    }
    // An address field aimed into the record itself would make a read of
    // its buffer look like a read of the record: such fields aim at the
    // start of the user space instead.
    const uintptr_t rec = reinterpret_cast<uintptr_t>(record);
    for (unsigned off = 0; off + 8 <= len; off += 8) {
        u64 v = 0;
        for (unsigned i = 0; i < 8; i++)
            v = v << 8 | record[off + i];
        if (v >= rec && v < rec + len + WINDOW)
            for (unsigned i = 0; i < 8; i++)
                record[off + i] = (u8)((u64)USER >> (56 - 8 * i));
    }
    seam_set_user_space(user_space, USER_LEN);
    // Past the record's end every byte faults.
    seam_set_user_fault_range(user_space + RECORD_END, WINDOW);
    const uid_accounting *user = current_cred()->user;
    const int locked = atomic_read(&user->locked_vm);
    seam_set_user_record(record, len);
    seam_user_overreads = 0;

    const long r = bpf_syscall_dispatch(cmd, record, len);

    seam_set_user_fault_range(nullptr, 0);
    seam_set_user_space(nullptr, 0);
    seam_set_user_record(nullptr, 0);
    if (seam_user_overreads)
        abort(); // a read past the record
    if (r < 0) {
        if (r < -4095)
            abort();
        settle();
        if (close_all() || any_id(&bpf_map_idr) || any_id(&bpf_prog_idr) || any_id(&bpf_link_idr) ||
            any_id(&btf_idr) || atomic_read(&user->locked_vm) != locked)
            abort(); // a failure left something behind
    }
    (void)close_all();
    settle();
    if (any_id(&bpf_map_idr) || any_id(&bpf_prog_idr) || any_id(&bpf_link_idr) || any_id(&btf_idr) ||
        atomic_read(&user->locked_vm) != locked)
        abort(); // closing every descriptor released every object
    return 0;
}
