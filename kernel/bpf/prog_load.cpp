// The program-load command and program objects as user space holds them:
// the record and privilege checks, the charge, the verifier and runtime
// selection, the program-id table, references, the "bpf-prog" file and
// its fdinfo, and the release after the last reference.
#include <morvu/bpf_prog.h>
#include <morvu/bpf_offload.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_verifier.h>
#include <morvu/btf.h>
#include <net/filter_progtypes.h>
#include <morvu/anon_inodes.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/radix-tree.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>

// Takes a program from the user's load command to a file descriptor, and later from its last
// reference to freed memory. bpf_prog_load_cmd() checks the request before it allocates, then
// charges, copies, verifies, selects a runtime, assigns an id and installs the descriptor, whose
// file takes over the initial reference. Cleanup depends on the stage: bpf_prog_free_unverified()
// before the verifier, bpf_prog_put_noref() while no id exists, and bpf_prog_put() after that.
// Teardown after the last reference waits for an RCU grace period.
static constexpr int BPF_O_CLOEXEC = 0x80000;
static constexpr int BPF_O_RDWR = 2;

// Indexed by program type purely by position, so an entry inserted or left out shifts all that
// follow. The load command refuses a type whose slot is null with -EINVAL.
constinit const bpf_prog_run_ops *bpf_prog_types[BPF_PROG_TYPE_SLOTS] = {
    nullptr, &sk_filter_prog_ops, nullptr, &tc_cls_act_prog_ops, &tc_cls_act_prog_ops, nullptr, &xdp_prog_ops,
    nullptr, &cg_skb_prog_ops, &cg_sock_prog_ops, &lwt_prog_ops, &lwt_prog_ops, &lwt_prog_ops,
    nullptr, nullptr, &cg_dev_prog_ops, // 13-15
    nullptr, nullptr, &sock_addr_prog_ops, nullptr, nullptr, &sk_reuseport_prog_ops, &flow_dissector_prog_ops,
    &cg_sysctl_prog_ops, // 16-23
    nullptr, &cg_sockopt_prog_ops,                                                     // 24-25
    nullptr, nullptr, nullptr, nullptr, &sk_lookup_prog_ops,                          // 26-30
};

// ---- references ----

void bpf_prog_inc(bpf_prog *prog) { atomic64_inc(&prog->aux->refcnt); }

void bpf_prog_add(bpf_prog *prog, int n) { atomic64_add(n, &prog->aux->refcnt); }

void bpf_prog_sub(bpf_prog *prog, int n)
{
    // The caller holds another reference, so this never frees.
    WARN_ON(atomic64_sub_return(n, &prog->aux->refcnt) == 0);
}

// charged_user also records that a charge is held; clearing it makes a second call harmless. It
// reads aux and page_count, so it must run before the program is freed.
static void bpf_prog_uncharge(bpf_prog *prog)
{
    bpf_prog_auxrec *aux = prog->aux;
    if (!aux->charged_user)
        return;
    bpf_user_memlock_uncharge(aux->charged_user, prog->page_count);
    uid_struct_put(aux->charged_user);
    aux->charged_user = nullptr;
}

// Frees what hangs off aux first and the program last, since aux and prog are needed up to the
// final call.
static void bpf_prog_free_rcu_cb(rcu_callback_node *head)
{
    bpf_prog_auxrec *aux = container_of(head, bpf_prog_auxrec, rcu);
    bpf_prog *prog = aux->owner;
    kvfree(aux->func_info);
    aux->func_info = nullptr;
    kvfree(aux->func_info_flags);
    aux->func_info_flags = nullptr;
    if (aux->prog_btf) {
        btf_ref_put(aux->prog_btf);
        aux->prog_btf = nullptr;
    }
    bpf_prog_uncharge(prog);
    bpf_prog_free(prog);
}

// After the id is gone: what the last reference and a failed
// verification share.
static void bpf_prog_put_noref(bpf_prog *prog, bool deferred)
{
    bpf_prog_syms_del_all(prog);
    bpf_prog_linfo_free(prog);
    // Both routes end in the same callback; deferred only decides whether a grace period comes
    // first.
    if (deferred)
        call_rcu(&prog->aux->rcu, bpf_prog_free_rcu_cb);
    else
        bpf_prog_free_rcu_cb(&prog->aux->rcu);
}

void bpf_prog_put(bpf_prog *prog)
{
    // Only the caller that takes the count to 0 continues. The id is removed before anything is
    // freed, so a lookup by id cannot find a program that is being torn down.
    if (atomic64_dec_return(&prog->aux->refcnt) != 0)
        return;
    bpf_prog_free_id(prog);
    // Runners may still hold the program under RCU.
    bpf_prog_put_noref(prog, true);
}

