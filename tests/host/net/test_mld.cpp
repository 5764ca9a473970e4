// MLD without a wire: the sources each record type lists, the merged
// filter of several users, the reports built on joins, leaves, queries
// and timers (captured as they leave), query decoding and validation,
// the version-1 fallback and the interface life cycle.
#include "fib_fixture.h"
#include "ipv6_core_fake.h"
#include "ipv6_start.h"
#include <net/ipv6_mcast.h>
#include <net/mld.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

namespace {

// Every MLD packet sent, from its IPv6 header on.
std::vector<std::vector<u8>> &sent()
{
    // Filled by mld_xmit and shared by the whole process, so SetUp empties it and tests clear it
    // again between phases.
    static std::vector<std::vector<u8>> v;
    return v;
}
// Chooses whether ipv6_idev_lladdr_get succeeds. SetUp turns it on; a test turns it off to see
// reports leave from the unspecified address.
bool have_lladdr = false;

// Puts head at the front, last in byte 15 and zeros between: a6({0xff, 0x0e}, 0x34) is ff0e::34.
in6_addr a6(std::initializer_list<u8> head, u8 last)
{
    in6_addr a{};
    size_t i = 0;
    for (u8 b : head)
        a.s6_addr[i++] = b;
    a.s6_addr[15] = last;
    return a;
}

} // namespace

// Stands outside the unnamed namespace, as do the next two functions, because the MLD code under
// test links to them by name. It owns the buffer it is given, so it copies the bytes first and
// then frees it.
void mld_xmit(inet6_dev *, skbuff *skb, u8)
{
    sent().emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
}

int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *, int)
{
    // The Ethernet address of an IPv6 group is 33:33 followed by the group's last four bytes, so
    // ff0e::34 maps to 33:33:00:00:00:34.
    buf[0] = 0x33;
    buf[1] = 0x33;
    memcpy(buf + 2, addr->s6_addr + 12, 4);
    return 0;
}

int ipv6_idev_lladdr_get(inet6_dev *, in6_addr *addr, u32)
{
    if (!have_lladdr)
        return -EADDRNOTAVAIL;
    *addr = a6({0xfe, 0x80}, 1);
    return 0;
}

