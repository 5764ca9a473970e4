// RPL source-route headers: their size with the pad the length covers, and
// expanding and compressing them byte for byte on RFC 6554's layout.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <net/rpl.h>
#include <morvu/net_utils.h>
#include <morvu/string.h>

namespace {

using bytes_t = std::vector<u8>;

in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// An expanded header: fixed part, then the addresses in full.
bytes_t expanded(u8 left, const std::vector<in6_addr> &addrs)
{
    bytes_t v(8 + 16 * addrs.size() + 8, 0);
    v[0] = 17;
    v[2] = 3;
    v[3] = left;
    for (size_t i = 0; i < addrs.size(); i++)
        memcpy(&v[8 + 16 * i], addrs[i].s6_addr, 16);
    return v;
}

const rpl_srh *hdr(const bytes_t &v) { return reinterpret_cast<const rpl_srh *>(v.data()); }

TEST(RplHeader, size_is_the_fixed_part_and_the_kept_address_bytes)
{
    const struct {
        unsigned int n, cmpri, cmpre, size, padded;
    } cases[] = {
        {0, 0, 0, 24, 24},     {0, 0, 15, 9, 16},       {1, 5, 5, 30, 32},      {1, 5, 15, 20, 24},
        {1, 0, 15, 25, 32},    {1, 0, 0, 40, 40},       {254, 15, 15, 263, 264}, {254, 0, 0, 4088, 4088},
        {254, 14, 3, 529, 536},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rpl_header_size(c.n, c.cmpri, c.cmpre), c.size) << c.n << "/" << c.cmpri << "/" << c.cmpre;
        // Compressing a list that shares exactly that much gives the padded
        // size and a length byte that covers it (where it fits).
        const in6_addr d = a6("2001:db8:1234:5678:9abc:def0:1357:9bdf");
        std::vector<in6_addr> addrs(c.n + 1, d);
        for (unsigned int i = 0; i < c.n; i++)
            addrs[i].s6_addr[c.cmpri] ^= 0x80; // differs from byte CmprI on
        addrs[c.n].s6_addr[c.cmpre] ^= 0x80;
        if (c.n && c.cmpri < 15)
            addrs[0].s6_addr[c.cmpri] ^= 0x40; // one address decides CmprI
        const bytes_t in = expanded(1, addrs);
        bytes_t out(8 + 16 * (c.n + 2), 0xee);
        auto *o = reinterpret_cast<rpl_srh *>(out.data());
        EXPECT_EQ(rpl_header_compact(o, hdr(in), &d, c.n), c.padded);
        EXPECT_EQ(rpl_cmpri(o), c.n ? c.cmpri : 0u);
        EXPECT_EQ(rpl_cmpre(o), c.cmpre);
        EXPECT_EQ(rpl_pad(o), c.padded - c.size);
        if (c.padded <= RPL_MAX_HEADER) {
            EXPECT_EQ((o->hdrlen + 1u) * 8, c.padded);
        }
        for (unsigned int i = c.size; i < c.padded; i++)
            EXPECT_EQ(out[i], 0) << "pad byte " << i;
    }
}

