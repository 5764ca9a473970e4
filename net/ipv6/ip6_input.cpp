// IPv6 input: the 0x86DD packet type with its header checks, the input
// route, the hop-by-hop header first, and the delivery loop over the
// next-header handlers with raw sockets offered each packet first.
#include <net/xfrm_check.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/udp6.h>
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <net/netns_ipv6.h>
#include <net/dev_path.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

// Receives IPv6 packets and hands them to the protocols above. ipv6_rcv and ipv6_list_rcv run the
// checks of ipv6_rcv_core, which yields the packet, or null once it is gone; ip6_rcv_finish then
// finds a route and calls its input function. ip6_input and ip6_mc_input lead into the delivery
// loop, which runs under RCU and works through the headers in turn. Checks and loop share the
// control block, whose nhoff field locates the byte naming the next header.
inet6_dev *rx_idev(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    if (d) {
        const ipv6_route *rt = container_of(d, ipv6_route, dst);
        if (rt->rt6i_idev)
            return rt->rt6i_idev;
    }
    return skb->dev ? __in6_dev_get(skb->dev) : nullptr;
}

// Uses up the caller's reference in either case and returns null if the clone fails. An unshared
// buffer is needed because the control block is written next.
skbuff *share_check(skbuff *skb)
{
    if (!skb_shared(skb))
        return skb;
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    return nskb;
}

void list_del_skb(skbuff *skb)
{
    list_del(reinterpret_cast<list_head *>(skb));
    skb->next = nullptr;
}

} // namespace

void ip6_route_input(skbuff *skb) { ip6_input_route_set(skb); }

namespace {

// Header checks; null when the packet was dropped.
skbuff *ipv6_rcv_core(skbuff *skb, net_device *dev, net_namespace *net)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (skb->pkttype == PACKET_OTHERHOST || !idev || idev->settings.disable_ipv6) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
        kfree_skb(skb);
        return nullptr;
    }
    ip6_stats_inc(net, idev, IPSTATS_MIB_INPKTS);
    skb = share_check(skb);
    if (!skb) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
        return nullptr;
    }
    memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
    IP6CB(skb)->iif = dev->ifindex;
    const ipv6hdr *hdr;
    u32 pkt_len;
    // The header pointer is read only after this, since pulling may move the data.
    if (!skb_may_pull(skb, sizeof(ipv6hdr)))
        goto err;
    hdr = ipv6_hdr(skb);
    if ((hdr->version_tclass >> 4) != 6)
        goto err;
    // A multicast source, or a loopback address off the loopback device,
    // cannot be real.
    if (ipv6_addr_is_multicast(&hdr->saddr) ||
        (!(dev->flags & IFF_LOOPBACK) && (ipv6_addr_loopback(&hdr->saddr) || ipv6_addr_loopback(&hdr->daddr))) ||
        (ipv6_addr_is_multicast(&hdr->daddr) && (hdr->daddr.s6_addr[1] & 0x0f) == 0)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
        goto drop;
    }
    // The scope is the low four bits of the second byte: ff01::1 is interface-local and may arrive
    // on loopback only, while scope 0 was refused above.
    if (ipv6_addr_is_multicast(&hdr->daddr) && (hdr->daddr.s6_addr[1] & 0x0f) == 1 && !(dev->flags & IFF_LOOPBACK)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
        goto drop;
    }
    skb->trans_hdr = (u16)(skb->net_hdr + sizeof(ipv6hdr));
    IP6CB(skb)->nhoff = __builtin_offsetof(ipv6hdr, nexthdr);
    pkt_len = be16_to_cpu(hdr->payload_len);
    // A zero length is left for the jumbo payload option to give.
    if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
        if (pkt_len + sizeof(ipv6hdr) > skb->len) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
            goto drop;
        }
        // Cuts off link padding: 2 payload bytes make a packet of 42, so 4 bytes go when Ethernet
        // has filled it up to 46.
        if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr))) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
            goto drop;
        }
    }
    if (ipv6_hdr(skb)->nexthdr == NEXTHDR_HOP) {
        // A negative result is taken to mean that the parser has disposed of the packet, so it is
        // not freed here.
        if (ipv6_hopopts_receive(skb) < 0) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
            return nullptr;
        }
    }
    // Detaches a socket the packet still carries; ip6_rcv_finish tries early demux only for
    // packets without one.
    if (skb->sk || skb->destructor)
        skb_orphan(skb);
    return skb;
err:
    // Only header errors are counted here; jumps to drop have already counted their own reason.
    ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
    return nullptr;
}

