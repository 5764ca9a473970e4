// Fuzzed lengths, levels, faults and program answers through the three
// socket-option hooks, with up to three programs attached to the root
// cgroup. The programs check the record they are given (bounds, the copied
// value, the starting fields) and change it as the input says; the hook's
// result must then be the one its rules give for what the last program
// left, user memory is touched only inside the caller's buffers (the seam
// faults everything else) and kernel buffers only inside their size.
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include "seam_uaccess.h"
#include <morvu/bpf_prog.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/errno.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/slab.h>
#include <morvu/wait.h>
#include <net/sock.h>

namespace {

// BUF_MAX is the cap the model puts on the buffer that programs see in the two user-memory hooks.
// The kernel-buffer hook is modelled without it.
constexpr int MAXPROGS = 3, BUF_MAX = 4096;

// Builds a small machine memory from one 64 MB anonymous mapping. The order matters: the per-CPU
// areas are set up while memblock still holds the memory, before memblock_release_to_buddy passes
// it on.
void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    // Leak checking does not scan raw mmap memory by itself. Registered as a root, the region
    // keeps heap objects reachable when only kernel pages point at them.
    __lsan_register_root_region(buf, size);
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
}

// Hands out the input front to back. Once it is used up every byte reads as 0, so a short or empty
// input still gives a complete, deterministic run.
struct reader {
    const uint8_t *p;
    size_t n;
    u8 byte() { return n ? (n--, *p++) : 0; }
    // The top two bits choose the range: 0 to 63, 4088 to 4103 (around BUF_MAX), -1 to -4, or 0 to
    // 8191 using a second byte. For example 0x4a gives 4088 + 10 = 4098, and 0xd0 followed by 0x10
    // gives 0xd010 & 0x1fff = 4112.
    int len()
    {
        // Mostly small, sometimes around the cap or negative.
        const u8 b = byte();
        switch (b >> 6) {
        case 0:
            return b & 63;
        case 1:
            return BUF_MAX - 8 + (b & 15);
        case 2:
            return -(b & 3) - 1;
        default:
            return (int)((u32)b << 8 | byte()) & 0x1fff;
        }
    }
};

// What one program run does to the record, and what the run saw.
struct action {
    bool allow;
    int set_len; // applied when change_len
    bool change_len;
    int set_ret;
    bool change_ret;
    bool change_level;
    u8 fill;
    int fill_len;
};

// Shared between a run function and fake_prog: the run function writes the actions and the
// expected first record, fake_prog counts its runs and leaves the final record, and the run
// function then derives the expected result from that.
struct script {
    action acts[MAXPROGS];
    int runs;
    // What the hook is to hand the first program.
    int first_len, first_ret, first_level, first_name;
    long first_size;
    const u8 *copied; // the bytes the buffer starts with (zeros past them)
    int copied_len;
    // The record and its buffer as the last program left them.
    sockopt_hook_ctx last;
    // The longest length reader::len gives is 0x1fff, so 0x2000 bytes hold any buffer copied here.
    u8 last_buf[0x2000]; // the kernel hook's buffer is the caller's, of any length
};

script sc;

