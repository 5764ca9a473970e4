// Netlink attributes: validation against a fixture policy at both
// strictness levels (error, text and policy entry in the acknowledgement),
// parsing into a table, building into a packet buffer and reading back.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <net/netlink.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <asm/current.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "support/skb_caches.h"

namespace {
// An attribute stream under construction.
struct stream {
    // head() points into this storage, and an append can move it, so a stream has to be complete
    // before pointers into it are taken.
    std::vector<unsigned char> b;
    // Appends one attribute; len_override gives a bogus header length.
    stream &attr(u16 type, const void *payload, size_t n, int len_override = -1)
    {
        const size_t at = b.size();
        // The new bytes are zero, which also fills the padding: a 5-byte payload makes 4 + 5 = 9
        // and takes up 12.
        b.resize(at + NLA_ALIGN(4 + n));
        // The length counts header and payload but not the padding. An override changes just this
        // number, not the bytes present.
        netlink_attribute h = {(u16)(len_override >= 0 ? len_override : 4 + n), type};
        memcpy(&b[at], &h, 4);
        // Empty attributes may come with a null payload, which must not reach memcpy, and there
        // may be no byte at that index.
        if (n)
            memcpy(&b[at + 4], payload, n);
        return *this;
    }
    // The caller's count decides whether a terminator is part of the payload.
    stream &str(u16 type, const char *s, size_t n) { return attr(type, s, n); }
    template <typename T>
    stream &val(u16 type, T v)
    {
        // The width of T sets the payload length, so the type argument matters as much as the
        // value.
        return attr(type, &v, sizeof(v));
    }
    // Copies the finished inner stream as payload. The caller adds NLA_F_NESTED to the type when
    // it wants the flag set.
    stream &nest(u16 type, const stream &inner) { return attr(type, inner.b.data(), inner.b.size()); }
    const netlink_attribute *head() const { return reinterpret_cast<const netlink_attribute *>(b.data()); }
    int len() const { return (int)b.size(); }
};

// Reset by the fixture before each of its tests.
int function_calls;
// Validation callback of policy entry 19. It fills in its own text and attribute, and has to cope
// with a null ack because the table test also validates without one.
int reject_seven(const netlink_attribute *nla, netlink_ack_info *ack)
{
    function_calls++;
    if (nla_get_u32(nla) == 7) {
        if (ack) {
            ack->msg = "seven is not allowed";
            ack->bad_attr = nla;
        }
        return -EINVAL;
    }
    return 1; // a positive result is no error
}

constexpr nla_range_unsigned u8_range = {10, 20};
constexpr nla_range_signed s16_range = {-5, 5};

extern const nla_policy inner[3];
// Entry 2 leads back to this same table, so streams of any depth can be described, which the
// recursion limit test relies on.
constexpr nla_policy inner[3] = {
    {},
    {NLA_TYPE_U8, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_NESTED, NLA_CHECK_NONE, 2, {.nested_policy = inner}},
};

constexpr int MAXTYPE = 20;
// Indexed by attribute type, and the tests name entries by that number: type 13, for instance,
// takes a u16 from 2 to 9. Inserting or moving an entry means changing the tests as well.
const nla_policy pol[MAXTYPE + 1] = {
    {},
    {NLA_TYPE_U32, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_STRING, NLA_CHECK_NONE, 4, {}},
    {NLA_TYPE_NESTED, NLA_CHECK_NONE, 2, {.nested_policy = inner}},
    {NLA_TYPE_NESTED_ARRAY, NLA_CHECK_NONE, 2, {.nested_policy = inner}},
    {NLA_TYPE_NUL_STRING, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_REJECT, NLA_CHECK_NONE, 0, {.reject_message = "go away"}},
    {NLA_TYPE_REJECT, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_U8, NLA_CHECK_RANGE_PTR, 0, {.range = &u8_range}},
    {NLA_TYPE_S16, NLA_CHECK_RANGE_PTR, 0, {.range_signed = &s16_range}},
    {NLA_TYPE_U32, NLA_CHECK_MASK, 0, {.mask = 0x0f}},
    {NLA_TYPE_BINARY, NLA_CHECK_RANGE_WARN_LONG, 0, {{.min = 0, .max = 4}}},
    {NLA_TYPE_BITFIELD32, NLA_CHECK_NONE, 0, {.bitfield32_valid = 0x3}},
    {NLA_TYPE_U16, NLA_CHECK_RANGE, 0, {{.min = 2, .max = 9}}},
    {NLA_TYPE_S8, NLA_CHECK_MIN, 0, {{.min = -3, .max = 0}}},
    {NLA_TYPE_U64, NLA_CHECK_MAX, 0, {{.min = 0, .max = 1000}}},
    {NLA_TYPE_FLAG, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_UNSPEC, NLA_CHECK_NONE, 2, {}},
    {NLA_TYPE_MSECS, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_U32, NLA_CHECK_FUNCTION, 0, {.validate = reject_seven}},
    {NLA_TYPE_NUL_STRING, NLA_CHECK_NONE, 3, {}},
};

struct nlattr_fixture : ::testing::Test {
    task_struct task = {};
    void SetUp() override
    {
        // The warnings print this name, and the log tests search for it.
        strcpy(task.comm, "nltest");
        seam_current_task = &task;
        seam_log_clear();
        function_calls = 0;
    }
    // The fixture's task is about to be destroyed, so the current task must stop pointing at it.
    void TearDown() override { seam_current_task = &init_task; }
};

// Runs the call in a fresh interval of the warnings' rate limits: a first
// call in a new interval re-bases a limit that never saw time move.
template <typename F>
void in_fresh_interval(F call)
{
    // The call runs twice and the log is cleared in between, so what remains comes from the second
    // run. The callable must give the same result both times.
    seam_jiffies_advance(60 * HZ);
    call();
    seam_jiffies_advance(60 * HZ);
    seam_log_clear();
    call();
}
} // namespace

