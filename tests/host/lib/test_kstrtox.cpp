// Strict parsing: bases, signs, the end rule and the range of every type.
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <cerrno>
#include "seam/host_names.h"
#include <morvu/kstrtox.h>

namespace {
// Covers the kstrto* parsers in three groups: strict conversion of kernel strings, the digit and
// radix helpers beneath them, and the variants that read from user memory. Table rows give text,
// base, expected error and value, and results are preset so that a write on failure would show.
// The user-memory tests place their text through user_text, right against a simulated fault
// address, so reading one byte too many turns into an error.
struct ull_case {
    const char *text;
    unsigned base;
    int err;
    unsigned long long value;
};
} // namespace

TEST(kstrtox, unsigned_64_bases_and_end_rule)
{
    // Base 0 picks the base from the prefix: "017" is octal 15, while "08" fails because 8 is no
    // octal digit. One final line feed is accepted, a second is not. 18446744073709551615 is 2^64
    // - 1 and fits; one more gives -ERANGE. Leading zeros don't count towards the range, however
    // many there are.
    static const ull_case cases[] = {
        {"0x1f", 0, 0, 31}, {"0X1F", 0, 0, 31}, {"017", 0, 0, 15}, {"0", 0, 0, 0},
        {"08", 0, -EINVAL, 0}, {"0x", 0, -EINVAL, 0}, {"0xg", 0, -EINVAL, 0},
        {"0x10", 16, 0, 16}, {"10", 16, 0, 16}, {"ff", 16, 0, 255}, {"FF", 16, 0, 255},
        {"0x", 16, -EINVAL, 0},
        {"42\n", 10, 0, 42}, {"42\n\n", 10, -EINVAL, 0}, {"42 ", 10, -EINVAL, 0}, {" 42", 10, -EINVAL, 0},
        {"", 10, -EINVAL, 0}, {"+42", 10, 0, 42}, {"++42", 10, -EINVAL, 0}, {"-1", 10, -EINVAL, 0},
        {"12a", 10, -EINVAL, 0}, {"\n", 10, -EINVAL, 0}, {"777", 8, 0, 0777}, {"8", 8, -EINVAL, 0},
        {"18446744073709551615", 10, 0, ULLONG_MAX},
        {"18446744073709551616", 10, -ERANGE, 0},
        {"99999999999999999999", 10, -ERANGE, 0},
        {"ffffffffffffffff", 16, 0, ULLONG_MAX},
        {"10000000000000000", 16, -ERANGE, 0},
        {"1777777777777777777777", 8, 0, ULLONG_MAX},
        {"2000000000000000000000", 8, -ERANGE, 0},
        {"000000000000000000000000000042", 10, 0, 42},
    };
    for (const auto &c : cases) {
        // A preset that differs from the expected values reveals a result written on the error
        // path.
        unsigned long long v = 0xabcdef;
        EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.err) << c.text << " base " << c.base;
        EXPECT_EQ(v, c.err ? 0xabcdefULL : c.value) << c.text << ": result written only on success";
    }
}

