// Multicast snooping of the bridge on the machine, over the ktnet rig: the
// far ends send IGMP and MLD messages and datagrams to groups into the
// ports and see what the bridge sends them. The bridge's own general
// queries byte for byte, querier election and router ports, delivery to
// members and router ports, memberships of a port that stops, memory given
// back by a removed port and a deleted bridge, the exported tests, joins
// and leaves while frames are delivered, and the snooping figures.
#include <morvu/ktest.h>
#include <net/br_private.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/igmp.h>
#include <net/ipv6.h>
#include <net/mld_snoop.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include "ktest_assert.h"
#include "ktest_bridge.h"
#include "ktest_free_pages.h"

namespace {

using namespace ktest_br;

constexpr u32 ALL_HOSTS = 0xe0000001u;
constexpr u32 GROUP = 0xef010101u;  // 239.1.1.1
constexpr u32 GROUP2 = 0xef020202u; // 239.2.2.2
constexpr u32 SOURCE = 0xc0000203u; // 192.0.2.3
constexpr u32 OTHER_SOURCE = 0xc0000204u;
const u8 host[MAX_PORTS][6] = {
    {0x02, 0x0a, 0, 0, 0, 1}, {0x02, 0x0a, 0, 0, 0, 2}, {0x02, 0x0a, 0, 0, 0, 3},
    {0x02, 0x0a, 0, 0, 0, 4}, {0x02, 0x0a, 0, 0, 0, 5},
};
const in6_addr GROUP6 = {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}};
const in6_addr HOST_LL = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0xff, 0xfe, 0, 0, 1}};

void put16(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
void put32(u8 *p, u32 v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}
u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// A packet under construction: an IPv4 or IPv6 header, then its body.
struct packet {
    u8 b[512];
    unsigned int len = 0;
    unsigned int body = 0; // offset of the body
};

void csum_into(u8 *at, const u8 *p, unsigned int n, u32 sum = 0)
{
    const u16 c = csum_fold(csum_partial(p, (int)n, sum));
    memcpy(at, &c, 2);
}

// IPv4 with the router alert option when ra.
void ipv4(packet *pk, u32 src, u32 dst, u8 proto, const u8 *msg, unsigned int n, bool ra)
{
    const unsigned int hl = ra ? 24 : 20;
    memset(pk->b, 0, hl);
    pk->b[0] = (u8)(0x40 | hl / 4);
    pk->b[1] = ra ? 0xc0 : 0;
    put16(pk->b + 2, hl + n);
    put16(pk->b + 6, 0x4000);
    pk->b[8] = 1;
    pk->b[9] = proto;
    put32(pk->b + 12, src);
    put32(pk->b + 16, dst);
    if (ra) {
        pk->b[20] = 0x94;
        pk->b[21] = 0x04;
    }
    csum_into(pk->b + 10, pk->b, hl);
    memcpy(pk->b + hl, msg, n);
    pk->body = hl;
    pk->len = hl + n;
}

// An IGMPv1/v2 message (8 bytes), its checksum spoilt when bad.
void igmp(packet *pk, u8 type, u32 group, u32 src, u32 dst, u8 code = 0, bool bad = false)
{
    u8 m[8] = {type, code, 0, 0};
    put32(m + 4, group);
    csum_into(m + 2, m, 8);
    if (bad)
        m[2] ^= 0x5a;
    ipv4(pk, src, dst, 2, m, 8, true);
}

// An IGMPv3 report of one record.
void igmp3_report(packet *pk, u32 src, u8 type, u32 group, const u32 *srcs, unsigned int nsrcs)
{
    u8 m[8 + 8 + 4 * 8] = {0x22};
    put16(m + 6, 1);
    u8 *rec = m + 8;
    rec[0] = type;
    put16(rec + 2, nsrcs);
    put32(rec + 4, group);
    for (unsigned int i = 0; i < nsrcs; i++)
        put32(rec + 8 + 4 * i, srcs[i]);
    const unsigned int n = 16 + 4 * nsrcs;
    csum_into(m + 2, m, n);
    ipv4(pk, src, 0xe0000016u, 2, m, n, true);
}

void udp4(packet *pk, u32 src, u32 dst, u8 tag)
{
    u8 m[8 + 18] = {};
    put16(m, 5000);
    put16(m + 2, 5001);
    put16(m + 4, sizeof m);
    memset(m + 8, tag, sizeof m - 8);
    ipv4(pk, src, dst, 17, m, sizeof m, false);
}

// An MLD message behind a hop-by-hop router alert, from the host's
// link-local address.
void mld(packet *pk, const in6_addr *dst, const u8 *msg, unsigned int n)
{
    memset(pk->b, 0, 48);
    pk->b[0] = 0x60;
    put16(pk->b + 4, 8 + n);
    pk->b[6] = 0;
    pk->b[7] = 1;
    memcpy(pk->b + 8, &HOST_LL, 16);
    memcpy(pk->b + 24, dst, 16);
    static constexpr u8 hbh[8] = {58, 0, 5, 2, 0, 0, 0, 0};
    memcpy(pk->b + 40, hbh, 8);
    memcpy(pk->b + 48, msg, n);
    u8 *m = pk->b + 48;
    m[2] = m[3] = 0;
    const u16 c = csum_ipv6_magic(&HOST_LL, dst, n, 58, csum_partial(m, (int)n, 0));
    memcpy(m + 2, &c, 2);
    pk->body = 48;
    pk->len = 48 + n;
}

// An MLDv2 report of one record for GROUP6 with nsrcs sources.
void mld2_one_record(packet *pk, u8 type, const in6_addr *srcs, unsigned int nsrcs)
{
    u8 m[8 + 20 + 16 * 4] = {143};
    put16(m + 6, 1);
    u8 *rec = m + 8;
    rec[0] = type;
    put16(rec + 2, nsrcs);
    memcpy(rec + 4, &GROUP6, 16);
    memcpy(rec + 20, srcs, 16 * nsrcs);
    static constexpr in6_addr all_mld2 = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}};
    mld(pk, &all_mld2, m, 28 + 16 * nsrcs);
}

