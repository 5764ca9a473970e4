// Next-hop exceptions on the machine over a crossed ktnet pair: the near
// end holds 192.0.2.1/24 with 203.0.113.0/24 routed through the far end's
// 192.0.2.254. A fragmentation-needed error from the wire lowers that
// route's path MTU (clamped to the minimum and locked); forwarding a
// packet back out the link it came in on tells its sender once per
// back-off window; and the cost of an exception lookup in a nine-deep
// chain and of a received error applied, in guest instructions.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/rcupdate.h>
#include <morvu/checksum.h>
#include <morvu/jiffies.h>
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/neighbour.h>
#include <net/ip_fib.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_threads.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

constexpr __be32 ME = ip4(192, 0, 2, 1), HOST = ip4(192, 0, 2, 2), ROUTER = ip4(192, 0, 2, 254);

// What the far end received: IPv4 frames, and ICMP redirects among them.
struct far_state {
    ptype_handler ip;
    int frames;
    int redirects;
    __be32 redirect_to, redirect_gw;
};
far_state far;

int far_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    far.frames++;
    u8 h[28];
    if (skb_copy_bits(skb, 0, h, sizeof(h)) == 0 && h[9] == IPPROTO_ICMP && h[20] == ICMP_REDIRECT) {
        far.redirects++;
        memcpy(&far.redirect_to, h + 16, 4);
        memcpy(&far.redirect_gw, h + 24, 4);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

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

int known_neighbour(__be32 addr, net_device *dev, const u8 *mac)
{
    neighbour *n = __neigh_create(&arp_tbl, &addr, dev, true);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    const int err = neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release(n);
    return err;
}

struct link {
    net_device *near = nullptr, *far_end = nullptr;
    bool up()
    {
        if (!ktnet_pair(&near, &far_end))
            return false;
        near->header_ops = &eth_header_ops;
        far_end->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = dev_open(near, nullptr);
        if (!err)
            err = dev_open(far_end, nullptr);
        if (!err)
            err = add_addr(near, ME, 24);
        if (!err)
            err = add_gw_route(ip4(203, 0, 113, 0), 24, ROUTER);
        rtnl_unlock();
        if (!err)
            err = known_neighbour(ROUTER, near, far_end->dev_addr);
        if (!err)
            err = known_neighbour(HOST, near, far_end->dev_addr);
        far = {};
        far.ip.type = cpu_to_be16(ETH_P_IP);
        far.ip.dev = far_end;
        far.ip.func = far_rx;
        dev_add_pack(&far.ip);
        return !err;
    }
    void down()
    {
        dev_remove_pack(&far.ip);
        neigh_ifdown(&arp_tbl, near);
        ktnet_unregister(near);
        ktnet_unregister(far_end);
    }
    // An IPv4 datagram from the far end, payload given.
    void send(__be32 src, __be32 dst, u8 proto, const u8 *payload, unsigned int len)
    {
        skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        skb_reset_mac_header(skb);
        u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
        memcpy(eth, near->dev_addr, 6);
        memcpy(eth + 6, far_end->dev_addr, 6);
        eth[12] = 0x08;
        eth[13] = 0x00;
        skb_set_network_header(skb, ETH_HLEN);
        u8 *p = static_cast<u8 *>(skb_put(skb, 20 + len));
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        *iph = {};
        iph->version_ihl = 0x45;
        iph->tot_len = cpu_to_be16((u16)(20 + len));
        iph->ttl = 64;
        iph->protocol = proto;
        iph->saddr = src;
        iph->daddr = dst;
        ip_send_check(iph);
        memcpy(p + 20, payload, len);
        skb->dev = far_end;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        (void)dev_queue_xmit(skb);
    }
    // A fragmentation-needed error from the router about an echo reply
    // this machine sent to dst.
    void frag_needed(__be32 dst, u16 mtu)
    {
        u8 m[8 + 28] = {};
        m[0] = ICMP_DEST_UNREACH;
        m[1] = ICMP_FRAG_NEEDED;
        m[6] = (u8)(mtu >> 8);
        m[7] = (u8)mtu;
        iphdr *q = reinterpret_cast<iphdr *>(m + 8);
        q->version_ihl = 0x45;
        q->tot_len = cpu_to_be16(1400);
        q->frag_off = cpu_to_be16(IP_DF);
        q->ttl = 64;
        q->protocol = IPPROTO_ICMP;
        q->saddr = ME;
        q->daddr = dst;
        ip_send_check(q);
        const u16 sum = cpu_to_be16(csum_fold(csum_partial(m, sizeof(m), 0)));
        memcpy(m + 2, &sum, 2);
        send(ROUTER, ME, IPPROTO_ICMP, m, sizeof(m));
    }
};

// The MTU a fresh output route to dst has, and its lock bit.
unsigned int route_mtu(__be32 dst, bool *locked)
{
    ipv4_flow_key fl{};
    fl.daddr = dst;
    ipv4_route *rt = ip_route_output_key(&init_net, &fl);
    if (IS_ERR(rt))
        return 0;
    const unsigned int mtu = dst_mtu(&rt->dst);
    *locked = rt->rt_mtu_locked;
    ip_rt_put(rt);
    return mtu;
}

} // namespace