TEST_F(nlattr_fixture, checks_against_the_policy)
{
    const u32 v7 = 7, v5 = 5, v0x10 = 0x10, v3 = 3;
    // Negative values are stored as their unsigned byte pattern, which the S8 entry reads as
    // signed again.
    const u8 u8_9 = 9, u8_15 = 15, s8_m4 = (u8)-4, s8_m3 = (u8)-3;
    const s16 s16_6 = 6, s16_m5 = -5;
    const u16 u16_1 = 1, u16_9 = 9;
    const u64 big = 1001, ok64 = 1000;
    // Each pair is value, then selector. The first sets bit 1 without selecting it, the second is
    // valid, and the third selects bit 2, outside the valid mask 0x3.
    const nla_bitfield32 bf_bad = {0x3, 0x1}, bf_ok = {0x1, 0x3}, bf_out = {0x4, 0x4};
    const unsigned char bin5[5] = {}, bin4[4] = {};
    const char *const FAILED = "Attribute failed policy validation";
    // Each row sends one attribute and lists the expected error, text and policy entry. Liberal
    // checking lets an overlong u32 pass where strict checking refuses it. For type 20, with a
    // length of 3, the terminator must lie within the first 4 bytes: "abc" with its zero passes,
    // "abcd" with its zero fails. Type 2 doesn't count a trailing zero, so "abcd" plus zero meets
    // its limit of 4.
    const struct cas {
        const char *what;
        u16 type;
        const void *payload;
        size_t n;
        unsigned validate;
        int err;
        const char *msg;
        int policy; // index into pol, 0 for none
    } table[] = {
        {"u32 of 8 bytes, liberal", 1, &big, 8, 0, 0, nullptr, 0},
        {"u32 of 8 bytes, strict", 1, &big, 8, NLV_STRICT, -EINVAL, "invalid attribute length", 1},
        {"u32 of 2 bytes, liberal", 1, &v5, 2, 0, -ERANGE, FAILED, 1},
        {"u32 of 2 bytes, strict", 1, &v5, 2, NLV_STRICT, -EINVAL, "invalid attribute length", 1},
        {"string of 4 and a zero", 2, "abcd", 5, NLV_STRICT, 0, nullptr, 0},
        {"string of 5", 2, "abcde", 5, 0, -ERANGE, FAILED, 2},
        {"empty string", 2, "", 0, 0, -ERANGE, FAILED, 2},
        {"nested without the flag", 3, nullptr, 0, NLV_STRICT, -EINVAL, "NLA_F_NESTED is missing", 3},
        {"nested without the flag, liberal", 3, nullptr, 0, 0, 0, nullptr, 0},
        {"flag on a u32", 1 | NLA_F_NESTED, &v5, 4, NLV_STRICT, -EINVAL, "NLA_F_NESTED not expected", 1},
        {"flag on a u32, liberal", 1 | NLA_F_NESTED, &v5, 4, 0, 0, nullptr, 0},
        {"nul string without a zero", 5, "abc", 3, 0, -EINVAL, FAILED, 5},
        {"nul string with one", 5, "ab\0", 3, 0, 0, nullptr, 0},
        {"nul string, zero past len + 1", 20, "abcd\0", 5, 0, -EINVAL, FAILED, 20},
        {"nul string, zero at len", 20, "abc\0", 4, 0, 0, nullptr, 0},
        {"reject with text", 6, &v5, 4, 0, -EINVAL, "go away", 0},
        {"reject without text", 7, &v5, 4, 0, -EINVAL, FAILED, 7},
        {"unsigned range pointer, below", 8, &u8_9, 1, 0, -ERANGE, "integer out of range", 8},
        {"unsigned range pointer, inside", 8, &u8_15, 1, 0, 0, nullptr, 0},
        {"signed range pointer, above", 9, &s16_6, 2, 0, -ERANGE, "integer out of range", 9},
        {"signed range pointer, at min", 9, &s16_m5, 2, 0, 0, nullptr, 0},
        {"reserved bit", 10, &v0x10, 4, 0, -EINVAL, "reserved bit set", 0},
        {"within the mask", 10, &v3, 4, 0, 0, nullptr, 0},
        {"binary too long, liberal", 11, bin5, 5, 0, 0, nullptr, 0},
        {"binary too long, strict", 11, bin5, 5, NLV_STRICT, -EINVAL, "invalid attribute length", 11},
        {"binary at its max", 11, bin4, 4, NLV_STRICT, 0, nullptr, 0},
        {"bitfield value without selector", 12, &bf_bad, 8, 0, -EINVAL, FAILED, 12},
        {"bitfield outside the valid bits", 12, &bf_out, 8, 0, -EINVAL, FAILED, 12},
        {"bitfield of 4 bytes", 12, &bf_ok, 4, 0, -EINVAL, FAILED, 12},
        {"bitfield ok", 12, &bf_ok, 8, 0, 0, nullptr, 0},
        {"u16 below range", 13, &u16_1, 2, 0, -ERANGE, "integer out of range", 13},
        {"u16 at range max", 13, &u16_9, 2, 0, 0, nullptr, 0},
        {"s8 below min", 14, &s8_m4, 1, 0, -ERANGE, "integer out of range", 14},
        {"s8 at min", 14, &s8_m3, 1, 0, 0, nullptr, 0},
        {"u64 above max", 15, &big, 8, 0, -ERANGE, "integer out of range", 15},
        {"u64 at max", 15, &ok64, 8, 0, 0, nullptr, 0},
        {"flag with payload", 16, &v5, 1, 0, -ERANGE, FAILED, 16},
        {"flag", 16, nullptr, 0, NLV_STRICT, 0, nullptr, 0},
        {"unspec, liberal", 17, &v5, 2, 0, 0, nullptr, 0},
        {"unspec too short", 17, &v5, 1, 0, -ERANGE, FAILED, 17},
        {"unspec under NLV_UNSPEC", 17, &v5, 2, NLV_UNSPEC, -EINVAL, "Unsupported attribute", 0},
        {"msecs too short", 18, &v5, 4, 0, -ERANGE, FAILED, 18},
        {"function refuses", 19, &v7, 4, 0, -EINVAL, "seven is not allowed", 0},
        {"function accepts", 19, &v5, 4, 0, 0, nullptr, 0},
        {"type 0, liberal", 0, &v5, 4, 0, 0, nullptr, 0},
        {"type 0 under NLV_MAXTYPE", 0, &v5, 4, NLV_MAXTYPE, -EINVAL, "Unknown attribute type", 0},
        {"above maxtype under NLV_MAXTYPE", 21, &v5, 4, NLV_MAXTYPE, -EINVAL, "Unknown attribute type", 0},
    };
    for (const auto &c : table) {
        stream s;
        s.attr(c.type, c.payload, c.n);
        // A fresh record for each row, so a text left from an earlier row can't pass for this
        // one's.
        netlink_ack_info ack = {};
        const netlink_attribute *tb[MAXTYPE + 1];
        EXPECT_EQ(__nla_parse(tb, MAXTYPE, s.head(), s.len(), pol, c.validate, &ack), c.err) << c.what;
        if (c.msg) {
            EXPECT_STREQ(ack.msg, c.msg) << c.what;
            // The stream holds a single attribute, so the one reported must be its first.
            EXPECT_EQ(ack.bad_attr, s.head()) << c.what;
        } else {
            EXPECT_EQ(ack.msg, nullptr) << c.what;
        }
        // Refusals that carry their own text, such as the reject message or the reserved bit,
        // report no policy entry.
        EXPECT_EQ(ack.policy, c.policy ? &pol[c.policy] : nullptr) << c.what;
        // Type 0 and types above MAXTYPE have no slot to look at. The flag bits are masked off
        // first, so type 1 with NLA_F_NESTED is found in slot 1.
        if (!c.err && (c.type & NLA_TYPE_MASK) && (c.type & NLA_TYPE_MASK) <= MAXTYPE) {
            EXPECT_EQ(tb[c.type & NLA_TYPE_MASK], s.head()) << c.what;
        }
        // Without an acknowledgement record the same error comes back.
        EXPECT_EQ(__nla_validate(s.head(), s.len(), MAXTYPE, pol, c.validate, nullptr), c.err) << c.what;
    }
    // Two rows use the callback's type, and each goes through a parse and a validation: 2 x 2 = 4.
    EXPECT_EQ(function_calls, 4);
}

