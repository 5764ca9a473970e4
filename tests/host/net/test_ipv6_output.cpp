// IPv6 local output and the checksum helpers: payload length, the
// fragmentable point, identifications, the hop limit of a route and the
// UDP checksum preparation on receive and send, and the automatic flow
// label.
#include <set>
#include "net/skb_test.h"
#include "net/ipv6_start.h"
#include <net/ipv6.h>
#include <net/ipv6_flowlabel.h>
#include <morvu/jenkins_hash.h>
#include "seam/seam_mm_util.h"
#include <morvu/net_utils.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/route.h>
#include <net/udp.h>
#include <net/flow.h>
#include <morvu/errno.h>
#include "seam/seam_keys.h"

namespace {

in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

struct Ipv6Output : skb_env {
    // A linear packet: an IPv6 header naming first, then the chain bytes.
    static skbuff *packet(u8 first, const std::vector<u8> &chain, unsigned int extra = 0)
    {
        skbuff *skb = alloc_skb(64 + 40 + (unsigned int)chain.size() + extra, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = 0x60;
        h->nexthdr = first;
        h->saddr = a6("2001:db8::1");
        h->daddr = a6("2001:db8::2");
        if (!chain.empty())
            skb_put_data(skb, chain.data(), (unsigned int)chain.size());
        if (extra)
            skb_put_zero(skb, extra);
        return skb;
    }
};

int routed;
int count_output(net_namespace *, sock *, skbuff *skb)
{
    routed++;
    kfree_skb(skb);
    return 0;
}

TEST_F(Ipv6Output, PayloadLengthAboveTheFieldIsZero)
{
    const struct {
        unsigned int total;
        u16 payload;
    } cases[] = {{40, 0}, {48, 8}, {65575, 65535}, {65576, 0}};
    for (const auto &c : cases) {
        skbuff *skb = packet(NEXTHDR_NONE, {}, c.total - 40);
        ipv6_hdr(skb)->payload_len = 0x1234;
        EXPECT_EQ(__ip6_local_out(nullptr, nullptr, skb), 1);
        EXPECT_EQ(be16_to_cpu(ipv6_hdr(skb)->payload_len), c.payload) << c.total;
        EXPECT_EQ(IP6CB(skb)->nhoff, 6);
        EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IPV6));
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(Ipv6Output, LocalOutGoesThroughTheRoute)
{
    static dst d;
    d.output = count_output;
    routed = 0;
    skbuff *skb = packet(NEXTHDR_NONE, {}, 8);
    skb_dst_set_noref(skb, &d);
    EXPECT_EQ(ip6_local_out(nullptr, nullptr, skb), 0);
    EXPECT_EQ(routed, 1);
    expect_no_leaks();
}

// Two-byte headers padded to eight bytes.
std::vector<u8> ext(u8 next) { return {next, 0, 0, 0, 0, 0, 0, 0}; }
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST_F(Ipv6Output, FirstFragmentablePoint)
{
    std::vector<u8> udp(8, 0);
    struct {
        const char *name;
        u8 first;
        std::vector<u8> chain;
        int offset;
        int nexthdr_at; // offset of the byte that will name the fragment header
    } cases[] = {
        // hop-by-hop, destination options, routing, destination options, UDP
        {"after routing", NEXTHDR_HOP,
         cat({ext(NEXTHDR_DEST), ext(NEXTHDR_ROUTING), ext(NEXTHDR_DEST), ext(NEXTHDR_UDP), udp}), 64, 56},
        {"no routing", NEXTHDR_HOP, cat({ext(NEXTHDR_DEST), ext(NEXTHDR_UDP), udp}), 56, 48},
        {"bare", NEXTHDR_UDP, udp, 40, 6},
        {"routing last", NEXTHDR_ROUTING, cat({ext(NEXTHDR_UDP), udp}), 48, 40},
    };
    for (auto &c : cases) {
        skbuff *skb = packet(c.first, c.chain);
        u8 *nh = nullptr;
        EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), c.offset) << c.name;
        EXPECT_EQ(nh - skb_network_header(skb), c.nexthdr_at) << c.name;
        kfree_skb(skb);
    }
    // Malformed: only the header, a header cut short, a chain that runs off.
    const struct {
        const char *name;
        u8 first;
        std::vector<u8> chain;
    } bad[] = {
        {"header only", NEXTHDR_UDP, {}},
        {"one byte", NEXTHDR_HOP, {NEXTHDR_UDP}},
        {"runs off", NEXTHDR_HOP, ext(NEXTHDR_HOP)},
        {"length beyond", NEXTHDR_HOP, {NEXTHDR_UDP, 5, 0, 0, 0, 0, 0, 0}},
    };
    for (auto &c : bad) {
        skbuff *skb = packet(c.first, c.chain);
        u8 *nh = nullptr;
        EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), -EINVAL) << c.name;
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(Ipv6Output, IdentificationsAreNeverZero)
{
    const in6_addr s = a6("2001:db8::1"), d = a6("2001:db8::2");
    // Zero draws are passed over.
    seam_key_random = true;
    const u32 draws[] = {0, 0, 0x12345678, 0, 0x9abcdef0};
    seam_random_force(draws, 5);
    EXPECT_EQ(be32_to_cpu(ipv6_select_ident(nullptr, &d, &s)), 0x12345678u);
    EXPECT_EQ(be32_to_cpu(ipv6_select_ident(nullptr, &d, &s)), 0x9abcdef0u);
    EXPECT_EQ(seam_random_forced_left(), 0u);
    std::set<u32> seen;
    for (int i = 0; i < 64; i++) {
        const u32 id = ipv6_select_ident(nullptr, &d, &s);
        EXPECT_NE(id, 0u);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 60u) << "the same pair gets different values";
    const u32 zeros[] = {0, 7};
    seam_random_force(zeros, 2);

    skbuff *skb = packet(NEXTHDR_NONE, {});
    EXPECT_EQ(be32_to_cpu(ipv6_proxy_select_ident(nullptr, skb)), 7u);
    // Addresses that cannot be read give 0.
    skb_trim(skb, 30);
    EXPECT_EQ(ipv6_proxy_select_ident(nullptr, skb), 0u);
    seam_key_random = false;
    kfree_skb(skb);
    expect_no_leaks();
}

