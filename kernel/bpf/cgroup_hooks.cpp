// Cgroup run hooks: each picks the cgroup (the socket's binding, or the
// current task's), builds its program type's record, runs the cgroup's
// effective array for one attach type and turns the answers into one
// result. Arrays are read under RCU; the callers test cgroup_bpf_enabled()
// before calling.
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <net/filter_bpf.h>
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/uaccess.h>
#include <net/sock.h>

// Runs a cgroup's effective programs for packets, sockets, devices, sysctls and socket options.
// Each hook fills a context, and run_sock or run_current fetches the array and runs it inside one
// RCU read section; run_array_with merges the return values, after which the hook turns the
// verdict into its own result and copies back what programs may change. The table below ties a
// running program to its storages: a slot is claimed before each program and freed after it, and
// the local-storage helper finds the slot by the current task.
constinit cgroup_storage_nest_slot cgroup_storage_nest_table[CGROUP_STORAGE_NEST_MAX] = {};

namespace {

constexpr size_t SYSCTL_PAGE = 4096;
constexpr int SOCKOPT_MAX = 4096;

int nest_take(cgroup_storage *const *st)
{
    task_struct *me = get_current();
    for (unsigned i = 0; i < CGROUP_STORAGE_NEST_MAX; i++) {
        // Interrupts stay off from the test to the claim, so a handler on this CPU that runs
        // programs itself cannot take the slot in between. The guard is renewed for each slot,
        // which keeps the interval short.
        irq_save_guard g;
        if (cgroup_storage_nest_table[i].task)
            continue;
        cgroup_storage_nest_table[i].task = me;
        for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++)
            cgroup_storage_nest_table[i].storage[s] = st[s];
        return (int)i;
    }
    return -1;
}

// Frees one slot per call, so each successful nest_take needs exactly one release. Other slots of
// the same task belong to runs that are still in progress.
void nest_release()
{
    task_struct *me = get_current();
    irq_save_guard g;
    for (int i = CGROUP_STORAGE_NEST_MAX - 1; i >= 0; i--)
        if (cgroup_storage_nest_table[i].task == me) {
            cgroup_storage_nest_table[i].task = nullptr;
            return;
        }
}

using prog_runner = u32 (*)(const bpf_prog *prog, const void *ctx);

u32 run_plain(const bpf_prog *prog, const void *ctx) { return bpf_prog_run(prog, ctx); }

// A program's bit 0 is its verdict and the bits above it are flags. Verdicts are ANDed and flags
// ORed: returns of 3 and 1 give verdict 1 and flags 1, while 3 and 0 give verdict 0 and flags 1. A
// denial does not stop the loop, so later programs still run. A null or empty array allows.
u32 run_array_with(const bpf_effective_prog_array *array, const void *ctx, u32 *flags, prog_runner run)
{
    u32 verdict = 1;
    if (!array)
        return verdict;
    // The first item with a null program ends the array, so a gap in it would hide the programs
    // behind.
    for (const bpf_prog_array_item *it = array->items; it->prog; it++) {
        cgroup_storage *st[CGROUP_STORAGE_TYPES] = {static_cast<cgroup_storage *>(it->cgroup_storage[0]),
                                                   static_cast<cgroup_storage *>(it->cgroup_storage[1])};
        if (nest_take(st) < 0) {
            // No slot for this program's storage: deny rather than let a
            // denying program go unheard.
            WARN_ONCE(1, "cgroup BPF nesting too deep, denying\n");
            return 0;
        }
        const u32 ret = run(it->prog, ctx);
        nest_release();
        verdict &= ret & 1;
        if (flags)
            *flags |= ret >> 1;
    }
    return verdict;
}

cgroup *sock_cgroup(sock *sk) { return socket_binding_cgroup(&sk->sk_cgrp_data); }

// Must be called inside an RCU read section, and the array used only there. A cgroup without a
// ready state yields null, which run_array_with takes as allowed.
const bpf_effective_prog_array *array_of(cgroup *cg, u32 type)
{
    return cg && cg->bpf.ready ? rcu_dereference(cg->bpf.effective[type]) : nullptr;
}

u32 run_current(u32 type, const void *ctx)
{
    rcu_read_lock();
    const u32 verdict = run_array_with(array_of(task_dfl_cgroup(get_current()), type), ctx, nullptr, run_plain);
    rcu_read_unlock();
    return verdict;
}

