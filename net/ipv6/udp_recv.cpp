// UDP over IPv6: receive of UDP and UDP-Lite datagrams (checks, socket
// choice, multicast copies, queueing) and the ICMPv6 errors that quote
// a datagram this host sent.
#include <net/xfrm_check.h>
#include <net/udp6.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6_mcast.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
#include <net/netns_ipv6.h>
#include <net/inet_sock.h>
#include <net/l3mdev.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <morvu/cgroup_bpf.h>
#include <net/dev_path.h>
#include <net/ndisc.h>
#include <net/ip6_route.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>

namespace {

constexpr u32 SKB_GSO_UDP_TUNNEL_TYPES = 0x400u | 0x800u;

bool udp6_csum_ok(const skbuff *skb)
{
    return skb->ip_summed == ip_summed_unnecessary || skb->ip_summed == ip_summed_partial || skb->csum_valid;
}

void udp6_csum_pull_header(skbuff *skb)
{
    if (!udp6_csum_ok(skb))
        skb->csum = csum_add(skb->csum, csum_partial(skb->data, (int)sizeof(udphdr), 0));
    __skb_pull(skb, sizeof(udphdr));
    UDP_SKB_CB(skb)->cscov = (u16)(UDP_SKB_CB(skb)->cscov - sizeof(udphdr));
}

void udp6_skb_ifindexes(const skbuff *skb, int *dif, int *sdif)
{
    *dif = IP6CB(skb)->iif;
    *sdif = 0;
    if ((IP6CB(skb)->flags & IP6SKB_L3SLAVE) && skb->dev) {
        *sdif = IP6CB(skb)->iif;
        *dif = l3mdev_master_ifindex_rcu(skb->dev);
    }
}

bool udp6_unexpected_gso(const sock *sk, const skbuff *skb)
{
    if (!skb_is_gso(skb))
        return false;
    const udp_socket *up = udp_sk(sk);
    const u32 type = skb_sinfo(skb)->gso_type;
    if ((type & SKB_GSO_UDP_L4) && !up->accept_udp_l4)
        return true;
    if ((type & SKB_GSO_FRAGLIST) && !up->accept_udp_fraglist)
        return true;
    if ((atomic_read(&udp_encap_needed_key) || atomic_read(&udpv6_encap_needed_key)) && up->encap_rcv &&
        !(type & SKB_GSO_UDP_TUNNEL_TYPES))
        return true;
    return false;
}

int udp6_queue_rcv_one(sock *sk, skbuff *skb)
{
    udp_socket *up = udp_sk(sk);
    net_namespace *net = sock_net(sk);
    const bool is_lite = udp_is_lite(sk);

    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    if (atomic_read(&udpv6_encap_needed_key) && up->encap_type) {
        int (*encap_rcv)(sock *, skbuff *) = READ_ONCE(up->encap_rcv);
        if (encap_rcv) {
            if (udp_lib_checksum_complete(skb))
                goto csum_error;
            const int ret = encap_rcv(sk, skb);
            if (ret <= 0) {
                udp6_count(net, UDP_MIB_INDATAGRAMS, is_lite);
                return -ret;
            }
        }
    }
    if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
        if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen)
            goto drop;
    }
    // The cgroup's ingress programs run there too, with or without a socket filter.
    if (READ_ONCE(sk->sk_filter) || cgroup_bpf_enabled()) {
        if (udp_lib_checksum_complete(skb))
            goto csum_error;
        if (sk_filter_trim_cap(sk, skb, sizeof(udphdr)))
            goto drop;
    }
    udp6_csum_pull_header(skb);
    skb_dst_drop(skb);
    if (!ipv6_addr_any(reinterpret_cast<const in6_addr *>(sk->sk_v6_daddr))) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
        WRITE_ONCE(sk->sk_incoming_cpu, 0);
    } else if (!READ_ONCE(sk->sk_napi_id)) {
        WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
    }
    {
        const int rc = __udp_enqueue_schedule_skb(sk, skb);
        if (rc < 0) {
            // Also reached from process context through re-segmentation.
            irq_save_guard irq;
            if (rc == -ENOMEM)
                udp6_count(net, UDP_MIB_RCVBUFERRORS, is_lite);
            udp6_count(net, UDP_MIB_INERRORS, is_lite);
            kfree_skb(skb);
            return -1;
        }
    }
    return 0;