// Body of every attached program. It has no argument saying which program it is, so sc.runs picks
// the action. Only the first run checks the record, because later runs see what earlier ones
// changed.
u32 fake_prog(const void *c, const bpf_insn *)
{
    auto *ctx = static_cast<sockopt_hook_ctx *>(const_cast<void *>(c));
    const long size = ctx->optval_end - ctx->optval;
    if (sc.runs == 0) {
        if (size != sc.first_size || ctx->optlen != sc.first_len || ctx->retval != sc.first_ret ||
            ctx->level != sc.first_level || ctx->optname != sc.first_name)
            abort();
        for (long i = 0; i < size; i++)
            if (ctx->optval[i] != (i < sc.copied_len ? sc.copied[i] : 0))
                abort();
    }
    // Checked before acts is indexed: more runs than the array has entries is already a failure.
    if (sc.runs >= MAXPROGS)
        abort();
    const action &a = sc.acts[sc.runs++];
    // A verified program stays inside [optval, optval_end).
    const long n = a.fill_len < size ? a.fill_len : size;
    // A negative fill_len, or the negative size the kernel hook can pass, makes n negative and the
    // loop writes nothing.
    for (long i = 0; i < n; i++)
        ctx->optval[i] = a.fill;
    if (a.change_len)
        ctx->optlen = a.set_len;
    if (a.change_ret)
        ctx->retval = a.set_ret;
    if (a.change_level) {
        ctx->level ^= 0x55;
        ctx->optname ^= 0x33;
    }
    // Each run overwrites the previous copy, so after the hook returns only the last program's
    // record and buffer remain. A refusing program records its state too.
    sc.last = *ctx;
    if (size > 0)
        memcpy(sc.last_buf, ctx->optval, (size_t)size);
    return a.allow ? 1 : 0;
}

// Row 0 serves the setsockopt hook, row 1 both getsockopt hooks.
bpf_prog *progs[2][MAXPROGS];
sock the_sock;

// Runs once per process. The root cgroup, the programs and the socket are reused by later inputs,
// so each run must detach everything it attached.
void setup_once()
{
    memory();
    memset(static_cast<void *>(&cgrp_dfl_root.cgrp), 0, sizeof(cgrp_dfl_root.cgrp));
    cgroup_root_init(&cgrp_dfl_root, 0);
    cgroup *r = &cgrp_dfl_root.cgrp;
    r->self.flags |= CSS_UNCOUNTED;
    cgrp_dfl_root.cgrp_ancestor_id_storage = 1;
    r->ancestor_ids = &cgrp_dfl_root.cgrp_ancestor_id_storage;
    if (cgroup_bpf_inherit_parent(r))
        abort();
    for (auto &row : progs)
        for (bpf_prog *&p : row) {
            p = static_cast<bpf_prog *>(calloc(1, sizeof(bpf_prog) + sizeof(bpf_insn)));
            p->aux = static_cast<bpf_prog_auxrec *>(calloc(1, sizeof(bpf_prog_auxrec)));
            p->prog_type = 25;
            p->run_entry = fake_prog;
            // This first reference belongs to the progs array and is not given up here. attach_n
            // takes another for each attachment, which lets the same program be attached again for
            // the next input.
            atomic64_set(&p->aux->refcnt, 1);
        }
    // A zero binding reads as the default root.
    init_waitqueue_head(&the_sock.sk_lock.wq);
    the_sock.sk_family = 2;
}

// Attaches the first n programs of a row. BPF_F_ALLOW_MULTI is needed for several programs to sit
// on the one cgroup under the same type.
void attach_n(u32 type, int row, int n)
{
    for (int i = 0; i < n; i++) {
        bpf_prog_inc(progs[row][i]);
        if (cgroup_bpf_attach_entry(&cgrp_dfl_root.cgrp, progs[row][i], nullptr, nullptr, type, BPF_F_ALLOW_MULTI))
            abort();
    }
}

void detach_n(u32 type, int row, int n)
{
    for (int i = 0; i < n; i++)
        if (cgroup_bpf_detach_entry(&cgrp_dfl_root.cgrp, progs[row][i], type))
            abort();
    seam_rcu_quiescent();
}

// Decodes one action per program. The number of bytes used varies, since len() is called only for
// some flag values, so changing this order changes what existing inputs mean.
void read_actions(reader &in, int n)
{
    for (int i = 0; i < n; i++) {
        action &a = sc.acts[i];
        const u8 f = in.byte();
        a.allow = !(f & 1) || (f & 0x80); // mostly allowed
        a.change_len = f & 2;
        a.change_ret = f & 4;
        a.change_level = f & 8;
        a.set_len = (f & 0x10) ? -1 : (f & 0x20) ? 0 : in.len();
        const u8 r = in.byte();
        // An odd byte gives 0, an even one an error from 0 to -127: 0x1a gives -13.
        a.set_ret = (r & 1) ? 0 : -(int)(r >> 1);
        a.fill = in.byte();
        a.fill_len = (f & 0x40) ? in.len() : 0;
    }
}

