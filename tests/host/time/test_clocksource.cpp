// Clock sources: the conversion factors and limits worked out from a
// frequency, selection by rating and by name, and the clocksource0 files.
#include <gtest/gtest.h>
#include <string>
#include "time/time_world.h"

namespace {
struct factor_case {
    const char *what;
    u64 mask;
    u32 freq;
    u32 mult, shift;
    u64 max_cycles, max_idle_ns;
};

// The 400 MHz time base, and a 32-bit 1 MHz counter: the 600-second cap
// on sec applies only to counters wider than 32 bits (4294 s here).
const factor_case factor_cases[] = {
    {"timebase 400 MHz", ~0ULL, 400000000, 0x2800000, 24, 0x5c4093a7d1ULL, 440795210635ULL},
    {"32-bit 1 MHz", 0xffffffffULL, 1000000, 0x7d000000, 21, 0xffffffffULL, 1911260446275ULL},
};

TEST(clocksource, factors_from_frequency)
{
    for (const auto &c : factor_cases) {
        clock_source cs;
        memset(&cs, 0, sizeof(cs));
        cs.mask = c.mask;
        cs.name = c.what;
        __clocksource_update_freq_scale(&cs, 1, c.freq);
        EXPECT_EQ(cs.mult, c.mult) << c.what;
        EXPECT_EQ(cs.shift, c.shift) << c.what;
        EXPECT_EQ(cs.maxadj, (u32)((u64)c.mult * 11 / 100)) << c.what;
        EXPECT_EQ(cs.max_cycles, c.max_cycles) << c.what;
        EXPECT_EQ(cs.max_idle_ns, c.max_idle_ns) << c.what;
        EXPECT_EQ(cs.uncertainty_margin, 200000u) << c.what;
    }
}

TEST(clocksource, jiffies_clock_limits_and_message)
{
    seam_log_clear();
    clock_source *j = clocksource_fallback();
    clock_source copy = *j;
    INIT_LIST_HEAD(&copy.list);
    __clocksource_update_freq_scale(&copy, 1, 0);
    EXPECT_EQ(copy.mult, 2560000000u) << "preset factors are kept";
    EXPECT_EQ(copy.max_cycles, 0xffffffffULL);
    EXPECT_EQ(copy.max_idle_ns, 19112604462750000ULL);
    EXPECT_NE(std::string(seam_log()).find(
                  "clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 19112604462750000 ns"),
              std::string::npos);
}

TEST(clocksource, calc_mult_shift_keeps_the_product_in_64_bits)
{
    // ns to ticks of a 100 MHz device over 42 s, and ticks to ns of the
    // 400 MHz time base over 600 s.
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 1000000000, 100000000, 42);
    EXPECT_EQ(mult, 214748365u);
    EXPECT_EQ(shift, 31u);
    clocks_calc_mult_shift(&mult, &shift, 400000000, 1000000000, 600);
    EXPECT_EQ(mult, 0x2800000u);
    EXPECT_EQ(shift, 24u);
}

TEST(clocksource, boot_switches_to_timebase_and_reads_it_back)
{
    in_child([]() -> const char * {
        seam_log_clear();
        tw::boot();
        std::string log = seam_log();
        TW_EXPECT(log.find("clocksource: timebase mult[") == std::string::npos); // the architecture prints that
        TW_EXPECT(log.find("clocksource: Switched to clocksource timebase\n") != std::string::npos);
        char buf[4096];
        TW_EXPECT_EQ(current_clocksource_show(buf), 9);
        TW_EXPECT(tw::streq(buf, "timebase\n"));
        // Before high resolution: every clock source is offered.
        TW_EXPECT_EQ(available_clocksource_show(buf), 18);
        TW_EXPECT(tw::streq(buf, "timebase jiffies \n"));
        return nullptr;
    });
}

TEST(clocksource, equal_rating_keeps_the_first_selected)
{
    in_child([]() -> const char * {
        tw::boot();
        clock_source other = tw::timebase;
        other.name = "other";
        INIT_LIST_HEAD(&other.list);
        __clocksource_register_scale(&other, 1, tw::TB_FREQ);
        char buf[4096];
        current_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "timebase\n"));
        available_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "timebase other jiffies \n"));
        clocksource_change_rating(&other, 401);
        current_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "other\n"));
        return nullptr;
    });
}

TEST(clocksource, one_shot_mode_limits_the_choice)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(10000000); // the first tick switches to high resolution
        TW_EXPECT(tick_in_oneshot_mode());
        char buf[4096];
        TW_EXPECT_EQ(available_clocksource_show(buf), 10);
        TW_EXPECT(tw::streq(buf, "timebase \n"));

        seam_log_clear();
        TW_EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
        TW_EXPECT(std::string(seam_log()).find("clocksource: Override clocksource jiffies is not currently HRT "
                                               "compatible - deferring\n") != std::string::npos);
        current_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "timebase\n"));

        TW_EXPECT_EQ(unbind_clocksource_store("timebase", 8), -16);
        TW_EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -19);
        // A detached clock source unbinds.
        TW_EXPECT_EQ(unbind_clocksource_store("jiffies\n", 8), 8);
        available_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "timebase \n"));
        return nullptr;
    });
}

TEST(clocksource, written_names_are_1_to_31_bytes)
{
    in_child([]() -> const char * {
        tw::boot();
        const char name32[] = "abcdefghijklmnopqrstuvwxyz012345";
        TW_EXPECT_EQ(current_clocksource_store(name32, 32), -22);
        TW_EXPECT_EQ(current_clocksource_store("", 0), -22);
        TW_EXPECT_EQ(unbind_clocksource_store(name32, 32), -22);
        TW_EXPECT_EQ(unbind_clocksource_store("", 0), -22);
        // 31 bytes is a name (no such clock source: nothing changes).
        TW_EXPECT_EQ(current_clocksource_store(name32, 31), 31);
        char buf[4096];
        current_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "timebase\n"));
        // Naming jiffies switches to it while the tick is periodic.
        TW_EXPECT_EQ(current_clocksource_store("jiffies", 7), 7);
        current_clocksource_show(buf);
        TW_EXPECT(tw::streq(buf, "jiffies\n"));
        return nullptr;
    });
}
} // namespace
