// IPv6 on the machine over the crossed ktnet pair: the near end holds
// 2001:db8::1/64, the far end plays the peer, sending frames it builds
// and watching what arrives through its own handler. An echo request is
// answered with its payload and traffic class once the peer's address is
// resolved by solicitation; a solicitation for our address gets a
// solicited advertisement with our link address; duplicate-address
// detection sends one probe and fails when the peer claims the address;
// an address brings its prefix route and takes it away again; a link-local
// address waits for carrier before it is probed. Also the
// costs of receive to a handler, local output and an echo answer.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/hardirq.h>
#include <net/addrconf.h>
#include <net/dev_path.h>
#include <net/af_packet.h>
#include <net/ip6_core_calls.h>
#include <net/ethernet.h>
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_scratch.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"
#include <net/dst.h>
#include <morvu/rcupdate.h>

namespace {

constexpr in6_addr addr6(u16 a, u16 b, u16 last)
{
    in6_addr x{};
    x.s6_addr[0] = (u8)(a >> 8);
    x.s6_addr[1] = (u8)a;
    x.s6_addr[2] = (u8)(b >> 8);
    x.s6_addr[3] = (u8)b;
    x.s6_addr[14] = (u8)(last >> 8);
    x.s6_addr[15] = (u8)last;
    return x;
}
constexpr in6_addr NEAR = addr6(0x2001, 0xdb8, 1);
constexpr in6_addr PEER = addr6(0x2001, 0xdb8, 2);

// What reached the far end: IPv6 frames, the last of each ICMPv6 type.
struct far_seen {
    ptype_handler ip6;
    int frames;
    int of_type[256];
    u8 last[256][160];
    int last_len[256];
    int full_len[256];
    u8 eth_dst[256][6];
};
// Made when the pair comes up, freed when it goes.
far_seen *far;

int far_ip6_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    u8 b[160];
    const int n = skb->len < sizeof(b) ? (int)skb->len : (int)sizeof(b);
    if (n >= 48 && skb_copy_bits(skb, 0, b, n) == 0 && b[6] == NEXTHDR_ICMP) {
        const u8 type = b[40];
        far->of_type[type]++;
        memcpy(far->last[type], b, (size_t)n);
        far->last_len[type] = n;
        far->full_len[type] = (int)skb->len;
        memcpy(far->eth_dst[type], skb_mac_header(skb), 6);
    }
    far->frames++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

template <typename Done> bool run_softirqs(Done done, int rounds = 100)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < rounds && !done(); i++)
        msleep(10);
    return done();
}

void settle()
{
    run_softirqs([] { return false; }, 20);
}

u16 icmp6_sum(const u8 *pkt, int len)
{
    const ipv6hdr *h = reinterpret_cast<const ipv6hdr *>(pkt);
    return csum_ipv6_magic(&h->saddr, &h->daddr, (u32)(len - 40), NEXTHDR_ICMP, csum_partial(pkt + 40, len - 40, 0));
}