bool all_allowed(int n)
{
    for (int i = 0; i < n; i++)
        if (!sc.acts[i].allow)
            return false;
    return true;
}

// The caller's user memory: the length word, then the value. Nothing
// else is user memory while a hook runs.
struct user_area {
    u8 *base;
    int *optlen;
    u8 *optval;
    size_t size;
    // The allocation is exactly the length word plus the value, so an access past the value leaves
    // the heap block. A negative length gives an empty value. The byte pattern varies with
    // position, so a misplaced copy shows up.
    user_area(int value_len)
    {
        size = sizeof(int) + (value_len > 0 ? (size_t)value_len : 0);
        base = static_cast<u8 *>(malloc(size));
        optlen = reinterpret_cast<int *>(base);
        optval = base + sizeof(int);
        for (size_t i = sizeof(int); i < size; i++)
            base[i] = (u8)(i * 7 + 1);
    }
    ~user_area() { free(base); }
    // Must come right before the hook and be paired with leave(). An empty value still gets a
    // one-byte fault range, so the range is never zero bytes long.
    void enter(u8 fault)
    {
        seam_set_user_space(base, size);
        // Bit 0: the value faults; bit 1: the length word does.
        if (fault & 1)
            seam_set_user_fault_range(optval, size - sizeof(int) ? size - sizeof(int) : 1);
        else if (fault & 2)
            seam_set_user_fault_range(optlen, sizeof(int));
    }
    static void leave()
    {
        seam_set_user_fault_range(nullptr, 0);
        seam_set_user_space(nullptr, 0);
    }
};

// Has to run before the hook, as fake_prog compares against these fields. sc.last is not cleared,
// so the models read it only on paths where programs ran.
void begin(int first_len, int first_ret, int level, int name, long size, const u8 *copied, int copied_len)
{
    sc.runs = 0;
    sc.first_len = first_len;
    sc.first_ret = first_ret;
    sc.first_level = level;
    sc.first_name = name;
    sc.first_size = size;
    sc.copied = copied;
    sc.copied_len = copied_len > 0 ? copied_len : 0;
}

// Drives the setsockopt hook and works out its result independently, testing the causes in order:
// no programs, unreadable value, a refusal, then the length left behind.
void run_setsockopt(reader &in)
{
    const int nprogs = in.byte() % (MAXPROGS + 1);
    int optlen = in.len();
    const u8 fault = in.byte() & 1;
    int level = (int)in.byte() - 16, name = (int)in.byte();
    read_actions(in, nprogs);
    user_area ua(optlen);
    attach_n(BPF_CGROUP_SETSOCKOPT, 0, nprogs);
    // The buffer is at least 16 and at most 4096 bytes. A length of 10 gives 16 bytes, 10 copied
    // and 6 zero; 5000 gives 4096 bytes, yet the program still sees optlen 5000, and leaving it so
    // ends in -EFAULT.
    const int want_size = optlen > 16 ? optlen : 16;
    const int max = want_size > BUF_MAX ? BUF_MAX : want_size;
    const int copy = optlen < max ? optlen : max;
    begin(optlen, 0, level, name, max, ua.optval, copy);

    const int level0 = level, name0 = name, len0 = optlen;
    char *kval = nullptr;
    ua.enter(fault);
    const int got = cgroup_bpf_run_setsockopt_filter(&the_sock, &level, &name, reinterpret_cast<char *>(ua.optval),
                                                     &optlen, &kval);
    user_area::leave();

    // With nothing to copy the value is not read, so a faulting pointer goes unnoticed for a zero
    // or negative length.
    const bool read_fault = nprogs && fault && copy > 0;
    int want;
    if (nprogs == 0)
        want = 0;
    else if (read_fault)
        want = -EFAULT;
    else if (!all_allowed(nprogs))
        want = -EPERM;
    else if (sc.last.optlen == -1)
        want = 1;
    else if (sc.last.optlen > max || sc.last.optlen < -1)
        want = -EFAULT;
    else
        want = 0;
    if (got != want || sc.runs != (nprogs && !read_fault ? nprogs : 0))
        abort();
    // Level and name changes reach the caller only on this path. After an error, or the result 1
    // for a length of -1, both must be as they were.
    const bool handed = nprogs && want == 0;
    if (handed ? level != sc.last.level || name != sc.last.optname : level != level0 || name != name0)
        abort();
    // A final length of 0 hands over no buffer: kval stays null and the caller's optlen keeps its
    // old value.
    if (handed && sc.last.optlen != 0) {
        // The caller gets the program's buffer and length and frees it.
        if (!kval || optlen != sc.last.optlen || memcmp(kval, sc.last_buf, (size_t)optlen))
            abort();
        kfree(kval);
    } else if (kval || optlen != len0) {
        abort();
    }
    detach_n(BPF_CGROUP_SETSOCKOPT, 0, nprogs);
}

