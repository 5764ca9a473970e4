// Address configuration without devices: the interface identifier from a
// MAC, prefix matching, the default labels, the solicited-node group and
// the order of candidate sources.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <net/addrconf.h>
#include <morvu/net_utils.h>

namespace {

in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

TEST(Ipv6Eui64, InsertsFffeAndFlipsTheUniversalBit)
{
    const struct {
        u8 mac[6];
        u8 eui[8];
    } cases[] = {
        {{0x02, 0x6b, 0x74, 0x00, 0x00, 0x01}, {0x00, 0x6b, 0x74, 0xff, 0xfe, 0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x02, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x00, 0x00}},
        {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, {0x50, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0xfd, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff}},
    };
    for (const auto &c : cases) {
        u8 eui[8] = {};
        ASSERT_EQ(ipv6_eui64_from_mac(eui, c.mac, 6), 0);
        EXPECT_EQ(memcmp(eui, c.eui, 8), 0) << (int)c.mac[0];
    }
    u8 eui[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ipv6_eui64_from_mac(eui, cases[0].mac, 0), -1);
    EXPECT_EQ(ipv6_eui64_from_mac(eui, cases[0].mac, 8), -1);
    EXPECT_EQ(eui[0], 1) << "a refused address leaves the identifier alone";
}

TEST(Ipv6Prefix, CommonLeadingBits)
{
    const struct {
        const char *a, *b;
        int bits;
    } cases[] = {
        {"2001:db8::1", "2001:db8::1", 128}, {"2001:db8::1", "2001:db8::", 127},
        {"2001:db8::", "2001:db9::", 31},    {"::", "8000::", 0},
        {"fe80::1", "fe80::8000:0:0:1", 64}, {"2001:db8:1::", "2001:db8:3::", 46},
    };
    for (const auto &c : cases) {
        const in6_addr a = a6(c.a), b = a6(c.b);
        EXPECT_EQ(ipv6_addr_common_prefix(&a, &b), c.bits) << c.a << " " << c.b;
        EXPECT_TRUE(ipv6_prefix_equal(&a, &b, (unsigned)c.bits)) << c.a;
        if (c.bits < 128) {
            EXPECT_FALSE(ipv6_prefix_equal(&a, &b, (unsigned)c.bits + 1)) << c.a;
        }
    }
}

TEST(Ipv6Labels, DefaultPolicyTable)
{
    const struct {
        const char *addr;
        int label;
    } cases[] = {
        {"::1", 0},          {"::ffff:192.0.2.1", 4}, {"::192.0.2.1", 3}, {"2001::1", 5},
        {"2001:db8::1", 1},  {"2002:c000:201::1", 2}, {"fd00::1", 13},    {"fc00::", 13},
        {"fec0::1", 11},     {"3ffe::1", 12},         {"fe80::1", 1},     {"::", 3},
    };
    for (const auto &c : cases) {
        const in6_addr a = a6(c.addr);
        EXPECT_EQ(ipv6_addr_label_default(&a), c.label) << c.addr;
    }
}

TEST(Ipv6Solicited, NodeGroupTakesTheLow24Bits)
{
    const in6_addr a = a6("2001:db8:1::1:2345:6789");
    in6_addr g;
    addrconf_addr_solict_mult(&a, &g);
    const in6_addr want = a6("ff02::1:ff45:6789");
    EXPECT_TRUE(ipv6_addr_equal(&g, &want));
}

ipv6_saddr_candidate cand(const char *addr, int plen, u32 flags = 0, bool out = true)
{
    ipv6_saddr_candidate c{};
    c.addr = a6(addr);
    c.scope = ipv6_saddr_scope(&c.addr);
    c.prefix_len = plen;
    c.flags = flags;
    c.on_out_dev = out;
    return c;
}

ipv6_saddr_target target(const char *addr)
{
    ipv6_saddr_target d{};
    d.addr = a6(addr);
    d.scope = ipv6_saddr_scope(&d.addr);
    d.label = ipv6_addr_label_default(&d.addr);
    return d;
}

// Each row: the destination and two candidates; the first must win, in
// either order of comparison.
TEST(Ipv6SourceSelection, RulesInOrder)
{
    const struct {
        const char *why;
        const char *dst;
        ipv6_saddr_candidate win, lose;
    } cases[] = {
        {"same address", "2001:db8::5", cand("2001:db8::5", 64, IFA_F_DEPRECATED, false), cand("2001:db8::6", 64)},
        {"scope reaches the destination", "2001:db8::1", cand("2001:db9::1", 64), cand("fe80::1", 64)},
        {"smallest scope that reaches", "fe80::9", cand("fe80::1", 64), cand("2001:db8::1", 64)},
        {"largest scope below it", "2001:db8::9", cand("fec0::1", 64), cand("fe80::1", 64)},
        {"not deprecated", "2001:db8::9", cand("2001:db9::1", 64), cand("2001:db8::1", 64, IFA_F_DEPRECATED)},
        {"output device", "2001:db8::9", cand("2001:db9::1", 64), cand("2001:db8::1", 64, 0, false)},
        {"matching label", "fd00::9", cand("fd12::1", 64), cand("2001:db8::1", 64)},
        {"longest match", "2001:db8:1::9", cand("2001:db8:1::1", 64), cand("2001:db8:2::1", 64)},
        {"match capped by the prefix", "2001:db8:1::9", cand("2001:db8:1::1", 64), cand("2001:db8:1::2", 48)},
    };
    for (const auto &c : cases) {
        const ipv6_saddr_target d = target(c.dst);
        EXPECT_TRUE(ipv6_saddr_better(&c.win, &c.lose, &d)) << c.why;
        EXPECT_FALSE(ipv6_saddr_better(&c.lose, &c.win, &d)) << c.why;
    }
    const ipv6_saddr_target d = target("2001:db8::9");
    const ipv6_saddr_candidate a = cand("2001:db8::1", 64);
    EXPECT_FALSE(ipv6_saddr_better(&a, &a, &d)) << "a candidate is not better than itself";
}

} // namespace
