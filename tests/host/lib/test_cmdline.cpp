// Boot-option number lists, sizes, comma lists and the command-line splitter.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include <morvu/parser.h>

namespace {
// Here n is the array length including slot 0, which receives the count, so at most n - 1 numbers
// fit. The four extra slots keep their -99 marker, and the first of them is checked for an
// overrun.
std::vector<int> options(const char *text, int n, int *count)
{
    std::vector<int> ints(n + 4, -99);
    get_options(text, n, ints.data());
    *count = ints[0];
    EXPECT_EQ(ints[n], -99) << "never writes past the array";
    return std::vector<int>(ints.begin() + 1, ints.begin() + 1 + ints[0]);
}
} // namespace

TEST(cmdline, get_options_expands_ranges_within_room)
{
    int count;
    EXPECT_EQ(options("1,3-5,9", 10, &count), (std::vector<int>{1, 3, 4, 5, 9}));
    EXPECT_EQ(count, 5);
    // A descending range adds nothing, and a range too long for the array is cut short: 1-10 with
    // three slots keeps 1 and 2.
    EXPECT_EQ(options("5-3", 10, &count), (std::vector<int>{}));
    EXPECT_EQ(options("1-10", 3, &count), (std::vector<int>{1, 2}));
    EXPECT_EQ(options("1-2", 3, &count), (std::vector<int>{1, 2}));
    EXPECT_EQ(options("7-7,8", 5, &count), (std::vector<int>{7, 8}));
    EXPECT_EQ(options("1,2,3,4,5", 3, &count), (std::vector<int>{1, 2}));
    EXPECT_EQ(options("", 4, &count), (std::vector<int>{}));
    EXPECT_EQ(options("4 5", 4, &count), (std::vector<int>{4}));
    const char *s = "1,2x";
    int ints[5];
    // The return value points at the first character that was not consumed.
    EXPECT_STREQ(get_options(s, 5, ints), "x");
}

TEST(cmdline, get_option_results)
{
    char text[] = "12x";
    char *p = text;
    int v = 0;
    // The result tells what followed the number: 1 for neither separator, 2 for a comma, which is
    // skipped, and 3 for a hyphen, which is left in place. With no number it is 0, the value
    // becomes 0 and the pointer stays put.
    EXPECT_EQ(get_option(&p, &v), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(*p, 'x');
    char list[] = "3,4-";
    p = list;
    EXPECT_EQ(get_option(&p, &v), 2);
    EXPECT_EQ(*p, '4');
    EXPECT_EQ(get_option(&p, &v), 3);
    EXPECT_EQ(*p, '-');
    char none[] = "x";
    p = none;
    EXPECT_EQ(get_option(&p, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(p, none);
    p = nullptr;
    EXPECT_EQ(get_option(&p, &v), 0);
}

TEST(cmdline, memparse_suffixes)
{
    // The end column shows whether the suffix was consumed: Q is unknown and stays. 16E is 16 *
    // 2^60 = 2^64, which wraps to 0. The leading zero in 010k means octal, so it is 8 * 1024.
    struct {
        const char *text;
        unsigned long long value;
        size_t end;
    } cases[] = {
        {"64K", 65536, 3}, {"1G", 1ULL << 30, 2}, {"0x10M", 16ULL << 20, 5}, {"12Q", 12, 2},
        {"2t", 2ULL << 40, 2}, {"1p", 1ULL << 50, 2}, {"3E", 3ULL << 60, 2}, {"16E", 0, 3},
        {"010k", 8 << 10, 4}, {"", 0, 0},
    };
    for (auto &c : cases) {
        char *end;
        EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
        EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
    }
    EXPECT_EQ(memparse("4k", nullptr), 4096u);
}

TEST(cmdline, option_list_contains_whole_elements)
{
    // The search must go on past abcd, which only starts with the wanted name.
    EXPECT_TRUE(option_list_contains("x,abcd,abc", "abc"));
    EXPECT_FALSE(option_list_contains("x,abcd", "abc"));
    EXPECT_FALSE(option_list_contains("", "abc"));
    EXPECT_TRUE(option_list_contains("abc", "abc"));
    EXPECT_TRUE(option_list_contains("abc,x", "abc"));
    EXPECT_FALSE(option_list_contains("xabc", "abc"));
}

TEST(cmdline, split_next_arg_handles_quotes)
{
    // The splitter works in place, so the text must be a writable array, and param and val point
    // into it. The blanks after the argument are skipped too.
    char line[] = "foo=\"a b\"  bar";
    char *param, *val;
    char *next = cmdline_split_next_arg(line, &param, &val);
    EXPECT_STREQ(param, "foo");
    EXPECT_STREQ(val, "a b");
    EXPECT_STREQ(next, "bar");
    next = cmdline_split_next_arg(next, &param, &val);
    EXPECT_STREQ(param, "bar");
    EXPECT_EQ(val, nullptr);
    // The end of the line is an empty string, not a null pointer.
    EXPECT_STREQ(next, "");

    char eq[] = "=\"x\" y";
    next = cmdline_split_next_arg(eq, &param, &val);
    // A leading equals sign does not separate a name from a value, so the whole word is the
    // parameter and keeps its quotes.
    EXPECT_STREQ(param, "=\"x\"");
    EXPECT_EQ(val, nullptr);
    EXPECT_STREQ(next, "y");

    // A quote around the whole argument protects the blank but not the equals sign. Both quotes
    // are dropped, and a tab ends the argument as a space does.
    char quoted[] = "\"a=b c\"\tz";
    next = cmdline_split_next_arg(quoted, &param, &val);
    EXPECT_STREQ(param, "a");
    EXPECT_STREQ(val, "b c");
    EXPECT_STREQ(next, "z");

    char plain[] = "console=ttyS0,115200 root=/dev/ram";
    next = cmdline_split_next_arg(plain, &param, &val);
    EXPECT_STREQ(param, "console");
    EXPECT_STREQ(val, "ttyS0,115200");
    EXPECT_STREQ(next, "root=/dev/ram");
}