struct pair {
    net_device *near = nullptr, *far_dev = nullptr;
    bool up()
    {
        if (!ktnet_pair(&near, &far_dev))
            return false;
        near->header_ops = &eth_header_ops;
        far_dev->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = dev_open(near, nullptr);
        if (!err)
            err = dev_open(far_dev, nullptr);
        if (!err)
            err = inet6_addr_add(near, &NEAR, 64, IFA_F_NODAD);
        rtnl_unlock();
        // Both ends finish detection on their link-local addresses and
        // announce them before the case starts watching.
        msleep(1300);
        settle();
        far = static_cast<far_seen *>(ktest::scratch_alloc(sizeof(far_seen)));
        if (!far)
            return false;
        far->ip6.type = cpu_to_be16(ETH_P_IPV6);
        far->ip6.dev = far_dev;
        far->ip6.func = far_ip6_rx;
        dev_add_pack(&far->ip6);
        return !err;
    }
    void down()
    {
        if (far) {
            dev_remove_pack(&far->ip6);
            ktest::scratch_free(far, sizeof(far_seen));
            far = nullptr;
        }
        if (near)
            ktnet_unregister(near);
        if (far_dev)
            ktnet_unregister(far_dev);
    }
    // An ICMPv6 message from the far end to the near end's MAC; body
    // starts with the ICMPv6 header, whose checksum is filled here.
    void send(const in6_addr &src, const in6_addr &dst, const u8 *body, int len, u8 tclass = 0, u8 hlim = 255,
              u8 nexthdr = NEXTHDR_ICMP)
    {
        skbuff *skb = alloc_skb(256 + (unsigned)len, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        u8 *p = static_cast<u8 *>(skb_put(skb, 40 + (unsigned)len));
        memset(p, 0, 40);
        p[0] = (u8)(0x60 | (tclass >> 4));
        p[1] = (u8)(tclass << 4);
        p[4] = (u8)(len >> 8);
        p[5] = (u8)len;
        p[6] = nexthdr;
        p[7] = hlim;
        memcpy(p + 8, &src, 16);
        memcpy(p + 24, &dst, 16);
        memcpy(p + 40, body, (size_t)len);
        if (nexthdr == NEXTHDR_ICMP) {
            p[42] = p[43] = 0;
            const u16 sum = icmp6_sum(p, 40 + len);
            memcpy(p + 42, &sum, 2);
        }
        skb_reset_network_header(skb);
        skb->dev = far_dev;
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        u8 dmac[6];
        if (dst.s6_addr[0] == 0xff)
            (void)ndisc_mc_map(&dst, dmac, far_dev, 0);
        else
            memcpy(dmac, near->dev_addr, 6);
        if (dev_hard_header(skb, far_dev, ETH_P_IPV6, dmac, skb->len) < 0) {
            kfree_skb(skb);
            return;
        }
        (void)dev_queue_xmit(skb);
    }
    // The peer answers a solicitation for its address.
    void advertise_peer()
    {
        u8 na[32] = {};
        na[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
        na[4] = 0x60;
        memcpy(na + 8, &PEER, 16);
        na[24] = ND_OPT_TARGET_LL_ADDR;
        na[25] = 1;
        memcpy(na + 26, far_dev->dev_addr, 6);
        send(PEER, NEAR, na, sizeof(na));
    }
    u8 state_of(const in6_addr &a)
    {
        neighbour *n = neigh_lookup(&nd_tbl, &a, near);
        if (!n)
            return 0xff;
        const u8 s = n->nud_state;
        neigh_release(n);
        return s;
    }
};

// A solicitation body for target with a source link option of mac.
int ns_body(u8 *b, const in6_addr &target, const u8 *mac)
{
    memset(b, 0, 32);
    b[0] = NDISC_NEIGHBOUR_SOLICITATION;
    memcpy(b + 8, &target, 16);
    if (!mac)
        return 24;
    b[24] = ND_OPT_SOURCE_LL_ADDR;
    b[25] = 1;
    memcpy(b + 26, mac, 6);
    return 32;
}

} // namespace

KTEST(ipv6_nd, echo_request_is_answered_after_resolving_the_peer)
{
    pair p;
    KT_ASSERT(p.up());
    u8 req[8 + 20];
    req[0] = ICMPV6_ECHO_REQUEST;
    req[1] = 0;
    req[4] = 0x12;
    req[5] = 0x34;
    req[6] = 0;
    req[7] = 7;
    for (int i = 0; i < 20; i++)
        req[8 + i] = (u8)(0xa0 + i);
    p.send(PEER, NEAR, req, sizeof(req), 0xb8);
    KT_EXPECT(run_softirqs([] { return far->of_type[NDISC_NEIGHBOUR_SOLICITATION] > 0; }));
    KT_EXPECT_EQ(far->of_type[ICMPV6_ECHO_REPLY], 0);
    KT_EXPECT_EQ(p.state_of(PEER), NUD_INCOMPLETE);
    // The peer answers the solicitation; the waiting reply follows.
    u8 na[32] = {};
    na[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
    na[4] = 0x60;
    memcpy(na + 8, &PEER, 16);
    na[24] = ND_OPT_TARGET_LL_ADDR;
    na[25] = 1;
    memcpy(na + 26, p.far_dev->dev_addr, 6);
    p.send(PEER, NEAR, na, sizeof(na));
    KT_EXPECT(run_softirqs([] { return far->of_type[ICMPV6_ECHO_REPLY] > 0; }));

    // The peer's address was asked for at its solicited-node group.
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_SOLICITATION], 1);
    const u8 *ns = far->last[NDISC_NEIGHBOUR_SOLICITATION];
    static constexpr u8 sol_mac[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x02};
    KT_EXPECT_EQ(memcmp(far->eth_dst[NDISC_NEIGHBOUR_SOLICITATION], sol_mac, 6), 0);
    KT_EXPECT_EQ(ns[24], 0xff);
    KT_EXPECT_EQ(ns[25], 0x02);
    KT_EXPECT_EQ(ns[35], 0x01);
    KT_EXPECT_EQ(ns[37], 0x00);
    KT_EXPECT_EQ(ns[39], 0x02);
    KT_EXPECT_EQ(memcmp(ns + 48, &PEER, 16), 0);
    KT_EXPECT_EQ(ns[7], 255);
    // From the waiting packet's source, with our link address.
    KT_EXPECT_EQ(memcmp(ns + 8, &NEAR, 16), 0);
    KT_EXPECT_EQ(far->last_len[NDISC_NEIGHBOUR_SOLICITATION], 40 + 32);
    KT_EXPECT_EQ(ns[64], ND_OPT_SOURCE_LL_ADDR);
    KT_EXPECT_EQ(memcmp(ns + 66, p.near->dev_addr, 6), 0);

