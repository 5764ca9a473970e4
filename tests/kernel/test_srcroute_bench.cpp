// Source-route receive costs in guest instructions over a ktnet device
// holding 2001:db8::1/64 and 2001:db8:7::100/64 (forwarding off, so the
// route's input ends the walk at once): a Segment Routing header of three
// segments and an RPL header of four addresses from receive to the route's
// input, and the re-route alone. Each figure is a receive of a fresh copy
// less the copy and its free.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/netns_ipv6.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5, rounds = 128;

constexpr in6_addr addr6(u16 third, u16 last)
{
    in6_addr x{};
    x.s6_addr[0] = 0x20;
    x.s6_addr[1] = 0x01;
    x.s6_addr[2] = 0x0d;
    x.s6_addr[3] = 0xb8;
    x.s6_addr[4] = (u8)(third >> 8);
    x.s6_addr[5] = (u8)third;
    x.s6_addr[14] = (u8)(last >> 8);
    x.s6_addr[15] = (u8)last;
    return x;
}
constexpr in6_addr ME = addr6(0, 1), ON_LINK = addr6(7, 0x100);

// An IPv6 packet to this host from 2001:db8::2 with the routing header,
// as input hands it over: data at the routing header.
skbuff *template_packet(net_device *dev, const u8 *rt, unsigned int rtlen)
{
    skbuff *skb = alloc_skb(128 + 40 + rtlen + 16, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put_zero(skb, 40 + rtlen + 16));
    p[0] = 0x60;
    p[5] = (u8)(rtlen + 16);
    p[6] = NEXTHDR_ROUTING;
    p[7] = 64;
    const in6_addr src = addr6(0, 2);
    memcpy(p + 8, &src, 16);
    memcpy(p + 24, &ME, 16);
    memcpy(p + 40, rt, rtlen);
    skb_set_transport_header(skb, 40);
    skb->dev = dev;
    skb->pkttype = PACKET_HOST;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    return skb;
}

skbuff *fresh(const skbuff *tmpl)
{
    skbuff *skb = skb_copy(tmpl, GFP_ATOMIC);
    if (skb) {
        __skb_pull(skb, 40);
        memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
        IP6CB(skb)->nhoff = 6;
    }
    return skb;
}

} // namespace

KTEST(srcroute_bench, segment_routing_and_rpl_receive)
{
    net_device *near = nullptr, *far_dev = nullptr;
    KT_ASSERT(ktnet_pair(&near, &far_dev));
    rtnl_lock();
    int err = dev_open(near, nullptr);
    if (!err)
        err = inet6_addr_add(near, &ME, 64, IFA_F_NODAD);
    if (!err)
        err = inet6_addr_add(near, &ON_LINK, 64, IFA_F_NODAD);
    rtnl_unlock();
    KT_ASSERT_EQ(err, 0);
    inet6_dev *idev = __in6_dev_get(near);
    ipv6_net_state *st = ipv6_net(dev_net(near));
    KT_ASSERT(idev && st);
    const ipv6_devconf saved = st->devconf_all;
    st->devconf_all.seg6_enabled = st->devconf_all.rpl_seg_enabled = 1;
    idev->settings.seg6_enabled = idev->settings.rpl_seg_enabled = 1;

    // Segment Routing: [7::3, 7::2, ::1], two left: on to 7::2.
    u8 srh[8 + 48] = {NEXTHDR_UDP, 6, 4, 2, 2, 0, 0, 0};
    const in6_addr segs[3] = {addr6(7, 3), addr6(7, 2), ME};
    memcpy(srh + 8, segs, sizeof(segs));
    // RPL: [7::5, 7::6, 7::7, 7::9] against 2001:db8::1, five bytes
    // elided from each, pad 4: 56 bytes, four left.
    u8 rpl[56] = {NEXTHDR_UDP, 6, 3, 4, 0x55, 0x40, 0, 0};
    for (int i = 0; i < 4; i++) {
        const in6_addr a = addr6(7, (u16)(i == 3 ? 9 : 5 + i));
        memcpy(rpl + 8 + 11 * i, a.s6_addr + 5, 11);
    }
    skbuff *t_srh = template_packet(near, srh, sizeof(srh));
    skbuff *t_rpl = template_packet(near, rpl, sizeof(rpl));
    KT_ASSERT(t_srh && t_rpl);

    const u64 discards = st->ip_stats[IPSTATS_MIB_INDISCARDS];
    unsigned long base = 0, sr = 0, rp = 0, reroute = 0;
    rcu_read_lock();
    local_bh_disable();
    base = ktest::smallest_per_op(batches, rounds, [&] { kfree_skb(fresh(t_srh)); });
    sr = ktest::smallest_per_op(batches, rounds, [&] { (void)ipv6_rthdr_receive(fresh(t_srh)); });
    rp = ktest::smallest_per_op(batches, rounds, [&] { (void)ipv6_rthdr_receive(fresh(t_rpl)); });
    reroute = ktest::smallest_per_op(batches, rounds, [&] {
        skbuff *skb = fresh(t_srh);
        __skb_push(skb, 40);
        ip6_input_route_set(skb);
        kfree_skb(skb);
    });
    local_bh_enable();
    rcu_read_unlock();
    // Every receive reached the forwarding input, which turned it down.
    KT_EXPECT_EQ(st->ip_stats[IPSTATS_MIB_INDISCARDS] - discards, 2ull * batches * rounds);
    st->devconf_all = saved;
    kfree_skb(t_srh);
    kfree_skb(t_rpl);
    ktnet_unregister(near);
    ktnet_unregister(far_dev);
    printk("bench: srcroute Segment Routing receive of 3 segments to the route's input %lu instructions "
           "(re-route %lu), RPL receive of 4 addresses %lu\n",
           sr > base ? sr - base : 0, reroute > base ? reroute - base : 0, rp > base ? rp - base : 0);
}
