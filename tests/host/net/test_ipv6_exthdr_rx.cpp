// Receive of hop-by-hop and destination options and of routing headers:
// the option walk's limits and padding rules, unknown options by their
// type bits, router alert, jumbo payload, the refused source routes, and
// Segment Routing and RPL routes followed over real routes.
#include "net/skb_test.h"
#include "net/ipv6_start.h"
#include "net/ip6_fib_start.h"
#include "net/ipv6_core_fake.h"
#include "seam/seam_ipv6_rx.h"
#include "generated/srh_fixtures.h"
#include <net/rpl.h>
#include <net/dev_path.h>
#include <net/arp.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>

namespace {

using bytes_t = std::vector<u8>;

struct Ipv6ExthdrRx : skb_env {
    static net_device *dev()
    {
        static net_device d; // the record is large: not on the stack
        return &d;
    }
    void SetUp() override
    {
        // First: the namespace record is made once, outside the leak count.
        ipv6_net_host_start();
        skb_env::SetUp();
        ipv6_net_settings_defaults(ipv6_net(&init_net));
        dev()->nd_net = &init_net;
        dev()->ip6_ptr = nullptr;
        seam_icmp6_reset();
    }
    // IPv6 to dst naming first, then the header bytes; data at the
    // network header and the transport header at the extension header
    // (as IPv6 input hands over hop-by-hop), or data at the header too.
    static skbuff *packet(u8 first, const bytes_t &hdr, const char *dst = "2001:db8::2", bool data_at_header = false,
                          unsigned int tail = 8)
    {
        skbuff *skb = alloc_skb(64 + 40 + (unsigned int)hdr.size() + tail, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = 0x60;
        h->nexthdr = first;
        h->payload_len = cpu_to_be16((u16)(hdr.size() + tail));
        EXPECT_EQ(in6_pton("2001:db8::1", -1, h->saddr.s6_addr, -1, nullptr), 1);
        EXPECT_EQ(in6_pton(dst, -1, h->daddr.s6_addr, -1, nullptr), 1);
        if (!hdr.empty())
            skb_put_data(skb, hdr.data(), (unsigned int)hdr.size());
        if (tail)
            skb_put_zero(skb, tail);
        skb_set_transport_header(skb, 40);
        if (data_at_header)
            __skb_pull(skb, 40);
        skb->dev = dev();
        skb->pkttype = PACKET_HOST;
        return skb;
    }
};

// An options header of whole 8-byte units around the options given,
// padded with Pad1 bytes.
bytes_t opts(const bytes_t &body, u8 next = NEXTHDR_UDP)
{
    bytes_t v = {next, 0};
    v.insert(v.end(), body.begin(), body.end());
    while (v.size() % 8)
        v.push_back(IPV6_TLV_PAD1);
    v[1] = (u8)(v.size() / 8 - 1);
    return v;
}
bytes_t cat(bytes_t a, const bytes_t &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// n options of the skippable unknown type 0x1e with one data byte each.
bytes_t skippable(int n)
{
    bytes_t v;
    for (int i = 0; i < n; i++)
        v.insert(v.end(), {0x1e, 1, 0});
    return v;
}

TEST_F(Ipv6ExthdrRx, HopByHopLimitsAndPadding)
{
    const struct {
        const char *name;
        bytes_t body;
        bool pass;
    } cases[] = {
        {"eight options", skippable(8), true},
        {"nine options", skippable(9), false},
        {"seven Pad1", cat(bytes_t(7, IPV6_TLV_PAD1), {0x1e, 5, 0, 0, 0, 0, 0}), true},
        {"eight Pad1", cat(bytes_t(8, IPV6_TLV_PAD1), {0x1e, 4, 0, 0, 0, 0}), false},
        {"PadN of seven", {IPV6_TLV_PADN, 5, 0, 0, 0, 0, 0, 0x1e, 0}, true},
        {"PadN of eight", {IPV6_TLV_PADN, 6, 0, 0, 0, 0, 0, 0}, false},
        {"PadN with data", {IPV6_TLV_PADN, 2, 0, 1}, false},
        {"padding run broken by an option", {IPV6_TLV_PADN, 4, 0, 0, 0, 0, 0x1e, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0}, true},
        {"router alert", {IPV6_TLV_ROUTERALERT, 2, 0, 0}, true},
        {"router alert of three", {IPV6_TLV_ROUTERALERT, 3, 0, 0, 0}, false},
        {"option past the end", {0x1e, 7}, false},
        {"CALIPSO too short", {IPV6_TLV_CALIPSO, 6, 0, 0, 0, 0, 0, 0}, false},
        {"CALIPSO compartments beyond", {IPV6_TLV_CALIPSO, 8, 0, 0, 0, 1, 1, 0, 0, 0}, false},
        {"CALIPSO", {IPV6_TLV_CALIPSO, 12, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, true},
        {"unknown 0x5e drops", {0x5e, 0}, false},
    };
    for (const auto &c : cases) {
        skbuff *skb = packet(NEXTHDR_HOP, opts(c.body));
        const u16 trans = skb->trans_hdr;
        const int ret = ipv6_hopopts_receive(skb);
        EXPECT_EQ(ret, c.pass ? 1 : -1) << c.name;
        if (ret == 1) {
            // A packet that passed is still the caller's.
            EXPECT_EQ(IP6CB(skb)->nhoff, 40) << c.name;
            EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_HOPBYHOP) << c.name;
            EXPECT_EQ(skb->trans_hdr, trans + opts(c.body).size()) << c.name;
            kfree_skb(skb);
        }
        EXPECT_EQ(seam_icmp6_count, 0) << c.name;
    }
    // The router alert's value is kept.
    skbuff *skb = packet(NEXTHDR_HOP, opts({IPV6_TLV_ROUTERALERT, 2, 0, 1}));
    ASSERT_EQ(ipv6_hopopts_receive(skb), 1);
    EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_ROUTERALERT);
    EXPECT_EQ(be16_to_cpu(IP6CB(skb)->ra), 1);
    kfree_skb(skb);
    // A negative limit also drops unknown options silently.
    ipv6_net(&init_net)->max_hbh_opts_cnt = -8;
    skb = packet(NEXTHDR_HOP, opts({0x1e, 0}));
    EXPECT_EQ(ipv6_hopopts_receive(skb), -1);
    // The lowest limit stands for 2^31 options: recognised ones pass.
    ipv6_net(&init_net)->max_hbh_opts_cnt = -2147483647 - 1;
    skb = packet(NEXTHDR_HOP, opts({IPV6_TLV_ROUTERALERT, 2, 0, 0}));
    ASSERT_EQ(ipv6_hopopts_receive(skb), 1);
    kfree_skb(skb);
    skb = packet(NEXTHDR_HOP, opts({0x1e, 0}));
    EXPECT_EQ(ipv6_hopopts_receive(skb), -1);
    // Two as the limit: three skippable options are too many, two are not.
    ipv6_net(&init_net)->max_hbh_opts_cnt = 2;
    skb = packet(NEXTHDR_HOP, opts(skippable(3)));
    EXPECT_EQ(ipv6_hopopts_receive(skb), -1);
    skb = packet(NEXTHDR_HOP, opts(skippable(2)));
    ASSERT_EQ(ipv6_hopopts_receive(skb), 1);
    kfree_skb(skb);
    ipv6_net(&init_net)->max_hbh_opts_cnt = 8;
    ipv6_net(&init_net)->max_hbh_opts_len = 8;
    skb = packet(NEXTHDR_HOP, opts(bytes_t(9, IPV6_TLV_PAD1)));
    EXPECT_EQ(ipv6_hopopts_receive(skb), -1) << "longer than max_hbh_length";
    EXPECT_EQ(seam_icmp6_count, 0);
    expect_no_leaks();
}

TEST_F(Ipv6ExthdrRx, UnknownDestinationOptionsByTypeBits)
{
    const struct {
        const char *name;
        u8 type;
        const char *dst;
        int ret;
        bool problem;
    } cases[] = {
        {"0x1e skipped", 0x1e, "2001:db8::2", 1, false},
        {"0x5e dropped silently", 0x5e, "2001:db8::2", -1, false},
        {"0x9e reported", 0x9e, "2001:db8::2", -1, true},
        {"0xde reported", 0xde, "2001:db8::2", -1, true},
        {"0x9e to a group reported", 0x9e, "ff02::1", -1, true},
        {"0xde to a group dropped", 0xde, "ff02::1", -1, false},
    };
    for (const auto &c : cases) {
        seam_icmp6_reset();
        // Options at 40: a PadN of 2 first, so the option sits at 44.
        skbuff *skb = packet(NEXTHDR_DEST, opts({IPV6_TLV_PADN, 0, c.type, 0}), c.dst, true);
        const int ret = ipv6_destopt_receive(skb);
        EXPECT_EQ(ret, c.ret) << c.name;
        if (ret == 1) {
            EXPECT_EQ(IP6CB(skb)->nhoff, 40) << c.name;
            EXPECT_EQ(IP6CB(skb)->dst1, 40) << c.name;
            kfree_skb(skb);
        }
        EXPECT_EQ(seam_icmp6_count, c.problem ? 1 : 0) << c.name;
        if (c.problem) {
            EXPECT_EQ(seam_icmp6_sent[0].code, ICMPV6_UNK_OPTION) << c.name;
            EXPECT_EQ(seam_icmp6_sent[0].info, 44u) << c.name;
        }
    }
    expect_no_leaks();
}

TEST_F(Ipv6ExthdrRx, JumboPayload)
{
    // Hop-by-hop: Pad1 Pad1 then jumbo at offset 44 (2 modulo 4), or PadN
    // of 2 then jumbo at 44 via different padding; payload length 0.
    auto jumbo = [](u32 len, bool aligned) {
        bytes_t b = aligned ? bytes_t{} : bytes_t{IPV6_TLV_PAD1, IPV6_TLV_PAD1};
        b.insert(b.end(), {IPV6_TLV_JUMBO, 4, (u8)(len >> 24), (u8)(len >> 16), (u8)(len >> 8), (u8)len});
        return opts(b);
    };
    struct {
        const char *name;
        bytes_t hdr;
        bool zero_payload;
        int ret, problems;
        u32 pointer;
        int counter;
    } cases[] = {
        {"misplaced", jumbo(70000, false), true, -1, 0, 0, IPSTATS_MIB_INHDRERRORS},
        {"length 65535", jumbo(65535, true), true, -1, 1, 44, IPSTATS_MIB_INHDRERRORS},
        {"payload length set", jumbo(70000, true), false, -1, 1, 42, IPSTATS_MIB_INHDRERRORS},
        {"beyond the packet", jumbo(70000, true), true, -1, 0, 0, IPSTATS_MIB_INTRUNCATEDPKTS},
    };
    for (auto &c : cases) {
        seam_icmp6_reset();
        ipv6_net_state *st = ipv6_net(&init_net);
        const u64 before = st->ip_stats[c.counter];
        skbuff *skb = packet(NEXTHDR_HOP, c.hdr);
        if (c.zero_payload)
            ipv6_hdr(skb)->payload_len = 0;
        EXPECT_EQ(ipv6_hopopts_receive(skb), c.ret) << c.name;
        EXPECT_EQ(seam_icmp6_count, c.problems) << c.name;
        if (c.problems) {
            EXPECT_EQ(seam_icmp6_sent[0].code, ICMPV6_HDR_FIELD) << c.name;
            EXPECT_EQ(seam_icmp6_sent[0].info, c.pointer) << c.name;
        }
        EXPECT_EQ(st->ip_stats[c.counter], before + 1) << c.name;
    }
    // A true jumbogram: the packet is trimmed to its option's length.
    const u32 len = 70000;
    skbuff *skb = packet(NEXTHDR_HOP, jumbo(len, true), "2001:db8::2", false, len - 8 + 100);
    ipv6_hdr(skb)->payload_len = 0;
    ASSERT_EQ(ipv6_hopopts_receive(skb), 1);
    EXPECT_EQ(skb->len, 40 + len);
    EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_JUMBOGRAM);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(Ipv6ExthdrRx, RoutingHeaders)
{
    auto rt = [](u8 type, u8 segleft) {
        bytes_t v(24, 0); // one address
        v[0] = NEXTHDR_UDP;
        v[1] = 2;
        v[2] = type;
        v[3] = segleft;
        return v;
    };
    seam_icmp6_reset();
    // Type 0 with a segment left: problem at its type byte, offset 42.
    skbuff *skb = packet(NEXTHDR_ROUTING, rt(0, 1), "2001:db8::2", true);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    ASSERT_EQ(seam_icmp6_count, 1);
    EXPECT_EQ(seam_icmp6_sent[0].code, ICMPV6_HDR_FIELD);
    EXPECT_EQ(seam_icmp6_sent[0].info, 42u);
    // Type 2 likewise: no routing is done.
    skb = packet(NEXTHDR_ROUTING, rt(2, 1), "2001:db8::2", true);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    EXPECT_EQ(seam_icmp6_count, 2);

    // Spent: passed over, the next header follows.
    skb = packet(NEXTHDR_ROUTING, rt(0, 0), "2001:db8::2", true);
    IP6CB(skb)->dst1 = 0;
    ASSERT_EQ(ipv6_rthdr_receive(skb), 1);
    EXPECT_EQ(IP6CB(skb)->srcrt, 40);
    EXPECT_EQ(IP6CB(skb)->nhoff, 40);
    EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 64);
    kfree_skb(skb);

