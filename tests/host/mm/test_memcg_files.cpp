// The memory controller's file texts: limit values written with white
// space, suffixes and "max", read back as bytes or "max", and the
// oom.group switch.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include <morvu/errno.h>
#include <morvu/memcontrol.h>
#include <string.h>

namespace {

// Byte values are rounded down to whole pages of 4096: 4095 gives 0, 4097 gives 1 and 64M gives
// 16384. 16T would be 2^32 pages, above the largest count of 2^31 - 1, so it is capped and not
// refused.
TEST(memcg_files, limit_text_strips_blanks_and_keeps_old_value_on_error)
{
    static const struct {
        const char *text;
        int ret;
        unsigned long pages;
    } cases[] = {
        {"max", 0, PAGE_COUNTER_MAX},
        {"  max\n", 0, PAGE_COUNTER_MAX},
        {"\t64M\n", 0, 16384},
        {"4095", 0, 0},
        {"4097 ", 0, 1},
        {"1G", 0, 262144},
        {"16T", 0, PAGE_COUNTER_MAX}, // saturates
        {"Max", -EINVAL, 77},
        {"max max", -EINVAL, 77},
        {"12x", -EINVAL, 77},
        {"   ", -EINVAL, 77},
        {"-1", -EINVAL, 77},
    };
    for (const auto &c : cases) {
        char buf[32];
        strcpy(buf, c.text);
        // A value that no good row yields, so the error rows prove that the output was left alone.
        unsigned long pages = 77;
        EXPECT_EQ(memcg_limit_text_parse(buf, &pages), c.ret) << '"' << c.text << '"';
        EXPECT_EQ(pages, c.pages) << '"' << c.text << '"';
    }
}

TEST(memcg_files, limit_text_prints_bytes_in_64_bits_and_max_for_no_limit)
{
    // The last row is 2147483646 * 4096, a product far beyond 32 bits. It is one page below the
    // no-limit value, so it must still print as a number.
    static const struct {
        unsigned long pages;
        const char *text;
    } cases[] = {
        {0, "0\n"},
        {1, "4096\n"},
        {PAGE_COUNTER_MAX, "max\n"},
        {PAGE_COUNTER_MAX - 1, "8796093014016\n"},
    };
    for (const auto &c : cases) {
        char buf[24];
        memcg_limit_text_format(buf, sizeof(buf), c.pages);
        EXPECT_STREQ(buf, c.text);
        // What is printed parses back to the same setting.
        unsigned long back = 0;
        EXPECT_EQ(memcg_limit_text_parse(buf, &back), 0);
        // The round trip is exact because whole pages are printed, so rounding down on the way
        // back loses nothing.
        EXPECT_EQ(back, c.pages);
    }
}

// The number may be written in hexadecimal or with a leading zero, and blanks around it are
// dropped.
TEST(memcg_files, oom_group_takes_only_zero_or_one)
{
    static const struct {
        const char *text;
        int ret;
        bool on;
    } cases[] = {
        {"1\n", 0, true}, {" 0 ", 0, false}, {"0x1", 0, true}, {"01", 0, true},
        {"2", -EINVAL, true}, {"-1", -EINVAL, true}, {"yes", -EINVAL, true}, {"", -EINVAL, true},
    };
    for (const auto &c : cases) {
        char buf[16];
        strcpy(buf, c.text);
        // Starts as true, so a refused text that cleared the switch would be noticed; " 0 " is the
        // row that must change it.
        bool on = true;
        EXPECT_EQ(memcg_oom_group_parse(buf, &on), c.ret) << '"' << c.text << '"';
        EXPECT_EQ(on, c.on) << '"' << c.text << '"';
    }
}

} // namespace