// The in-place hash against lookup3 over the ten words laid out in order.
TEST(Ipv6FlowLabel, FlowWordsHashIsLookup3OverTheTenWords)
{
    ipv6_flow_key fl6{};
    u32 seed = 0x12345678;
    for (int i = 0; i < 64; i++) {
        for (int j = 0; j < 16; j++) {
            fl6.daddr[j] = (u8)(i * 31 + j * 7 + 1);
            fl6.saddr[j] = (u8)(i * 17 + j * 5 + 3);
        }
        fl6.uli.gre_key = (u32)i * 0x9e3779b9u;
        fl6.flowi6_proto = (u8)(i * 3);
        u32 words[10];
        memcpy(words, fl6.daddr, 16);
        memcpy(words + 4, fl6.saddr, 16);
        words[8] = fl6.uli.gre_key;
        words[9] = fl6.flowi6_proto;
        EXPECT_EQ(ip6_flow_words_hash(&fl6, seed), jenkins_hash_words(words, 10, seed)) << i;
        seed = seed * 1103515245u + 12345u;
    }
}

TEST(Ipv6FlowLabel, AutomaticLabelFollowsTheFlow)
{
    ipv6_net_host_start();
    // The label secret is drawn until it is not zero: the seam's generator
    // must give something else, whatever ran before.
    seam_set_random_u32(0x5eed1234);
    ipv6_flow_key fl6{};
    fl6.flowi6_proto = NEXTHDR_UDP;
    memcpy(fl6.saddr, a6("2001:db8::1").s6_addr, 16);
    memcpy(fl6.daddr, a6("2001:db8::2").s6_addr, 16);
    fl6.uli.ports.sport = cpu_to_be16(4000);
    fl6.uli.ports.dport = cpu_to_be16(53);
    // A label the sender set, or automatic labels off: the word is kept
    // (the class bits above the label too).
    const __be32 set = cpu_to_be32(0x0a012345);
    EXPECT_EQ(ip6_make_flowlabel(&init_net, set, true, &fl6), set);
    EXPECT_EQ(ip6_make_flowlabel(&init_net, cpu_to_be32(0x0a000000), false, &fl6), cpu_to_be32(0x0a000000));

    const u32 label = be32_to_cpu(ip6_make_flowlabel(&init_net, 0, true, &fl6));
    EXPECT_NE(label, 0u);
    EXPECT_LE(label, 0xfffffu);
    EXPECT_EQ(be32_to_cpu(ip6_make_flowlabel(&init_net, 0, true, &fl6)), label) << "one label per flow";
    EXPECT_EQ(be32_to_cpu(ip6_make_flowlabel(&init_net, cpu_to_be32(0x0a000000), true, &fl6)), 0x0a000000u | label)
        << "the class bits stay";
    // Other flows spread over the label space.
    std::set<u32> labels;
    for (u16 port = 1; port <= 64; port++) {
        fl6.uli.ports.sport = cpu_to_be16(port);
        const u32 l = be32_to_cpu(ip6_make_flowlabel(&init_net, 0, true, &fl6));
        EXPECT_NE(l, 0u);
        EXPECT_LE(l, 0xfffffu);
        labels.insert(l);
    }
    EXPECT_GT(labels.size(), 60u);
    // With the stateful and stateless ranges in use, chosen labels carry bit 19.
    ipv6_net(&init_net)->flowlabel_state_ranges = 1;
    EXPECT_EQ(be32_to_cpu(ip6_make_flowlabel(&init_net, 0, true, &fl6)) & 0x80000u, 0x80000u);
    ipv6_net(&init_net)->flowlabel_state_ranges = 0;
}