    // Segment Routing while "seg6_enabled" is 0: dropped silently.
    seam_icmp6_reset();
    skb = packet(NEXTHDR_ROUTING, rt(4, 0), "2001:db8::2", true);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    skb = packet(NEXTHDR_ROUTING, rt(4, 1), "2001:db8::2", true);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    EXPECT_EQ(seam_icmp6_count, 0);

    // To a group, or not to this host: refused and counted.
    ipv6_net_state *st = ipv6_net(&init_net);
    const u64 before = st->ip_stats[IPSTATS_MIB_INADDRERRORS];
    skb = packet(NEXTHDR_ROUTING, rt(0, 0), "ff02::1", true);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    skb = packet(NEXTHDR_ROUTING, rt(0, 0), "2001:db8::2", true);
    skb->pkttype = PACKET_OTHERHOST;
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    EXPECT_EQ(st->ip_stats[IPSTATS_MIB_INADDRERRORS], before + 2);
    // Cut short.
    skb = packet(NEXTHDR_ROUTING, {NEXTHDR_UDP, 4, 0, 0}, "2001:db8::2", true, 0);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    EXPECT_EQ(seam_icmp6_count, 0);
    expect_no_leaks();
}

TEST_F(Ipv6ExthdrRx, HandlersInstalledAndRemovedInOrder)
{
    // Slot 60 taken: the routing record installed first is taken back.
    static const inet6_protocol squatter = {nullptr, nullptr, 0};
    ASSERT_EQ(inet6_add_protocol(&squatter, NEXTHDR_DEST), 0);
    EXPECT_EQ(ipv6_exthdrs_subsys_init(), -1);
    EXPECT_EQ(inet6_protos[NEXTHDR_ROUTING], nullptr);
    EXPECT_EQ(inet6_protos[NEXTHDR_NONE], nullptr);
    ASSERT_EQ(inet6_del_protocol(&squatter, NEXTHDR_DEST), 0);

    ASSERT_EQ(ipv6_exthdrs_subsys_init(), 0);
    ASSERT_NE(inet6_protos[NEXTHDR_NONE], nullptr);
    EXPECT_EQ(inet6_protos[NEXTHDR_ROUTING]->handler, ipv6_rthdr_receive);
    EXPECT_EQ(inet6_protos[NEXTHDR_DEST]->handler, ipv6_destopt_receive);
    EXPECT_EQ(inet6_protos[NEXTHDR_NONE]->flags, INET6_PROTO_NOPOLICY);
    // "No next header" frees the packet.
    EXPECT_EQ(inet6_protos[NEXTHDR_NONE]->handler(packet(NEXTHDR_NONE, {})), 0);
    ipv6_exthdrs_subsys_exit();
    EXPECT_EQ(inet6_protos[NEXTHDR_ROUTING], nullptr);
    EXPECT_EQ(inet6_protos[NEXTHDR_DEST], nullptr);
    EXPECT_EQ(inet6_protos[NEXTHDR_NONE], nullptr);
    expect_no_leaks();
}

// ---------------------------------------------------------------------------
// Source routes followed: eth0 holds 2001:db8::1; 2001:db8::/64,
// 2001:db8:7::/64 and fd00::/64 lie behind it; 2001:db8:bad::/48 is
// unreachable.

addr6 ip(const char *text)
{
    addr6 a{};
    EXPECT_EQ(in6_pton(text, -1, a.data(), -1, nullptr), 1) << text;
    return a;
}

struct forwarded_t {
    bytes_t net;    // from the IPv6 header
    bool csum_ok;   // a complete checksum still covers it
    int link_ok;    // the link-layer header sits before the IPv6 one (-1: none)
};
std::vector<forwarded_t> forwarded;
const u8 ETH_HDR[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x86, 0xdd};

bool csum_covers_from(const skbuff *skb, const u8 *from)
{
    if (skb->ip_summed != ip_summed_complete)
        return true;
    const int len = (int)(skb->tail - from);
    return csum_fold(skb->csum) == csum_fold(csum_partial(from, len, 0));
}

void on_forward(skbuff *skb)
{
    forwarded_t f;
    f.net.assign(skb->data, skb->tail);
    f.csum_ok = skb->data == skb_network_header(skb) && csum_covers_from(skb, skb->data);
    f.link_ok = -1;
    if (skb_mac_header_was_set(skb))
        f.link_ok = skb->mac_hdr + 14 == skb->net_hdr && !memcmp(skb_mac_header(skb), ETH_HDR, 14);
    forwarded.push_back(f);
}

class SrcRouteRx : public Ip6FibTest {
protected:
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        ipv6_net_host_start();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        own_tb = tb;
        st = ipv6_net(&init_net);
        saved_all = st->devconf_all;
        st->devconf_all.seg6_enabled = st->devconf_all.rpl_seg_enabled = 1;
        lo.ifindex = 1;
        lo.flags = IFF_LOOPBACK | IFF_UP;
        eth.ifindex = 2;
        eth.flags = IFF_UP;
        eth.mtu = 1500;
        eth.type = ARPHRD_ETHER;
        eth.addr_len = 6;
        eth.state |= 1ul << __LINK_STATE_START;
        for (net_device *d : {&lo, &eth}) {
            d->nd_net = net;
            d->pcpu_refcnt = &dev_refs;
        }
        saved_lo = net->loopback_dev;
        net->loopback_dev = &lo;
        ipv6_fake_conf(&lo);
        inet6_dev *idev = &ipv6_fake_conf(&eth)->idev;
        idev->settings.seg6_enabled = idev->settings.rpl_seg_enabled = 1;
        std::array<u8, 16> me;
        const addr6 m = ip("2001:db8::1");
        memcpy(me.data(), m.data(), 16);
        ipv6_fake_conf(&eth)->addrs.push_back(me);
        route(RT_TABLE_LOCAL, "2001:db8::1", 128, RTN_LOCAL, RTF_LOCAL | RTF_NONEXTHOP, &eth);
        route(RT_TABLE_MAIN, "2001:db8::", 64, RTN_UNICAST, 0, &eth);
        route(RT_TABLE_MAIN, "2001:db8:7::", 64, RTN_UNICAST, 0, &eth);
        route(RT_TABLE_MAIN, "fd00::", 64, RTN_UNICAST, 0, &eth);
        route(RT_TABLE_MAIN, "2001:db8:bad::", 48, RTN_UNREACHABLE, RTF_REJECT, &lo);
        forwarded.clear();
        ipv6_fake_forward_hook = on_forward;
        seam_icmp6_reset();
    }
    void TearDown() override
    {
        ipv6_fake_forward_hook = nullptr;
        for (auto &[t, rt] : routes) {
            tb = t;
            EXPECT_EQ(del(rt), 0);
            rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
            fib6_info_release(rt);
        }
        routes.clear();
        tb = own_tb;
        ip6_rcu_settle();
        net->loopback_dev = saved_lo;
        st->devconf_all = saved_all;
        ipv6_fake_reset();
        Ip6FibTest::TearDown();
    }
    void route(u32 table, const char *dst, int plen, u8 type, u32 flags, net_device *dev)
    {
        tb = fib6_new_table(net, table);
        ASSERT_NE(tb, nullptr);
        fib6_info *rt = make(ip(dst), plen);
        rt->fib6_type = type;
        rt->fib6_flags |= flags;
        rt->fib6_nh[0].nh_common.nhc_dev = dev;
        fib6_info_hold(rt);
        ASSERT_EQ(add(rt), 0);
        routes.push_back({tb, rt});
    }
    // An IPv6 packet from 2001:db8::2 to dst with the routing header and a
    // payload behind it, as input hands it over: data and the transport
    // header at the routing header, the Ethernet header in front, room
    // for headroom bytes more.
    skbuff *packet(const bytes_t &rt, const char *dst = "2001:db8::1", u8 hlim = 64, unsigned int headroom = 64,
                   bool complete = true)
    {
        bytes_t pkt(40, 0);
        pkt[0] = 0x60;
        pkt[6] = NEXTHDR_ROUTING;
        pkt[7] = hlim;
        const addr6 s = ip("2001:db8::2"), d = ip(dst);
        memcpy(&pkt[8], s.data(), 16);
        memcpy(&pkt[24], d.data(), 16);
        pkt.insert(pkt.end(), rt.begin(), rt.end());
        for (int i = 0; i < 12; i++)
            pkt.push_back((u8)(0xa0 + i));
        return from_wire(pkt, headroom, complete);
    }
    skbuff *from_wire(const bytes_t &pkt, unsigned int headroom = 64, bool complete = true)
    {
        skbuff *skb = alloc_skb(headroom + 14 + (unsigned int)pkt.size(), GFP_KERNEL);
        skb_reserve(skb, (int)headroom);
        skb_reset_mac_header(skb);
        skb_put_data(skb, ETH_HDR, 14);
        __skb_pull(skb, 14);
        skb_reset_network_header(skb);
        skb_put_data(skb, pkt.data(), (unsigned int)pkt.size());
        const unsigned int plen = (unsigned int)pkt.size() - 40;
        skb->data[4] = (u8)(plen >> 8);
        skb->data[5] = (u8)plen;
        if (complete) {
            skb->ip_summed = ip_summed_complete;
            skb->csum = csum_partial(skb->data, (int)skb->len, 0);
        }
        skb_set_transport_header(skb, 40);
        __skb_pull(skb, 40);
        skb->dev = &eth;
        skb->pkttype = PACKET_HOST;
        skb->protocol = cpu_to_be16(0x86dd);
        memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
        IP6CB(skb)->iif = eth.ifindex;
        IP6CB(skb)->nhoff = 6;
        return skb;
    }
    // A Segment Routing header over segments in wire order.
    static bytes_t srh(const std::vector<const char *> &segs, u8 left, u8 next = NEXTHDR_UDP)
    {
        bytes_t v = {next, (u8)(2 * segs.size()), 4, left, (u8)(segs.size() - 1), 0, 0, 0};
        for (const char *a : segs) {
            const addr6 x = ip(a);
            v.insert(v.end(), x.begin(), x.end());
        }
        return v;
    }
    u64 stat(int field) { return st->ip_stats[field]; }
    static addr6 daddr_of(const bytes_t &net)
    {
        addr6 a;
        memcpy(a.data(), &net[24], 16);
        return a;
    }
    std::vector<ipv6_fake_icmp> &icmp() { return ipv6_fake_calls().icmp; }