void group_mac(u8 *mac, const packet &pk)
{
    if ((pk.b[0] >> 4) == 4) {
        const u8 m[6] = {0x01, 0x00, 0x5e, (u8)(pk.b[17] & 0x7f), pk.b[18], pk.b[19]};
        memcpy(mac, m, 6);
    } else {
        const u8 m[6] = {0x33, 0x33, pk.b[36], pk.b[37], pk.b[38], pk.b[39]};
        memcpy(mac, m, 6);
    }
}

u16 proto_of(const packet &pk) { return (pk.b[0] >> 4) == 4 ? 0x0800 : 0x86dd; }

// Receive work of every device done: the frame, its clones and whatever
// the far ends were sent.
void pump()
{
    for (int i = 0; i < 3; i++) {
        local_bh_disable();
        local_bh_enable();
        softirq_run_pending();
    }
    // A receive pass that ran out of time (a loaded host) leaves the rest
    // to ksoftirqd, which runs only when this thread sleeps.
    for (int i = 0; i < 1000 && (READ_ONCE(irq_stat.__softirq_pending) & (1u << NET_RX_SOFTIRQ)); i++) {
        msleep(1);
        softirq_run_pending();
    }
}

// The host behind far end i sends the packet to its group's MAC.
void send(rig &r, int i, const packet &pk)
{
    u8 mac[6];
    group_mac(mac, pk);
    skbuff *skb = frame(r.far[i], host[i], mac, proto_of(pk), pk.b, pk.len);
    if (skb)
        (void)dev_queue_xmit(skb);
    pump();
}

// The same as the port's receive handler is given it, for the figures.
skbuff *received(rig &r, int i, const packet &pk)
{
    u8 mac[6];
    group_mac(mac, pk);
    skbuff *skb = rx_frame(r.port[i], host[i], mac, proto_of(pk), pk.b, pk.len);
    if (skb) {
        memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
        BR_INPUT_SKB_CB(skb)->brdev = r.brdev;
    }
    return skb;
}

// Kept frames of far end i that are IPv4 or IPv6 datagrams of this proto
// (UDP 17, IGMP 2, ICMPv6 58 behind the hop-by-hop header).
int kept_of(int i, u8 proto, u8 first = 0, int *at = nullptr)
{
    int n = 0;
    for (int k = 0; k < seen[i].kept; k++) {
        const u8 *f = seen[i].frame[k];
        bool match;
        if (f[12] == 0x08 && f[13] == 0x00)
            match = f[23] == proto && (!first || f[14 + (f[14] & 15) * 4] == first);
        else if (f[12] == 0x86 && f[13] == 0xdd)
            match = (f[20] == proto || (f[20] == 0 && f[54] == proto)) && (!first || f[62] == first);
        else
            match = false;
        if (match) {
            if (at && !n)
                *at = k;
            n++;
        }
    }
    return n;
}

int udp_at(int i) { return seen[i].udp; }

br_mdb_group *group_of(bridge_priv *br, u16 proto, const void *addr, unsigned int len, u32 src = 0)
{
    br_group_key key;
    memset(&key, 0, sizeof(key));
    key.proto = cpu_to_be16(proto);
    memcpy(key.dst, addr, len);
    if (src)
        put32(key.src, src);
    return br_mdb_lookup(br, &key);
}
br_mdb_group *group4(bridge_priv *br, u32 g, u32 src = 0)
{
    u8 a[4];
    put32(a, g);
    return group_of(br, 0x0800, a, 4, src);
}

int members(const br_mdb_group *mp)
{
    int n = 0;
    for (const br_mdb_member *pg = mp ? mp->members : nullptr; pg; pg = pg->next)
        n++;
    return n;
}

const br_mdb_member *member_of(const br_mdb_group *mp, const bridge_port *p)
{
    for (const br_mdb_member *pg = mp ? mp->members : nullptr; pg; pg = pg->next)
        if (pg->mk.port == p)
            return pg;
    return nullptr;
}