    // The peer's answer left a reachable entry with its address.
    KT_EXPECT_EQ(p.state_of(PEER), NUD_REACHABLE);
    neighbour *n = neigh_lookup(&nd_tbl, &PEER, p.near);
    KT_ASSERT(n);
    KT_EXPECT_EQ(memcmp(n->ha, p.far_dev->dev_addr, 6), 0);
    neigh_release(n);

    // The reply: addresses swapped, traffic class kept, header and payload
    // echoed with type 129, checksum right.
    KT_EXPECT_EQ(far->of_type[ICMPV6_ECHO_REPLY], 1);
    const u8 *r = far->last[ICMPV6_ECHO_REPLY];
    KT_EXPECT_EQ(far->last_len[ICMPV6_ECHO_REPLY], 40 + 28);
    KT_EXPECT_EQ(memcmp(far->eth_dst[ICMPV6_ECHO_REPLY], p.far_dev->dev_addr, 6), 0);
    KT_EXPECT_EQ(r[0], 0x6b);
    KT_EXPECT_EQ(r[1] & 0xf0, 0x80);
    KT_EXPECT_EQ(r[5], 28);
    KT_EXPECT_EQ(memcmp(r + 8, &NEAR, 16), 0);
    KT_EXPECT_EQ(memcmp(r + 24, &PEER, 16), 0);
    KT_EXPECT_EQ(r[40], ICMPV6_ECHO_REPLY);
    KT_EXPECT_EQ(r[41], 0);
    KT_EXPECT_EQ(memcmp(r + 44, req + 4, sizeof(req) - 4), 0);
    KT_EXPECT_EQ(icmp6_sum(r, 40 + 28), 0);
    p.down();
}

