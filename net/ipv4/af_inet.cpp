// The PF_INET socket family: the protocol switch and socket creation, the
// family operations shared by every IPv4 transport, kernel control
// sockets, the namespace defaults and the start-up of the IPv4 stack.
#include <morvu/cgroup_bpf.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <net/udp.h>
#include <net/ping.h>
#include <net/ipv4_proc.h>
#include <net/arp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <morvu/slab.h>
#include <net/inetpeer.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/mroute.h>
#include <net/ip_tunnels.h>
#include <net/ip_defrag.h>
#include <net/igmp.h>
#include <net/dev_ioctl.h>
#include <net/dev_path.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>

// --- Protocol switch ----------------------------------------------------------------

// Empty lists from the start, so rows may be registered before inet_init.
#define INETSW_EMPTY(i) {&inetsw[i], &inetsw[i]}
static constinit list_head inetsw[INET_SWITCH_LISTS] = {
    INETSW_EMPTY(0), INETSW_EMPTY(1), INETSW_EMPTY(2), INETSW_EMPTY(3), INETSW_EMPTY(4),  INETSW_EMPTY(5),
    INETSW_EMPTY(6), INETSW_EMPTY(7), INETSW_EMPTY(8), INETSW_EMPTY(9), INETSW_EMPTY(10),
};
#undef INETSW_EMPTY
static constinit spinlock_t inetsw_lock = {0};

int inet_protosw_add(list_head *lists, raw_spinlock_t *lock, inet_protocol_switch *p, const char *family)
{
    int err = 0;
    local_bh_disable();
    spin_lock(lock);
    // Permanent rows stand first; a new row goes after the last one.
    list_head *last_perm = &lists[p->type];
    for (list_head *pos = lists[p->type].next; pos != &lists[p->type]; pos = pos->next) {
        inet_protocol_switch *a = list_entry(pos, inet_protocol_switch, list);
        if (!(a->flags & INET_PROTOSW_PERMANENT))
            break;
        if (a->protocol == p->protocol) {
            pr_err("%s: Attempt to override permanent protocol %d\n", family, (int)p->protocol);
            err = -EPERM;
            break;
        }
        last_perm = pos;
    }
    if (!err)
        list_add(&p->list, last_perm);
    spin_unlock(lock);
    local_bh_enable();
    return err;
}

void inet_protosw_remove(raw_spinlock_t *lock, inet_protocol_switch *p, const char *family)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("%s: Attempt to unregister permanent protocol %d\n", family, (int)p->protocol);
        return;
    }
    local_bh_disable();
    spin_lock(lock);
    list_del(&p->list);
    spin_unlock(lock);
    local_bh_enable();
    synchronize_net();
}

inet_protocol_switch *inet_protosw_lookup(list_head *lists, int type, int *protocol)
{
    for (list_head *pos = lists[type].next; pos != &lists[type]; pos = pos->next) {
        inet_protocol_switch *a = list_entry(pos, inet_protocol_switch, list);
        if (*protocol == a->protocol) {
            if (*protocol != 0)
                return a;
        } else {
            if (*protocol == 0) {
                *protocol = a->protocol;
                return a;
            }
            if (a->protocol == 0)
                return a;
        }
    }
    return nullptr;
}

void inet_register_protosw(inet_protocol_switch *p)
{
    if (p->type >= INET_SWITCH_LISTS) {
        pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", (int)p->type);
        return;
    }
    (void)inet_protosw_add(inetsw, &inetsw_lock, p, "IPv4");
}

void inet_unregister_protosw(inet_protocol_switch *p) { inet_protosw_remove(&inetsw_lock, p, "IPv4"); }

static inet_protocol_switch *inetsw_find(int type, int *protocol) { return inet_protosw_lookup(inetsw, type, protocol); }

// --- Creation -----------------------------------------------------------------------