TEST_F(nlattr_fixture, length_warnings_name_the_task)
{
    const u64 v = 1;
    stream s;
    // Eight bytes for a u32: accepted without strictness, but worth a warning in the log.
    s.attr(1, &v, 8);
    netlink_ack_info ack = {};
    in_fresh_interval([&] { EXPECT_EQ(__nla_validate(s.head(), s.len(), MAXTYPE, pol, 0, &ack), 0); });
    EXPECT_NE(std::string(seam_log()).find("netlink: 'nltest': attribute type 1 has an invalid length.\n"),
              std::string::npos)
        << seam_log();
    const unsigned char bin[6] = {};
    stream b;
    // Six bytes exceed the maximum of 4; this entry warns about long payloads and still accepts
    // them.
    b.attr(11, bin, 6);
    in_fresh_interval([&] { EXPECT_EQ(__nla_validate(b.head(), b.len(), MAXTYPE, pol, 0, &ack), 0); });
    EXPECT_NE(std::string(seam_log()).find("attribute type 11 has an invalid length"), std::string::npos)
        << "the policy's type number stands in for the attribute's";
}

TEST_F(nlattr_fixture, trailing_bytes_and_malformed_headers)
{
    const u32 v = 5;
    stream s;
    s.val<u32>(1, v);
    // Three bytes are fewer than a header, so the walk ends with them left over after one good
    // attribute.
    s.b.insert(s.b.end(), {1, 2, 3});
    netlink_ack_info ack = {};
    in_fresh_interval([&] { EXPECT_EQ(__nla_validate(s.head(), s.len(), MAXTYPE, pol, 0, &ack), 0); });
    EXPECT_STREQ(ack.msg, "bytes leftover after parsing attributes");
    EXPECT_NE(std::string(seam_log()).find("netlink: 3 bytes leftover after parsing attributes in process `nltest'.\n"),
              std::string::npos)
        << seam_log();
    // Cleared because the call above set the same text, which would hide a missing message here.
    ack = {};
    EXPECT_EQ(__nla_validate(s.head(), s.len(), MAXTYPE, pol, NLV_TRAILING, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "bytes leftover after parsing attributes");
    // A header claiming more than remains ends the walk there.
    stream bad;
    // The second header claims 200 bytes while 8 remain. Strict parsing reports the leftover as an
    // error; liberal parsing succeeds and keeps the first attribute.
    bad.val<u32>(1, 5).attr(1, &v, 4, 200);
    const netlink_attribute *tb[MAXTYPE + 1];
    EXPECT_EQ(__nla_parse(tb, MAXTYPE, bad.head(), bad.len(), pol, NLV_STRICT, &ack), -EINVAL);
    EXPECT_EQ(__nla_parse(tb, MAXTYPE, bad.head(), bad.len(), pol, 0, &ack), 0);
    EXPECT_EQ(tb[1], bad.head());
    // A header shorter than itself.
    stream tiny;
    // A length of 2 can't even cover the 4-byte header, so the walk stops at once and 8 bytes are
    // left over.
    tiny.attr(1, &v, 4, 2);
    EXPECT_EQ(__nla_validate(tiny.head(), tiny.len(), MAXTYPE, pol, NLV_TRAILING, &ack), -EINVAL);
}

TEST_F(nlattr_fixture, nests_arrays_and_depth)
{
    netlink_ack_info ack = {};
    // An empty nest passes without looking at the inner policy.
    stream empty;
    empty.attr(3 | NLA_F_NESTED, nullptr, 0);
    EXPECT_EQ(__nla_validate(empty.head(), empty.len(), MAXTYPE, pol, NLV_STRICT, &ack), 0);
    // A nest with a bad inner attribute keeps the inner text and attribute.
    stream in;
    const u32 four = 4;
    // Inner type 1 is a u8, so a 4-byte payload has the wrong length under strict checking.
    in.attr(1, &four, 4);
    stream outer;
    outer.nest(3 | NLA_F_NESTED, in);
    ack = {};
    EXPECT_EQ(__nla_validate(outer.head(), outer.len(), MAXTYPE, pol, NLV_STRICT, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "invalid attribute length");
    // The inner attribute begins right after the outer 4-byte header.
    EXPECT_EQ(ack.bad_attr, reinterpret_cast<const netlink_attribute *>(outer.b.data() + 4));
    EXPECT_EQ(ack.policy, &inner[1]);
    // A nest of 1-3 bytes is too short.
    stream short_nest;
    short_nest.attr(3 | NLA_F_NESTED, &four, 2);
    ack = {};
    EXPECT_EQ(__nla_validate(short_nest.head(), short_nest.len(), MAXTYPE, pol, 0, &ack), -ERANGE);
    EXPECT_EQ(ack.policy, &pol[3]);

    // Arrays: an empty element is skipped, a 2-byte one is too short.
    const u8 one = 1;
    stream elem;
    elem.val<u8>(1, one);
    stream arr;
    // Element types act as positions and aren't looked up in the inner table: element 3 passes
    // although that table ends at 2.
    arr.nest(1, elem).attr(2, nullptr, 0).nest(3, elem);
    stream a;
    a.nest(4 | NLA_F_NESTED, arr);
    EXPECT_EQ(__nla_validate(a.head(), a.len(), MAXTYPE, pol, NLV_STRICT, &ack), 0);
    stream arr2;
    arr2.nest(1, elem).attr(2, &four, 2);
    stream a2;
    a2.nest(4 | NLA_F_NESTED, arr2);
    ack = {};
    EXPECT_EQ(__nla_validate(a2.head(), a2.len(), MAXTYPE, pol, 0, &ack), -ERANGE);
    EXPECT_STREQ(ack.msg, "Array element too short");
    // An element too short to parse has no attribute entry of its own, so the start of the nested
    // table is reported.
    EXPECT_EQ(ack.policy, inner);

    // Nine nested levels below the top pass; a tenth fails.
    for (int levels = 9; levels <= 10; levels++) {
        stream s;
        s.val<u8>(1, one);
        for (int k = 0; k < levels; k++) {
            stream up;
            // The last wrap is the outermost and uses type 3, the nest in pol; those inside use
            // type 2, where the inner table refers to itself. Nine levels are one type 3 around
            // eight of type 2.
            up.nest((k + 1 == levels ? 3 : 2) | NLA_F_NESTED, s);
            s = up;
        }
        ack = {};
        EXPECT_EQ(__nla_validate(s.head(), s.len(), MAXTYPE, pol, NLV_STRICT, &ack), levels == 9 ? 0 : -EINVAL)
            << levels;
        if (levels == 10) {
            EXPECT_STREQ(ack.msg, "allowed policy recursion depth exceeded");
        }
    }
}

TEST_F(nlattr_fixture, strict_checking_from_the_strict_start_type)
{
    nla_policy p[7] = {};
    // Entry 0 describes no attribute, and its space holds the first type to be checked strictly.
    p[0].strict_start_type = 5;
    for (int k = 1; k <= 6; k++)
        p[k] = {NLA_TYPE_U32, NLA_CHECK_NONE, 0, {}};
    // Twice the width of a u32: tolerated for types 1 to 4, refused for 5 and 6 although the call
    // asks for no strictness.
    const u64 wide = 1;
    for (u16 type = 1; type <= 6; type++) {
        stream s;
        s.attr(type, &wide, 8);
        netlink_ack_info ack = {};
        EXPECT_EQ(__nla_validate(s.head(), s.len(), 6, p, 0, &ack), type < 5 ? 0 : -EINVAL) << type;
    }
}

TEST_F(nlattr_fixture, the_table_keeps_the_last_of_a_type)
{
    stream s;
    // Each attribute takes 8 bytes, so type 13 sits at offset 8 and the second type 1 at 16. With
    // no policy given, a u32 under type 13 isn't checked.
    s.val<u32>(1, 1).val<u32>(13, 2).val<u32>(1, 3);
    const netlink_attribute *tb[MAXTYPE + 1];
    // Non-null filler, so a slot the parser forgot to clear would show. These pointers must never
    // be followed.
    for (auto &t : tb)
        t = reinterpret_cast<const netlink_attribute *>(1);
    ASSERT_EQ(__nla_parse(tb, MAXTYPE, s.head(), s.len(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(nla_get_u32(tb[1]), 3u);
    EXPECT_EQ(tb[2], nullptr) << "the table is cleared first";
    EXPECT_EQ(tb[13], reinterpret_cast<const netlink_attribute *>(s.b.data() + 8));
    // A u64 at an offset that is only 4-byte aligned reads right.
    stream w;
    // The first attribute takes 8 bytes and the next header 4, so the 64-bit payload starts at
    // offset 12.
    w.val<u32>(1, 0).val<u64>(15, 0x0102030405060708ull);
    const netlink_attribute *f = nla_find(w.head(), w.len(), 15);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nla_get_u64(f), 0x0102030405060708ull);
    EXPECT_EQ(nla_find(w.head(), w.len(), 9), nullptr);
}

TEST(nlattr_policy, ranges_and_lengths)
{
    nla_range_unsigned ur;
    nla_policy_range_unsigned(&pol[13], &ur);
    EXPECT_EQ(ur.min, 2u);
    EXPECT_EQ(ur.max, 9u);
    // For binary data the range limits the length in bytes, here at most 4.
    nla_policy_range_unsigned(&pol[11], &ur);
    EXPECT_EQ(ur.max, 4u);
    // With no check in the entry, the full range of the type applies.
    nla_policy_range_unsigned(&pol[1], &ur);
    EXPECT_EQ(ur.max, 0xffffffffu);
    nla_policy_range_unsigned(&pol[15], &ur);
    EXPECT_EQ(ur.min, 0u);
    EXPECT_EQ(ur.max, 1000u);
    nla_range_signed sr;
    nla_policy_range_signed(&pol[14], &sr);
    EXPECT_EQ(sr.min, -3);
    // The entry checks a minimum, so its stored max of 0 is ignored and the type's own limit of
    // 127 is returned.
    EXPECT_EQ(sr.max, 127);
    nla_policy_range_signed(&pol[9], &sr);
    EXPECT_EQ(sr.min, -5);
    EXPECT_EQ(sr.max, 5);
    // Entries 0-3: nothing, u32 (exact 4), string len 4, nest (minimum 4).
    EXPECT_EQ(nla_policy_len(pol, 4), 8 + 8 + 8);
    const nla_policy bad[2] = {{}, {18, 0, 0, {}}};
    stream s;
    s.val<u32>(1, 1);
    // The death happens in a child process, so the test run itself goes on.
    EXPECT_DEATH((void)__nla_validate(s.head(), s.len(), 1, bad, 0, nullptr), "");
}

namespace {
struct skb_fixture : ::testing::Test {
    // make() overwrites this pointer without freeing, so a test that calls it again must release
    // the old buffer first. TearDown frees the last one.
    skbuff *skb = nullptr;
    // A buffer with exactly this much room (a multiple of 4, so the data
    // stays aligned) at the tail.
    void make(unsigned room)
    {
        // The buffer caches have to exist before the first allocation.
        skb_host_caches();
        skb = alloc_skb(room, GFP_KERNEL);
        ASSERT_EQ((skb_tailroom(skb) - room) % 4, 0u);
        // Moves the start forward until exactly the requested room is left, which lets the tests
        // hit the limit to the byte.
        skb_reserve(skb, (int)(skb_tailroom(skb) - room));
    }
    void TearDown() override { kfree_skb(skb); }
};
} // namespace

TEST_F(skb_fixture, puts_pad_and_respect_the_room)
{
    make(64);
    ASSERT_EQ(nla_put(skb, 7, 5, "hello"), 0);
    // 4 + 5 = 9 bytes, padded to 12.
    EXPECT_EQ(skb->len, 12u);
    // The first four bytes are placeholders and aren't compared; the header is checked field by
    // field instead.
    const unsigned char want[12] = {0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    netlink_attribute h;
    memcpy(&h, skb->data, 4);
    // The length leaves out the 3 padding bytes.
    EXPECT_EQ(h.len, 9);
    EXPECT_EQ(h.type, 7);
    EXPECT_EQ(memcmp(skb->data + 4, want + 4, 8), 0);
    ASSERT_EQ(nla_put(skb, 8, 0, nullptr), 0);
    // An attribute without payload is a bare 4-byte header.
    EXPECT_EQ(skb->len, 16u);
    EXPECT_NE(nla_reserve(skb, 9, 2), nullptr);
    // Two bytes of payload need 6 with the header, padded to 8: 16 + 8 = 24.
    EXPECT_EQ(skb->len, 24u);
    kfree_skb(skb);
    make(8);
    // The padded size of 12 doesn't fit in 8, and the refusal must leave the buffer as it was.
    EXPECT_EQ(nla_put(skb, 7, 5, "hello"), -EMSGSIZE);
    EXPECT_EQ(skb->len, 0u) << "nothing appended";
    EXPECT_EQ(nla_reserve(skb, 7, 5), nullptr);
    EXPECT_EQ(nla_put_64bit(skb, 7, 8, "12345678", 0), -EMSGSIZE);
    // Header and value take exactly 8 bytes, so an exact fit is accepted.
    ASSERT_EQ(nla_put_u32(skb, 1, 0x11223344), 0);
    EXPECT_EQ(skb->len, 8u) << "no padding attribute before 64-bit values either";
    // A buffer with paged data has no room.
    skb->paged_len = 1;
    EXPECT_EQ(skb_tailroom(skb), 0u);
    // There is no paged data behind this count, so it goes back to zero before TearDown frees the
    // buffer.
    skb->paged_len = 0;
}

// Payloads on both sides of the inline-copy size, written over dirty bytes:
// header, payload and zero padding exact; a buffer one byte short refuses
// and keeps its length; the reserve pads the same way.
TEST_F(skb_fixture, every_payload_length_pads_with_zeros_and_fits_exactly)
{
    for (int n = 0; n <= 20; n++) {
        // For n = 5 this is 12, for n = 20 it is 24 with no padding at all.
        const unsigned total = (unsigned)NLA_ALIGN(4 + n);
        unsigned char payload[20];
        for (int i = 0; i < n; i++)
            payload[i] = (unsigned char)(0x30 + i);
        for (bool short_by_one : {false, true}) {
            make(total);
            // Dirty bytes prove that the zeros found later were written by the call under test.
            memset(skb->tail, 0xA5, total);
            if (short_by_one) {
                (void)skb_put(skb, 1);
                // The single byte taken above leaves total - 1, one too few even where the
                // shortfall falls on padding.
                EXPECT_EQ(nla_put(skb, 5, n, payload), -EMSGSIZE) << n;
                EXPECT_EQ(skb->len, 1u) << n;
                EXPECT_EQ(nla_reserve(skb, 5, n), nullptr) << n;
            } else {
                ASSERT_EQ(nla_put(skb, 5, n, payload), 0) << n;
                ASSERT_EQ(skb->len, total) << n;
                netlink_attribute h;
                memcpy(&h, skb->data, 4);
                EXPECT_EQ(h.len, 4 + n);
                EXPECT_EQ(h.type, 5);
                EXPECT_EQ(memcmp(skb->data + 4, payload, (size_t)n), 0) << n;
                // Padding runs from the end of the payload to the aligned end; for n = 5 these are
                // bytes 9, 10 and 11.
                for (unsigned i = 4 + (unsigned)n; i < total; i++)
                    EXPECT_EQ(skb->data[i], 0) << n << " pad byte " << i;
                // Emptying the buffer gives its full room back, so the reserve runs under the same
                // exact fit.
                skb_trim(skb, 0);
                // The put above left clean zeros behind, so the bytes are dirtied again.
                memset(skb->tail, 0xA5, total);
                netlink_attribute *r = nla_reserve(skb, 6, n);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r->len, 4 + n);
                // The payload itself stays unchecked, since filling it is up to the caller of
                // nla_reserve.
                for (unsigned i = 4 + (unsigned)n; i < total; i++)
                    EXPECT_EQ(skb->data[i], 0) << n << " reserve pad byte " << i;
            }
            kfree_skb(skb);
            // TearDown frees this pointer as well; clearing it avoids a second free should the
            // test stop before the next buffer is stored.
            skb = nullptr;
        }
    }
    // A 32-bit value after a 2-byte aligned start keeps its bytes in host order.
    make(16);
    // Puts header and value 2 bytes off their 4-byte alignment, which both the write and the read
    // below have to cope with.
    skb_reserve(skb, 2);
    ASSERT_EQ(nla_put_u32(skb, 3, 0x11223344), 0);
    u32 v;
    memcpy(&v, skb->data + 4, 4);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(nla_get_u32(reinterpret_cast<netlink_attribute *>(skb->data)), 0x11223344u);
}

TEST_F(skb_fixture, headerless_appends_and_nests)
{
    make(64);
    ASSERT_EQ(nla_append(skb, 5, "abcde"), 0);
    EXPECT_EQ(skb->len, 5u) << "grows by exactly 5";
    kfree_skb(skb);
    make(4);
    // The length grows by the bare 5, but the room check uses the size rounded up to 8.
    EXPECT_EQ(nla_append(skb, 5, "abcde"), -EMSGSIZE) << "but needs 8 bytes of room";
    kfree_skb(skb);
    make(64);
    ASSERT_EQ(nla_put_nohdr(skb, 3, "xyz"), 0);
    // Without a header the data is still padded: 3 bytes become 4, the last one zero.
    EXPECT_EQ(skb->len, 4u);
    EXPECT_EQ(skb->data[3], 0);
    void *r = nla_reserve_nohdr(skb, 6);
    ASSERT_NE(r, nullptr);
    // Six bytes are padded to 8: 4 + 8 = 12.
    EXPECT_EQ(skb->len, 12u);
    // Writes a header whose length isn't final until nla_nest_end, so attributes appended in
    // between become its content.
    netlink_attribute *n = nla_nest_start(skb, 2);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(nla_put_u8(skb, 1, 9), 0);
    nla_nest_end(skb, n);
    // The nest's own header of 4 plus one u8 attribute padded to 8.
    EXPECT_EQ(n->len, 12);
    // nla_nest_start set the nested flag itself, which the strict validation below insists on.
    EXPECT_EQ(n->type, 2 | NLA_F_NESTED);
    // The built nest validates against the policy it was built for.
    EXPECT_EQ(__nla_validate(n, n->len, 2, inner, NLV_STRICT, nullptr), 0);
    // 24 of the 64 bytes are in use by now, so 64 more don't fit.
    EXPECT_EQ(nla_reserve_nohdr(skb, 64), nullptr);
    // This variant leaves the room check to its caller, and running past the buffer is fatal
    // instead of returning null.
    EXPECT_DEATH(__nla_reserve(skb, 1, 100), "");
}

TEST(nlattr_read, copies_and_comparisons)
{
    stream s;
    // Three payload shapes: one terminator, several zeros after the name, and no terminator.
    s.str(1, "hello", 6).str(2, "eth0\0\0\0", 7).str(3, "abc", 3);
    const netlink_attribute *h = nla_find(s.head(), s.len(), 1);
    const netlink_attribute *e = nla_find(s.head(), s.len(), 2);
    const netlink_attribute *a = nla_find(s.head(), s.len(), 3);
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The size of 4 allows three characters and a terminator. The result is the full source length
    // without its trailing zero, so 5 against 4 tells the caller that the text was cut. Bytes past
    // the size stay untouched.
    EXPECT_EQ(nla_strlcpy(buf, h, 4), 5u);
    EXPECT_EQ(memcmp(buf, "hel\0xxxx", 8), 0);
    // The payload has no terminator, yet the copy gets one.
    EXPECT_EQ(nla_strlcpy(buf, a, 8), 3u);
    EXPECT_STREQ(buf, "abc");
    // The zeros at the end of the payload don't count in the comparison.
    EXPECT_EQ(nla_strcmp(e, "eth0"), 0);
    EXPECT_GT(nla_strcmp(e, "eth"), 0);
    EXPECT_LT(nla_strcmp(a, "abd"), 0);
    EXPECT_EQ(nla_memcmp(a, "abc", 3), 0);
    // Differing lengths settle the result before any bytes are compared: 3 - 4 = -1.
    EXPECT_EQ(nla_memcmp(a, "abcd", 4), -1);
    // Returns a new allocation that the caller must free.
    char *d = nla_strdup(h, GFP_KERNEL);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "hello");
    kfree(d);
    unsigned char m[10];
    memset(m, 0xff, sizeof(m));
    // Three bytes are copied and reported, and the other seven of the destination are cleared.
    EXPECT_EQ(nla_memcpy(m, a, 10), 3);
    EXPECT_EQ(memcmp(m, "abc\0\0\0\0\0\0\0", 10), 0);
    // Here the requested count is the smaller one and limits the copy.
    EXPECT_EQ(nla_memcpy(m, h, 2), 2);
}