// ---- descriptors ----

static int bpf_prog_release_file(inode *, file *f)
{
    // Drops the reference that the file took over when its descriptor was installed.
    bpf_prog_put(static_cast<bpf_prog *>(f->private_data));
    return 0;
}

// The descriptor only stands for the program; reading and writing are refused.
static ssize_t bpf_prog_file_read(file *, char *, size_t, loff_t *) { return -EINVAL; }
static ssize_t bpf_prog_file_write(file *, const char *, size_t, loff_t *) { return -EINVAL; }

void bpf_prog_print_fdinfo(seq_file *m, file *f)
{
    const bpf_prog *prog = static_cast<const bpf_prog *>(f->private_data);
    u64 run_time = 0, run_cnt = 0;
    for (unsigned cpu = 0; cpu < BPF_NR_CPUS; cpu++) {
        // Without statistics the loop ends and both totals are printed as 0.
        const bpf_prog_stats_rec *st = prog->aux->run_stats;
        if (!st)
            break;
        // With interrupts off, a program run from an interrupt on this processor cannot update one
        // counter between the two reads.
        const unsigned long flags = arch_local_irq_save();
        run_time += st->run_time_ns;
        run_cnt += st->run_cnt;
        arch_local_irq_restore(flags);
    }
    // Eight tag bytes give 16 hex digits plus the terminator; a byte 0x3f becomes "3f".
    char tag[17];
    for (unsigned i = 0; i < 8; i++) {
        static const char hex[] = "0123456789abcdef";
        tag[2 * i] = hex[prog->prog_tag[i] >> 4];
        tag[2 * i + 1] = hex[prog->prog_tag[i] & 0xf];
    }
    tag[16] = 0;
    seq_printf(m,
               "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
               "run_time_ns:\t%llu\nrun_cnt:\t%llu\n",
               prog->prog_type, (prog->prog_bits & BPF_PROG_RUNS_NATIVE) ? 1U : 0U, tag,
               (unsigned long long)prog->page_count * PAGE_SIZE, prog->aux->prog_id,
               (unsigned long long)run_time, (unsigned long long)run_cnt);
}

constexpr file_operations bpf_prog_fops = {
    .read = bpf_prog_file_read,
    .write = bpf_prog_file_write,
    .release = bpf_prog_release_file,
    .fdinfo_show = bpf_prog_print_fdinfo,
};

// On success the file owns the caller's reference. On a negative result the caller still owns it
// and must drop it.
int bpf_prog_install_fd(bpf_prog *prog)
{
    return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, BPF_O_RDWR | BPF_O_CLOEXEC);
}

// The operations table is what identifies a program file, so private_data may be cast only after
// that test. No reference is taken: the pointer is good only while the file is held.
bpf_prog *bpf_prog_file_check(file *f)
{
    if (!f)
        return ERR_PTR<bpf_prog>(-EBADF);
    if (f->f_ops != &bpf_prog_fops)
        return ERR_PTR<bpf_prog>(-EINVAL);
    return static_cast<bpf_prog *>(f->private_data);
}

// BPF_PROG_TYPE_ANY accepts before the device-bound test, so bpf_prog_get_from_fd() also returns
// device-bound programs although it passes false.
bool bpf_prog_type_ok(const bpf_prog *prog, u32 type, bool accept_dev_bound)
{
    if (type == BPF_PROG_TYPE_ANY)
        return true;
    if (prog->prog_type != type)
        return false;
    return accept_dev_bound || !prog->aux->dev_bound;
}

bpf_prog *bpf_prog_get_filtered(int fd, u32 type, bool accept_dev_bound)
{
    const unsigned long w = __fdget((unsigned)fd);
    bpf_prog *prog = bpf_prog_file_check(fdword_file(w));
    // The program's own reference must be taken before fdput(), because until then the file may be
    // all that keeps it alive.
    if (!IS_ERR(prog)) {
        if (bpf_prog_type_ok(prog, type, accept_dev_bound))
            bpf_prog_inc(prog);
        else
            prog = ERR_PTR<bpf_prog>(-EINVAL);
    }
    fdput(w);
    return prog;
}

bpf_prog *bpf_prog_get_type_dev(int fd, u32 type, bool accept_dev_bound)
{
    return bpf_prog_get_filtered(fd, type, accept_dev_bound);
}