KTEST(ipv6_nd, echo_ignore_all_counts_the_request_and_answers_nothing)
{
    pair p;
    KT_ASSERT(p.up());
    // The peer is resolved, so a reply would go straight out.
    neighbour *n = neigh_create(&nd_tbl, &PEER, p.near);
    KT_ASSERT(!IS_ERR(n));
    KT_EXPECT_EQ(neigh_update(n, p.far_dev->dev_addr, NUD_PERMANENT,
                              NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    neigh_release(n);
    ipv6_net_state *st = ipv6_net(dev_net(p.near));
    u8 req[8 + 8] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x43, 0x21, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
    static constexpr int modes[2] = {1, 0};
    for (const int ignore : modes) {
        st->icmpv6_echo_ignore_all = ignore;
        const long msgs = atomic_read(&st->icmp_stats[ICMP6_MIB_INMSGS]);
        const long echos = atomic_read(&st->icmp_type_stats[ICMPV6_ECHO_REQUEST]);
        const int replies = far->of_type[ICMPV6_ECHO_REPLY];
        p.send(PEER, NEAR, req, sizeof(req));
        KT_EXPECT(run_softirqs([&] { return atomic_read(&st->icmp_type_stats[ICMPV6_ECHO_REQUEST]) > echos; }));
        if (ignore)
            settle();
        else
            KT_EXPECT(run_softirqs([&] { return far->of_type[ICMPV6_ECHO_REPLY] > replies; }));
        KT_EXPECT_EQ(atomic_read(&st->icmp_stats[ICMP6_MIB_INMSGS]) - msgs, 1);
        KT_EXPECT_EQ(atomic_read(&st->icmp_type_stats[ICMPV6_ECHO_REQUEST]) - echos, 1);
        KT_EXPECT_EQ(far->of_type[ICMPV6_ECHO_REPLY] - replies, ignore ? 0 : 1);
    }
    p.down();
}

KTEST(ipv6_nd, solicitation_gets_a_solicited_advertisement_with_our_link_address)
{
    pair p;
    KT_ASSERT(p.up());
    const in6_addr asker = addr6(0x2001, 0xdb8, 3);
    u8 b[32];
    const int len = ns_body(b, NEAR, p.far_dev->dev_addr);
    in6_addr sol;
    addrconf_addr_solict_mult(&NEAR, &sol);
    p.send(asker, sol, b, len);
    KT_EXPECT(run_softirqs([] { return far->of_type[NDISC_NEIGHBOUR_ADVERTISEMENT] > 0; }));
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_ADVERTISEMENT], 1);
    const u8 *na = far->last[NDISC_NEIGHBOUR_ADVERTISEMENT];
    KT_EXPECT_EQ(far->last_len[NDISC_NEIGHBOUR_ADVERTISEMENT], 40 + 32);
    KT_EXPECT_EQ(memcmp(far->eth_dst[NDISC_NEIGHBOUR_ADVERTISEMENT], p.far_dev->dev_addr, 6), 0);
    KT_EXPECT_EQ(na[7], 255);
    KT_EXPECT_EQ(memcmp(na + 8, &NEAR, 16), 0);
    KT_EXPECT_EQ(memcmp(na + 24, &asker, 16), 0);
    // Solicited and override, not a router.
    KT_EXPECT_EQ(na[44], 0x60);
    KT_EXPECT_EQ(memcmp(na + 48, &NEAR, 16), 0);
    KT_EXPECT_EQ(na[64], ND_OPT_TARGET_LL_ADDR);
    KT_EXPECT_EQ(na[65], 1);
    KT_EXPECT_EQ(memcmp(na + 66, p.near->dev_addr, 6), 0);
    KT_EXPECT_EQ(icmp6_sum(na, 72), 0);
    // The asker is a neighbour now, stale until confirmed.
    KT_EXPECT_EQ(p.state_of(asker), NUD_STALE);

    // Not ours, a hop limit below 255, a zero-length option, a bad
    // checksum: no answer.
    const in6_addr other = addr6(0x2001, 0xdb8, 9);
    const int cases_before = far->of_type[NDISC_NEIGHBOUR_ADVERTISEMENT];
    ns_body(b, other, p.far_dev->dev_addr);
    p.send(asker, NEAR, b, len);
    ns_body(b, NEAR, p.far_dev->dev_addr);
    p.send(asker, NEAR, b, len, 0, 64);
    b[25] = 0;
    p.send(asker, NEAR, b, len);
    settle();
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_ADVERTISEMENT], cases_before);
    p.down();
}