namespace {

// Both values also serve as indexes into the per-mode user counts of groups and sources.
constexpr u32 EX = MLD_MODE_EXCLUDE, IN = MLD_MODE_INCLUDE;

// --- The record rules ------------------------------------------------------------------

struct rule_case {
    // The record type by its number on the wire: 1 and 2 give the current mode (include, exclude),
    // 3 and 4 a change to include or exclude, 5 allows sources and 6 blocks them.
    int type;
    u32 mode;
    // How many users hold the group in exclude mode. A source counts as excluded only when its own
    // exclude count src_ex reaches this number.
    unsigned long grp_ex;
    u32 gflags;
    unsigned long src_in, src_ex;
    // named says that a pending group-and-source query asked for this source; reports is how many
    // change reports the source still owes.
    u8 named, reports;
    // gdel asks on behalf of a group that has been left, sdel on behalf of a source from the
    // leaving list.
    bool gdel, sdel;
    bool want;
};

class MldRecordRules : public ::testing::TestWithParam<rule_case> {};

TEST_P(MldRecordRules, list_the_sources_each_type_names)
{
    // The rule depends on nothing but these fields, so a bare group and source will do, with no
    // interface or timers.
    const rule_case &c = GetParam();
    ipv6_mc_group g = {};
    g.filter_mode = c.mode;
    g.mode_count[EX] = c.grp_ex;
    g.flags = c.gflags;
    ipv6_mc_source s = {};
    s.count[IN] = c.src_in;
    s.count[EX] = c.src_ex;
    s.query_named = c.named;
    s.change_reports = c.reports;
    EXPECT_EQ(mld_src_in_record(&g, &s, c.type, c.gdel, c.sdel), c.want);
}

constexpr u32 GS = MLD_F_GSQUERY;
// To read a row, take {4, EX, 2, 0, 0, 1, ...}: two users exclude on the group but only one of
// them names the source. The other still wants it, so a change-to-exclude record must not list it
// and the expected result is false.
INSTANTIATE_TEST_SUITE_P(
    Table, MldRecordRules,
    ::testing::Values(
        // Current state: never deleted state; under a group-and-source
        // query only the named sources.
        rule_case{1, IN, 0, 0, 1, 0, 0, 0, false, false, true}, rule_case{1, IN, 0, 0, 1, 0, 0, 0, true, false, false},
        rule_case{2, EX, 1, 0, 0, 1, 0, 0, false, true, false}, rule_case{1, IN, 0, GS, 1, 0, 0, 0, false, false, false},
        rule_case{1, IN, 0, GS, 1, 0, 1, 0, false, false, true},
        // In exclude mode an included source only in type 1; an excluded
        // one when every exclude user names it.
        rule_case{1, EX, 2, 0, 1, 0, 0, 0, false, false, true}, rule_case{2, EX, 2, 0, 1, 0, 0, 0, false, false, false},
        rule_case{2, EX, 2, 0, 0, 2, 0, 0, false, false, true}, rule_case{2, EX, 2, 0, 0, 1, 0, 0, false, false, false},
        // To include: included sources; to exclude: excluded by all.
        rule_case{3, IN, 0, 0, 1, 0, 0, 0, false, false, true}, rule_case{3, IN, 0, 0, 0, 1, 0, 0, false, false, false},
        rule_case{3, IN, 0, 0, 1, 0, 0, 0, false, true, false}, rule_case{4, EX, 1, 0, 0, 1, 0, 0, false, false, true},
        rule_case{4, EX, 1, 0, 1, 1, 0, 0, false, false, false}, rule_case{4, EX, 0, 0, 0, 0, 0, 0, false, false, false},
        rule_case{4, EX, 2, 0, 0, 1, 0, 0, false, false, false},
        // Allow: owed reports, live list in include, leaving in exclude.
        rule_case{5, IN, 0, 0, 1, 0, 0, 2, false, false, true}, rule_case{5, IN, 0, 0, 1, 0, 0, 0, false, false, false},
        rule_case{5, EX, 1, 0, 0, 0, 0, 2, false, true, true}, rule_case{5, EX, 1, 0, 0, 1, 0, 2, false, false, false},
        rule_case{5, IN, 0, 0, 1, 0, 0, 2, true, false, false},
        // Block: include mode lists deleted state, exclude mode live owed.
        rule_case{6, IN, 0, 0, 0, 0, 0, 0, true, false, true}, rule_case{6, IN, 0, 0, 0, 0, 0, 1, false, true, true},
        rule_case{6, IN, 0, 0, 0, 0, 0, 0, false, true, false}, rule_case{6, EX, 1, 0, 0, 1, 0, 1, false, false, true},
        rule_case{6, EX, 1, 0, 0, 1, 0, 1, false, true, false}, rule_case{6, EX, 1, 0, 0, 1, 0, 0, false, false, false}));

TEST(MldCodes, decode_the_exponential_forms)
{
    // Below 0x8000 the code is the value itself. From there on it is (mantissa | 0x1000) <<
    // (exponent + 3), so 0x8000 gives 0x1000 << 3 = 32768 and follows on 32767 without a gap.
    EXPECT_EQ(mld2_mrc_ms(10000), 10000u);
    EXPECT_EQ(mld2_mrc_ms(32767), 32767u);
    EXPECT_EQ(mld2_mrc_ms(0x8000), 32768u);
    EXPECT_EQ(mld2_mrc_ms(0xffff), (0x0fffu | 0x1000) << 10);
    // The one-byte form works alike with 0x80 as its threshold: 0x80 gives 0x10 << 3 = 128, and
    // 0xff gives 31 << 10 = 31744.
    EXPECT_EQ(mld2_qqic_s(125), 125u);
    EXPECT_EQ(mld2_qqic_s(0x80), 128u);
    EXPECT_EQ(mld2_qqic_s(0xff), (0x0fu | 0x10) << 10);
}

// --- On an interface ------------------------------------------------------------------

// One parsed version-2 record.
struct rec {
    u8 type;
    in6_addr group;
    std::vector<in6_addr> sources;
};

// Gives each test a fresh registered device with an IPv6 interface attached. Nothing happens by
// itself: a test joins, leaves or feeds in a query, moves time on with run(), and then parses what
// mld_xmit captured.
class MldHost : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        fib_host_register();
        ipv6_net_host_start();
    }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        seam_log_clear();
        sent().clear();
        have_lladdr = true;
        // Two is the robustness the tests count on: a state change is reported twice unless a test
        // sets another value.
        sysctl_mld_qrv = 2;
        dev = alloc_netdev_mqs(0, "mld0", NET_NAME_USER, fib_fixture_setup, 1, 1);
        dev->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        idev = &ipv6_fake_conf(dev)->idev;
        ipv6_fake_attach(dev, true);
        idev->mcast_groups = nullptr;
        idev->mcast_leaving = nullptr;
        idev->dead = 0;
        idev->settings.force_mld_version = 0;
        idev->settings.forwarding = 0;
        // Both intervals are in milliseconds. A tick is 10 ms here, so they bound the random
        // delays at 100 and 10 ticks, and the run(400) used throughout leaves ample time for every
        // repeat.
        idev->settings.mldv1_unsolicited_report_interval = 1000;
        idev->settings.mldv2_unsolicited_report_interval = 100;
        ipv6_mc_init_idev(idev);
        // Taken after the init, so that whatever the interface itself holds is part of the
        // baseline and TearDown sees just what groups and timers added.
        base_refs = refcount_read(&idev->refs);
    }
    void TearDown() override
    {
        rtnl_lock();
        // Must come before the device goes: it drops the groups a test left joined, which is why
        // tests may end without leaving them.
        ipv6_mc_destroy_idev(idev);
        rtnl_unlock();
        EXPECT_EQ(idev->mcast_groups, nullptr);
        EXPECT_EQ(idev->mcast_leaving, nullptr);
        // Lets releases that wait for RCU readers finish before the count is compared.
        seam_rcu_quiescent();
        // Every group, leaving record and timer gave its reference back.
        EXPECT_EQ(refcount_read(&idev->refs), base_refs);
        ipv6_fake_attach(dev, false);
        rtnl_lock();
        unregister_netdevice(dev);
        free_netdev(dev);
        rtnl_unlock();
        rcu_barrier();
    }
    static void fire_if_due(wheel_timer *t)
    {
        // The signed difference keeps the comparison right when the tick counter wraps: with
        // jiffies at 5 and expires at 0xfffffffe the difference is 7, so the timer is due.
        if (timer_pending(t) && (s32)((u32)jiffies - t->expires) >= 0) {
            (void)del_timer(t);
            // The timer is already off the pending state, so the handler can arm it again, and
            // bottom halves are disabled as they are when a real timer runs.
            local_bh_disable();
            t->function(t);
            local_bh_enable();
        }
    }
    // Runs the clock tick by tick, firing the interface's and the groups'
    // timers that are due, as the tick would.
    void run(u32 ticks)
    {
        for (u32 i = 0; i < ticks; i++) {
            seam_jiffies_advance(1);
            fire_if_due(&idev->mld_general_query_timer);
            fire_if_due(&idev->mld_change_timer);
            fire_if_due(&idev->mld_dad_timer);
            // Due groups are gathered before any handler runs, so the list walk doesn't depend on
            // what handlers change. fire_if_due checks again, which skips a timer that an earlier
            // handler cancelled.
            std::vector<ipv6_mc_group *> due;
            for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
                if (timer_pending(&mc->timer) && (s32)((u32)jiffies - mc->timer.expires) >= 0)
                    due.push_back(mc);
            for (ipv6_mc_group *mc : due)
                fire_if_due(&mc->timer);
        }
    }
    // Takes the lock that the call expects its caller to hold. Joining the same group again raises
    // its user count instead of failing.
    int join(const in6_addr &g)
    {
        rtnl_lock();
        const int err = ipv6_dev_mc_inc(dev, &g);
        rtnl_unlock();
        return err;
    }
    int leave(const in6_addr &g)
    {
        rtnl_lock();
        const int err = ipv6_dev_mc_dec(dev, &g);
        rtnl_unlock();
        return err;
    }
    ipv6_mc_group *group(const in6_addr &g)
    {
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
            if (ipv6_addr_equal(&mc->group, &g))
                return mc;
        return nullptr;
    }
    // With leaving set it searches the sources that are gone but still owe block reports,
    // otherwise the live ones. The same address can move from one list to the other.
    ipv6_mc_source *source(ipv6_mc_group *mc, const in6_addr &s, bool leaving = false)
    {
        for (ipv6_mc_source *p = leaving ? mc->leaving_sources : mc->sources; p; p = p->next)
            if (ipv6_addr_equal(&p->source, &s))
                return p;
        return nullptr;
    }
    // Checks the common header of a sent packet and returns its records.
    static std::vector<rec> records_of(const std::vector<u8> &p)
    {
        std::vector<rec> out;
        // The smallest packet is 40 bytes of IPv6 header, 8 of hop-by-hop options and 8 of MLD
        // header. EXPECT is used because ASSERT needs a void function, so the size is tested again
        // before anything is read.
        EXPECT_GE(p.size(), 56u);
        if (p.size() < 56)
            return out;
        const auto *h = reinterpret_cast<const ipv6hdr *>(p.data());
        EXPECT_EQ(h->hop_limit, 1);
        EXPECT_EQ(h->nexthdr, 0);
        // The payload length includes the hop-by-hop header: a 72-byte version-1 packet carries 32
        // here.
        EXPECT_EQ(be16_to_cpu(h->payload_len), p.size() - 40);
        EXPECT_EQ(0, memcmp(p.data() + 40, MLD_HOPOPT, 8));
        const u8 *m = p.data() + 48;
        const u32 len = (u32)p.size() - 48;
        // The checksum over the pseudo-header and the whole message, as
        // the kernel's checksum routine stores it (the wire form is
        // checked on the machine).
        std::vector<u8> zeroed(m, m + len);
        // The checksum is computed with its own field at zero, so the copy clears these two bytes
        // before summing. 58 is the ICMPv6 protocol number.
        zeroed[2] = zeroed[3] = 0;
        u16 stored;
        memcpy(&stored, m + 2, 2);
        EXPECT_EQ(stored, csum_ipv6_magic(&h->saddr, &h->daddr, len, 58, csum_partial(zeroed.data(), (int)len, 0)));
        // Version-1 messages have no records, so for them the call amounts to a check of the
        // headers and checksum.
        if (m[0] != ICMPV6_MLD2_REPORT)
            return out;
        // Version-2 reports go to ff02::16 whatever group they are about.
        EXPECT_EQ(h->daddr.s6_addr[1], 2);
        EXPECT_EQ(h->daddr.s6_addr[15], 0x16);
        const unsigned n = (unsigned)(m[6] << 8 | m[7]);
        size_t off = 8;
        // Both loops are bounded by the announced count and by the bytes present, so a wrong count
        // ends in a failed expectation rather than a read past the packet.
        for (unsigned i = 0; i < n && off + 20 <= len; i++) {
            rec r;
            r.type = m[off];
            const unsigned ns = (unsigned)(m[off + 2] << 8 | m[off + 3]);
            memcpy(&r.group, m + off + 4, 16);
            off += 20;
            for (unsigned j = 0; j < ns && off + 16 <= len; j++, off += 16) {
                in6_addr s;
                memcpy(&s, m + off, 16);
                r.sources.push_back(s);
            }
            out.push_back(r);
        }
        // The records must fill the message exactly. Trailing bytes, or a source count that
        // disagrees with the length, show up here.
        EXPECT_EQ(off, len);
        return out;
    }
    // A query as IPv6 input hands it over: hop-by-hop seen with Router
    // Alert 0, the ICMPv6 header at the transport header.
    skbuff *query(const std::vector<u8> &msg, const in6_addr &src, u8 hop = 1, bool ra = true)
    {
        // 64 bytes of headroom, then 48 for the IPv6 and hop-by-hop headers, then the message.
        skbuff *skb = alloc_skb(64 + 48 + msg.size(), GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        auto *h = static_cast<ipv6hdr *>(skb_put(skb, 40));
        memset(h, 0, 40);
        h->version_tclass = 0x60;
        h->payload_len = cpu_to_be16((u16)(8 + msg.size()));
        h->hop_limit = hop;
        h->saddr = src;
        h->daddr = a6({0xff, 2}, 1);
        memcpy(skb_put(skb, 8), MLD_HOPOPT, 8);
        // At this point the buffer holds just the 48 header bytes, so its length is the offset at
        // which the message begins. Setting it after the next append would point past the message.
        skb_set_transport_header(skb, (int)skb->len);
        memcpy(skb_put(skb, (unsigned)msg.size()), msg.data(), msg.size());
        // Moves the data start to the ICMPv6 header; the network header stays reachable through
        // its own offset.
        skb_pull(skb, 48);
        skb->dev = dev;
        skb->pkttype = PACKET_MULTICAST;
        // Without the Router Alert flag the same bytes make a query that must be refused, which is
        // how the validation test uses ra.
        IP6CB(skb)->flags = ra ? IP6SKB_ROUTERALERT | IP6SKB_HOPBYHOP : IP6SKB_HOPBYHOP;
        IP6CB(skb)->ra = 0;
        return skb;
    }
    static std::vector<u8> v1_msg(u8 type, u16 delay, const in6_addr &g)
    {
        // The fixed 24-byte layout: type in byte 0, delay in milliseconds in bytes 4 and 5 with
        // the high byte first, group from byte 8. The checksum stays 0, and mld_query_rcv accepts
        // the queries built this way.
        std::vector<u8> m(24, 0);
        m[0] = type;
        m[4] = (u8)(delay >> 8);
        m[5] = (u8)delay;
        memcpy(&m[8], &g, 16);
        return m;
    }
    static std::vector<u8> v2_query(u16 mrc, const in6_addr &g, u8 qrv, u8 qqic, std::vector<in6_addr> srcs = {})
    {
        // Version 2 extends the version-1 layout: robustness in byte 24, query interval code in
        // 25, source count in 26 and 27, then 16 bytes a source. That makes 28 bytes with no
        // sources and 44 with one.
        std::vector<u8> m = v1_msg(ICMPV6_MGM_QUERY, mrc, g);
        m.push_back(qrv);
        m.push_back(qqic);
        m.push_back((u8)(srcs.size() >> 8));
        m.push_back((u8)srcs.size());
        for (const in6_addr &s : srcs)
            m.insert(m.end(), s.s6_addr, s.s6_addr + 16);
        return m;
    }
    int rcv_query(const std::vector<u8> &msg, const in6_addr &src, u8 hop = 1, bool ra = true)
    {
        // The buffer remains the caller's after mld_query_rcv, so it is freed here on success and
        // on refusal alike.
        skbuff *skb = query(msg, src, hop, ra);
        const int err = mld_query_rcv(skb);
        kfree_skb(skb);
        return err;
    }

    net_device *dev = nullptr;
    inet6_dev *idev = nullptr;
    unsigned int base_refs = 0;
    const in6_addr G = a6({0xff, 0x0e}, 0x34);
    const in6_addr G2 = a6({0xff, 0x05}, 7);
    const in6_addr S1 = a6({0x20, 0x01, 0x0d, 0xb8}, 1);
    const in6_addr S2 = a6({0x20, 0x01, 0x0d, 0xb8}, 2);
    const in6_addr S3 = a6({0x20, 0x01, 0x0d, 0xb8}, 3);
    // fe80::9 plays the querier, since queries are accepted from a link-local source only. S1 is a
    // global address and doubles as the bad source in the validation test.
    const in6_addr LL = a6({0xfe, 0x80}, 9);
};

