// BPF helpers on sockets: lookups by 4-tuple with their view conversions,
// cookies and owner ids, assignment of a socket to a packet, and the
// socket options a program may set or read. Programs hold sockets only
// through these calls; the verifier tracks the references they return.
#include <net/filter_sock.h>
#include <net/filter_bpf.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ipv6_sock.h>
#include <net/request_sock.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/udp6.h>
#include <net/xdp.h>
#include <morvu/bug.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/string.h>

namespace {

constexpr u8 STATE_TIME_WAIT = 6, STATE_NEW_SYN_RECV = 12;
constexpr int SOCKET_LEVEL = 1, IP_LEVEL = 0, IPV6_LEVEL = 41;

bool full_sock(const sock *sk) { return sk->sk_state != STATE_TIME_WAIT && sk->sk_state != STATE_NEW_SYN_RECV; }

// Sockets freed after a grace period are handed out without a reference.
bool refcounted(const sock *sk) { return !full_sock(sk) || !sock_flag(sk, SOCK_RCU_FREE); }

struct tuple4 {
    __be32 saddr, daddr;
    __be16 sport, dport;
};
static_assert(sizeof(tuple4) == 12);
struct tuple6 {
    in6_addr saddr, daddr;
    __be16 sport, dport;
};
static_assert(sizeof(tuple6) == 36);

// No TCP tables exist: TCP lookups find nothing.
sock *raw_lookup(net_namespace *net, const void *tuple, int family, u8 proto, int ifindex, int sdif)
{
    if (proto != IPPROTO_UDP)
        return nullptr;
    sock *sk;
    if (family == 2) {
        tuple4 t;
        memcpy(&t, tuple, sizeof t);
        sk = __udp4_lib_lookup(net, t.saddr, t.sport, t.daddr, t.dport, ifindex, sdif, &udp_table, nullptr);
    } else {
        tuple6 t;
        memcpy(&t, tuple, sizeof t);
        sk = __udp6_lib_lookup(net, &t.saddr, t.sport, &t.daddr, t.dport, ifindex, sdif, &udp_table, nullptr);
    }
    return IS_ERR_OR_NULL(sk) ? nullptr : sk;
}

net_namespace *skb_net(const skbuff *skb)
{
    if (skb->dev)
        return dev_net(skb->dev);
    return skb->sk ? sock_net(skb->sk) : nullptr;
}

void dst_drop(sock *sk)
{
    dst *old = sk->sk_dst_cache;
    sk->sk_dst_cache = nullptr;
    if (old)
        dst_release(old);
}

int int_of(const void *optval)
{
    int v;
    memcpy(&v, optval, sizeof v);
    return v;
}

int set_sol_socket(sock *sk, int optname, const void *optval, int optlen)
{
    if (optname == 25) {
        // A device name of any length; only the first 15 bytes count.
        char name[16] = {};
        memcpy(name, optval, optlen < 15 ? (size_t)(optlen < 0 ? 0 : optlen) : 15);
        int ifindex = 0;
        if (name[0]) {
            rcu_read_lock();
            net_device *dev = dev_get_by_name_rcu(sock_net(sk), name);
            ifindex = dev ? dev->ifindex : 0;
            rcu_read_unlock();
            if (!ifindex)
                return -ENODEV;
        }
        return sock_bindtoindex(sk, ifindex, false);
    }
    const int val = int_of(optval);
    switch (optname) {
    case 7: {
        u32 v = (u32)val < (u32)sysctl_wmem_max ? (u32)val : (u32)sysctl_wmem_max;
        v = v < 0x3FFFFFFFu ? v : 0x3FFFFFFFu;
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        sk->sk_sndbuf = (int)(2 * v) > SOCK_MIN_SNDBUF ? (int)(2 * v) : SOCK_MIN_SNDBUF;
        if (sk->sk_write_space)
            sk->sk_write_space(sk);
        return 0;
    }
    case 8: {
        u32 v = (u32)val < (u32)sysctl_rmem_max ? (u32)val : (u32)sysctl_rmem_max;
        v = v < 0x3FFFFFFFu ? v : 0x3FFFFFFFu;
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = (int)(2 * v) > SOCK_MIN_RCVBUF ? (int)(2 * v) : SOCK_MIN_RCVBUF;
        return 0;
    }
    case 9:
        if (sk->sk_prot->keepalive)
            sk->sk_prot->keepalive(sk, !!val);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, !!val);
        return 0;
    case 12:
        sk->sk_priority = (u32)val;
        return 0;
    case 16:
        WRITE_ONCE(sk->sk_rcvlowat, val < 0 ? 0x7FFFFFFF : (val ? val : 1));
        return 0;
    case 36:
        if ((u32)val != sk->sk_mark) {
            sk->sk_mark = (u32)val;
            dst_drop(sk);
        }
        return 0;
    case 47:
        sock_set_max_pacing_rate(sk, (u32)val);
        return 0;
    default:
        return -EINVAL;
    }
}