bpf_prog *bpf_prog_get_from_fd(int fd) { return bpf_prog_get_filtered(fd, BPF_PROG_TYPE_ANY, false); }

// ---- the load command ----

namespace {

bool type_needs_net_admin(u32 t)
{
    switch (t) {
    case 3: case 4: case 6: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 18:
    case 19: case 20: case 22: case 23: case 25: case 28:
        return true;
    default:
        return false;
    }
}

// Type 28 is in this list and in the one above, so it needs both capabilities, or CAP_SYS_ADMIN,
// which the load command accepts in place of either.
bool type_needs_perfmon(u32 t)
{
    switch (t) {
    case 2: case 5: case 7: case 17: case 24: case 26: case 27: case 28: case 29:
        return true;
    default:
        return false;
    }
}

template <unsigned N> bool attach_in(u32 at, const u32 (&allowed)[N])
{
    for (u32 a : allowed)
        if (a == at)
            return true;
    return false;
}

// Checks whether type, attach type, BTF id and target program fit together. A BTF id needs a type
// from 26 to 29, a target needs 26 or 28. Types without a case in the switch accept any attach
// type.
int bpf_prog_load_attach_check(u32 type, u32 attach, u32 btf_id, u32 target_fd)
{
    if (btf_id) {
        if (btf_id > 0xfffff)
            return -EINVAL;
        if (type < 26 || type > 29)
            return -EINVAL;
    }
    if (target_fd) {
        if (type != 26 && type != 28)
            return -EINVAL;
        if (type == 28 && attach)
            return -EINVAL;
        // With a target program the attach table below is not consulted.
        return 0;
    }
    switch (type) {
    case 9:
        return attach_in(attach, {2, 12, 13, 34}) ? 0 : -EINVAL;
    case 18:
        return attach_in(attach, {8, 9, 10, 11, 14, 15, 19, 20, 29, 30, 31, 32}) ? 0 : -EINVAL;
    case 8:
        return attach <= 1 ? 0 : -EINVAL;
    case 25:
        return attach == 21 || attach == 22 ? 0 : -EINVAL;
    case 30:
        return attach == 36 ? 0 : -EINVAL;
    case 28:
        return attach == 0 ? 0 : -EINVAL;
    default:
        return 0;
    }
}

// Calls between BPF functions run only once the verifier has turned them
// into interpreter calls; a program that still holds one is not run.
bool has_unfixed_local_call(const bpf_prog *prog)
{
    // Looks at all slots without special care for two-slot immediates, as their second slot has
    // code 0 and cannot match.
    for (u32 i = 0; i < prog->len; i++) {
        const bpf_insn &in = prog->insnsi[i];
        if (in.code == (BPF_JMP | BPF_CALL) && bpf_src_reg(in) == BPF_PSEUDO_CALL)
            return true;
    }
    return false;
}

// A failure before the verifier ran.
void bpf_prog_free_unverified(bpf_prog *prog)
{
    // The charge is returned while aux and page_count still exist, and the target's reference is
    // dropped before the memory holding its pointer goes. No grace period is needed, since nothing
    // else has seen the program.
    bpf_prog_uncharge(prog);
    if (prog->aux->target_prog) {
        bpf_prog_put(prog->aux->target_prog);
        prog->aux->target_prog = nullptr;
    }
    bpf_prog_free_memory(prog);
}

} // namespace

