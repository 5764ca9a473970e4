// IPv4 route resolution in the running kernel, in the target's byte
// order: input and output routes through an address of a ktnet device,
// reuse of the routes cached in next hops until the route generation
// moves, and the cached paths' cost in guest instructions.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/loopback.h>
#include <net/protocol.h>
#include <net/dst.h>
#include <morvu/jiffies.h>
#include <uapi/in.h>
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

constexpr unsigned rounds = 32, batches = 5;

int add_gw_route(__be32 dst, u8 len, __be32 gw)
{
    fib_route_config cfg{};
    cfg.fc_dst = dst;
    cfg.fc_dst_len = len;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_gw4 = gw;
    cfg.fc_gw_family = AF_INET;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_BOOT;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    cfg.fc_nlinfo.nl_net = &init_net;
    fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    if (!tb)
        return -ENOBUFS;
    netlink_ack_info ack;
    return fib_trie_route_insert(&init_net, tb, &cfg, &ack);
}

skbuff *probe(__be32 src, __be32 dst, net_device *dev)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    u8 *iph = static_cast<u8 *>(skb_put(skb, 20));
    memset(iph, 0, 20);
    iph[0] = 0x45;
    iph[8] = 64;
    iph[9] = 17;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    return skb;
}

ipv4_route *out_route(__be32 dst)
{
    ipv4_flow_key fl{};
    fl.daddr = dst;
    return ip_route_output_key_hash(&init_net, &fl, nullptr);
}

} // namespace

KTEST(route, cached_routes_are_reused_until_invalidated_and_their_cost_measured)
{
    net_device *a, *b;
    KT_ASSERT(ktnet_pair(&a, &b));
    rtnl_lock();
    KT_EXPECT_EQ(dev_change_flags(a, a->flags | IFF_UP, nullptr), 0);
    KT_EXPECT_EQ(dev_change_flags(b, b->flags | IFF_UP, nullptr), 0);
    KT_EXPECT_EQ(add_addr(a, ip4(192, 168, 9, 1), 24), 0);
    KT_EXPECT_EQ(add_addr(b, ip4(192, 168, 8, 1), 24), 0);
    KT_EXPECT_EQ(add_gw_route(ip4(10, 60, 0, 0), 16, ip4(192, 168, 9, 254)), 0);
    rtnl_unlock();

    // Output: the next hop's cached route serves the second resolution.
    ipv4_route *r1 = out_route(ip4(10, 60, 1, 1));
    KT_ASSERT(!IS_ERR(r1));
    KT_EXPECT(r1->dst.dev == a);
    KT_EXPECT_EQ(rt_nexthop(r1, ip4(10, 60, 1, 1)), ip4(192, 168, 9, 254));
    ipv4_route *r2 = out_route(ip4(10, 60, 2, 2));
    KT_EXPECT(r2 == r1);
    ip_rt_put(r2);

    // Input: forwarding on, a packet from b's link to the gateway route
    // out of a.
    in_device_conf *all = ipv4_devconf_all(&init_net);
    in_device *in_dev = __in_dev_get_rtnl(b);
    const int fwd_all = all->data[IPV4_DEVCONF_FORWARDING - 1], fwd_dev = in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1];
    all->data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    skbuff *skb = probe(ip4(192, 168, 8, 7), ip4(10, 60, 3, 3), b);
    KT_ASSERT(skb);
    rcu_read_lock();
    KT_EXPECT_EQ(ip_route_input_noref(skb, ip4(10, 60, 3, 3), ip4(192, 168, 8, 7), 0, b), 0);
    const dst *in1 = skb_dst(skb);
    KT_EXPECT(in1 && in1->input == ip_forward_packet && in1->dev == a);
    skb_dst_drop(skb);
    KT_EXPECT_EQ(ip_route_input_noref(skb, ip4(10, 60, 3, 3), ip4(192, 168, 8, 7), 0, b), 0);
    KT_EXPECT(skb_dst(skb) == in1 && skb_dst_is_noref(skb));
    skb_dst_drop(skb);

    // The cached paths, as the fast paths of forwarding and sending meet them.
    const unsigned long in_cost = ktest::smallest_per_op(batches, rounds, [&] {
        (void)ip_route_input_noref(skb, ip4(10, 60, 3, 3), ip4(192, 168, 8, 7), 0, b);
        skb->dst_ref = 0;
    });
    rcu_read_unlock();
    const unsigned long out_cost = ktest::smallest_per_op(batches, rounds, [&] {
        ipv4_route *rt = out_route(ip4(10, 60, 1, 1));
        if (!IS_ERR(rt))
            dst_release(&rt->dst);
    });
    printk("bench: route ip_route_input_noref cached %lu instructions, ip_route_output_key_hash cached %lu\n",
           in_cost, out_cost);

    // A flush leaves the old route failing its check and a new one made.
    rt_cache_invalidate_all(&init_net);
    KT_EXPECT(ipv4_route_check(&r1->dst, 0) == nullptr);
    ipv4_route *r3 = out_route(ip4(10, 60, 1, 1));
    KT_ASSERT(!IS_ERR(r3));
    KT_EXPECT(r3 != r1);
    KT_EXPECT(ipv4_route_check(&r3->dst, 0) == &r3->dst);
    ip_rt_put(r3);
    ip_rt_put(r1);
    kfree_skb(skb);

    all->data[IPV4_DEVCONF_FORWARDING - 1] = fwd_all;
    in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = fwd_dev;
    ktnet_unregister(a);
    ktnet_unregister(b);
}