// Drives the user-memory getsockopt hook, where retval is the result the option call gave before
// the programs ran. User memory is read beforehand only if that was 0, and written back only if
// the last program leaves an acceptable, nonzero length.
void run_getsockopt(reader &in)
{
    const int nprogs = in.byte() % (MAXPROGS + 1);
    const int max_optlen = in.len();
    const u8 opts = in.byte();
    const int retval = (opts & 4) ? -(int)(opts >> 3 & 15) : 0;
    const bool no_value = opts & 0x80;
    // Bit 0: the value faults; otherwise bit 1: the length word does.
    const bool fault_value = opts & 1, fault_len = (opts & 2) && !fault_value;
    const int level = (int)in.byte(), name = (int)in.byte();
    // What the length word holds: the caller's largest length, or another.
    const int ulen = (opts & 0x40) ? in.len() : max_optlen;
    read_actions(in, nprogs);
    user_area ua(max_optlen);
    *ua.optlen = ulen;
    // Snapshot of length word and value, to prove that runs without a copy-back leave both
    // untouched.
    u8 *before = static_cast<u8 *>(malloc(ua.size));
    memcpy(before, ua.base, ua.size);
    attach_n(BPF_CGROUP_GETSOCKOPT, 1, nprogs);
    const int max = max_optlen > BUF_MAX ? BUF_MAX : max_optlen;
    u8 *optval = no_value ? nullptr : ua.optval;
    bool read_fault = false;
    int copy = 0;
    if (retval == 0) {
        copy = ulen < max ? ulen : max;
        // Any of these stops the hook before a program runs. A null or faulting value matters only
        // when there are bytes to copy.
        read_fault = fault_len || ulen < 0 || (copy > 0 && (fault_value || !optval));
    }
    // After a failed call the programs start from max_optlen and a zeroed buffer, as nothing was
    // read from the user.
    begin(retval == 0 ? ulen : max_optlen, retval, level, name, max, optval, retval == 0 ? copy : 0);

    ua.enter(fault_value ? 1 : fault_len ? 2 : 0);
    const int got = cgroup_bpf_run_getsockopt_filter(&the_sock, level, name, reinterpret_cast<char *>(optval),
                                                     ua.optlen, max_optlen, retval);
    user_area::leave();

    const bool ran = nprogs && max_optlen >= 0 && !read_fault;
    int want;
    bool copied_back = false;
    if (nprogs == 0)
        want = retval;
    else if (max_optlen < 0)
        want = -EINVAL;
    else if (read_fault)
        want = -EFAULT;
    else if (!all_allowed(nprogs))
        want = -EPERM;
    else if (optval && (sc.last.optlen > max || sc.last.optlen < 0))
        want = -EFAULT;
    else if (sc.last.retval != 0 && sc.last.retval != retval)
        want = -EFAULT;
    else if (sc.last.optlen != 0) {
        // By now the last program's retval is either 0 or the original one. With retval -3,
        // leaving -3 or 0 is accepted, while -5 gives -EFAULT.
        copied_back = true;
        // A faulting length word can still get this far, because it is not read when retval was
        // nonzero; the fault then shows on the write.
        want = (optval && fault_value) || fault_len ? -EFAULT : sc.last.retval;
    } else {
        want = sc.last.retval;
    }
    if (got != want || sc.runs != (ran ? nprogs : 0))
        abort();
    // After a failed copy-back the user bytes are not compared, since part of them may have been
    // written.
    if (copied_back && want != -EFAULT) {
        if (*ua.optlen != sc.last.optlen)
            abort();
        if (optval && memcmp(ua.optval, sc.last_buf, (size_t)sc.last.optlen))
            abort();
    } else if (!copied_back && memcmp(before, ua.base, ua.size)) {
        abort();
    }
    free(before);
    detach_n(BPF_CGROUP_GETSOCKOPT, 1, nprogs);
}

