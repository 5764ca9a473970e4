// Reciprocal division against plain division.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/string.h>
#include <morvu/reciprocal_div.h>

// Checks division by multiply and shift against the plain operator. A record is computed once per
// divisor and then serves any number of dividends; the basic form has its own divide function,
// while the advanced form leaves the multiply and shift to its user.
TEST(reciprocal_div, documented_record_for_eight)
{
    // Eight is a power of two, so the two shifts, 1 and 2, do all the work: 100 >> 3 is 12.
    reciprocal_record r = reciprocal_value(8);
    EXPECT_EQ(r.m, 1u);
    EXPECT_EQ(r.sh1, 1);
    EXPECT_EQ(r.sh2, 2);
    EXPECT_EQ(reciprocal_divide(100, r), 12u);
    r = reciprocal_value(1);
    EXPECT_EQ(r.sh1, 0);
    EXPECT_EQ(r.sh2, 0);
}

TEST(reciprocal_div, every_divisor_to_65536_divides_exactly)
{
    // At the last divisor 65535 * d + d - 1 is exactly 0xffffffff, so the products below never
    // wrap.
    for (u32 d = 1; d <= 65536; d++) {
        reciprocal_record r = reciprocal_value(d);
        // Around the multiples where rounding would show, and the extremes.
        const u32 as[] = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 65535 * d, 65535 * d + d - 1,
                          0x7fffffff, 0x80000000u, 0xfffffffeu, 0xffffffffu, (0xffffffffu / d) * d,
                          (0xffffffffu / d) * d - 1};
        for (u32 a : as)
            ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << "/" << d;
    }
}

TEST(reciprocal_div, advanced_record)
{
    // 7 at full precision needs a 33-bit multiplier; 3 does not.
    reciprocal_adv_record r = reciprocal_value_adv(7, 32);
    EXPECT_EQ(r.exp, 3);
    // The full multiplier is 0x124924925, 2^35 / 7 rounded up; m keeps the low 32 bits and this
    // flag stands for the bit above them.
    EXPECT_TRUE(r.is_wide_m);
    EXPECT_EQ(r.sh, 3);
    EXPECT_EQ(r.m, 0x24924925u);
    r = reciprocal_value_adv(3, 32);
    EXPECT_FALSE(r.is_wide_m);
    // This is 2^33 / 3 rounded up, which fits 32 bits and goes with a shift of 32 + 1.
    EXPECT_EQ(r.m, 0xaaaaaaabu);
    EXPECT_EQ(r.sh, 1);
    // (a * m) >> (32 + sh) divides for 32-bit a.
    for (u32 a : {0u, 1u, 2u, 3u, 1000u, 0xfffffffeu, 0xffffffffu})
        EXPECT_EQ((u32)(((u64)a * r.m) >> (32 + r.sh)), a / 3) << a;

    seam_log_clear();
    reciprocal_value_adv(0x80000001u, 32);
    EXPECT_NE(strstr(seam_log(), "ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"),
              nullptr)
        << seam_log();
    EXPECT_EQ(strstr(seam_log(), "cut here"), nullptr);
}
