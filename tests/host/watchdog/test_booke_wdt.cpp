// The e500 watchdog's period arithmetic: seconds of a period, the period
// for a timeout, the register field, and the seconds the core is told.
#include <gtest/gtest.h>
#include "../../../drivers/watchdog/booke_wdt.h"

namespace {

TEST(booke_wdt, periods_for_a_50_mhz_time_base)
{
    constexpr u32 tb = 50000000;
    EXPECT_EQ(booke_wdt_period_to_sec(38, tb), 3u);
    EXPECT_EQ(booke_wdt_sec_to_period(3, tb), 38u);
    EXPECT_EQ(booke_wdt_sec_to_period(4, tb), 37u);
    EXPECT_EQ(booke_wdt_period_to_sec(37, tb), 6u);
    // Longer than the longest period: none.
    EXPECT_EQ(booke_wdt_sec_to_period(booke_wdt_period_to_sec(1, tb) + 1, tb), 0u);
}

TEST(booke_wdt, the_emulator_default_period_saturates_at_the_core_limit)
{
    constexpr u32 tb = 400000000;
    EXPECT_EQ(booke_wdt_period_to_sec(3, tb), (u64{1} << 61) / 160000000);
    EXPECT_EQ((u32)booke_wdt_period_to_sec(3, tb), 1526616919u); // what a plain 32-bit store would keep
    EXPECT_GT(booke_wdt_period_to_sec(3, tb), u64{0xffffffff});
    EXPECT_EQ(booke_wdt_stored_sec(booke_wdt_period_to_sec(3, tb), 4294967), 4294967u);
    EXPECT_EQ(booke_wdt_stored_sec(booke_wdt_period_to_sec(40, tb), 4294967), (u32)booke_wdt_period_to_sec(40, tb));
    // Every timeout the core accepts finds a period at least that long.
    for (u64 s : {u64{1}, u64{10}, u64{60}, u64{3600}, u64{4294967}}) {
        unsigned int p = booke_wdt_sec_to_period(s, tb);
        ASSERT_GT(p, 0u) << s;
        EXPECT_GE(booke_wdt_period_to_sec(p, tb), s);
        if (p < 63) {
            EXPECT_LT(booke_wdt_period_to_sec(p + 1, tb), s);
        }
    }
}

TEST(booke_wdt, period_field_splits_the_number)
{
    EXPECT_EQ(booke_wdt_period_field(0), 0u);
    EXPECT_EQ(booke_wdt_period_field(3), 0xc0000000u);
    EXPECT_EQ(booke_wdt_period_field(0x3c), 0x001e0000u);
    EXPECT_EQ(booke_wdt_period_field(38), (2u << 30) | (36u << 15));
}

} // namespace