csum_error:
    udp6_count(net, UDP_MIB_CSUMERRORS, is_lite);
drop:
    udp6_count(net, UDP_MIB_INERRORS, is_lite);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

} // namespace

int udp6_queue_rcv(sock *sk, skbuff *skb)
{
    if (!udp6_unexpected_gso(sk, skb))
        return udp6_queue_rcv_one(sk, skb);
    // A coalesced packet the socket cannot take is cut back into datagrams.
    __skb_push(skb, (unsigned int)(-skb_mac_offset(skb)));
    u64 features = NETIF_F_SG;
    if (!inet_sk(sk)->convert_csum)
        features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    if (skb->pkttype == PACKET_LOOPBACK)
        skb->ip_summed = ip_summed_partial;
    const int segs_count = skb_sinfo(skb)->gso_segs ? skb_sinfo(skb)->gso_segs : 1;
    skbuff *segs = __skb_gso_segment(skb, features, false);
    if (IS_ERR_OR_NULL(segs)) {
        atomic_add(segs_count, &sk->sk_drops);
        for (int i = 0; i < segs_count; i++)
            udp6_count(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
        kfree_skb(skb);
        return 0;
    }
    consume_skb(skb);
    while (segs) {
        skbuff *next = segs->next;
        segs->next = nullptr;
        __skb_pull(segs, (unsigned int)skb_transport_offset(segs));
        const int ret = udp6_queue_rcv_one(sk, segs);
        if (ret > 0) {
            // An encapsulation asked for the segment as another protocol.
            const inet6_protocol *ipprot = __atomic_load_n(&inet6_protos[ret & 0xff], __ATOMIC_ACQUIRE);
            if (ipprot)
                (void)ipprot->handler(segs);
            else
                kfree_skb(segs);
        }
        segs = next;
    }
    return 0;
}

namespace {

int udp6_unicast_rcv(sock *sk, skbuff *skb, const udphdr *uh)
{
    // A verified sum becomes a complete one for sockets that asked for it.
    if (inet_sk(sk)->convert_csum && uh->check && !udp_is_lite(sk) && skb->ip_summed == ip_summed_none &&
        skb->csum_valid) {
        const ipv6hdr *ip6h = ipv6_hdr(skb);
        skb->csum = csum_unfold((u16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, NEXTHDR_UDP, 0));
        skb->ip_summed = ip_summed_complete;
    }
    const int ret = udp6_queue_rcv(sk, skb);
    return ret > 0 ? ret : 0;
}

void udp6_sk_rx_dst_set(sock *sk, dst *d)
{
    if (!d || !dst_hold_safe(d))
        return;
    dst *old = __atomic_exchange_n(&sk->sk_rx_dst, d, __ATOMIC_ACQ_REL);
    if (old)
        dst_release(old);
    inet6_sk(sk)->rx_dst_cookie = 0;
}

bool udp6_mcast_match(const net_namespace *net, sock *sk, __be16 loc_port, const in6_addr *loc_addr,
                      __be16 rmt_port, const in6_addr *rmt_addr, int dif, int sdif, unsigned short hnum)
{
    (void)loc_port;
    if (sock_net(sk) != net || sk->skc_num != hnum || sk->sk_family != AF_INET6)
        return false;
    if (sk->skc_dport && sk->skc_dport != rmt_port)
        return false;
    if (!ipv6_addr_any(reinterpret_cast<const in6_addr *>(sk->sk_v6_daddr)) &&
        memcmp(sk->sk_v6_daddr, rmt_addr->s6_addr, 16))
        return false;
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
            return false;
    } else if (sdif && !READ_ONCE(ipv4_net(net)->sysctl_udp_l3mdev_accept)) {
        return false;
    }
    if (!ipv6_addr_any(reinterpret_cast<const in6_addr *>(sk->sk_v6_rcv_saddr)) &&
        memcmp(sk->sk_v6_rcv_saddr, loc_addr->s6_addr, 16))
        return false;
    return ipv6_sock_mc_allows(sk, loc_addr, rmt_addr);
}

int udp6_multicast_deliver(net_namespace *net, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr,
                           struct udp_table *table, int proto)
{
    const bool lite = proto == IPPROTO_UDPLITE_PROTO;
    const udphdr *uh = udp_hdr(skb);
    const unsigned short hnum = be16_to_cpu(uh->dest);
    int dif, sdif;
    udp6_skb_ifindexes(skb, &dif, &sdif);
    udp_hash_slot *hslot = udp_hashslot(table, net, hnum);
    const bool use_hash2 = hslot->count > 10;
    u32 hash2 = 0, hash2_any = 0;
    if (use_hash2) {
        static constexpr in6_addr any = {};
        hash2_any = udp6_portaddr_hash(net, &any, hnum) & table->mask;
        hash2 = udp6_portaddr_hash(net, daddr, hnum) & table->mask;
    }
    bool by_addr = true;
    sock *first = nullptr;
    for (;;) {
        hlist_node *n = use_hash2 ? table->hash2[by_addr ? hash2 : hash2_any].head.first : hslot->head.first;
        for (; n; n = n->next) {
            sock *sk = use_hash2 ? hlist_entry(n, sock, sk_bind_node) : hlist_entry(n, sock, sk_node);
            if (!udp6_mcast_match(net, sk, uh->dest, daddr, uh->source, saddr, dif, sdif, hnum))
                continue;
            // A datagram without a sum only reaches sockets that take one.
            if (!uh->check && !udp_sk(sk)->no_check6_rx)
                continue;
            if (!first) {
                first = sk;
                continue;
            }
            skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
            if (!nskb) {
                atomic_inc(&sk->sk_drops);
                udp6_count(net, UDP_MIB_RCVBUFERRORS, udp_is_lite(sk));
                udp6_count(net, UDP_MIB_INERRORS, udp_is_lite(sk));
                continue;
            }
            if (udp6_queue_rcv(sk, nskb) > 0)
                kfree_skb(nskb);
        }
        if (use_hash2 && by_addr && hash2 != hash2_any) {
            by_addr = false;
            continue;
        }
        break;
    }
    if (first) {
        if (udp6_queue_rcv(first, skb) > 0)
            kfree_skb(skb);
    } else {
        kfree_skb(skb);
        udp6_count(net, UDP_MIB_IGNOREDMULTI, lite);
    }
    return 0;
}

} // namespace