// ---- helper wrappers ----

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }
u64 of(const void *p) { return (u64)(uintptr_t)p; }

u64 sk_lookup_tcp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl)
{
    return of(bpf_skb_sk_lookup(ptr<skbuff>(c), ptr<void>(t), (u32)len, IPPROTO_TCP, ns, fl, true));
}
u64 sk_lookup_udp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl)
{
    return of(bpf_skb_sk_lookup(ptr<skbuff>(c), ptr<void>(t), (u32)len, IPPROTO_UDP, ns, fl, true));
}
u64 skc_lookup_tcp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl)
{
    return of(bpf_skb_sk_lookup(ptr<skbuff>(c), ptr<void>(t), (u32)len, IPPROTO_TCP, ns, fl, false));
}
u64 xdp_sk_lookup_tcp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl)
{
    return of(bpf_xdp_sk_lookup(ptr<xdp_buffer>(c), ptr<void>(t), (u32)len, IPPROTO_TCP, ns, fl, true));
}
u64 xdp_sk_lookup_udp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl)
{
    return of(bpf_xdp_sk_lookup(ptr<xdp_buffer>(c), ptr<void>(t), (u32)len, IPPROTO_UDP, ns, fl, true));
}
u64 xdp_skc_lookup_tcp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl)
{
    return of(bpf_xdp_sk_lookup(ptr<xdp_buffer>(c), ptr<void>(t), (u32)len, IPPROTO_TCP, ns, fl, false));
}
u64 sk_release_fn(u64 sk, u64, u64, u64, u64) { return bpf_sk_release(ptr<sock>(sk)); }
u64 sk_fullsock_fn(u64 sk, u64, u64, u64, u64) { return of(bpf_sk_fullsock(ptr<sock>(sk))); }
u64 tcp_sock_fn(u64 sk, u64, u64, u64, u64) { return of(bpf_tcp_sock(ptr<sock>(sk))); }
u64 listener_sock_fn(u64 sk, u64, u64, u64, u64) { return of(bpf_get_listener_sock(ptr<sock>(sk))); }
u64 socket_cookie_fn(u64 c, u64, u64, u64, u64) { return bpf_get_socket_cookie_skb(ptr<skbuff>(c)); }
u64 socket_uid_fn(u64 c, u64, u64, u64, u64) { return bpf_get_socket_uid(ptr<skbuff>(c)); }
u64 cgroup_id_fn(u64 sk, u64, u64, u64, u64) { return bpf_sk_cgroup_id(ptr<sock>(sk)); }
u64 ancestor_cgroup_id_fn(u64 sk, u64 level, u64, u64, u64)
{
    return bpf_sk_ancestor_cgroup_id(ptr<sock>(sk), (int)level);
}
// Traffic control's ingress stage is not built: every classifier runs on
// the way out, where an assignment has no meaning.
u64 sk_assign_fn(u64 c, u64 sk, u64 flags, u64, u64)
{
    return (u64)bpf_sk_assign_skb(ptr<skbuff>(c), ptr<sock>(sk), flags, false);
}

constexpr bpf_helper_proto mkproto(u64 (*fn)(u64, u64, u64, u64, u64), u32 ret, u8 pkt, u32 a0 = HA_NONE,
                                 u32 a1 = HA_NONE, u32 a2 = HA_NONE, u32 a3 = HA_NONE, u32 a4 = HA_NONE)
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = pkt,
        .ret_type = ret,
        .arg_type = {a0, a1, a2, a3, a4},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

} // namespace

