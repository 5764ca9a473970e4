// Sends an MLD packet: without a raw ICMPv6 kernel socket yet, the packet
// is routed on its interface and handed to local output directly, as
// ICMPv6 sends its messages.
#include <net/ipv6_mcast.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/ipv6.h>
#include <net/ip6_core_calls.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

void mld_xmit(inet6_dev *idev, skbuff *skb, u8 type)
{
    net_device *dev = idev->ifdev;
    net_namespace *net = dev_net(dev);
    const ipv6hdr *h = ipv6_hdr(skb);
    ipv6_flow_key fl6 = {};
    fl6.flowi6_oif = dev->ifindex;
    fl6.flowi6_proto = 58;
    memcpy(fl6.daddr, h->daddr.s6_addr, 16);
    memcpy(fl6.saddr, h->saddr.s6_addr, 16);
    dst *d = ip6_route_output_flags(net, nullptr, &fl6, 0);
    if (!d || d->error) {
        if (d)
            dst_release(d);
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, d);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    const int err = ip6_local_out(net, nullptr, skb);
    if (err < 0) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
        return;
    }
    icmp6_type_stats_inc(net, idev, type, true);
    icmp6_stats_inc(net, idev, ICMP6_MIB_OUTMSGS);
}
