// Formatted output: the engine's own rules, truncation and return values,
// and agreement with the C library where the two mean the same thing.
#include <gtest/gtest.h>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>
#include <cstdio>
#include "support/libc_ref.h"
#include "seam/host_names.h"
#include "seam/seam.h"
#include "kernel_format.h"
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/printf_engine.h>

// The kernel's format checking differs from the C library's on purpose
// (unsupported conversions, %p letters): formats here are tested as data.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#ifndef __clang__ // a group of GCC's own
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace {

std::string ref(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    libc_vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return std::string(buf);
}

} // namespace

TEST(format, size_zero_and_one_store_only_what_fits)
{
    EXPECT_EQ(snprintf(nullptr, 0, "%d", 12345), 5);
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(snprintf(buf, 0, "%d", 12345), 5);
    EXPECT_STREQ(buf, "xxxxxxx");
    EXPECT_EQ(snprintf(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
}

TEST(format, truncation_keeps_terminator_and_counts_whole_text)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');
    EXPECT_EQ(scnprintf(buf, 4, "%s", "abcdef"), 3);
    EXPECT_EQ(scnprintf(buf, 0, "%s", "abcdef"), 0);
    // Exact fit: text of size - 1 characters is stored whole.
    EXPECT_EQ(snprintf(buf, 4, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(scnprintf(buf, 4, "%s", "abc"), 3);
    EXPECT_EQ(scnprintf(buf, 3, "%s", "abc"), 2);
    EXPECT_STREQ(buf, "ab");
    // Right-justified text cut at the end of the buffer keeps its start.
    EXPECT_EQ(snprintf(buf, 6, "%8s", "abc"), 8);
    EXPECT_STREQ(buf, "     ");
    EXPECT_EQ(snprintf(buf, 8, "%5s", "abcd"), 5);
    EXPECT_STREQ(buf, " abcd");
    EXPECT_EQ(snprintf(buf, 4, "%5s", "abcd"), 5);
    EXPECT_STREQ(buf, " ab");
}

TEST(format, sprintf_and_vsprintf_report_length)
{
    char buf[32];
    EXPECT_EQ(sprintf(buf, "%s-%d", "ab", 42), 5);
    EXPECT_STREQ(buf, "ab-42");
}

TEST(format, oversized_buffer_is_refused_untouched)
{
    char buf[4] = "abc";
    seam_log_clear();
    EXPECT_EQ(snprintf(buf, (size_t)INT_MAX + 1, "%d", 1), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
}

struct int_case {
    const char *format;
    long long value;
    const char *expect;
};

TEST(format, integer_conversions_follow_kernel_rules)
{
    static const int_case cases[] = {
        {"%.0d", 0, "0"},
        {"%5.3d", 7, "  007"},
        {"%-05d", 7, "7    "},
        {"%05d", -7, "-0007"},
        {"%+d", 5, "+5"},
        {"% d", 5, " 5"},
        {"%+u", 5, "5"},
        {"%#x", 0, "0x0"},
        {"%#o", 0, "0"},
        {"%#o", 8, "010"},
        {"%#X", 255, "0XFF"},
        {"%#08x", 255, "0x0000ff"},
        {"%#10x", 255, "      0xff"},
        {"%hhd", 300, "44"},
        {"%hd", 65535, "-1"},
        {"%hhu", -1, "255"},
        {"%hx", 0x12345, "2345"},
        {"%2d", 100, "100"},
        {"%x", 0xdeadbeef, "deadbeef"},
        {"%X", 0xdeadbeef, "DEADBEEF"},
        {"%o", 511, "777"},
        {"%i", -42, "-42"},
        {"%+05d", 3, "+0003"},
        {"%- 4d|", 3, " 3  |"},
        {"%5%", 0, "%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmt(c.format, (int)c.value), c.expect) << c.format;
}

TEST(format, sixty_four_bit_and_width_qualifiers)
{
    EXPECT_EQ(fmt("%llu", ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(fmt("%lld", LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(fmt("%Lx", 0x123456789abcdef0ULL), "123456789abcdef0");
    EXPECT_EQ(fmt("%llo", ULLONG_MAX), "1777777777777777777777");
    EXPECT_EQ(fmt("%tx", (ptrdiff_t)-1), "ffffffffffffffff");
    EXPECT_EQ(fmt("%zu", (size_t)4096), "4096");
    EXPECT_EQ(fmt("%zd", (ssize_t)-3), "-3");
    EXPECT_EQ(fmt("%lu", 4000000000UL), "4000000000");
    EXPECT_EQ(fmt("%ld", -5L), "-5");
    // Every power of ten and its neighbours crosses a digit-routine boundary.
    unsigned long long p = 1;
    for (int i = 0; i < 20; i++, p *= 10)
        for (unsigned long long v : {p - 1, p, p + 1})
            EXPECT_EQ(fmt("%llu", v), std::to_string(v));
}

TEST(format, characters_and_strings)
{
    EXPECT_EQ(fmt("%3c", 'A'), "  A");
    EXPECT_EQ(fmt("%-3c|", 'A'), "A  |");
    EXPECT_EQ(fmt("%03c", 'A'), "  A");
    EXPECT_EQ(fmt("%s", (const char *)nullptr), "(null)");
    EXPECT_EQ(fmt("%s", (const char *)16), "(efault)");
    EXPECT_EQ(fmt("%s", (const char *)(uintptr_t)-14), "(efault)");
    EXPECT_EQ(fmt("%.3s", (const char *)nullptr), "(nu");
    EXPECT_EQ(fmt("%10s", (const char *)nullptr), "    (null)");
    EXPECT_EQ(fmt("%-10s|", (const char *)nullptr), "(null)    |");
    EXPECT_EQ(fmt("%.10s", (const char *)16), "(efault)");
    EXPECT_EQ(fmt("%.s", "abc"), "abc");
    EXPECT_EQ(fmt("%.2s", "abc"), "ab");
    EXPECT_EQ(fmt("%05s", "ab"), "   ab");
}

TEST(format, star_arguments)
{
    EXPECT_EQ(fmt("%*d|", -4, 1), "1   |");
    EXPECT_EQ(fmt("%*d|", 4, 1), "   1|");
    EXPECT_EQ(fmt("%.*s|", -1, "abc"), "|");
    EXPECT_EQ(fmt("%.*d|", 3, 7), "007|");
    EXPECT_EQ(fmt("%*.*s|", 5, 2, "abc"), "   ab|");
}

TEST(format, oversized_width_argument_warns_once_and_is_clamped)
{
    seam_log_clear();
    EXPECT_EQ(snprintf(nullptr, 0, "%*d", 10000000, 1), 8388607);
    EXPECT_NE(strstr(seam_log(), "field width 10000000 too large"), nullptr);
    seam_log_clear();
    EXPECT_EQ(snprintf(nullptr, 0, "%*d", 10000000, 1), 8388607);
    EXPECT_EQ(strstr(seam_log(), "too large"), nullptr) << "the warning is one-time";
    EXPECT_EQ(snprintf(nullptr, 0, "%*d", -10000000, 1), 8388607);
    EXPECT_EQ(snprintf(nullptr, 0, "%.*d", 40000, 1), 32767);
    EXPECT_EQ(snprintf(nullptr, 0, "%.*d", -40000, 1), 1);
    // A real buffer gets the padding up to its end and stays terminated.
    std::vector<char> big(9000000, 'x');
    EXPECT_EQ(snprintf(big.data(), big.size(), "%*d", 10000000, 7), 8388607);
    EXPECT_EQ(big[8388605], ' ');
    EXPECT_EQ(big[8388606], '7');
    EXPECT_EQ(big[8388607], '\0');
}

TEST(format, unsupported_conversions_stop_output)
{
    int n = 0;
    EXPECT_EQ(fmt("ab%ncd", &n), "ab");
    EXPECT_EQ(n, 0) << "%n never stores";
    EXPECT_EQ(fmt("x%fy", 1.0), "x");
    EXPECT_EQ(fmt("abc%"), "abc");
    EXPECT_EQ(fmt("%d%jd%d", 1, 2, 3), "1");
    EXPECT_EQ(fmt("%LLd", 1LL), "");
}

namespace {
int count_of(const char *hay, const char *needle)
{
    int n = 0;
    for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
        n++;
    return n;
}
} // namespace

// The warning flag is process-wide, so a fresh child process checks it.
TEST(formatDeathTest, unsupported_conversion_warns_once)
{
    EXPECT_EXIT(
        {
            seam_log_clear();
            char buf[8];
            snprintf(buf, sizeof(buf), "%e", 1.0);
            snprintf(buf, sizeof(buf), "%q", 1);
            bool ok = count_of(seam_log(), "Please remove unsupported %e in format string") == 1 &&
                      count_of(seam_log(), "Please remove") == 1;
            fflush(stdout);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(format, pointer_letters_are_consumed)
{
    EXPECT_EQ(fmt("[%pSx2]", (void *)0x1234), "[0x1234]");
    EXPECT_EQ(fmt("[%pQz9]", (void *)0x1234), "[(ptrval)]") << "unknown letters give the identifier";
    EXPECT_EQ(fmt("%p", (void *)nullptr), "00000000");
    EXPECT_EQ(fmt("%p", (void *)(intptr_t)-12), sizeof(void *) == 4 ? "fffffff4" : "fffffffffffffff4");
    EXPECT_EQ(fmt("%p", (void *)0x1000), "(ptrval)");
    // The placeholder always takes exactly 8 positions.
    EXPECT_EQ(fmt("%-10p|", (void *)0x1000), "(ptrval)|");
    EXPECT_EQ(fmt("%12p|", (void *)0x1000), "(ptrval)|");
    EXPECT_EQ(fmt("%px", (void *)0x1234), "00001234");
    EXPECT_EQ(fmt("%10px|", (void *)0x1234), "      1234|");
    EXPECT_EQ(fmt("%4px", (void *)0x12345), "12345");
    EXPECT_EQ(fmt("%p\xc3z.", (void *)0x1000), "(ptrval).") << "Latin-1 letters are skipped too";
}

TEST(format, number_to_decimal_str_right_aligns_without_terminator)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(number_to_decimal_str(buf, 3, 0, 3), 3);
    EXPECT_EQ(std::string(buf, 4), "  0x");
    EXPECT_EQ(number_to_decimal_str(buf, 3, 0, 4), 0);
    EXPECT_EQ(number_to_decimal_str(buf, 3, 1234, 0), 0);
    EXPECT_EQ(number_to_decimal_str(buf, 8, 1234567, 2), 7);
    EXPECT_EQ(std::string(buf, 7), "1234567");
}

// Where the conversions mean the same as C's, the two must agree (the
// differential fuzz target fuzz_vsnprintf_libc covers far more formats).
// The kernel deliberately differs on: %.0d of 0 (C prints nothing, the
// kernel "0"); %.d (C reads a precision of 0, the kernel none); %#x of 0
// (C "0", the kernel "0x0"); %#o with a precision (the kernel always adds
// its '0'); zero pad with a precision (C drops the zero flag); %s of null
// or of an error pointer; %n and floating point (the kernel stops); and 'l'
// is the machine word (32 bits on the target).
TEST(format, agrees_with_c_library_on_common_conversions)
{
    static const char *const int_formats[] = {
        "%d", "%i", "%u", "%x", "%X", "%o", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d",
        "%8.3x", "%-8.3x|", "%#x", "%#X", "%#o", "%#10x", "%#-10o|", "%+-7d|", "%hhd", "%hd",
        "%hhx", "%hu",
    };
    static const char *const ll_formats[] = {"%lld", "%llu", "%llx", "%llX", "%llo", "%20lld", "%-22llo|", "%#llx"};
    std::mt19937_64 rng(12345);
    std::vector<long long> values = {0, 1, -1, 7, 9, 10, 99, 100, INT_MAX, INT_MIN, UINT_MAX, LLONG_MAX, LLONG_MIN};
    for (int i = 0; i < 400; i++) {
        unsigned long long r = rng();
        values.push_back((long long)(r >> (r % 64)));
    }
    for (long long v : values) {
        for (const char *f : int_formats) {
            if ((int)v == 0 && strstr(f, "#"))
                continue;
            EXPECT_EQ(fmt(f, (int)v), ref(f, (int)v)) << f << " of " << (int)v;
        }
        for (const char *f : ll_formats) {
            if (v == 0 && strstr(f, "#"))
                continue;
            EXPECT_EQ(fmt(f, v), ref(f, v)) << f << " of " << v;
        }
    }
    static const char *const str_formats[] = {"%s", "%10s", "%-10s|", "%.2s", "%5.1s", "%-5.3s|", "%.0s"};
    for (const char *s : {"", "a", "hello", "hello world, long"})
        for (const char *f : str_formats)
            EXPECT_EQ(fmt(f, s), ref(f, s)) << f << " of " << s;
}

TEST(format, truncated_output_is_a_prefix_of_full_output)
{
    char full[128], cut[128];
    const char *f = "%s:%5d|%-6x|%#llo|%c";
    int n = snprintf(full, sizeof(full), f, "name", -42, 0xbeefu, 0777ULL, 'z');
    for (size_t size = 0; size <= (size_t)n + 1; size++) {
        memset(cut, 'Q', sizeof(cut));
        EXPECT_EQ(snprintf(cut, size, f, "name", -42, 0xbeefu, 0777ULL, 'z'), n);
        if (size) {
            EXPECT_EQ(std::string(cut), std::string(full, std::min(size - 1, (size_t)n)));
        }
        EXPECT_EQ(cut[size], 'Q') << "wrote past the buffer at size " << size;
    }
}

TEST(format, documented_differences_from_c_library)
{
    EXPECT_EQ(fmt("%.0d", 0), "0");
    EXPECT_EQ(ref("%.0d", 0), "");
    EXPECT_EQ(fmt("%.d", 5), "5");
    EXPECT_EQ(fmt("%#x", 0), "0x0");
    EXPECT_EQ(ref("%#x", 0), "0");
    EXPECT_EQ(fmt("%#.4o", 8), "00010");
    EXPECT_EQ(ref("%#.4o", 8), "0010");
    EXPECT_EQ(fmt("%08.3d", 7), "00000007");
    EXPECT_EQ(ref("%08.3d", 7), "     007");
}
