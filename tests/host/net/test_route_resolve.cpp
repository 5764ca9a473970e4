// Input and output route resolution on fake devices: martian addresses,
// the reverse-path filter, limited broadcast, missing routes with and
// without forwarding, reject routes, route reuse and the generation
// check, redirect marking, the multipath hash, route MTU rules, the
// identification generator, and the get-route request.
#include "fib_fixture.h"
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <net/lwtunnel.h>
#include <morvu/net_utils.h>
#include <net/ipv6_stubs.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <uapi/route_msg.h>
#include <net/filter_fib.h>
#include <net/neighbour.h>
#include "recorded_requests.h"
#include "seam/seam_netlink.h"
#include "seam/seam_workqueue.h"
#include "seam/seam_keys.h"
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/mroute.h>
#include <net/igmp.h>
#include <net/protocol.h>
#include <net/ip.h>
#include <net/flow_dissector.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <uapi/in.h>

namespace {

// The test loopback shares the fixture's open and stop handlers, so bringing it up in SetUp runs
// the same code as for the fixture's own devices.
inline constexpr netdev_ops rr_lo_ops = {.ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop};
// Allocation runs this callback before the device is registered. IFF_LOOPBACK has to be in the
// flags by then, because SetUp ORs IFF_UP into whatever flags it finds here.
void rr_lo_setup(net_device *dev)
{
    dev->dev_ops = &rr_lo_ops;
    dev->mtu = 65536;
    dev->flags = IFF_LOOPBACK;
}

// An IPv4 packet of the given addresses and protocol, network header at
// the start, as a receive path would hand it over.
skbuff *ip_packet(u32 src, u32 dst, u8 proto, net_device *dev, const u8 *payload = nullptr, size_t plen = 0)
{
    // The buffer holds the 20-byte header and up to 236 bytes of payload; the longest payload
    // passed in this file is 28 bytes. The header offsets are reset while data and tail still
    // coincide, so both point at the first byte that skb_put hands out next. Total length and
    // checksum stay zero.
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    u8 *iph = static_cast<u8 *>(skb_put(skb, 20));
    memset(iph, 0, 20);
    // Version 4 with a header length of 5 words, which is 20 bytes, so the payload starts at data
    // + 20. Bytes 8 and 9 are the TTL and the protocol.
    iph[0] = 0x45;
    iph[8] = 64;
    iph[9] = proto;
    // The addresses are already in network order, so their bytes are copied as they stand, without
    // a swap.
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    if (plen)
        memcpy(skb_put(skb, (unsigned int)plen), payload, plen);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    return skb;
}

class RouteResolve : public ::testing::Test {
public:
    static void SetUpTestSuite() { route_suite_start(false); }
    static void TearDownTestSuite() { route_suite_stop(false); }
    void SetUp() override
    {
        // The notifiers go in before the first device, so that they hear of each device's
        // registration, of its coming up and of its address being added. The connected and local
        // routes the tests rely on follow from those events.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        seam_rtnl_sent_count = 0;
        ksk.sk_net = &init_net;
        // The namespace's own loopback is kept here and put back in TearDown, before the test's
        // loopback is freed.
        saved_lo = init_net.loopback_dev;
        lo = alloc_netdev_mqs(0, "rlo", NET_NAME_USER, rr_lo_setup, 1, 1);
        lo->nd_net = &init_net;
        // Registering a device and changing its flags both need the RTNL lock held.
        rtnl_lock();
        ASSERT_EQ(register_netdevice(lo), 0);
        ASSERT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        // This comes after the loopback is registered and up, and before rr0 and rr1 are added.
        // Routes for local delivery are made on whatever device this pointer names, which is why
        // tests compare dst.dev with lo.
        init_net.loopback_dev = lo;
        d0 = add_dev("rr0", ip4(192, 168, 1, 1));
        d1 = add_dev("rr1", ip4(192, 168, 2, 1));
        // The counters are cleared last, so that nothing counted during setup remains and a test
        // can compare with absolute values, such as one martian source after one refused packet.
        memset(&rt_cache_stats, 0, sizeof(rt_cache_stats));
    }
    void TearDown() override
    {
        // The "all" settings belong to the namespace and outlive the test, so they go back to zero
        // here. This has to come before the devices are removed, because set_all walks the device
        // list.
        set_all(IPV4_DEVCONF_FORWARDING, 0);
        set_all(IPV4_DEVCONF_LOG_MARTIANS, 0);
        set_all(IPV4_DEVCONF_RP_FILTER, 0);
        rt_net(&init_net)->sysctl_fib_multipath_hash_policy = 0;
        // Routes cached in next hops go with their routes' attributes.
        rtnl_lock();
        for (u32 id : {RT_TABLE_MAIN, RT_TABLE_LOCAL}) {
            if (fib_table *tb = fib_table_by_id(&init_net, id))
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        // Waits for the frees the flush has queued before the devices those routes point at are
        // unregistered.
        rcu_barrier();
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        // Routes cached in the gone devices' next hops hold loopback until
        // their attributes are freed, which is queued from the aliases'
        // own grace-period callbacks.
        for (int i = 0; i < 4; i++)
            rcu_barrier();
        // The namespace gets its old loopback back first, so that it does not point at a freed
        // device at any moment.
        init_net.loopback_dev = saved_lo;
        rtnl_lock();
        unregister_netdevice(lo);
        free_netdev(lo);
        rtnl_unlock();
        rcu_barrier();
        // The notifiers leave after the last device, since they have to see each device go in
        // order to drop what they keep for it.
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        // Deferred work is run until none is left, ahead of the log check below, so that a warning
        // raised by that work is found as well.
        while (seam_workqueue_run())
            ;
        // Any warning in the log fails the test, even when its own expectations held. A test that
        // clears the log drops the warnings written before that point.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    // A device added here is also covered by set_all and is unregistered and freed by TearDown, so
    // a test must not free it.
    net_device *add_dev(const char *name, u32 addr)
    {
        net_device *dev = fib_test_dev_with_addr(name, addr);
        devs.push_back(dev);
        return dev;
    }
    // A setting on "all" and on every device.
    void set_all(int index, int v)
    {
        // The setting numbers start at 1 and the data array at 0, hence the minus one wherever
        // this file indexes the array directly.
        ipv4_devconf_all(&init_net)->data[index - 1] = v;
        for (net_device *d : devs)
            if (in_device *i = __in_dev_get_rtnl(d))
                i->cnf.data[index - 1] = v;
    }
    void add_route(u32 dst, u8 len, u8 type, u32 gw = 0, net_device *dev = nullptr, u32 prio = 0)
    {
        // A unicast route without a gateway reaches its destinations directly and gets link scope.
        // A gateway route, and any other type such as unreachable or blackhole, gets universe
        // scope.
        const u8 scope = type == RTN_UNICAST ? (gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK) : RT_SCOPE_UNIVERSE;
        fib_route_config c = fib_cfg(dst, len, type, scope, dev ? dev->ifindex : 0, prio);
        if (gw) {
            c.fc_gw_family = AF_INET;
            c.fc_gw4 = gw;
        }
        rtnl_lock();
        // The main table is looked up, or made if it does not exist yet; both this and the
        // insertion are done under the RTNL lock.
        fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
        ASSERT_NE(tb, nullptr);
        EXPECT_EQ(fib_trie_route_insert(&init_net, tb, &c, nullptr), 0);
        rtnl_unlock();
    }
    // Input resolution as the receive path would run it; the packet keeps
    // its route until it is freed.
    int input(u32 src, u32 dst, net_device *dev, skbuff **out = nullptr, u8 proto = 17)
    {
        // The packet's header and the arguments of the call carry the same addresses and device,
        // as they would on the receive path. The TOS is 0 and the protocol is UDP unless a caller
        // says otherwise.
        skbuff *skb = ip_packet(src, dst, proto, dev);
        const int err = ip_route_input_noref(skb, dst, src, 0, dev);
        // A caller that asks for the packet owns it and must free it, and may read the route only
        // until then. Otherwise the packet is freed here and just the error remains.
        if (out)
            *out = skb;
        else
            kfree_skb(skb);
        return err;
    }
    // Resolves an output route from the given key fields, with 0 for those left open. The lookup
    // writes the source, destination, device, scope and TOS it settled on back into the key, and
    // last_fl keeps that key for the test to inspect. A route that comes back carries a reference
    // the caller drops with ip_rt_put; a failure comes back as an error pointer.
    ipv4_route *output(u32 dst, u32 src = 0, int oif = 0, u8 tos = 0)
    {
        ipv4_flow_key fl{};
        fl.daddr = dst;
        fl.saddr = src;
        fl.flowi4_oif = oif;
        fl.flowi4_tos = tos;
        last_fl = fl;
        ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
        last_fl = fl;
        return rt;
    }
    net_device *lo = nullptr, *saved_lo = nullptr, *d0 = nullptr, *d1 = nullptr;
    std::vector<net_device *> devs;
    // The sender of the netlink requests in the derived fixtures. Apart from the namespace set in
    // SetUp it stays zeroed.
    sock ksk{};
    ipv4_flow_key last_fl{};
};

TEST_F(RouteResolve, martian_addresses_are_refused_counted_and_logged)
{
    set_all(IPV4_DEVCONF_LOG_MARTIANS, 1);
    struct {
        u32 src, dst;
        bool martian_dst;
        const char *log;
    } cases[] = {
        {ip4(192, 168, 1, 5), ip4(127, 0, 0, 1), true, "IPv4: martian destination 127.0.0.1 from 192.168.1.5, dev rr0"},
        {ip4(0, 0, 0, 0), ip4(192, 168, 1, 1), false, "IPv4: martian source 192.168.1.1 from 0.0.0.0, on dev rr0"},
        {ip4(224, 0, 0, 9), ip4(192, 168, 1, 1), false, "martian source 192.168.1.1 from 224.0.0.9"},
        {ip4(192, 168, 1, 5), ip4(0, 1, 2, 3), true, "martian destination 0.1.2.3 from 192.168.1.5"},
        {ip4(127, 0, 0, 2), ip4(192, 168, 1, 1), false, "martian source 192.168.1.1 from 127.0.0.2"},
    };
    for (const auto &c : cases) {
        seam_log_clear();
        // The counters run on from case to case, so each case compares with a copy taken just
        // before its packet.
        const rt_cache_stat before = rt_cache_stats;
        skbuff *skb;
        EXPECT_EQ(input(c.src, c.dst, d0, &skb), -EINVAL) << c.log;
        // A refused packet must leave without a route, not with an error route as an unroutable
        // one does.
        EXPECT_EQ(skb_dst(skb), nullptr) << c.log;
        kfree_skb(skb);
        EXPECT_EQ(rt_cache_stats.in_martian_dst - before.in_martian_dst, c.martian_dst ? 1u : 0u) << c.log;
        EXPECT_EQ(rt_cache_stats.in_martian_src - before.in_martian_src, c.martian_dst ? 0u : 1u) << c.log;
        EXPECT_NE(strstr(seam_log(), c.log), nullptr) << seam_log();
    }
    // Without log_martians nothing is written, but the count still moves.
    set_all(IPV4_DEVCONF_LOG_MARTIANS, 0);
    // The log still holds the last case's message, so it is cleared before the check that nothing
    // new is written.
    seam_log_clear();
    EXPECT_EQ(input(ip4(192, 168, 1, 5), ip4(127, 0, 0, 1), d0), -EINVAL);
    EXPECT_EQ(strstr(seam_log(), "martian"), nullptr) << seam_log();
}

TEST_F(RouteResolve, strict_reverse_path_filter_refuses_a_source_behind_another_interface)
{
    // 192.168.2.5 lives behind rr1: arriving on rr0 it fails a strict check
    // and passes a loose one.
    set_all(IPV4_DEVCONF_RP_FILTER, 1);
    EXPECT_EQ(input(ip4(192, 168, 2, 5), ip4(192, 168, 1, 1), d0), -EXDEV);
    EXPECT_EQ(rt_cache_stats.in_martian_src, 1u);
    // Mode 2 asks merely that the source be reachable through some interface, and rr1 will do.
    set_all(IPV4_DEVCONF_RP_FILTER, 2);
    EXPECT_EQ(input(ip4(192, 168, 2, 5), ip4(192, 168, 1, 1), d0), 0);
    EXPECT_EQ(input(ip4(192, 168, 1, 5), ip4(192, 168, 1, 1), d0), 0);
}

TEST_F(RouteResolve, limited_broadcast_from_nowhere_gets_a_local_broadcast_route)
{
    skbuff *skb;
    ASSERT_EQ(input(0, 0xffffffffu, d0, &skb), 0);
    const ipv4_route *rt = skb_rtable(skb);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_type, RTN_BROADCAST);
    EXPECT_EQ(rt->rt_flags & (RTCF_BROADCAST | RTCF_LOCAL), RTCF_BROADCAST | RTCF_LOCAL);
    // The route is for local delivery, so its device is the loopback, although the packet came in
    // on rr0.
    EXPECT_EQ(rt->dst.dev, lo);
    EXPECT_TRUE(rt_is_input_route(rt));
    EXPECT_EQ(rt->dst.input, ipv4_local_deliver_entry);
    EXPECT_EQ(rt_cache_stats.in_brd, 1u);
    kfree_skb(skb);
    // A subnet broadcast is a broadcast route too, from a valid source.
    ASSERT_EQ(input(ip4(192, 168, 1, 7), ip4(192, 168, 1, 255), d0, &skb), 0);
    EXPECT_EQ(skb_rtable(skb)->rt_type, RTN_BROADCAST);
    kfree_skb(skb);
}

TEST_F(RouteResolve, no_route_is_unreachable_with_the_error_forwarding_decides)
{
    skbuff *skb;
    // A missing route is not an error of the call: it returns 0 and the packet carries an
    // unreachable route, whose input handler deals with the packet later. The error kept in the
    // route is positive, unlike a return value.
    ASSERT_EQ(input(ip4(192, 168, 1, 5), ip4(10, 9, 9, 9), d0, &skb), 0);
    const ipv4_route *rt = skb_rtable(skb);
    EXPECT_EQ(rt->rt_type, RTN_UNREACHABLE);
    EXPECT_EQ(rt->dst.error, EHOSTUNREACH);
    EXPECT_EQ(rt->dst.input, ip_route_error_input);
    EXPECT_EQ(rt->rt_flags & RTCF_LOCAL, 0u);
    EXPECT_EQ(rt_cache_stats.in_no_route, 1u);
    kfree_skb(skb);
    // A host that does not forward answers EHOSTUNREACH; once it forwards, the same packet gets
    // ENETUNREACH, because the lookup's own error is then used.
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    ASSERT_EQ(input(ip4(192, 168, 1, 5), ip4(10, 9, 9, 9), d0, &skb), 0);
    EXPECT_EQ(skb_rtable(skb)->dst.error, ENETUNREACH);
    kfree_skb(skb);
}

TEST_F(RouteResolve, reject_routes_give_their_errors_on_output_and_input)
{
    add_route(ip4(10, 1, 0, 0), 16, RTN_UNREACHABLE);
    add_route(ip4(10, 2, 0, 0), 16, RTN_PROHIBIT);
    add_route(ip4(10, 3, 0, 0), 16, RTN_BLACKHOLE);
    // The route type decides the error: unreachable gives EHOSTUNREACH, prohibit EACCES and
    // blackhole EINVAL.
    struct {
        u32 dst;
        int err;
    } cases[] = {{ip4(10, 1, 0, 1), -EHOSTUNREACH}, {ip4(10, 2, 0, 1), -EACCES}, {ip4(10, 3, 0, 1), -EINVAL}};
    // Without forwarding the input side answers a failed lookup with EHOSTUNREACH, which would
    // hide the difference between the three types.
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    for (const auto &c : cases) {
        // On output the error comes back in place of a route. On input the call succeeds and the
        // same error sits, positive, in the route given to the packet, so it is negated for the
        // comparison.
        ipv4_route *rt = output(c.dst);
        ASSERT_TRUE(IS_ERR(rt));
        EXPECT_EQ(PTR_ERR(rt), c.err);
        skbuff *skb;
        ASSERT_EQ(input(ip4(192, 168, 1, 5), c.dst, d0, &skb), 0);
        EXPECT_EQ(-skb_rtable(skb)->dst.error, c.err);
        kfree_skb(skb);
    }
}

TEST_F(RouteResolve, output_routes_are_reused_until_the_generation_moves)
{
    add_route(ip4(10, 20, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 1, 254));
    // No source or device is named, so the lookup has to fill in the source: the gateway lies
    // behind rr0 and the key comes back with rr0's address, 192.168.1.1.
    ipv4_route *a = output(ip4(10, 20, 1, 1));
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a->dst.dev, d0);
    EXPECT_EQ(a->rt_uses_gateway, 1);
    EXPECT_EQ(rt_nexthop(a, ip4(10, 20, 1, 1)), ip4(192, 168, 1, 254));
    EXPECT_EQ(last_fl.saddr, ip4(192, 168, 1, 1));
    EXPECT_EQ(last_fl.flowi4_iif, 1);
    // Another host in the same /16 leaves through the same next hop and gets the same route
    // object, with a reference of its own. That is why both a and b are put at the end.
    ipv4_route *b = output(ip4(10, 20, 7, 7));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(a, b) << "the next hop's cached route is shared";
    EXPECT_EQ(ipv4_route_check(&a->dst, 0), &a->dst);
    // Raising the generation frees nothing: the route in hand stays valid until it is put, but its
    // check now answers null, which tells a holder to look it up again.
    rt_cache_invalidate_all(&init_net);
    EXPECT_EQ(ipv4_route_check(&a->dst, 0), nullptr);
    ipv4_route *c = output(ip4(10, 20, 1, 1));
    ASSERT_FALSE(IS_ERR(c));
    // The stale route in the next hop is replaced by a new one, which passes the check under the
    // new generation.
    EXPECT_NE(c, a);
    EXPECT_EQ(ipv4_route_check(&c->dst, 0), &c->dst);
    ip_rt_put(a);
    ip_rt_put(b);
    ip_rt_put(c);
}

// A route bound uncached and one the next hop caches get the same
// gateway, metrics and class tags; only the uncached one goes on the
// uncached list.
TEST_F(RouteResolve, bound_routes_agree_whether_cached_or_not)
{
    add_route(ip4(10, 30, 0, 0), 16, RTN_UNICAST, 0, d0);
    add_route(ip4(10, 40, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 1, 254));
    // The class tag is two 16-bit halves, each filled by the first source that has it: the next
    // hop, then the lookup result, then the input tag. In the second row the high half 5 comes
    // from the next hop and the low half 7 from the result, so 0x00090009 adds nothing. In the
    // last row the first two are empty and the input tag is taken whole.
    struct row {
        u32 dst, nh_class, res_class, itag, want;
    } rows[] = {
        {ip4(10, 30, 1, 1), 0, 0, 0, 0},
        {ip4(10, 30, 1, 1), 0x00050000, 0x00000007, 0x00090009, 0x00050007},
        {ip4(10, 40, 1, 1), 0x00000003, 0x00060000, 0x00080008, 0x00060003},
        {ip4(10, 40, 1, 1), 0, 0, 0x00020001, 0x00020001},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.want);
        ipv4_flow_key fl{};
        fl.daddr = r.dst;
        fl.flowi4_iif = 1;
        fib_result res{};
        rcu_read_lock();
        ASSERT_EQ(fib_route_lookup(&init_net, &fl, &res, 0), 0);
        // The lookup yields the common part embedded in the IPv4 next hop. This is the live next
        // hop of the table, so its class is saved here and put back after both binds.
        fib_nh_ipv4 *nh = container_of(res.nhc, fib_nh_ipv4, nh_common);
        const u32 saved = nh->nh_tclassid;
        nh->nh_tclassid = r.nh_class;
        res.tclassid = r.res_class;
        ipv4_route *rts[2];
        // Index 0 is bound uncached and index 1 cached, and the checks below rely on that order.
        for (int cache = 0; cache < 2; cache++) {
            rts[cache] = rt_dst_alloc(res.nhc->nhc_dev, 0, RTN_UNICAST, false, false);
            ASSERT_NE(rts[cache], nullptr);
            // The last argument offers the route to the next hop's cache. The newest route takes
            // the slot: the second row binds through the same next hop as the first, and its own
            // cached route must be the one found there.
            rt_nexthop_bind(rts[cache], r.dst, &res, nullptr, res.fi, RTN_UNICAST, r.itag, cache != 0);
        }
        nh->nh_tclassid = saved;
        rcu_read_unlock();
        for (ipv4_route *rt : rts) {
            EXPECT_EQ(rt->dst.tclassid, r.want);
            EXPECT_EQ(rt->rt_uses_gateway, rts[0]->rt_uses_gateway);
            EXPECT_EQ(rt->dst._metrics, rts[0]->dst._metrics);
        }
        EXPECT_EQ(rts[0]->rt_gw_family, AF_INET);
        EXPECT_EQ(rt_nexthop(rts[0], r.dst), r.dst == ip4(10, 40, 1, 1) ? ip4(192, 168, 1, 254) : r.dst);
        EXPECT_EQ(rts[0]->rt_gw4, rt_nexthop(rts[0], r.dst)) << "an uncached route's next hop is filled";
        const bool via_gw = r.dst == ip4(10, 40, 1, 1);
        EXPECT_EQ(rts[1]->rt_gw_family, via_gw ? AF_INET : 0) << "a cached route on link keeps no next hop";
        EXPECT_EQ(rts[1]->rt_gw4, via_gw ? ip4(192, 168, 1, 254) : 0u);
        EXPECT_NE(rts[0]->rt_uncached_list, nullptr);
        EXPECT_EQ(rts[1]->rt_uncached_list, nullptr);
        EXPECT_EQ(res.nhc->nhc_pcpu_rth_output, rts[1]);
        // These puts drop the test's own references; the next hop keeps the cached route alive
        // until it is replaced or flushed.
        ip_rt_put(rts[0]);
        ip_rt_put(rts[1]);
    }