KTEST(ipv6_nd, duplicate_detection_probes_once_and_fails_when_claimed)
{
    pair p;
    KT_ASSERT(p.up());
    const in6_addr taken = addr6(0x2001, 0xdb8, 5), free_addr = addr6(0x2001, 0xdb8, 6);
    rtnl_lock();
    KT_EXPECT_EQ(inet6_addr_add(p.near, &taken, 64, 0), 0);
    KT_EXPECT_EQ(inet6_addr_add(p.near, &free_addr, 64, 0), 0);
    KT_EXPECT_EQ(inet6_addr_add(p.near, &free_addr, 64, 0), -EEXIST);
    rtnl_unlock();
    KT_EXPECT(run_softirqs([] { return far->of_type[NDISC_NEIGHBOUR_SOLICITATION] >= 2; }));
    // Probes come from :: without a link option.
    const u8 *ns = far->last[NDISC_NEIGHBOUR_SOLICITATION];
    static constexpr u8 any[16] = {};
    KT_EXPECT_EQ(memcmp(ns + 8, any, 16), 0);
    KT_EXPECT_EQ(far->last_len[NDISC_NEIGHBOUR_SOLICITATION], 40 + 24);

    net_namespace *net = dev_net(p.near);
    KT_EXPECT(!ipv6_chk_addr(net, taken.s6_addr, p.near, 1));
    // The peer claims the first address.
    u8 na[32] = {};
    na[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
    na[4] = 0x20;
    memcpy(na + 8, &taken, 16);
    na[24] = ND_OPT_TARGET_LL_ADDR;
    na[25] = 1;
    memcpy(na + 26, p.far_dev->dev_addr, 6);
    static constexpr in6_addr all_nodes = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    p.send(PEER, all_nodes, na, 32);
    msleep(1300);
    settle();
    inet6_ifaddr *a = ipv6_get_ifaddr_any(net, &taken, p.near);
    KT_ASSERT(a);
    KT_EXPECT((a->flags & IFA_F_DADFAILED) != 0);
    in6_ifa_put(a);
    KT_EXPECT(!ipv6_chk_addr(net, taken.s6_addr, p.near, 1));
    inet6_ifaddr *b = ipv6_get_ifaddr_any(net, &free_addr, p.near);
    KT_ASSERT(b);
    KT_EXPECT_EQ(b->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), 0u);
    in6_ifa_put(b);
    KT_EXPECT(ipv6_chk_addr(net, free_addr.s6_addr, p.near, 1));
    p.down();
}

// The link-local address of a device brought up without carrier waits:
// nothing is probed or usable; at carrier one probe leaves, and a second
// later the address is announced once and usable.
KTEST(ipv6_nd, link_local_waits_for_carrier_then_probes_once_and_announces)
{
    net_device *near = nullptr, *far_dev = nullptr;
    KT_ASSERT(ktnet_pair(&near, &far_dev));
    near->header_ops = &eth_header_ops;
    far_dev->header_ops = &eth_header_ops;
    KT_SCRATCH(far_seen, seen, );
    far = &seen;
    far->ip6.type = cpu_to_be16(ETH_P_IPV6);
    far->ip6.dev = far_dev;
    far->ip6.func = far_ip6_rx;
    dev_add_pack(&far->ip6);
    rtnl_lock();
    netif_carrier_off(near);
    int err = dev_open(far_dev, nullptr);
    if (!err)
        err = dev_open(near, nullptr);
    rtnl_unlock();
    KT_EXPECT_EQ(err, 0);
    msleep(2000);
    settle();
    in6_addr ll;
    KT_EXPECT(ipv6_dev_lladdr_get(near, &ll, IFA_F_TENTATIVE) != 0);
    KT_EXPECT(ipv6_dev_lladdr_get(near, &ll, 0) != 0);
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_SOLICITATION], 0);
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_ADVERTISEMENT], 0);

    rtnl_lock();
    netif_carrier_on(near);
    rtnl_unlock();
    KT_EXPECT(run_softirqs([] { return far->of_type[NDISC_NEIGHBOUR_SOLICITATION] > 0; }, 200));
    KT_EXPECT_EQ(ipv6_dev_lladdr_get(near, &ll, 0), 0);
    // Probed, not yet usable.
    KT_EXPECT(ipv6_dev_lladdr_get(near, &ll, IFA_F_TENTATIVE) != 0);
    const u8 *ns = far->last[NDISC_NEIGHBOUR_SOLICITATION];
    static constexpr u8 any[16] = {};
    KT_EXPECT_EQ(memcmp(ns + 8, any, 16), 0);
    KT_EXPECT_EQ(ns[48], 0xfe);
    KT_EXPECT_EQ(ns[49], 0x80);
    KT_EXPECT_EQ(far->last_len[NDISC_NEIGHBOUR_SOLICITATION], 40 + 24);
    msleep(1300);
    settle();
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_SOLICITATION], 1);
    KT_EXPECT_EQ(far->of_type[NDISC_NEIGHBOUR_ADVERTISEMENT], 1);
    KT_EXPECT_EQ(memcmp(far->last[NDISC_NEIGHBOUR_ADVERTISEMENT] + 48, ns + 48, 16), 0);
    KT_EXPECT_EQ(ipv6_dev_lladdr_get(near, &ll, IFA_F_TENTATIVE), 0);
    KT_EXPECT_EQ(memcmp(&ll, ns + 48, 16), 0);
    dev_remove_pack(&far->ip6);
    far = nullptr;
    ktnet_unregister(near);
    ktnet_unregister(far_dev);
}

