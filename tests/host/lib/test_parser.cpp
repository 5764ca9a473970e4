// Option patterns and wild cards.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/parser.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
// These are the values match_token returns for the patterns below. OPT_ERR belongs to the null
// pattern that ends the table, and is the answer when no pattern matches.
enum { OPT_UID, OPT_MODE, OPT_SIZE, OPT_PCT, OPT_PAIR, OPT_FOUR, OPT_SHORT, OPT_ERR };
const option_token_pattern tokens[] = {
    {OPT_UID, "uid=%u"},
    {OPT_MODE, "mode=%o"},
    {OPT_SIZE, "size=%s"},
    {OPT_PCT, "%%"},
    {OPT_PAIR, "pair=%d:%x"},
    {OPT_FOUR, "four=%d,%d,%d,%d"},
    {OPT_SHORT, "%2s"},
    {OPT_ERR, nullptr},
};

// The text is copied into the caller's string because match_token takes a writable buffer and the
// captured arguments point into it. The string must outlive any use of args, and the next call
// with the same string invalidates earlier captures.
int match(const char *text, option_substring *args, std::string *buf)
{
    *buf = text;
    return match_token(buf->data(), tokens, args);
}

// The end pointer is exclusive: for "uid=1000" the capture runs from offset 4 to offset 8.
std::string sub(const option_substring &s) { return std::string(s.from, s.to); }
} // namespace

TEST(parser, match_token_captures_arguments)
{
    option_substring args[MAX_OPT_ARGS];
    std::string b;
    int v = 0;
    EXPECT_EQ(match("uid=1000", args, &b), OPT_UID);
    EXPECT_EQ(match_int(&args[0], &v), 0);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(match("uid=abc", args, &b), OPT_ERR);
    EXPECT_EQ(match("mode=0755", args, &b), OPT_MODE);
    EXPECT_EQ(sub(args[0]), "0755");
    EXPECT_EQ(match_octal(&args[0], &v), 0);
    EXPECT_EQ(v, 0755);
    // %o stops at the 8, which is no octal digit, so one character is left over and the match
    // fails.
    EXPECT_EQ(match("mode=0758", args, &b), OPT_ERR) << "the %o must reach the end";
    // %s needs at least one character.
    EXPECT_EQ(match("size=", args, &b), OPT_ERR);
    EXPECT_EQ(match("size=12k", args, &b), OPT_SIZE);
    EXPECT_EQ(sub(args[0]), "12k");
    EXPECT_EQ(match("%", args, &b), OPT_PCT);
    EXPECT_EQ(match("pair=-3:ff", args, &b), OPT_PAIR);
    EXPECT_EQ(match_int(&args[0], &v), 0);
    EXPECT_EQ(v, -3);
    EXPECT_EQ(match_hex(&args[1], &v), 0);
    EXPECT_EQ(v, 255);
    EXPECT_EQ(match("four=1,2,3,4", args, &b), OPT_ERR) << "a fourth conversion never matches";
    EXPECT_EQ(match("ab", args, &b), OPT_SHORT);
    EXPECT_EQ(match("abcdef", args, &b), OPT_ERR) << "%2s takes two and the string must end";
    EXPECT_EQ(match("uid=1000x", args, &b), OPT_ERR);
}

TEST(parser, number_matchers_convert_copies)
{
    // The substrings are cut from this one buffer: s is all six characters, hex the first four
    // ("0x1f", 31) and none the last two ("zz").
    char text[] = "0x1fzz";
    option_substring s = {text, text + 6};
    int v = 0;
    EXPECT_EQ(match_int(&s, &v), 0) << "trailing characters are ignored";
    EXPECT_EQ(v, 31);
    option_substring none = {text + 4, text + 6};
    // A known value shows that a failed conversion leaves the result untouched.
    v = 5;
    EXPECT_EQ(match_int(&none, &v), -EINVAL);
    EXPECT_EQ(v, 5);
    u64 u = 0;
    option_substring hex = {text, text + 4};
    EXPECT_EQ(match_u64(&hex, &u), 0);
    EXPECT_EQ(u, 31u);
    EXPECT_EQ(match_u64(&s, &u), -EINVAL) << "match_u64 is strict";
    // Even match_int allocates, since it converts a terminated copy of the substring, so it can
    // fail with -ENOMEM.
    seam_fail_allocations_after(0);
    EXPECT_EQ(match_int(&s, &v), -ENOMEM);
    EXPECT_EQ(match_strdup(&s), nullptr);
    seam_fail_allocations_after(-1);
    char *dup = match_strdup(&hex);
    EXPECT_STREQ(dup, "0x1f");
    kfree(dup);
    char small[3];
    // The return value is the full source length, 6, although only two characters and the
    // terminator fit.
    EXPECT_EQ(match_strlcpy(small, &s, sizeof(small)), 6u);
    EXPECT_STREQ(small, "0x");
}

TEST(parser, wildcards)
{
    struct {
        const char *pattern, *str;
        bool match;
    } cases[] = {
        {"a*c", "abc", true}, {"a*c", "ac", true}, {"a*c", "abbbc", true}, {"a?c", "ac", false},
        {"*", "", true}, {"ab*", "ab", true}, {"a?c", "abc", true}, {"a*c", "abd", false},
        {"*.ko", "mod.ko", true}, {"*b*d", "abcbd", true}, {"abc", "ab", false}, {"", "", true},
        {"a*b*c", "aXbYbZc", true}, {"a**", "a", false} /* only one trailing star is skipped */,
    };
    // One star may stand for nothing, as "ab*" against "ab" shows, while a question mark must
    // consume exactly one character.
    for (auto &c : cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " vs " << c.str;
}