TEST(Ipv6HopLimit, MetricThenInterfaceThenDefault)
{
    static net_device dev;
    static inet6_dev idev;
    static u32 metrics[RTAX_MAX_METRICS];
    static dst d;
    d.dev = &dev;
    dst_init_metrics(&d, metrics, true);
    idev.settings.hop_limit = 64;
    dev.ip6_ptr = &idev;
    EXPECT_EQ(ip6_dst_hoplimit(&d), 64);
    idev.settings.hop_limit = 17;
    EXPECT_EQ(ip6_dst_hoplimit(&d), 17);
    metrics[10 - 1] = 200;
    EXPECT_EQ(ip6_dst_hoplimit(&d), 200);
    metrics[10 - 1] = 0;
    // Without a record, the namespace's "all" setting.
    dev.ip6_ptr = nullptr;
    ipv6_net_host_start();
    dev.nd_net = &init_net;
    ipv6_net_state *st = ipv6_net(&init_net);
    st->devconf_all.hop_limit = 99;
    EXPECT_EQ(ip6_dst_hoplimit(&d), 99);
    st->devconf_all.hop_limit = IPV6_DEFAULT_HOPLIMIT;
}

struct Udp6Csum : Ipv6Output {
    // IPv6 + UDP (or UDP-Lite) with payload "abcd", 2001:db8::1 -> ::2,
    // ports 1234 -> 5678; the transport header at data.
    static skbuff *datagram(u8 proto, u16 len_field, u16 check)
    {
        std::vector<u8> udp = {0x04, 0xd2, 0x16, 0x2e, (u8)(len_field >> 8), (u8)len_field,
                               (u8)(check >> 8), (u8)check, 'a', 'b', 'c', 'd'};
        skbuff *skb = packet(proto, udp);
        skb_set_transport_header(skb, 40);
        __skb_pull(skb, 40);
        return skb;
    }
};

// Computed by hand (and by an independent ones'-complement sum) for the
// datagram above: pseudo-header sum 0x5b92, checksum 0xc49a.
constexpr u16 GOOD_CHECK = 0xc49a;

