// IPv6 output: the route's output step with the neighbour of the next hop
// (multicast looped back to local listeners), forwarding with its hop
// limit and size checks, header building for connected senders and the
// output route lookups with source selection.
#include <net/xfrm_dst.h>
#include <net/xfrm_check.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/netns_ipv6.h>
#include <net/dev_path.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/uio.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/bug.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_flowlabel.h>
#include <net/inet_sock.h>
#include <net/ipv6_opt.h>
#include <net/socket.h>
#include <morvu/cgroup_bpf.h>

namespace {

inet6_dev *route_idev(const dst *d)
{
    const ipv6_route *rt = container_of(d, ipv6_route, dst);
    return rt->rt6i_idev ? rt->rt6i_idev : (d->dev ? __in6_dev_get(d->dev) : nullptr);
}

int ip6_finish_output2(net_namespace *net, sock *, skbuff *skb)
{
    dst *d = skb_dst(skb);
    net_device *dev = d->dev;
    inet6_dev *idev = route_idev(d);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    if (ipv6_addr_is_multicast(&hdr->daddr)) {
        // Local listeners get their copy through the loopback path.
        if (!(dev->flags & IFF_LOOPBACK) && ipv6_chk_mcast_addr(dev, &hdr->daddr)) {
            skbuff *copy = skb_clone(skb, GFP_ATOMIC);
            if (copy)
                (void)dev_loopback_xmit(net, nullptr, copy);
        }
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTMCASTPKTS);
        // Node-local groups never leave the host.
        if ((hdr->daddr.s6_addr[1] & 0x0f) <= 1 && !(dev->flags & IFF_LOOPBACK)) {
            kfree_skb(skb);
            return 0;
        }
    }
    const unsigned int hh_len = ip_ll_reserved_space(dev);
    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
        if (!skb2) {
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        consume_skb(skb);
        skb = skb2;
    }
    const ipv6_route *rt = container_of(d, ipv6_route, dst);
    const u8 *nexthop = (rt->rt6i_flags & RTF_GATEWAY) && !mem_is_zero(rt->rt6i_gateway, 16)
                            ? rt->rt6i_gateway
                            : ipv6_hdr(skb)->daddr.s6_addr;
    rcu_read_lock();
    neighbour *n = ndisc_lookup_noref(&nd_tbl, nexthop, dev);
    if (!n)
        n = __neigh_create(&nd_tbl, nexthop, dev, false);
    if (!IS_ERR_OR_NULL(n)) {
        const int res = n->output(n, skb);
        rcu_read_unlock();
        return res;
    }
    rcu_read_unlock();
    ip6_stats_inc(net, idev, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EINVAL;
}

int ip6_finish_output(net_namespace *net, sock *sk, skbuff *skb)
{
    unsigned int mtu = ipv6_route_mtu(skb_dst(skb));
    // A local sender's IPV6_MTU caps its fragments below the route's.
    if (skb->sk && skb->sk->sk_family == AF_INET6 && inet_sk(skb->sk)->pinet6) {
        const int frag_size = READ_ONCE(inet6_sk(skb->sk)->frag_size);
        if (frag_size && (unsigned int)frag_size < mtu)
            mtu = (unsigned int)frag_size;
    }
    const unsigned int max_frag = IP6CB(skb)->frag_max_size;
    if ((skb->len > mtu && !skb_is_gso(skb)) || (max_frag && skb->len > max_frag))
        return ip6_output_fragment(net, sk, skb, ip6_finish_output2);
    return ip6_finish_output2(net, sk, skb);
}

// The sending socket's egress programs, as on IPv4: 2 sends and reports
// congestion, 1 drops as congestion.
int ip6_finish_output_filtered(net_namespace *net, sock *sk, skbuff *skb)
{
    if (!cgroup_bpf_enabled() || !sk || sk != skb->sk)
        return ip6_finish_output(net, sk, skb);
    const int ret = __cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_EGRESS);
    if (ret == 0)
        return ip6_finish_output(net, sk, skb);
    if (ret == 2) {
        const int sent = ip6_finish_output(net, sk, skb);
        return sent ? sent : ret;
    }
    kfree_skb(skb);
    return ret;
}

} // namespace

int ip6_output(net_namespace *net, sock *sk, skbuff *skb)
{
    dst *d = skb_dst(skb);
    net_device *dev = d->dev;
    inet6_dev *idev = route_idev(d);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    if (!idev || idev->settings.disable_ipv6) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return 0;
    }
    ip6_stats_inc(net, idev, IPSTATS_MIB_OUTPKTS);
    return ip6_finish_output_filtered(net, sk, skb);
}

