// The boot-option parses: early options, the option table, the arguments
// and environment of process 1, "--", and the start-up call runner.
#include <cstdlib>
#include <string>
#include <cerrno>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/printk.h>

// The log keeps growing until it is cleared, so a test that checks for absent text has to clear it
// first.
static bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>

bool static_key_initialized;

namespace {

int console_hits;
std::string console_value;
int test_early_console(char *v)
{
    console_hits++;
    // Keeps a missing value apart from an empty one.
    console_value = v ? v : "(null)";
    return 0;
}
int test_early_flag(char *) { return 0; }
early_boot_option("earlycon", test_early_console);
// Registered with underscores, while the test line spells it with dashes.
early_boot_option("test_early_flag", test_early_flag);

int boot_word_value;
// The registered name includes the equals sign, so v is just the text after it. Returning 1 claims
// the word, which keeps it out of the lists for process 1.
int test_normal_option(char *v)
{
    boot_word_value = atoi(v);
    return 1;
}
boot_option("testopt=", test_normal_option);

// The normal parse as the start routine runs it.
void parse(const char *line)
{
    // Words stay referenced by the argument lists, as from the kernel's copy.
    static char bufs[8][COMMAND_LINE_SIZE];
    // Eight buffers are used in turn, so words from an earlier parse in the same test stay
    // readable. A ninth call would overwrite the first.
    static unsigned next;
    char *buf = bufs[next++ % 8];
    strncpy(buf, line, COMMAND_LINE_SIZE - 1);
    // No parameter records are passed, so each word goes to boot_unknown_option. The result is the
    // text after "--", if there is one: for "single -- a b" that is "a b".
    char *rest = param_args_parse("Booting kernel", buf, nullptr, 0, -1, -1, nullptr, boot_unknown_option);
    if (!IS_ERR_OR_NULL(rest))
        param_args_parse("Setting init args", rest, nullptr, 0, -1, -1, nullptr, boot_set_init_arg);
}

// Joins the arguments up to the first null entry, which lets a test compare order and count in one
// string.
std::string argv_text()
{
    std::string s;
    for (int i = 0; init_argv[i]; i++)
        s += std::string(i ? " " : "") + init_argv[i];
    return s;
}

std::string envp_text()
{
    std::string s;
    for (int i = 0; init_envp[i]; i++)
        s += std::string(i ? " " : "") + init_envp[i];
    return s;
}

// The options live in globals, so each test starts by resetting them, the log and the handler's
// hit count.
class BootOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        boot_options_reset();
        seam_log_clear();
        console_hits = 0;
    }
};

} // namespace

TEST_F(BootOptions, early_parse_copies_a_2047_character_line_whole)
{
    // The lengths are 11 for the first word with its space, 2033 for the filler and 3 for the
    // tail, together 2047. The terminator makes it 2048 bytes.
    std::string line = "loglevel=3 " + std::string(2047 - 11 - 3, 'x') + " zz";
    ASSERT_EQ(line.size(), 2047u);
    memcpy(boot_cmdline, line.c_str(), line.size() + 1);
    boot_parse_early_param();
    EXPECT_EQ(console_printk[0], 3);
    // Once only.
    console_printk[0] = 7;
    // A second parse would bring the level back to 3, so a value that stays 7 shows that the line
    // was not parsed again.
    boot_parse_early_param();
    EXPECT_EQ(console_printk[0], 7);
    // The parser cuts its text into words with terminators. An unchanged length shows that it
    // worked on a copy.
    EXPECT_EQ(strlen(boot_cmdline), 2047u);
}

TEST_F(BootOptions, early_options_match_dashes_and_underscores)
{
    char line[] = "test-early-flag loglevel=x debug console=ttyS0";
    memcpy(boot_cmdline, line, sizeof(line));
    boot_parse_early_param();
    EXPECT_FALSE(log_has("Malformed early option 'test-early-flag'"));
    EXPECT_TRUE(log_has("Malformed early option 'loglevel'"));
    // The malformed loglevel changed nothing, and "debug" then set level 10.
    EXPECT_EQ(console_printk[0], 10);
    // "console=" also reaches the early console.
    EXPECT_EQ(console_hits, 1);
    EXPECT_EQ(console_value, "ttyS0");
}

TEST_F(BootOptions, init_word_plain_word_and_words_after_dashes)
{
    parse("init=/bin/sh single -- a b");
    EXPECT_STREQ(init_command, "/bin/sh");
    // Entry 0 stays "init" even though init= names another program. Words before and after "--"
    // end up in the same list.
    EXPECT_EQ(argv_text(), "init single a b");
}

TEST_F(BootOptions, second_rdinit_wins_and_clears_arguments_between)
{
    parse("rdinit=/first one two rdinit=/second three");
    EXPECT_STREQ(rdinit_command, "/second");
    // Each rdinit= drops the arguments gathered so far, so "one" and "two" are gone and just
    // "three" is left.
    EXPECT_EQ(argv_text(), "init three");
}

