// The forwarding lookup of XDP programs in guest instructions, over 1,000
// random routes through a ktnet device with forwarding on: IPv4 to
// 203.0.113.9 and IPv6 to 2001:db8:7::9, each behind a route of its own
// with a learned path MTU of 1400 and a reachable neighbour, so that every
// lookup checks the record, routes, takes the exception's MTU, finds the
// neighbour and writes the record back (result 0).
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <net/arp.h>
#include <net/filter_fib.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/xdp.h>
#include <net/ipv6_stubs.h>
#include <uapi/route_msg.h>
#include <morvu/errno.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"
#include "ktest_rcu.h"

namespace {

// Each measurement runs 5 batches of 256 calls and keeps the cheapest batch, which leaves out
// batches disturbed by interrupts.
constexpr unsigned batches = 5, rounds = 256;

// State of a xorshift generator. It must be seeded with a nonzero value, since zero would only
// ever produce zero; the fixed seed in the test gives the same routes on each run.
u32 rng_state;
u32 next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

int insert4(fib_table *tb, u32 key, u8 len, int oif)
{
    fib_route_config c{};
    // Clears the host bits, as a route's key may not have bits beyond its length. For length 24
    // the mask is (1 << 8) - 1 = 0xff, so the last byte goes. The shift is done in 64 bits because
    // a shift by 32 would be undefined in 32.
    c.fc_dst = cpu_to_be32(len ? key & ~(u32)((1ull << (32 - len)) - 1) : 0);
    c.fc_dst_len = len;
    c.fc_type = RTN_UNICAST;
    c.fc_scope = RT_SCOPE_LINK;
    c.fc_oif = oif;
    c.fc_table = RT_TABLE_MAIN;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    netlink_ack_info ack;
    return fib_trie_route_insert(&init_net, tb, &c, &ack);
}

// Builds the route by hand and adds it to the tree, without going through a netlink request.
// Returns 0 or a negative errno; a failed add leaves nothing behind.
int insert6(fib6_table *tb, net_device *dev, const u8 *dst, int plen)
{
    fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
    if (!rt)
        return -ENOMEM;
    fib6_nh_config cfg{};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_ifindex = dev->ifindex;
    netlink_ack_info ack{};
    int err = fib6_nexthop_init(&init_net, &rt->fib6_nh[0], &cfg, GFP_KERNEL, &ack);
    if (err) {
        // Until the route is in the tree, this function holds the only reference, and releasing it
        // frees the route.
        fib6_info_release(rt);
        return err;
    }
    rt->fib6_table = tb;
    memcpy(rt->fib6_dst.addr, dst, 16);
    // Clears the bits from plen on, one at a time. For plen 20 the first is b = 20: byte 2, mask
    // 0x80 >> 4 = 0x08, so the upper half of byte 2 survives.
    for (int b = plen; b < 128; b++)
        rt->fib6_dst.addr[b / 8] = (u8)(rt->fib6_dst.addr[b / 8] & ~(0x80 >> (b % 8)));
    rt->fib6_dst.plen = plen;
    rt->fib6_metric = 1024;
    rt->fib6_protocol = RTPROT_BOOT;
    rt->fib6_type = RTN_UNICAST;
    rt->fib6_flags = RTF_UP;
    fib6_request_info info{};
    info.nl_net = &init_net;
    // Bottom halves are off while the lock is held, so that a softirq on this processor cannot try
    // to take the same table lock.
    local_bh_disable();
    spin_lock(&tb->tb6_lock);
    err = fib6_tree_add(&tb->tb6_root, rt, &info, &ack);
    spin_unlock(&tb->tb6_lock);
    local_bh_enable();
    // Drops the creator's reference in both cases: after a successful add the tree holds its own,
    // after a failed one this frees the route.
    fib6_info_release(rt);
    return err;
}

constexpr u8 neigh_mac[6] = {0x02, 0, 0, 0, 0x77, 0x09};

// Makes a neighbour entry with a fixed hardware address. The permanent state needs no resolution
// and does not time out, so lookups find it usable throughout the measurement.
bool reachable(neigh_table *tbl, const void *key, net_device *dev)
{
    neighbour *n = __neigh_create(tbl, key, dev, true);
    if (IS_ERR(n))
        return false;
    const bool ok = !neigh_update(n, neigh_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    // Only the reference from the creation is given back; the entry stays in the neighbour table.
    neigh_release(n);
    return ok;
}

} // namespace

KTEST(fib_lookup_bench, xdp_lookups_of_both_families_over_1000_routes)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev && !register_netdev(dev));
    rtnl_lock();
    KT_EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    inet6_dev *idev = __in6_dev_get(dev);
    KT_ASSERT(in_dev && idev);
    // The per-device settings are numbered from 1, the array from 0.
    in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    idev->settings.forwarding = 1;
    rng_state = 0x1234567;

    // IPv4: 1,000 random routes of /8 to /24 and 203.0.113.0/24.
    rtnl_lock();
    fib_table *tb4 = fib_new_table(&init_net, RT_TABLE_MAIN);
    KT_ASSERT(tb4);
    unsigned added4 = insert4(tb4, 0xcb007100, 24, dev->ifindex) == 0;
    // Random prefixes can collide, and a duplicate insert fails without being counted. The loop
    // therefore runs until 1,001 routes are in, with a limit on the tries so that a persistent
    // failure ends it. Lengths are 8 + 0..16, never longer than the /24 of the measured
    // destination.
    for (unsigned tries = 0; added4 < 1001 && tries < 4000; tries++)
        added4 += insert4(tb4, next_random(), (u8)(8 + next_random() % 17), dev->ifindex) == 0;
    // IPv6: 1,000 random routes of /16 to /64 and 2001:db8:7::/64.
    fib6_table *tb6 = fib6_new_table(&init_net, RT_TABLE_MAIN);
    KT_ASSERT(tb6);
    static constexpr u8 net7[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 7};
    unsigned added6 = insert6(tb6, dev, net7, 64) == 0;
    for (unsigned tries = 0; added6 < 1001 && tries < 4000; tries++) {
        u8 a[16];
        for (int i = 0; i < 16; i += 4) {
            const u32 r = next_random();
            memcpy(a + i, &r, 4);
        }
        a[0] = 0x30; // never 2001:db8::/32
        // Lengths are 16 + 0..48. As at least the first byte is always part of the prefix, none of
        // these routes can cover the measured destination.
        added6 += insert6(tb6, dev, a, 16 + (int)(next_random() % 49)) == 0;
    }
    rtnl_unlock();
    KT_EXPECT_EQ(added4, 1001u);
    KT_EXPECT_EQ(added6, 1001u);

    const __be32 dst4 = cpu_to_be32(0xcb007109);
    static constexpr u8 dst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    KT_EXPECT(reachable(&arp_tbl, &dst4, dev));
    KT_EXPECT(reachable(&nd_tbl, dst6, dev));
    // The learned path MTUs.
    rcu_read_lock();
    ipv4_flow_key fl4{};
    fl4.daddr = dst4;
    fib_result res4{};
    KT_EXPECT_EQ(fib_table_lookup(tb4, &fl4, &res4, FIB_LOOKUP_NOREF), 0);
    // The exception hangs off the next hop the lookup found and expires in 600 seconds, long after
    // the measurement.
    if (res4.nhc)
        fnhe_update_or_create(res4.nhc, dst4, 0, 1400, false, jiffies + 600 * HZ);
    ipv6_flow_key fl6{};
    memcpy(fl6.daddr, dst6, 16);
    // The route comes back without a reference, so it may only be used inside this RCU read
    // section.
    ipv6_route *copy = ip6_pol_route(&init_net, tb6, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
    KT_EXPECT(copy && !copy->dst.error);
    if (copy && !copy->dst.error)
        ip6_pmtu_apply(copy, dst6, nullptr, 1400, false);
    rcu_read_unlock();

    xdp_rxq_info rxq{};
    rxq.dev = dev;
    xdp_buffer xdp{};
    // The device for the lookup is reached through the receive queue; the buffer carries no packet
    // data.
    xdp.rxq = &rxq;
    bpf_fib_lookup rec4{}, rec6{};
    rec4.family = 2;
    rec4.l4_protocol = 17;
    rec4.tot_len = 1000;
    rec4.ifindex = (u32)dev->ifindex;
    rec4.ipv4_src = cpu_to_be32(0xc6336402);
    rec4.ipv4_dst = dst4;
    // Takes over protocol, length and interface index; the family and the addresses are then
    // replaced.
    rec6 = rec4;
    rec6.family = 10;
    rec6.ipv6_src[0] = cpu_to_be32(0x20010db8);
    rec6.ipv6_src[3] = cpu_to_be32(2);
    memcpy(rec6.ipv6_dst, dst6, 16);
    long r4 = -1, r6 = -1;
    bpf_fib_lookup p;
    // XDP programs run with bottom halves off, and the helper is called here under the same
    // condition. The checks on the results wait until they are on again.
    local_bh_disable();
    const unsigned long cost4 = ktest::smallest_per_op(batches, rounds, [&] {
        // The lookup writes its answer into the record, so each turn starts from a fresh copy; the
        // cost of that copy is part of the figure.
        p = rec4;
        r4 = bpf_xdp_fib_lookup(&xdp, &p, sizeof(p), 0);
    });
    const unsigned long cost6 = ktest::smallest_per_op(batches, rounds, [&] {
        p = rec6;
        r6 = bpf_xdp_fib_lookup(&xdp, &p, sizeof(p), 0);
    });
    // The record the last IPv6 turn wrote: the on-link destination kept,
    // the neighbour's and the device's addresses.
    const bpf_fib_lookup out6 = p;
    // Too long for the learned MTU: result 8, the MTU written back.
    p = rec4;
    // One byte over the learned 1400, where the measured records with 1000 pass. The helper
    // reports the limit in the same field that held the length.
    p.tot_len = 1401;
    const long big4 = bpf_xdp_fib_lookup(&xdp, &p, sizeof(p), 0);
    const u16 mtu4 = p.tot_len;
    p = rec6;
    p.tot_len = 1401;
    const long big6 = bpf_xdp_fib_lookup(&xdp, &p, sizeof(p), 0);
    const u16 mtu6 = p.tot_len;
    local_bh_enable();
    KT_EXPECT_EQ(r4, BPF_FIB_LKUP_RET_SUCCESS);
    KT_EXPECT_EQ(r6, BPF_FIB_LKUP_RET_SUCCESS);
    KT_EXPECT_EQ(memcmp(out6.ipv6_dst, dst6, 16), 0);
    KT_EXPECT_EQ(memcmp(out6.dmac, neigh_mac, 6), 0);
    KT_EXPECT_EQ(memcmp(out6.smac, dev->dev_addr, 6), 0);
    KT_EXPECT_EQ(out6.ifindex, (u32)dev->ifindex);
    KT_EXPECT_EQ(big4, BPF_FIB_LKUP_RET_FRAG_NEEDED);
    KT_EXPECT_EQ(mtu4, 1400);
    KT_EXPECT_EQ(big6, BPF_FIB_LKUP_RET_FRAG_NEEDED);
    KT_EXPECT_EQ(mtu6, 1400);
    ktnet_unregister(dev);
    // Waits for the frees that unregistering the device left to RCU, so they do not run into
    // whatever test comes next.
    ktest::rcu_flush();
    printk("bench: fib_lookup bpf_fib_lookup from XDP over 1000 routes with an exception, IPv4 %lu instructions, "
           "IPv6 %lu\n",
           cost4, cost6);
}