TEST(kstrtox, signed_64_accepts_most_negative_only)
{
    long long v = 5;
    // The magnitude 2^63 is valid with a minus sign and out of range without one, so the limit
    // depends on the sign.
    EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &v), 0);
    EXPECT_EQ(v, LLONG_MIN);
    EXPECT_EQ(kstrtoll("9223372036854775807", 10, &v), 0);
    EXPECT_EQ(v, LLONG_MAX);
    v = 5;
    EXPECT_EQ(kstrtoll("9223372036854775808", 10, &v), -ERANGE);
    EXPECT_EQ(kstrtoll("-9223372036854775809", 10, &v), -ERANGE);
    EXPECT_EQ(v, 5);
    // v still holds 5 here, so reading 0 afterwards proves that "-0" was stored.
    EXPECT_EQ(kstrtoll("-0", 10, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(kstrtoll("-+1", 10, &v), -EINVAL);
    EXPECT_EQ(kstrtoll("--1", 10, &v), -EINVAL);
    EXPECT_EQ(kstrtoll("+-1", 10, &v), -EINVAL);
    // The sign is taken off before the prefix is examined, so base 0 still finds hexadecimal:
    // -0x10 is -16.
    EXPECT_EQ(kstrtoll("-0x10", 0, &v), 0);
    EXPECT_EQ(v, -16);
}

TEST(kstrtox, narrow_types_reject_values_that_do_not_fit)
{
    u8 u8v = 1;
    EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
    EXPECT_EQ(u8v, 255);
    EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
    // An unsigned parser refuses the minus sign as bad syntax, hence -EINVAL and not -ERANGE.
    EXPECT_EQ(kstrtou8("-1", 10, &u8v), -EINVAL);
    s8 s8v = 1;
    EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
    EXPECT_EQ(s8v, -128);
    EXPECT_EQ(kstrtos8("127", 10, &s8v), 0);
    EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
    EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
    u16 u16v;
    EXPECT_EQ(kstrtou16("65535", 10, &u16v), 0);
    EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
    s16 s16v;
    EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
    EXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE);
    unsigned int ui;
    EXPECT_EQ(kstrtouint("4294967295", 10, &ui), 0);
    EXPECT_EQ(ui, 4294967295u);
    EXPECT_EQ(kstrtouint("4294967296", 10, &ui), -ERANGE);
    int i;
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT_MIN);
    EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
    unsigned long ul;
    EXPECT_EQ(kstrtoul("4294967296", 10, &ul), -ERANGE) << "long is one 32-bit machine word";
    // Base 0 sees the 0x prefix, and the single line feed at the end is allowed; the value is the
    // largest 32-bit word.
    EXPECT_EQ(kstrtoul("0xffffffff\n", 0, &ul), 0);
    EXPECT_EQ(ul, 0xffffffffUL);
    long l;
    EXPECT_EQ(kstrtol("-2147483649", 10, &l), -ERANGE);
}