TEST_F(BootOptions, unclaimed_words_go_to_init_or_are_dropped)
{
    parse("foo=bar HOME=/root nfs.port=5 plain testopt=42 quiet");
    // HOME= replaces the default in its own slot instead of adding a second one. The word with a
    // dot in its name, nfs.port, is dropped from both lists.
    EXPECT_EQ(envp_text(), "HOME=/root TERM=morvu foo=bar");
    // "quiet" is early: already handled, not an argument.
    EXPECT_EQ(argv_text(), "init plain");
    EXPECT_EQ(boot_word_value, 42);
}

TEST_F(BootOptions, quoted_value_keeps_spaces_and_is_repaired)
{
    parse("msg=\"hello world\" \"quoted word\"");
    // Splitting the word put a terminator in place of the equals sign. It has to be put back
    // before the word can serve as an environment string.
    EXPECT_EQ(envp_text(), "HOME=/ TERM=morvu msg=hello world");
    EXPECT_EQ(argv_text(), "init quoted word");
}

TEST_F(BootOptions, too_many_environment_words_defer_a_panic)
{
    std::string line;
    for (int i = 0; i < 32; i++)
        line += "e" + std::to_string(i) + "=v ";
    // HOME and TERM hold slots 0 and 1, so e0 to e30 fill slots 2 to 32 and e31 is the one too
    // many.
    parse(line.c_str());
    ASSERT_NE(boot_panic_later, nullptr);
    EXPECT_STREQ(boot_panic_later, "env");
    EXPECT_STREQ(boot_panic_param, "e31=v");
    // Only the overflowing word reaches the last slot.
    EXPECT_STREQ(init_envp[33], "e31=v");
}

TEST_F(BootOptions, too_many_arguments_defer_a_panic)
{
    std::string line;
    for (int i = 0; i < 32; i++)
        line += "a" + std::to_string(i) + " ";
    // "init" holds slot 0, so a0 to a31 just fit in slots 1 to 32. The next word overflows, one
    // later than in the environment, which starts with two entries.
    parse(line.c_str());
    EXPECT_EQ(boot_panic_later, nullptr);
    parse("last");
    ASSERT_NE(boot_panic_later, nullptr);
    EXPECT_STREQ(boot_panic_later, "init");
    EXPECT_STREQ(boot_panic_param, "last");
    // Further words are dropped.
    parse("more");
    EXPECT_STREQ(init_argv[33], "last");
}

namespace {
int calls[3];
int call_a() { calls[0]++; return 0; }
// Breaks two rules at once: it leaves interrupts masked and returns an error. The runner must
// repair the first, and neither may stop the later levels.
int call_b() { calls[1]++; local_irq_disable(); return -5; }
int call_c() { calls[2]++; return 0; }
const startup_call_t table[] = {call_a, call_b, call_c};
int level_param;
bool level_param_seen;
// Wraps the integer setter to record that the parse reached this parameter.
int set_level_param(const char *v, const kparam_record *kp)
{
    level_param_seen = true;
    return param_set_int(v, kp);
}
const kparam_ops level_ops = {0, set_level_param, nullptr, nullptr};
} // namespace

TEST(StartupCalls, levels_run_in_order_and_repair_the_interrupt_state)
{
    static char line[] = "lvl.x=3";
    // The parse at each level reads its words from this line, so it must be set before the run.
    saved_cmdline = line;
    // early: a; pure: b; levels 1-6 empty; late: c.
    startup_call_levels lv = {{&table[0], &table[1], &table[2], &table[2], &table[2], &table[2], &table[2],
                               &table[2], &table[2], &table[3]}};
    // The 2 is the level at which this parameter is parsed. The pointers above mark level starts:
    // a level runs up to the next start, and equal neighbours make it empty.
    kparam_record rec = {"lvl.x", nullptr, &level_ops, 0644, 2, 0, &level_param};
    seam_log_clear();
    local_irq_enable();
    startup_levels_run(&lv, &rec, 1);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 1);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(log_has("WARNING"));
    // The level-2 parse set the level-2 parameter.
    EXPECT_TRUE(level_param_seen);
    EXPECT_EQ(level_param, 3);
}

namespace {
int leave_preemption_off()
{
    // Raises the count and never lowers it, so the runner has to restore the value from before the
    // call.
    __preempt_count += 1;
    return 0;
}
int leave_preemption_off_and_interrupts_masked()
{
    __preempt_count += 1;
    local_irq_disable();
    return 0;
}
} // namespace

TEST(StartupCalls, a_call_that_leaves_the_context_count_raised_is_reported_and_repaired)
{
    // The count need not be zero here, so the repair is checked against the value found.
    unsigned int before = __preempt_count;
    local_irq_enable();
    seam_log_clear();
    EXPECT_EQ(startup_call_run(leave_preemption_off), 0);
    EXPECT_EQ(__preempt_count, before);
    EXPECT_TRUE(log_has(" returned with preemption imbalance \n")) << seam_log();
    // Cleared so that the first report cannot satisfy the second check.
    seam_log_clear();
    startup_call_run(leave_preemption_off_and_interrupts_masked);
    EXPECT_EQ(__preempt_count, before);
    EXPECT_FALSE(irqs_disabled());
    // Both faults of one call appear in a single message, the preemption text first.
    EXPECT_TRUE(log_has(" returned with preemption imbalance disabled interrupts \n")) << seam_log();
}
