// Next-hop exceptions on fake devices: the bucket hash, the depth limit
// with least-recently-used eviction, expiry and the generation reset, the
// path-MTU rules (minimum clamp, no growth, no early refresh, lifetime),
// device MTU changes, received redirects and their checks, the redirect
// back-off of a router and the error routes' token bucket.
#include <array>
#include "fib_fixture.h"
#include "inetpeer_start.h"
#include "seam/seam_ipv4_rx.h"
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <morvu/net_utils.h>
#include <morvu/ratelimit.h>
#include <uapi/in.h>

namespace {

inline constexpr netdev_ops rx_lo_ops = {.ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop};
void rx_lo_setup(net_device *dev)
{
    dev->dev_ops = &rx_lo_ops;
    dev->mtu = 65536;
    dev->flags = IFF_LOOPBACK;
}

// An IPv4 header of the given addresses, then payload.
skbuff *ip_packet(u32 src, u32 dst, u8 proto, net_device *dev, const u8 *payload = nullptr, size_t plen = 0)
{
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    u8 *iph = static_cast<u8 *>(skb_put(skb, 20));
    memset(iph, 0, 20);
    iph[0] = 0x45;
    iph[8] = 64;
    iph[9] = proto;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    if (plen)
        memcpy(skb_put(skb, (unsigned int)plen), payload, plen);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    return skb;
}

// A received ICMP error as its handler sees it: the outer header is the
// network header, the ICMP header the transport header, and the data
// starts at the quoted header.
skbuff *icmp_error(u32 from, u32 to, u8 type, u8 code, u32 info_be, u32 qsrc, u32 qdst, net_device *dev)
{
    u8 body[8 + 28] = {};
    body[0] = type;
    body[1] = code;
    memcpy(body + 4, &info_be, 4);
    body[8] = 0x45;
    body[8 + 8] = 64;
    body[8 + 9] = IPPROTO_UDP;
    memcpy(body + 8 + 12, &qsrc, 4);
    memcpy(body + 8 + 16, &qdst, 4);
    skbuff *skb = ip_packet(from, to, IPPROTO_ICMP, dev, body, sizeof body);
    skb_set_transport_header(skb, 20);
    skb_pull(skb, 28);
    return skb;
}

class RouteException : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        route_suite_start(true);
        inet_peer_host_start();
        ASSERT_EQ(register_pernet_subsys(&inet_peer_net_ops), 0);
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&inet_peer_net_ops);
        route_suite_stop(true);
    }
    void SetUp() override
    {
        jiffies_64 = 5000000;
        saved = {ip_rt_min_pmtu, ip_rt_mtu_expires, ip_rt_gc_timeout, ip_rt_redirect_silence};
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        seam_ipv4_rx_reset();
        seam_icmp_swallow = true;
        saved_lo = init_net.loopback_dev;
        lo = alloc_netdev_mqs(0, "xlo", NET_NAME_USER, rx_lo_setup, 1, 1);
        lo->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(lo), 0);
        ASSERT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        init_net.loopback_dev = lo;
        d0 = add_dev("xe0", ip4(192, 168, 1, 1));
        d1 = add_dev("xe1", ip4(192, 168, 2, 1));
        add_route(ip4(198, 51, 100, 0), 24, ip4(192, 168, 1, 254), d0);
        add_route(ip4(10, 0, 0, 0), 8, ip4(192, 168, 1, 254), d0);
    }
    void TearDown() override
    {
        ip_rt_min_pmtu = saved[0];
        ip_rt_mtu_expires = saved[1];
        ip_rt_gc_timeout = saved[2];
        ip_rt_redirect_silence = saved[3];
        set_all(IPV4_DEVCONF_FORWARDING, 0);
        set_all(IPV4_DEVCONF_LOG_MARTIANS, 0);
        set_all(IPV4_DEVCONF_SHARED_MEDIA, 1);
        set_all(IPV4_DEVCONF_SECURE_REDIRECTS, 1);
        seam_ipv4_rx_reset();
        rtnl_lock();
        for (u32 id : {RT_TABLE_MAIN, RT_TABLE_LOCAL}) {
            if (fib_table *tb = fib_table_by_id(&init_net, id))
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        rcu_barrier();
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        for (int i = 0; i < 4; i++)
            rcu_barrier();
        init_net.loopback_dev = saved_lo;
        rtnl_lock();
        unregister_netdevice(lo);
        free_netdev(lo);
        rtnl_unlock();
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        inetpeer_invalidate_tree(inet_peer_base_of(&init_net));
        rcu_barrier();
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
    }
    net_device *add_dev(const char *name, u32 addr)
    {
        net_device *dev = fib_test_dev_with_addr(name, addr);
        devs.push_back(dev);
        return dev;
    }
    void set_all(int index, int v)
    {
        ipv4_devconf_all(&init_net)->data[index - 1] = v;
        for (net_device *d : devs)
            if (in_device *i = __in_dev_get_rtnl(d))
                i->cnf.data[index - 1] = v;
    }
    void add_route(u32 dst, u8 len, u32 gw, net_device *dev, u8 type = RTN_UNICAST)
    {
        fib_route_config c = fib_cfg(dst, len, type, gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK,
                                     dev ? dev->ifindex : 0, 0);
        if (gw) {
            c.fc_gw_family = AF_INET;
            c.fc_gw4 = gw;
        }
        rtnl_lock();
        fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
        ASSERT_NE(tb, nullptr);
        EXPECT_EQ(fib_trie_route_insert(&init_net, tb, &c, nullptr), 0);
        rtnl_unlock();
    }
    ipv4_route *output(u32 dst)
    {
        ipv4_flow_key fl{};
        fl.daddr = dst;
        return ip_route_output_key_hash(&init_net, &fl, nullptr);
    }
    // The next hop a destination's route goes through.
    fib_nh_common *nexthop_of(u32 dst)
    {
        ipv4_flow_key fl{};
        fl.daddr = dst;
        fib_result res{};
        rcu_read_lock();
        EXPECT_EQ(fib_route_lookup(&init_net, &fl, &res, 0), 0);
        rcu_read_unlock();
        return res.nhc;
    }
    // The MTU a fresh output route to dst has, and its lock bit.
    u32 route_mtu(u32 dst, bool *locked = nullptr)
    {
        ipv4_route *rt = output(dst);
        EXPECT_FALSE(IS_ERR(rt));
        if (IS_ERR(rt))
            return 0;
        const u32 mtu = dst_mtu(&rt->dst);
        if (locked)
            *locked = rt->rt_mtu_locked;
        ip_rt_put(rt);
        return mtu;
    }
    void frag_needed(u32 qdst, u16 mtu)
    {
        skbuff *skb = icmp_error(ip4(192, 168, 1, 254), ip4(192, 168, 1, 1), 3, 4, cpu_to_be32(mtu),
                                 ip4(192, 168, 1, 1), qdst, d0);
        ipv4_update_pmtu(skb, &init_net, mtu, 0, IPPROTO_UDP);
        kfree_skb(skb);
    }
    void neigh_valid(u32 addr, net_device *dev)
    {
        neigh_table *tbl = neigh_table_get(NEIGH_ARP_TABLE);
        ASSERT_NE(tbl, nullptr);
        neighbour *n = neigh_create(tbl, &addr, dev);
        ASSERT_FALSE(IS_ERR(n));
        const u8 mac[6] = {2, 0, 0, 0, 0, 0x53};
        EXPECT_EQ(neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }
    // A redirect about a datagram to qdst received on d0 from `from`.
    void redirect(u32 from, u32 new_gw, u32 qdst, u8 code = 1)
    {
        skbuff *skb = icmp_error(from, ip4(192, 168, 1, 1), 5, code, new_gw, ip4(192, 168, 1, 1), qdst, d0);
        ipv4_redirect(skb, &init_net, 0, IPPROTO_UDP);
        kfree_skb(skb);
    }
    u32 gateway_of(u32 dst, bool *redirected = nullptr)
    {
        ipv4_route *rt = output(dst);
        EXPECT_FALSE(IS_ERR(rt));
        if (IS_ERR(rt))
            return 0;
        const u32 gw = rt_nexthop(rt, dst);
        if (redirected)
            *redirected = rt->rt_flags & RTCF_REDIRECTED;
        ip_rt_put(rt);
        return gw;
    }
    int chain_length(fib_nh_common *nhc, u32 bucket)
    {
        auto **hash = static_cast<nh_exception **>(nhc->nhc_exceptions);
        int n = 0;
        for (nh_exception *e = hash ? hash[bucket] : nullptr; e; e = e->fnhe_next)
            n++;
        return n;
    }
    net_device *lo = nullptr, *saved_lo = nullptr, *d0 = nullptr, *d1 = nullptr;
    std::vector<net_device *> devs;
    std::array<int, 4> saved{};
};

TEST_F(RouteException, bucket_hash_is_stable_in_range_and_spread)
{
    std::set<u32> buckets;
    for (u32 i = 0; i < 4096; i++) {
        const u32 a = ip4(10, (u8)(i >> 8), (u8)i, 1);
        const u32 b = fnhe_bucket(a);
        EXPECT_LT(b, 2048u);
        EXPECT_EQ(fnhe_bucket(a), b);
        buckets.insert(b);
    }
    // 4096 keys into 2048 buckets fill about 86% of them when spread.
    EXPECT_GT(buckets.size(), 1600u);
}

TEST_F(RouteException, a_full_bucket_drops_the_least_recently_used_and_never_holds_ten)
{
    fib_nh_common *nhc = nexthop_of(ip4(10, 0, 0, 1));
    ASSERT_NE(nhc, nullptr);
    // Ten destinations of one bucket.
    std::vector<u32> same;
    const u32 bucket = fnhe_bucket(ip4(10, 0, 0, 1));
    for (u32 i = 1; same.size() < 10 && i < (1u << 22); i++) {
        const u32 a = ip4(10, (u8)(i >> 16), (u8)(i >> 8), (u8)i);
        if (fnhe_bucket(a) == bucket)
            same.push_back(a);
    }
    ASSERT_EQ(same.size(), 10u);
    for (int round = 0; round < 8; round++) {
        fib_nh_exceptions_free(nhc);
        for (size_t i = 0; i < 9; i++) {
            jiffies_64 += 10;
            fnhe_update_or_create(nhc, same[i], 0, 1000 + (u32)i, false, jiffies + 100000);
            // Below the smallest limit nothing is dropped.
            if (i < 5) {
                EXPECT_EQ(chain_length(nhc, bucket), (int)i + 1);
            }
        }
        // The oldest one is used again, so it is no longer the oldest.
        jiffies_64 += 10;
        fnhe_update_or_create(nhc, same[0], 0, 999, false, jiffies + 100000);
        const int before = chain_length(nhc, bucket);
        EXPECT_GE(before, 5);
        EXPECT_LE(before, 9);
        jiffies_64 += 10;
        fnhe_update_or_create(nhc, same[9], 0, 1009, false, jiffies + 100000);
        const int after = chain_length(nhc, bucket);
        EXPECT_GE(after, 5);
        EXPECT_LE(after, 9);
        // Survivors are the newest: same[0] (touched), same[9], and the
        // tail of same[1..8].
        rcu_read_lock();
        EXPECT_NE(fnhe_lookup(nhc, same[9]), nullptr);
        EXPECT_NE(fnhe_lookup(nhc, same[0]), nullptr);
        // Of same[1..8] the oldest went first: what is left is a tail.
        size_t first_left = 9;
        for (size_t i = 8; i >= 1 && fnhe_lookup(nhc, same[i]); i--)
            first_left = i;
        for (size_t i = 1; i < first_left; i++)
            EXPECT_EQ(fnhe_lookup(nhc, same[i]), nullptr) << "destination " << i << " outlived a newer one";
        EXPECT_EQ((int)(9 - first_left) + 2, after);
        rcu_read_unlock();
    }
    fib_nh_exceptions_free(nhc);
    EXPECT_EQ(nhc->nhc_exceptions, nullptr);
}

TEST_F(RouteException, expired_exceptions_go_on_lookup_and_a_new_generation_resets_on_binding)
{
    fib_nh_common *nhc = nexthop_of(ip4(10, 0, 0, 1));
    fnhe_update_or_create(nhc, ip4(10, 1, 1, 1), 0, 1200, false, jiffies + 50);
    fnhe_update_or_create(nhc, ip4(10, 1, 1, 2), 0, 1200, false, jiffies + 5000);
    const u32 b = fnhe_bucket(ip4(10, 1, 1, 1));
    ASSERT_EQ(chain_length(nhc, b), fnhe_bucket(ip4(10, 1, 1, 2)) == b ? 2 : 1);
    EXPECT_EQ(route_mtu(ip4(10, 1, 1, 1)), 1200u);
    jiffies_64 += 50;
    // The route's learned MTU expired with it; the lookup removes it.
    EXPECT_EQ(route_mtu(ip4(10, 1, 1, 1)), 1500u);
    rcu_read_lock();
    EXPECT_EQ(fnhe_lookup(nhc, ip4(10, 1, 1, 1)), nullptr);
    rcu_read_unlock();
    EXPECT_EQ(chain_length(nhc, b), fnhe_bucket(ip4(10, 1, 1, 2)) == b ? 1 : 0);

    EXPECT_EQ(route_mtu(ip4(10, 1, 1, 2)), 1200u);
    fnhe_genid_bump(&init_net);
    rt_cache_invalidate_all(&init_net);
    EXPECT_EQ(route_mtu(ip4(10, 1, 1, 2)), 1500u) << "the old generation's MTU is not bound";
    rcu_read_lock();
    nh_exception *e = fnhe_lookup(nhc, ip4(10, 1, 1, 2));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fnhe_pmtu, 0u);
    EXPECT_EQ(e->fnhe_genid, fnhe_genid(&init_net));
    rcu_read_unlock();
}

