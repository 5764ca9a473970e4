// Socket diagnostics core: family handlers loaded on demand, request
// dispatch on each namespace's protocol-4 kernel socket, cookie, memory
// and filter attributes, destruction and its multicast.
#include <net/sock_diag.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <net/filter_classic.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

// Answers socket diagnostics requests arriving on a per-namespace netlink socket and multicasts a
// record of a sock that is about to be destroyed. A message goes from sock_diag_rcv through
// sock_diag_rcv_msg to the handler of its address family or to the inet compat callback, with a
// module load tried first when none is registered. sock_diag_table_mutex guards both kinds of
// registration and stays held while a handler runs, so unregistering waits for running calls.
// Destroy events go through a work item on broadcast_wq, where sleeping is allowed, and end by
// passing the sock to sk_destruct_schedule.
int sock_load_diag_module(int family, int protocol);

namespace {

constexpr int AF_INET_FAMILY = 2;
constexpr int AF_INET6_FAMILY = 10;
constexpr int SOCK_RAW_TYPE = 3;
constexpr int IPPROTO_TCP_NUM = 6;
constexpr int IPPROTO_UDP_NUM = 17;
constexpr int TCPDIAG_GETSOCK = 18;
constexpr int DCCPDIAG_GETSOCK = 19;
constexpr int SK_MEMINFO_VARS = 9;
constexpr size_t SOCK_DIAG_BROADCAST_SIZE = 332;

// Indexed by address family, null where no handler is registered. Writers hold
// sock_diag_table_mutex; the loads outside it only decide whether to ask for a module, and a
// pointer that gets called is read again under the mutex.
constinit const sock_diag_family_ops *sock_diag_handlers[SOCK_DIAG_FAMILIES] = {};
using inet_compat_fn = int (*)(skbuff *skb, nlmsg_header *nlh);
constinit inet_compat_fn inet_rcv_compat = nullptr;
DEFINE_MUTEX(sock_diag_table_mutex);
DEFINE_MUTEX(sock_diag_mutex);
constinit workqueue *broadcast_wq = nullptr;
constinit unsigned int sock_diag_net_id = 0;

struct sock_diag_net {
    sock *diag_nlsk;
};

sock_diag_net *sock_diag_pernet(net_namespace *net)
{
    return static_cast<sock_diag_net *>(net_generic(net, sock_diag_net_id));
}

int __sock_diag_cmd(skbuff *skb, nlmsg_header *nlh)
{
    if (nlmsg_len(nlh) < (int)sizeof(sock_diag_req))
        return -EINVAL;
    const auto *req = static_cast<const sock_diag_req *>(nlmsg_data(nlh));
    if (req->sdiag_family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    // The load comes before the mutex is taken, because a module that registers itself while
    // loading needs the same mutex in sock_diag_register. Its result is ignored: the lookup below
    // decides, and a slot still empty gives -ENOENT.
    if (!__atomic_load_n(&sock_diag_handlers[req->sdiag_family], __ATOMIC_ACQUIRE))
        (void)sock_load_diag_module(req->sdiag_family, 0);
    mutex_lock(&sock_diag_table_mutex);
    const sock_diag_family_ops *hndl = sock_diag_handlers[req->sdiag_family];
    int err;
    if (!hndl)
        err = -ENOENT;
    else if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
        err = hndl->dump(skb, nlh);
    else if (nlh->nlmsg_type == SOCK_DIAG_DESTROY && hndl->destroy)
        err = hndl->destroy(skb, nlh);
    else
        err = -EOPNOTSUPP;
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

int sock_diag_rcv_one(skbuff *skb, nlmsg_header *nlh, netlink_ack_details *) { return sock_diag_rcv_msg(skb, nlh); }

void sock_diag_rcv(skbuff *skb)
{
    mutex_lock(&sock_diag_mutex);
    (void)netlink_rcv_skb(skb, sock_diag_rcv_one);
    mutex_unlock(&sock_diag_mutex);
}

// Joining a destroy group loads the family's handler, because the broadcast takes its contents
// from get_info and sends nothing without one. A failed load does not refuse the bind.
int sock_diag_bind(net_namespace *, int group)
{
    switch (group) {
    case SKNLGRP_INET_TCP_DESTROY:
    case SKNLGRP_INET_UDP_DESTROY:
        if (!__atomic_load_n(&sock_diag_handlers[AF_INET_FAMILY], __ATOMIC_ACQUIRE))
            (void)sock_load_diag_module(AF_INET_FAMILY, 0);
        break;
    case SKNLGRP_INET6_TCP_DESTROY:
    case SKNLGRP_INET6_UDP_DESTROY:
        if (!__atomic_load_n(&sock_diag_handlers[AF_INET6_FAMILY], __ATOMIC_ACQUIRE))
            (void)sock_load_diag_module(AF_INET6_FAMILY, 0);
        break;
    default:
        break;
    }
    return 0;
}

int diag_net_init(net_namespace *net)
{
    const netlink_kernel_config cfg = {
        .groups = SKNLGRP_INET6_UDP_DESTROY,
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = sock_diag_rcv,
        .cb_mutex = nullptr,
        .bind = sock_diag_bind,
        .unbind = nullptr,
    };
    sock *sk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
    sock_diag_pernet(net)->diag_nlsk = sk;
    return sk ? 0 : -ENOMEM;
}

void diag_net_exit(net_namespace *net)
{
    netlink_kernel_release(sock_diag_pernet(net)->diag_nlsk);
    sock_diag_pernet(net)->diag_nlsk = nullptr;
}

constinit pernet_ops diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
    .id = &sock_diag_net_id,
    .size = sizeof(sock_diag_net),
};

// Raw socks are ruled out before the protocol is looked at: a raw sock can carry protocol 6 and
// would otherwise be announced as TCP. An IPv6 datagram sock with protocol 17 gives
// SKNLGRP_INET6_UDP_DESTROY.
unsigned int sock_diag_destroy_group(const sock *sk)
{
    switch (sk->sk_family) {
    case AF_INET_FAMILY:
        if (sk->sk_type == SOCK_RAW_TYPE)
            break;
        if (sk->sk_protocol == IPPROTO_TCP_NUM)
            return SKNLGRP_INET_TCP_DESTROY;
        if (sk->sk_protocol == IPPROTO_UDP_NUM)
            return SKNLGRP_INET_UDP_DESTROY;
        break;
    case AF_INET6_FAMILY:
        if (sk->sk_type == SOCK_RAW_TYPE)
            break;
        if (sk->sk_protocol == IPPROTO_TCP_NUM)
            return SKNLGRP_INET6_TCP_DESTROY;
        if (sk->sk_protocol == IPPROTO_UDP_NUM)
            return SKNLGRP_INET6_UDP_DESTROY;
        break;
    default:
        break;
    }
    return SKNLGRP_NONE;
}

// Carries one dying sock to the workqueue. The worker must hand the sock to sk_destruct_schedule
// and free this struct on every path.
struct broadcast_work {
    work_item work;
    sock *sk;
};

void sock_diag_broadcast_destroy_work(work_item *work)
{
    auto *bwork = container_of(work, broadcast_work, work);
    sock *sk = bwork->sk;
    const unsigned int group = sock_diag_destroy_group(sk);
    WARN_ON(group == SKNLGRP_NONE);
    skbuff *skb = nlmsg_new(SOCK_DIAG_BROADCAST_SIZE, GFP_KERNEL);
    if (skb) {
        // Starting from -EINVAL makes a missing handler or a missing get_info end in kfree_skb.
        // Once netlink_broadcast is called the buffer belongs to it and must not be freed here.
        int err = -EINVAL;
        mutex_lock(&sock_diag_table_mutex);
        const sock_diag_family_ops *hndl = sock_diag_handlers[sk->sk_family];
        if (hndl && hndl->get_info)
            err = hndl->get_info(skb, sk);
        mutex_unlock(&sock_diag_table_mutex);
        if (!err)
            (void)netlink_broadcast(sock_diag_nlsk(sock_net(sk)), skb, 0, group, GFP_KERNEL);
        else
            kfree_skb(skb);
    }
    // Stays last because get_info and the broadcast still read the sock. It also runs when no
    // buffer could be allocated, so a lost event does not hold up destruction.
    sk_destruct_schedule(sk);
    kfree(bwork);
}

} // namespace

sock *sock_diag_nlsk(net_namespace *net) { return sock_diag_pernet(net)->diag_nlsk; }

// The low half goes first: a cookie of 0x0000000500000007 is stored as cookie[0] = 7 and cookie[1]
// = 5.
void sock_diag_save_cookie(sock *sk, u32 *cookie)
{
    const u64 res = sock_cookie_get(sk);
    cookie[0] = (u32)res;
    cookie[1] = (u32)(res >> 32);
}

int sock_diag_check_cookie(sock *sk, const u32 *cookie)
{
    // Both words must be INET_DIAG_NOCOOKIE to skip the check; if just one of them is, the pair is
    // compared like any other cookie.
    if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
        return 0;
    const u64 res = sock_cookie_get(sk);
    if ((u32)res != cookie[0] || (u32)(res >> 32) != cookie[1])
        return -ESTALE;
    return 0;
}

int sock_diag_put_meminfo(sock *sk, skbuff *skb, int attrtype)
{
    // Readers find the values by position, so the order must stay as it is. sk_wmem_alloc holds
    // one unit beyond the charged bytes, so a count of 1 is reported as 0. The counters are read
    // one after another and need not match one moment.
    const u32 mem[SK_MEMINFO_VARS] = {
        (u32)atomic_read(&sk->sk_rmem_alloc),
        (u32)READ_ONCE(sk->sk_rcvbuf),
        refcount_read(&sk->sk_wmem_alloc) - 1,
        (u32)READ_ONCE(sk->sk_sndbuf),
        (u32)sk->sk_forward_alloc,
        (u32)READ_ONCE(sk->sk_wmem_queued),
        (u32)atomic_read(&sk->sk_omem_alloc),
        (u32)READ_ONCE(sk->sk_backlog.len),
        (u32)atomic_read(&sk->sk_drops),
    };
    return nla_put(skb, attrtype, sizeof(mem), mem) ? -EMSGSIZE : 0;
}

int sock_diag_put_filterinfo(bool may_report_filterinfo, sock *sk, skbuff *skb, int attrtype)
{
    // Without permission an empty attribute is still added, which a reader can tell apart from a
    // sock with no saved classic program, for which no attribute is added.
    if (!may_report_filterinfo)
        return nla_put(skb, attrtype, 0, nullptr) ? -EMSGSIZE : 0;
    rcu_read_lock();
    int err = 0;
    const sk_filter *filter = __atomic_load_n(&sk->sk_filter, __ATOMIC_ACQUIRE);
    if (filter && filter->prog && filter->prog->orig_prog) {
        const classic_filter_saved *fprog = filter->prog->orig_prog;
        const int flen = (int)(fprog->len * sizeof(sock_filter));
        if (nla_put(skb, attrtype, flen, fprog->filter))
            err = -EMSGSIZE;
    }
    rcu_read_unlock();
    return err;
}

int sock_diag_destroy(sock *sk, int err)
{
    // Checked against the user namespace owning the sock's network namespace, so an administrator
    // of that namespace alone can destroy its socks.
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!sk->sk_prot->diag_destroy)
        return -EOPNOTSUPP;
    return sk->sk_prot->diag_destroy(sk, err);
}