TEST_F(MldHost, a_join_sends_change_to_exclude_robustness_times)
{
    ASSERT_EQ(join(G), 0);
    ipv6_mc_group *mc = group(G);
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->users, 1);
    EXPECT_TRUE(mc->flags & MLD_F_LOADED);
    // The join only schedules its version-2 report, so nothing has been sent until the clock runs.
    run(400);
    ASSERT_EQ(sent().size(), 2u);
    for (const auto &p : sent()) {
        const auto recs = records_of(p);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].type, MLD2_CHANGE_TO_EXCLUDE);
        EXPECT_TRUE(ipv6_addr_equal(&recs[0].group, &G));
        EXPECT_TRUE(recs[0].sources.empty());
        // From the link-local address.
        EXPECT_EQ(p[8], 0xfe);
    }
    // No link-local address yet: from ::.
    have_lladdr = false;
    // Only the packets sent since the address went missing may be judged.
    sent().clear();
    ASSERT_EQ(join(G2), 0);
    run(400);
    ASSERT_EQ(sent().size(), 2u);
    const auto *h = reinterpret_cast<const ipv6hdr *>(sent()[0].data());
    EXPECT_TRUE(ipv6_addr_any(&h->saddr));
}

TEST_F(MldHost, all_nodes_and_node_local_groups_are_never_reported)
{
    // These are ff02::1, ff01::5 and ff00::5. The first is a group every node is in; the other two
    // have a scope below link-local, so routers have no use for hearing about them.
    const in6_addr all_nodes = a6({0xff, 2}, 1), node_local = a6({0xff, 1}, 5), scope0 = a6({0xff, 0}, 5);
    for (const in6_addr &g : {all_nodes, node_local, scope0}) {
        ASSERT_EQ(join(g), 0);
        EXPECT_TRUE(group(g)->flags & MLD_F_NOREPORT);
    }
    EXPECT_TRUE(ipv6_mc_listening(dev, &all_nodes, nullptr));
    run(400);
    EXPECT_TRUE(sent().empty());
    ipv6_mc_dad_done(idev);
    run(400);
    EXPECT_TRUE(sent().empty());
    // A general query is answered with nothing for them either.
    EXPECT_EQ(rcv_query(v2_query(1000, in6_addr{}, 2, 125), LL), 0);
    // The query itself was accepted, and 200 ticks is twice its 100-tick maximum delay, so the
    // silence is a decision and not an answer still to come.
    run(200);
    EXPECT_TRUE(sent().empty());
    for (const in6_addr &g : {all_nodes, node_local, scope0})
        EXPECT_EQ(leave(g), 0);
    run(400);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MldHost, the_second_user_leaving_sends_the_leave)
{
    ASSERT_EQ(join(G), 0);
    ASSERT_EQ(join(G), 0);
    EXPECT_EQ(group(G)->users, 2);
    run(400);
    sent().clear();
    // This leave only takes the user count from 2 to 1, so the filter stays as it was and nothing
    // is owed.
    EXPECT_EQ(leave(G), 0);
    run(400);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(leave(G), 0);
    EXPECT_EQ(group(G), nullptr);
    EXPECT_FALSE(ipv6_mc_listening(dev, &G, nullptr));
    run(400);
    ASSERT_EQ(sent().size(), 2u);
    for (const auto &p : sent()) {
        const auto recs = records_of(p);
        ASSERT_EQ(recs.size(), 1u);
        // In version 2 a leave is a change to include mode with no sources: nothing is wanted any
        // more. It goes out twice, like a join.
        EXPECT_EQ(recs[0].type, MLD2_CHANGE_TO_INCLUDE);
        EXPECT_TRUE(recs[0].sources.empty());
    }
    // The leaving record exists only to carry those repeats and goes with the last of them.
    EXPECT_EQ(idev->mcast_leaving, nullptr);
    EXPECT_EQ(leave(G), -ENOENT);
}