TEST_F(Udp6Csum, ReceiveCases)
{
    const struct {
        const char *name;
        u8 proto;
        u16 len_field, check;
        int drop;
        u8 partial;
    } cases[] = {
        {"UDP good", NEXTHDR_UDP, 12, GOOD_CHECK, 0, 0},
        {"UDP bad", NEXTHDR_UDP, 12, GOOD_CHECK ^ 1, 1, 0},
        {"UDP zero passes to the socket", NEXTHDR_UDP, 12, 0, 0, 0},
        {"Lite zero checksum", NEXTHDR_UDPLITE, 12, 0x1234, 1, 0},
        {"Lite coverage 4", NEXTHDR_UDPLITE, 4, 0x1234, 1, 0},
        {"Lite coverage beyond", NEXTHDR_UDPLITE, 13, 0x1234, 1, 0},
        {"Lite coverage 8 is partial", NEXTHDR_UDPLITE, 8, 0x1234, 0, 1},
    };
    for (const auto &c : cases) {
        skbuff *skb = datagram(c.proto, c.len_field, c.check);
        EXPECT_EQ(udp6_csum_init(skb, udp_hdr(skb), c.proto) != 0, c.drop != 0) << c.name;
        EXPECT_EQ(UDP_SKB_CB(skb)->partial_cov, c.partial) << c.name;
        if (c.partial) {
            EXPECT_EQ(UDP_SKB_CB(skb)->cscov, c.len_field) << c.name;
            EXPECT_EQ((u16)~csum_fold(skb->csum), 0x5c09) << "the Lite pseudo-header is seeded";
        }
        kfree_skb(skb);
    }
    // Full Lite coverage (0, or the length) checks the whole packet now,
    // as it is short; sums by hand: 0xc42f with coverage 0, 0xc423 with 12.
    for (auto [cov, check] : {std::pair<u16, u16>{0, 0xc42f}, {12, 0xc423}}) {
        skbuff *skb = datagram(NEXTHDR_UDPLITE, cov, check);
        EXPECT_EQ(udp6_csum_init(skb, udp_hdr(skb), NEXTHDR_UDPLITE), 0) << "coverage " << cov;
        EXPECT_EQ(UDP_SKB_CB(skb)->partial_cov, 0);
        EXPECT_EQ(UDP_SKB_CB(skb)->cscov, 12);
        kfree_skb(skb);
        skb = datagram(NEXTHDR_UDPLITE, cov, (u16)(check ^ 0x100));
        EXPECT_NE(udp6_csum_init(skb, udp_hdr(skb), NEXTHDR_UDPLITE), 0) << "wrong sum, coverage " << cov;
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(Udp6Csum, ReceiveTrustsTheDeviceOneLevel)
{
    skbuff *skb = datagram(NEXTHDR_UDP, 12, 0x4321);
    skb->ip_summed = ip_summed_unnecessary;
    skb->csum_level = 1;
    EXPECT_EQ(udp6_csum_init(skb, udp_hdr(skb), NEXTHDR_UDP), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_unnecessary);
    EXPECT_EQ(skb->csum_level, 0);
    EXPECT_EQ(udp6_csum_init(skb, udp_hdr(skb), NEXTHDR_UDP), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_none) << "the last level is used up";
    kfree_skb(skb);

    // A complete sum from the device that folds to zero with the pseudo-header.
    skb = datagram(NEXTHDR_UDP, 12, GOOD_CHECK);
    skb->ip_summed = ip_summed_complete;
    skb->csum = csum_partial(skb->data, 12, 0);
    EXPECT_EQ(udp6_csum_init(skb, udp_hdr(skb), NEXTHDR_UDP), 0);
    EXPECT_TRUE(skb->csum_valid);
    EXPECT_EQ(skb->ip_summed, ip_summed_complete);
    kfree_skb(skb);
    // A wrong complete sum from the device is recomputed in software.
    skb = datagram(NEXTHDR_UDP, 12, GOOD_CHECK);
    skb->ip_summed = ip_summed_complete;
    skb->csum = 0x1111;
    EXPECT_EQ(udp6_csum_init(skb, udp_hdr(skb), NEXTHDR_UDP), 0) << "the software sum is right";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(Udp6Csum, SendCases)
{
    const in6_addr s = a6("2001:db8::1"), d = a6("2001:db8::2");
    skbuff *skb = datagram(NEXTHDR_UDP, 12, 0x5555);
    udp6_set_csum(true, skb, &s, &d, 12);
    EXPECT_EQ(udp_hdr(skb)->check, 0);

    // The device finishes from the pseudo-header sum.
    udp6_set_csum(false, skb, &s, &d, 12);
    EXPECT_EQ(skb->ip_summed, ip_summed_partial);
    EXPECT_EQ(skb_checksum_start(skb), skb_transport_header(skb));
    EXPECT_EQ(skb->csum_offset, 6);
    EXPECT_EQ(be16_to_cpu(udp_hdr(skb)->check), 0x5b92);
    // What the device would write.
    udp_hdr(skb)->check = cpu_to_be16(csum_fold(csum_partial(skb->data, 12, 0)));
    EXPECT_EQ(be16_to_cpu(udp_hdr(skb)->check), GOOD_CHECK);
    kfree_skb(skb);

    // An inner sum left to the device: find an inner seed for which the
    // outer sum comes out 0, which must be sent as 0xffff.
    bool met_zero = false;
    for (u32 seed = 0; seed <= 0xffff && !met_zero; seed++) {
        skb = datagram(NEXTHDR_UDP, 12, 0x7777);
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb->data + 8 - skb->head); // the payload
        skb->csum_offset = 2;
        skb->data[10] = (u8)(seed >> 8);
        skb->data[11] = (u8)seed;
        udp6_set_csum(false, skb, &s, &d, 12);
        const u16 got = be16_to_cpu(udp_hdr(skb)->check);
        EXPECT_NE(got, 0);
        // The header with its field cleared, then the inner field's seed.
        const u8 hdr[8] = {0x04, 0xd2, 0x16, 0x2e, 0, 12, 0, 0};
        const u16 expect = csum_ipv6_magic(&s, &d, 12, NEXTHDR_UDP, csum_add(csum_partial(hdr, 8, 0), (u16)~seed));
        if (expect == 0) {
            met_zero = true;
            EXPECT_EQ(got, 0xffff);
        } else {
            EXPECT_EQ(got, expect) << seed;
        }
        EXPECT_EQ(skb->ip_summed, ip_summed_partial);
        kfree_skb(skb);
    }
    EXPECT_TRUE(met_zero);
    expect_no_leaks();
}

} // namespace
