// Route and address services that connection sockets over IPv6 share:
// the route of a pending request, the cached and revalidated route of a
// connected socket, transmission over it, path-MTU updates and the peer
// as a socket address.
#include <net/inet6_connection_sock.h>
#include <net/ipv6_opt.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/route.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <uapi/in6.h>

namespace {

// Bit 21 of the flow word: ECT(0) of the traffic-class part.
constexpr u32 FLOWINFO_ECT0 = 1u << 21;

} // namespace

void inet6_csk_store_route(sock *sk, dst *d)
{
    ipv6_sock_info *np = inet6_sk(sk);
    np->dst_cookie = ipv6_route_cookie(reinterpret_cast<ipv6_route *>(d));
    sk_setup_caps(sk, d);
}

dst *inet6_csk_route_req(const sock *sk, ipv6_flow_key *fl6, const request_sock *req, u8 proto)
{
    const tcp_request_sock *ireq = tcp_rsk(req);
    const sock *rsk = &ireq->req_common;
    const ipv6_sock_info *np = inet6_sk(sk);
    *fl6 = ipv6_flow_key{};
    fl6->flowi6_proto = proto;
    ipv6_addr_copy(fl6->daddr, rsk->sk_v6_daddr);
    in6_addr final;
    const in6_addr *final_p = fl6_update_dst(fl6, np ? np->opt : nullptr, &final);
    ipv6_addr_copy(fl6->saddr, rsk->sk_v6_rcv_saddr);
    fl6->flowi6_oif = ireq->ir_iif;
    fl6->flowi6_mark = ireq->ir_mark;
    fl6->uli.ports.dport = ireq->ir_rmt_port;
    fl6->uli.ports.sport = cpu_to_be16(ireq->ir_num);
    fl6->flowi6_uid = sk->sk_uid;
    dst *d = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
    return IS_ERR(d) ? nullptr : d;
}

dst *inet6_csk_route_socket(sock *sk, ipv6_flow_key *fl6)
{
    ipv6_sock_info *np = inet6_sk(sk);
    *fl6 = ipv6_flow_key{};
    fl6->flowi6_proto = (u8)sk->sk_protocol;
    ipv6_addr_copy(fl6->daddr, sk->sk_v6_daddr);
    ipv6_addr_copy(fl6->saddr, np->saddr.s6_addr);
    u32 flowinfo = be32_to_cpu(np->flow_label);
    if (np->tclass & 0x02)
        flowinfo |= FLOWINFO_ECT0;
    fl6->flowlabel = cpu_to_be32(flowinfo);
    fl6->flowi6_oif = sk->sk_bound_dev_if;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->uli.ports.sport = inet_sk(sk)->inet_sport;
    fl6->uli.ports.dport = sk->skc_dport;
    fl6->flowi6_uid = sk->sk_uid;
    in6_addr final;
    const in6_addr *final_p = fl6_update_dst(fl6, np->opt, &final);

    if (dst *d = __sk_dst_check(sk, np->dst_cookie))
        return d;
    dst *d = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
    if (IS_ERR(d))
        return d;
    inet6_csk_store_route(sk, d);
    return d;
}

int inet6_csk_xmit(sock *sk, skbuff *skb, void *)
{
    ipv6_sock_info *np = inet6_sk(sk);
    ipv6_flow_key fl6;
    dst *d = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(d)) {
        WRITE_ONCE(sk->sk_err_soft, -(int)PTR_ERR(d));
        sk->sk_route_caps = 0;
        kfree_skb(skb);
        return (int)PTR_ERR(d);
    }
    skb_dst_set_noref(skb, d);
    // The routing header may have put the first hop there.
    ipv6_addr_copy(fl6.daddr, sk->sk_v6_daddr);
    skb->priority = sk->sk_priority;
    return ip6_xmit(sk, skb, &fl6, sk->sk_mark, np->tclass, -1);
}

dst *inet6_csk_update_pmtu(sock *sk, u32 mtu)
{
    ipv6_flow_key fl6;
    dst *d = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(d))
        return nullptr;
    if (d->ops && d->ops->update_pmtu)
        d->ops->update_pmtu(d, sk, nullptr, mtu, true);
    d = inet6_csk_route_socket(sk, &fl6);
    return IS_ERR(d) ? nullptr : d;
}

void inet6_csk_addr2sockaddr(sock *sk, sockaddr *uaddr)
{
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(uaddr);
    sin6->sin6_family = AF_INET6;
    ipv6_addr_copy(sin6->sin6_addr.s6_addr, sk->sk_v6_daddr);
    sin6->sin6_port = sk->skc_dport;
    sin6->sin6_flowinfo = 0;
    const in6_addr *da = reinterpret_cast<const in6_addr *>(sk->sk_v6_daddr);
    const int type = ipv6_addr_type(da);
    const int scope = ipv6_addr_scope(da);
    const bool ll = (type & IPV6_ADDR_LINKLOCAL) ||
                    ((type & IPV6_ADDR_MULTICAST) && (scope == IPV6_ADDR_SCOPE_LINKLOCAL || scope == IPV6_ADDR_SCOPE_NODELOCAL));
    sin6->sin6_scope_id = ll ? (u32)sk->sk_bound_dev_if : 0;
}