static int inet_sk_hash_and_init(sock *sk, int kern)
{
    inet_sock *inet = inet_sk(sk);
    if (inet->sk.skc_num) {
        inet->inet_sport = cpu_to_be16(inet->sk.skc_num);
        const int err = sk->sk_prot->hash(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    if (sk->sk_prot->init) {
        const int err = sk->sk_prot->init(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    // The creating task's cgroup may refuse the socket.
    if (!kern && cgroup_bpf_enabled()) {
        const int err = __cgroup_bpf_run_filter_sk(sk, BPF_CGROUP_INET_SOCK_CREATE);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}

int inet_socket_create(net_namespace *net, socket *so, int protocol, int kern)
{
    if ((unsigned int)protocol >= 263)
        return -EINVAL;
    so->state = SS_UNCONNECTED_STATE;
    if (so->type < 0 || so->type >= INET_SWITCH_LISTS)
        return -ESOCKTNOSUPPORT;

    inet_protocol_switch *answer = nullptr;
    for (int tries = 0; tries < 3; tries++) {
        rcu_read_lock();
        answer = inetsw_find(so->type, &protocol);
        const bool empty = list_empty(&inetsw[so->type]);
        rcu_read_unlock();
        if (answer)
            break;
        if (tries == 0)
            (void)request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, so->type);
        else if (tries == 1)
            (void)request_module("net-pf-%d-proto-%d", AF_INET, protocol);
        else
            return empty ? -ESOCKTNOSUPPORT : -EPROTONOSUPPORT;
    }

    if (so->type == RAW_SOCKET_TYPE && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;

    so->ops = answer->ops;
    proto *answer_prot = answer->prot;
    const u8 answer_flags = answer->flags;
    WARN_ON(!answer_prot->slab);

    sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, answer_prot, kern);
    if (!sk)
        return -ENOBUFS;
    inet_sock *inet = inet_sk(sk);
    if (answer_flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = 1; // can reuse
    inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
    inet->nodefrag = 0;
    if (so->type == RAW_SOCKET_TYPE) {
        sk->skc_num = (u16)protocol;
        if (protocol == IPPROTO_RAW_PROTO)
            inet->hdrincl = 1;
    }
    inet->pmtudisc = READ_ONCE(ipv4_net(net)->sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->inet_id = 0;

    sock_init_data(so, sk);
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = (u16)protocol;
    sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    return inet_sk_hash_and_init(sk, kern);
}

// --- Family operations --------------------------------------------------------------

int inet_release(socket *so)
{
    sock *sk = so->sk;
    if (!sk)
        return 0;
    if (!sk->sk_kern_sock && cgroup_bpf_enabled())
        (void)__cgroup_bpf_run_filter_sk(sk, BPF_CGROUP_INET_SOCK_RELEASE);
    ip_mc_socket_drop_all(sk);
    long timeout = 0;
    if (sock_flag(sk, SOCK_LINGER) && !(get_current()->flags & PF_EXITING))
        timeout = (long)sk->sk_lingertime;
    sk->sk_prot->close(sk, timeout);
    so->sk = nullptr;
    return 0;
}

int inet_bind(socket *so, void *uaddr, int addr_len)
{
    sock *sk = so->sk;
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (cgroup_bpf_enabled()) {
        const int err = __cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr *>(uaddr), BPF_CGROUP_INET4_BIND,
                                                          nullptr);
        if (err)
            return err;
    }
    return inet_bind_address_port(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

int inet_bind_address_port(sock *sk, void *uaddr, int addr_len, u32 flags)
{
    (void)addr_len;
    const sockaddr_in *addr = static_cast<const sockaddr_in *>(uaddr);
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);

    if (addr->sin_family != AF_INET) {
        // Old programs pass family 0 for the any address.
        if (addr->sin_family != 0 || addr->sin_addr.s_addr != 0)
            return -EAFNOSUPPORT;
    }
    u32 tb_id = RT_TABLE_LOCAL;
    if (sk->sk_bound_dev_if)
        tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if) ?: tb_id;
    const unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);

    const bool nonlocal = READ_ONCE(ipv4_net(net)->sysctl_ip_nonlocal_bind) || inet->freebind || inet->transparent;
    if (!nonlocal && addr->sin_addr.s_addr != 0 && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;

    const unsigned short snum = be16_to_cpu(addr->sin_port);
    if (snum && (int)snum < READ_ONCE(ipv4_net(net)->sysctl_ip_prot_sock) &&
        !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE_STATE || sk->skc_num)
        goto out;

    sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;

    if (snum || !(inet->bind_address_no_port || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
        if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, snum)) {
            inet->inet_saddr = sk->skc_rcv_saddr = 0;
            err = -EADDRINUSE;
            goto out;
        }
    }
    if (!(flags & BIND_FROM_BPF) && cgroup_bpf_enabled()) {
        err = __cgroup_bpf_run_filter_sk(sk, BPF_CGROUP_INET4_POST_BIND);
        if (err) {
            // Refused: the port goes back too, or it would stay taken by
            // a socket that is not bound.
            inet->inet_saddr = sk->skc_rcv_saddr = 0;
            if (sk->skc_num && sk->sk_prot->unhash)
                sk->sk_prot->unhash(sk);
            goto out;
        }
    }
    if (sk->skc_rcv_saddr)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = cpu_to_be16(sk->skc_num);
    sk->skc_daddr = 0;
    sk->skc_dport = 0;
    if (dst *old = sk->sk_dst_cache) {
        sk->sk_dst_cache = nullptr;
        dst_release(old);
    }
    err = 0;
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
}

static int inet_bind_ephemeral(sock *sk)
{
    lock_sock(sk);
    int err = 0;
    if (!sk->skc_num) {
        if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, 0))
            err = -EAGAIN;
        else
            inet_sk(sk)->inet_sport = cpu_to_be16(sk->skc_num);
    }
    release_sock(sk);
    return err;
}

static bool inet_needs_autobind(const sock *sk) { return !sk->skc_num && !sk->sk_prot->no_autobind; }

int inet_dgram_connect(socket *so, void *uaddr, int addr_len, int flags)
{
    (void)flags;
    sock *sk = so->sk;
    const sockaddr_in *addr = static_cast<const sockaddr_in *>(uaddr);
    if (addr_len < (int)sizeof(addr->sin_family))
        return -EINVAL;
    if (addr->sin_family == 0)
        return sk->sk_prot->disconnect(sk, flags);
    // Connect programs of the address's family may rewrite the destination
    // before the protocol sees it; the protocol runs them.
    if (cgroup_bpf_enabled() && sk->sk_prot->pre_connect) {
        const int err = sk->sk_prot->pre_connect(sk, uaddr, addr_len);
        if (err)
            return err;
    }
    if (inet_needs_autobind(sk) && inet_bind_ephemeral(sk))
        return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_getname(socket *so, void *uaddr, int peer)
{
    sock *sk = so->sk;
    inet_sock *inet = inet_sk(sk);
    sockaddr_in *sin = static_cast<sockaddr_in *>(uaddr);
    sin->sin_family = AF_INET;
    if (peer) {
        if (!sk->skc_dport ||
            (peer == 1 && (sk->sk_state == TCP_CLOSE_STATE || sk->sk_state == 2 /* SYN sent */)))
            return -ENOTCONN;
        sin->sin_port = sk->skc_dport;
        sin->sin_addr.s_addr = sk->skc_daddr;
    } else {
        __be32 addr = sk->skc_rcv_saddr;
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    return (int)sizeof(*sin);
}

int inet_shutdown(socket *so, int how)
{
    sock *sk = so->sk;
    // 0, 1, 2 become the masks 1, 2, 3.
    how++;
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;

    lock_sock(sk);
    constexpr u8 syn_sent = 2, syn_recv = 3;
    if (so->state == 2 /* connecting */) {
        if ((1 << sk->sk_state) & ((1 << syn_sent) | (1 << syn_recv) | (1 << TCP_CLOSE_STATE)))
            so->state = 4; // disconnecting
        else
            so->state = 3; // connected
    }
    int err = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE_STATE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        WRITE_ONCE(sk->sk_shutdown, (u8)(sk->sk_shutdown | how));
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    case 10: // listening
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case syn_sent:
        err = sk->sk_prot->disconnect(sk, MSG_DONTWAIT_FLAG);
        so->state = err ? 4 : SS_UNCONNECTED_STATE;
        break;
    }
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

int inet_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    void __user *p = reinterpret_cast<void __user *>(arg);
    switch (cmd) {
    case 0x890B: // add route
    case 0x890C: { // delete route
        rtentry_legacy rt;
        if (_copy_from_user(&rt, p, sizeof(rt)))
            return -EFAULT;
        return ipv4_route_ioctl(net, cmd, &rt);
    }
    case 0x890D:
        return -EINVAL;
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_legacy_ioctl(net, cmd, p);
    case 0x8915:
    case 0x8917:
    case 0x8919:
    case 0x891B:
    case 0x8935: {
        ifreq_record ifr;
        if (_copy_from_user(&ifr, p, sizeof(ifr)))
            return -EFAULT;
        const int err = inet_ifaddr_ioctl(net, cmd, &ifr);
        if (!err && _copy_to_user(p, &ifr, sizeof(ifr)))
            return -EFAULT;
        return err;
    }
    case 0x8914:
    case 0x8916:
    case 0x8918:
    case 0x891A:
    case 0x891C:
    case 0x8934: {
        ifreq_record ifr;
        if (_copy_from_user(&ifr, p, sizeof(ifr)))
            return -EFAULT;
        return inet_ifaddr_ioctl(net, cmd, &ifr);
    }
    default:
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk->sk_prot->ioctl(sk, (int)cmd, arg);
    }
}

int inet_send_prepare(sock *sk)
{
    if (inet_needs_autobind(sk) && inet_bind_ephemeral(sk))
        return -EAGAIN;
    return 0;
}

int inet_sendmsg(socket *so, msg_header *msg, size_t size)
{
    sock *sk = so->sk;
    if (inet_send_prepare(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(sk, msg, size);
}

ssize_t inet_sendpage(socket *so, page *pg, int offset, size_t size, int flags)
{
    sock *sk = so->sk;
    if (inet_send_prepare(sk))
        return -EAGAIN;
    if (sk->sk_prot->sendpage)
        return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
    return sock_no_sendpage(so, pg, offset, size, flags);
}

int inet_recvmsg(socket *so, msg_header *msg, size_t size, int flags)
{
    sock *sk = so->sk;
    int addr_len = 0;
    const int err = sk->sk_prot->recvmsg(sk, msg, size, (flags & (int)MSG_DONTWAIT_FLAG) != 0,
                                         flags & ~(int)MSG_DONTWAIT_FLAG, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

void inet_sock_destruct(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (skbuff *skb = sk->sk_rx_skb_cache) {
        sk->sk_rx_skb_cache = nullptr;
        kfree_skb(skb);
    }
    skb_queue_purge(&sk->sk_error_queue);
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc);

    if (sk->sk_type == STREAM_SOCKET_TYPE && sk->sk_state != TCP_CLOSE_STATE) {
        pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", (int)sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc) > 1);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk_has_account(sk) && sk->sk_forward_alloc);

    if (ip_options_record *opt = inet->inet_opt) {
        inet->inet_opt = nullptr;
        kfree(opt);
    }
    if (dst *d = sk->sk_dst_cache) {
        sk->sk_dst_cache = nullptr;
        dst_release(d);
    }
    if (dst *d = sk->sk_rx_dst) {
        sk->sk_rx_dst = nullptr;
        dst_release(d);
    }
}

int inet_ctl_sock_create(sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
                         net_namespace *net)
{
    socket *so;
    const int rc = sock_create_kern(net, family, type, protocol, &so);
    if (rc < 0)
        return rc;
    sock *sk = so->sk;
    *skp = sk;
    sk->sk_allocation = GFP_ATOMIC;
    // A control socket sends only: it must never be found by receive.
    sk->sk_prot->unhash(sk);
    return 0;
}

__be32 inet_current_timestamp()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    const u32 secs = (u32)(ts.tv_sec % 86400);
    const u32 msecs = (u32)(ts.tv_nsec / 1000000);
    return cpu_to_be32(secs * 1000 + msecs);
}

static int inet_raw_connect(socket *so, void *uaddr, int addr_len, int flags)
{
    return inet_dgram_connect(so, uaddr, addr_len, flags);
}

const sock_family_ops inet_rawsock_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_raw_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

static constexpr net_protocol udp_protocol = {
    .handler = udp4_protocol_rcv,
    .err_handler = udp4_icmp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

const sock_family_ops inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

const sock_family_record inet_family_record = {AF_INET, inet_socket_create, nullptr};

// The built-in rows.
static constinit inet_protocol_switch inetsw_array[] = {
    {{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &udp_prot, &inet_dgram_ops, INET_PROTOSW_PERMANENT},
    {{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_ICMP, &ping_prot, &inet_rawsock_ops, INET_PROTOSW_REUSE},
    {{nullptr, nullptr}, RAW_SOCKET_TYPE, 0, &raw_protocol, &inet_rawsock_ops, INET_PROTOSW_REUSE},
};

// --- Namespace defaults -------------------------------------------------------------

static int inet_net_defaults_init(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    st->ip_local_port_range[0] = 32768;
    st->ip_local_port_range[1] = 60999;
    // An empty range: no group may open ping sockets until one is set.
    st->ping_group_range[0] = 1;
    st->ping_group_range[1] = 0;
    st->sysctl_ip_default_ttl = 64;
    st->sysctl_ip_dynaddr = 0;
    st->sysctl_ip_early_demux = 1;
    st->sysctl_udp_early_demux = 1;
    st->sysctl_tcp_early_demux = 1;
    st->sysctl_ip_fwd_update_priority = 1;
    st->sysctl_nexthop_compat_mode = 1;
    st->sysctl_ip_prot_sock = 1024;
    st->sysctl_igmp_max_memberships = 20;
    st->sysctl_igmp_max_msf = 10;
    st->sysctl_igmp_llm_reports = 1;
    st->sysctl_igmp_qrv = 2;
    return 0;
}

constinit pernet_ops inet_defaults_ops = {
    .init = inet_net_defaults_init,
};

// --- Start-up -----------------------------------------------------------------------

static int __init inet_init()
{
    int rc = proto_register(&udp_prot, 1);
    if (rc)
        return rc;
    rc = proto_register(&raw_protocol, 1);
    if (rc) {
        proto_unregister(&udp_prot);
        return rc;
    }
    rc = proto_register(&ping_prot, 1);
    if (rc) {
        proto_unregister(&raw_protocol);
        proto_unregister(&udp_prot);
        return rc;
    }

    (void)sock_register(&inet_family_record);
    (void)ip_static_route_sysctl_init();

    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        pr_crit("IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP_PROTO) < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol\n", "inet_init");
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        pr_crit("IPv4: %s: Cannot add IGMP protocol\n", "inet_init");

    for (inet_protocol_switch &q : inetsw_array)
        inet_register_protosw(&q);

    arp_start();
    if (ip_subsys_init())
        pr_crit("IPv4: %s: Cannot start the IPv4 layer\n", "inet_init");

    if (register_pernet_subsys(&ipv4_mib_ops))
        panic("%s: Cannot init ipv4 mibs\n", "inet_init");

    (void)udp_start();
    (void)udplite4_register();
    raw_subsys_init();
    (void)ping_subsys_init();

    if (icmp_pernet_register() < 0)
        panic("Failed to create the ICMP control socket.\n");

    if (ip_mr_init())
        pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");

    if (register_pernet_subsys(&inet_defaults_ops))
        pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");

    if (!raw_proc_register()) {
        if (udp4_proc_register()) {
            raw_proc_unregister();
        } else if (ping_proc_register()) {
            udp4_proc_unregister();
            raw_proc_unregister();
        } else if (ip_misc_proc_register()) {
            ping_proc_unregister();
            udp4_proc_unregister();
            raw_proc_unregister();
        }
    }

    (void)ipv4_frag_subsys_init();
    dev_add_pack(&ip_packet_type);
    (void)ip_tunnel_encap_register();
    return 0;
}
// The route layer's start-up needs netlink's kernel sockets, which exist
// only after the device level.
late_startup_call(inet_init);
late_startup_call(ipv4_offload_init);