    // A route entry's own metrics: every route bound to it holds them once,
    // cached or not, and reads them read-only. The block outlives the
    // cached route, which the next hop keeps until the routes are flushed.
    static fib_metrics_block own = {};
    // The one reference belongs to the test itself, so the count does not reach zero while routes
    // hold the block.
    refcount_set(&own.refcnt, 1);
    own.metrics[RTAX_MTU - 1] = 1400;
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 40, 2, 2);
    fl.flowi4_iif = 1;
    fib_result res{};
    rcu_read_lock();
    ASSERT_EQ(fib_route_lookup(&init_net, &fl, &res, 0), 0);
    // The entry's metrics pointer is swapped for the test's block just long enough for the two
    // binds. It is restored before the assertions, so that a failing one cannot leave a live table
    // entry pointing at this block.
    u32 *const shared = res.fi->fib_metrics;
    res.fi->fib_metrics = own.metrics;
    ipv4_route *rts[2];
    for (int cache = 0; cache < 2; cache++) {
        rts[cache] = rt_dst_alloc(res.nhc->nhc_dev, 0, RTN_UNICAST, false, false);
        // A failed allocation is skipped here and asserted further down, since leaving the
        // function at this point would pass over the restore.
        if (rts[cache])
            rt_nexthop_bind(rts[cache], fl.daddr, &res, nullptr, res.fi, RTN_UNICAST, 0x00040004, cache != 0);
    }
    res.fi->fib_metrics = shared;
    rcu_read_unlock();
    ASSERT_NE(rts[0], nullptr);
    ASSERT_NE(rts[1], nullptr);
    // One reference for the test and one for each of the two routes: caching a route must not take
    // a second.
    EXPECT_EQ(refcount_read(&own.refcnt), 3u);
    for (ipv4_route *rt : rts) {
        EXPECT_EQ(dst_metrics_ptr(&rt->dst), own.metrics);
        // The read-only mark is kept in the low bits of the metrics word beside the pointer, which
        // dst_metrics_ptr masks off. Hence the pointer is compared through that helper and the
        // mark on the raw word.
        EXPECT_TRUE(rt->dst._metrics & DST_METRICS_READ_ONLY);
        EXPECT_EQ(dst_metric_raw(&rt->dst, RTAX_MTU), 1400u);
        EXPECT_EQ(rt->rt_uses_gateway, 1);
        EXPECT_EQ(rt->rt_gw4, ip4(192, 168, 1, 254));
        EXPECT_EQ(rt->dst.tclassid, 0x00040004u);
    }
    EXPECT_NE(rts[0]->rt_uncached_list, nullptr);
    EXPECT_EQ(rts[1]->rt_uncached_list, nullptr);
    EXPECT_EQ(res.nhc->nhc_pcpu_rth_output, rts[1]);
    ip_rt_put(rts[0]);
    ip_rt_put(rts[1]);
}

// The fields a route's making sets alike whichever maker made it.
static void expect_same_made_fields(const ipv4_route *a, const ipv4_route *b)
{
    // Device, handlers, metrics and reference counts are left to the callers, because those depend
    // on what a route was made for.
    EXPECT_EQ(a->dst.ops, b->dst.ops);
    EXPECT_EQ(a->dst.flags, b->dst.flags);
    EXPECT_EQ(a->dst.obsolete, b->dst.obsolete);
    EXPECT_EQ(a->dst.expires, b->dst.expires);
    EXPECT_EQ(a->dst.xfrm, b->dst.xfrm);
    EXPECT_EQ(a->dst.header_len, b->dst.header_len);
    EXPECT_EQ(a->dst.error, b->dst.error);
    EXPECT_EQ(a->rt_genid, b->rt_genid);
    EXPECT_EQ(a->rt_mtu_locked, b->rt_mtu_locked);
}

