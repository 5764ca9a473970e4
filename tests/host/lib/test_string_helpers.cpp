// Escapes, unescapes, quotable copies and size strings.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/string_helpers.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
// Checks escaping, unescaping, quotable duplicates and size strings against exact text. esc builds
// its string from the returned length, so zero bytes survive, while size_str stops at the
// terminator. That length can exceed the buffer, so escaped input must stay short enough for its
// output to fit 128 bytes. The copy tests also use the seam to fail allocations and count live
// objects.
std::string esc(const char *src, size_t n, unsigned flags, const char *only = nullptr)
{
    char out[128];
    int len = string_escape_mem(src, n, out, sizeof(out), flags, only);
    return std::string(out, (size_t)len);
}

std::string size_str(u64 size, u64 blk, string_size_units units)
{
    char buf[16];
    string_get_size(size, blk, units, buf, sizeof(buf));
    return buf;
}
} // namespace

TEST(string_helpers, escape_classes)
{
    const char in[] = {'a', '\t', 0x01};
    EXPECT_EQ(esc(in, 3, ESC_ANY_NONPRINT), "a\\t\\001");
    EXPECT_EQ(esc(in, 3, ESC_HEX), "\\x61\\x09\\x01");
    EXPECT_EQ(esc(in, 3, ESC_NONPRINT), std::string(in, 3));
    // A null destination of size 0 only measures: 1 for 'a', 2 for the tab and 4 for the octal
    // form.
    EXPECT_EQ(string_escape_mem(in, 3, nullptr, 0, ESC_ANY_NONPRINT, nullptr), 7);
    EXPECT_EQ(esc("a\"b\"", 4, ESC_HEX, "\""), "a\\x22b\\x22");
    const char zero[] = {'\0', '\\', '\a', '\e', ' '};
    EXPECT_EQ(esc(zero, 5, ESC_ANY_NONPRINT), "\\0\\\\a\\e ") << "a backslash is printable";
    EXPECT_EQ(esc(zero, 5, ESC_ANY), "\\0\\\\\\a\\e\\040");
    EXPECT_EQ(esc("\xe9", 1, ESC_ANY_NONPRINT), "\xe9") << "Latin-1 letters are printable";
    // A small destination cuts the text but the result still measures it.
    char small[4];
    memset(small, 'z', sizeof(small));
    // Two tabs need four characters. The three that fit end in half an escape, and no terminator
    // is stored, so the last 'z' stays.
    EXPECT_EQ(string_escape_mem("\t\t", 2, small, 3, ESC_WHITESPACE, nullptr), 4);
    EXPECT_EQ(std::string(small, 4), "\\t\\z");
}

TEST(string_helpers, escape_ascii)
{
    char out[16];
    int n = string_escape_mem_ascii("\xe9\"a\\", 4, out, sizeof(out));
    EXPECT_EQ(std::string(out, (size_t)n), "\\xe9\\x22a\\x5c");
}

TEST(string_helpers, unescape_sequences)
{
    char src[] = "\\x41\\101\\n\\q";
    char dst[32];
    // The hex and the octal form both give 'A'. The unknown \q keeps both characters, so the
    // length is 1 + 1 + 1 + 2 = 5.
    EXPECT_EQ(string_unescape(src, dst, sizeof(dst), UNESC_ANY), 5);
    EXPECT_STREQ(dst, "AA\n\\q");
    char oct[] = "\\777";
    // Octal 777 is 511 and doesn't fit a byte, so only \77 (0x3f) is taken and the last 7 stays as
    // text.
    EXPECT_EQ(string_unescape(oct, dst, sizeof(dst), UNESC_OCTAL), 2);
    EXPECT_STREQ(dst, "\x3f" "7");
    char one[] = "abc";
    EXPECT_EQ(string_unescape(one, dst, 1, UNESC_ANY), 0);
    EXPECT_STREQ(dst, "");
    char special[] = "\\\"\\\\\\a\\e\\xg";
    EXPECT_EQ(string_unescape(special, dst, sizeof(dst), UNESC_ANY), 7);
    EXPECT_STREQ(dst, "\"\\\a\e\\xg");
    // Unlimited size unescapes in place.
    char inplace[] = "a\\tb";
    // This works in place because an unescaped sequence is never longer than its source.
    EXPECT_EQ(string_unescape(inplace, inplace, 0, UNESC_WHITESPACE), 3);
    EXPECT_STREQ(inplace, "a\tb");
    char trailing[] = "ab\\";
    EXPECT_EQ(string_unescape(trailing, dst, sizeof(dst), UNESC_ANY), 3);
    EXPECT_STREQ(dst, "ab\\");
}

TEST(string_helpers, quotable_copies)
{
    char *q = kstrdup_quotable("a\tb", GFP_KERNEL);
    EXPECT_STREQ(q, "a\\x09b");
    kfree(q);
    q = kstrdup_quotable("x\x01\"\\", GFP_KERNEL);
    EXPECT_STREQ(q, "x\x01\\x22\\x5c");
    kfree(q);
    EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
    seam_fail_allocations_after(0);
    EXPECT_EQ(kstrdup_quotable("a", GFP_KERNEL), nullptr);
    seam_fail_allocations_after(-1);
    char **arr = (char **)kmalloc(2 * sizeof(char *), GFP_KERNEL);
    arr[0] = kstrdup_quotable("a", GFP_KERNEL);
    arr[1] = kstrdup_quotable("b", GFP_KERNEL);
    long before = seam_live_objects();
    kfree_strarray(arr, 2);
    // Three objects go: the two strings and the array itself.
    EXPECT_EQ(seam_live_objects(), before - 3);
    kfree_strarray(nullptr, 5);
}

TEST(string_helpers, size_strings)
{
    EXPECT_EQ(size_str(1536, 1, SIZE_UNITS_1024), "1.50 KiB");
    EXPECT_EQ(size_str(1000, 1, SIZE_UNITS_1000), "1.00 kB");
    EXPECT_EQ(size_str(999, 1, SIZE_UNITS_1000), "999 B");
    EXPECT_EQ(size_str(2, 512, SIZE_UNITS_1000), "1.02 kB");
    // 999.999 kB rounds up to 1000 and stays in kB instead of moving on to 1.00 MB.
    EXPECT_EQ(size_str(999999, 1, SIZE_UNITS_1000), "1000 kB");
    EXPECT_EQ(size_str(0, 512, SIZE_UNITS_1000), "0 B");
    EXPECT_EQ(size_str(0, 512, SIZE_UNITS_1024), "0 B");
    EXPECT_EQ(size_str(5, 0, SIZE_UNITS_1024), "0 B");
    EXPECT_EQ(size_str(1, 1, SIZE_UNITS_1000), "1.00 B");
    EXPECT_EQ(size_str(~0ULL, 1, SIZE_UNITS_1000), "18.4 EB");
    // The product is about 3.4e38, beyond the last named unit.
    EXPECT_EQ(size_str(~0ULL, ~0ULL, SIZE_UNITS_1000), "340 UNK");
    EXPECT_EQ(size_str(12345, 1, SIZE_UNITS_1000), "12.3 kB");
    EXPECT_EQ(size_str(1ULL << 30, 1, SIZE_UNITS_1024), "1.00 GiB");
    char tiny[4];
    string_get_size(1536, 1, SIZE_UNITS_1024, tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "1.5");
}