TEST_F(RouteException, learned_mtus_follow_the_clamp_never_grow_and_are_not_refreshed_early)
{
    // Route MTU 1500: 500 becomes 552 locked.
    frag_needed(ip4(198, 51, 100, 2), 500);
    bool locked = false;
    EXPECT_EQ(route_mtu(ip4(198, 51, 100, 2), &locked), 552u);
    EXPECT_TRUE(locked);
    // Another destination behind a 400-byte device: 300 becomes 400 locked.
    add_route(ip4(203, 0, 113, 0), 24, ip4(192, 168, 2, 254), d1);
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(d1, 400), 0);
    rtnl_unlock();
    {
        skbuff *skb = icmp_error(ip4(192, 168, 2, 254), ip4(192, 168, 2, 1), 3, 4, cpu_to_be32(300),
                                 ip4(192, 168, 2, 1), ip4(203, 0, 113, 7), d1);
        ipv4_update_pmtu(skb, &init_net, 300, 0, IPPROTO_UDP);
        kfree_skb(skb);
    }
    EXPECT_EQ(route_mtu(ip4(203, 0, 113, 7), &locked), 400u);
    EXPECT_TRUE(locked);
    // A larger MTU than the route's changes nothing.
    frag_needed(ip4(198, 51, 100, 3), 1600);
    rcu_read_lock();
    EXPECT_EQ(fnhe_lookup(nexthop_of(ip4(198, 51, 100, 3)), ip4(198, 51, 100, 3)), nullptr);
    rcu_read_unlock();
    // An unlocked MTU, then the same again early and late in its life.
    frag_needed(ip4(198, 51, 100, 4), 1400);
    EXPECT_EQ(route_mtu(ip4(198, 51, 100, 4), &locked), 1400u);
    EXPECT_FALSE(locked);
    fib_nh_common *nhc = nexthop_of(ip4(198, 51, 100, 4));
    rcu_read_lock();
    nh_exception *e = fnhe_lookup(nhc, ip4(198, 51, 100, 4));
    ASSERT_NE(e, nullptr);
    const unsigned long first = e->fnhe_expires;
    rcu_read_unlock();
    EXPECT_EQ(first, jiffies + (unsigned long)ip_rt_mtu_expires);
    jiffies_64 += (u64)ip_rt_mtu_expires / 2 - 10;
    frag_needed(ip4(198, 51, 100, 4), 1400);
    EXPECT_EQ(e->fnhe_expires, first) << "no refresh in the first half of the lifetime";
    jiffies_64 += 20;
    frag_needed(ip4(198, 51, 100, 4), 1400);
    EXPECT_EQ(e->fnhe_expires, jiffies + (unsigned long)ip_rt_mtu_expires);
    // Growing never happens, even with an exception in place.
    frag_needed(ip4(198, 51, 100, 4), 1450);
    EXPECT_EQ(route_mtu(ip4(198, 51, 100, 4)), 1400u);
}