    net_device lo{}, eth{};
    int dev_refs = 0;
    net_device *saved_lo = nullptr;
    fib6_table *own_tb = nullptr;
    ipv6_net_state *st = nullptr;
    ipv6_devconf saved_all{};
    std::vector<std::pair<fib6_table *, fib6_info *>> routes;
};

TEST_F(SrcRouteRx, segment_routing_steps)
{
    // Forwarded to the segment that segments left names after the
    // decrement, the payload and the complete checksum kept.
    skbuff *skb = packet(srh({"2001:db8:7::1", "2001:db8::1"}, 1));
    const bytes_t payload(skb->tail - 12, skb->tail);
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(daddr_of(forwarded[0].net), ip("2001:db8:7::1"));
    EXPECT_EQ(forwarded[0].net[43], 0) << "segments left";
    EXPECT_EQ(forwarded[0].net[7], 64);
    EXPECT_EQ(bytes_t(forwarded[0].net.end() - 12, forwarded[0].net.end()), payload);
    EXPECT_TRUE(forwarded[0].csum_ok);
    EXPECT_EQ(forwarded[0].link_ok, 1);

    // A local middle segment goes round once, costing a hop; with one hop
    // left it gets time exceeded instead.
    forwarded.clear();
    EXPECT_EQ(ipv6_rthdr_receive(packet(srh({"2001:db8:7::1", "2001:db8::1", "2001:db8::1"}, 2))), -1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].net[7], 63);
    EXPECT_EQ(forwarded[0].net[43], 0);
    EXPECT_TRUE(forwarded[0].csum_ok);
    forwarded.clear();
    const u64 hdr_errors = stat(IPSTATS_MIB_INHDRERRORS);
    EXPECT_EQ(ipv6_rthdr_receive(packet(srh({"2001:db8:7::1", "2001:db8::1", "2001:db8::1"}, 2), "2001:db8::1", 1)),
              -1);
    EXPECT_TRUE(forwarded.empty());
    ASSERT_EQ(icmp().size(), 1u);
    EXPECT_EQ(icmp()[0].type, ICMPV6_TIME_EXCEED);
    EXPECT_EQ(icmp()[0].code, 0);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS), hdr_errors + 1);

    // Segments left as large as the list: a problem at its byte (43).
    EXPECT_EQ(ipv6_rthdr_receive(packet(srh({"2001:db8:7::1", "2001:db8::1"}, 2))), -1);
    ASSERT_EQ(seam_icmp6_count, 1);
    EXPECT_EQ(seam_icmp6_sent[0].code, ICMPV6_HDR_FIELD);
    EXPECT_EQ(seam_icmp6_sent[0].info, 43u);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS), hdr_errors + 2);

    // An unreachable next segment: the error route answers for it.
    icmp().clear();
    EXPECT_EQ(ipv6_rthdr_receive(packet(srh({"2001:db8:bad::1", "2001:db8::1"}, 1))), -1);
    EXPECT_TRUE(forwarded.empty());
    ASSERT_EQ(icmp().size(), 1u);
    EXPECT_EQ(icmp()[0].type, ICMPV6_DEST_UNREACH);

    // Spent around a UDP payload: passed to the next header.
    skb = packet(srh({"2001:db8:7::1", "2001:db8::1"}, 0));
    ASSERT_EQ(ipv6_rthdr_receive(skb), 1);
    EXPECT_EQ(IP6CB(skb)->srcrt, 40);
    EXPECT_EQ(IP6CB(skb)->nhoff, 40);
    EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 40 + 40);
    kfree_skb(skb);

    // Turned off on the interface (or for all): dropped silently.
    seam_icmp6_reset();
    icmp().clear();
    ipv6_fake_conf(&eth)->idev.settings.seg6_enabled = 0;
    EXPECT_EQ(ipv6_rthdr_receive(packet(srh({"2001:db8:7::1", "2001:db8::1"}, 1))), -1);
    ipv6_fake_conf(&eth)->idev.settings.seg6_enabled = 1;
    st->devconf_all.seg6_enabled = 0;
    EXPECT_EQ(ipv6_rthdr_receive(packet(srh({"2001:db8:7::1", "2001:db8::1"}, 1))), -1);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(seam_icmp6_count, 0);
    EXPECT_TRUE(icmp().empty());
}