u32 run_sock(sock *sk, u32 type, const void *ctx, u32 *flags)
{
    rcu_read_lock();
    const u32 verdict = run_array_with(array_of(sock_cgroup(sk), type), ctx, flags, run_plain);
    rcu_read_unlock();
    return verdict;
}

// Lets the socket-option hooks skip the buffer allocation when there is nothing to run. Only the
// answer leaves the read section; the later run fetches the array again and may find a different
// one.
bool array_has_prog(cgroup *cg, u32 type)
{
    rcu_read_lock();
    const bpf_effective_prog_array *a = array_of(cg, type);
    const bool any = a && !bpf_prog_array_is_void(a);
    rcu_read_unlock();
    return any;
}

bool inet_family(const sock *sk) { return sk->sk_family == 2 || sk->sk_family == 10; }

} // namespace

u32 cgroup_bpf_run_array(const bpf_effective_prog_array *array, const void *ctx, u32 *flags)
{
    return run_array_with(array, ctx, flags, run_plain);
}

// ---- sockets and packets ----

int __cgroup_bpf_run_filter_skb(sock *sk, skbuff *skb, u32 type)
{
    if (!sk || !inet_family(sk))
        return 0;
    sock *saved_sk = skb->sk;
    skb->sk = sk;
    // Programs see the packet from its network header, which on receive
    // lies before the data start.
    const int offset = (int)(skb->data - skb_network_header(skb));
    // Widens the packet by the distance to the network header. The matching pull and the restored
    // skb->sk below must be reached on every path, so there is no return in between.
    __skb_push(skb, (unsigned)offset);
    u32 flags = 0;
    bpf_skb_cb_guard cb_guard(skb);
    const u32 allowed = run_sock(sk, type, skb, type == BPF_CGROUP_INET_EGRESS ? &flags : nullptr);
    int ret;
    if (type == BPF_CGROUP_INET_EGRESS) {
        const bool cn = flags & 1;
        // On egress a program's bit 1 arrives as flags bit 0. Return values of a single program
        // map as follows: 1 gives 0, 3 gives 2, 2 gives 1 and 0 gives -EPERM.
        ret = allowed ? (cn ? 2 : 0) : (cn ? 1 : -EPERM);
    } else {
        ret = allowed ? 0 : -EPERM;
    }
    __skb_pull(skb, (unsigned)offset);
    skb->sk = saved_sk;
    return ret;
}

int __cgroup_bpf_run_filter_sk(sock *sk, u32 type) { return run_sock(sk, type, sk, nullptr) ? 0 : -EPERM; }

int __cgroup_bpf_run_filter_sock_addr(sock *sk, sockaddr *uaddr, u32 type, void *t_ctx)
{
    if (!inet_family(sk))
        return 0;
    // Stands in for a missing address, so that programs have zeroed memory to read and write
    // instead of a null pointer. What they store there is dropped on return.
    alignas(8) u8 storage[128] = {};
    sock_addr_hook_ctx ctx = {sk, uaddr ? uaddr : reinterpret_cast<sockaddr *>(storage), 0, t_ctx};
    return run_sock(sk, type, &ctx, nullptr) ? 0 : -EPERM;
}

int __cgroup_bpf_run_filter_sock_ops(sock *sk, void *sock_ops, u32 type)
{
    return run_sock(sk, type, sock_ops, nullptr) ? 0 : -EPERM;
}

// ---- devices ----

int cgroup_bpf_run_device_filter(short dev_type, u32 major, u32 minor, short access, u32 type)
{
    // Packs access into the upper half and the device type into the lower: access 2 and type 1
    // give 0x00020001. The casts to u16 keep a negative short from spreading its sign into the
    // other half.
    const cgroup_dev_ctx ctx = {((u32)(u16)access << 16) | (u16)dev_type, major, minor};
    // Unlike the other hooks, a denial is reported as 1 and not as a negative error.
    return run_current(type, &ctx) ? 0 : 1;
}

// ---- sysctl ----

