// Address text, the shared networking rate limit and incremental
// transport checksum updates.
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/net_utils.h>
#include <morvu/ratelimit.h>
#include <morvu/jiffies.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket.h>

namespace {

TEST(net_utils, in4_pton_table)
{
    struct row {
        const char *text;
        int len, delim;
        int ok;
        u8 addr[4];
        int stop;
    } rows[] = {
        {"010.0.0.1", -1, -1, 1, {10, 0, 0, 1}, 9},
        {"1.2.3.4", -1, -1, 1, {1, 2, 3, 4}, 7},
        {"255.255.255.255", -1, '\n', 1, {255, 255, 255, 255}, 15},
        {"1.2.3.4:80", -1, -1, 1, {1, 2, 3, 4}, 7},
        {"1.2.3.4\n", -1, '\n', 1, {1, 2, 3, 4}, 7},
        {"1.2.3.45", 7, '\n', 1, {1, 2, 3, 4}, 7},
        {"256.1.1.1", -1, -1, 0, {}, 2},
        {"1.2.3", -1, -1, 0, {}, 5},
        {"1..2.3", -1, -1, 0, {}, 2},
        {"1.2.3.4.5", -1, -1, 0, {}, 7},
        {"1.2.3.4x", -1, '\n', 0, {}, 7},
        {"1.2.3.a", -1, -1, 0, {}, 6},
        {"", -1, -1, 0, {}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // The 9s are a marker: a refused text must leave the caller's buffer alone, so parts
        // cannot be stored there before the whole address is accepted.
        u8 out[4] = {9, 9, 9, 9};
        const char *end = nullptr;
        EXPECT_EQ(in4_pton(r.text, r.len, out, r.delim, &end), r.ok);
        EXPECT_EQ(end - r.text, r.stop);
        if (r.ok) {
            EXPECT_EQ(memcmp(out, r.addr, 4), 0);
        } else {
            EXPECT_EQ(out[0], 9) << "nothing written";
        }
    }
}

// A dotted tail takes the room of two groups, so six groups may stand before it and seven may not.
// "1:2:3:4:5:6:7::" passes because the gap stands for the one group left; with eight groups
// written none is left and the "::" is refused.
TEST(net_utils, in6_pton_table)
{
    struct row {
        const char *text;
        int ok;
        u8 first, last;
        int delim;
    } rows[] = {
        {"::", 1, 0, 0, -1},
        {"::1", 1, 0, 1, -1},
        {"fe80::1", 1, 0xfe, 1, -1},
        {"FE80::aB", 1, 0xfe, 0xab, -1},
        {"::ffff:1.2.3.4", 1, 0, 4, -1},
        {"1:2:3:4:5:6:7:8", 1, 0, 8, -1},
        {"1:2:3:4:5:6:1.2.3.9", 1, 0, 9, -1},
        {"1:2:3:4:5:6:7::", 1, 0, 0, -1},
        {"fe80::1%eth0", 1, 0xfe, 1, '%'},
        {"1::2::3", 0, 0, 0, -1},
        {"12345::", 0, 0, 0, -1},
        {":1::2", 0, 0, 0, -1},
        {"1::2:", 0, 0, 0, -1},
        {"1:2:3:4:5:6:7", 0, 0, 0, -1},
        {"1:2:3:4:5:6:7:8:9", 0, 0, 0, -1},
        {"1:2:3:4:5:6:7:8::", 0, 0, 0, -1},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, 0, 0, -1},
        {"::1.2.3", 0, 0, 0, -1},
        {"1:::2", 0, 0, 0, -1},
        {"1.2::", 0, 0, 0, -1},
        {"g::", 0, 0, 0, '\n'},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        u8 out[16];
        // With a fill other than zero, the rows that expect zero bytes prove that the gap is
        // really written.
        memset(out, 0x5a, 16);
        const char *end = nullptr;
        EXPECT_EQ(in6_pton(r.text, -1, out, r.delim, &end), r.ok);
        // Checked outside the branch on the result because the end pointer is set for refused
        // texts as well.
        ASSERT_NE(end, nullptr);
        if (r.ok) {
            EXPECT_EQ(out[0], r.first);
            EXPECT_EQ(out[15], r.last);
        }
    }
    u8 out[16];
    // Six groups are written, so "::" stands for two zero groups, bytes 4 to 7 of the result. The
    // end pointer is optional.
    ASSERT_EQ(in6_pton("2001:db8::8:800:200c:417a", -1, out, -1, nullptr), 1);
    const u8 want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0c, 0x41, 0x7a};
    EXPECT_EQ(memcmp(out, want, 16), 0);
    ASSERT_EQ(in6_pton("::ffff:1.2.3.4", -1, out, -1, nullptr), 1);
    EXPECT_EQ(out[10], 0xff);
    EXPECT_EQ(out[11], 0xff);
    EXPECT_EQ(out[12], 1);
}