sock *bpf_sk_lookup(net_namespace *caller_net, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags,
                    int ifindex, int sdif, bool full)
{
    const int family = bpf_sk_lookup_family(len, netns_id, flags);
    if (!family || !caller_net)
        return nullptr;
    net_namespace *net = caller_net;
    if ((s64)netns_id != -1) {
        net = get_net_ns_by_nsid(caller_net, (int)netns_id);
        if (!net)
            return nullptr;
    }
    sock *sk = raw_lookup(net, tuple, family, proto, ifindex, sdif);
    if (net != caller_net)
        put_net(net);
    if (!sk)
        return nullptr;
    // The tables hand out no references: a socket not freed after a grace
    // period could go away under the program.
    if (!sock_flag(sk, SOCK_RCU_FREE)) {
        WARN_ONCE(1, "Found non-RCU, unreferenced socket!");
        return nullptr;
    }
    if (full && !full_sock(sk)) {
        bpf_sk_release(sk);
        return nullptr;
    }
    return sk;
}

sock *bpf_skb_sk_lookup(const skbuff *skb, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags, bool full)
{
    int ifindex = 0, sdif = 0;
    if (skb->dev) {
        ifindex = skb->dev->ifindex;
        if (netif_is_l3_slave(skb->dev))
            sdif = IPCB(skb)->iif;
    }
    return bpf_sk_lookup(skb_net(skb), tuple, len, proto, netns_id, flags, ifindex, sdif, full);
}

sock *bpf_xdp_sk_lookup(const xdp_buffer *xdp, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags,
                        bool full)
{
    net_device *dev = xdp->rxq ? xdp->rxq->dev : nullptr;
    if (!dev)
        return nullptr;
    return bpf_sk_lookup(dev_net(dev), tuple, len, proto, netns_id, flags, dev->ifindex, 0, full);
}

u64 bpf_sk_release(sock *sk)
{
    if (sk && refcounted(sk))
        sock_put(sk);
    return 0;
}

sock *bpf_sk_fullsock(sock *sk) { return sk && full_sock(sk) ? sk : nullptr; }

sock *bpf_tcp_sock(sock *sk) { return sk && full_sock(sk) && sk->sk_protocol == IPPROTO_TCP ? sk : nullptr; }

sock *bpf_get_listener_sock(sock *sk)
{
    if (!sk || !full_sock(sk))
        return nullptr;
    return sk->sk_state == TCP_LISTEN && sock_flag(sk, SOCK_RCU_FREE) ? sk : nullptr;
}

u64 bpf_get_socket_cookie_skb(const skbuff *skb) { return skb->sk ? sock_cookie_get(skb->sk) : 0; }

u64 bpf_get_socket_cookie_sk(sock *sk) { return sk ? sock_cookie_get(sk) : 0; }

u32 bpf_get_socket_uid(const skbuff *skb)
{
    sock *sk = skb->sk;
    if (!sk || !full_sock(sk))
        return (u32)overflowuid;
    return from_kuid_munged(sock_net(sk)->user_ns, sk->sk_uid);
}

u64 bpf_get_netns_cookie_sk(const sock *sk) { return net_namespace_cookie(sk ? sock_net(sk) : &init_net); }

u64 bpf_sk_cgroup_id(const sock *sk)
{
    if (!sk || !full_sock(sk))
        return 0;
    const cgroup *cg = socket_binding_cgroup(&sk->sk_cgrp_data);
    return cg ? cgroup_id(cg) : 0;
}

u64 bpf_sk_ancestor_cgroup_id(const sock *sk, int level)
{
    if (!sk || !full_sock(sk))
        return 0;
    const cgroup *cg = socket_binding_cgroup(&sk->sk_cgrp_data);
    if (!cg || level < 0 || level > cg->level)
        return 0;
    return cg->ancestor_ids[level];
}

void sock_pfree(skbuff *skb)
{
    if (refcounted(skb->sk))
        sock_put(skb->sk);
}

long bpf_sk_assign_skb(skbuff *skb, sock *sk, u64 flags, bool at_ingress)
{
    if (!sk || flags)
        return -EINVAL;
    if (!at_ingress)
        return -EOPNOTSUPP;
    if (!skb->dev || !net_eq(sock_net(sk), dev_net(skb->dev)))
        return -ENETUNREACH;
    if (full_sock(sk) && sk->sk_reuseport)
        return -ESOCKTNOSUPPORT;
    if (refcounted(sk) && !refcount_inc_not_zero(&sk->sk_refcnt))
        return -ENOENT;
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_pfree;
    return 0;
}