int udp6_rcv_common(skbuff *skb, struct udp_table *table, int proto)
{
    const bool lite = proto == IPPROTO_UDPLITE_PROTO;
    net_namespace *net = dev_net(skb->dev);
    if (!skb_may_pull(skb, sizeof(udphdr)))
        goto drop;
    {
        udphdr *uh = udp_hdr(skb);
        unsigned int ulen = be16_to_cpu(uh->len);
        if (ulen > skb->len)
            goto drop;
        if (!lite) {
            // Zero: a jumbo payload, whose length is the packet's.
            if (!ulen)
                ulen = skb->len;
            if (ulen < sizeof(udphdr))
                goto drop;
            if (ulen < skb->len) {
                if (pskb_trim_rcsum(skb, ulen))
                    goto drop;
                uh = udp_hdr(skb);
            }
        }
        if (udp6_csum_init(skb, uh, proto))
            goto csum_error;
        const ipv6hdr *ip6h = ipv6_hdr(skb);
        const in6_addr saddr = ip6h->saddr, daddr = ip6h->daddr;

        if (skb->sk && skb->destructor == sock_edemux) {
            sock *sk = skb->sk;
            skb->sk = nullptr;
            skb->destructor = nullptr;
            dst *d = skb_dst(skb);
            if (READ_ONCE(sk->sk_rx_dst) != d)
                udp6_sk_rx_dst_set(sk, d);
            if (!uh->check && !udp_sk(sk)->no_check6_rx) {
                sock_put(sk);
                goto csum_error;
            }
            const int ret = udp6_unicast_rcv(sk, skb, uh);
            sock_put(sk);
            return ret;
        }
        if (ipv6_addr_is_multicast(&daddr))
            return udp6_multicast_deliver(net, skb, &saddr, &daddr, table, proto);

        int dif, sdif;
        udp6_skb_ifindexes(skb, &dif, &sdif);
        sock *sk = __udp6_lib_lookup(net, &saddr, uh->source, &daddr, uh->dest, dif, sdif, table, skb);
        if (sk) {
            if (!uh->check && !udp_sk(sk)->no_check6_rx)
                goto csum_error;
            return udp6_unicast_rcv(sk, skb, uh);
        }
        if (!uh->check)
            goto csum_error;
        if (udp_lib_checksum_complete(skb))
            goto csum_error;
        udp6_count(net, UDP_MIB_NOPORTS, lite);
        icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, nullptr, IP6CB(skb));
        kfree_skb(skb);
        return 0;
    }