// The socket's output lookup resolves in line; without a protocol it is
// the key lookup itself: both give the same route, or the same error, and
// leave the flow key alike, over local, gateway, on-link, broadcast,
// multicast, named-device and refused flows (a header-included send's
// flags among them).
TEST_F(RouteResolve, socket_output_lookup_answers_as_the_key_lookup)
{
    add_route(ip4(10, 30, 0, 0), 16, RTN_UNICAST, 0, d0);
    add_route(ip4(10, 40, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 1, 254));
    constexpr u8 HDRINCL = FLOWI_FLAG_ANYSRC | FLOWI_FLAG_KNOWN_NH;
    const struct {
        u32 dst, src;
        int oif;
        u8 tos, flags;
    } rows[] = {
        {ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), 0, 0, HDRINCL},
        {ip4(127, 0, 0, 1), 0, 0, 0, 0},
        {0, 0, 0, 0, 0},
        {ip4(192, 168, 1, 1), 0, 0, 0, HDRINCL},
        {ip4(10, 40, 1, 1), 0, 0, 0, 0},
        {ip4(10, 40, 1, 1), 0, 0, 0, HDRINCL},
        {ip4(10, 30, 1, 1), 0, 0, 0x10, HDRINCL},
        {ip4(10, 30, 1, 1), 0, 0, RTO_ONLINK, 0},
        {ip4(255, 255, 255, 255), 0, d0->ifindex, 0, 0},
        {ip4(239, 1, 2, 3), 0, d0->ifindex, 0, HDRINCL},
        {ip4(224, 0, 0, 5), ip4(192, 168, 1, 1), 0, 0, 0},
        {ip4(10, 77, 0, 1), 0, d1->ifindex, 0, 0},
        {ip4(10, 77, 0, 1), 0, 0, 0, 0},
        {ip4(10, 30, 1, 1), ip4(224, 0, 0, 1), 0, 0, 0},
        {ip4(10, 30, 1, 1), ip4(10, 99, 0, 1), 0, 0, 0},
        {ip4(10, 30, 1, 1), ip4(10, 99, 0, 1), 0, 0, FLOWI_FLAG_ANYSRC},
        {ip4(10, 30, 1, 1), 0, 999, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.dst << " " << r.src << " " << r.oif << " " << (int)r.flags);
        ipv4_flow_key fl[2] = {};
        ipv4_route *rt[2];
        // Pass 0 asks the key lookup and pass 1 the socket's entry point, each with its own copy
        // of the same key.
        for (int i = 0; i < 2; i++) {
            fl[i].daddr = r.dst;
            fl[i].saddr = r.src;
            fl[i].flowi4_oif = r.oif;
            fl[i].flowi4_tos = r.tos;
            fl[i].flowi4_flags = r.flags;
            rt[i] = i ? ip_route_output_flow(&init_net, &fl[i], nullptr)
                      : ip_route_output_key_hash(&init_net, &fl[i], nullptr);
        }
        // The keys are compared whole, so a field that one lookup writes and the other does not is
        // caught even when the routes agree. This is checked for refused flows too.
        EXPECT_EQ(memcmp(&fl[0], &fl[1], sizeof(fl[0])), 0) << "the flow keys";
        // Both must succeed or both fail before either pointer is read as a route.
        ASSERT_EQ(IS_ERR(rt[0]), IS_ERR(rt[1]));
        if (IS_ERR(rt[0])) {
            EXPECT_EQ(PTR_ERR(rt[0]), PTR_ERR(rt[1]));
            continue;
        }
        const ipv4_route &a = *rt[0], &b = *rt[1];
        EXPECT_EQ(a.dst.dev, b.dst.dev);
        EXPECT_EQ(a.dst.input, b.dst.input);
        EXPECT_EQ(a.dst.output, b.dst.output);
        EXPECT_EQ(a.dst.flags, b.dst.flags);
        EXPECT_EQ(a.dst._metrics, b.dst._metrics);
        EXPECT_EQ(a.dst.tclassid, b.dst.tclassid);
        EXPECT_EQ(a.dst.lwtstate, b.dst.lwtstate);
        EXPECT_EQ(a.rt_type, b.rt_type);
        EXPECT_EQ(a.rt_flags, b.rt_flags);
        EXPECT_EQ(a.rt_iif, b.rt_iif);
        EXPECT_EQ(a.rt_uses_gateway, b.rt_uses_gateway);
        EXPECT_EQ(a.rt_gw_family, b.rt_gw_family);
        EXPECT_EQ(a.rt_gw4, b.rt_gw4);
        EXPECT_EQ(a.rt_pmtu, b.rt_pmtu);
        EXPECT_EQ(a.rt_uncached_list != nullptr, b.rt_uncached_list != nullptr);
        // Two lookups give the same object exactly when the route is one a next hop caches. An
        // uncached route sits on the uncached list and is made anew for each lookup.
        EXPECT_EQ(rt[0] == rt[1], a.rt_uncached_list == nullptr) << "cached routes are shared, uncached made anew";
        // The in-line allocation sets what the shared one does.
        if (ipv4_route *g = rt_dst_alloc(b.dst.dev, b.rt_flags, b.rt_type, b.dst.flags & DST_NOPOLICY,
                                         b.dst.flags & DST_NOXFRM)) {
            // A route from the shared allocator, given the flags, type and policy bits of the one
            // just resolved, must agree in the fields that do not depend on the lookup.
            expect_same_made_fields(g, &b);
            EXPECT_EQ(g->rt_is_input, b.rt_is_input);
            // Broadcast and multicast routes may have their handlers replaced after allocation, as
            // by ipmr_input when multicast is forwarded, so the bare allocation is compared on
            // handlers for the other routes alone.
            if (!(b.rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
                EXPECT_EQ(g->dst.input, b.dst.input);
                EXPECT_EQ(g->dst.output, b.dst.output);
            }
            ip_rt_put(g);
        } else {
            ADD_FAILURE() << "no route entry";
        }
        ip_rt_put(rt[0]);
        ip_rt_put(rt[1]);
    }
    // With a protocol the key names the route's device afterwards.
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 40, 1, 1);
    fl.flowi4_proto = IPPROTO_RAW_PROTO;
    ipv4_route *rt = ip_route_output_flow(&init_net, &fl, nullptr);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(fl.flowi4_oif, d0->ifindex);
    EXPECT_EQ(rt->dst.dev, d0);
    ip_rt_put(rt);
}

// A route's policy, transform and multicast-forwarding settings combine
// the namespace's "all" value with the device's: either sets the first two,
// both are needed for the third. A multicast route on a named device is made
// afresh each time, so every combination is read anew.
TEST_F(RouteResolve, output_route_settings_combine_all_and_the_device)
{
    // Direct pointers into the two setting arrays are used, because set_all writes the namespace
    // and the devices together and could not tell them apart.
    int *all = ipv4_devconf_all(&init_net)->data;
    int *dev = __in_dev_get_rtnl(d0)->cnf.data;
    const int indices[] = {IPV4_DEVCONF_NOPOLICY, IPV4_DEVCONF_NOXFRM, IPV4_DEVCONF_MC_FORWARDING};
    int saved[2][3];
    // TearDown does not reset these three settings, so the values found are saved here and
    // restored after the loops.
    for (int i = 0; i < 3; i++) {
        saved[0][i] = all[indices[i] - 1];
        saved[1][i] = dev[indices[i] - 1];
    }
    for (int a = 0; a < 2; a++) {
        for (int d = 0; d < 2; d++) {
            for (const int index : indices) {
                all[index - 1] = a;
                dev[index - 1] = d;
            }
            ipv4_route *rt = output(ip4(239, 1, 2, 3), 0, d0->ifindex);
            ASSERT_FALSE(IS_ERR(rt)) << a << d;
            // With "all" at 1 and the device at 0, the policy and transform bits are both set, but
            // the input handler is not ipmr_input; that takes both at 1.
            EXPECT_EQ(!!(rt->dst.flags & DST_NOPOLICY), a || d) << a << d;
            EXPECT_EQ(!!(rt->dst.flags & DST_NOXFRM), a || d) << a << d;
            EXPECT_EQ(rt->dst.input == ipmr_input, a && d) << a << d;
            EXPECT_TRUE(rt->rt_flags & RTCF_MULTICAST);
            ip_rt_put(rt);
        }
    }
    for (int i = 0; i < 3; i++) {
        all[indices[i] - 1] = saved[0][i];
        dev[indices[i] - 1] = saved[1][i];
    }
}

TEST_F(RouteResolve, output_edge_cases_of_source_device_and_destination)
{
    // No destination and no source: local to 127.0.0.1 on loopback.
    ipv4_route *rt = output(0);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(rt->dst.dev, lo);
    EXPECT_EQ(rt->rt_type, RTN_LOCAL);
    EXPECT_EQ(last_fl.daddr, ip4(127, 0, 0, 1));
    EXPECT_EQ(last_fl.saddr, ip4(127, 0, 0, 1));
    ip_rt_put(rt);
    // Interface named, no route: on-link unicast with a link-scope source.
    rt = output(ip4(10, 77, 0, 1), 0, d1->ifindex);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(rt->rt_type, RTN_UNICAST);
    EXPECT_EQ(rt->dst.dev, d1);
    EXPECT_EQ(last_fl.saddr, ip4(192, 168, 2, 1));
    ip_rt_put(rt);
    // A TOS with the on-link bit becomes link scope and TOS 0.
    rt = output(ip4(192, 168, 2, 9), 0, 0, 0x01 | 0x10);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(last_fl.flowi4_scope, RT_SCOPE_LINK);
    EXPECT_EQ(last_fl.flowi4_tos, 0x10);
    ip_rt_put(rt);
    struct {
        u32 dst, src;
        int oif;
        long err;
    } bad[] = {
        {ip4(192, 168, 2, 9), ip4(224, 0, 0, 1), 0, -EINVAL},   // multicast source
        {ip4(192, 168, 2, 9), ip4(10, 66, 0, 1), 0, -ENETUNREACH}, // not a local source
        {ip4(192, 168, 2, 9), 0, 999, -ENODEV},
        {ip4(10, 88, 0, 1), 0, 0, -ENETUNREACH},
        // Loopback owns 127.0.0.1, but it may not leave on an Ethernet link.
        {ip4(192, 168, 2, 9), ip4(127, 0, 0, 1), 0, -EINVAL},
    };
    for (const auto &b : bad) {
        rt = output(b.dst, b.src, b.oif);
        ASSERT_TRUE(IS_ERR(rt)) << b.err;
        EXPECT_EQ(PTR_ERR(rt), b.err) << std::hex << be32_to_cpu(b.dst) << " from " << be32_to_cpu(b.src);
    }
}

// Leaves other bytes where the next call's locals will lie.
noinline void stack_filled(u8 byte)
{
    // The volatile qualifier keeps the writes from being optimised away, and keeping the function
    // out of line gives it a frame of its own on the stack, which the next call then reuses.
    volatile u8 below[1024];
    for (unsigned int i = 0; i < sizeof(below); i++)
        below[i] = byte;
}

// Routes made with no look-up, or after a failed one, take nothing from
// the look-up's result but its type: no class tag, no gateway.
TEST_F(RouteResolve, output_routes_made_without_a_match_carry_no_class_or_gateway)
{
    // The oif column is just a yes or no: any nonzero value means rr1, whose index is not known
    // until the test runs.
    struct {
        const char *what;
        u32 dst;
        int oif;
        u16 type;
    } cases[] = {
        {"no destination", 0, 0, RTN_LOCAL},
        {"named interface, no route", ip4(10, 77, 0, 1), 1, RTN_UNICAST},
        {"named interface, local group", ip4(224, 0, 0, 9), 1, RTN_MULTICAST},
    };
    for (const auto &c : cases) {
        // A result field that was left unset would read as whatever the stack held. Filling with
        // zero alone could hide that, so two nonzero patterns are tried as well.
        for (const u8 byte : {0x00, 0xa5, 0xff}) {
            // This has to be directly before the lookup, as any other call in between could
            // overwrite the pattern.
            stack_filled(byte);
            ipv4_route *rt = output(c.dst, 0, c.oif ? d1->ifindex : 0);
            ASSERT_FALSE(IS_ERR(rt)) << c.what;
            EXPECT_EQ(rt->rt_type, c.type) << c.what;
            EXPECT_EQ(rt->dst.tclassid, 0u) << c.what << " over " << (int)byte;
            EXPECT_EQ(rt->rt_uses_gateway, 0) << c.what << " over " << (int)byte;
            ip_rt_put(rt);
        }
    }
}

TEST_F(RouteResolve, forwarded_packet_back_out_its_link_is_marked_for_a_redirect)
{
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    add_route(ip4(10, 30, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 1, 254));
    skbuff *skb;
    ASSERT_EQ(input(ip4(192, 168, 1, 5), ip4(10, 30, 0, 1), d0, &skb), 0);
    const ipv4_route *rt = skb_rtable(skb);
    EXPECT_EQ(rt->dst.input, ip_forward_packet);
    EXPECT_EQ(rt->dst.dev, d0);
    // The mark sits in the packet's control block and not in the route, because the route may be
    // shared with packets for which a redirect would be wrong.
    EXPECT_NE(IPCB(skb)->flags & IPSKB_DOREDIRECT, 0);
    kfree_skb(skb);
    // From the other link: forwarded without the mark, and the second
    // packet finds the route cached in the next hop.
    ASSERT_EQ(input(ip4(192, 168, 2, 5), ip4(10, 30, 0, 1), d1, &skb), 0);
    EXPECT_EQ(IPCB(skb)->flags & IPSKB_DOREDIRECT, 0);
    // The pointer is kept for comparison after its packet is freed. The next hop's cache still
    // holds the route, so the address cannot be given to a different route in the meantime.
    const dst *first = skb_dst(skb);
    kfree_skb(skb);
    ASSERT_EQ(input(ip4(192, 168, 2, 6), ip4(10, 30, 9, 9), d1, &skb), 0);
    EXPECT_EQ(skb_dst(skb), first);
    // A packet that finds the cached route borrows it without taking a reference.
    EXPECT_TRUE(skb_dst_is_noref(skb));
    kfree_skb(skb);
    // Turning send_redirects off removes the mark.
    set_all(IPV4_DEVCONF_SEND_REDIRECTS, 0);
    ASSERT_EQ(input(ip4(192, 168, 1, 5), ip4(10, 30, 0, 1), d0, &skb), 0);
    EXPECT_EQ(IPCB(skb)->flags & IPSKB_DOREDIRECT, 0);
    kfree_skb(skb);
    // TearDown does not touch this setting, so it is switched back on here for the tests that
    // follow.
    set_all(IPV4_DEVCONF_SEND_REDIRECTS, 1);
}