int cgroup_bpf_run_sysctl_filter(sysctl_table_header *head, const sysctl_entry *table, int write, char **buf,
                                 size_t *pcount, loff_t *ppos, u32 type)
{
    sysctl_hook_ctx ctx = {};
    ctx.head = head;
    ctx.table = table;
    ctx.write = write;
    ctx.ppos = ppos;
    ctx.cur_len = SYSCTL_PAGE;
    // The current value, read through the entry's own handler each run.
    ctx.cur_val = static_cast<char *>(kmalloc(SYSCTL_PAGE, GFP_KERNEL));
    // A position of its own, so that reading the current value does not move the caller's. If the
    // buffer or the read fails, programs still run and see a current value of length 0.
    loff_t pos = 0;
    if (!ctx.cur_val || !table->proc_handler || table->proc_handler(table, 0, ctx.cur_val, &ctx.cur_len, &pos))
        ctx.cur_len = 0;
    if (write && *buf && *pcount) {
        ctx.new_val = static_cast<char *>(kmalloc(SYSCTL_PAGE, GFP_KERNEL));
        // Programs see at most one page of the written text: of 5000 bytes they get the first
        // 4096. The caller's buffer and count stay as they are unless a program sets a new value.
        ctx.new_len = ctx.new_val ? (*pcount < SYSCTL_PAGE ? *pcount : SYSCTL_PAGE) : 0;
        if (ctx.new_val)
            memcpy(ctx.new_val, *buf, ctx.new_len);
    }
    const u32 allowed = run_current(type, &ctx);
    kfree(ctx.cur_val);
    if (allowed && ctx.new_updated) {
        // Handlers read written text up to its terminator.
        if (ctx.new_len < SYSCTL_PAGE)
            ctx.new_val[ctx.new_len] = 0;
        // Ownership changes hands: the caller's buffer is freed and new_val takes its place, for
        // the caller to free. On a denial, or with no update, new_val is freed instead.
        kfree(*buf);
        *buf = ctx.new_val;
        *pcount = ctx.new_len;
    } else {
        kfree(ctx.new_val);
    }
    return allowed ? 0 : -EPERM;
}

// ---- socket options ----

static int sockopt_buf_alloc(sockopt_hook_ctx *ctx, int size)
{
    if (size < 0)
        return -EINVAL;
    if (size > SOCKOPT_MAX)
        size = SOCKOPT_MAX;
    // At least one byte is allocated even for size 0, while optval_end still marks the true end,
    // so programs get a valid pointer to an empty range. The return value is the usable capacity.
    ctx->optval = static_cast<u8 *>(kzalloc(size ? (size_t)size : 1, GFP_USER));
    if (!ctx->optval)
        return -ENOMEM;
    ctx->optval_end = ctx->optval + size;
    return size;
}

int cgroup_bpf_run_setsockopt_filter(sock *sk, int *level, int *optname, char __user *optval, int *optlen,
                                     char **kernel_optval)
{
    cgroup *cg = sock_cgroup(sk);
    if (!cgroup_bpf_enabled() || !array_has_prog(cg, BPF_CGROUP_SETSOCKOPT))
        return 0;
    sockopt_hook_ctx ctx = {};
    // Gives programs at least 16 bytes, so they can put in a value longer than the one the caller
    // passed. For an optlen of 4, four bytes are copied and the rest is zero.
    const int max = sockopt_buf_alloc(&ctx, *optlen > 16 ? *optlen : 16);
    if (max < 0)
        return max;
    ctx.sk = sk;
    ctx.level = *level;
    ctx.optname = *optname;
    ctx.optlen = *optlen;
    int ret;
    const int copy = *optlen < max ? *optlen : max;
    if (copy > 0 && _copy_from_user(ctx.optval, optval, (unsigned long)copy)) {
        ret = -EFAULT;
        goto out;
    }
    {
        // The socket lock is held for the run alone. The copy from user space, which may sleep on
        // a fault, is done before it.
        lock_sock(sk);
        const u32 allowed = run_sock(sk, BPF_CGROUP_SETSOCKOPT, &ctx, nullptr);
        release_sock(sk);
        if (!allowed) {
            ret = -EPERM;
            goto out;
        }
    }
    // The length left by the programs picks the outcome: -1 returns 1, 0 keeps the caller's own
    // value, and a length within the buffer passes the programs' value on.
    if (ctx.optlen == -1) {
        ret = 1;
    } else if (ctx.optlen > max || ctx.optlen < -1) {
        ret = -EFAULT;
    } else {
        *level = ctx.level;
        *optname = ctx.optname;
        ret = 0;
        // The buffer goes to the caller through *kernel_optval and is then the caller's to free,
        // hence the return that bypasses the kfree. With length 0, level and optname still take
        // effect but the buffer is freed.
        if (ctx.optlen != 0) {
            *optlen = ctx.optlen;
            *kernel_optval = reinterpret_cast<char *>(ctx.optval);
            return 0;
        }
    }
out:
    kfree(ctx.optval);
    return ret;
}