csum_error:
    udp6_count(net, UDP_MIB_CSUMERRORS, lite);
drop:
    udp6_count(net, UDP_MIB_INERRORS, lite);
    kfree_skb(skb);
    return 0;
}

int udp6_rcv(skbuff *skb) { return udp6_rcv_common(skb, &udp_table, IPPROTO_UDP_PROTO); }

// --- ICMPv6 errors ------------------------------------------------------------------

int udp6_err_common(skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info, struct udp_table *table)
{
    const ipv6hdr *hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
    const udphdr *uh = reinterpret_cast<const udphdr *>(skb->data + offset);
    net_namespace *net = dev_net(skb->dev);
    int dif, sdif;
    udp6_skb_ifindexes(skb, &dif, &sdif);

    sock *sk = __udp6_lib_lookup(net, &hdr->daddr, uh->dest, &hdr->saddr, uh->source, dif, sdif, table, nullptr);
    bool tunnel = false;
    if (!sk && atomic_read(&udpv6_encap_needed_key)) {
        // A tunnel's socket is found by the ports swapped, and only takes
        // the error when its own lookup agrees.
        const u16 net_hdr = skb->net_hdr, trans_hdr = skb->trans_hdr;
        skb_reset_network_header(skb);
        skb->trans_hdr = (u16)(reinterpret_cast<const u8 *>(uh) - skb->head);
        sock *t = __udp6_lib_lookup(net, &hdr->daddr, uh->source, &hdr->saddr, uh->dest, dif, 0, table, skb);
        if (t && udp_sk(t)->encap_err_lookup && !udp_sk(t)->encap_err_lookup(t, skb)) {
            sk = t;
            tunnel = true;
        }
        skb->net_hdr = net_hdr;
        skb->trans_hdr = trans_hdr;
        // No tunnel encapsulation records exist to offer the error to.
    }
    if (!sk) {
        icmp6_stats_inc(net, skb->dev ? __in6_dev_get(skb->dev) : nullptr, ICMP6_MIB_INERRORS);
        return -ENOENT;
    }

    int err = 0;
    bool harderr = icmpv6_err_convert(type, code, &err) != 0;
    ipv6_sock_info *np = inet6_sk(sk);
    if (type == ICMPV6_PKT_TOOBIG) {
        if (np->pmtudisc == IPV6_PMTUDISC_INTERFACE || np->pmtudisc == IPV6_PMTUDISC_OMIT)
            return 0;
        ip6_sk_update_pmtu(skb, sk, info);
        if (np->pmtudisc != IPV6_PMTUDISC_DONT)
            harderr = true;
    }
    if (type == NDISC_REDIRECT) {
        if (tunnel)
            ip6_redirect(skb, net, skb->dev->ifindex, sk->sk_mark, sk->sk_uid);
        else
            ip6_sk_redirect(skb, sk);
        return 0;
    }
    if (tunnel)
        return 0;
    if (np->recverr) {
        ipv6_sock_icmp_error_queue(sk, skb, err, uh->dest, be32_to_cpu(info),
                                   reinterpret_cast<u8 *>(const_cast<udphdr *>(uh + 1)));
    } else if (!harderr || sk->sk_state != 1) {
        return 0;
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
    return 0;
}

int udp6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
    return udp6_err_common(skb, opt, type, code, offset, info, &udp_table);
}