TEST(net_utils, in_aton_stops_at_the_first_foreign_character)
{
    EXPECT_EQ(in_aton("192.168.1.2"), cpu_to_be32(0xc0a80102));
    EXPECT_EQ(in_aton("10.1"), cpu_to_be32(0x0a010000));
    EXPECT_EQ(in_aton("10.1 junk.3.4"), cpu_to_be32(0x0a010000));
    EXPECT_EQ(in_aton("10.1\n3.4"), cpu_to_be32(0x0a010000));
    EXPECT_EQ(in_aton(""), 0u);
    // The fourth byte is the NUL that ends the parse, so two parts are read and the other two stay
    // zero.
    char unterminated[4] = {'1', '.', '2', 0};
    EXPECT_EQ(in_aton(unterminated), cpu_to_be32(0x01020000));
}

// 0 means that no device has the name; the caller then tries the scope as a number, as "%12" shows
// below.
int fake_lookup(net_namespace *, const char *name) { return !strcmp(name, "eth0") ? 7 : 0; }

// Every call writes the same storage, so the IPv4 and IPv6 views are each meaningful only after a
// call that produced their family. A null port is accepted.
TEST(net_utils, pton_with_scope_and_port)
{
    sockaddr_storage ss;
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // The port may be written in hexadecimal: 0x50 is 80.
    ASSERT_EQ(inet_pton_with_scope(nullptr, AF_INET, "10.0.0.1", "0x50", &ss), 0);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, cpu_to_be16(80));
    EXPECT_EQ(sin->sin_addr.s_addr, cpu_to_be32(0x0a000001));
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_INET, "10.0.0.1", "65536", &ss), -EINVAL);
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_INET, "10.000.000.001xx", nullptr, &ss), -EINVAL);
    // The lookup is a global hook, so it is set back to null below for whatever test runs next.
    inet_scope_ifindex_lookup = fake_lookup;
    ASSERT_EQ(inet_pton_with_scope(nullptr, AF_INET6, "fe80::1%eth0", "443", &ss), 0);
    EXPECT_EQ(sin6->sin6_scope_id, 7u);
    EXPECT_EQ(sin6->sin6_port, cpu_to_be16(443));
    ASSERT_EQ(inet_pton_with_scope(nullptr, AF_INET6, "fe80::1%12", nullptr, &ss), 0);
    EXPECT_EQ(sin6->sin6_scope_id, 12u) << "a number when no device has the name";
    EXPECT_EQ(inet_pton_with_scope(nullptr, AF_INET6, "fe80::1%nope", nullptr, &ss), -EINVAL);
    ASSERT_EQ(inet_pton_with_scope(nullptr, AF_INET6, "2001::1%eth0", nullptr, &ss), 0);
    EXPECT_EQ(sin6->sin6_scope_id, 0u) << "a scope after a global address is ignored";
    inet_scope_ifindex_lookup = nullptr;
    // With AF_UNSPEC the text decides, and the family stored in the result tells which form was
    // recognised.
    ASSERT_EQ(inet_pton_with_scope(nullptr, AF_UNSPEC, "::1", nullptr, &ss), 0);
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    ASSERT_EQ(inet_pton_with_scope(nullptr, AF_UNSPEC, "1.2.3.4", nullptr, &ss), 0);
    EXPECT_EQ(sin->sin_family, AF_INET);
    seam_log_clear();
    EXPECT_EQ(inet_pton_with_scope(nullptr, 99, "1.2.3.4", nullptr, &ss), -EINVAL);
    EXPECT_TRUE(log_has("unexpected address family 99"));
    EXPECT_FALSE(inet_addr_is_any(reinterpret_cast<sockaddr *>(&ss)));
    sin->sin_addr.s_addr = 0;
    EXPECT_TRUE(inet_addr_is_any(reinterpret_cast<sockaddr *>(&ss)));
}

