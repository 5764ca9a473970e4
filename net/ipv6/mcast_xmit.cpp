// Sends an MLD packet through the namespace's MLD control socket: the
// packet is charged to it, takes its hop limit, is routed on its
// interface and handed to local output.
#include <net/ipv6_mcast.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/ipv6.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>

void mld_xmit(inet6_dev *idev, skbuff *skb, u8 type)
{
    net_device *dev = idev->ifdev;
    net_namespace *net = dev_net(dev);
    ipv6_net_state *st = ipv6_net_if_ready(net);
    sock *sk = st ? st->mld_sk : nullptr;
    if (!sk) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return;
    }
    skb_set_owner_w(skb, sk);
    ipv6hdr *h = ipv6_hdr(skb);
    if (inet6_sk(sk)->hop_limit >= 0)
        h->hop_limit = (u8)inet6_sk(sk)->hop_limit;
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_oif = dev->ifindex;
    fl6.flowi6_proto = 58;
    ipv6_addr_copy(fl6.daddr, h->daddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, h->saddr.s6_addr);
    dst *d = icmp6_route_alloc(dev, &fl6);
    if (IS_ERR(d)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, d);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    const int err = ip6_local_out(net, sk, skb);
    if (err < 0) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        return;
    }
    icmp6_type_stats_inc(net, idev, type, true);
    icmp6_stats_inc(net, idev, ICMP6_MIB_OUTMSGS);
}
