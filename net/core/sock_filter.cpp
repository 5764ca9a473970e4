// Socket filters: a classic program attached to a sock, charged to its
// option memory, run on every packet before it is queued; and the classic
// programs of reuse-port groups. Socket-filter programs are attached by
// descriptor too, and reuse-port groups take either kind.
#include <morvu/cgroup_bpf.h>
#include <net/sock_filter.h>
#include <net/filter_bpf.h>
#include <net/sock_reuseport.h>
#include <net/filter_reuseport.h>
#include <morvu/bpf_prog.h>
#include <morvu/file.h>
#include <morvu/fdtable.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <uapi/in.h>
#include <uapi/in6.h>

// Attaches packet filters to socks and reuse-port groups and runs a sock's filter on incoming
// packets. An sk_filter holds either a classic program in prog or one taken by descriptor in
// eprog, and sizing, running and releasing it all branch on eprog. Attaching charges the new
// filter to sk_omem_alloc, publishes it, then drops the old one; the last reference is freed
// through call_rcu because sk_filter_trim_cap reads the pointer under RCU. Attach and detach swap
// the pointer without taking a lock themselves, so callers must keep them from overlapping on one
// sock.
int copy_bpf_fprog_from_user(sock_fprog *dst, sock_option_pointer src, int len)
{
    // 16-bit count, padding, instruction pointer: 8 bytes on the machine.
    if (len != (int)sizeof(sock_fprog))
        return -EINVAL;
    if (sockopt_copy_in(dst, src, sizeof(*dst)))
        return -EFAULT;
    return 0;
}

// The length of what runs: the classic count when compiled, the
// translation's length when interpreted.
static unsigned int classic_charge_size(const classic_filter_program *prog)
{
    return filter_program_size(prog->runner->len);
}

static unsigned int sk_filter_charge_size(const sk_filter *fp)
{
    return fp->eprog ? filter_program_size(fp->eprog->len) : classic_charge_size(fp->prog);
}

static void sk_filter_release_rcu(rcu_callback_node *head)
{
    sk_filter *fp = container_of(head, sk_filter, rcu);
    if (fp->eprog)
        bpf_prog_put(fp->eprog);
    else
        bpf_prog_destroy(fp->prog);
    kfree(fp);
}

static bool sk_filter_charge_room(sock *sk, unsigned int size)
{
    // The total must stay strictly below the limit: with sysctl_optmem_max at 10240 and nothing
    // charged, 10239 bytes fit and 10240 do not. The first test keeps a size too large for int
    // away from the cast.
    const int optmem_max = READ_ONCE(sysctl_optmem_max);
    if (size > (unsigned int)optmem_max || atomic_read(&sk->sk_omem_alloc) + (int)size >= optmem_max)
        return false;
    atomic_add((int)size, &sk->sk_omem_alloc);
    return true;
}