KTEST(ipv6_nd, address_brings_its_routes_and_takes_them_away)
{
    pair p;
    KT_ASSERT(p.up());
    net_namespace *net = dev_net(p.near);
    const in6_addr pfx_addr = addr6(0x2001, 0xdb8, 0x77);
    const in6_addr g = addr6(0x2001, 0xdb9, 1);
    ipv6_route *rt = rt6_lookup(net, pfx_addr.s6_addr, nullptr, 0, nullptr, 0);
    KT_ASSERT(rt);
    KT_EXPECT(rt->dst.dev == p.near);
    dst_release(&rt->dst);
    rt = rt6_lookup(net, NEAR.s6_addr, nullptr, 0, nullptr, 0);
    KT_ASSERT(rt);
    KT_EXPECT((rt->rt6i_flags & RTF_LOCAL) != 0);
    dst_release(&rt->dst);
    in6_addr src;
    KT_EXPECT_EQ(ipv6_dev_get_saddr(net, p.near, &g, 0, &src), 0);
    KT_EXPECT(ipv6_addr_equal(&src, &NEAR));
    rtnl_lock();
    KT_EXPECT_EQ(inet6_addr_del(p.near, &NEAR, 48), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(inet6_addr_del(p.near, &NEAR, 64), 0);
    KT_EXPECT_EQ(inet6_addr_del(p.near, &NEAR, 64), -EADDRNOTAVAIL);
    rtnl_unlock();
    settle();
    rt = rt6_lookup(net, pfx_addr.s6_addr, nullptr, 0, nullptr, 0);
    KT_EXPECT(!rt || rt->dst.dev != p.near);
    if (rt)
        dst_release(&rt->dst);
    rt = rt6_lookup(net, NEAR.s6_addr, nullptr, 0, nullptr, 0);
    KT_EXPECT(!rt || !(rt->rt6i_flags & RTF_LOCAL));
    if (rt)
        dst_release(&rt->dst);
    KT_EXPECT(!ipv6_chk_addr(net, NEAR.s6_addr, nullptr, 0));
    // Only the link-local address is left for a global destination.
    KT_EXPECT_EQ(ipv6_dev_get_saddr(net, p.near, &g, 0, &src), 0);
    KT_EXPECT_EQ(src.s6_addr[0], 0xfe);
    p.down();
}

KTEST(ipv6_nd, unknown_next_header_gets_a_parameter_problem_pointing_at_it)
{
    pair p;
    KT_ASSERT(p.up());
    u8 payload[52];
    for (int i = 0; i < (int)sizeof(payload); i++)
        payload[i] = (u8)i;
    p.send(PEER, NEAR, payload, sizeof(payload), 0, 64, 200);
    KT_EXPECT(run_softirqs([] { return far->of_type[NDISC_NEIGHBOUR_SOLICITATION] > 0; }));
    p.advertise_peer();
    KT_EXPECT(run_softirqs([] { return far->of_type[ICMPV6_PARAMPROB] > 0; }));
    KT_EXPECT_EQ(far->of_type[ICMPV6_PARAMPROB], 1);
    const u8 *e = far->last[ICMPV6_PARAMPROB];
    // 40 + 8 + the whole 92-byte offender.
    KT_EXPECT_EQ(far->last_len[ICMPV6_PARAMPROB], 140);
    KT_EXPECT_EQ(e[5], 100);
    KT_EXPECT_EQ(memcmp(e + 8, &NEAR, 16), 0);
    KT_EXPECT_EQ(memcmp(e + 24, &PEER, 16), 0);
    KT_EXPECT_EQ(e[41], ICMPV6_UNK_NEXTHDR);
    // The pointer names the next-header byte of the offender's header.
    KT_EXPECT_EQ(e[44] | e[45] | e[46], 0);
    KT_EXPECT_EQ(e[47], 6);
    KT_EXPECT_EQ(e[48] >> 4, 6);
    KT_EXPECT_EQ(e[54], 200);
    KT_EXPECT_EQ(memcmp(e + 88, payload, sizeof(payload)), 0);
    KT_EXPECT_EQ(icmp6_sum(e, 140), 0);

    // A 1500-byte offender is quoted up to the minimum MTU.
    static u8 big[1460];
    for (int i = 0; i < (int)sizeof(big); i++)
        big[i] = (u8)(i * 3);
    p.send(PEER, NEAR, big, sizeof(big), 0, 64, 200);
    KT_EXPECT(run_softirqs([] { return far->of_type[ICMPV6_PARAMPROB] > 1; }));
    KT_EXPECT_EQ(far->full_len[ICMPV6_PARAMPROB], 1280);
    KT_EXPECT_EQ(far->last[ICMPV6_PARAMPROB][4] << 8 | far->last[ICMPV6_PARAMPROB][5], 1240);

    // No error about an error: a parameter problem about something else
    // that reaches us is not answered.
    u8 err[48] = {};
    err[0] = ICMPV6_PARAMPROB;
    err[1] = 1;
    err[8] = 0x60;
    err[14] = 58;
    const int before = far->of_type[ICMPV6_PARAMPROB];
    p.send(PEER, NEAR, err, sizeof(err), 0, 64);
    settle();
    KT_EXPECT_EQ(far->of_type[ICMPV6_PARAMPROB], before);
    p.down();
}

namespace {

constexpr u8 BENCH_PROTO = 253;
constexpr unsigned bench_rounds = 32, bench_batches = 5;

// A next-header handler that keeps the packet, so one packet can be
// received again and again with its input route attached.
int keep_packet(skbuff *) { return 0; }
constexpr inet6_protocol keep_proto = {.handler = keep_packet, .err_handler = nullptr, .flags = 0};

// A 64-byte IPv6 packet from src to dst as the device layer hands it to us.
skbuff *arrival(net_device *dev, const in6_addr &src, const in6_addr &dst, u8 nexthdr, const u8 *body, int len)
{
    skbuff *skb = alloc_skb(192, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put_zero(skb, 40 + (unsigned)len));
    p[0] = 0x60;
    p[5] = (u8)len;
    p[6] = nexthdr;
    p[7] = 64;
    memcpy(p + 8, &src, 16);
    memcpy(p + 24, &dst, 16);
    memcpy(p + 40, body, (size_t)len);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->pkttype = PACKET_HOST;
    return skb;
}

// The cheapest of the batches, per packet, of handling a fresh set of
// packets made by make (outside the timing) with use.
template <typename Make, typename Use> unsigned long batch_cost(Make make, Use use)
{
    unsigned long best = ~0ul;
    skbuff *skbs[bench_rounds];
    for (unsigned b = 0; b < bench_batches; b++) {
        for (unsigned i = 0; i < bench_rounds; i++)
            skbs[i] = make();
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < bench_rounds; i++)
            use(skbs[i]);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        if (t < best)
            best = t;
    }
    return ktest::per_op(best, bench_rounds);
}

} // namespace