TEST_F(RouteException, mtu_expires_bounds_a_learned_mtu)
{
    ip_rt_mtu_expires = 1000;
    frag_needed(ip4(198, 51, 100, 9), 1300);
    EXPECT_EQ(route_mtu(ip4(198, 51, 100, 9)), 1300u);
    jiffies_64 += 999;
    EXPECT_EQ(route_mtu(ip4(198, 51, 100, 9)), 1300u);
    jiffies_64 += 1;
    EXPECT_EQ(route_mtu(ip4(198, 51, 100, 9)), 1500u);
}

TEST_F(RouteException, device_mtu_changes_reach_the_learned_values)
{
    fib_nh_common *nhc = nexthop_of(ip4(10, 0, 0, 1));
    struct {
        u32 learned;
        bool locked;
        u32 new_mtu, orig_mtu;
        u32 want;
        bool want_locked;
    } cases[] = {
        {552, true, 500, 1500, 500, false},    // locked, the new MTU is not above: taken, unlocked
        {552, true, 1000, 1500, 552, true},    // locked, above: kept
        {1400, false, 1000, 1500, 1000, false}, // lower: taken
        {1400, false, 9000, 1500, 1400, false}, // higher: kept
        {1500, false, 9000, 1500, 9000, false}, // was the device's: follows it
    };
    for (const auto &c : cases) {
        fnhe_update_or_create(nhc, ip4(10, 2, 2, 2), 0, c.learned, c.locked, jiffies + 1000);
        fib_nh_exceptions_mtu_update(nhc, c.new_mtu, c.orig_mtu);
        rcu_read_lock();
        nh_exception *e = fnhe_lookup(nhc, ip4(10, 2, 2, 2));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fnhe_pmtu, c.want) << c.learned << " " << c.new_mtu;
        EXPECT_EQ(e->fnhe_mtu_locked, c.want_locked) << c.learned << " " << c.new_mtu;
        rcu_read_unlock();
    }
}

