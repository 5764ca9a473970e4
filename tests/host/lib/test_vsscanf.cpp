// Formatted input and the lenient parsers: stopping rules, widths and
// stores by qualifier; the lenient parsers against the C library's.
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include "support/libc_ref.h"
#include "seam/host_names.h"
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

// The return value counts stored conversions. The starting values of -1 and 7 are ones no input
// here produces, so an unwanted store would show.
TEST(vsscanf_input, counts_assignments_and_stops_at_mismatch)
{
    int a = -1, b = -1;
    EXPECT_EQ(sscanf("12 34", "%d %d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    // Set back to -1 because the first scan stored 34; otherwise the check that b is untouched
    // would prove nothing.
    b = -1;
    EXPECT_EQ(sscanf("12", "%d %d", &a, &b), 1);
    EXPECT_EQ(b, -1) << "destinations after the stop are not written";
    EXPECT_EQ(sscanf("x", "%d %d", &a, &b), 0);
    EXPECT_EQ(sscanf("  -5", "%d", &a), 1);
    EXPECT_EQ(a, -5);
    unsigned u = 7;
    // %u refuses a minus sign, where the C library would accept it and wrap.
    EXPECT_EQ(sscanf("-5", "%u", &u), 0);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(sscanf("a=1", "b=%d", &a), 0);
    // Empty input gives 0, not the EOF that the C library returns.
    EXPECT_EQ(sscanf("", "%d", &a), 0);
    EXPECT_EQ(sscanf("5", "%d%", &a), 1) << "a '%' at the end of the format stops";
}

TEST(vsscanf_input, bases_and_widths)
{
    int v = 0;
    unsigned x = 0;
    EXPECT_EQ(sscanf("0x1F", "%x", &x), 1);
    EXPECT_EQ(x, 31u);
    // %i picks the base from the prefix: 0x means 16, a leading 0 means 8 (017 is 15), anything
    // else 10.
    EXPECT_EQ(sscanf("0x1F", "%i", &v), 1);
    EXPECT_EQ(v, 31);
    EXPECT_EQ(sscanf("017", "%i", &v), 1);
    EXPECT_EQ(v, 15);
    EXPECT_EQ(sscanf("17", "%i", &v), 1);
    EXPECT_EQ(v, 17);
    EXPECT_EQ(sscanf("777", "%o", &x), 1);
    EXPECT_EQ(x, 0777u);
    EXPECT_EQ(sscanf("8", "%o", &x), 0);
    int a, b;
    // The width splits one run of digits: two go to a, and the scan resumes at 3 for b.
    EXPECT_EQ(sscanf("12345", "%2d%d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
    EXPECT_EQ(sscanf("fffff", "%3x", &x), 1);
    EXPECT_EQ(x, 0xfffu);
    // The prefix uses up a width of 2: the value is 0 and the scan goes on
    // after "0x".
    char rest[8] = "";
    EXPECT_EQ(sscanf("0x1f", "%2x%s", &x, rest), 2);
    // x held 0xfff before this scan, so the 0 is a real store and not a leftover.
    EXPECT_EQ(x, 0u);
    EXPECT_STREQ(rest, "1f");
    // Width 1 on a negative number takes only the sign.
    EXPECT_EQ(sscanf("-5", "%1d%d", &a, &b), 2);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(sscanf("5", "%0d", &a), 0) << "width 0 stops";
}

TEST(vsscanf_input, stores_by_qualifier)
{
    unsigned char c = 0;
    EXPECT_EQ(sscanf("300", "%hhu", &c), 1);
    // Only the low byte is kept: 300 - 256 = 44. Likewise 65537 - 65536 = 1 for the short below.
    EXPECT_EQ(c, 44);
    unsigned short h = 0;
    EXPECT_EQ(sscanf("65537", "%hu", &h), 1);
    EXPECT_EQ(h, 1);
    long long ll = 0;
    // The magnitude 2^63 does not fit a signed long long, so the digits have to be gathered
    // unsigned before the sign is applied.
    EXPECT_EQ(sscanf("-9223372036854775808", "%lld", &ll), 1);
    EXPECT_EQ(ll, LLONG_MIN);
    unsigned long long ull = 0;
    EXPECT_EQ(sscanf("18446744073709551615", "%Lu", &ull), 1);
    EXPECT_EQ(ull, ULLONG_MAX);
    long l = 0;
    EXPECT_EQ(sscanf("-7", "%ld", &l), 1);
    EXPECT_EQ(l, -7);
    size_t z = 0;
    EXPECT_EQ(sscanf("4096", "%zu", &z), 1);
    EXPECT_EQ(z, 4096u);
    // Guard bytes around a one-byte store stay untouched.
    unsigned char area[3] = {0xaa, 0xaa, 0xaa};
    EXPECT_EQ(sscanf("1", "%hhx", &area[1]), 1);
    EXPECT_EQ(area[0], 0xaa);
    EXPECT_EQ(area[1], 1);
    EXPECT_EQ(area[2], 0xaa);
}

TEST(vsscanf_input, strings_characters_and_sets)
{
    char s[16], t[16];
    EXPECT_EQ(sscanf("  abc def", "%s", s), 1);
    EXPECT_STREQ(s, "abc");
    // The width does not count the terminator: %3s writes up to four bytes.
    EXPECT_EQ(sscanf("abcdef", "%3s", s), 1);
    EXPECT_STREQ(s, "abc");
    // The fill makes a stray terminator visible after %c, which neither skips white space nor ends
    // the text.
    memset(s, 'z', sizeof(s));
    EXPECT_EQ(sscanf(" a", "%c", s), 1);
    EXPECT_EQ(s[0], ' ');
    EXPECT_EQ(s[1], 'z') << "no terminator after %c";
    // Input shorter than the width still counts as one conversion. Two bytes are stored, and the
    // third is still the z from the fill, so the string is built with an explicit length.
    EXPECT_EQ(sscanf("ab", "%5c", s), 1);
    EXPECT_EQ(std::string(s, 3), "abz");
    EXPECT_EQ(sscanf("00:0a", "%2[^:]:%2[^:]", s, t), 2);
    EXPECT_STREQ(s, "00");
    EXPECT_STREQ(t, "0a");
    EXPECT_EQ(sscanf("abc", "%[abc]", s), 0) << "a set needs a width";
    // A set without a width, an empty set and an unclosed set all end the scan with nothing
    // counted.
    EXPECT_EQ(sscanf("abc", "%2[]", s), 0);
    EXPECT_EQ(sscanf("abc", "%2[abc", s), 0);
    EXPECT_EQ(sscanf("xbc", "%5[abc]", s), 0);
    // A leading dash is an ordinary member of the set, so a, - and b match and the closing bracket
    // ends the field.
    EXPECT_EQ(sscanf("a-b]", "%5[-ab]", s), 1);
    EXPECT_STREQ(s, "a-b");
}

TEST(vsscanf_input, suppression_percent_and_position)
{
    int a = 0, n = -1;
    EXPECT_EQ(sscanf("1 2", "%*d %d", &a), 1);
    EXPECT_EQ(a, 2);
    char s[8];
    EXPECT_EQ(sscanf("aaa", "%*[a]%s", s), 0);
    a = 0;
    // The comma does not end a suppressed number, unlike in the C library, so %d finds nothing to
    // store. In the first case a space ends it.
    EXPECT_EQ(sscanf("12,34", "%*d,%d", &a), 0);
    EXPECT_EQ(a, 0);
    // %n stores the number of characters read so far, 3, but is not counted as a conversion.
    EXPECT_EQ(sscanf("abc", "abc%n", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(sscanf("%", "%5%"), 0);
    // %5% matches the literal percent sign and stores nothing, so %d reads the 7 and the count is
    // 1.
    EXPECT_EQ(sscanf("%7", "%5%%d", &a), 1);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(sscanf("x", "%%"), 0);
}

TEST(vsscanf_input, lenient_parsers_report_where_they_stopped)
{
    char *end;
    const char *s = "0x10";
    EXPECT_EQ(simple_strtoul(s, &end, 0), 16u);
    EXPECT_EQ(end, s + 4);
    // With no hex digit after the prefix, only the 0 is taken as a number and the end pointer is
    // left on the x.
    s = "0x";
    EXPECT_EQ(simple_strtoul(s, &end, 0), 0u);
    EXPECT_EQ(end, s + 1);
    s = "abc";
    EXPECT_EQ(simple_strtoul(s, &end, 10), 0u);
    EXPECT_EQ(end, s);
    EXPECT_EQ(simple_strtol("-0x10", nullptr, 16), -16);
    EXPECT_EQ(simple_strtol("-2147483648", nullptr, 10), (long)INT32_MIN) << "the most negative value";
    // 4294967295 is 2^32 - 1, whose low 32 bits are all ones, or -1 when signed; negated, that is
    // 1. The long parsers keep 32 bits even where the host's long is wider.
    EXPECT_EQ(simple_strtol("-4294967295", nullptr, 10), 1) << "negation of the low 32 bits";
    EXPECT_EQ(simple_strtoul("0x100000001", nullptr, 16), 1u) << "low 32 bits";
    EXPECT_EQ(simple_strtoll("-12x", &end, 10), -12);
    EXPECT_EQ(*end, 'x');
    // The input is 2^64 + 1, so reducing it modulo 2^64 leaves 1.
    EXPECT_EQ(simple_strtoull("18446744073709551617", nullptr, 10), 1u) << "overflow wraps";
    EXPECT_EQ(simple_strtol(" 5", nullptr, 10), 0) << "no white space skipped";
    EXPECT_EQ(simple_strtol("+5", nullptr, 10), 0) << "no plus sign";
}

// Over digit strings in range, with no white space or sign, the lenient
// parsers agree with strtoull: value and stop position. (They differ by
// design on leading white space and '+', which the kernel does not skip,
// and on overflow, which wraps instead of saturating.)
TEST(vsscanf_input, lenient_parsers_agree_with_c_library)
{
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // The x, g, dash and space put prefixes and stop characters inside the strings. Plus is left
    // out, so the skip below need not test for it.
    const char digits[] = "0123456789abcdefABCDEFxXg- ";
    for (int i = 0; i < 5000; i++) {
        char text[24];
        // Lengths run from 0 to 15, so text always has room for the terminator, and the empty
        // string is covered too.
        int len = (int)(rng() % 16);
        for (int k = 0; k < len; k++)
            text[k] = digits[rng() % (sizeof(digits) - 1)];
        text[len] = 0;
        if (text[0] == ' ' || text[0] == '-')
            continue;
        for (unsigned base : {0u, 8u, 10u, 16u}) {
            char *kend, *lend;
            unsigned long long k = simple_strtoull(text, &kend, base);
            unsigned long long l = libc_strtoull(text, &lend, (int)base);
            if (l == ULLONG_MAX)
                continue; // saturated
            EXPECT_EQ(k, l) << text << " base " << base;
            // Both end pointers point into text, so their offsets can be compared directly.
            EXPECT_EQ(kend - text, lend - text) << text << " base " << base;
        }
    }
}