// Users of one group, each a mode and sources, merged into one filter.
struct user {
    u32 mode;
    std::vector<in6_addr> sources;
};

TEST_F(MldHost, users_merge_into_one_filter)
{
    struct merge_case {
        const char *name;
        std::vector<user> users;
        u32 want_mode;
        std::vector<std::pair<in6_addr, bool>> heard; // source, received
    };
    const std::vector<merge_case> cases = {
        {"exclude all plus include S1", {{EX, {}}, {IN, {S1}}}, EX, {{S1, true}, {S2, true}}},
        {"exclude S1 and exclude S1 S2", {{EX, {S1}}, {EX, {S1, S2}}}, EX, {{S1, false}, {S2, true}, {S3, true}}},
        {"include S1 and include S2", {{IN, {S1}}, {IN, {S2}}}, IN, {{S1, true}, {S2, true}, {S3, false}}},
        {"exclude S1 and include S1", {{EX, {S1}}, {IN, {S1}}}, EX, {{S1, true}, {S3, true}}},
        {"include S1 alone", {{IN, {S1}}}, IN, {{S1, true}, {S2, false}}},
        {"exclude S1 S2 and exclude S2", {{EX, {S1, S2}}, {EX, {S2}}}, EX, {{S1, true}, {S2, false}}},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The kernel's own exclude join makes the record; it leaves last.
        ASSERT_EQ(join(G), 0);
        for (const user &u : c.users)
            ASSERT_EQ(mld_src_add(idev, &G, u.mode, (int)u.sources.size(), u.sources.data(), 0), 0);
        (void)mld_src_del(idev, &G, EX, 0, nullptr, 0);
        ipv6_mc_group *mc = group(G);
        EXPECT_EQ(mc->filter_mode, c.want_mode);
        unsigned long ex = 0, in = 0;
        for (const user &u : c.users)
            (u.mode == EX ? ex : in)++;
        EXPECT_EQ(mc->mode_count[EX], ex);
        EXPECT_EQ(mc->mode_count[IN], in);
        // Take exclude S1 with exclude S1 S2: there are two exclude users, S1 is named by both and
        // blocked, S2 by one and heard. An include user outweighs exclusion, so exclude S1 with
        // include S1 lets S1 through.
        for (const auto &[s, want] : c.heard)
            EXPECT_EQ(ipv6_mc_listening(dev, &G, &s), want);
        EXPECT_TRUE(ipv6_mc_listening(dev, &G, nullptr));
        for (const user &u : c.users)
            (void)mld_src_del(idev, &G, u.mode, (int)u.sources.size(), u.sources.data(), 0);
        EXPECT_EQ(mc->sources, nullptr);
        (void)mld_src_add(idev, &G, EX, 0, nullptr, 0);
        // The empty exclude user was put back just above, so the group leaves with the mode counts
        // its join gave it and the next case starts from a new record.
        EXPECT_EQ(leave(G), 0);
        run(400);
    }
}