bool sk_filter_add_charge(sock *sk, sk_filter *fp)
{
    // The reference is taken first so that fp cannot be freed while it is measured and charged. A
    // count already at zero means it is being torn down, so it is refused. Without room the
    // reference is given back and nothing stays charged.
    if (!refcount_inc_not_zero(&fp->refcnt))
        return false;
    if (sk_filter_charge_room(sk, sk_filter_charge_size(fp)))
        return true;
    if (refcount_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
    return false;
}

void sk_filter_drop_charge(sock *sk, sk_filter *fp)
{
    // The size is worked out from fp, so this must come before the reference is dropped.
    atomic_sub((int)sk_filter_charge_size(fp), &sk->sk_omem_alloc);
    if (refcount_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}

int sk_attach_filter(sock_fprog *fprog, sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    classic_filter_program *prog;
    int err = bpf_prog_create_from_user(&prog, fprog, nullptr, true);
    if (err)
        return err;
    auto *fp = static_cast<sk_filter *>(kmalloc(sizeof(sk_filter), GFP_KERNEL));
    if (!fp) {
        bpf_prog_destroy(prog);
        return -ENOMEM;
    }
    fp->prog = prog;
    fp->eprog = nullptr;
    // A filter being replaced is still charged here, so there must be room for both: under a limit
    // of 10240, one 6000-byte filter cannot replace another. On refusal fp was not yet published,
    // so it can be freed without waiting for RCU.
    if (!sk_filter_charge_room(sk, sk_filter_charge_size(fp))) {
        kfree(fp);
        bpf_prog_destroy(prog);
        return -ENOMEM;
    }
    refcount_set(&fp->refcnt, 1);
    sk_filter *old = sk->sk_filter;
    // Pairs with the acquire load in sk_filter_trim_cap, so a reader that sees fp also sees its
    // fields filled in. The old filter is dropped only after new readers can no longer find it.
    __atomic_store_n(&sk->sk_filter, fp, __ATOMIC_RELEASE);
    if (old)
        sk_filter_drop_charge(sk, old);
    return 0;
}

int sk_detach_filter(sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    sk_filter *old = sk->sk_filter;
    if (!old)
        return -ENOENT;
    __atomic_store_n(&sk->sk_filter, nullptr, __ATOMIC_RELEASE);
    sk_filter_drop_charge(sk, old);
    return 0;
}

int sk_filter_copy_out(sock *sk, void __user *ubuf, unsigned int len)
{
    lock_sock(sk);
    int ret = 0;
    const sk_filter *fp = sk->sk_filter;
    if (fp) {
        const classic_filter_saved *orig = fp->prog ? fp->prog->orig_prog : nullptr;
        if (!orig) {
            ret = -EACCES;
        } else {
            // The result counts instructions, not bytes. For a program of 5, a len of 0 copies
            // nothing and returns 5, a len of 3 gives -EINVAL, and a len of 8 copies 5 and returns
            // 5.
            ret = orig->len;
            if (len && len < orig->len)
                ret = -EINVAL;
            else if (len && _copy_to_user(ubuf, orig->filter, orig->len * sizeof(sock_filter)))
                ret = -EFAULT;
        }
    }
    release_sock(sk);
    return ret;
}

int sk_attach_bpf_fd(u32 ufd, sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_prog *prog = bpf_prog_get_type_dev((int)ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    auto *fp = static_cast<sk_filter *>(kmalloc(sizeof(sk_filter), GFP_KERNEL));
    if (!fp) {
        bpf_prog_put(prog);
        return -ENOMEM;
    }
    fp->prog = nullptr;
    fp->eprog = prog;
    if (!sk_filter_charge_room(sk, sk_filter_charge_size(fp))) {
        kfree(fp);
        bpf_prog_put(prog);
        return -ENOMEM;
    }
    refcount_set(&fp->refcnt, 1);
    sk_filter *old = sk->sk_filter;
    __atomic_store_n(&sk->sk_filter, fp, __ATOMIC_RELEASE);
    if (old)
        sk_filter_drop_charge(sk, old);
    return 0;
}

unsigned int sk_filter_run(const sk_filter *fp, const skbuff *skb)
{
    return fp->eprog ? bpf_prog_run_save_cb(fp->eprog, skb) : classic_filter_program_run(fp->prog, skb);
}

int sk_reuseport_attach_bpf_fd(u32 ufd, sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_prog *prog = bpf_prog_get_type_dev((int)ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
    // -EINVAL from the first lookup leads to a second try with the other program type; other
    // errors are final.
    if (IS_ERR(prog) && PTR_ERR(prog) == -EINVAL)
        prog = bpf_prog_get_type_dev((int)ufd, BPF_PROG_TYPE_SK_REUSEPORT, false);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    int err = 0;
    if (prog->prog_type == BPF_PROG_TYPE_SK_REUSEPORT) {
        // Its context and helpers know only TCP and UDP over IPv4 and IPv6.
        const bool inet = sk->sk_family == AF_INET || sk->sk_family == AF_INET6;
        const bool kind = (sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP) ||
                          (sk->sk_type == SOCK_DGRAM && sk->sk_protocol == IPPROTO_UDP);
        if (!inet || !kind)
            err = -ENOTSUPP;
    } else if (filter_program_size(prog->len) > (unsigned int)READ_ONCE(sysctl_optmem_max)) {
        err = -ENOMEM;
    }
    // On success the reference to prog stays with the attachment; on any error it is put here,
    // exactly once.
    if (!err)
        err = reuseport_attach_prog(sk, prog);
    if (err)
        bpf_prog_put(prog);
    return err;
}

int sk_reuseport_attach_classic(sock_fprog *fprog, sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    classic_filter_program *prog;
    int err = bpf_prog_create_from_user(&prog, fprog, nullptr, false);
    if (err)
        return err;
    // This only bounds the size and charges nothing to sk_omem_alloc. A program of exactly the
    // limit passes here, while sk_filter_charge_room would refuse it.
    if (classic_charge_size(prog) > (unsigned int)READ_ONCE(sysctl_optmem_max)) {
        bpf_prog_destroy(prog);
        return -ENOMEM;
    }
    err = reuseport_attach_prog(sk, prog);
    if (err)
        bpf_prog_destroy(prog);
    return err;
}

void reuseport_prog_release(classic_filter_program *prog)
{
    if (prog)
        bpf_prog_destroy(prog);
}

void reuseport_prog_release(bpf_prog *prog)
{
    if (prog)
        bpf_prog_put(prog);
}

int sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned int cap)
{
    // Emergency memory is kept for the socks that free memory.
    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    if (cgroup_bpf_enabled()) {
        const int verdict = __cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_INGRESS);
        if (verdict)
            return verdict;
    }
    rcu_read_lock();
    const sk_filter *fp = __atomic_load_n(&sk->sk_filter, __ATOMIC_ACQUIRE);
    int err = 0;
    if (fp) {
        // Zero rejects the packet with -EPERM; any other value is the number of bytes to keep,
        // raised to cap if smaller. With a cap of 40, a result of 20 keeps 40 bytes and a result
        // of 100 keeps 100.
        unsigned int keep = sk_filter_run(fp, skb);
        if (!keep)
            err = -EPERM;
        else
            err = pskb_trim(skb, keep < cap ? cap : keep);
    }
    rcu_read_unlock();
    return err;
}
