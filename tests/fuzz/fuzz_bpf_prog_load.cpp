// Program-load records with fuzzed types, counts, flags, attach fields,
// names and log fields over short register programs, by a privileged or
// an unprivileged loader: every load ends in a listed error (the host has
// no descriptor table, so even an accepted program fails at its
// descriptor with -EMFILE), and afterwards no program id and no locked-memory charge
// is left; a log is written only when its fields were accepted, and then
// as a terminated text inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include "host_names.h"
#include "seam.h"
#include "seam_uaccess.h"
#include "seam_workqueue.h"
#include <morvu/bpf_prog.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/idr.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/sched.h>

struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;
extern bool seam_capable;

namespace {

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    rlimit *rlim = get_current()->signal->rlim;
    rlim[RLIMIT_MEMLOCK].rlim_cur = rlim[RLIMIT_MEMLOCK].rlim_max = RLIM_INFINITY;
}

bpf_insn prog_code[64];
char logbuf[4096 + 64];
u8 faulting[64];

bool listed(long e)
{
    switch (e) {
    case -EINVAL: case -E2BIG: case -EPERM: case -EFAULT: case -ENOSPC: case -EACCES: case -ENOMEM:
    case -EBADF: case -ENODEV: case -ENOTSUPP: case -ERANGE: case -EMFILE:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (memory(), true);
    (void)ready;
    if (size < 24)
        return 0;
    const u8 *sel = data;
    data += 8;
    size -= 8;
    bpf_cmd_attr a = {};
    memcpy(a.bytes, data, size < 16 ? size : 16);
    const size_t code_bytes = size > 16 ? size - 16 : 0;
    memset(prog_code, 0, sizeof(prog_code));
    memcpy(prog_code, data + 16, code_bytes < sizeof(prog_code) ? code_bytes : sizeof(prog_code));
    const u32 ninsns = (u32)((code_bytes < sizeof(prog_code) ? code_bytes : sizeof(prog_code)) / 8);

    using namespace bpf_load_off;
    static constexpr u32 types[] = {0, 1, 2, 3, 6, 8, 9, 18, 25, 26, 28, 30, 31, 0xffffffff};
    bpf_attr_set_u32(&a, prog_type, types[sel[0] % (sizeof(types) / sizeof(types[0]))]);
    // Counts around the limits point past the instructions: the copy then
    // faults inside the window or the count is refused first.
    static constexpr u32 counts[] = {0, 1, 2, 4096, 4097, 1000000, 1000001};
    const u32 cnt = sel[1] & 1 ? ninsns : counts[(sel[1] >> 1) % (sizeof(counts) / sizeof(counts[0]))];
    bpf_attr_set_u32(&a, insn_cnt, cnt);
    bpf_attr_set_u64(&a, bpf_load_off::insns, cnt <= 64 ? (u64)(uintptr_t)prog_code : (u64)(uintptr_t)faulting);
    static constexpr u32 levels[] = {0, 1, 2, 4, 7, 8, 0x80};
    static constexpr u32 log_sizes[] = {0, 127, 128, 200, 4096, 0x40000000};
    const u32 level = levels[sel[2] % 7];
    const u32 lsize = log_sizes[(sel[2] >> 3) % 6];
    bpf_attr_set_u32(&a, log_level, level);
    bpf_attr_set_u32(&a, log_size, lsize);
    const bool log_given = sel[3] & 1;
    bpf_attr_set_u64(&a, log_buf, log_given ? (u64)(uintptr_t)logbuf : 0);
    bpf_attr_set_u32(&a, prog_flags, sel[3] & 2 ? (u32)sel[4] : 0);
    bpf_attr_set_u32(&a, expected_attach_type, sel[5] % 40);
    if (sel[6] & 1)
        bpf_attr_set_u32(&a, attach_btf_id, sel[6] & 2 ? 0x100000 : 7);
    if (sel[6] & 4)
        bpf_attr_set_u32(&a, attach_prog_fd, 5);
    if (sel[6] & 8)
        bpf_attr_set_u32(&a, prog_ifindex, 1);
    // The name: the input's bytes, terminated or not.
    memcpy(a.bytes + prog_name, data, size < 16 ? size : 16);
    if (!(sel[7] & 1))
        a.bytes[prog_name + sel[7] % 16] = 0;
    if (sel[7] & 2)
        a.bytes[116 + sel[7] % 4] = 1;

    memset(logbuf, 0x55, sizeof(logbuf));
    seam_set_user_fault_range(faulting, sizeof(faulting));
    uid_accounting *user = current_cred()->user;
    const int locked = atomic_read(&user->locked_vm);
    const bool priv = sel[0] & 0x80;
    seam_capable = priv;
    bpf_cmd_attr uattr = a;
    const long ret = bpf_prog_load_cmd(&a, &uattr);
    seam_capable = true;
    seam_set_user_fault_range(nullptr, 0);
    if (ret >= 0 || !listed(ret))
        abort();
    for (int i = 0; i < 3; i++) {
        seam_rcu_quiescent();
        seam_workqueue_run();
    }
    int id = 0;
    if (idr_get_next(&bpf_prog_idr, &id))
        abort();
    if (atomic_read(&user->locked_vm) != locked)
        abort();
    // An accepted log (level 1..7 with a buffer of 128 bytes or more that
    // fits) holds a terminated text and nothing past its size.
    const size_t room = log_given && level && !(level & ~7U) && lsize >= 128 && lsize <= sizeof(logbuf) - 64
                            ? lsize
                            : 0;
    bool written = false;
    for (size_t i = 0; i < room; i++)
        written |= (u8)logbuf[i] != 0x55;
    bool terminated = false;
    for (size_t i = 0; i < room; i++)
        terminated |= logbuf[i] == 0;
    if (written && !terminated)
        abort();
    for (size_t i = room; i < sizeof(logbuf); i++)
        if ((u8)logbuf[i] != 0x55)
            abort();
    return 0;
}