TEST_F(MldHost, the_last_exclude_user_leaving_switches_to_include)
{
    ASSERT_EQ(join(G), 0);
    ASSERT_EQ(mld_src_add(idev, &G, IN, 1, &S1, 0), 0);
    run(400);
    sent().clear();
    ipv6_mc_group *mc = group(G);
    EXPECT_EQ(mc->filter_mode, EX);
    EXPECT_EQ(mld_src_del(idev, &G, EX, 0, nullptr, 0), 0);
    // Removing the last exclude user leaves one include user, so the mode itself flips. The group
    // then owes robustness-many change reports, and S2, heard until now, is no longer wanted.
    EXPECT_EQ(mc->filter_mode, IN);
    EXPECT_EQ(mc->change_reports, 2);
    EXPECT_EQ(idev->mld_change_reports_left, 2);
    EXPECT_FALSE(ipv6_mc_listening(dev, &G, &S2));
    run(400);
    ASSERT_EQ(sent().size(), 2u);
    bool to_in = false;
    // Only the mode-change record is examined: it must carry the complete include list, which is
    // S1 alone.
    for (const rec &r : records_of(sent()[0]))
        if (r.type == MLD2_CHANGE_TO_INCLUDE) {
            to_in = true;
            ASSERT_EQ(r.sources.size(), 1u);
            EXPECT_TRUE(ipv6_addr_equal(&r.sources[0], &S1));
        }
    EXPECT_TRUE(to_in);
    // A mode count already at 0 changes nothing.
    EXPECT_EQ(mld_src_del(idev, &G, EX, 0, nullptr, 0), -EINVAL);
    // G2 has not been joined, and adding a source doesn't create a group.
    EXPECT_EQ(mld_src_add(idev, &G2, EX, 0, nullptr, 0), -ESRCH);
    (void)mld_src_add(idev, &G, EX, 0, nullptr, 0);
    (void)mld_src_del(idev, &G, IN, 1, &S1, 0);
}

TEST_F(MldHost, a_source_that_comes_back_loses_its_leaving_record)
{
    ASSERT_EQ(join(G), 0);
    (void)mld_src_del(idev, &G, EX, 0, nullptr, 0);
    ipv6_mc_group *mc = group(G);
    // Include {S1, S2}, then S1 leaves and comes back.
    const in6_addr both[2] = {S1, S2};
    ASSERT_EQ(mld_src_add(idev, &G, IN, 2, both, 0), 0);
    run(400);
    // The last argument 1 means that an existing user edits its list, so the group's mode count
    // stays as it is. With 0, as in the setup calls, a whole user is added or removed.
    EXPECT_EQ(mld_src_del(idev, &G, IN, 1, &S1, 1), 0);
    ASSERT_NE(source(mc, S1, true), nullptr);
    EXPECT_EQ(source(mc, S1, true)->change_reports, 2);
    ASSERT_EQ(mld_src_add(idev, &G, IN, 1, &S1, 1), 0);
    // The same address must not be announced as blocked and allowed together, so the comeback
    // drops the leaving record, and the live record starts over with two allow reports.
    EXPECT_EQ(source(mc, S1, true), nullptr);
    ASSERT_NE(source(mc, S1), nullptr);
    EXPECT_EQ(source(mc, S1)->change_reports, 2);
    sent().clear();
    run(400);
    // The comeback is reported as allowed, never as blocked.
    ASSERT_EQ(sent().size(), 2u);
    for (const auto &p : sent())
        for (const rec &r : records_of(p)) {
            EXPECT_NE(r.type, MLD2_BLOCK_OLD_SOURCES);
            if (r.type == MLD2_ALLOW_NEW_SOURCES) {
                ASSERT_EQ(r.sources.size(), 1u);
                EXPECT_TRUE(ipv6_addr_equal(&r.sources[0], &S1));
            }
        }
    // Version-1 mode keeps no leaving records.
    idev->settings.force_mld_version = 1;
    // Version 1 has no way to block a single source, so there is nothing to remember and S2
    // disappears at once.
    EXPECT_EQ(mld_src_del(idev, &G, IN, 1, &S2, 1), 0);
    EXPECT_EQ(mc->leaving_sources, nullptr);
    EXPECT_EQ(source(mc, S2), nullptr);
    idev->settings.force_mld_version = 0;
    (void)mld_src_add(idev, &G, EX, 0, nullptr, 0);
    (void)mld_src_del(idev, &G, IN, 1, &S1, 0);
}