// The multicast input route made in line is the general maker's route of
// the same flags, type and policy with the multicast route's own handlers,
// tag and input mark: every other field as that one has it, counted once
// and holding the loopback device once, as that one does.
static void expect_as_general_maker(const ipv4_route *rt, bool no_policy, bool fwd)
{
    // Both counts are read before the reference route is made, so that its cost alone can be seen:
    // one more entry and one more hold on the loopback. The route under test is already included
    // in them.
    const s64 entries = atomic64_read(&ipv4_dst_ops.entries);
    const int lo_refs = netdev_refcnt_read(init_net.loopback_dev);
    ipv4_route *ref = rt_dst_alloc(init_net.loopback_dev, rt->rt_flags, RTN_MULTICAST, no_policy, false);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(atomic64_read(&ipv4_dst_ops.entries), entries + 1);
    EXPECT_EQ(netdev_refcnt_read(init_net.loopback_dev), lo_refs + 1);
    const dst &a = rt->dst, &b = ref->dst;
    expect_same_made_fields(rt, ref);
    EXPECT_EQ(a.dev, b.dev);
    EXPECT_EQ(a._metrics, b._metrics);
    EXPECT_EQ(a.input, fwd ? ipmr_input : b.input);
    // An input route is not meant for sending, so its output handler refuses whatever is passed to
    // it.
    EXPECT_EQ(a.output, ipv4_route_output_refuse);
    EXPECT_EQ(a.trailer_len, b.trailer_len);
    EXPECT_EQ(a.__use, b.__use);
    EXPECT_EQ(a.lwtstate, b.lwtstate);
    EXPECT_EQ(a.tclassid, 0u); // the source check's tag: no realms here
    EXPECT_EQ(atomic_read(&a.__refcnt), atomic_read(&b.__refcnt));
    EXPECT_EQ(rt->rt_type, ref->rt_type);
    // The input mark is compared with 1 and not with the reference route, which does not get it
    // from the general maker's arguments.
    EXPECT_EQ(rt->rt_is_input, 1);
    EXPECT_EQ(rt->rt_uses_gateway, ref->rt_uses_gateway);
    EXPECT_EQ(rt->rt_iif, ref->rt_iif);
    EXPECT_EQ(rt->rt_gw_family, ref->rt_gw_family);
    EXPECT_EQ(memcmp(rt->rt_gw6, ref->rt_gw6, sizeof(rt->rt_gw6)), 0);
    EXPECT_EQ(rt->rt_pmtu, ref->rt_pmtu);
    // A multicast input route belongs to its packet, and it is not entered on the uncached list.
    EXPECT_TRUE(list_empty(&rt->rt_uncached));
    EXPECT_EQ(rt->rt_uncached_list, ref->rt_uncached_list);
    // The reference route is this function's own; the route under test remains with its packet.
    ip_rt_put(ref);
}

// A multicast input route: refused unless the interface is a member or
// it forwards the group (not link-local, forwarding on "all" and on the
// device); it forwards exactly then, else delivers locally; no-policy is
// set by "all" or the device. Each packet's route is made afresh and
// counted.
TEST_F(RouteResolve, multicast_input_route_settings_combine_all_and_the_device)
{
    int *all = ipv4_devconf_all(&init_net)->data;
    in_device *in0 = __in_dev_get_rtnl(d0);
    ASSERT_NE(in0, nullptr);
    int *dev = in0->cnf.data;
    const u32 groups[] = {ip4(239, 1, 2, 3), ip4(224, 0, 0, 5)};
    for (const u32 group : groups) {
        const bool link_local = group == ip4(224, 0, 0, 5);
        // The group is left alone in the first round and joined for the second, then left again
        // below, so the next group also starts without membership.
        for (int member = 0; member < 2; member++) {
            if (member) {
                rtnl_lock();
                ip_mc_inc_group(in0, group);
                rtnl_unlock();
            }
            for (int fa = 0; fa < 2; fa++) {
                for (int fd = 0; fd < 2; fd++) {
                    // Policy 0 sets neither value, 1 sets "all" and 2 sets the device. With two
                    // groups, two membership states and four forwarding states that makes 48
                    // combinations.
                    for (int pol = 0; pol < 3; pol++) {
                        SCOPED_TRACE(testing::Message() << std::hex << group << std::dec << " member " << member
                                                        << " fwd " << fa << fd << " policy " << pol);
                        all[IPV4_DEVCONF_MC_FORWARDING - 1] = fa;
                        dev[IPV4_DEVCONF_MC_FORWARDING - 1] = fd;
                        all[IPV4_DEVCONF_NOPOLICY - 1] = pol == 1;
                        dev[IPV4_DEVCONF_NOPOLICY - 1] = pol == 2;
                        const bool fwd = !link_local && fa && fd;
                        // The counter goes up by one for each multicast route made and must not
                        // move for a refused packet.
                        const u32 made = rt_cache_stats.in_slow_mc;
                        skbuff *skb = nullptr;
                        const int err = input(ip4(192, 168, 1, 5), group, d0, &skb);
                        if (!member && !fwd) {
                            EXPECT_EQ(err, -EINVAL);
                            EXPECT_EQ(skb_dst(skb), nullptr);
                            EXPECT_EQ(rt_cache_stats.in_slow_mc, made);
                        } else {
                            ASSERT_EQ(err, 0);
                            const ipv4_route *rt = skb_rtable(skb);
                            ASSERT_NE(rt, nullptr);
                            // The route was made for this packet, which therefore owns a reference
                            // instead of borrowing one.
                            EXPECT_FALSE(skb_dst_is_noref(skb));
                            EXPECT_EQ(rt->dst.input == ipmr_input, fwd);
                            if (!fwd) {
                                EXPECT_EQ(rt->dst.input, ipv4_local_deliver_entry);
                            }
                            // The local flag follows membership alone. A member that also forwards
                            // has the flag set and yet the forwarding input handler.
                            EXPECT_EQ(rt->rt_flags, RTCF_MULTICAST | (member ? RTCF_LOCAL : 0u));
                            EXPECT_EQ(rt->rt_type, RTN_MULTICAST);
                            // The setting shows in two places, the packet's control block and the
                            // route's flags, and both are checked.
                            EXPECT_EQ((IPCB(skb)->flags & IPSKB_NOPOLICY) != 0, pol != 0);
                            EXPECT_EQ(!!(rt->dst.flags & DST_NOPOLICY), pol != 0);
                            EXPECT_EQ(rt_cache_stats.in_slow_mc, made + 1);
                            expect_as_general_maker(rt, pol != 0, fwd);
                        }
                        kfree_skb(skb);
                    }
                }
            }
            if (member) {
                rtnl_lock();
                __ip_mc_dec_group(in0, group, GFP_KERNEL);
                rtnl_unlock();
            }
        }
    }
    // Neither setting is reset by TearDown, and both started the test's last round at nonzero
    // values.
    all[IPV4_DEVCONF_MC_FORWARDING - 1] = dev[IPV4_DEVCONF_MC_FORWARDING - 1] = 0;
    all[IPV4_DEVCONF_NOPOLICY - 1] = dev[IPV4_DEVCONF_NOPOLICY - 1] = 0;
}