KTEST(ipv6_nd, receive_local_output_and_echo_costs)
{
    pair p;
    KT_ASSERT(p.up());
    net_namespace *net = dev_net(p.near);
    // The peer is resolved, so output goes straight to the device.
    neighbour *n = neigh_create(&nd_tbl, &PEER, p.near);
    KT_ASSERT(!IS_ERR(n));
    KT_EXPECT_EQ(neigh_update(n, p.far_dev->dev_addr, NUD_PERMANENT,
                              NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    neigh_release(n);

    // Receive to the handler, with the input route the first pass cached.
    KT_ASSERT(inet6_add_protocol(&keep_proto, BENCH_PROTO) == 0);
    u8 body[24] = {};
    skbuff *skb = arrival(p.near, PEER, NEAR, BENCH_PROTO, body, sizeof(body));
    KT_ASSERT(skb);
    rcu_read_lock();
    local_bh_disable();
    (void)ipv6_packet_type.func(skb, p.near, &ipv6_packet_type, p.near);
    local_bh_enable();
    KT_EXPECT(skb_dst(skb) != nullptr);
    KT_EXPECT_EQ(skb->data, skb_network_header(skb) + 40);
    const unsigned long rcv = ktest::smallest_per_op(bench_batches, bench_rounds, [&] {
        skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
        local_bh_disable();
        (void)ipv6_packet_type.func(skb, p.near, &ipv6_packet_type, p.near);
        local_bh_enable();
    });
    rcu_read_unlock();
    kfree_skb(skb);
    KT_EXPECT_EQ(inet6_del_protocol(&keep_proto, BENCH_PROTO), 0);

    // Local output of a built packet with its route to the device.
    ipv6_flow_key fl6{};
    fl6.flowi6_oif = p.near->ifindex;
    fl6.flowi6_proto = BENCH_PROTO;
    memcpy(fl6.daddr, &PEER, 16);
    memcpy(fl6.saddr, &NEAR, 16);
    dst *d = ip6_route_output_flags(net, nullptr, &fl6, 0);
    KT_ASSERT(d && !d->error);
    settle();
    const int frames0 = far->frames;
    const unsigned long out = batch_cost(
        [&] {
            skbuff *s = arrival(p.near, NEAR, PEER, BENCH_PROTO, body, sizeof(body));
            if (s) {
                dst_hold(d);
                skb_dst_set(s, d);
            }
            return s;
        },
        [&](skbuff *s) {
            if (s)
                (void)ip6_local_out(net, nullptr, s);
        });
    dst_release(d);
    settle();
    KT_EXPECT(far->frames - frames0 >= (int)(bench_rounds * bench_batches));
    // The goal ends at dev_queue_xmit: the same frame, its link header
    // built, handed to the device's dev_queue_xmit alone (ktnet's
    // transmit, the far end's receive queued) is left out.
    const int frames1 = far->frames;
    const unsigned long xmit = batch_cost(
        [&] {
            skbuff *s = arrival(p.near, NEAR, PEER, BENCH_PROTO, body, sizeof(body));
            if (s) {
                auto *eh = static_cast<ethhdr *>(skb_push(s, ETH_HLEN));
                memcpy(eh->h_dest, p.far_dev->dev_addr, ETH_ALEN);
                memcpy(eh->h_source, p.near->dev_addr, ETH_ALEN);
                eh->h_proto = cpu_to_be16(ETH_P_IPV6);
                skb_reset_mac_header(s);
            }
            return s;
        },
        [&](skbuff *s) {
            if (s)
                (void)dev_queue_xmit(s);
        });
    settle();
    KT_EXPECT(far->frames - frames1 >= (int)(bench_rounds * bench_batches));

    // An echo request frame to its reply handed to the device.
    u8 echo[24] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1};
    in6_addr src = PEER, dst6 = NEAR;
    const u16 sum = csum_ipv6_magic(&src, &dst6, sizeof(echo), NEXTHDR_ICMP, csum_partial(echo, sizeof(echo), 0));
    memcpy(echo + 2, &sum, 2);
    const int replies0 = far->of_type[ICMPV6_ECHO_REPLY];
    const unsigned long echo_cost = batch_cost(
        [&] { return arrival(p.near, PEER, NEAR, NEXTHDR_ICMP, echo, sizeof(echo)); },
        [&](skbuff *s) {
            if (s)
                (void)ipv6_packet_type.func(s, p.near, &ipv6_packet_type, p.near);
        });
    settle();
    KT_EXPECT_EQ(far->of_type[ICMPV6_ECHO_REPLY] - replies0, (int)(bench_rounds * bench_batches));
    printk("bench: ipv6 0x86dd receive to the handler with its input route %lu instructions, "
           "ip6_local_out to the device with a resolved neighbour %lu, echo request to reply %lu; "
           "ip6_local_out to dev_queue_xmit %lu (the device's dev_queue_xmit on ktnet %lu)\n",
           rcv, out, echo_cost, out > xmit ? out - xmit : 0, xmit);
    p.down();
}