TEST_F(MldHost, a_failed_source_record_rolls_the_whole_call_back)
{
    ASSERT_EQ(join(G), 0);
    const in6_addr three[3] = {S1, S2, S3};
    // Lets two allocations succeed and fails from then on, so the call stops with some of its
    // three sources already in place. Those and the raised include count must be undone. The
    // injection is switched off right after, before anything else allocates.
    seam_fail_allocations_after(2);
    EXPECT_EQ(mld_src_add(idev, &G, IN, 3, three, 0), -ENOBUFS);
    seam_fail_allocations_after(-1);
    ipv6_mc_group *mc = group(G);
    EXPECT_EQ(mc->sources, nullptr);
    EXPECT_EQ(mc->mode_count[IN], 0u);
    // The user that came with the join is untouched by the rollback.
    EXPECT_EQ(mc->mode_count[EX], 1u);
}

TEST_F(MldHost, a_general_query_is_answered_within_the_delay_with_every_group)
{
    ASSERT_EQ(join(G), 0);
    ASSERT_EQ(join(G2), 0);
    run(400);
    sent().clear();
    // Maximum response 1000 ms: 100 ticks.
    EXPECT_EQ(rcv_query(v2_query(1000, in6_addr{}, 2, 125), LL), 0);
    EXPECT_EQ(idev->mld_max_delay, 100u);
    EXPECT_EQ(idev->mld_general_query_pending, 1);
    run(1);
    EXPECT_TRUE(sent().empty());
    // Together with the single tick before, this covers the longest delay of 100 ticks.
    run(100);
    ASSERT_EQ(sent().size(), 1u);
    const auto recs = records_of(sent()[0]);
    // A general query is answered for the whole interface, so both groups share one packet instead
    // of sending one each.
    ASSERT_EQ(recs.size(), 2u);
    for (const rec &r : recs)
        EXPECT_EQ(r.type, MLD2_MODE_IS_EXCLUDE);
    EXPECT_EQ(idev->mld_general_query_pending, 0);
}

TEST_F(MldHost, queries_set_the_interface_values)
{
    // Exponential forms: 32768 ms and 128 s.
    EXPECT_EQ(rcv_query(v2_query(0x8000, in6_addr{}, 3, 0x80), LL), 0);
    EXPECT_EQ(idev->mld_max_delay, msecs_to_jiffies(32768));
    EXPECT_EQ(idev->mld_response_interval, msecs_to_jiffies(32768));
    // Code 0x80 decodes to 128 seconds and is kept in ticks.
    EXPECT_EQ(idev->mld_query_interval, 128u * HZ);
    EXPECT_EQ(idev->mld_robustness, 3);
    // QRV 0 keeps it; QRV 1 is clamped to 2 with a warning.
    EXPECT_EQ(rcv_query(v2_query(1000, in6_addr{}, 0, 125), LL), 0);
    EXPECT_EQ(idev->mld_robustness, 3);
    // Cleared so that the warning found below can only come from the next query.
    seam_log_clear();
    EXPECT_EQ(rcv_query(v2_query(1000, in6_addr{}, 1, 125), LL), 0);
    EXPECT_EQ(idev->mld_robustness, 2);
    EXPECT_NE(strstr(seam_log(), "IPv6: MLD: clamping QRV from 1 to 2!"), nullptr);
    run(400);
}