long bpf_prog_load_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    using namespace bpf_load_off;
    // A non-zero byte beyond the known fields asks for something this command does not understand,
    // so it is refused rather than ignored.
    for (unsigned i = end; i < sizeof(attr->bytes); i++)
        if (attr->bytes[i])
            return -EINVAL;
    u32 type = bpf_attr_u32(attr, prog_type);
    const u32 flags = bpf_attr_u32(attr, prog_flags);
    if (flags & ~(BPF_F_STRICT_ALIGNMENT | BPF_F_ANY_ALIGNMENT | BPF_F_TEST_RND_HI32 | BPF_F_TEST_STATE_FREQ |
                  BPF_F_SLEEPABLE))
        return -EINVAL;
    const u32 cnt = bpf_attr_u32(attr, insn_cnt);
    const bool capable_bpf = bpf_capable();
    // The limit depends on privilege, and an empty program gets the same -E2BIG as one that is too
    // long.
    if (cnt == 0 || cnt > (capable_bpf ? BPF_MAXINSNS_PRIV : BPF_MAXINSNS_UNPRIV))
        return -E2BIG;
    // Only types 1 and 8 can be loaded without the BPF capability.
    if (type != 1 && type != 8 && !capable_bpf)
        return -EPERM;
    if (type_needs_net_admin(type) && !capable(CAP_NET_ADMIN) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (type_needs_perfmon(type) && !capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    u32 attach = bpf_attr_u32(attr, expected_attach_type);
    // Must come before the attach check, which does not accept 0 for type 9.
    if (type == 9 && attach == 0)
        attach = 2;
    const u32 btf_id = bpf_attr_u32(attr, attach_btf_id);
    const u32 target_fd = bpf_attr_u32(attr, attach_prog_fd);
    int err = bpf_prog_load_attach_check(type, attach, btf_id, target_fd);
    if (err)
        return err;

    bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(cnt), GFP_USER);
    if (!prog)
        return -ENOMEM;
    bpf_prog_auxrec *aux = prog->aux;
    prog->expected_attach = attach;
    aux->attach_btf_id = btf_id;
    if (target_fd) {
        bpf_prog *target = bpf_prog_get_from_fd((int)target_fd);
        // Nothing is charged and no target is stored yet, so freeing the bare memory is enough
        // here; the later failures need bpf_prog_free_unverified().
        if (IS_ERR(target)) {
            bpf_prog_free_memory(prog);
            return PTR_ERR(target);
        }
        aux->target_prog = target;
    }
    aux->dev_bound = bpf_attr_u32(attr, prog_ifindex) != 0;
    aux->sleepable = (flags & BPF_F_SLEEPABLE) != 0;
    aux->charged_user = uid_struct_get(current_cred()->user);
    err = bpf_user_memlock_charge(aux->charged_user, prog->page_count);
    // The user reference goes back by hand and the pointer is cleared, or
    // bpf_prog_free_unverified() would return a charge that was never made.
    if (err) {
        uid_struct_put(aux->charged_user);
        aux->charged_user = nullptr;
        bpf_prog_free_unverified(prog);
        return err;
    }
    prog->len = cnt;
    // Each instruction slot takes 8 bytes, so 4096 of them copy 32768 bytes.
    if (_copy_from_user(prog->insnsi, bpf_attr_uptr(attr, insns), 8 * (unsigned long)cnt)) {
        bpf_prog_free_unverified(prog);
        return -EFAULT;
    }
    prog->classic_copy = nullptr;
    prog->prog_bits &= (u16)~BPF_PROG_RUNS_NATIVE;
    // This one reference is what the descriptor's file takes over at the end.
    atomic64_set(&aux->refcnt, 1);
    if (aux->dev_bound) {
        err = offload_prog_init(prog, attr);
        if (err) {
            bpf_prog_free_unverified(prog);
            return err;
        }
    }
    // The range test has to come first, because type is still an unchecked user value used as an
    // index.
    if (type >= BPF_PROG_TYPE_SLOTS || !bpf_prog_types[type]) {
        bpf_prog_free_unverified(prog);
        return -EINVAL;
    }
    aux->prog_type_ops = bpf_prog_types[type];
    prog->prog_type = type;
    aux->loaded_at = ktime_get_boot_fast_ns();
    char name[16];
    memcpy(name, attr->bytes + prog_name, sizeof(name));
    if (bpf_object_name_copy(aux->obj_name, name, sizeof(name)) < 0) {
        bpf_prog_free_unverified(prog);
        return -EINVAL;
    }

    // The verifier gets the address of prog and may replace the program, so the steps after it,
    // and the cleanup too, must use the updated pointer.
    err = bpf_verify_program(&prog, attr, uattr);
    if (!err && has_unfixed_local_call(prog))
        err = -EINVAL;
    // Each step runs only if the ones before it succeeded, and all failures meet in the single
    // cleanup below. prog is updated even when selection fails.
    if (!err)
        prog = bpf_prog_select_runtime(prog, &err);
    // The id comes after runtime selection, so nobody can look up a program that is not ready to
    // run.
    if (!err)
        err = bpf_prog_alloc_id(prog);
    // No id was assigned on this path, so bpf_prog_put(), which would remove one, is not used.
    // Programs with subprograms are freed after a grace period, others at once.
    if (err) {
        bpf_prog_put_noref(prog, prog->aux->subprog_cnt != 0);
        return err;
    }
    bpf_prog_syms_add(prog);
    const int fd = bpf_prog_install_fd(prog);
    // From the id onwards others may have taken references, so a failed install only drops its own
    // and leaves the freeing to the last holder.
    if (fd < 0)
        bpf_prog_put(prog);
    return fd;
}