TEST_F(SrcRouteRx, rewrites_leave_a_clone_untouched)
{
    for (bool rpl : {false, true}) {
        forwarded.clear();
        const bytes_t rt = rpl ? bytes_t{17, 3, 3, 2, 0x55, 0x20, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05,
                                         0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0, 0}
                               : srh({"2001:db8:7::1", "2001:db8::1"}, 1);
        skbuff *skb = packet(rt);
        skbuff *other = skb_clone(skb, GFP_KERNEL);
        const bytes_t before(skb_mac_header(other), other->tail);
        EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
        ASSERT_EQ(forwarded.size(), 1u) << rpl;
        EXPECT_EQ(bytes_t(skb_mac_header(other), other->tail), before) << rpl;
        kfree_skb(other);
    }
}

TEST_F(SrcRouteRx, spent_route_around_ipv6_is_received_again)
{
    softnet = {};
    softnet_start();
    bytes_t inner(40, 0);
    inner[0] = 0x60;
    inner[5] = 4;
    inner[6] = NEXTHDR_UDP;
    inner[7] = 9;
    inner.insert(inner.end(), {1, 2, 3, 4});
    bytes_t rt = srh({"2001:db8:7::1", "2001:db8::1"}, 0, NEXTHDR_IPV6);
    for (bool rpl : {false, true}) {
        if (rpl)
            rt = {NEXTHDR_IPV6, 1, 3, 0, 0x0f, 0x70, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0};
        bytes_t pkt(40, 0);
        pkt[0] = 0x60;
        pkt[6] = NEXTHDR_ROUTING;
        pkt[7] = 64;
        pkt.insert(pkt.end(), rt.begin(), rt.end());
        pkt.insert(pkt.end(), inner.begin(), inner.end());
        skbuff *skb = from_wire(pkt);
        EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
        skbuff *got = __skb_dequeue(&softnet.input_pkt_queue);
        ASSERT_NE(got, nullptr) << rpl;
        EXPECT_EQ(bytes_t(got->data, got->tail), inner);
        EXPECT_EQ(skb_network_header(got), got->data);
        EXPECT_EQ(skb_transport_header(got), got->data);
        EXPECT_TRUE(csum_covers_from(got, got->data));
        EXPECT_EQ(skb_dst(got), nullptr);
        EXPECT_EQ(got->dev, &eth);
        kfree_skb(got);
    }
    skb_queue_purge(&softnet.input_pkt_queue);
    softnet = {};
    softnet_start();
    irq_stat.__softirq_pending = 0;
}