TEST_F(MldHost, bad_queries_change_nothing)
{
    ASSERT_EQ(join(G), 0);
    run(400);
    sent().clear();
    const in6_addr global = S1;
    struct bad {
        const char *name;
        std::vector<u8> msg;
        in6_addr src;
        u8 hop;
        bool ra;
    };
    // 20 bytes is shorter than even a version-1 query of 24, while 26 lies between that and the 28
    // of version 2 and so belongs to neither.
    std::vector<u8> short_msg = v1_msg(ICMPV6_MGM_QUERY, 1000, G);
    short_msg.resize(20);
    std::vector<u8> mid = v1_msg(ICMPV6_MGM_QUERY, 1000, G);
    mid.resize(26);
    const std::vector<bad> cases = {
        {"global source", v2_query(1000, G, 5, 60), global, 1, true},
        {"hop limit 2", v2_query(1000, G, 5, 60), LL, 2, true},
        {"no router alert", v2_query(1000, G, 5, 60), LL, 1, false},
        {"unicast group", v2_query(1000, S1, 5, 60), LL, 1, true},
        {"20 bytes", short_msg, LL, 1, true},
        {"26 bytes in version 2", mid, LL, 1, true},
        {"general query with sources", v2_query(1000, in6_addr{}, 5, 60, {S1}), LL, 1, true},
    };
    // The valid-looking fields of the bad queries carry robustness 5 and interval 60, both unlike
    // the current values, so a query that was applied before being refused would show.
    const u8 qrv = idev->mld_robustness;
    const u32 qi = idev->mld_query_interval;
    for (const bad &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rcv_query(c.msg, c.src, c.hop, c.ra), -EINVAL);
        EXPECT_EQ(idev->mld_robustness, qrv);
        EXPECT_EQ(idev->mld_query_interval, qi);
        // Still 0 means that a refused query didn't switch the interface to version 1 either.
        EXPECT_EQ(idev->mld_v1_until, 0u);
        EXPECT_FALSE(group(G)->flags & MLD_F_TIMER);
    }
    // A query that claims more sources than it carries.
    std::vector<u8> lying = v2_query(1000, G, 5, 60, {S1});
    // Byte 27 is the low byte of the source count. Five sources would need 28 + 5 * 16 = 108 bytes
    // and the message has 44.
    lying[27] = 5;
    EXPECT_EQ(rcv_query(lying, LL), -EINVAL);
    run(400);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MldHost, a_version_1_query_switches_to_version_1_for_260_s)
{
    ASSERT_EQ(join(G), 0);
    run(400);
    sent().clear();
    EXPECT_EQ(rcv_query(v1_msg(ICMPV6_MGM_QUERY, 1000, G), LL), 0);
    EXPECT_TRUE(mld_in_v1_mode(idev));
    // Robustness 2 times the 125 s query interval, plus a 10 s response interval: 25000 + 1000
    // ticks, or 260 s.
    EXPECT_EQ(idev->mld_v1_until - jiffies, 2u * 12500 + 1000);
    run(101);
    // The group's answer: a 24-byte version-1 report to the group.
    ASSERT_EQ(sent().size(), 1u);
    // 40 bytes of IPv6 header, 8 of options and 24 of message. The destination, at byte 24 of the
    // packet, is the group itself and not the version-2 report address.
    ASSERT_EQ(sent()[0].size(), 72u);
    EXPECT_EQ(sent()[0][48], ICMPV6_MGM_REPORT);
    EXPECT_EQ(0, memcmp(sent()[0].data() + 24, &G, 16));
    (void)records_of(sent()[0]);
    // A 26-byte query in version-1 mode is a version-1 query, delay capped.
    std::vector<u8> mid = v1_msg(ICMPV6_MGM_QUERY, 60000, G);
    mid.resize(26);
    EXPECT_EQ(rcv_query(mid, LL), 0);
    EXPECT_TRUE(group(G)->flags & MLD_F_TIMER);
    // 60000 ms is above the largest plain delay, so the timer may be set no further than 32767 ms
    // ahead.
    EXPECT_LE(group(G)->timer.expires - jiffies, msecs_to_jiffies(32767));
    // 33 s outlasts that capped delay, so our own report goes out and sets the last-reporter mark
    // needed next.
    run(3300);
    // Last reporter: the leave is a done to all routers.
    sent().clear();
    ASSERT_TRUE(group(G)->flags & MLD_F_LAST_REPORTER);
    EXPECT_EQ(leave(G), 0);
    ASSERT_EQ(sent().size(), 1u);
    // The done goes out within the leave call, with no clock run, and is addressed to ff02::2.
    EXPECT_EQ(sent()[0][48], ICMPV6_MGM_REDUCTION);
    EXPECT_EQ(sent()[0][24 + 15], 2);
    // A version-1 join is one report now and one after a random delay.
    sent().clear();
    ASSERT_EQ(join(G2), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].size(), 72u);
    // Another host's report cancels ours and takes the last-reporter mark.
    skbuff *skb = query(v1_msg(ICMPV6_MGM_REPORT, 0, G2), LL);
    // Hearing the other host makes our pending second report needless. With the mark gone too, the
    // leave that follows stays silent, because another member is known to remain.
    EXPECT_EQ(mld_report_rcv(skb), 0);
    kfree_skb(skb);
    EXPECT_FALSE(group(G2)->flags & (MLD_F_TIMER | MLD_F_LAST_REPORTER));
    sent().clear();
    EXPECT_EQ(leave(G2), 0);
    EXPECT_TRUE(sent().empty());
    // After 260 s the interface is back in version 2.
    run(2u * 12500 + 1000);
    EXPECT_FALSE(mld_in_v1_mode(idev));
}

TEST_F(MldHost, forced_version_2_ignores_version_1_queries)
{
    idev->settings.force_mld_version = 2;
    EXPECT_EQ(rcv_query(v1_msg(ICMPV6_MGM_QUERY, 1000, G), LL), -EINVAL);
    // Refusing the query is not enough: the interface must not have entered version-1 mode on the
    // way.
    EXPECT_FALSE(mld_in_v1_mode(idev));
}

TEST_F(MldHost, a_group_and_source_query_lists_only_named_sources)
{
    ASSERT_EQ(join(G), 0);
    (void)mld_src_del(idev, &G, EX, 0, nullptr, 0);
    const in6_addr both[2] = {S1, S2};
    ASSERT_EQ(mld_src_add(idev, &G, IN, 2, both, 0), 0);
    run(400);
    sent().clear();
    // S3 is not ours: no answer.
    EXPECT_EQ(rcv_query(v2_query(1000, G, 2, 125, {S3}), LL), 0);
    // The query is valid, so the call succeeds, but the include filter has nothing on S3 and no
    // answer is scheduled.
    EXPECT_FALSE(group(G)->flags & MLD_F_TIMER);
    EXPECT_EQ(rcv_query(v2_query(1000, G, 2, 125, {S2, S3}), LL), 0);
    // The flag limits the coming answer to the sources the query named: of {S2, S3} we hold only
    // S2, and S1 is held but wasn't asked about.
    EXPECT_TRUE(group(G)->flags & MLD_F_GSQUERY);
    run(200);
    ASSERT_EQ(sent().size(), 1u);
    const auto recs = records_of(sent()[0]);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, MLD2_MODE_IS_INCLUDE);
    ASSERT_EQ(recs[0].sources.size(), 1u);
    EXPECT_TRUE(ipv6_addr_equal(&recs[0].sources[0], &S2));
    // It has to be cleared once answered, or later current-state records would still be cut down
    // to the old query's sources.
    EXPECT_FALSE(group(G)->flags & MLD_F_GSQUERY);
    (void)mld_src_add(idev, &G, EX, 0, nullptr, 0);
    (void)mld_src_del(idev, &G, IN, 2, both, 0);
}