int ip6_rcv_finish(skbuff *skb)
{
    // Early demux may attach a route, which saves the lookup below. Only UDP directly behind the
    // IPv6 header qualifies, and the switches are those of the IPv4 state.
    if (!skb_dst(skb) && !skb->sk && ipv6_hdr(skb)->nexthdr == NEXTHDR_UDP) {
        const ipv4_net_state *st = ipv4_net_if_ready(dev_net(skb->dev));
        if (st && READ_ONCE(st->sysctl_ip_early_demux) && READ_ONCE(st->sysctl_udp_early_demux))
            udp6_early_demux(skb);
    }
    if (!skb_dst(skb))
        ip6_route_input(skb);
    // The route is used without a test, so ip6_route_input must leave one attached in every case.
    return skb_dst(skb)->input(skb);
}

int ipv6_rcv(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    skb = ipv6_rcv_core(skb, dev, dev_net(dev));
    if (!skb)
        return 1;
    return ip6_rcv_finish(skb);
}

void ipv6_list_rcv(list_head *head, ptype_handler *, net_device *)
{
    while (!list_empty(head)) {
        skbuff *skb = reinterpret_cast<skbuff *>(head->next);
        list_del_skb(skb);
        net_device *dev = skb->dev;
        skb = ipv6_rcv_core(skb, dev, dev_net(dev));
        if (skb)
            (void)ip6_rcv_finish(skb);
    }
}

} // namespace

constinit ptype_handler ipv6_packet_type = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .ignore_outgoing = 0,
    .dev = nullptr,
    .func = ipv6_rcv,
    .list_func = ipv6_list_rcv,
    .id_match = nullptr,
    .af_packet_net = nullptr,
    .af_packet_priv = nullptr,
    .list = {},
};

void ip6_protocol_deliver_rcu(net_namespace *net, skbuff *skb, int nexthdr, bool have_final)
{
    // Taken before the loop because a handler may free the packet, while the statistics still need
    // the device.
    inet6_dev *idev = rx_idev(skb);
    for (;;) {
        // Handlers find their header at the transport offset.
        unsigned int nhoff = IP6CB(skb)->nhoff;
        if (!pskb_pull(skb, (unsigned int)skb_transport_offset(skb)))
            goto discard;
        if (!skb_may_pull(skb, 0) || nhoff >= (unsigned int)(skb->tail - skb_network_header(skb)))
            goto discard;
        nexthdr = skb_network_header(skb)[nhoff];
        // Raw sockets see the packet first; whether one took it decides below if a protocol
        // without a handler is an error.
        const bool raw = raw6_deliver_local(skb, nexthdr);
        const inet6_protocol *ipprot = __atomic_load_n(&inet6_protos[nexthdr], __ATOMIC_ACQUIRE);
        if (ipprot) {
            if (ipprot->flags & INET6_PROTO_FINAL) {
                // Only one final protocol per packet.
                if (have_final)
                    goto discard;
                have_final = true;
                const ipv6hdr *hdr = ipv6_hdr(skb);
                if (ipv6_addr_is_multicast(&hdr->daddr) && !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr))
                    goto discard;
            }
            // Protocols flagged no-policy check against their sockets themselves.
            if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
                goto discard;
            // A positive result asks for another turn, zero means delivered, and a negative one
            // ends without a count. Unless it is positive, the packet must not be touched
            // afterwards.
            const int ret = ipprot->handler(skb);
            if (ret > 0)
                continue; // the next header, at the control block's offset
            if (ret == 0)
                ip6_stats_inc(net, idev, IPSTATS_MIB_INDELIVERS);
            return;
        }
        if (!raw) {
            // A packet its policy refuses gets no answer.
            if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                kfree_skb(skb);
                return;
            }
            ip6_stats_inc(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
            // The pointer gives the offset of the offending byte: 6 when the IPv6 header itself
            // holds the unknown number.
            icmpv6_send_param_problem(skb, ICMPV6_UNK_NEXTHDR, (int)nhoff);
            return;
        }
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDELIVERS);
        // Raw delivery alone counts as success, so the packet is not reported as dropped.
        consume_skb(skb);
        return;
    }
discard:
    ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
    kfree_skb(skb);
}

int ip6_input(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    // Keeps the handler entry and the device state valid for the whole delivery.
    rcu_read_lock();
    ip6_protocol_deliver_rcu(net, skb, 0, false);
    rcu_read_unlock();
    return 0;
}

int ip6_mc_input(skbuff *skb)
{
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    ip6_stats_inc(net, __in6_dev_get(dev), IPSTATS_MIB_INMCASTPKTS);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // Packets for groups the device has not joined end here without a discard count.
    if (ipv6_chk_mcast_addr(dev, &hdr->daddr))
        return ip6_input(skb);
    kfree_skb(skb);
    return 0;
}

void ip6_deliver_to_protocol(net_namespace *net, skbuff *skb, int nexthdr, bool have_final)
{
    rcu_read_lock();
    ip6_protocol_deliver_rcu(net, skb, nexthdr, have_final);
    rcu_read_unlock();
}
