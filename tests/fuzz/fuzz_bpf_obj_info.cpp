// The information records of command 15 with arbitrary record lengths and
// caller records (array lengths, record sizes, addresses inside a scratch
// area or faulting) over a program, a map and a link: every call
// ends in 0 or a listed error, a success reports min(length, record size)
// and writes nothing past it, a failure leaves the caller's record as it
// was, and no array copy writes past what the object holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include "fuzz_fd.h"
#include "host_names.h"
#include "seam.h"
#include "seam_uaccess.h"
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs_internal.h>
#include <morvu/file_table.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;
extern bool seam_capable;

namespace {

constexpr unsigned AREA = 512, GUARD = 128;
alignas(8) u8 area[AREA];
alignas(8) u8 faulting[64];
alignas(8) u8 record[4200];
alignas(8) u8 before[4200];

struct world {
    bpf_prog *prog;
    // The program lives in page-allocator memory, which the leak checker
    // does not scan: its record is kept reachable from here.
    bpf_prog_auxrec *aux;
    bpf_map *map;
    bpf_attach_link link;
    int fds[3];
};

void noop(bpf_attach_link *) {}
const bpf_link_operations link_ops = {.release = noop, .dealloc = noop};

void memory()
{
    constexpr size_t size = 32ul << 20;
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
    files_caches_init(); // the objects' descriptors take files
    rlimit *rlim = get_current()->signal->rlim;
    rlim[RLIMIT_MEMLOCK].rlim_cur = rlim[RLIMIT_MEMLOCK].rlim_max = RLIM_INFINITY;
}

world *setup()
{
    static world w;
    memory();
    files_table empty;
    files_table_init(&empty);
    int err;
    get_current()->files = files_struct_dup(&empty, 0, &err);
    (void)get_unused_fd_flags(0); // descriptor 0 stays taken
    bpf_cmd_attr create = {};
    bpf_attr_set_u32(&create, 0, 2);
    bpf_attr_set_u32(&create, 4, 4);
    bpf_attr_set_u32(&create, 8, 8);
    bpf_attr_set_u32(&create, 12, 4);
    int of = 0;
    w.map = bpf_map_new(&create, &of);
    if (IS_ERR(w.map))
        abort();
    const u32 n = 5;
    w.prog = bpf_prog_alloc(bpf_prog_size(n), 0);
    w.prog->len = n;
    const u64 addr = (u64)(uintptr_t)w.map;
    w.prog->insnsi[0] = bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, 1, 0, 0, (s32)(u32)addr);
    w.prog->insnsi[1] = bpf_make_insn(0, 0, 0, 0, (s32)(u32)(addr >> 32));
    w.prog->insnsi[2] = bpf_make_insn(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0);
    w.prog->insnsi[3] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    w.prog->insnsi[4] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    w.prog->prog_type = 1;
    w.aux = w.prog->aux;
    atomic64_set(&w.prog->aux->refcnt, 1);
    w.prog->aux->bound_maps = static_cast<bpf_map **>(kcalloc(1, sizeof(bpf_map *), GFP_KERNEL));
    w.prog->aux->bound_maps[0] = w.map;
    w.prog->aux->bound_map_cnt = 1;
    if (bpf_prog_alloc_id(w.prog))
        abort();
    bpf_link_setup(&w.link, BPF_LINK_TYPE_XDP, &link_ops, nullptr);
    w.fds[0] = fuzz_install_file(&bpf_prog_fops, w.prog);
    w.fds[1] = fuzz_install_file(&bpf_map_fops, w.map);
    w.fds[2] = fuzz_install_file(&bpf_link_fops, &w.link);
    return &w;
}

u64 pick(u64 raw)
{
    // Null faults on the machine; the fault window plays it here.
    switch (raw & 3) {
    case 0:
    case 1:
        return (u64)(unsigned long)faulting;
    default:
        return (u64)(unsigned long)(area + ((raw >> 2) % (AREA - GUARD)));
    }
}

// Address fields of the program record, and the counts that make the
// kernel write through them.
constexpr unsigned prog_addrs[] = {24, 32, 56, 112, 120, 136, 152, 160, 184};
constexpr struct {
    unsigned count, addr;
} prog_writes[] = {{20, 32}, {52, 56}, {144, 136}, {148, 152}, {180, 184}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static world *w = setup();
    if (size < 6)
        return 0;
    const unsigned which = data[0] % 3;
    seam_capable = data[1] & 1;
    u32 len = ((u32)data[2] << 8 | data[3]) % 4200;
    // Host addresses take all 8 bytes: a length ending inside an address
    // field would leave a wild one, so it ends before the field.
    if (which == 0)
        for (unsigned off : prog_addrs)
            if (len > off && len < off + 8)
                len = off;
    data += 4;
    size -= 4;
    memset(record, 0, sizeof(record));
    memcpy(record, data, size < sizeof(record) ? size : sizeof(record));
    if (which == 0)
        for (unsigned off : prog_addrs) {
            u64 raw = 0;
            for (unsigned i = 0; i < 8; i++)
                raw = raw << 8 | record[off + i];
            const u64 v = pick(raw);
            for (unsigned i = 0; i < 8; i++)
                record[off + i] = (u8)(v >> (56 - 8 * i));
        }
    // An address past the length reads as null, which the host cannot
    // fault: its count goes with it.
    if (which == 0)
        for (const auto &w : prog_writes)
            if (len < w.addr + 8)
                memset(record + w.count, 0, 4);
    memcpy(before, record, sizeof(record));
    memset(area, 0xa5, sizeof(area));
    seam_set_user_fault_range(faulting, sizeof(faulting));

    bpf_cmd_attr attr = {};
    bpf_attr_set_u32(&attr, 0, (u32)w->fds[which]);
    bpf_attr_set_u32(&attr, 4, len);
    bpf_attr_set_u64(&attr, 8, (u64)(uintptr_t)record);
    bpf_cmd_attr user = attr;
    const long r = bpf_obj_get_info_cmd(&attr, &user);
    const u32 ksize = which == 0 ? BPF_PROG_INFO_SIZE : which == 1 ? BPF_MAP_INFO_SIZE : BPF_LINK_INFO_SIZE;
    if (r == 0) {
        const u32 want = len < ksize ? len : ksize;
        if (bpf_attr_u32(&user, 4) != want)
            abort();
        if (memcmp(record + want, before + want, sizeof(record) - want))
            abort();
    } else {
        if (r != -EINVAL && r != -E2BIG && r != -EFAULT && r != -ENOMEM)
            abort();
        if (memcmp(record, before, sizeof(record)) || bpf_attr_u32(&user, 4) != len)
            abort();
    }
    // The largest copy is the program's 40 bytes of instructions.
    for (unsigned i = AREA - GUARD + 40; i < AREA; i++)
        if (area[i] != 0xa5)
            abort();
    seam_set_user_fault_range(nullptr, 0);
    seam_capable = true;
    return 0;
}