TEST(net_utils, eleven_warnings_in_five_seconds_print_ten)
{
    // A fresh interval, whatever earlier tests left in the shared state.
    seam_jiffies_advance(100 * HZ);
    // The state is shared by the whole process, so a budget used up or a miss counted elsewhere
    // would change the numbers below.
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    net_ratelimit_state.missed = 0;
    EXPECT_TRUE(net_ratelimit());
    // The call above used one of its interval's ten. Six seconds end that interval, so the loop
    // starts with a full budget.
    seam_jiffies_advance(6 * HZ);
    seam_log_clear();
    int allowed = 0;
    for (int i = 0; i < 11; i++)
        allowed += net_ratelimit();
    EXPECT_EQ(allowed, 10);
    // One tick past five seconds ends the interval. The count of missed calls is logged by the
    // first call of the next one, so that call has to come before the log is read.
    seam_jiffies_advance(5 * HZ + 1);
    EXPECT_TRUE(net_ratelimit());
    EXPECT_TRUE(log_has("net_ratelimit: 1 callbacks suppressed"));
}

// The pseudo-header summed in line against the sum of its 12 bytes laid
// out, for addresses on any byte, carries out of the running sum and
// lengths past 16 bits (only the low 16 count).
TEST(csum_pseudo, inline_sum_matches_the_laid_out_header)
{
    // The alignment makes off the true misalignment of both addresses. The highest byte read is
    // buf[10], at off 3.
    alignas(4) u8 buf[16];
    for (unsigned int i = 0; i < sizeof buf; i++)
        buf[i] = (u8)(0xf1 - i * 29);
    for (unsigned int off = 0; off < 4; off++) {
        const u8 *s = buf + off, *d = buf + off + 4;
        // 0x10008 has to give the same sum as 8, since the header built below holds only the low
        // two bytes of the length.
        for (u32 len : {0u, 8u, 0x1234u, 0xffffu, 0x10008u}) {
            for (u8 proto : {(u8)IPPROTO_UDP, (u8)IPPROTO_TCP, (u8)0xff}) {
                for (u32 sum : {0u, 1u, 0xffffu, 0xfffffffeu, 0xffffffffu}) {
                    const u8 ph[12] = {s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], 0, proto, (u8)(len >> 8), (u8)len};
                    // Folded values are compared because two 32-bit running sums can differ and
                    // still stand for the same checksum.
                    EXPECT_EQ(csum_fold(csum_tcpudp_nofold(s, d, len, proto, sum)), csum_fold(__csum_partial(ph, 12, sum)))
                        << off << " " << len << " " << (int)proto << " " << sum;
                }
            }
        }
    }
}

// The one-add fold against two rounds of adding the halves, on the sums
// where a carry runs through every bit and on a spread of others.
TEST(csum_pseudo, fold_matches_two_rounds_of_adding_halves)
{
    // The second round is needed for the carry of the first: 0x1ffff gives 0xffff + 1 = 0x10000,
    // then 0 + 1 = 1, and the result is 0xfffe.
    auto halves = [](u32 sum) {
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        return (u16)~sum;
    };
    for (u32 sum : {0u, 1u, 0xffffu, 0x10000u, 0x1ffffu, 0xfffeu, 0xffff0000u, 0xffff0001u, 0xfffeffffu, 0x8000ffffu,
                    0xffffffffu, 0x0001fffeu, 0x7fff8001u})
        EXPECT_EQ(csum_fold(sum), halves(sum)) << sum;
    // A fixed seed makes the sequence the same on every run, so a failing value can be found
    // again.
    u32 x = 0x9e3779b9u;
    for (int i = 0; i < 1 << 20; i++) {
        x = x * 1664525u + 1013904223u;
        ASSERT_EQ(csum_fold(x), halves(x)) << x;
        // With the low half all ones, any high half other than zero carries out of the addition.
        ASSERT_EQ(csum_fold(x | 0xffffu), halves(x | 0xffffu)) << x;
    }
}