TEST(kstrtox, bool_words)
{
    // The first character decides, and after an "o" the second one does too: "onwards" is on, "oF"
    // is off, "ok" and a lone "o" are errors. Later characters are ignored, so "1000" is true and
    // "yup" counts as yes.
    struct {
        const char *text;
        int err;
        bool value;
    } cases[] = {
        {"on", 0, true}, {"ON", 0, true}, {"oN", 0, true}, {"On", 0, true}, {"off", 0, false},
        {"oF", 0, false}, {"o", -EINVAL, false}, {"ok", -EINVAL, false}, {"Y", 0, true},
        {"x", -EINVAL, false}, {"", -EINVAL, false}, {"yes", 0, true}, {"yup", 0, true},
        {"1000", 0, true}, {"onwards", 0, true}, {"offline", 0, false}, {"N", 0, false},
        {"0", 0, false},
    };
    for (auto &c : cases) {
        // Starting from the opposite value makes a missing write visible.
        bool v = !c.value;
        EXPECT_EQ(kstrtobool(c.text, &v), c.err) << c.text;
        if (!c.err) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    bool v = true;
    EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
}

TEST(kstrtox, digit_accumulator_flags_overflow_and_wraps)
{
    unsigned long long v;
    // The text is 2^64 followed by a non-digit: 20 digits are consumed, the x stops the scan, and
    // the overflow flag shares the return value with the digit count, so it is masked off before
    // comparing.
    unsigned rv = parse_integer_digits("18446744073709551616x", 10, &v);
    EXPECT_EQ(rv & ~KSTRTOX_OVERFLOW, 20u);
    EXPECT_TRUE(rv & KSTRTOX_OVERFLOW);
    EXPECT_EQ(v, 0u) << "wraps modulo 2^64";
    // The last argument caps the digits taken, so "12345" with a cap of 3 yields 123.
    rv = parse_integer_digits_limit("12345", 10, &v, 3);
    EXPECT_EQ(rv, 3u);
    EXPECT_EQ(v, 123u);
    unsigned base = 0;
    const char *s = "0x";
    // With base 0 the prefix needs a hex digit after it. A bare "0x" is therefore taken as octal
    // and the pointer stays at the zero.
    EXPECT_EQ(parse_integer_radix_fixup(s, &base), s);
    EXPECT_EQ(base, 8u);
    base = 16;
    // With base 16 given, the prefix is skipped even though no digit follows.
    EXPECT_EQ(parse_integer_radix_fixup(s, &base), s + 2);
}

#include "seam/seam_pools.h"
#include <morvu/string.h>

namespace {
// Text laid out in a buffer whose end is where user memory stops.
struct user_text {
    // Text must fit in these 96 bytes, since put() counts back from the end.
    char buf[96];
    const char *put(const char *text, bool fault_after = true)
    {
        size_t n = strlen(text);
        // Right-aligned, so the byte after the text is the first unreadable one. No terminator is
        // copied; the caller's count has to bound the read.
        char *at = buf + sizeof(buf) - n;
        memcpy(at, text, n);
        seam_set_user_fault(fault_after ? buf + sizeof(buf) : nullptr);
        return at;
    }
    // The fault address points into this object and must not outlive it.
    ~user_text() { seam_set_user_fault(nullptr); }
};
} // namespace

TEST(kstrtox_from_user, reads_count_bytes_but_no_more_than_the_type_needs)
{
    user_text u;
    unsigned long long ull = 0;
    const char *t = u.put("1234\n");
    EXPECT_EQ(kstrtoull_from_user(t, 5, 10, &ull), 0);
    EXPECT_EQ(ull, 1234ull);
    EXPECT_EQ(kstrtoull_from_user(t, 2, 10, &ull), 0); // only "12" counts
    EXPECT_EQ(ull, 12ull);

    // A 64-bit value in base 2 with its line feed is the longest text.
    std::string bits(64, '1');
    t = u.put((bits + "\n").c_str());
    EXPECT_EQ(kstrtoull_from_user(t, 65, 2, &ull), 0);
    EXPECT_EQ(ull, ULLONG_MAX);
    // 18 bytes are read for a 16-bit type: the rest past them is never seen,
    // even when it lies beyond readable memory.
    u16 v16 = 0;
    // The 18 bytes hold a sign, 16 binary digits and a line feed. Here they are 17 zeros and the
    // 1, so the final 2 is cut off and the value is 1.
    t = u.put("0000000000000000012");
    EXPECT_EQ(kstrtou16_from_user(t, 1000, 10, &v16), 0);
    EXPECT_EQ(v16, 1);
    s8 v8 = 0;
    t = u.put("-128");
    EXPECT_EQ(kstrtos8_from_user(t, 4, 10, &v8), 0);
    EXPECT_EQ(v8, -128);
    t = u.put("-129");
    EXPECT_EQ(kstrtos8_from_user(t, 4, 10, &v8), -ERANGE);
    // The failed parse of -129 left the earlier -128 in place.
    EXPECT_EQ(v8, -128);
    int i = 0;
    t = u.put("0x7fffffff");
    EXPECT_EQ(kstrtoint_from_user(t, 10, 0, &i), 0);
    EXPECT_EQ(i, INT_MAX);
    unsigned long ul = 0;
    t = u.put("4294967296");
    EXPECT_EQ(kstrtoul_from_user(t, 10, 10, &ul), -ERANGE); // the word is 32 bits
}

TEST(kstrtox_from_user, unreadable_bytes_give_efault_and_leave_the_result)
{
    user_text u;
    unsigned int v = 7;
    const char *t = u.put("42");
    EXPECT_EQ(kstrtouint_from_user(t, 3, 10, &v), -EFAULT); // one byte past the end
    EXPECT_EQ(v, 7u);
    bool b = false;
    EXPECT_EQ(kstrtobool_from_user(t, 3, &b), -EFAULT);
    // The same text with a count of 2 stays within readable memory, so the error above came from
    // the third byte alone.
    EXPECT_EQ(kstrtouint_from_user(t, 2, 10, &v), 0);
    EXPECT_EQ(v, 42u);
}

TEST(kstrtox_from_user, bool_reads_three_bytes)
{
    user_text u;
    bool b = true;
    // The cut drops the line feed, and "off" is already decided by its second character.
    EXPECT_EQ(kstrtobool_from_user(u.put("off\n"), 4, &b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(kstrtobool_from_user(u.put("onwards"), 7, &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(kstrtobool_from_user(u.put("x"), 1, &b), -EINVAL);
    // A count of zero leaves an empty string, which is an error like any other unknown word.
    EXPECT_EQ(kstrtobool_from_user(u.put(""), 0, &b), -EINVAL);
}