// Quick timers, so that the suite waits a few ticks where the defaults
// wait seconds.
void quick_timers(bridge_priv *br)
{
    br_mcast_lock_bh(br);
    br->mc.startup_query_interval = 20;
    br->mc.query_interval = 50;
    br->mc.query_response_interval = 10;
    br->mc.querier_interval = 60;
    br_mcast_unlock_bh(br);
}

// The bridge as querier, its start-up delay over: memberships steer
// delivery from now on.
void querier_on(bridge_priv *br)
{
    (void)br_mcast_set_querier(br, 1);
    br_mcast_lock_bh(br);
    br->mc.other_querier4.delay_time = jiffies - 1;
    br->mc.other_querier6.delay_time = jiffies - 1;
    br_mcast_unlock_bh(br);
    pump();
}

template <typename Done> bool wait_until(Done done, int ticks)
{
    for (int i = 0; i < ticks && !done(); i++) {
        pump();
        msleep(10);
    }
    pump();
    return done();
}

// The bridge's own IPv6 on, without address probing or solicitations;
// true once its link-local address is usable.
bool bridge_ipv6(rig &r)
{
    rtnl_lock();
    inet6_dev *idev = __in6_dev_get(r.brdev);
    if (idev) {
        idev->settings.dad_transmits = 0;
        idev->settings.rtr_solicits = 0;
        idev->settings.disable_ipv6 = 0;
        addrconf_disable_change(idev);
    }
    rtnl_unlock();
    static constexpr in6_addr all_nodes = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return idev && wait_until(
                       [&] {
                           in6_addr saddr;
                           return !ipv6_dev_get_saddr(&init_net, r.brdev, &all_nodes, 0, &saddr);
                       },
                       100);
}

bool csum_holds(const u8 *p, unsigned int n) { return !csum_fold(csum_partial(p, (int)n, 0)); }

} // namespace