// The two hops of the wire test: the peer's header, then the one this host
// sends on after swapping its address in.
TEST(RplHeader, compresses_and_expands_the_wire_lists)
{
    const in6_addr me = a6("2001:db8::1"), first = a6("2001:db8:7::5"), last = a6("2001:db8:7::9");
    const bytes_t wire_in = {
        17, 3, 3, 2, 0x55, 0x20, 0, 0,
        0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, // 2001:db8:7::5 past 5 bytes
        0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, // 2001:db8:7::9
        0, 0,
    };
    bytes_t full(8 + 16 * 3, 0xee);
    rpl_header_expand(reinterpret_cast<rpl_srh *>(full.data()), hdr(wire_in), &me, 1);
    bytes_t want = expanded(2, {first, last});
    want[1] = 4; // two full addresses
    want.resize(8 + 32);
    EXPECT_EQ(bytes_t(full.begin(), full.begin() + 8 + 32), want);
    // Compressing the expansion against the same destination gives the
    // header back.
    bytes_t again(8 + 16 * 3, 0xee);
    EXPECT_EQ(rpl_header_compact(reinterpret_cast<rpl_srh *>(again.data()), hdr(full), &me, 1), 32u);
    again.resize(32);
    EXPECT_EQ(again, wire_in);

    // This host swaps itself in for the first address and compresses
    // against it: CmprI 5, CmprE 15, 24 bytes, segments left 1.
    bytes_t swapped = expanded(1, {me, last});
    bytes_t out(8 + 16 * 3, 0xee);
    EXPECT_EQ(rpl_header_compact(reinterpret_cast<rpl_srh *>(out.data()), hdr(swapped), &first, 1), 24u);
    out.resize(24);
    const bytes_t wire_out = {
        17, 2, 3, 1, 0x5f, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0, 0,
    };
    EXPECT_EQ(out, wire_out);

    // A list whose next address shares nothing with this host's grows:
    // [fd00::5, 2001:db8::9] is 32 bytes here, 40 when sent on.
    const in6_addr far = a6("fd00::5"), near = a6("2001:db8::9");
    EXPECT_EQ(rpl_header_compact(reinterpret_cast<rpl_srh *>(out.data()), hdr(expanded(2, {far, near})), &me, 1),
              32u);
    EXPECT_EQ(rpl_cmpri(reinterpret_cast<rpl_srh *>(out.data())), 0u);
    EXPECT_EQ(rpl_cmpre(reinterpret_cast<rpl_srh *>(out.data())), 15u);
    out.resize(8 + 16 * 3);
    EXPECT_EQ(rpl_header_compact(reinterpret_cast<rpl_srh *>(out.data()), hdr(expanded(1, {me, near})), &far, 1),
              40u);
    EXPECT_EQ(out[4], 0x00);
    EXPECT_EQ(out[5], 0x00);
}

TEST(RplHeader, single_address_takes_no_intermediate_elision_and_at_most_fifteen)
{
    const in6_addr d = a6("2001:db8::1");
    // The only address is the destination itself: 15 bytes elided, not 16.
    bytes_t out(8 + 32, 0xee);
    EXPECT_EQ(rpl_header_compact(reinterpret_cast<rpl_srh *>(out.data()), hdr(expanded(1, {d})), &d, 0), 16u);
    EXPECT_EQ(out[4], 0x0f);
    EXPECT_EQ(out[5], 0x70);
    EXPECT_EQ(out[8], 0x01);
    bytes_t back(8 + 32, 0xee);
    rpl_header_expand(reinterpret_cast<rpl_srh *>(back.data()), hdr(out), &d, 0);
    EXPECT_EQ(memcmp(back.data() + 8, d.s6_addr, 16), 0);
    EXPECT_EQ(back[4], 0);
    EXPECT_EQ(back[1], 2);
}

TEST(RplHeader, compact_then_expand_gives_every_address_back)
{
    // Lists of up to 255 addresses sharing varied prefixes with the
    // destination, from a fixed pseudo-random sequence.
    u32 x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    const in6_addr d = a6("2001:db8:aa:bb:cc:dd:ee:ff");
    for (unsigned int n : {0u, 1u, 2u, 7u, 64u, 254u}) {
        std::vector<in6_addr> addrs(n + 1, d);
        for (auto &a : addrs) {
            const unsigned int keep = next() % 17;
            for (unsigned int b = keep; b < 16; b++)
                a.s6_addr[b] = (u8)next();
        }
        const bytes_t in = expanded(3, addrs);
        bytes_t packed(8 + 16 * (n + 2), 0xee), back(8 + 16 * (n + 1), 0xee);
        const unsigned int len = rpl_header_compact(reinterpret_cast<rpl_srh *>(packed.data()), hdr(in), &d, n);
        EXPECT_EQ(len % 8, 0u);
        EXPECT_LE(len, 8 + 16 * (n + 1) + 7);
        rpl_header_expand(reinterpret_cast<rpl_srh *>(back.data()), hdr(packed), &d, n);
        EXPECT_EQ(memcmp(back.data() + 8, in.data() + 8, 16 * (n + 1)), 0) << n;
        EXPECT_EQ(back[3], 3);
    }
}

} // namespace