TEST_F(MldHost, an_mtu_below_1280_suppresses_version_2_only)
{
    // One byte below 1280, the smallest MTU that IPv6 allows on a link. Version-2 reports are held
    // back there, while the short version-1 message still goes out.
    dev->mtu = 1279;
    ASSERT_EQ(join(G), 0);
    run(400);
    EXPECT_TRUE(sent().empty());
    idev->settings.force_mld_version = 1;
    ASSERT_EQ(join(G2), 0);
    EXPECT_EQ(sent().size(), 1u);
    idev->settings.force_mld_version = 0;
    dev->mtu = 1500;
}

TEST_F(MldHost, many_sources_split_at_the_mtu)
{
    // 100 excluded sources in current-state reports: 20 + 16 * 100 bytes
    // do not fit 1500 with the headers, so type 2 is truncated to one
    // packet while an allow list continues in a second one.
    ASSERT_EQ(join(G), 0);
    std::vector<in6_addr> many;
    for (u8 i = 0; i < 100; i++)
        many.push_back(a6({0x20, 0x01, 0x0d, 0xb8, 0, 1}, i));
    // With the join's own exclude user removed next, this is the only one left, so all 100 sources
    // count as excluded by everyone.
    ASSERT_EQ(mld_src_add(idev, &G, EX, (int)many.size(), many.data(), 0), 0);
    (void)mld_src_del(idev, &G, EX, 0, nullptr, 0);
    run(400);
    sent().clear();
    EXPECT_EQ(rcv_query(v2_query(1000, in6_addr{}, 2, 125), LL), 0);
    run(200);
    ASSERT_EQ(sent().size(), 1u);
    auto recs = records_of(sent()[0]);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, MLD2_MODE_IS_EXCLUDE);
    // 1500 - 56 of headers - 20 of record header leaves 1424 bytes, room for 89 sources. An
    // exclude list can't be continued in a second record, since each would read as the group's
    // full filter, so the other 11 are left out.
    EXPECT_EQ(recs[0].sources.size(), (1500u - 56 - 20) / 16);
    for (const auto &p : sent())
        EXPECT_LE(p.size(), 1500u);
    // All of them leave at once in include mode: the block list splits.
    (void)mld_src_add(idev, &G, IN, (int)many.size(), many.data(), 0);
    (void)mld_src_del(idev, &G, EX, (int)many.size(), many.data(), 0);
    run(400);
    sent().clear();
    (void)mld_src_del(idev, &G, IN, (int)many.size(), many.data(), 1);
    // Long enough for the first round of block reports and too short for the repeat, which would
    // list the sources again and double the count below.
    run(2);
    size_t listed = 0;
    for (const auto &p : sent()) {
        EXPECT_LE(p.size(), 1500u);
        for (const rec &r : records_of(p))
            if (r.type == MLD2_BLOCK_OLD_SOURCES)
                listed += r.sources.size();
    }
    // Unlike an exclude list, a block list adds up across packets, so all 100 sources must arrive,
    // with none lost or doubled at the split.
    EXPECT_GE(sent().size(), 2u);
    EXPECT_EQ(listed, 100u);
    run(400);
    (void)mld_src_add(idev, &G, EX, 0, nullptr, 0);
    (void)mld_src_del(idev, &G, IN, 0, nullptr, 0);
}

TEST_F(MldHost, qrv_1_sends_exactly_one_report_after_dad)
{
    sysctl_mld_qrv = 1;
    // Bringing the interface up makes it take over the changed sysctl; setting the sysctl alone
    // would leave the old robustness in force.
    ipv6_mc_up_dev(idev);
    ASSERT_EQ(join(G), 0);
    run(400);
    sent().clear();
    ipv6_mc_dad_done(idev);
    // Checked before any clock run: the first report is sent from within the call. With robustness
    // 1 no repeats remain, so the timer must not be armed.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FALSE(timer_pending(&idev->mld_dad_timer));
    run(400);
    EXPECT_EQ(sent().size(), 1u);
    const auto recs = records_of(sent()[0]);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, MLD2_CHANGE_TO_EXCLUDE);
    // The default sends robustness-many.
    sysctl_mld_qrv = 2;
    ipv6_mc_up_dev(idev);
    run(400);
    sent().clear();
    ipv6_mc_dad_done(idev);
    run(400);
    // One report at once and one more from the timer.
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(MldHost, down_then_up_reports_every_group_again)
{
    ASSERT_EQ(join(G), 0);
    ASSERT_EQ(join(G2), 0);
    run(400);
    sent().clear();
    rtnl_lock();
    ipv6_mc_down_dev(idev);
    rtnl_unlock();
    EXPECT_FALSE(group(G)->flags & MLD_F_LOADED);
    EXPECT_FALSE(timer_pending(&idev->mld_change_timer));
    // Going down parks each group's state in a leaving record, although its timer is stopped and
    // nothing is sent.
    EXPECT_NE(idev->mcast_leaving, nullptr);
    run(400);
    EXPECT_TRUE(sent().empty());
    rtnl_lock();
    ipv6_mc_up_dev(idev);
    rtnl_unlock();
    // The leaving records were taken back, not reported.
    EXPECT_EQ(idev->mcast_leaving, nullptr);
    EXPECT_TRUE(group(G)->flags & MLD_F_LOADED);
    run(400);
    // Two rounds for robustness 2, each a single packet with both groups. A parked record that had
    // survived would add a change to include here.
    ASSERT_EQ(sent().size(), 2u);
    for (const auto &p : sent()) {
        const auto recs = records_of(p);
        ASSERT_EQ(recs.size(), 2u);
        for (const rec &r : recs)
            EXPECT_EQ(r.type, MLD2_CHANGE_TO_EXCLUDE);
    }
}

} // namespace