int ip6_forward(skbuff *skb)
{
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    inet6_dev *idev = __in6_dev_get(dev);
    if (!ipv6_devconf_all_forwarding(net) || skb->pkttype != PACKET_HOST ||
        !xfrm6_policy_check(nullptr, XFRM_POLICY_FWD, skb)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
        kfree_skb(skb);
        return 0;
    }
    ipv6hdr *hdr = ipv6_hdr(skb);
    // Link-local sources stay on their link.
    if (ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL) {
        icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0, nullptr, IP6CB(skb));
        ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
        kfree_skb(skb);
        return -EINVAL;
    }
    if (hdr->hop_limit <= 1) {
        icmp6_send(skb, ICMPV6_TIME_EXCEED, 0, 0, nullptr, IP6CB(skb));
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -ETIMEDOUT;
    }
    // The route may become a bundle.
    if (!xfrm_route_forward(skb, 10)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INDISCARDS);
        kfree_skb(skb);
        return 0;
    }
    dst *d = skb_dst(skb);
    unsigned int mtu = ipv6_route_mtu(d);
    if (mtu < IPV6_MIN_MTU)
        mtu = IPV6_MIN_MTU;
    if (skb->len > mtu && !skb_is_gso(skb)) {
        skb->dev = d->dev;
        icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu, nullptr, IP6CB(skb));
        ip6_stats_inc(net, idev, IPSTATS_MIB_INTOOBIGERRORS);
        ip6_stats_inc(net, route_idev(d), IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (skb_ensure_writable(skb, sizeof(ipv6hdr))) {
        ip6_stats_inc(net, route_idev(d), IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    hdr = ipv6_hdr(skb);
    hdr->hop_limit--;
    ip6_stats_inc(net, route_idev(d), IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP6CB(skb)->flags |= IP6SKB_FORWARDED;
    return d->output(net, nullptr, skb);
}

int ip6_dst_lookup(net_namespace *net, const sock *sk, dst **dstp, ipv6_flow_key *fl6)
{
    dst *d = ip6_route_output_flags(net, sk, fl6, 0);
    int err = d->error;
    if (err) {
        dst_release(d);
        *dstp = nullptr;
        return err;
    }
    static constexpr u8 any[16] = {};
    if (!memcmp(fl6->saddr, any, 16)) {
        const ipv6_route *rt = container_of(d, ipv6_route, dst);
        fib6_info *from = rt->from;
        in6_addr src;
        if (from && from->fib6_prefsrc.plen) {
            ipv6_addr_copy(fl6->saddr, from->fib6_prefsrc.addr);
        } else if (!ipv6_dev_get_saddr(net, d->dev, reinterpret_cast<const in6_addr *>(fl6->daddr), 0, &src)) {
            ipv6_addr_copy(fl6->saddr, src.s6_addr);
        } else {
            dst_release(d);
            *dstp = nullptr;
            return -EADDRNOTAVAIL;
        }
    }
    *dstp = d;
    return 0;
}

dst *ip6_dst_lookup_flow(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, const in6_addr *final_dst)
{
    dst *d = nullptr;
    const int err = ip6_dst_lookup(net, sk, &d, fl6);
    if (err)
        return ERR_PTR<dst>(err);
    if (final_dst)
        ipv6_addr_copy(fl6->daddr, final_dst->s6_addr);
    // An output policy may turn the route into a bundle.
    return xfrm_lookup_route(net, d, route_flow_of(fl6), sk, 0);
}

int ip6_xmit(const sock *sk, skbuff *skb, ipv6_flow_key *fl6, u32 mark, u8 tclass, int hlimit)
{
    dst *d = skb_dst(skb);
    net_namespace *net = dev_net(d->dev);
    const unsigned int head = sizeof(ipv6hdr) + ip_ll_reserved_space(d->dev);
    if (skb_headroom(skb) < head) {
        skbuff *skb2 = skb_realloc_headroom(skb, head);
        consume_skb(skb);
        if (!skb2) {
            ip6_stats_inc(net, route_idev(d), IPSTATS_MIB_OUTDISCARDS);
            return -ENOBUFS;
        }
        skb = skb2;
    }
    const unsigned int seg_len = skb->len;
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *hdr = ipv6_hdr(skb);
    const ipv6_sock_info *np = sk && sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;
    const __be32 label = ip6_make_flowlabel(net, fl6->flowlabel, ip6_autoflowlabel(np), fl6);
    const u32 word = (6u << 28) | ((u32)tclass << 20) | (be32_to_cpu(label) & 0xfffff);
    put_unaligned<u32>(cpu_to_be32(word), hdr);
    hdr->payload_len = cpu_to_be16((u16)(seg_len > IPV6_MAXPLEN ? 0 : seg_len));
    hdr->nexthdr = fl6->flowi6_proto;
    hdr->hop_limit = (u8)(hlimit < 0 ? ip6_dst_hoplimit(d) : hlimit);
    ipv6_addr_copy(hdr->saddr.s6_addr, fl6->saddr);
    ipv6_addr_copy(hdr->daddr.s6_addr, fl6->daddr);
    skb->mark = mark;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    return ip6_local_out(net, nullptr, skb);
}

dst *ip6_sk_dst_lookup_flow(sock *sk, ipv6_flow_key *fl6, const in6_addr *final_dst, bool connected)
{
    dst *d = sk->sk_dst_cache;
    // A route is kept only for the connected peer and output interface.
    if (d && connected && (!d->obsolete || (d->ops && d->ops->check && d->ops->check(d, inet6_sk(sk)->dst_cookie))) &&
        !memcmp(fl6->daddr, sk->sk_v6_daddr, 16) &&
        (!fl6->flowi6_oif || fl6->flowi6_oif == d->dev->ifindex)) {
        dst_hold(d);
        static constexpr u8 any[16] = {};
        if (!memcmp(fl6->saddr, any, 16))
            ipv6_addr_copy(fl6->saddr, inet6_sk(sk)->saddr.s6_addr);
        if (memcmp(fl6->saddr, any, 16)) {
            if (final_dst)
                ipv6_addr_copy(fl6->daddr, final_dst->s6_addr);
            return d;
        }
        dst_release(d);
    }
    return ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
}