TEST_F(SrcRouteRx, segment_routing_fixtures_from_scapy)
{
    for (const srh_fixture &f : srh_fixtures) {
        forwarded.clear();
        softnet = {};
        softnet_start();
        skbuff *skb = from_wire(bytes_t(f.packet, f.packet + f.len));
        const int ret = ipv6_rthdr_receive(skb);
        switch (f.kind) {
        case SRH_FIX_FORWARD: {
            EXPECT_EQ(ret, -1) << f.name;
            ASSERT_EQ(forwarded.size(), 1u) << f.name;
            const bytes_t &n = forwarded[0].net;
            EXPECT_EQ(memcmp(&n[24], f.daddr_after, 16), 0) << f.name;
            EXPECT_EQ(n[43], f.left_after) << f.name;
            EXPECT_EQ(n[7], f.hop_limit_after) << f.name;
            EXPECT_TRUE(forwarded[0].csum_ok) << f.name;
            // Everything but the destination, segments left and hop limit
            // is as it came.
            bytes_t want(f.packet, f.packet + f.len);
            memcpy(&want[24], f.daddr_after, 16);
            want[43] = f.left_after;
            want[7] = f.hop_limit_after;
            EXPECT_EQ(n, want) << f.name;
            break;
        }
        case SRH_FIX_DECAP: {
            EXPECT_EQ(ret, -1) << f.name;
            skbuff *got = __skb_dequeue(&softnet.input_pkt_queue);
            ASSERT_NE(got, nullptr) << f.name;
            EXPECT_EQ(bytes_t(got->data, got->tail), bytes_t(f.packet + 40 + f.header_len, f.packet + f.len)) << f.name;
            EXPECT_TRUE(csum_covers_from(got, got->data)) << f.name;
            kfree_skb(got);
            break;
        }
        case SRH_FIX_PASS:
            ASSERT_EQ(ret, 1) << f.name;
            EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), (long)(40 + f.header_len)) << f.name;
            kfree_skb(skb);
            break;
        }
        EXPECT_EQ(forwarded.size(), f.kind == SRH_FIX_FORWARD ? 1u : 0u) << f.name;
    }
    skb_queue_purge(&softnet.input_pkt_queue);
    softnet = {};
    softnet_start();
    irq_stat.__softirq_pending = 0;
}