long bpf_sock_setsockopt(sock *sk, int level, int optname, const void *optval, int optlen)
{
    if (!sk || !full_sock(sk))
        return -EINVAL;
    const int err = bpf_setsockopt_check(sk->sk_family, level, optname, optval, optlen);
    if (err)
        return err;
    switch (level) {
    case SOCKET_LEVEL:
        return set_sol_socket(sk, optname, optval, optlen);
    case IP_LEVEL: {
        const int val = int_of(optval);
        const u8 tos = val == -1 ? 0 : (u8)val;
        inet_sock *inet = inet_sk(sk);
        if (inet->tos != tos) {
            inet->tos = tos;
            dst_drop(sk);
        }
        return 0;
    }
    case IPV6_LEVEL: {
        ipv6_sock_info *np = inet6_sk(sk);
        if (!np)
            return -EINVAL;
        const int val = int_of(optval);
        const u8 tclass = val == -1 ? 0 : (u8)val;
        if (np->tclass != tclass) {
            np->tclass = tclass;
            dst_drop(sk);
        }
        return 0;
    }
    default:
        // The TCP options act on a TCP socket's record; no TCP socket
        // exists in this system.
        return -EINVAL;
    }
}

long bpf_sock_getsockopt(sock *sk, int level, int optname, void *optval, int optlen)
{
    if (sk && full_sock(sk) && optlen == 4) {
        if (level == IP_LEVEL && optname == 1 && sk->sk_family == 2) {
            const int v = inet_sk(sk)->tos;
            memcpy(optval, &v, 4);
            return 0;
        }
        if (level == IPV6_LEVEL && optname == 67 && sk->sk_family == 10 && inet6_sk(sk)) {
            const int v = inet6_sk(sk)->tclass;
            memcpy(optval, &v, 4);
            return 0;
        }
    }
    if (optlen > 0)
        memset(optval, 0, (size_t)optlen);
    return -EINVAL;
}

constinit const bpf_helper_proto bpf_sk_lookup_tcp_proto =
    mkproto(sk_lookup_tcp_fn, HR_SOCKET_OR_NULL, 1, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_sk_lookup_udp_proto =
    mkproto(sk_lookup_udp_fn, HR_SOCKET_OR_NULL, 1, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_skc_lookup_tcp_proto =
    mkproto(skc_lookup_tcp_fn, HR_SOCK_COMMON_OR_NULL, 1, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_xdp_sk_lookup_tcp_proto =
    mkproto(xdp_sk_lookup_tcp_fn, HR_SOCKET_OR_NULL, 1, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_xdp_sk_lookup_udp_proto =
    mkproto(xdp_sk_lookup_udp_fn, HR_SOCKET_OR_NULL, 1, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_xdp_skc_lookup_tcp_proto =
    mkproto(xdp_skc_lookup_tcp_fn, HR_SOCK_COMMON_OR_NULL, 1, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_sk_release_proto = mkproto(sk_release_fn, HR_INT, 0, HA_SOCK_COMMON);
constinit const bpf_helper_proto bpf_sk_fullsock_proto = mkproto(sk_fullsock_fn, HR_SOCKET_OR_NULL, 0, HA_SOCK_COMMON);
constinit const bpf_helper_proto bpf_tcp_sock_proto = mkproto(tcp_sock_fn, HR_TCP_SOCK_OR_NULL, 0, HA_SOCK_COMMON);
constinit const bpf_helper_proto bpf_get_listener_sock_proto =
    mkproto(listener_sock_fn, HR_SOCKET_OR_NULL, 0, HA_SOCK_COMMON);
constinit const bpf_helper_proto bpf_get_socket_cookie_proto = mkproto(socket_cookie_fn, HR_INT, 0, HA_CTX);
constinit const bpf_helper_proto bpf_get_socket_uid_proto = mkproto(socket_uid_fn, HR_INT, 0, HA_CTX);
constinit const bpf_helper_proto bpf_sk_cgroup_id_proto = mkproto(cgroup_id_fn, HR_INT, 0, HA_KPTR_SOCK_COMMON);
constinit const bpf_helper_proto bpf_sk_ancestor_cgroup_id_proto =
    mkproto(ancestor_cgroup_id_fn, HR_INT, 0, HA_KPTR_SOCK_COMMON, HA_ANY);
constinit const bpf_helper_proto bpf_sk_assign_proto =
    mkproto(sk_assign_fn, HR_INT, 0, HA_CTX, HA_KPTR_SOCK_COMMON, HA_ANY);