struct csum_replace_test : skb_env {};

TEST_F(csum_replace_test, address_rewrite_keeps_the_checksum_correct)
{
    // A UDP datagram: the pseudo-header covers the addresses.
    u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2}, nsrc[4] = {192, 168, 7, 9};
    bytes l4 = cat({udp_hdr(1, 2, 28), payload(20)});
    // The length of 28 is the 8-byte header and 20 bytes of payload. The result goes to offset 6,
    // the UDP checksum field.
    u16 c = csum_fold(csum_tcpudp_nofold(src, dst, 28, IPPROTO_UDP, csum_partial(l4.data(), 28, 0)));
    put_unaligned_be16(c, l4.data() + 6);
    skbuff *skb = from_bytes(l4, 16);
    skb->ip_summed = ip_summed_none;
    u32 from, to;
    memcpy(&from, src, 4);
    memcpy(&to, nsrc, 4);
    inet_proto_csum_replace4(skb->data + 6, skb, from, to, true);
    // A sum taken over data that includes its own correct checksum folds to 0, so no expected
    // value has to be worked out.
    EXPECT_EQ(csum_fold(csum_tcpudp_nofold(nsrc, dst, 28, IPPROTO_UDP, skb_checksum(skb, 0, 28, 0))), 0);
    // A covered port: by difference.
    u16 oldp = get_unaligned_be16(skb->data), newp = 5353;
    put_unaligned_be16(newp, skb->data);
    // The difference is the complement of the old value plus the new one. For an old port of 1,
    // 0xfffffffe + 5353 wraps with its carry added back to 5352, which is 5353 - 1. The flag is
    // false because ports are not in the pseudo-header.
    inet_proto_csum_replace_by_diff(skb->data + 6, skb, csum_add(~(u32)oldp, newp), false);
    EXPECT_EQ(csum_fold(csum_tcpudp_nofold(nsrc, dst, 28, IPPROTO_UDP, skb_checksum(skb, 0, 28, 0))), 0);
    // In partial state only the stored pseudo-header sum changes.
    skb->ip_summed = ip_summed_partial;
    u8 before[28];
    memcpy(before, skb->data, 28);
    // The magic helper returns the complement of the sum, so inverting it gives the plain sum that
    // partial state stores.
    put_unaligned_be16((u16)~csum_tcpudp_magic(nsrc, dst, 28, IPPROTO_UDP, 0), skb->data + 6);
    // The addresses are swapped to undo the first rewrite, so the field must match a sum made from
    // src.
    inet_proto_csum_replace4(skb->data + 6, skb, to, from, true);
    EXPECT_EQ(get_unaligned_be16(skb->data + 6), (u16)~csum_tcpudp_magic(src, dst, 28, IPPROTO_UDP, 0));
    u16 field = get_unaligned_be16(skb->data + 6);
    inet_proto_csum_replace4(skb->data + 6, skb, to, from, false);
    EXPECT_EQ(get_unaligned_be16(skb->data + 6), field) << "not covered by the pseudo-header: nothing";
    // Sixteen-byte addresses.
    skb->ip_summed = ip_summed_none;
    u8 a6[16] = {0x20, 1}, b6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(skb->data, before, 28);
    // The field lies inside the summed range, so it is zeroed before a fresh checksum is computed.
    put_unaligned_be16(0, skb->data + 6);
    u16 v6 = csum_ipv6_magic(a6, b6, 28, IPPROTO_UDP, skb_checksum(skb, 0, 28, 0));
    put_unaligned_be16(v6, skb->data + 6);
    u32 fa[4], fb[4];
    memcpy(fa, a6, 16);
    memcpy(fb, b6, 16);
    inet_proto_csum_replace16(skb->data + 6, skb, fa, fb, true);
    // Only the source was rewritten, from a6 to b6, and the destination was b6 already, so b6
    // stands on both sides.
    EXPECT_EQ(csum_ipv6_magic(b6, b6, 28, IPPROTO_UDP, skb_checksum(skb, 0, 28, 0)), 0);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