KTEST(bridge_mcast, own_general_queries_byte_for_byte_and_counted_on_the_bridge)
{
    rig r;
    KT_ASSERT(r.make(true, 1));
    KT_ASSERT(bridge_ipv6(r));
    br_opt_toggle(r.br, BROPT_MULTICAST_STATS_ENABLED, true);
    // Default settings but a quick start-up interval.
    br_mcast_lock_bh(r.br);
    r.br->mc.startup_query_interval = 20;
    br_mcast_unlock_bh(r.br);
    // The bridge's own reports after its address came up go first.
    msleep(1200);
    pump();
    for (int version = 0; version < 2; version++) {
        if (version) {
            KT_EXPECT_EQ(br_mcast_set_igmp_version(r.br, 3), 0);
            KT_EXPECT_EQ(br_mcast_set_mld_version(r.br, 2), 0);
            (void)br_mcast_set_querier(r.br, 0);
        }
        forget_seen();
        (void)br_mcast_set_querier(r.br, 1);
        int q4 = -1, q6 = -1;
        KT_ASSERT(wait_until([&] { return kept_of(0, 2, 0x11, &q4) && kept_of(0, 58, 130, &q6); }, 100));
        const u8 *f = seen[0].frame[q4];
        // IGMP: 46 bytes (v2) or 50 (v3) to 01:00:5e:00:00:01 from the
        // bridge, TOS 0xc0, DF, TTL 1, router alert, source 0.0.0.0.
        const unsigned int igmp_len = version ? 12 : 8;
        KT_EXPECT_EQ(seen[0].len[q4], 14 + 24 + igmp_len);
        static constexpr u8 dst4[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
        KT_EXPECT(!memcmp(f, dst4, 6));
        KT_EXPECT(!memcmp(f + 6, r.brdev->dev_addr, 6));
        static constexpr u8 ip4[20] = {0x46, 0xc0, 0, 0, 0, 0, 0x40, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0xe0, 0, 0, 1};
        u8 want[24];
        memcpy(want, ip4, 20);
        put16(want + 2, 24 + igmp_len);
        want[20] = 0x94;
        want[21] = 0x04;
        want[22] = want[23] = 0;
        memcpy(want + 10, f + 24, 2); // checksum, checked below
        KT_EXPECT(!memcmp(f + 14, want, 24));
        KT_EXPECT(csum_holds(f + 14, 24));
        const u8 *ig = f + 38;
        KT_EXPECT_EQ(ig[0], 0x11);
        KT_EXPECT_EQ(ig[1], 100); // 10 s in tenths
        KT_EXPECT_EQ(get16(ig + 4) | get16(ig + 6), 0);
        if (version) {
            KT_EXPECT_EQ(ig[8], 2); // S 0, robustness 2
            KT_EXPECT_EQ(ig[9], 125); // QQIC, seconds
            KT_EXPECT_EQ(get16(ig + 10), 0);
        }
        KT_EXPECT(csum_holds(ig, igmp_len));
        // MLD: 86 bytes (v1) or 90 (v2) to 33:33:00:00:00:01.
        const u8 *g = seen[0].frame[q6];
        const unsigned int mld_len = version ? 28 : 24;
        KT_EXPECT_EQ(seen[0].len[q6], 14 + 48 + mld_len);
        static constexpr u8 dst6[6] = {0x33, 0x33, 0, 0, 0, 1};
        KT_EXPECT(!memcmp(g, dst6, 6));
        KT_EXPECT_EQ(get16(g + 12), 0x86dd);
        KT_EXPECT_EQ(g[14], 0x60);
        KT_EXPECT_EQ(get16(g + 18), 8 + mld_len);
        KT_EXPECT_EQ(g[20], 0);
        KT_EXPECT_EQ(g[21], 1);
        KT_EXPECT_EQ(g[22], 0xfe); // the bridge's link-local address
        KT_EXPECT_EQ(g[38], 0xff);
        static constexpr u8 hbh[8] = {58, 0, 5, 2, 0, 0, 0, 0};
        KT_EXPECT(!memcmp(g + 54, hbh, 8));
        const u8 *m = g + 62;
        KT_EXPECT_EQ(m[0], 130);
        KT_EXPECT_EQ(get16(m + 4), 10000);
        if (version) {
            KT_EXPECT_EQ(m[24], 2);
            KT_EXPECT_EQ(m[25], 125);
            KT_EXPECT_EQ(get16(m + 26), 0);
        }
        in6_addr s6, d6;
        memcpy(&s6, g + 22, 16);
        memcpy(&d6, g + 38, 16);
        KT_EXPECT_EQ(csum_ipv6_magic(&s6, &d6, mld_len, 58, csum_partial(m, (int)mld_len, 0)), 0);
    }
    // The bridge's own queries went to its stack: counted as received on
    // the bridge; the port's as sent on the port.
    br_mcast_counters c, pc;
    br_mcast_counters_read(r.br->mc.counters, &c);
    br_mcast_counters_read(r.port_of(0)->mc.counters, &pc);
    KT_EXPECT(c.c[BR_MC_IGMP_V2Q] >= 1 && c.c[BR_MC_IGMP_V3Q] >= 1);
    KT_EXPECT(c.c[BR_MC_MLD_V1Q] >= 1 && c.c[BR_MC_MLD_V2Q] >= 1);
    KT_EXPECT(pc.c[BR_MC_IGMP_V2Q + 1] >= 1 && pc.c[BR_MC_IGMP_V3Q + 1] >= 1);
    KT_EXPECT(pc.c[BR_MC_MLD_V1Q + 1] >= 1 && pc.c[BR_MC_MLD_V2Q + 1] >= 1);
    KT_EXPECT_EQ(c.c[BR_MC_BYTES] + c.c[BR_MC_PACKETS], 0u);
}

KTEST(bridge_mcast, a_lower_querier_wins_its_port_routes_and_own_queries_return_when_it_ends)
{
    rig r;
    KT_ASSERT(r.make(true, 2));
    quick_timers(r.br);
    querier_on(r.br);
    KT_ASSERT(wait_until([] { return kept_of(1, 2, 0x11) > 0; }, 100));
    bridge_port *p0 = r.port_of(0), *p1 = r.port_of(1);
    packet q;
    // 10.0.0.9 wins over the bridge's own 0.0.0.0, 10.0.0.5 over it, and
    // 10.0.0.7 then loses.
    static constexpr u32 senders[] = {0x0a000009u, 0x0a000005u, 0x0a000007u};
    for (u32 s : senders) {
        igmp(&q, 0x11, 0, s, ALL_HOSTS, 10);
        send(r, 1, q);
    }
    br_mcast_lock_bh(r.br);
    u32 recorded;
    memcpy(&recorded, r.br->mc.querier4.addr, 4);
    const bool other = timer_pending(&r.br->mc.other_querier4.timer);
    const bool routes = !list_empty(&p1->mc.router_node) && list_empty(&p0->mc.router_node);
    br_mcast_unlock_bh(r.br);
    KT_EXPECT_EQ(be32_to_cpu(recorded), 0x0a000005u);
    KT_EXPECT(other);
    KT_EXPECT(routes);
    KT_EXPECT(READ_ONCE(r.br->mc.querier4.port) == p1);
    // Adjacent for a port that asks from elsewhere, not for its own.
    KT_EXPECT(br_multicast_has_querier_adjacent(r.port[0], BR_MC_ETH_P_IP));
    KT_EXPECT(!br_multicast_has_querier_adjacent(r.port[1], BR_MC_ETH_P_IP));
    KT_EXPECT(!br_multicast_has_querier_adjacent(r.port[0], BR_MC_ETH_P_IPV6));
    // Silent while the other querier lasts.
    forget_seen();
    msleep(300);
    pump();
    KT_EXPECT_EQ(kept_of(0, 2, 0x11) + kept_of(1, 2, 0x11), 0);
    // It ends: the port is a router port no more, own queries start again.
    KT_EXPECT(wait_until([&] { return kept_of(0, 2, 0x11) > 0; }, 150));
    br_mcast_lock_bh(r.br);
    KT_EXPECT(list_empty(&p1->mc.router_node));
    KT_EXPECT(!timer_pending(&r.br->mc.other_querier4.timer));
    br_mcast_unlock_bh(r.br);
    KT_EXPECT(!br_multicast_has_querier_adjacent(r.port[0], BR_MC_ETH_P_IP));
}

KTEST(bridge_mcast, delivers_one_copy_per_member_and_router_port_skipping_include_members)
{
    rig r;
    KT_ASSERT(r.make(true, 4));
    quick_timers(r.br);
    KT_EXPECT_EQ(br_mcast_set_igmp_version(r.br, 3), 0);
    querier_on(r.br);
    packet pk;
    for (int i = 1; i <= 2; i++) {
        igmp(&pk, 0x16, GROUP, 0x0a000000u + (u32)i, GROUP);
        send(r, i, pk);
    }
    const u32 src = SOURCE;
    igmp3_report(&pk, 0x0a000003u, IGMPV3_MODE_IS_INCLUDE, GROUP, &src, 1);
    send(r, 3, pk);
    KT_EXPECT_EQ(br_mcast_set_port_router(r.port_of(2), 2), 0);
    rcu_read_lock();
    const br_mdb_group *star = group4(r.br, GROUP), *sg = group4(r.br, GROUP, SOURCE);
    KT_EXPECT_EQ(members(star), 3);
    const br_mdb_member *inc = member_of(star, r.port_of(3));
    KT_EXPECT(inc && inc->filter_mode == BR_MCAST_INCLUDE && inc->src_count == 1);
    // The (S, G) entry: port 3's source, the exclude members replicated.
    KT_EXPECT_EQ(members(sg), 3);
    rcu_read_unlock();

    struct {
        u32 from;
        int want[4];
    } cases[] = {
        // Any other source: the exclude members, the member that is also
        // a router port once, the include member not.
        {OTHER_SOURCE, {0, 1, 1, 0}},
        // The included source: all three.
        {SOURCE, {0, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        forget_seen();
        udp4(&pk, c.from, GROUP, 0x77);
        send(r, 0, pk);
        for (int i = 0; i < 4; i++)
            KT_EXPECT_EQ(udp_at(i), c.want[i]);
    }
    // A group without members goes to the router port alone.
    forget_seen();
    udp4(&pk, OTHER_SOURCE, GROUP2, 0x78);
    send(r, 0, pk);
    static constexpr int router_only[4] = {0, 0, 1, 0};
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(udp_at(i), router_only[i]);
}

KTEST(bridge_mcast, a_stopped_port_keeps_only_its_permanent_memberships)
{
    rig r;
    KT_ASSERT(r.make(true, 2));
    querier_on(r.br);
    packet pk;
    igmp(&pk, 0x16, GROUP, 0x0a000001u, GROUP);
    send(r, 1, pk);
    bridge_port *p = r.port_of(1);
    br_group_key key;
    memset(&key, 0, sizeof(key));
    key.proto = cpu_to_be16(BR_MC_ETH_P_IP);
    put32(key.dst, GROUP2);
    br_mcast_lock_bh(r.br);
    br_mdb_group *mp = br_mdb_group_obtain(r.br, &key);
    KT_ASSERT(!IS_ERR(mp));
    br_mdb_member *pg =
        br_mdb_member_create(p, &key, mp->members, MDB_PG_PERMANENT, nullptr, BR_MCAST_EXCLUDE, BR_RTPROT_STATIC);
    KT_ASSERT(pg != nullptr);
    br_mdb_member_link(mp, &mp->members, pg);
    br_mcast_unlock_bh(r.br);
    KT_EXPECT_EQ(members(group4(r.br, GROUP)), 1);
    rtnl_lock();
    dev_close(r.port[1]);
    rtnl_unlock();
    pump();
    KT_EXPECT_EQ(p->state, BR_STATE_DISABLED);
    br_mcast_lock_bh(r.br);
    int listed = 0;
    for (br_mdb_member *m : list_items(&p->mc.memberships, &br_mdb_member::port_node)) {
        KT_EXPECT(m->flags & MDB_PG_PERMANENT);
        listed++;
    }
    br_mcast_unlock_bh(r.br);
    KT_EXPECT_EQ(listed, 1);
    KT_EXPECT_EQ(members(group4(r.br, GROUP)), 0);
    KT_EXPECT_EQ(members(group4(r.br, GROUP2)), 1);
}

namespace {

// 200 groups on port i, each an include membership with two sources and
// their (S, G) entries (IGMPv3 reports).
void groups_with_sources(rig &r, int i)
{
    packet pk;
    for (u32 g = 0; g < 200; g++) {
        const u32 srcs[2] = {SOURCE, OTHER_SOURCE};
        igmp3_report(&pk, 0x0a000001u, IGMPV3_MODE_IS_INCLUDE, 0xef100000u + g, srcs, 2);
        send(r, i, pk);
        // The tables grow in a worker; a full one refuses inserts meanwhile.
        if (g % 8 == 7)
            msleep(2);
    }
}

// Free pages once the records an expired group timer queued for
// destruction (on the long-running queue) are gone.
long settled_pages()
{
    flush_workqueue(system_long_wq);
    return ktest::settled_free_pages();
}

// The rig's ports in a new ktbr0, running, IGMPv3, the bridge as querier.
bool remake_bridge(rig &r)
{
    rtnl_lock();
    bool ok = br_bridge_create(&init_net, "ktbr0") == 0;
    r.brdev = ok ? __dev_get_by_name(&init_net, "ktbr0") : nullptr;
    ok = r.brdev != nullptr;
    if (ok)
        r.br = static_cast<bridge_priv *>(netdev_priv(r.brdev));
    for (int i = 0; ok && i < r.n; i++)
        ok = br_port_enslave(r.br, r.port[i], nullptr) == 0;
    ok = ok && dev_open(r.brdev, nullptr) == 0;
    rtnl_unlock();
    if (ok) {
        ok = br_mcast_set_igmp_version(r.br, 3) == 0;
        querier_on(r.br);
    }
    return ok;
}

} // namespace

KTEST(bridge_mcast, a_removed_port_and_a_deleted_bridge_give_their_groups_back)
{
    // Twice: the first round warms the caches both rounds use.
    long before_port = 0, after_port = 0, before_bridge = 0, after_bridge = 0;
    for (int round = 0; round < 2; round++) {
        rig r;
        KT_ASSERT(r.make(true, 2));
        KT_EXPECT_EQ(br_mcast_set_igmp_version(r.br, 3), 0);
        querier_on(r.br);
        // Port 1 with 200 groups goes and comes back.
        before_port = settled_pages();
        groups_with_sources(r, 1);
        KT_EXPECT(group4(r.br, 0xef100000u + 199, SOURCE) != nullptr);
        KT_EXPECT_EQ(atomic_read(&r.br->mc.mdb_table.nelems), 600);
        rtnl_lock();
        KT_EXPECT_EQ(br_port_release(r.br, r.port[1]), 0);
        rtnl_unlock();
        wait_until([&] { return atomic_read(&r.br->mc.mdb_table.nelems) == 0; }, 50);
        KT_EXPECT_EQ(atomic_read(&r.br->mc.mdb_table.nelems), 0);
        // Back once the old port's records are gone: the new one's must not
        // sit in slab pages the old records leave half empty.
        (void)settled_pages();
        rtnl_lock();
        KT_EXPECT_EQ(br_port_enslave(r.br, r.port[1], nullptr), 0);
        rtnl_unlock();
        after_port = settled_pages();
        // A bridge deleted with 200 groups of port 0.
        r.destroy_bridge();
        before_bridge = settled_pages();
        KT_ASSERT(remake_bridge(r));
        groups_with_sources(r, 0);
        KT_EXPECT_EQ(atomic_read(&r.br->mc.mdb_table.nelems), 600);
        r.destroy_bridge();
        after_bridge = settled_pages();
    }
    // A leak leaves fewer pages free; more can be free when an earlier
    // case's deferred free lands in between, which is not this case's.
    KT_EXPECT(after_port >= before_port);
    KT_EXPECT(after_bridge >= before_bridge);
}

KTEST(bridge_mcast, exported_tests_follow_the_bridge)
{
    rig r;
    KT_ASSERT(r.make(true, 1));
    KT_EXPECT(br_multicast_enabled(r.brdev));
    KT_EXPECT_EQ(br_mcast_set_snooping(r.br, 0), 0);
    KT_EXPECT(!br_multicast_enabled(r.brdev));
    KT_EXPECT_EQ(br_mcast_set_snooping(r.br, 1), 0);
    KT_EXPECT(br_multicast_enabled(r.brdev));
    // Not a bridge: a port, a plain device, none.
    KT_EXPECT(!br_multicast_enabled(r.port[0]));
    KT_EXPECT(!br_multicast_enabled(r.far[0]));
    KT_EXPECT(!br_multicast_enabled(nullptr));
    // No querier anywhere without one; the bridge's own counts once its
    // start-up delay is over.
    KT_EXPECT(!br_multicast_has_querier_anywhere(r.port[0], BR_MC_ETH_P_IP));
    querier_on(r.br);
    KT_EXPECT(br_multicast_has_querier_anywhere(r.port[0], BR_MC_ETH_P_IP));
    KT_EXPECT(!br_multicast_has_querier_anywhere(r.port[0], 0x0806));
    KT_EXPECT(!br_multicast_has_querier_anywhere(r.brdev, BR_MC_ETH_P_IP));
}

namespace {

struct churn {
    rig *r;
    int rounds;
    int done;
};

// Port 2 joins and leaves the group while frames are delivered to it.
int churn_thread(void *arg)
{
    auto *c = static_cast<churn *>(arg);
    bridge_priv *br = c->r->br;
    bridge_port *p = c->r->port_of(2);
    br_group_key key;
    memset(&key, 0, sizeof(key));
    key.proto = cpu_to_be16(BR_MC_ETH_P_IP);
    put32(key.dst, GROUP);
    for (int i = 0; i < c->rounds; i++) {
        br_mcast_lock_bh(br);
        br_mdb_member *pg = br_mcast_join_port(br, p, &key, host[2], BR_MCAST_EXCLUDE, true, false);
        br_mcast_unlock_bh(br);
        msleep(1);
        br_mcast_lock_bh(br);
        if (!IS_ERR_OR_NULL(pg))
            br_mdb_member_find_remove(br, pg);
        br_mcast_unlock_bh(br);
        if (i % 4 == 0)
            msleep(1);
    }
    ktest::mark_done(&c->done);
    do_exit(0);
}

} // namespace

KTEST(bridge_mcast, joins_and_leaves_during_delivery_cause_no_fault)
{
    rig r;
    KT_ASSERT(r.make(true, 3));
    querier_on(r.br);
    packet pk;
    igmp(&pk, 0x16, GROUP, 0x0a000001u, GROUP);
    send(r, 1, pk);
    KT_ASSERT_EQ(members(group4(r.br, GROUP)), 1);
    forget_seen();
    churn c = {&r, 40, 0};
    KT_ASSERT(ktest::thread_start(churn_thread, &c, "brmc_churn") != nullptr);
    constexpr int FRAMES = 40;
    int sent = 0;
    udp4(&pk, OTHER_SOURCE, GROUP, 0x55);
    u8 mac[6];
    group_mac(mac, pk);
    while (sent < FRAMES) {
        skbuff *skb = frame(r.far[0], host[0], mac, 0x0800, pk.b, pk.len);
        if (skb) {
            (void)dev_queue_xmit(skb);
            sent++;
        }
        pump();
        msleep(1);
    }
    ktest::idle_until(&c.done, 1);
    pump();
    KT_EXPECT_EQ(seen[1].udp, FRAMES); // every datagram reached the steady member
    KT_EXPECT(seen[2].udp <= FRAMES);
    KT_EXPECT_EQ(seen[0].udp, 0);
    KT_EXPECT_EQ(members(group4(r.br, GROUP)), 1);
}

KTEST(bridge_mcast, bench_lookup_delivery_and_reports)
{
    rig r;
    KT_ASSERT(r.make(true, 4));
    querier_on(r.br);
    KT_EXPECT_EQ(br_mcast_set_mld_version(r.br, 2), 0);
    bridge_port *p1 = r.port_of(1), *p2 = r.port_of(2), *p3 = r.port_of(3);
    // 256 groups of port 1, GROUP among them; GROUP2 has port 1 alone.
    br_mcast_lock_bh(r.br);
    for (u32 g = 0; g < 256; g++) {
        br_group_key key;
        memset(&key, 0, sizeof(key));
        key.proto = cpu_to_be16(BR_MC_ETH_P_IP);
        put32(key.dst, g ? 0xef300000u + g : GROUP);
        (void)br_mcast_join_port(r.br, p1, &key, host[1], BR_MCAST_EXCLUDE, true, false);
    }
    br_mcast_unlock_bh(r.br);
    packet pk;
    igmp(&pk, 0x16, GROUP, 0x0a000002u, GROUP);
    send(r, 2, pk);
    igmp(&pk, 0x16, GROUP2, 0x0a000001u, GROUP2);
    send(r, 1, pk);
    msleep(100); // the table's resize runs in a worker
    KT_ASSERT_EQ(members(group4(r.br, GROUP)), 2);

    packet data;
    udp4(&data, OTHER_SOURCE, GROUP, 0x33);
    br_mdb_group *found = nullptr;
    skbuff *probe = received(r, 0, data);
    KT_ASSERT(probe != nullptr);
    rcu_read_lock();
    const unsigned long lookup = ktest::smallest_per_op(8, 64, [&] { found = br_mdb_lookup_frame(r.br, probe, 0); });
    rcu_read_unlock();
    kfree_skb(probe);
    KT_EXPECT(found == group4(r.br, GROUP));

    // Delivery to GROUP's two members and the router port 3; then one
    // member fewer, then no router port, for the stages.
    KT_EXPECT_EQ(br_mcast_set_port_router(p3, 2), 0);
    auto flood_of = [&](u32 g) {
        return cheapest([&] {
            packet d;
            udp4(&d, OTHER_SOURCE, g, 0x34);
            skbuff *skb = received(r, 0, d);
            br_mdb_group *mp = group4(r.br, g);
            return skb && mp ? timed([&] { br_mdb_flood(mp, skb, false, false); }) : ~0ul;
        });
    };
    const long flood3 = flood_of(GROUP);
    const long flood2 = flood_of(GROUP2); // port 1 alone and the router port
    const long whole = cheapest([&] {
        packet d;
        udp4(&d, OTHER_SOURCE, GROUP, 0x35);
        skbuff *skb = received(r, 0, d);
        if (!skb)
            return ~0ul;
        return timed([&] {
            if (br_rx_handler(&skb) == RX_HANDLER_PASS)
                kfree_skb(skb);
        });
    });
    KT_EXPECT_EQ(br_mcast_set_port_router(p3, 0), 0);
    const long members2 = flood_of(GROUP);
    // One output's dev_queue_xmit (ktnet), left out of the figures as the
    // bridge's known-unicast stages leave it out.
    const long xmit = cheapest([&] {
        skbuff *skb = frame(r.port[1], host[0], host[1]);
        return skb ? timed([&] { (void)dev_queue_xmit(skb); }) : ~0ul;
    });
    pump();

    // An IGMPv2 report of a known membership.
    igmp(&pk, 0x16, GROUP, 0x0a000002u, GROUP);
    const long report = cheapest([&] {
        skbuff *skb = received(r, 2, pk);
        if (!skb)
            return ~0ul;
        const unsigned long t = timed([&] { (void)br_mcast_snoop_frame(r.br, p2, skb, 0); });
        kfree_skb(skb);
        return t;
    });
    const long validation = cheapest([&] {
        skbuff *skb = received(r, 2, pk);
        if (!skb)
            return ~0ul;
        skb_reset_network_header(skb);
        const unsigned long t = timed([&] { (void)ip_mc_check_igmp(skb); });
        kfree_skb(skb);
        return t;
    });
    br_group_key key;
    memset(&key, 0, sizeof(key));
    key.proto = cpu_to_be16(BR_MC_ETH_P_IP);
    put32(key.dst, GROUP);
    const long join = cheapest([&] {
        return timed([&] {
            spin_lock(&r.br->mc.lock);
            (void)br_mcast_join_port(r.br, p2, &key, host[2], BR_MCAST_EXCLUDE, true, false);
            spin_unlock(&r.br->mc.lock);
        });
    });

    // An MLDv2 report of one record of four known sources.
    in6_addr srcs[4];
    for (int i = 0; i < 4; i++) {
        static constexpr in6_addr base = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};
        srcs[i] = base;
        srcs[i].s6_addr[15] = (u8)(0x10 + i);
    }
    packet rep6;
    mld2_one_record(&rep6, IGMPV3_MODE_IS_INCLUDE, srcs, 4);
    send(r, 1, rep6);
    const br_mdb_member *pg6 = member_of(group_of(r.br, 0x86dd, &GROUP6, 16), p1);
    KT_ASSERT(pg6 != nullptr);
    KT_EXPECT_EQ(pg6->src_count, 4u);
    const long report6 = cheapest([&] {
        skbuff *skb = received(r, 1, rep6);
        if (!skb)
            return ~0ul;
        const unsigned long t = timed([&] { (void)br_mcast_snoop_frame(r.br, p1, skb, 0); });
        kfree_skb(skb);
        return t;
    });
    const long validation6 = cheapest([&] {
        skbuff *skb = received(r, 1, rep6);
        if (!skb)
            return ~0ul;
        skb_reset_network_header(skb);
        const unsigned long t = timed([&] { (void)ipv6_mc_check_mld(skb); });
        kfree_skb(skb);
        return t;
    });
    const long records6 = cheapest([&] {
        return timed([&] {
            spin_lock(&r.br->mc.lock);
            (void)br_mcast_rec_include_allow(const_cast<br_mdb_member *>(pg6), srcs[0].s6_addr, 4, 16);
            spin_unlock(&r.br->mc.lock);
        });
    });
    pump();

    printk("bench: bridge_mcast br_mdb_lookup_frame 256 groups %lu\n", lookup);
    printk("bench: bridge_mcast udp to 2 members and a router port %ld\n", whole - 3 * xmit);
    printk("bench: bridge_mcast udp stage lookup %lu\n", lookup);
    printk("bench: bridge_mcast udp stage per member %ld\n", flood3 - flood2 - xmit);
    printk("bench: bridge_mcast udp stage router pass %ld\n", flood3 - members2 - xmit);
    printk("bench: bridge_mcast udp stage rest %ld\n", whole - (long)lookup - flood3);
    printk("bench: bridge_mcast udp stage output dev_queue_xmit %ld\n", xmit);
    printk("bench: bridge_mcast igmpv2 report of a known membership %ld\n", report);
    printk("bench: bridge_mcast igmpv2 report stage validation %ld\n", validation);
    printk("bench: bridge_mcast igmpv2 report stage join and timer %ld\n", join);
    printk("bench: bridge_mcast igmpv2 report stage counting and receive %ld\n", report - validation - join);
    printk("bench: bridge_mcast mldv2 report of 4 known sources %ld\n", report6);
    printk("bench: bridge_mcast mldv2 report stage validation %ld\n", validation6);
    printk("bench: bridge_mcast mldv2 report stage records and source timers %ld\n", records6);
    printk("bench: bridge_mcast mldv2 report stage rest %ld\n", report6 - validation6 - records6);
}