// Same program row, but value and length are kernel memory. At least one program is always
// attached, and each of them must run, as there is no copy from the user that could fail first.
void run_kernel_getsockopt(reader &in)
{
    const int nprogs = 1 + in.byte() % MAXPROGS;
    int optlen = in.len();
    const u8 r = in.byte();
    const int retval = (r & 1) ? 0 : -(int)(r >> 1);
    read_actions(in, nprogs);
    const size_t room = optlen > 0 ? (size_t)optlen : 0;
    u8 *buf = static_cast<u8 *>(malloc(room ? room : 1));
    for (size_t i = 0; i < room; i++)
        buf[i] = (u8)(i * 3);
    attach_n(BPF_CGROUP_GETSOCKOPT, 1, nprogs);
    // The caller's own buffer, as it stands.
    begin(optlen, retval, 1, 2, optlen, buf, optlen);
    const int len0 = optlen;
    // No user memory at all.
    seam_set_user_space(buf, 1);
    // The single byte declared as user memory faults as well, so a user copy attempted by the hook
    // cannot succeed.
    seam_set_user_fault_range(buf, 1);
    const int got = cgroup_bpf_run_getsockopt_kernel_filter(&the_sock, 1, 2, buf, &optlen, retval);
    user_area::leave();
    int want;
    bool stored = false;
    if (!all_allowed(nprogs)) {
        want = -EPERM;
    } else if (sc.last.optlen > len0) {
        want = -EFAULT;
    } else if (sc.last.retval != 0 && sc.last.retval != retval) {
        want = -EFAULT;
    } else {
        want = sc.last.retval;
        // A final length of 0 leaves the caller's optlen alone; another accepted length replaces
        // it.
        stored = sc.last.optlen != 0;
    }
    if (got != want || sc.runs != nprogs || optlen != (stored ? sc.last.optlen : len0))
        abort();
    free(buf);
    detach_n(BPF_CGROUP_GETSOCKOPT, 1, nprogs);
}

} // namespace

// The first byte selects the hook and the rest is its script. An empty input reads as 0 and runs
// setsockopt with no programs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setup_once();
        ready = true;
    }
    reader in{data, size};
    switch (in.byte() % 3) {
    case 0:
        run_setsockopt(in);
        break;
    case 1:
        run_getsockopt(in);
        break;
    default:
        run_kernel_getsockopt(in);
        break;
    }
    // The count of enabled hooks must be back at zero, which shows that each attach was matched by
    // a detach.
    if (atomic_read(&cgroup_bpf_enabled_key) != 0)
        abort();
    return 0;
}
