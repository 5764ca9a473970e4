// Magic SysRq: the help line, the log-level keys, the enable groups of the
// checked entry, key registration and the trigger file's write.
#include "support/tty_fixture.h"
#include <morvu/sysrq.h>
#include <morvu/printk.h>
#include <string>

const char *seam_log();
void seam_log_clear();

namespace {

// Counts the calls of other_op's handler; SetUp and the table test reset it.
int runs;
void count_run(int) { runs++; }
// The last field is the enable group: a mask of 0x8 allows this action, while 0x10 shares no bit
// with it and refuses it.
constexpr sysrq_action other_op = {count_run, "other(#)", "Other", 0x8};

// The log level and the enable settings are global, so they are reset on both sides of a test. A
// test may leave SysRq switched off without affecting the next one.
class SysrqTest : public ::testing::Test {
protected:
    int saved_level = 0;
    void SetUp() override
    {
        saved_level = console_loglevel;
        seam_log_clear();
        sysrq_toggle_support(1);
        sysrq_always_enabled = 0;
        runs = 0;
    }
    void TearDown() override
    {
        console_loglevel = saved_level;
        sysrq_toggle_support(1);
        sysrq_always_enabled = 0;
    }
};

TEST_F(SysrqTest, unfilled_keys_print_each_help_text_once)
{
    // Three ways to have no action: 'h' and 'S' have slots that are not filled, and '#' has no
    // slot at all. The ten log-level digits share one help text, which must appear once as
    // loglevel(0-9).
    for (int key : {'h', 'S', '#'}) {
        seam_log_clear();
        sysrq_dispatch(key, false);
        std::string log = seam_log();
        EXPECT_NE(log.find("sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
                           "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) show-memory-usage(m) "
                           "nice-all-RT-tasks(n) show-registers(p) show-all-timers(q) sync(s) show-task-states(t) "
                           "unmount(u) show-blocked-tasks(w) \n"),
                  std::string::npos)
            << char(key) << ": " << log;
    }
}

TEST_F(SysrqTest, loglevel_key_logs_and_leaves_the_level_set)
{
    // Starts from a level other than 5, so the final check can pass only if the key changed it.
    console_loglevel = 4;
    sysrq_dispatch('5', false);
    std::string log = seam_log();
    EXPECT_NE(log.find("sysrq: Changing Loglevel"), std::string::npos) << log;
    EXPECT_NE(log.find("sysrq: Loglevel set to 5"), std::string::npos) << log;
    EXPECT_EQ(console_loglevel, 5);
}

TEST_F(SysrqTest, checked_entry_follows_the_enable_groups)
{
    ASSERT_EQ(register_sysrq_key('x', &other_op), 0);
    // The member named runs is the expected outcome; the plain runs used in the loop is the global
    // counter.
    struct {
        int value;
        bool always;
        bool runs;
        bool refused_line;
    } cases[] = {
        {1, false, true, false},      // everything allowed
        {0x8, false, true, false},    // its group
        {0x10, false, false, true},   // another group: refused with a line
        {0, false, false, false},     // off: nothing at all
        {0, true, true, false},       // always enabled wins
    };
    for (const auto &c : cases) {
        sysrq_toggle_support(c.value);
        sysrq_always_enabled = c.always;
        runs = 0;
        seam_log_clear();
        handle_sysrq('x');
        std::string log = seam_log();
        EXPECT_EQ(runs, c.runs ? 1 : 0) << c.value;
        EXPECT_EQ(log.find("sysrq: This sysrq operation is disabled.") != std::string::npos, c.refused_line)
            << c.value << log;
        // The always-enabled switch makes the reported mask 1, whatever value was set.
        EXPECT_EQ(sysrq_mask(), c.always ? 1 : c.value);
    }
    // The trigger path skips the check.
    sysrq_toggle_support(0);
    sysrq_always_enabled = 0;
    runs = 0;
    // Called directly, the dispatcher runs the action even with the mask at 0. Only handle_sysrq
    // applied the mask in the table above.
    sysrq_dispatch('x', false);
    EXPECT_EQ(runs, 1);
    // The key table outlives the test, so 'x' has to be given back.
    EXPECT_EQ(unregister_sysrq_key('x', &other_op), 0);
}

TEST_F(SysrqTest, registration_is_compare_and_replace)
{
    EXPECT_EQ(register_sysrq_key('0', &other_op), -1) << "taken by the log-level record";
    EXPECT_EQ(register_sysrq_key('#', &other_op), 0) << "no slot: nothing stored";
    EXPECT_EQ(unregister_sysrq_key('#', &other_op), -1);
    // A key without a slot counts as holding null: removing other_op does not match, but removing
    // null does.
    EXPECT_EQ(unregister_sysrq_key('#', nullptr), 0);
    EXPECT_EQ(unregister_sysrq_key('b', &other_op), -1) << "'b' stays the reboot key";
    seam_log_clear();
    sysrq_dispatch('#', false);
    EXPECT_NE(std::string(seam_log()).find("HELP"), std::string::npos);
    EXPECT_EQ(runs, 0);
}

TEST_F(SysrqTest, key_slots)
{
    // Digits take slots 0 to 9, lower case 10 to 35 and upper case 36 to 61, so 'z' is 10 + 25 =
    // 35.
    EXPECT_EQ(sysrq_key_slot('0'), 0);
    EXPECT_EQ(sysrq_key_slot('z'), 35);
    EXPECT_EQ(sysrq_key_slot('A'), 36);
    EXPECT_EQ(sysrq_key_slot('Z'), 61);
    EXPECT_EQ(sysrq_key_slot('#'), -1);
    // The key must not be cut to one byte first, or this value would pass for 'a' and give slot
    // 10.
    EXPECT_EQ(sysrq_key_slot(0x100 + 'a'), -1);
}

} // namespace
