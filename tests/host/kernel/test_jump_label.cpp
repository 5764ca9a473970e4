// Run-time switches: enable, disable and counting, and the warning for a
// change made before the switch machinery is ready.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/jump_label.h>

namespace {
// Counts the warnings in the captured log, which the tests use together with the key's count to
// check each change. A guard object sets the global ready flag for the length of one test, and the
// log is cleared before the calls whose messages matter.
int warnings()
{
    std::string log = seam_log();
    int n = 0;
    for (size_t pos = 0; (pos = log.find("WARNING:", pos)) != std::string::npos; pos++)
        n++;
    return n;
}

struct ready_switches {
    // The member initializer runs before the constructor body, so this holds the old flag value,
    // and the destructor puts it back even when an assertion leaves the test early.
    bool saved = static_key_initialized;
    ready_switches(bool ready) { static_key_initialized = ready; }
    ~ready_switches() { static_key_initialized = saved; }
};
} // namespace

TEST(jump_label, enable_and_disable_set_the_count_to_one_and_zero)
{
    ready_switches ready(true);
    static_key off = STATIC_KEY_INIT_FALSE, on = STATIC_KEY_INIT_TRUE;
    seam_log_clear();
    EXPECT_FALSE(static_key_enabled(&off));
    EXPECT_TRUE(static_key_enabled(&on));
    static_key_enable(&off);
    // Enabling twice must still give 1, not 2: unlike the counted calls, enable and disable set a
    // state.
    static_key_enable(&off);
    EXPECT_EQ(static_key_count(&off), 1);
    static_key_disable(&on);
    static_key_disable(&on);
    EXPECT_EQ(static_key_count(&on), 0);
    EXPECT_EQ(warnings(), 0) << seam_log();
}

TEST(jump_label, counted_switch_stays_on_until_the_last_decrement)
{
    ready_switches ready(true);
    static_key k = STATIC_KEY_INIT_FALSE;
    static_key_slow_inc(&k);
    static_key_slow_inc(&k);
    static_key_slow_dec(&k);
    // Two increments and one decrement leave a count of 1, which is still on.
    EXPECT_TRUE(static_key_enabled(&k));
    static_key_slow_dec(&k);
    EXPECT_FALSE(static_key_enabled(&k));
}

TEST(jump_label, count_above_one_is_left_alone_with_one_warning)
{
    ready_switches ready(true);
    static_key k = STATIC_KEY_INIT_FALSE;
    // Two increments bring the count to 2, a value that neither disable nor enable may overwrite.
    static_key_slow_inc(&k);
    static_key_slow_inc(&k);
    seam_log_clear();
    static_key_disable(&k);
    static_key_disable(&k);
    static_key_enable(&k);
    EXPECT_EQ(static_key_count(&k), 2);
    // One warning per call site: the disable's, then the enable's.
    EXPECT_EQ(warnings(), 2) << seam_log();
}

TEST(jump_label, change_before_the_machinery_is_ready_warns_and_still_happens)
{
    ready_switches ready(false);
    static_key k = STATIC_KEY_INIT_TRUE;
    seam_log_clear();
    static_key_disable(&k);
    EXPECT_FALSE(static_key_enabled(&k));
    EXPECT_NE(std::string(seam_log()).find("static_key_disable(): static key '0x"), std::string::npos)
        << seam_log();
    EXPECT_NE(std::string(seam_log()).find("' used before call to jump_label_init()"), std::string::npos);
    // Clearing here makes sure the next search can only match the message from the increment.
    seam_log_clear();
    static_key_slow_inc(&k);
    EXPECT_NE(std::string(seam_log()).find("static_key_slow_inc(): static key"), std::string::npos);
    EXPECT_TRUE(static_key_enabled(&k));
}