void sock_diag_broadcast_destroy(sock *sk)
{
    auto *w = static_cast<broadcast_work *>(kmalloc(sizeof(broadcast_work), GFP_ATOMIC));
    // Without memory the event is dropped, but the sock must still go on to destruction.
    if (!w) {
        sk_destruct_schedule(sk);
        return;
    }
    w->sk = sk;
    INIT_WORK(&w->work, sock_diag_broadcast_destroy_work);
    queue_work(broadcast_wq, &w->work);
}

// The first registration wins and a second gets -EBUSY. The table keeps the pointer itself, so
// hndl must stay valid until sock_diag_unregister has returned.
int sock_diag_register(const sock_diag_family_ops *hndl)
{
    if (hndl->family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    int err = 0;
    mutex_lock(&sock_diag_table_mutex);
    if (sock_diag_handlers[hndl->family])
        err = -EBUSY;
    else
        __atomic_store_n(&sock_diag_handlers[hndl->family], hndl, __ATOMIC_RELEASE);
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

void sock_diag_unregister(const sock_diag_family_ops *hnld)
{
    const int family = hnld->family;
    if (family >= SOCK_DIAG_FAMILIES)
        return;
    mutex_lock(&sock_diag_table_mutex);
    // A caller whose sock_diag_register failed must not unregister: the slot then holds another
    // pointer or null, and this stops the kernel.
    BUG_ON(sock_diag_handlers[family] != hnld);
    __atomic_store_n(&sock_diag_handlers[family], nullptr, __ATOMIC_RELEASE);
    mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_register_inet_compat(int (*fn)(skbuff *skb, nlmsg_header *nlh))
{
    mutex_lock(&sock_diag_table_mutex);
    inet_rcv_compat = fn;
    mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_unregister_inet_compat(int (*)(skbuff *skb, nlmsg_header *nlh))
{
    mutex_lock(&sock_diag_table_mutex);
    inet_rcv_compat = nullptr;
    mutex_unlock(&sock_diag_table_mutex);
}

int sock_diag_rcv_msg(skbuff *skb, nlmsg_header *nlh)
{
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK: {
        if (!__atomic_load_n(&inet_rcv_compat, __ATOMIC_ACQUIRE))
            (void)sock_load_diag_module(AF_INET_FAMILY, 0);
        mutex_lock(&sock_diag_table_mutex);
        const int ret = inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
        mutex_unlock(&sock_diag_table_mutex);
        return ret;
    }
    case SOCK_DIAG_BY_FAMILY:
    case SOCK_DIAG_DESTROY:
        return __sock_diag_cmd(skb, nlh);
    default:
        return -EINVAL;
    }
}

int sock_diag_init()
{
    // The queue has to exist before the pernet registration creates the kernel sockets, since
    // requests can arrive from then on.
    broadcast_wq = alloc_workqueue("sock_diag_events", 0, 0);
    BUG_ON(!broadcast_wq);
    return register_pernet_subsys(&diag_net_ops);
}
// After the netlink family's own start-up of the same level has made its
// tables: the kernel sockets need them.
late_startup_call(sock_diag_init);