KTEST(route_exception, a_frag_needed_from_the_wire_lowers_the_route_mtu)
{
    link l;
    KT_ASSERT(l.up());
    bool locked = true;
    KT_EXPECT_EQ(route_mtu(ip4(203, 0, 113, 2), &locked), 1500u);
    KT_EXPECT(!locked);
    l.frag_needed(ip4(203, 0, 113, 2), 500);
    KT_EXPECT(run_softirqs([&] { return route_mtu(ip4(203, 0, 113, 2), &locked) != 1500; }));
    KT_EXPECT_EQ(route_mtu(ip4(203, 0, 113, 2), &locked), 552u);
    KT_EXPECT(locked);
    // Only that destination learned it; a larger MTU teaches nothing.
    KT_EXPECT_EQ(route_mtu(ip4(203, 0, 113, 3), &locked), 1500u);
    l.frag_needed(ip4(203, 0, 113, 3), 1600);
    run_softirqs([] { return false; });
    KT_EXPECT_EQ(route_mtu(ip4(203, 0, 113, 3), &locked), 1500u);
    // Within the minimum's reach an MTU is taken as it is, unlocked.
    l.frag_needed(ip4(203, 0, 113, 4), 1280);
    KT_EXPECT(run_softirqs([&] { return route_mtu(ip4(203, 0, 113, 4), &locked) != 1500; }));
    KT_EXPECT_EQ(route_mtu(ip4(203, 0, 113, 4), &locked), 1280u);
    KT_EXPECT(!locked);
    l.down();
}

KTEST(route_exception, a_router_tells_the_sender_once_per_back_off_window)
{
    link l;
    KT_ASSERT(l.up());
    // A long base interval, so the second packet surely falls inside it.
    const int load = ip_rt_redirect_load;
    ip_rt_redirect_load = 1000;
    rtnl_lock();
    __in_dev_get_rtnl(l.near)->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    rt_cache_invalidate_all(&init_net);
    rtnl_unlock();
    const u8 payload[16] = {};
    // Two forwarded packets and one redirect reach the far end.
    l.send(HOST, ip4(203, 0, 113, 9), 253, payload, sizeof(payload));
    KT_EXPECT(run_softirqs([] { return far.frames >= 2; }));
    l.send(HOST, ip4(203, 0, 113, 9), 253, payload, sizeof(payload));
    KT_EXPECT(run_softirqs([] { return far.frames >= 3; }));
    run_softirqs([] { return far.frames > 3; });
    KT_EXPECT_EQ(far.frames, 3);
    KT_EXPECT_EQ(far.redirects, 1);
    KT_EXPECT_EQ(far.redirect_to, HOST);
    KT_EXPECT_EQ(far.redirect_gw, ROUTER);
    ip_rt_redirect_load = load;
    rtnl_lock();
    __in_dev_get_rtnl(l.near)->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 0;
    rt_cache_invalidate_all(&init_net);
    rtnl_unlock();
    l.down();
}

KTEST(route_exception, lookup_and_apply_cost)
{
    link l;
    KT_ASSERT(l.up());
    ipv4_flow_key fl{};
    fl.daddr = ip4(203, 0, 113, 2);
    fib_result res{};
    rcu_read_lock();
    KT_ASSERT(fib_route_lookup(&init_net, &fl, &res, 0) == 0);
    fib_nh_common *nhc = res.nhc;
    rcu_read_unlock();
    // Nine destinations of one bucket.
    __be32 same[9];
    unsigned int found = 0;
    const u32 bucket = fnhe_bucket(ip4(10, 0, 0, 1));
    for (u32 i = 1; found < 9 && i < (1u << 22); i++) {
        const __be32 a = ip4(10, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        if (fnhe_bucket(a) == bucket)
            same[found++] = a;
    }
    KT_ASSERT(found == 9);
    // Each goes in at the head; the depth limit may cut the chain below nine.
    for (const __be32 a : same)
        fnhe_update_or_create(nhc, a, 0, 1400, false, jiffies + 100000);
    // The chain's limit is drawn at random from five up: the lookup measured
    // walks to the fifth entry, which every full chain holds, so the figure
    // is the same whatever the draw.
    constexpr int walked = 5;
    int depth = 0;
    __be32 last = 0;
    for (nh_exception *e = static_cast<nh_exception **>(nhc->nhc_exceptions)[bucket]; e; e = e->fnhe_next)
        if (++depth == walked)
            last = e->fnhe_daddr;
    KT_ASSERT(depth >= walked);
    rcu_read_lock();
    KT_EXPECT(fnhe_lookup(nhc, last) != nullptr);
    const unsigned long lookup = ktest::smallest_per_op(5, 32, [&] { (void)fnhe_lookup(nhc, last); });
    rcu_read_unlock();

    // A received 3/4 through its handler to the exception written: a new
    // destination each time, so every one is written.
    u8 m[8 + 28] = {};
    m[0] = ICMP_DEST_UNREACH;
    m[1] = ICMP_FRAG_NEEDED;
    iphdr *q = reinterpret_cast<iphdr *>(m + 8);
    q->version_ihl = 0x45;
    q->ttl = 64;
    q->protocol = IPPROTO_ICMP;
    q->saddr = ME;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 20 + sizeof(m)));
    memset(p, 0, 20);
    p[0] = 0x45;
    p[9] = IPPROTO_ICMP;
    memcpy(p + 12, &ROUTER, 4);
    memcpy(p + 16, &ME, 4);
    skb->dev = l.near;
    skb_set_transport_header(skb, 20);
    u32 n = 0;
    const unsigned long apply = ktest::smallest_per_op(5, 32, [&] {
        // A destination and MTU pair not seen before within the run.
        q->daddr = ip4(203, 0, 113, 100 + (n % 150));
        const u32 mtu = 1000 - (n % 300);
        n++;
        memcpy(p + 20, m, sizeof(m));
        skb_pull(skb, 28);
        ipv4_update_pmtu(skb, &init_net, mtu, 0, IPPROTO_ICMP);
        skb_push(skb, 28);
    });
    kfree_skb(skb);
    printk("bench: route_exception fnhe_lookup in a %d-deep chain %lu instructions, ip_pmtu_apply from a "
           "received 3/4 to the exception written %lu\n",
           walked, lookup, apply);
    l.down();
}