TEST_F(RouteException, redirects_from_the_gateway_to_an_on_link_host_are_learned_others_ignored)
{
    set_all(IPV4_DEVCONF_SECURE_REDIRECTS, 0);
    set_all(IPV4_DEVCONF_SHARED_MEDIA, 0);
    set_all(IPV4_DEVCONF_LOG_MARTIANS, 1);
    const u32 gw = ip4(192, 168, 1, 254), better = ip4(192, 168, 1, 253);
    neigh_valid(better, d0);
    // Ignored: from another router, off the subnet, to the broadcast.
    struct {
        u32 from, new_gw;
    } ignored[] = {{ip4(192, 168, 1, 9), better}, {gw, ip4(172, 16, 0, 1)}, {gw, 0xffffffffu}, {gw, gw}};
    for (const auto &c : ignored) {
        seam_log_clear();
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        redirect(c.from, c.new_gw, ip4(198, 51, 100, 2));
        bool redirected = true;
        EXPECT_EQ(gateway_of(ip4(198, 51, 100, 2), &redirected), gw);
        EXPECT_FALSE(redirected);
    }
    EXPECT_NE(strstr(seam_log(), "IPv4: Redirect from 192.168.1.254 on xe0 about 192.168.1.254 ignored"), nullptr)
        << seam_log();
    // A redirect from a router that is not the gateway is not even logged.
    seam_log_clear();
    redirect(ip4(192, 168, 1, 9), better, ip4(198, 51, 100, 2));
    EXPECT_EQ(strstr(seam_log(), "Redirect from"), nullptr) << seam_log();
    redirect(gw, ip4(172, 16, 0, 1), ip4(198, 51, 100, 2));
    EXPECT_NE(strstr(seam_log(), "IPv4: Redirect from 192.168.1.254 on xe0 about 172.16.0.1 ignored\n"
                                 "  Advised path = 192.168.1.1 -> 198.51.100.2"),
              nullptr)
        << seam_log();
    // A bad code is ignored too.
    redirect(gw, better, ip4(198, 51, 100, 2), 4);
    EXPECT_EQ(gateway_of(ip4(198, 51, 100, 2)), gw);
    // Accepted.
    redirect(gw, better, ip4(198, 51, 100, 2));
    bool redirected = false;
    EXPECT_EQ(gateway_of(ip4(198, 51, 100, 2), &redirected), better);
    EXPECT_TRUE(redirected);
    // Another destination of the same route keeps the old gateway.
    EXPECT_EQ(gateway_of(ip4(198, 51, 100, 3)), gw);
    // Redirects are refused with accept_redirects off.
    set_all(IPV4_DEVCONF_ACCEPT_REDIRECTS, 0);
    redirect(gw, better, ip4(198, 51, 100, 4));
    EXPECT_EQ(gateway_of(ip4(198, 51, 100, 4)), gw);
    set_all(IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
    // A learned gateway lives gc_timeout.
    jiffies_64 += (u64)ip_rt_gc_timeout;
    EXPECT_EQ(gateway_of(ip4(198, 51, 100, 2)), gw);
}

// A forwarded packet from 192.168.1.5 to 198.51.100.2 that leaves where it
// came from, marked for a redirect.
skbuff *forwarded(net_device *dev)
{
    skbuff *skb = ip_packet(ip4(192, 168, 1, 5), ip4(198, 51, 100, 2), IPPROTO_UDP, dev);
    EXPECT_EQ(ip_route_input_noref(skb, ip4(198, 51, 100, 2), ip4(192, 168, 1, 5), 0, dev), 0);
    return skb;
}

TEST_F(RouteException, a_router_backs_off_its_redirects_and_forgets_after_silence)
{
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    set_all(IPV4_DEVCONF_LOG_MARTIANS, 1);
    int sent = 0;
    bool marked = true;
    auto one = [&] {
        skbuff *skb = forwarded(d0);
        EXPECT_EQ((IPCB(skb)->flags & IPSKB_DOREDIRECT) != 0, marked);
        const int before = seam_icmp_count;
        ip_redirect_send(skb);
        kfree_skb(skb);
        sent += seam_icmp_count - before;
        return seam_icmp_count - before;
    };
    // The first goes at once, the next after 20 ms << count.
    EXPECT_EQ(one(), 1);
    EXPECT_EQ(seam_icmp_sent[0].type, ICMP_REDIRECT);
    EXPECT_EQ(seam_icmp_sent[0].code, 1);
    EXPECT_EQ(seam_icmp_sent[0].info, ip4(192, 168, 1, 254));
    EXPECT_EQ(one(), 0) << "inside the back-off";
    for (int n = 1; n < 9; n++) {
        jiffies_64 += (u64)(2u << n) + 1;
        EXPECT_EQ(one(), 1) << n;
    }
    EXPECT_EQ(sent, 9);
    char want[128];
    snprintf(want, sizeof want, "IPv4: host 192.168.1.5/if%d ignores redirects for 198.51.100.2 to 192.168.1.254",
             d0->ifindex);
    EXPECT_NE(strstr(seam_log(), want), nullptr) << seam_log();
    // The tenth is not sent however long the sender waits within the
    // silence, and the warning is not repeated.
    seam_log_clear();
    jiffies_64 += 2000;
    EXPECT_EQ(one(), 0);
    jiffies_64 += 2000;
    EXPECT_EQ(one(), 0);
    EXPECT_EQ(strstr(seam_log(), "ignores redirects"), nullptr);
    // 20.48 s without a redirect reset the counters.
    jiffies_64 += (u64)ip_rt_redirect_silence + 1;
    EXPECT_EQ(one(), 1);
    // send_redirects off on the output device: nothing, even for a
    // packet the input route still marked.
    set_all(IPV4_DEVCONF_SEND_REDIRECTS, 0);
    marked = false;
    {
        skbuff *skb = ip_packet(ip4(192, 168, 1, 5), ip4(198, 51, 100, 2), IPPROTO_UDP, d0);
        ASSERT_EQ(ip_route_input_noref(skb, ip4(198, 51, 100, 2), ip4(192, 168, 1, 5), 0, d0), 0);
        const int before = seam_icmp_count;
        jiffies_64 += 100000;
        ip_redirect_send(skb);
        EXPECT_EQ(seam_icmp_count, before);
        kfree_skb(skb);
    }
    jiffies_64 += 100000;
    EXPECT_EQ(one(), 0);
    set_all(IPV4_DEVCONF_SEND_REDIRECTS, 1);
}

TEST_F(RouteException, error_routes_answer_a_burst_of_five_then_one_a_second)
{
    add_route(ip4(10, 9, 0, 0), 16, 0, nullptr, RTN_UNREACHABLE);
    add_route(ip4(10, 8, 0, 0), 16, 0, nullptr, RTN_PROHIBIT);
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    auto one = [&](u32 src, u32 dst) {
        skbuff *skb = ip_packet(src, dst, IPPROTO_UDP, d0);
        EXPECT_EQ(ip_route_input_noref(skb, dst, src, 0, d0), 0);
        const int before = seam_icmp_count;
        EXPECT_EQ(skb_dst(skb)->input(skb), 0);
        return seam_icmp_count - before;
    };
    int answered = 0;
    for (int i = 0; i < 20; i++)
        answered += one(ip4(192, 168, 1, 5), ip4(10, 9, 1, 1));
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(seam_icmp_sent[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(seam_icmp_sent[0].code, 1);
    jiffies_64 += 99;
    EXPECT_EQ(one(ip4(192, 168, 1, 5), ip4(10, 9, 1, 1)), 0);
    jiffies_64 += 1;
    EXPECT_EQ(one(ip4(192, 168, 1, 5), ip4(10, 9, 1, 1)), 1);
    EXPECT_EQ(one(ip4(192, 168, 1, 5), ip4(10, 9, 1, 1)), 0);
    // Another sender has its own bucket; prohibit answers 3/13, no route 3/0.
    seam_ipv4_rx_reset();
    seam_icmp_swallow = true;
    EXPECT_EQ(one(ip4(192, 168, 1, 6), ip4(10, 8, 1, 1)), 1);
    EXPECT_EQ(seam_icmp_sent[0].code, 13);
    const u64 no_routes = ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES);
    EXPECT_EQ(one(ip4(192, 168, 1, 7), ip4(172, 31, 0, 1)), 1);
    EXPECT_EQ(seam_icmp_sent[1].code, 0);
    EXPECT_EQ(ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES), no_routes + 1);
    // Forwarding off: counted, nothing sent.
    set_all(IPV4_DEVCONF_FORWARDING, 0);
    const u64 addr_errors = ip_stats_read(&init_net, IPSTATS_MIB_INADDRERRORS);
    EXPECT_EQ(one(ip4(192, 168, 1, 8), ip4(10, 9, 1, 1)), 0);
    EXPECT_EQ(one(ip4(192, 168, 1, 8), ip4(172, 31, 0, 1)), 0);
    // Without forwarding both are host-unreachable routes.
    EXPECT_EQ(ip_stats_read(&init_net, IPSTATS_MIB_INADDRERRORS), addr_errors + 2);
    EXPECT_EQ(ip_stats_read(&init_net, IPSTATS_MIB_INNOROUTES), no_routes + 1);
}

TEST_F(RouteException, a_route_keeps_its_tunnel_encapsulation_and_describes_it)
{
    // The kinds stay registered for the suites after this one.
    static bool registered;
    if (!registered) {
        ASSERT_EQ(ip_tunnel_encap_register(), 0);
        registered = true;
    }
    // id 5, destination 198.51.100.9, inside the route's attribute 22;
    // attribute headers are in the host's order.
    alignas(4) u8 encap[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 198, 51, 100, 9};
    const u16 hdrs[][2] = {{24, 22 | NLA_F_NESTED}, {12, 1}, {8, 2}};
    memcpy(encap, hdrs[0], 4);
    memcpy(encap + 4, hdrs[1], 4);
    memcpy(encap + 16, hdrs[2], 4);
    fib_route_config c = fib_cfg(ip4(10, 10, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, d1->ifindex, 0);
    c.fc_encap = encap;
    c.fc_encap_type = LWTUNNEL_ENCAP_IP;
    rtnl_lock();
    fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    netlink_ack_info ack{};
    EXPECT_EQ(fib_trie_route_insert(&init_net, tb, &c, &ack), 0) << (ack.msg ? ack.msg : "");
    rtnl_unlock();
    fib_nh_common *nhc = nexthop_of(ip4(10, 10, 1, 1));
    ASSERT_NE(nhc, nullptr);
    ASSERT_NE(nhc->nhc_lwtstate, nullptr);
    EXPECT_EQ(nhc->nhc_lwtstate->type, LWTUNNEL_ENCAP_IP);
    EXPECT_EQ(lwt_tun_info(nhc->nhc_lwtstate)->u.ipv4.dst, ip4(198, 51, 100, 9));
    // The next hop's description carries it back.
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    unsigned char flags = 0;
    ASSERT_EQ(fib_nexthop_info(skb, nhc, AF_INET, &flags, false), 0);
    const auto *head = reinterpret_cast<const netlink_attribute *>(skb->data);
    const netlink_attribute *e = nla_find(head, (int)skb->len, 22);
    const netlink_attribute *t = nla_find(head, (int)skb->len, 21);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(nla_get_u16(t), LWTUNNEL_ENCAP_IP);
    EXPECT_EQ(nla_len(e), (int)sizeof(encap) - 4 + 4 * 6 + 8) << "id, padding, both addresses, TOS, TTL, flags";
    kfree_skb(skb);
    // Routes through it carry the state too.
    ipv4_route *rt = output(ip4(10, 10, 1, 1));
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(rt->dst.lwtstate, nhc->nhc_lwtstate);
    ip_rt_put(rt);
}

} // namespace

// The input route of a forwarded packet takes its destination's exception
// where the next hop has one, and the next hop's own cached route where
// the next hop has no exception table or none for that destination.
TEST_F(RouteException, forwarded_input_routes_take_the_destinations_exception_only)
{
    set_all(IPV4_DEVCONF_FORWARDING, 1);
    rt_cache_invalidate_all(&init_net);
    struct probe {
        u32 daddr;
        u32 pmtu;
        const dst *route;
    };
    auto input = [&](u32 daddr) {
        skbuff *skb = ip_packet(ip4(192, 168, 2, 5), daddr, IPPROTO_UDP, d1);
        rcu_read_lock();
        probe p{daddr, 0, nullptr};
        EXPECT_EQ(ip_route_input_noref(skb, daddr, ip4(192, 168, 2, 5), 0, d1), 0);
        if (const dst *d = skb_dst(skb)) {
            p.pmtu = dst_rtable(d)->rt_pmtu;
            p.route = d;
            EXPECT_EQ(d->input, ip_forward_packet);
        }
        rcu_read_unlock();
        kfree_skb(skb);
        return p;
    };
    EXPECT_EQ(nexthop_of(ip4(198, 51, 100, 2))->nhc_exceptions, nullptr);
    const probe before = input(ip4(198, 51, 100, 2));
    EXPECT_EQ(before.pmtu, 0u);
    EXPECT_EQ(input(ip4(198, 51, 100, 3)).route, before.route) << "the next hop's cached route";

    frag_needed(ip4(198, 51, 100, 2), 1400);
    ASSERT_NE(nexthop_of(ip4(198, 51, 100, 2))->nhc_exceptions, nullptr);
    const probe learned = input(ip4(198, 51, 100, 2));
    EXPECT_EQ(learned.pmtu, 1400u);
    EXPECT_NE(learned.route, before.route);
    // The same next hop, now with a table, but nothing learned for .3.
    const probe other = input(ip4(198, 51, 100, 3));
    EXPECT_EQ(other.pmtu, 0u);
    EXPECT_NE(other.route, learned.route);
    // Another next hop's destination, whose next hop has no table.
    add_route(ip4(203, 0, 113, 0), 24, ip4(192, 168, 1, 253), d0);
    EXPECT_EQ(nexthop_of(ip4(203, 0, 113, 9))->nhc_exceptions, nullptr);
    EXPECT_EQ(input(ip4(203, 0, 113, 9)).pmtu, 0u);
}