// The multicast input route's source check answers as the general source
// check with its tag from 0 (a source on the link counts as accepted),
// whether the answer needs no table lookup (an ordinary source, one of
// this host's addresses, with local sources accepted on "all" or on the
// device) or the reverse-path check proper (strict and loose filters, on
// "all" or the device, custom local routes): through the pointer form and
// through the route made for a member.
TEST_F(RouteResolve, multicast_source_check_answers_as_the_general_check)
{
    int *all = ipv4_devconf_all(&init_net)->data;
    in_device *in0 = __in_dev_get_rtnl(d0);
    ASSERT_NE(in0, nullptr);
    int *dev = in0->cnf.data;
    const u32 group = ip4(239, 1, 2, 3);
    rtnl_lock();
    // Membership is held throughout, so a refusal below can come from the source check alone.
    ip_mc_inc_group(in0, group);
    rtnl_unlock();
    // The settings are crossed with the five sources below, 40 checks in all. The filter and the
    // local-source switch are each tried on "all" and on the device, since either place can turn
    // them on.
    const struct {
        int rp_all, rp_dev, local_all, local_dev;
        bool custom_local;
    } settings[] = {
        {0, 0, 0, 0, false}, {0, 0, 1, 0, false}, {0, 0, 0, 1, false}, {1, 0, 0, 0, false},
        {0, 1, 0, 0, false}, {2, 0, 0, 0, false}, {0, 2, 1, 0, false}, {0, 0, 0, 0, true},
    };
    // In order: a host on rr0's own link, a host behind rr1, rr0's address, rr1's address, and an
    // address no route covers.
    const u32 sources[] = {ip4(192, 168, 1, 5), ip4(192, 168, 2, 5), ip4(192, 168, 1, 1), ip4(192, 168, 2, 1),
                           ip4(8, 8, 8, 8)};
    int accepted = 0, refused = 0;
    for (const auto &c : settings) {
        all[IPV4_DEVCONF_RP_FILTER - 1] = c.rp_all;
        dev[IPV4_DEVCONF_RP_FILTER - 1] = c.rp_dev;
        all[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = c.local_all;
        dev[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = c.local_dev;
        // The flag is raised without adding such a route. It is enough to keep the check from
        // taking its short way round the table lookup.
        fib_net(&init_net)->fib_has_custom_local_routes = c.custom_local;
        for (const u32 src : sources) {
            SCOPED_TRACE(testing::Message() << "rp_filter " << c.rp_all << c.rp_dev << " accept_local "
                                            << c.local_all << c.local_dev << " custom " << c.custom_local
                                            << " src " << std::hex << src);
            skbuff *skb = ip_packet(src, group, 17, d0);
            u32 tag = 0;
            // The general check can return a positive value for a source directly on the link.
            // That counts as accepted, so below anything from 0 up is compared as 0.
            const int ref = fib_source_validate(skb, src, 0, 0, 0, d0, in0, &tag);
            // The recognisable start value shows whether the tag was written: it must survive a
            // refusal and be replaced on acceptance, even when the tag is 0.
            u32 mc_tag = 0xdeadbeef;
            const int err = ip_mc_source_validate(skb, group, src, 0, d0, in0, &mc_tag);
            EXPECT_EQ(err, ref < 0 ? ref : 0);
            // A refused source leaves the tag as it was.
            EXPECT_EQ(mc_tag, err ? 0xdeadbeefu : tag);
            kfree_skb(skb);
            const u32 made = rt_cache_stats.in_slow_mc;
            // The same source now goes through the whole input path, which must give the same
            // error and make a route just when the source is accepted.
            EXPECT_EQ(input(src, group, d0), ref < 0 ? ref : 0);
            EXPECT_EQ(rt_cache_stats.in_slow_mc, made + (ref < 0 ? 0 : 1));
            (ref < 0 ? refused : accepted)++;
        }
    }
    // Both answers were met.
    EXPECT_GT(accepted, 0);
    // If every case ended the same way the comparison would prove little, so at least one refusal
    // and one acceptance are required.
    EXPECT_GT(refused, 0);
    all[IPV4_DEVCONF_RP_FILTER - 1] = dev[IPV4_DEVCONF_RP_FILTER - 1] = 0;
    all[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = dev[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = 0;
    fib_net(&init_net)->fib_has_custom_local_routes = false;
    rtnl_lock();
    __ip_mc_dec_group(in0, group, GFP_KERNEL);
    rtnl_unlock();
}

// The receive path's input route, with its unicast slow path in line,
// answers as the general resolution (the route query's) over forwarded,
// local, broadcast, martian, unreachable and multicast packets, with the
// no-policy setting on "all" or on the device alone, before and after
// the routes cached in next hops go stale: the same error, route, cache
// reuse and control-block flags.
TEST_F(RouteResolve, receive_input_route_answers_as_the_general_resolution)
{
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    // This gateway is behind rr1, so a packet from rr0 crosses to the other link, while one
    // arriving on rr1 goes back out the way it came.
    add_route(ip4(10, 30, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 2, 254));
    add_route(ip4(10, 40, 0, 0), 16, RTN_UNREACHABLE);
    // Arriving on rr0, or on rr1 (whose gateway route leads back out of it).
    const struct {
        u32 src, dst;
        bool on_rr1;
    } packets[] = {
        {ip4(192, 168, 1, 5), ip4(10, 30, 0, 1), false},    {ip4(192, 168, 1, 6), ip4(10, 30, 7, 7), false},
        {ip4(192, 168, 2, 5), ip4(10, 30, 0, 1), true},     {ip4(192, 168, 1, 5), ip4(192, 168, 1, 1), false},
        {ip4(192, 168, 1, 5), ip4(192, 168, 1, 255), false}, {ip4(0, 0, 0, 0), ip4(255, 255, 255, 255), false},
        {ip4(192, 168, 1, 5), ip4(127, 0, 0, 1), false},    {ip4(224, 0, 0, 9), ip4(192, 168, 1, 1), false},
        {ip4(192, 168, 1, 5), ip4(10, 40, 0, 1), false},    {ip4(192, 168, 1, 5), ip4(10, 50, 0, 1), false},
        {ip4(192, 168, 1, 5), ip4(224, 0, 0, 1), false},    {ip4(192, 168, 1, 5), ip4(239, 1, 2, 3), false},
    };
    in_device *in0 = __in_dev_get_rtnl(d0);
    ASSERT_NE(in0, nullptr);
    // Settings: none, no-policy on "all", on the device only.
    for (int setting = 0; setting < 3; setting++) {
        ipv4_devconf_all(&init_net)->data[IPV4_DEVCONF_NOPOLICY - 1] = setting == 1;
        in0->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = setting == 2;
        // The first pass uses what the next hops have cached, the second starts by making all of
        // that stale.
        for (int stale = 0; stale < 2; stale++) {
            if (stale)
                rt_cache_invalidate_all(&init_net);
            for (const auto &pk : packets) {
                SCOPED_TRACE(testing::Message() << std::hex << pk.src << " -> " << pk.dst << " setting " << setting
                                                << " stale " << stale);
                net_device *dev = pk.on_rr1 ? d1 : d0;
                // A first packet caches what its route's next hop keeps; the
                // two compared find the same state.
                const u32 warm_miss = rt_cache_stats.in_slow_tot;
                (void)input(pk.src, pk.dst, dev);
                // The loop variable is a reference into the array, so comparing addresses picks
                // out the first row.
                if (&pk == &packets[0]) {
                    // The route is made on the very first pass and again after each generation
                    // change. Under settings 1 and 2 the fresh pass finds the route left by the
                    // setting before, so the count stays still: changing the policy setting does
                    // not discard cached routes.
                    EXPECT_EQ(rt_cache_stats.in_slow_tot - warm_miss, stale || setting == 0 ? 1u : 0u)
                        << "the next hop's route is made again only once the generation moved";
                }
                skbuff *a = ip_packet(pk.src, pk.dst, 17, dev);
                skbuff *b = ip_packet(pk.src, pk.dst, 17, dev);
                const u32 a_miss = rt_cache_stats.in_slow_tot;
                // Packet a takes the receive path, packet b the general resolution. Both are built
                // alike and find the same caches.
                const int ea = ip_route_input_noref(a, pk.dst, pk.src, 0, dev);
                const u32 made_a = rt_cache_stats.in_slow_tot - a_miss;
                fib_result res{};
                // The general resolution is called inside an RCU read section, since its result
                // points into the live tables without holding references.
                rcu_read_lock();
                const u32 b_miss = rt_cache_stats.in_slow_tot;
                const int eb = ip_route_input_resolve(b, pk.dst, pk.src, 0, dev, &res);
                const u32 made_b = rt_cache_stats.in_slow_tot - b_miss;
                rcu_read_unlock();
                EXPECT_EQ(ea, eb);
                EXPECT_EQ(made_a, made_b) << "routes made rather than found";
                EXPECT_EQ(IPCB(a)->flags, IPCB(b)->flags);
                const dst *da = skb_dst(a), *db = skb_dst(b);
                ASSERT_EQ(da == nullptr, db == nullptr);
                if (da) {
                    // A cached route is the same one; a route of a packet's own
                    // alike in what it does.
                    EXPECT_EQ(skb_dst_is_noref(a), skb_dst_is_noref(b));
                    // A borrowed route comes from a cache and must be the same object for both
                    // packets. Routes made for one packet differ in address and are compared by
                    // content.
                    if (skb_dst_is_noref(a)) {
                        EXPECT_EQ(da, db);
                    }
                    EXPECT_EQ(da->input, db->input);
                    // The cached forwarding route is shared across the settings, so the no-policy
                    // mark has to be set on each packet. Packets on rr1 are left out because
                    // setting 2 changes rr0 alone.
                    if (da->input == ip_forward_packet && !pk.on_rr1) {
                        EXPECT_EQ((IPCB(a)->flags & IPSKB_NOPOLICY) != 0, setting != 0);
                    }
                    EXPECT_EQ(da->dev, db->dev);
                    EXPECT_EQ(skb_rtable(a)->rt_type, skb_rtable(b)->rt_type);
                    EXPECT_EQ(skb_rtable(a)->rt_flags, skb_rtable(b)->rt_flags);
                }
                kfree_skb(a);
                kfree_skb(b);
            }
        }
    }
    // Put back here because TearDown does not reset the no-policy setting.
    ipv4_devconf_all(&init_net)->data[IPV4_DEVCONF_NOPOLICY - 1] = 0;
    in0->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 0;
}

TEST_F(RouteResolve, multipath_hash_follows_its_policy)
{
    net_namespace *net = &init_net;
    const u32 a = ip4(10, 0, 0, 1), b = ip4(10, 0, 0, 2);
    ipv4_flow_key fl{};
    fl.saddr = a;
    fl.daddr = b;
    const u32 by_flow = ipv4_multipath_flow_hash(net, &fl, nullptr, nullptr);
    // The hash is 31 bits wide: the top bit is clear.
    EXPECT_EQ(by_flow >> 31, 0u);
    // An ICMP error about a->b hashes like the flow it quotes.
    u8 icmp[28] = {3, 1};
    // The ICMP header takes 8 bytes and the quoted IP header follows it, so the quoted source is
    // at 8 + 12 and the quoted destination at 8 + 16.
    icmp[8] = 0x45;
    memcpy(icmp + 8 + 12, &a, 4);
    memcpy(icmp + 8 + 16, &b, 4);
    skbuff *skb = ip_packet(ip4(172, 16, 0, 9), ip4(10, 0, 0, 1), 1, d0, icmp, sizeof icmp);
    EXPECT_EQ(ipv4_multipath_flow_hash(net, nullptr, skb, nullptr), by_flow);
    // An echo request is hashed on its own addresses.
    skb->data[20] = 8;
    // Byte 20 of the packet is the ICMP type, just after the IP header. With type 8 the payload is
    // no longer read as a quoted packet and the outer addresses count.
    EXPECT_NE(ipv4_multipath_flow_hash(net, nullptr, skb, nullptr), by_flow);
    // A caller's hash is mixed in.
    fl.flowi4_multipath_hash = 12345;
    EXPECT_NE(ipv4_multipath_flow_hash(net, &fl, nullptr, nullptr), by_flow);
    // Layer 4 with a layer-4 receive hash: that hash, shifted.
    rt_net(net)->sysctl_fib_multipath_hash_policy = 1;
    // The hash is set by hand and marked as covering layer 4, so it is used without looking into
    // the packet: 0xdeadbeef shifted right by one is 0x6f56df77, which again keeps the top bit
    // clear.
    skb->hash = 0xdeadbeef;
    skb->hash_l4 = 1;
    EXPECT_EQ(ipv4_multipath_flow_hash(net, nullptr, skb, nullptr), 0xdeadbeefu >> 1);
    // Layer 4 on flows: ports change the hash.
    ipv4_flow_key f1{}, f2{};
    f1.saddr = f2.saddr = a;
    f1.daddr = f2.daddr = b;
    // The two flows differ in the source port alone, so a different hash must come from the port.
    f1.flowi4_proto = f2.flowi4_proto = 17;
    f1.uli.ports.sport = cpu_to_be16(1000);
    f2.uli.ports.sport = cpu_to_be16(1001);
    EXPECT_NE(ipv4_multipath_flow_hash(net, &f1, nullptr, nullptr), ipv4_multipath_flow_hash(net, &f2, nullptr, nullptr));
    kfree_skb(skb);
}

TEST_F(RouteResolve, route_mtu_and_advertised_mss_rules)
{
    add_route(ip4(10, 40, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 1, 254));
    ipv4_route *rt = output(ip4(10, 40, 0, 1));
    ASSERT_FALSE(IS_ERR(rt));
    // With no metric and nothing learned, the MTU is the device's 1500. The advertised segment
    // size is that less 40 bytes for the IP and TCP headers, 1460.
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 1500u);
    EXPECT_EQ(ipv4_route_default_advmss(&rt->dst), 1460u);
    // A locked MTU through a gateway falls to 576.
    rt->rt_mtu_locked = 1;
    // The fall to 576 needs the lock, a gateway and a device MTU above 576; the device's 1500 is
    // then set aside.
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 576u);
    rt->rt_mtu_locked = 0;
    // A learned PMTU applies until it expires.
    seam_jiffies_set(1000);
    // The learned value holds while the clock is before the expiry. At 1000 it gives 1400; at
    // 1100, the expiry itself, it is already over and the device's 1500 is back.
    rt->rt_pmtu = 1400;
    rt->dst.expires = 1100;
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 1400u);
    seam_jiffies_set(1100);
    EXPECT_EQ(ipv4_route_mtu(&rt->dst), 1500u);
    // The route is cached in the next hop and outlives this reference, so the values written into
    // it by hand are cleared again.
    rt->rt_pmtu = 0;
    rt->dst.expires = 0;
    d0->mtu = 65535;
    // The largest IPv4 packet, 65535 bytes, less the 40 bytes of headers.
    EXPECT_EQ(ipv4_route_default_advmss(&rt->dst), 65495u);
    d0->mtu = 1500;
    ip_rt_put(rt);
}

TEST_F(RouteResolve, identifiers_are_consecutive_within_a_tick_and_jump_after_a_pause)
{
    seam_jiffies_set(5000);
    const u32 h = 0x1234;
    (void)ip_idents_reserve(h, 1);
    // The reservation just before this one brought the slot up to the present tick, so from here
    // on no pause is seen and the numbers run on one by one.
    const u32 a = ip_idents_reserve(h, 1);
    const u32 b = ip_idents_reserve(h, 1);
    EXPECT_EQ(b, a + 1);
    // A reservation of several returns the first number of the block, so the next caller starts
    // four further on.
    const u32 c = ip_idents_reserve(h, 4);
    EXPECT_EQ(c, b + 1);
    const u32 d = ip_idents_reserve(h, 1);
    EXPECT_EQ(d, c + 4);
    for (u32 k : {1u, 7u, 100u}) {
        const u32 before = ip_idents_reserve(h, 1);
        seam_jiffies_advance(k);
        const u32 after = ip_idents_reserve(h, 1);
        // After k ticks the step is a random number below k, plus 1 for the earlier reservation,
        // so the difference lies between 1 and k. For k = 1 it is exactly 1. Unsigned subtraction
        // keeps this right if the counter wraps.
        EXPECT_GE(after - before, 1u);
        EXPECT_LE(after - before, k);
    }
    // The header gets the low 16 bits in network order; the namespace key
    // is filled on first use and then kept.
    u8 iph[20] = {0x45};
    __ip_select_ident(&init_net, iph, 1);
    // A copy of the key is taken after the first call has filled it, to show that the second call
    // does not draw a new one.
    const siphash_key k1 = rt_net(&init_net)->ip_id_key;
    __ip_select_ident(&init_net, iph, 1);
    EXPECT_EQ(rt_net(&init_net)->ip_id_key_state, 2u);
    EXPECT_EQ(rt_net(&init_net)->ip_id_key.k0, k1.k0);
    EXPECT_GE(ip_idents_slots(), 2048u);
    EXPECT_LE(ip_idents_slots(), 262144u);
    // The identifier is the first of the slot the key's hash of destination,
    // source and protocol picks: with the key being filled and once filled.
    rt_net_state *rn = rt_net(&init_net);
    // The identifier the header's slot handed out last: in the same tick the
    // slot's next follows at once.
    auto identifier_taken = [&](const u8 *h) {
        // The addresses are copied out bytewise, so the header may lie at any alignment. The hash
        // picks the slot, a further reservation gives the slot's next number, and one less is what
        // the header got. This holds only while the clock stands still, and each use takes a
        // number itself. The cast keeps the low 16 bits, so a next number of 0 gives 65535.
        u32 daddr, saddr;
        memcpy(&daddr, h + 16, 4);
        memcpy(&saddr, h + 12, 4);
        const u32 hash = (u32)siphash_3u32(daddr, saddr, h[9], &rn->ip_id_key);
        return (u16)(ip_idents_reserve(hash, 1) - 1);
    };
    for (const bool fill : {true, false}) {
        SCOPED_TRACE(fill ? "key filled by the call" : "key filled before");
        // Setting the state back to 0 and clearing the key makes the coming call fill it; the
        // second round then works with that same key.
        if (fill) {
            rn->ip_id_key_state = 0;
            rn->ip_id_key = {};
        }
        u8 hdr[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 1, 5, 10, 30, 0, 1};
        __ip_select_ident(&init_net, hdr, 1);
        ASSERT_EQ(rn->ip_id_key_state, 2u);
        EXPECT_NE(rn->ip_id_key.k0 | rn->ip_id_key.k1, 0u);
        // The identifier is in bytes 4 and 5, high byte first.
        EXPECT_EQ((u16)(hdr[4] << 8 | hdr[5]), identifier_taken(hdr));
    }
    // A header at an odd address hashes the same addresses: its identifier
    // is the same slot's next, and no byte but the identifier's changes.
    alignas(4) u8 buf[24] = {};
    // The buffer is aligned to 4, so one byte in is certain to be an odd address. The header takes
    // bytes 1 to 20, with a spare byte on either side to show a write outside it.
    u8 *odd = buf + 1;
    const u8 hdr[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 6, 0, 0, 10, 1, 2, 3, 172, 16, 9, 8};
    memcpy(odd, hdr, sizeof hdr);
    __ip_select_ident(&init_net, odd, 1);
    // The slot is looked up from the aligned copy of the same header. The numbers agree only if
    // the call hashed the same addresses and protocol from the odd address.
    EXPECT_EQ((u16)(odd[4] << 8 | odd[5]), identifier_taken(hdr));
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[21], 0);
    for (unsigned i = 0; i < sizeof hdr; i++) {
        if (i != 4 && i != 5) {
            EXPECT_EQ(odd[i], hdr[i]) << i;
        }
    }
}

// After a pause of k ticks the slot's counter jumps by the random step
// (draw * k) >> 32 on top of the segments, once: a second reservation in
// the same tick takes no step and draws nothing.
TEST_F(RouteResolve, an_identifier_after_a_pause_takes_the_drawn_step_once)
{
    // Each row forces one random draw. The last gives (0x40000000 * 1000) >> 32 = 250, so its
    // first identifier is 251 past the one before.
    const struct {
        u32 draw, ticks;
        int segs;
    } cases[] = {
        {0x80000000u, 10, 1},  // half the elapsed ticks: 5
        {0xffffffffu, 100, 3}, // just under the elapsed ticks: 99
        {0x00000001u, 50, 1},  // rounds down to no step
        {0x40000000u, 1000, 2},
    };
    const u32 h = 0x5a5a;
    seam_jiffies_set(9000);
    (void)ip_idents_reserve(h, 1);
    seam_key_random = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.draw);
        const u32 before = ip_idents_reserve(h, 1);
        seam_jiffies_advance(c.ticks);
        // One draw is queued, and the check that none is left proves the reservation took it.
        seam_random_force(&c.draw, 1);
        const u32 first = ip_idents_reserve(h, c.segs);
        EXPECT_EQ(seam_random_forced_left(), 0u);
        // The product needs up to 64 bits, so the draw is widened before multiplying; in 32 bits
        // the upper half, which is the step, would be lost.
        const u32 step = (u32)(((u64)c.draw * c.ticks) >> 32);
        EXPECT_EQ(first - before, 1u + step);
        // The same tick: consecutive, and no draw taken.
        const u32 zero = 0;
        // A draw is queued that nobody should take. It must still be there after a reservation in
        // the same tick, and is then removed so that the next case starts with an empty queue.
        seam_random_force(&zero, 1);
        EXPECT_EQ(ip_idents_reserve(h, 1), first + (u32)c.segs);
        EXPECT_EQ(seam_random_forced_left(), 1u);
        seam_random_force(nullptr, 0);
    }
    seam_key_random = false;
}

