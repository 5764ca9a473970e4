// The extension-header walkers: skipping to the upper layer, finding a
// header by number and finding an option.
#include "net/skb_test.h"
#include <net/ipv6.h>
#include <morvu/errno.h>

namespace {

using chain_t = std::vector<u8>;

// An option header of 8 * (len8 + 1) bytes naming next.
chain_t opt(u8 next, u8 len8 = 0)
{
    chain_t v(8u * (len8 + 1u), 0);
    v[0] = next;
    v[1] = len8;
    return v;
}
chain_t rthdr(u8 next, u8 segleft)
{
    chain_t v = opt(next);
    v[3] = segleft;
    return v;
}
chain_t frag(u8 next, u16 field)
{
    return {next, 0, (u8)(field >> 8), (u8)field, 0, 0, 0, 1};
}
chain_t auth(u8 next)
{
    chain_t v(12, 0); // length byte 1: (1 + 2) * 4
    v[0] = next;
    v[1] = 1;
    return v;
}
chain_t cat(std::initializer_list<chain_t> parts)
{
    chain_t v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct Ipv6Exthdr : skb_env {
    // An IPv6 header naming first, then the chain, with the network header
    // 14 bytes into the data as behind an Ethernet header.
    static skbuff *packet(u8 first, const chain_t &chain, u8 version = 6)
    {
        skbuff *skb = alloc_skb(64 + 14 + 40 + (unsigned int)chain.size(), GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_put_zero(skb, 14);
        skb_set_network_header(skb, 14);
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = (u8)(version << 4);
        h->nexthdr = first;
        if (!chain.empty())
            skb_put_data(skb, chain.data(), (unsigned int)chain.size());
        return skb;
    }
};

TEST_F(Ipv6Exthdr, ExtensionHeaderNumbers)
{
    for (int n = 0; n < 256; n++) {
        const bool ext = n == 0 || n == 43 || n == 44 || n == 51 || n == 59 || n == 60;
        EXPECT_EQ(ipv6_ext_hdr((u8)n), ext) << n;
    }
}

TEST_F(Ipv6Exthdr, SkipToTheUpperLayer)
{
    const chain_t udp(8, 0);
    const struct {
        const char *name;
        u8 first;
        chain_t chain;
        int ret; // from the IPv6 header's end at 54
        u8 next;
        u16 frag_field;
    } cases[] = {
        {"none", NEXTHDR_UDP, udp, 54, NEXTHDR_UDP, 0},
        {"hop dest", NEXTHDR_HOP, cat({opt(NEXTHDR_DEST), opt(NEXTHDR_UDP, 1), udp}), 54 + 24, NEXTHDR_UDP, 0},
        {"auth counts four-byte units", NEXTHDR_AUTH, cat({auth(NEXTHDR_TCP), udp}), 54 + 12, NEXTHDR_TCP, 0},
        {"first fragment goes on", NEXTHDR_FRAGMENT, cat({frag(NEXTHDR_UDP, IP6_MF), udp}), 54 + 8, NEXTHDR_UDP, IP6_MF},
        {"later fragment stops", NEXTHDR_HOP, cat({opt(NEXTHDR_FRAGMENT), frag(NEXTHDR_UDP, 0x0040 | IP6_MF), udp}),
         54 + 8, NEXTHDR_FRAGMENT, 0x0041},
        {"no next header", NEXTHDR_DEST, cat({opt(NEXTHDR_NONE), udp}), -1, 0, 0},
        {"truncated", NEXTHDR_HOP, {NEXTHDR_UDP}, -1, 0, 0},
        {"fragment field cut", NEXTHDR_FRAGMENT, {NEXTHDR_UDP, 0, 0}, -1, 0, 0},
        // The walk does not read the upper layer: the offset may lie past it.
        {"upper layer absent", NEXTHDR_HOP, opt(NEXTHDR_UDP), 54 + 8, NEXTHDR_UDP, 0},
    };
    for (const auto &c : cases) {
        skbuff *skb = packet(c.first, c.chain);
        u8 next = c.first;
        __be16 field = 0xdead;
        const int ret = ipv6_skip_exthdr(skb, 54, &next, &field);
        EXPECT_EQ(ret, c.ret) << c.name;
        if (c.ret >= 0) {
            EXPECT_EQ(next, c.next) << c.name;
            EXPECT_EQ(be16_to_cpu(field), c.frag_field) << c.name;
        }
        kfree_skb(skb);
        // The same bytes with the linear part ending anywhere in the chain
        // and the rest in 3-byte page fragments, so a header's fields can
        // straddle pieces: the walk hands over where it must copy.
        const chain_t whole = cat({chain_t(14 + 40, 0), c.chain});
        for (unsigned int cut = 54; cut <= whole.size(); cut++) {
            skbuff *paged = from_bytes(whole, 64, cut, 3);
            u8 pnext = c.first;
            __be16 pfield = 0xdead;
            EXPECT_EQ(ipv6_skip_exthdr(paged, 54, &pnext, &pfield), c.ret) << c.name << " cut " << cut;
            if (c.ret >= 0) {
                EXPECT_EQ(pnext, c.next) << c.name << " cut " << cut;
                EXPECT_EQ(be16_to_cpu(pfield), c.frag_field) << c.name << " cut " << cut;
            }
            kfree_skb(paged);
        }
    }
    expect_no_leaks();
}

TEST_F(Ipv6Exthdr, FindHeader)
{
    const chain_t udp(8, 0);
    const struct {
        const char *name;
        u8 first;
        chain_t chain;
        int target, flags_in;
        int ret;
        unsigned int offset; // from the data; 0 when not set
        unsigned short fragoff;
        int flags_out;
    } cases[] = {
        {"routing", NEXTHDR_HOP, cat({opt(NEXTHDR_ROUTING), rthdr(NEXTHDR_UDP, 1), udp}), NEXTHDR_ROUTING, 0,
         NEXTHDR_ROUTING, 62, 0, 0},
        {"upper", NEXTHDR_HOP, cat({opt(NEXTHDR_ROUTING), rthdr(NEXTHDR_UDP, 1), udp}), -1, 0, NEXTHDR_UDP, 70, 0, 0},
        {"absent", NEXTHDR_HOP, cat({opt(NEXTHDR_UDP), udp}), NEXTHDR_ROUTING, 0, -ENOENT, 0, 0, 0},
        {"spent routing header skipped", NEXTHDR_ROUTING, cat({rthdr(NEXTHDR_UDP, 0), udp}), NEXTHDR_ROUTING,
         IP6_FH_F_SKIP_RH, -ENOENT, 0, 0, IP6_FH_F_SKIP_RH},
        {"spent routing header found", NEXTHDR_ROUTING, cat({rthdr(NEXTHDR_UDP, 0), udp}), NEXTHDR_ROUTING, 0,
         NEXTHDR_ROUTING, 54, 0, 0},
        {"first fragment", NEXTHDR_FRAGMENT, cat({frag(NEXTHDR_UDP, IP6_MF), udp}), -1, 0, NEXTHDR_UDP, 62, 0,
         IP6_FH_F_FRAG},
        {"later fragment, upper", NEXTHDR_FRAGMENT, cat({frag(NEXTHDR_UDP, 0x0100), udp}), -1, 0, NEXTHDR_UDP, 0,
         0x0100, IP6_FH_F_FRAG},
        {"later fragment, wanted", NEXTHDR_FRAGMENT, cat({frag(NEXTHDR_UDP, 0x0100), udp}), NEXTHDR_FRAGMENT, 0,
         NEXTHDR_FRAGMENT, 54, 0x0100, IP6_FH_F_FRAG},
        {"later fragment hides the rest", NEXTHDR_FRAGMENT, cat({frag(NEXTHDR_UDP, 0x0100), udp}), NEXTHDR_UDP, 0,
         -ENOENT, 0, 0, IP6_FH_F_FRAG},
        {"auth stops an upper search", NEXTHDR_AUTH, cat({auth(NEXTHDR_UDP), udp}), -1, IP6_FH_F_AUTH, NEXTHDR_AUTH,
         54, 0, IP6_FH_F_AUTH},
        {"auth passed", NEXTHDR_AUTH, cat({auth(NEXTHDR_UDP), udp}), -1, 0, NEXTHDR_UDP, 66, 0, 0},
        {"truncated", NEXTHDR_HOP, {NEXTHDR_UDP}, NEXTHDR_UDP, 0, -EBADMSG, 0, 0, 0},
        {"no next header", NEXTHDR_NONE, udp, -1, 0, NEXTHDR_NONE, 54, 0, 0},
    };
    for (const auto &c : cases) {
        skbuff *skb = packet(c.first, c.chain);
        unsigned int offset = 0;
        unsigned short fragoff = 0xffff;
        int flags = c.flags_in;
        const int ret = ipv6_find_hdr(skb, &offset, c.target, &fragoff, &flags);
        EXPECT_EQ(ret, c.ret) << c.name;
        if (ret >= 0 && c.offset) {
            EXPECT_EQ(offset, c.offset) << c.name;
        }
        if (ret >= 0) {
            EXPECT_EQ(fragoff, c.fragoff) << c.name;
        }
        EXPECT_EQ(flags, c.flags_out) << c.name;
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(Ipv6Exthdr, FindHeaderInAnInnerHeader)
{
    // Outer IPv6 naming IPv6, then an inner header at offset 54.
    chain_t inner(40, 0);
    inner[0] = 0x60;
    inner[6] = NEXTHDR_DEST;
    skbuff *skb = packet(NEXTHDR_IPV6, cat({inner, opt(NEXTHDR_UDP), chain_t(8, 0)}));
    unsigned int offset = 54;
    EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr), NEXTHDR_UDP);
    EXPECT_EQ(offset, 54u + 40 + 8);
    kfree_skb(skb);

    inner[0] = 0x40; // not version 6
    skb = packet(NEXTHDR_IPV6, cat({inner, opt(NEXTHDR_UDP)}));
    offset = 54;
    EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr), -EBADMSG);
    offset = 80; // no room for a header there
    EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, nullptr, nullptr), -EBADMSG);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(Ipv6Exthdr, FindOption)
{
    // Hop-by-hop at network offset 40: Pad1, router alert, PadN of 2 bytes
    // and a jumbo option (16 bytes in all).
    chain_t hbh = {NEXTHDR_UDP, 1, IPV6_TLV_PAD1, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0,
                   IPV6_TLV_JUMBO, 4, 0, 1, 0, 0, IPV6_TLV_PAD1};
    skbuff *skb = packet(NEXTHDR_HOP, hbh);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), 43);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PAD1), 42);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PADN), 47);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_JUMBO), 49);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_CALIPSO), -1);
    EXPECT_EQ(ipv6_find_tlv(skb, 56, IPV6_TLV_PAD1), -1) << "no header there";
    kfree_skb(skb);

    // The header claims more than the packet holds.
    hbh[1] = 2;
    skb = packet(NEXTHDR_HOP, hbh);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), -1);
    kfree_skb(skb);

    // An option running past the header's end is never reported.
    chain_t bad = {NEXTHDR_UDP, 0, IPV6_TLV_PADN, 0, IPV6_TLV_CALIPSO, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    skb = packet(NEXTHDR_HOP, bad);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_CALIPSO), -1);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PADN), 42);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