int cgroup_bpf_run_getsockopt_filter(sock *sk, int level, int optname, char __user *optval, int __user *optlen,
                                     int max_optlen, int retval)
{
    cgroup *cg = sock_cgroup(sk);
    if (!cgroup_bpf_enabled() || !array_has_prog(cg, BPF_CGROUP_GETSOCKOPT))
        return retval;
    sockopt_hook_ctx ctx = {};
    ctx.sk = sk;
    ctx.level = level;
    ctx.optname = optname;
    ctx.retval = retval;
    ctx.optlen = max_optlen;
    const int max = sockopt_buf_alloc(&ctx, max_optlen);
    if (max < 0)
        return max;
    int ret;
    // The user buffer holds a result only if the kernel's own handler succeeded. After an error
    // programs start from a zeroed buffer and max_optlen.
    if (!retval) {
        int ulen;
        if (_copy_from_user(&ulen, optlen, sizeof(ulen)) || ulen < 0) {
            ret = -EFAULT;
            goto out;
        }
        const int copy = ulen < max ? ulen : max;
        if (copy > 0 && _copy_from_user(ctx.optval, optval, (unsigned long)copy)) {
            ret = -EFAULT;
            goto out;
        }
        ctx.optlen = ulen;
    }
    {
        lock_sock(sk);
        const u32 allowed = run_sock(sk, BPF_CGROUP_GETSOCKOPT, &ctx, nullptr);
        release_sock(sk);
        if (!allowed) {
            ret = -EPERM;
            goto out;
        }
    }
    if (optval && (ctx.optlen > max || ctx.optlen < 0)) {
        ret = -EFAULT;
        goto out;
    }
    // Programs may clear the kernel's error but not make up another.
    if (ctx.retval != 0 && ctx.retval != retval) {
        ret = -EFAULT;
        goto out;
    }
    // A length of 0 leaves the user's buffer and length as the kernel wrote them, though retval
    // set by the programs still counts.
    if (ctx.optlen != 0) {
        if ((optval && _copy_to_user(optval, ctx.optval, (unsigned long)ctx.optlen)) ||
            _copy_to_user(optlen, &ctx.optlen, sizeof(ctx.optlen))) {
            ret = -EFAULT;
            goto out;
        }
    }
    ret = ctx.retval;
out:
    kfree(ctx.optval);
    return ret;
}

int cgroup_bpf_run_getsockopt_kernel_filter(sock *sk, int level, int optname, void *optval, int *optlen, int retval)
{
    sockopt_hook_ctx ctx = {};
    ctx.sk = sk;
    ctx.level = level;
    ctx.optname = optname;
    ctx.optlen = *optlen;
    ctx.retval = retval;
    // Programs work directly on the caller's kernel buffer, so what they store needs no copying
    // back. They may shorten the value but not lengthen it, as the buffer is only *optlen bytes.
    ctx.optval = static_cast<u8 *>(optval);
    ctx.optval_end = ctx.optval + *optlen;
    if (!run_sock(sk, BPF_CGROUP_GETSOCKOPT, &ctx, nullptr))
        return -EPERM;
    if (ctx.optlen > *optlen)
        return -EFAULT;
    if (ctx.retval != 0 && ctx.retval != retval)
        return -EFAULT;
    if (ctx.optlen != 0)
        *optlen = ctx.optlen;
    return ctx.retval;
}

// ---- the local-storage helper ----

static u64 bpf_get_local_storage_helper(u64 map_word, u64, u64, u64, u64)
{
    const bpf_map *map = reinterpret_cast<const bpf_map *>((uintptr_t)map_word);
    // The map's type only selects which of the slot's two storages is meant, in the same order as
    // cgroup_storage[] in the array items. The storage itself comes from the slot filled before
    // the program started, so one program serves many cgroups with separate data.
    const unsigned stype = map->map_type == 21 ? 1 : 0;
    task_struct *me = get_current();
    for (int i = CGROUP_STORAGE_NEST_MAX - 1; i >= 0; i--)
        if (cgroup_storage_nest_table[i].task == me)
            return (u64)(uintptr_t)cgroup_storage_value_ptr(cgroup_storage_nest_table[i].storage[stype], stype);
    return 0;
}

constinit const bpf_helper_proto bpf_get_local_storage_proto = {
    .func = bpf_get_local_storage_helper,
    .pkt_access = 0,
    .ret_type = HR_MAP_VALUE,
    .arg_type = {HA_MAP, HA_ANY},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};