// The get-route request through its handler, as routing netlink calls it.
class RouteGet : public RouteResolve {
public:
    // Builds a request from the header and 4-byte attributes, sends it through the handler and
    // returns the handler's error. The handler's message, or an empty string if it gave none, goes
    // to msg. A reply is left in the netlink log for reply_hdr and reply_attr.
    int get(const rtmsg &h, const std::vector<std::pair<int, u32>> &attrs, std::string *msg = nullptr)
    {
        std::vector<u8> body(sizeof(rtmsg));
        memcpy(body.data(), &h, sizeof h);
        for (const auto &[type, v] : attrs) {
            const size_t at = body.size();
            // Each attribute takes 8 bytes, 4 of header and 4 of value. The pointer is taken after
            // the resize, because growing the vector may move its storage.
            body.resize(at + (size_t)nla_total_size(4));
            auto *nla = reinterpret_cast<netlink_attribute *>(body.data() + at);
            nla->type = (u16)type;
            nla->len = (u16)nla_attr_size(4);
            memcpy(nla_data(nla), &v, 4);
        }
        skbuff *skb = alloc_skb((unsigned int)(NLMSG_HDRLEN + body.size() + 64), GFP_KERNEL);
        // Socket and port tell the handler whom to answer; a test checks that the reply is
        // addressed to 77.
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        auto *nh = static_cast<nlmsghdr *>(skb_put(skb, (unsigned int)(NLMSG_HDRLEN + body.size())));
        memset(nh, 0, NLMSG_HDRLEN);
        memcpy(nlmsg_data(nh), body.data(), body.size());
        nh->nlmsg_len = skb->len;
        nh->nlmsg_type = 26;
        nh->nlmsg_flags = NLM_F_REQUEST;
        nh->nlmsg_seq = 4;
        netlink_ack_info ack;
        // Reset for each request, so the count afterwards is this request's replies alone and its
        // reply is in slot 0.
        seam_rtnl_sent_count = 0;
        const int err = inet_route_get_request(skb, nh, &ack);
        if (msg)
            *msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    // Looks in the first logged reply and returns null if the attribute is missing. The pointer
    // leads into the log, so it has to be read again after another request.
    const netlink_attribute *reply_attr(int type)
    {
        const auto *nh = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
        return nla_find(nlmsg_attrdata(nh, sizeof(rtmsg)), nlmsg_attrlen(nh, sizeof(rtmsg)), type);
    }
    const rtmsg *reply_hdr()
    {
        return static_cast<const rtmsg *>(nlmsg_data(reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes)));
    }
    void TearDown() override
    {
        // The switch is global and has to go back even when a test ended early on a failed
        // assertion, so it is reset here and not in the tests.
        seam_rtnl_strict = false;
        RouteResolve::TearDown();
    }
};

TEST_F(RouteGet, strict_requests_name_what_is_wrong)
{
    seam_rtnl_strict = true;
    rtmsg h{};
    h.rtm_family = AF_INET;
    std::string msg;
    // The same header is used throughout. Each step corrects the value refused before it and
    // introduces one new mistake, so each message can be put down to a single cause.
    h.rtm_dst_len = 24;
    EXPECT_EQ(get(h, {{RTA_DST, ip4(192, 168, 2, 9)}}, &msg), -EINVAL);
    EXPECT_EQ(msg, "ipv4: Invalid values in header for route get request");
    h.rtm_dst_len = 32;
    EXPECT_EQ(get(h, {{RTA_DST, ip4(192, 168, 2, 9)}, {RTA_GATEWAY, ip4(192, 168, 2, 1)}}, &msg), -EINVAL);
    EXPECT_EQ(msg, "ipv4: Unsupported attribute in route get request");
    h.rtm_flags = 0x4;
    EXPECT_EQ(get(h, {{RTA_DST, ip4(192, 168, 2, 9)}}, &msg), -EINVAL);
    EXPECT_EQ(msg, "ipv4: Unsupported rtm_flags for route get request");
    h.rtm_flags = 0;
    // A source is given while its prefix length says 0. Both lengths must be 32 when their address
    // is present, as the query is about single hosts.
    h.rtm_src_len = 0;
    EXPECT_EQ(get(h, {{RTA_DST, ip4(192, 168, 2, 9)}, {RTA_SRC, ip4(192, 168, 2, 1)}}, &msg), -EINVAL);
    EXPECT_EQ(msg, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
    // None of the refused requests may have produced a reply.
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    // Without strict checking the same gateway attribute is ignored.
    seam_rtnl_strict = false;
    // The 24-bit destination length that strict checking refused at the start passes now as well.
    h.rtm_dst_len = 24;
    EXPECT_EQ(get(h, {{RTA_DST, ip4(192, 168, 2, 9)}, {RTA_GATEWAY, ip4(192, 168, 2, 1)}}, &msg), 0) << msg;
    EXPECT_EQ(seam_rtnl_sent_count, 1);
}

TEST_F(RouteGet, output_reply_through_a_gateway_carries_it_and_the_cloned_flag)
{
    add_route(ip4(10, 50, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 2, 254));
    rtmsg h{};
    h.rtm_family = AF_INET;
    h.rtm_dst_len = 32;
    ASSERT_EQ(get(h, {{RTA_DST, ip4(10, 50, 1, 2)}}), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].kind, 1);
    EXPECT_EQ(seam_rtnl_log[0].pid, 77u);
    const rtmsg *r = reply_hdr();
    EXPECT_EQ(r->rtm_type, RTN_UNICAST);
    // The reply describes the route resolved for one host, so the length is 32 and the cloned flag
    // is set, even though the entry that matched is a /16.
    EXPECT_EQ(r->rtm_dst_len, 32);
    EXPECT_EQ(r->rtm_table, RT_TABLE_MAIN);
    EXPECT_NE(r->rtm_flags & RTM_F_CLONED, 0u);
    const netlink_attribute *gw = reply_attr(RTA_GATEWAY);
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(nla_get_u32(gw), ip4(192, 168, 2, 254));
    const netlink_attribute *oif = reply_attr(RTA_OIF);
    ASSERT_NE(oif, nullptr);
    EXPECT_EQ((int)nla_get_u32(oif), d1->ifindex);
    const netlink_attribute *pref = reply_attr(RTA_PREFSRC);
    ASSERT_NE(pref, nullptr);
    // The request named no source; the reply gives the one the kernel would choose, rr1's address.
    EXPECT_EQ(nla_get_u32(pref), ip4(192, 168, 2, 1));
    EXPECT_NE(reply_attr(RTA_CACHEINFO), nullptr);
    // The matched entry instead of the route.
    h.rtm_flags = 0x2000;
    ASSERT_EQ(get(h, {{RTA_DST, ip4(10, 50, 1, 2)}}), 0);
    // Now the reply describes the table entry itself, with its own prefix length of 16 and without
    // the cloned flag.
    EXPECT_EQ(reply_hdr()->rtm_dst_len, 16);
    EXPECT_EQ(reply_hdr()->rtm_flags & RTM_F_CLONED, 0u);
}

TEST_F(RouteGet, input_queries_answer_as_a_packet_would_be_routed)
{
    rtmsg h{};
    h.rtm_family = AF_INET;
    h.rtm_dst_len = 32;
    h.rtm_src_len = 32;
    // Naming an input interface turns the request into an input query. It is answered from rr0's
    // point of view, so a loopback destination is as martian here as in a real packet.
    EXPECT_EQ(get(h, {{RTA_DST, ip4(127, 0, 0, 1)}, {RTA_SRC, ip4(192, 168, 1, 5)}, {RTA_IIF, (u32)d0->ifindex}}),
              -EINVAL);
    // For a real packet the resolution returns 0 and stores the error in the route. The query has
    // no packet to pass on, so it returns that error to the caller.
    EXPECT_EQ(get(h, {{RTA_DST, ip4(10, 99, 0, 1)}, {RTA_SRC, ip4(192, 168, 1, 5)}, {RTA_IIF, (u32)d0->ifindex}}),
              -EHOSTUNREACH);
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    EXPECT_EQ(get(h, {{RTA_DST, ip4(10, 99, 0, 1)}, {RTA_SRC, ip4(192, 168, 1, 5)}, {RTA_IIF, (u32)d0->ifindex}}),
              -ENETUNREACH);
    EXPECT_EQ(get(h, {{RTA_DST, ip4(10, 99, 0, 1)}, {RTA_IIF, 4242}}), -ENODEV);
    // Limited broadcast from nowhere: a broadcast local route.
    ASSERT_EQ(get(h, {{RTA_DST, 0xffffffffu}, {RTA_SRC, 0}, {RTA_IIF, (u32)d0->ifindex}}), 0);
    EXPECT_EQ(reply_hdr()->rtm_type, RTN_BROADCAST);
    EXPECT_NE(reply_hdr()->rtm_flags & RTCF_BROADCAST, 0u);
    const netlink_attribute *iif = reply_attr(RTA_IIF);
    ASSERT_NE(iif, nullptr);
    EXPECT_EQ((int)nla_get_u32(iif), d0->ifindex);
    // With the FIB-match flag that broadcast has no entry to describe.
    h.rtm_flags = 0x2000;
    EXPECT_EQ(get(h, {{RTA_DST, 0xffffffffu}, {RTA_SRC, 0}, {RTA_IIF, (u32)d0->ifindex}}), -EHOSTUNREACH);
}

} // namespace

// The requests iproute2's ip sent in the emulator (tools/record-netlink.py)
// replayed in order on a device of the same name: every one gets the
// answer the guest gave it, dumps included.
class RecordedRequests : public RouteResolve {
public:
    using request = recorded_request;
    // The loaded requests, together with what is needed to translate their interface indexes.
    recorded_requests rec;