// RPL headers by hand on RFC 6554's layout (scapy has no such layer).
TEST_F(SrcRouteRx, rpl_steps)
{
    // [2001:db8:7::5, 2001:db8:7::9] against this host: CmprI = CmprE = 5,
    // 32 bytes; it leaves to 2001:db8:7::5 with [2001:db8::1,
    // 2001:db8:7::9], CmprE 15, 24 bytes.
    const bytes_t two = {17, 3, 3, 2, 0x55, 0x20, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05,
                         0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0, 0};
    EXPECT_EQ(ipv6_rthdr_receive(packet(two)), -1);
    ASSERT_EQ(forwarded.size(), 1u);
    const bytes_t &n = forwarded[0].net;
    EXPECT_EQ(daddr_of(n), ip("2001:db8:7::5"));
    ASSERT_GE(n.size(), 40u + 24 + 12);
    EXPECT_EQ(bytes_t(n.begin() + 40, n.begin() + 64),
              (bytes_t{17, 2, 3, 1, 0x5f, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0, 0}));
    EXPECT_EQ(n.size(), 40u + 24 + 12);
    EXPECT_EQ(n[4] << 8 | n[5], 24 + 12) << "payload length";
    EXPECT_EQ(n[64], 0xa0) << "payload moved with the header";
    EXPECT_TRUE(forwarded[0].csum_ok);
    EXPECT_EQ(forwarded[0].link_ok, 1);

    // [fd00::5, 2001:db8::9] grows to 40 bytes when sent on, with no spare
    // headroom in front of the link-layer header.
    forwarded.clear();
    const bytes_t grows = {17, 3, 3, 2, 0x0f, 0x70, 0, 0, 0xfd, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0x05, 0x09, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ipv6_rthdr_receive(packet(grows, "2001:db8::1", 64, 0)), -1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(daddr_of(forwarded[0].net), ip("fd00::5"));
    EXPECT_EQ(forwarded[0].net.size(), 40u + 40 + 12);
    EXPECT_EQ(forwarded[0].net[41], 4);
    EXPECT_TRUE(forwarded[0].csum_ok);
    EXPECT_EQ(forwarded[0].link_ok, 1);
    // The same without memory for the room: dropped and counted.
    forwarded.clear();
    const u64 discards = stat(IPSTATS_MIB_OUTDISCARDS);
    skbuff *skb = packet(grows, "2001:db8::1", 64, 0);
    seam_fail_allocations_after(1); // the scratch area, not the room
    EXPECT_EQ(ipv6_rthdr_receive(skb), -1);
    seam_fail_allocations_after(-1);
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(stat(IPSTATS_MIB_OUTDISCARDS), discards + 1);

    // One of this host's addresses in the list: a problem pointing at 0.
    seam_icmp6_reset();
    const bytes_t loops = {17, 3, 3, 2, 0x55, 0x20, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05,
                           0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0};
    EXPECT_EQ(ipv6_rthdr_receive(packet(loops)), -1);
    ASSERT_EQ(seam_icmp6_count, 1);
    EXPECT_EQ(seam_icmp6_sent[0].code, ICMPV6_HDR_FIELD);
    EXPECT_EQ(seam_icmp6_sent[0].info, 0u);
    // Segments left 3 over two addresses: at the segments-left byte.
    bytes_t far = two;
    far[3] = 3;
    const u64 hdr_errors = stat(IPSTATS_MIB_INHDRERRORS);
    EXPECT_EQ(ipv6_rthdr_receive(packet(far)), -1);
    ASSERT_EQ(seam_icmp6_count, 2);
    EXPECT_EQ(seam_icmp6_sent[1].info, 43u);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS), hdr_errors + 1);

    // Dropped silently: a group address next, a length that does not
    // divide into addresses, n + 1 = 256, a negative address count, and
    // RPL off on the interface.
    seam_icmp6_reset();
    const bytes_t group = {17, 2, 3, 1, 0x00, 0x00, 0, 0, 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(ipv6_rthdr_receive(packet(group)), -1);
    bytes_t remainder = two;
    remainder[5] = 0x10; // pad 1: 21 address bytes are not 11 + 11
    EXPECT_EQ(ipv6_rthdr_receive(packet(remainder)), -1);
    bytes_t huge = {17, 32, 3, 1, 0xff, 0x00, 0, 0};
    huge.resize(8 + 256, 0x02);
    EXPECT_EQ(ipv6_rthdr_receive(packet(huge)), -1);
    EXPECT_EQ(ipv6_rthdr_receive(packet({17, 0, 3, 1, 0x00, 0x00, 0, 0})), -1);
    ipv6_fake_conf(&eth)->idev.settings.rpl_seg_enabled = 0;
    EXPECT_EQ(ipv6_rthdr_receive(packet(two)), -1);
    ipv6_fake_conf(&eth)->idev.settings.rpl_seg_enabled = 1;
    EXPECT_TRUE(forwarded.empty());
    EXPECT_EQ(seam_icmp6_count, 0);

    // The most addresses a header may hold: 254 and the last, one byte
    // each, the first of them next.
    bytes_t most = {17, 32, 3, 255, 0xff, 0x10, 0, 0};
    for (int i = 0; i < 255; i++)
        most.push_back((u8)(i + 2));
    most.push_back(0);
    EXPECT_EQ(ipv6_rthdr_receive(packet(most)), -1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(daddr_of(forwarded[0].net), ip("2001:db8::2"));
    EXPECT_EQ(forwarded[0].net[43], 254);
    EXPECT_EQ(forwarded[0].net[48], 0x01) << "this host took the first slot";
    EXPECT_EQ(forwarded[0].net.size(), 40u + 264 + 12);
}

} // namespace