// Routes built per packet: every field a fresh route starts with, the
// count of entries and the device reference it takes, the class tags a
// route without a next hop merges, and its place on the uncached list
// until its device goes down.
KTEST(route, uncached_routes_start_from_their_defaults_and_leave_with_their_device)
{
    net_device *a, *b;
    KT_ASSERT(ktnet_pair(&a, &b));
    rtnl_lock();
    KT_EXPECT_EQ(dev_change_flags(a, a->flags | IFF_UP, nullptr), 0);
    KT_EXPECT_EQ(add_addr(a, ip4(192, 168, 19, 1), 24), 0);
    rtnl_unlock();

    struct {
        unsigned int flags;
        bool no_policy, no_transform;
        u16 dflags;
        bool local;
    } const cases[] = {
        {0, false, false, 0, false},
        {RTCF_LOCAL, true, false, DST_NOPOLICY, true},
        {RTCF_MULTICAST | RTCF_BROADCAST, false, true, DST_NOXFRM, false},
        {RTCF_LOCAL | RTCF_MULTICAST, true, true, DST_NOPOLICY | DST_NOXFRM, true},
    };
    for (const auto &c : cases) {
        const s64 entries = atomic64_read(&ipv4_dst_ops.entries);
        const int refs = netdev_refcnt_read(a);
        ipv4_route *rt = rt_dst_alloc(a, c.flags, RTN_MULTICAST, c.no_policy, c.no_transform);
        KT_ASSERT(rt);
        const dst &d = rt->dst;
        KT_EXPECT_EQ(atomic64_read(&ipv4_dst_ops.entries), entries + 1);
        KT_EXPECT_EQ(netdev_refcnt_read(a), refs + 1);
        KT_EXPECT(d.dev == a && d.ops == &ipv4_dst_ops);
        KT_EXPECT(dst_metrics_ptr(&d) == dst_default_metrics.metrics && dst_metrics_read_only(&d));
        KT_EXPECT_EQ(d.flags, c.dflags);
        KT_EXPECT_EQ(d.obsolete, DST_OBSOLETE_FORCE_CHK);
        KT_EXPECT_EQ(atomic_read(&d.__refcnt), 1);
        KT_EXPECT(d.output == ip_output_packet);
        KT_EXPECT(d.input == (c.local ? ipv4_local_deliver_entry : dst_discard));
        KT_EXPECT(!d.expires && !d.xfrm && !d.header_len && !d.trailer_len && !d.__use && !d.lwtstate &&
                  !d.error && !d.tclassid);
        KT_EXPECT(d.lastuse == jiffies || d.lastuse + 1 == jiffies);
        KT_EXPECT_EQ(rt->rt_genid, rt_genid_ipv4(&init_net));
        KT_EXPECT_EQ(rt->rt_flags, c.flags);
        KT_EXPECT_EQ(rt->rt_type, RTN_MULTICAST);
        KT_EXPECT(!rt->rt_is_input && !rt->rt_uses_gateway && !rt->rt_iif && !rt->rt_gw_family && !rt->rt_pmtu &&
                  !rt->rt_mtu_locked);
        static const u8 zero16[16] = {};
        KT_EXPECT(!memcmp(rt->rt_gw6, zero16, 16));
        KT_EXPECT(list_empty(&rt->rt_uncached) && !rt->rt_uncached_list);
        dst_release_immediate(&rt->dst);
        KT_EXPECT_EQ(atomic64_read(&ipv4_dst_ops.entries), entries);
        KT_EXPECT_EQ(netdev_refcnt_read(a), refs);
    }

    // Without a next hop: the uncached list, and the result's tag halves
    // filled first, the input tag's only where they are still empty.
    struct {
        u32 res_tag, itag, want;
    } const tags[] = {
        {0, 0, 0},
        {0x00050007u, 0, 0x00050007u},
        {0, 0x00090003u, 0x00090003u},
        {0x00050000u, 0x00090003u, 0x00050003u},
        {0x00000007u, 0x00090003u, 0x00090007u},
    };
    for (const auto &t : tags) {
        ipv4_route *rt = rt_dst_alloc(a, RTCF_MULTICAST, RTN_MULTICAST, false, false);
        KT_ASSERT(rt);
        fib_result res{};
        res.type = RTN_MULTICAST;
        res.tclassid = t.res_tag;
        rt_nexthop_bind(rt, ip4(239, 1, 2, 3), &res, nullptr, nullptr, RTN_MULTICAST, t.itag, false);
        KT_EXPECT_EQ(rt->dst.tclassid, t.want);
        KT_EXPECT(rt->rt_uncached_list && !list_empty(&rt->rt_uncached));
        KT_EXPECT(!rt->rt_gw_family && !rt->rt_gw4);
        dst_release_immediate(&rt->dst);
    }

    // A multicast output route through the named device, the group not
    // joined: uncached, and moved to the blackhole device when its
    // device's routes are flushed, the device's reference given back.
    ipv4_flow_key fl{};
    fl.daddr = ip4(239, 1, 2, 3);
    fl.flowi4_oif = a->ifindex;
    ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT(!IS_ERR(rt));
    KT_EXPECT(rt->dst.dev == a && rt->rt_type == RTN_MULTICAST && (rt->rt_flags & RTCF_MULTICAST));
    KT_EXPECT(!(rt->rt_flags & RTCF_LOCAL) && rt->dst.output == ip_output_packet);
    KT_EXPECT_EQ(fl.saddr, ip4(192, 168, 19, 1));
    KT_EXPECT(rt->rt_uncached_list && !list_empty(&rt->rt_uncached));
    ipv4_route *again = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT(!IS_ERR(again));
    KT_EXPECT(again != rt);
    ip_rt_put(again);
    // The freed one leaves the list after its grace period.
    rcu_barrier();
    const int refs = netdev_refcnt_read(a);
    rtable_uncached_flush_dev(a);
    KT_EXPECT(rt->dst.dev == blackhole_netdev);
    KT_EXPECT_EQ(netdev_refcnt_read(a), refs - 1);
    ip_rt_put(rt);
    rcu_barrier();

    ktnet_unregister(a);
    ktnet_unregister(b);
}
