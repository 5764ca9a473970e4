// Receive of hop-by-hop and destination options and of routing headers:
// the option walk's limits and padding rules, unknown options by their
// type bits, router alert, jumbo payload and the refused source routes.
#include "net/skb_test.h"
#include "net/ipv6_start.h"
#include "seam/seam_ipv6_rx.h"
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

} // namespace
