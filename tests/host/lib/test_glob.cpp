// Wildcard matching.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/glob.h>

// Runs a table of patterns against texts; a match must cover the whole text.
TEST(glob, patterns_against_texts)
{
    // A ] placed first in a class is a member, an unclosed [ is an ordinary character, and a final
    // - stands for itself. Ranges compare bytes as unsigned: \xe5 lies between \xe0 and \xf0.
    // "*abc" on "abababc" needs the star to retry after a partial match.
    static const struct {
        const char *pat, *str;
        bool match;
    } cases[] = {
        {"*.c", "a/b.c", true},   {"a?c", "ac", false},      {"a?c", "abc", true},     {"[!a-c]x", "dx", true},
        {"[!a-c]x", "bx", false}, {"[]]", "]", true},        {"[]a]", "a", true},      {"a[b", "a[b", true},
        {"a[b-", "a[b-", true},   {"\\*", "*", true},        {"\\*", "a", false},      {"*a", "bbb", false},
        {"*a", "bba", true},      {"", "", true},            {"", "a", false},         {"*", "", true},
        {"?", "", false},         {"[!a]", "", false},       {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
        {"[a-]", "-", true},      {"[a-]", "a", true},       {"[\xe0-\xf0]", "\xe5", true}, {"[\xe0-\xf0]", "e", false},
        {"*abc", "abababc", true}, {"a**b", "ab", true},     {"abc", "abcd", false},   {"abcd", "abc", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}