    // Translates an interface name from the recording to an index here. The recorded "lo" is the
    // fixture's loopback, which is registered under another name. An unknown name gives 0, which
    // means no device.
    int host_index(const std::string &name)
    {
        net_device *dev = name == "lo" ? lo : __dev_get_by_name(&init_net, name.c_str());
        return dev ? dev->ifindex : 0;
    }
    // Sends one recorded request to the handler for its type and returns the result; the caller
    // holds the RTNL lock. Types with a dump handler set dumpit and are run after the switch, and
    // a type not listed gives -EOPNOTSUPP.
    int run(const request &r)
    {
        skbuff *skb = recorded_skb(r, &ksk);
        auto *nh = reinterpret_cast<nlmsghdr *>(skb->data);
        netlink_ack_info ack;
        int err = -EOPNOTSUPP;
        // The dump flag is made of more than one bit, so the whole mask is compared; a request
        // with just one of those bits set is not a dump.
        const bool dump = (nh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
        rtnl_dumpit_func dumpit = nullptr;
        switch (nh->nlmsg_type) {
        case RTM_NEWADDR:
            err = inet_addr_new_request(skb, nh, &ack);
            break;
        case RTM_DELADDR:
            err = inet_addr_del_request(skb, nh, &ack);
            break;
        case RTM_GETADDR:
            dumpit = inet_addr_dump_request;
            break;
        case RTM_NEWROUTE:
            err = fib_route_msg_add(skb, nh, &ack);
            break;
        case RTM_DELROUTE:
            err = fib_route_msg_delete(skb, nh, &ack);
            break;
        case RTM_GETROUTE:
            if (dump)
                dumpit = fib_route_dump_all;
            else
                err = inet_route_get_request(skb, nh, &ack);
            break;
        case RTM_NEWRULE:
            err = fib_nl_newrule(skb, nh, &ack);
            break;
        case RTM_DELRULE:
            err = fib_nl_delrule(skb, nh, &ack);
            break;
        case RTM_GETRULE:
            // The rule dump is fetched from the handlers registered with routing netlink, whereas
            // the other dumps are named directly.
            dumpit = seam_rtnl_dumpit(0, RTM_GETRULE);
            break;
        case RTM_GETNETCONF:
            if (dump)
                dumpit = ipv4_netconf_dump;
            else
                err = ipv4_netconf_get(skb, nh, &ack);
            break;
        }
        if (dumpit)
            err = recorded_dump(dumpit, skb, &ksk, false);
        // The packet merely borrowed the fixture's socket, so the pointer is taken out before the
        // packet is freed.
        skb->sk = nullptr;
        kfree_skb(skb);
        return err;
    }
};

TEST_F(RecordedRequests, ip_addresses_routes_rules_netconf_and_route_queries_answer_as_in_the_guest)
{
    rec.load("ipv4_requests.nl");
    // Guards against a recording that is missing or cut short, with which the loop below would
    // pass without testing much.
    ASSERT_GE(rec.requests.size(), 40u);
    // The scenario's link, up and without addresses, as `ip link add` left it.
    net_device *k0 = alloc_netdev_mqs(0, "k0", NET_NAME_USER, fib_fixture_setup, 1, 1);
    k0->nd_net = &init_net;
    rtnl_lock();
    ASSERT_EQ(register_netdevice(k0), 0);
    ASSERT_EQ(dev_change_flags(k0, k0->flags | IFF_UP, nullptr), 0);
    rtnl_unlock();
    // In the list, the link is removed by TearDown like the fixture's own devices.
    devs.push_back(k0);
    std::set<std::string> refused;
    for (request &r : rec.requests) {
        // Interface indexes in the recording are those of the guest. They are rewritten in the
        // request through the interface names before it is sent.
        rec.map_indexes(r, [this](const std::string &n) { return host_index(n); });
        seam_rtnl_sent_count = 0;
        rtnl_lock();
        // The order matters: later requests act on the addresses, routes and rules that earlier
        // ones added or removed, so one wrong answer may lead to others after it.
        const int err = run(r);
        rtnl_unlock();
        EXPECT_EQ(err, r.expected) << r.command;
        // Commands that were refused in the guest are collected in a set, so a command repeated in
        // the recording counts once.
        if (r.expected)
            refused.insert(r.command);
    }
    // The scenario meets its refusals: a duplicate address, a scope
    // mismatch, a bad prefix, an unknown algorithm, a bad TOS, no route.
    EXPECT_GE(refused.size(), 8u);
    // It ends flushing table 1000 and the link's addresses.
    fib_table *t1000 = fib_table_by_id(&init_net, 1000);
    // The table may be gone altogether or still exist with an empty trie; either counts as
    // flushed.
    EXPECT_TRUE(!t1000 || !t1000->tb_trie->kv.tnode[0]);
    EXPECT_EQ(__in_dev_get_rtnl(k0)->ifa_list, nullptr);
    // The rules it left go with the suite's routing state.
}

// Losing the carrier marks the next hops through the device "linkdown" in
// a route dump (and the carrier's return clears it); the routes stay.
TEST_F(RouteResolve, carrier_loss_shows_linkdown_in_the_route_dump)
{
    add_route(ip4(10, 50, 0, 0), 16, RTN_UNICAST, ip4(192, 168, 1, 254));
    // Dumps the routes and returns the flags of the main-table entry with this prefix, or -1 if it
    // is not there. An expected 0 therefore says both that the route exists and that it carries no
    // flags.
    auto dump_flags = [&](u32 dst, u8 len) {
        rtmsg q{};
        q.rtm_family = AF_INET;
        skbuff *req = alloc_skb(NLMSG_HDRLEN + sizeof q, GFP_KERNEL);
        req->sk = &ksk;
        auto *nh = static_cast<nlmsghdr *>(skb_put(req, NLMSG_HDRLEN + sizeof q));
        memset(nh, 0, NLMSG_HDRLEN);
        memcpy(nlmsg_data(nh), &q, sizeof q);
        nh->nlmsg_len = req->len;
        nh->nlmsg_type = RTM_GETROUTE;
        nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // The callback keeps the dump's position from one round to the next, so it is made once,
        // outside the loop.
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nh;
        long found = -1;
        // Each round fills a fresh 4096-byte buffer, and the dump ends when the handler returns 0
        // or an error. The limit of 16 stops a dump that would go on without end.
        for (int round = 0; round < 16; round++) {
            skbuff *out = alloc_skb(4096, GFP_KERNEL);
            out->sk = &ksk;
            rtnl_lock();
            const int ret = fib_route_dump_all(out, &cb);
            rtnl_unlock();
            for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len;) {
                const auto *h = reinterpret_cast<const nlmsghdr *>(out->data + off);
                const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(h));
                const netlink_attribute *a = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_DST);
                // An entry without a destination attribute, such as a default route, is skipped
                // before its value is read.
                if (rtm->rtm_table == RT_TABLE_MAIN && rtm->rtm_dst_len == len && a && nla_get_u32(a) == dst)
                    found = rtm->rtm_flags;
                // Messages are padded to the netlink alignment, so the aligned length leads to the
                // next one.
                off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
            }
            out->sk = nullptr;
            kfree_skb(out);
            if (ret <= 0)
                break;
        }
        if (cb.done)
            (void)cb.done(&cb);
        req->sk = nullptr;
        kfree_skb(req);
        return found;
    };
    ASSERT_EQ(dump_flags(ip4(10, 50, 0, 0), 16), 0);
    // The link watch sets the operating state and tells the listeners.
    netif_carrier_off(d0);
    // A carrier change is queued as a link event and does not show in the routes until the queue
    // is run, so the flush has to come before the dump.
    linkwatch_flush_events();
    EXPECT_EQ(dump_flags(ip4(10, 50, 0, 0), 16), (long)RTNH_F_LINKDOWN);
    // The connected route of rr0 is marked too, not just the gateway route the test added.
    EXPECT_EQ(dump_flags(ip4(192, 168, 1, 0), 24), (long)RTNH_F_LINKDOWN);
    EXPECT_EQ(dump_flags(ip4(192, 168, 2, 0), 24), 0) << "another device's route";
    netif_carrier_on(d0);
    linkwatch_flush_events();
    EXPECT_EQ(dump_flags(ip4(10, 50, 0, 0), 16), 0);
}

namespace {

// The forwarding lookup a program makes: a route through a gateway, what
// stops it (forwarding off, no neighbour, reject routes, the MTU) and the
// argument refusals.
TEST_F(RouteResolve, program_forwarding_lookup_fills_the_next_hop)
{
    const u32 gw = ip4(192, 168, 2, 254);
    // The metric of 7 is given so that it can be recognised in the program's record later on.
    add_route(ip4(10, 0, 0, 0), 8, RTN_UNICAST, gw, d1, 7);
    add_route(ip4(10, 1, 0, 0), 16, RTN_UNREACHABLE);
    add_route(ip4(10, 2, 0, 0), 16, RTN_PROHIBIT);
    add_route(ip4(10, 3, 0, 0), 16, RTN_BLACKHOLE);
    skbuff *skb = ip_packet(ip4(192, 168, 1, 5), ip4(10, 9, 0, 1), 17, d0);
    // The lookup writes its results into the record, replacing the destination among others, so
    // each lookup starts from a new one. A length of 0 means that no packet length is given to
    // check.
    auto rec = [&](u32 dst, u16 tot_len = 0) {
        bpf_fib_lookup p{};
        p.family = 2;
        p.l4_protocol = 17;
        p.ifindex = (u32)d0->ifindex;
        p.ipv4_src = ip4(192, 168, 1, 5);
        p.ipv4_dst = dst;
        p.tot_len = tot_len;
        return p;
    };
    bpf_fib_lookup p = rec(ip4(10, 9, 0, 1));
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_FWD_DISABLED);
    // The record is 64 bytes long, so 63 is too short. An ifindex of 0 in this table leaves rr0 in
    // place. Forwarding is still off here, so these answers also show that the arguments are
    // checked before the forwarding setting.
    struct {
        const char *what;
        u32 plen;
        u64 flags;
        u8 family;
        u32 ifindex;
        long ret;
    } refusals[] = {
        {"short record", 63, 0, 2, 0, -EINVAL},   {"flags", 64, 4, 2, 0, -EINVAL},
        {"family", 64, 0, 3, 0, -EAFNOSUPPORT}, {"no device", 64, 0, 2, 0x7fff, -ENODEV},
    };
    for (const auto &r : refusals) {
        p = rec(ip4(10, 9, 0, 1));
        p.family = r.family;
        if (r.ifindex)
            p.ifindex = r.ifindex;
        EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, r.plen, r.flags), r.ret) << r.what;
    }

    set_all(IPV4_DEVCONF_FORWARDING, 1);
    p = rec(ip4(10, 9, 0, 1));
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_NO_NEIGH);
    // The next hop is filled in even though no neighbour is known: the device, gateway and metric
    // are valid and just the link addresses are missing.
    EXPECT_EQ(p.ifindex, (u32)d1->ifindex);
    EXPECT_EQ(p.ipv4_dst, gw) << "the gateway replaces the destination";
    EXPECT_EQ(p.rt_metric, 7u);

    // The entry is made by hand with a reference for the test, and its address and state are
    // written directly, since no ARP reply will come on this device.
    neighbour *n = __neigh_create(&arp_tbl, &gw, d1, true);
    ASSERT_FALSE(IS_ERR(n));
    const u8 mac[6] = {0x02, 0, 0, 0, 0x12, 0x34};
    memcpy(n->ha, mac, 6);
    n->nud_state = NUD_REACHABLE;
    // Gives rr1 an address of its own, so that the source address in the record can be told apart
    // from one left at the default.
    d1->dev_addr[5] = 0x77;
    p = rec(ip4(10, 9, 0, 1));
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, BPF_FIB_LOOKUP_DIRECT), BPF_FIB_LKUP_RET_SUCCESS);
    EXPECT_EQ(std::vector<u8>(p.dmac, p.dmac + 6), std::vector<u8>(mac, mac + 6));
    EXPECT_EQ(std::vector<u8>(p.smac, p.smac + 6), std::vector<u8>(d1->dev_addr, d1->dev_addr + 6));
    n->nud_state = NUD_FAILED;
    p = rec(ip4(10, 9, 0, 1));
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_NO_NEIGH) << "a failed entry is not usable";
    // A stale entry is still usable, and the successful lookup at a length of 1500 below depends
    // on it. The test's reference is dropped here while the neighbour table keeps the entry.
    n->nud_state = NUD_STALE;
    neigh_release(n);

    // The MTU is checked against a given length.
    p = rec(ip4(10, 9, 0, 1), 1501);
    // One byte above the device's 1500 is too long, and exactly 1500 passes.
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_FRAG_NEEDED);
    EXPECT_EQ(p.tot_len, 1500) << "the route's MTU comes back";
    p = rec(ip4(10, 9, 0, 1), 1500);
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_SUCCESS);

    // Reject routes each have a result of their own. An address without a route and one of the
    // host's own addresses both come back as not forwarded.
    struct {
        u32 dst;
        long ret;
    } results[] = {
        {ip4(10, 1, 0, 1), BPF_FIB_LKUP_RET_UNREACHABLE},
        {ip4(10, 2, 0, 1), BPF_FIB_LKUP_RET_PROHIBIT},
        {ip4(10, 3, 0, 1), BPF_FIB_LKUP_RET_BLACKHOLE},
        {ip4(172, 16, 0, 1), BPF_FIB_LKUP_RET_NOT_FWDED},
        {ip4(192, 168, 1, 1), BPF_FIB_LKUP_RET_NOT_FWDED}, // local
    };
    for (const auto &r : results) {
        p = rec(r.dst);
        EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), r.ret) << std::hex << be32_to_cpu(r.dst);
    }
    kfree_skb(skb);
}

// The MTU a forwarding lookup offers: the route's metric where the
// forwarding rules take it, a learned path MTU, the device's.
TEST_F(RouteResolve, lookup_mtu_takes_metric_exception_or_device_by_the_forwarding_rules)
{
    // The route entry and next hop are built on the stack and are in no table, so each case can
    // set the metric, lock and exception freely without disturbing live routes.
    u32 metrics[RTAX_MAX] = {};
    fib_info fi{};
    fi.fib_metrics = metrics;
    fib_nh_common nhc{};
    nhc.nhc_dev = d1;
    nhc.nhc_family = AF_INET;
    fib_result res{};
    res.fi = &fi;
    res.nhc = &nhc;
    const __be32 dst = ip4(10, 9, 0, 1);
    // The namespace's IPv4 settings, for "ip_forward_use_pmtu".
    ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
    // A reference to the live setting, which exists from the registration just above until the
    // subsystem is unregistered at the end.
    u8 &use_pmtu = ipv4_net(&init_net)->sysctl_ip_fwd_use_pmtu;
    seam_jiffies_set(10000);
    enum { NONE, FRESH, EXPIRED };
    // A nonzero metric is taken if use_pmtu is set or the metric is locked. Otherwise an exception
    // that has not expired is used, and failing that the device's MTU, capped at 65535. The
    // encapsulation headroom is taken off last: 1300 locked with 50 of headroom gives 1250.
    const struct {
        const char *name;
        u8 use_pmtu;
        u32 metric;
        bool locked;
        int exception;
        unsigned int dev_mtu;
        u16 headroom;
        u32 want;
    } cases[] = {
        {"device", 0, 0, false, NONE, 1500, 0, 1500},
        {"unlocked metric left to the device", 0, 1450, false, NONE, 1500, 0, 1500},
        {"unlocked metric with use_pmtu", 1, 1450, false, NONE, 1500, 0, 1450},
        {"locked metric", 0, 1300, true, NONE, 1500, 0, 1300},
        {"use_pmtu without a metric", 1, 0, false, NONE, 1500, 0, 1500},
        {"fresh exception", 0, 0, false, FRESH, 1500, 0, 1400},
        {"exception under an unlocked metric", 0, 1450, false, FRESH, 1500, 0, 1400},
        {"metric over an exception with use_pmtu", 1, 1450, false, FRESH, 1500, 0, 1450},
        {"locked metric over an exception", 0, 1300, true, FRESH, 1500, 0, 1300},
        {"expired exception", 0, 0, false, EXPIRED, 1500, 0, 1500},
        {"device capped", 0, 0, false, NONE, 65536, 0, 65535},
        {"encapsulation headroom", 0, 0, false, NONE, 1500, 50, 1450},
        {"headroom under a locked metric", 0, 1300, true, NONE, 1500, 50, 1250},
    };
    const unsigned int saved_mtu = d1->mtu;
    for (const auto &c : cases) {
        use_pmtu = c.use_pmtu;
        metrics[RTAX_MTU - 1] = c.metric;
        // The lock is a bit mask with one bit per metric, kept in a metric slot of its own.
        metrics[RTAX_LOCK - 1] = c.locked ? 1u << RTAX_MTU : 0;
        d1->mtu = c.dev_mtu;
        // The exception teaches an MTU of 1400 for this one destination. A fresh one lasts 6000
        // ticks more; one that expires at the present tick already counts as over.
        if (c.exception != NONE)
            fnhe_update_or_create(&nhc, dst, 0, 1400, false, c.exception == FRESH ? jiffies + 6000 : jiffies);
        lwtunnel_state *lws = nullptr;
        if (c.headroom) {
            lws = lwtunnel_state_alloc(0);
            ASSERT_NE(lws, nullptr);
            // The headroom is counted for a tunnel that redirects output, so the flag is needed
            // for it to have any effect.
            lws->flags = LWTUNNEL_STATE_OUTPUT_REDIRECT;
            lws->headroom = c.headroom;
            nhc.nhc_lwtstate = lws;
        }
        rcu_read_lock();
        EXPECT_EQ(ip_fib_result_mtu(&res, dst), c.want) << c.name;
        // Another destination behind the same next hop learned nothing.
        if (c.exception == FRESH && !c.metric) {
            EXPECT_EQ(ip_fib_result_mtu(&res, ip4(10, 9, 0, 2)), c.dev_mtu) << c.name;
        }
        rcu_read_unlock();
        // The next hop lets go of the tunnel state before that is freed, so the next case does not
        // find a dangling pointer.
        nhc.nhc_lwtstate = nullptr;
        if (lws)
            lwtstate_free(lws);
        // The exception is removed, and its delayed free waited for, so that the next case starts
        // with a next hop that has learned nothing.
        fib_nh_exceptions_free(&nhc);
        rcu_barrier();
    }
    d1->mtu = saved_mtu;
    // Reset while the setting still exists: the reference is no longer valid once the subsystem is
    // unregistered.
    use_pmtu = 0;
    unregister_pernet_subsys(&ipv4_mib_ops);
}

// A learned path MTU reaches the program's lookup through the route.
TEST_F(RouteResolve, program_lookup_reports_a_learned_path_mtu)
{
    const u32 gw = ip4(192, 168, 2, 254);
    add_route(ip4(10, 0, 0, 0), 8, RTN_UNICAST, gw, d1, 7);
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    neighbour *n = __neigh_create(&arp_tbl, &gw, d1, true);
    ASSERT_FALSE(IS_ERR(n));
    n->nud_state = NUD_REACHABLE;
    skbuff *skb = ip_packet(ip4(192, 168, 1, 5), ip4(10, 9, 0, 1), 17, d0);
    auto rec = [&](u16 tot_len) {
        bpf_fib_lookup p{};
        p.family = 2;
        p.ifindex = (u32)d0->ifindex;
        p.ipv4_src = ip4(192, 168, 1, 5);
        p.ipv4_dst = ip4(10, 9, 0, 1);
        p.tot_len = tot_len;
        return p;
    };
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 9, 0, 1);
    fib_result res{};
    rcu_read_lock();
    ASSERT_EQ(fib_route_lookup(&init_net, &fl, &res, 0), 0);
    // The exception is put on the next hop in the live table, where the program's lookup will find
    // it by destination. The lookup result is borrowed, so this happens inside the RCU read
    // section.
    fnhe_update_or_create(res.nhc, fl.daddr, 0, 1400, false, jiffies + 6000);
    rcu_read_unlock();
    // A length of 1401 would fit the device's 1500, so the refusal and the 1400 reported must come
    // from the learned value. Exactly 1400 passes.
    bpf_fib_lookup p = rec(1401);
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_FRAG_NEEDED);
    EXPECT_EQ(p.tot_len, 1400);
    p = rec(1400);
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_SUCCESS);
    neigh_release(n);
    kfree_skb(skb);
}

// The IPv6 record through the real IPv6 tables: every result, a learned
// path MTU, both flags and the refusals.
TEST_F(RouteResolve, program_forwarding_lookup_of_ipv6_records)
{
    ip6_fib_host_start();
    ipv6_fake_nd_start();
    ipv6_fake_reset();
    const ipv6_stub_ops *saved_stub = ipv6_stub;
    // The program's lookup reaches IPv6 through this table of functions. It is pointed at the real
    // implementation here and put back at the end.
    ipv6_stub = &ipv6_stub_impl;
    net_namespace *net = &init_net;
    ipv6_fake_conf(d0);
    ipv6_fake_conf(d1)->idev.settings.mtu6 = 1500;
    // A length of -1 reads up to the end of the string, and a delimiter of -1 means there is none.
    auto a6 = [](const char *t) {
        addr6 a{};
        EXPECT_EQ(in6_pton(t, -1, a.data(), -1, nullptr), 1) << t;
        return a;
    };
    std::vector<std::pair<fib6_table *, fib6_info *>> routes;
    // Builds a route by hand and adds it to the given table's tree, without going through netlink.
    // Each one is noted with its table, because removing it needs that table's lock.
    auto route = [&](u32 table, const char *dst, int plen, u8 type, u32 flags, net_device *dev, const char *gw,
                     u32 metric) {
        fib6_table *tb = fib6_new_table(net, table);
        fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
        ASSERT_NE(rt, nullptr);
        rt->fib6_table = tb;
        const addr6 d = a6(dst);
        memcpy(rt->fib6_dst.addr, d.data(), 16);
        rt->fib6_dst.plen = plen;
        rt->fib6_metric = metric;
        rt->fib6_type = type;
        rt->fib6_flags = RTF_UP | flags;
        fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
        nhc->nhc_family = 10;
        nhc->nhc_weight = 1;
        nhc->nhc_dev = dev;
        if (gw) {
            const addr6 g = a6(gw);
            nhc->nhc_gw_family = 10;
            memcpy(nhc->nhc_gw.ipv6, g.data(), 16);
            rt->fib6_flags |= RTF_GATEWAY;
        }
        fib6_request_info info{};
        info.nl_net = net;
        netlink_ack_info ack{};
        // Bottom halves are turned off before the lock is taken and back on after it is released,
        // as the tree is also used from softirq context. The tree must be changed under this lock.
        local_bh_disable();
        spin_lock(&tb->tb6_lock);
        ASSERT_EQ(fib6_tree_add(&tb->tb6_root, rt, &info, &ack), 0);
        spin_unlock(&tb->tb6_lock);
        local_bh_enable();
        routes.push_back({tb, rt});
    };
    route(RT_TABLE_MAIN, "2001:db8:7::", 64, RTN_UNICAST, 0, d1, "fe80::2", 9);
    route(RT_TABLE_MAIN, "2001:db8:8::", 64, RTN_UNICAST, 0, d1, nullptr, 1024);
    route(RT_TABLE_MAIN, "2001:db8:b1::", 48, RTN_BLACKHOLE, RTF_REJECT, lo, nullptr, 1024);
    route(RT_TABLE_MAIN, "2001:db8:b2::", 48, RTN_UNREACHABLE, RTF_REJECT, lo, nullptr, 1024);
    route(RT_TABLE_MAIN, "2001:db8:b3::", 48, RTN_PROHIBIT, RTF_REJECT, lo, nullptr, 1024);
    route(RT_TABLE_LOCAL, "2001:db8::1", 128, RTN_LOCAL, RTF_LOCAL | RTF_NONEXTHOP, d0, nullptr, 0);
    route(RT_TABLE_MAIN, "2001:db8:6::", 64, RTN_UNICAST, 0, d1, "fe80::2", 1024);
    lwtunnel_state *lws = lwtunnel_state_alloc(0);
    ASSERT_NE(lws, nullptr);
    // Attaches the tunnel state to the route added last, 2001:db8:6::/64, so this line has to stay
    // directly behind that one.
    routes.back().second->fib6_nh[0].nh_common.nhc_lwtstate = lws;
    const addr6 gw = a6("fe80::2");
    neighbour *n = __neigh_create(&nd_tbl, gw.data(), d1, true);
    ASSERT_FALSE(IS_ERR(n));
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    memcpy(n->ha, mac, 6);
    n->nud_state = NUD_REACHABLE;
    d1->dev_addr[5] = 0x31;

    skbuff *skb = ip_packet(ip4(192, 168, 1, 5), ip4(10, 9, 0, 1), 17, d0);
    // The record names rr0 as the input device unless another is given.
    auto rec = [&](const char *dst, u16 tot_len = 0, net_device *dev = nullptr) {
        bpf_fib_lookup p{};
        p.family = 10;
        p.l4_protocol = 17;
        p.ifindex = (u32)(dev ? dev : d0)->ifindex;
        const addr6 s = a6("2001:db8::2"), d = a6(dst);
        memcpy(p.ipv6_src, s.data(), 16);
        memcpy(p.ipv6_dst, d.data(), 16);
        p.tot_len = tot_len;
        return p;
    };
    bpf_fib_lookup p = rec("2001:db8:7::1");
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_FWD_DISABLED);
    // IPv6 has its own forwarding setting per device, separate from the IPv4 ones set_all changes.
    ipv6_fake_conf(d0)->idev.settings.forwarding = 1;
    ipv6_fake_conf(d1)->idev.settings.forwarding = 1;

    for (u64 flags : std::initializer_list<u64>{0, BPF_FIB_LOOKUP_DIRECT, BPF_FIB_LOOKUP_OUTPUT}) {
        // With the output flag the device in the record is the one to send from, so rr1 is named;
        // for the other lookups it is the one the packet came in on.
        p = rec("2001:db8:7::1", 0, flags & BPF_FIB_LOOKUP_OUTPUT ? d1 : d0);
        EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, flags), BPF_FIB_LKUP_RET_SUCCESS) << flags;
        EXPECT_EQ(p.ifindex, (u32)d1->ifindex) << flags;
        EXPECT_EQ(p.rt_metric, 9u) << flags;
        EXPECT_EQ(memcmp(p.ipv6_dst, gw.data(), 16), 0) << flags;
        EXPECT_EQ(memcmp(p.dmac, mac, 6), 0) << flags;
        EXPECT_EQ(memcmp(p.smac, d1->dev_addr, 6), 0) << flags;
    }
    // The on-link route has no neighbour entry for 2001:db8:8::1, as just the gateway was given
    // one. The route with a tunnel state is refused as unsupported, although its gateway is known.
    const struct {
        const char *dst;
        long ret;
    } results[] = {
        {"2001:db8:8::1", BPF_FIB_LKUP_RET_NO_NEIGH},   {"2001:db8:b1::1", BPF_FIB_LKUP_RET_BLACKHOLE},
        {"2001:db8:b2::1", BPF_FIB_LKUP_RET_UNREACHABLE}, {"2001:db8:b3::1", BPF_FIB_LKUP_RET_PROHIBIT},
        {"2001:db8::1", BPF_FIB_LKUP_RET_NOT_FWDED},    {"2001:db8:6::1", BPF_FIB_LKUP_RET_UNSUPP_LWT},
    };
    for (const auto &r : results) {
        p = rec(r.dst);
        EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), r.ret) << r.dst;
    }
    // The MTU: the device's, then a learned one for one destination.
    p = rec("2001:db8:7::9", 1501);
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_FRAG_NEEDED);
    EXPECT_EQ(p.tot_len, 1500);
    ipv6_flow_key fl6{};
    const addr6 host = a6("2001:db8:7::9");
    memcpy(fl6.daddr, host.data(), 16);
    // Resolves a route for the one host to learn an MTU on. It is taken without a reference, so
    // there is none to drop afterwards.
    ipv6_route *copy = ip6_pol_route(net, fib6_get_table(net, RT_TABLE_MAIN), 0, &fl6, nullptr,
                                     RT6_LOOKUP_F_DST_NOREF);
    ASSERT_NE(copy, nullptr);
    ip6_pmtu_apply(copy, host.data(), nullptr, 1280, false);
    // 1300 lies between the learned 1280 and the device's 1500: it is too long for this host and
    // fits another in the same /64.
    p = rec("2001:db8:7::9", 1300);
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_FRAG_NEEDED);
    EXPECT_EQ(p.tot_len, 1280);
    p = rec("2001:db8:7::1", 1300);
    EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, 64, 0), BPF_FIB_LKUP_RET_SUCCESS) << "another destination";
    // Refused records leave everything as it was.
    for (auto [plen, flags] : {std::pair<u32, u64>{63, 0}, {64, 4}}) {
        p = rec("2001:db8:7::1");
        const bpf_fib_lookup before = p;
        EXPECT_EQ(bpf_skb_fib_lookup(skb, &p, plen, flags), -EINVAL);
        // A refusal must not touch the caller's record, so it is compared byte for byte with the
        // copy.
        EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
    }

    kfree_skb(skb);
    neigh_release(n);
    (void)neigh_ifdown(&nd_tbl, d1);
    for (auto &[tb, rt] : routes) {
        fib6_request_info info{};
        info.nl_net = net;
        // The learned MTU is an exception hanging from the route, so exceptions are flushed before
        // the route leaves the tree.
        fib6_route_exceptions_flush(rt);
        local_bh_disable();
        spin_lock(&tb->tb6_lock);
        EXPECT_EQ(fib6_tree_del(rt, &info), 0);
        spin_unlock(&tb->tb6_lock);
        local_bh_enable();
        // The device and tunnel pointers were stored without taking references, so they are
        // cleared before the release, which would otherwise try to drop them.
        rt->fib6_nh[0].nh_common.nhc_lwtstate = nullptr;
        rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
        fib6_info_release(rt);
    }
    // Freed once the last route that pointed at it has been released.
    lwtstate_free(lws);
    ipv6_stub = saved_stub;
    // Route copies hold the devices' IPv6 records until they are freed.
    ip6_fib_host_stop();
    // The devices' IPv6 records are detached only after the IPv6 routing state has stopped.
    ipv6_fake_attach(d0, false);
    ipv6_fake_attach(d1, false);
    ipv6_fake_reset();
}

} // namespace
