// Kernel log, taint, warning bookkeeping, the shared print limit and the
// restart chain as the image has them. A boot argument "ktest_panic" makes
// the panic case panic, for the emulator test of the panic path.
#include <morvu/ktest.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/log_ring.h>
#include <morvu/console.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/ratelimit.h>
#include <morvu/jiffies.h>
#include "ktest_proc.h"

KTEST(klog, taint_string_has_one_letter_per_flag)
{
    // The running kernel may already carry taint bits, so the mask is put aside here and put back
    // at the end; the steps between replace it outright.
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    KT_EXPECT_STREQ(taint_string_format(), "Not tainted");
    tainted_mask = 1UL << TAINT_WARN;
    KT_EXPECT_STREQ(taint_string_format(), "Tainted: G        W        ");
    // "Tainted: " takes 9 characters and the 18 flags take one column each, 27 in all. An unset
    // flag therefore prints a blank, except in the first column, which shows G while its flag is
    // clear. W stands in column 9, the bit number of TAINT_WARN.
    KT_EXPECT_EQ(strlen(taint_string_format()), 27u);
    KT_EXPECT_EQ(test_taint(TAINT_WARN), 1);
    KT_EXPECT_EQ(test_taint(TAINT_DIE), 0);
    tainted_mask = TAINT_FLAGS_MAX;
    KT_EXPECT_STREQ(taint_string_format(), "Tainted: PFSRMBUDAWCIOELKXT");
    // Eighteen known flags fill bits 0 to 17, which gives 0x3ffff.
    KT_EXPECT_EQ(taint_mask_get(), 0x3ffffUL);
    tainted_mask = saved;
}

KTEST(klog, oops_ids_follow_each_other)
{
    u64 saved = oops_id;
    // From zero the first call has to pick a starting value. The test asks just that it is not
    // zero, then that a second call adds exactly one.
    oops_id = 0;
    oops_id_init();
    u64 first = oops_id;
    KT_EXPECT(first != 0);
    oops_id_init();
    KT_EXPECT_EQ(oops_id, first + 1);
    oops_id = saved;
}

KTEST(klog, warn_limit_counts_warnings)
{
    // Counting only: a "panic_on_warn" from the command line waits for a
    // real warning.
    unsigned int saved = warn_count;
    int saved_panic_on_warn = panic_on_warn;
    panic_on_warn = 0;
    warn_limit_check("kernel");
    warn_limit_check("kernel");
    // Measured against the saved count, since warnings from earlier in the boot may have raised it
    // already.
    KT_EXPECT_EQ(warn_count, saved + 2);
    warn_count = saved;
    panic_on_warn = saved_panic_on_warn;
}

KTEST(klog, panic_on_taint_option)
{
    char ok[] = "0x200,nousertaint";
    // A mask of zero is refused like unreadable text, so the option cannot be given without naming
    // a flag.
    char zero[] = "0";
    char bad[] = "zz";
    char big[] = "7fffff";
    // The command line's mask, if any, comes back afterwards.
    unsigned long saved_mask = panic_on_taint;
    bool saved_nousertaint = panic_on_taint_nousertaint;
    panic_on_taint = 0;
    KT_EXPECT_EQ(panic_on_taint_setup(zero), -EINVAL);
    KT_EXPECT_EQ(panic_on_taint_setup(bad), -EINVAL);
    KT_EXPECT_EQ(panic_on_taint_setup(nullptr), -EINVAL);
    // The three refused inputs above must leave the mask as it was, which is why it was cleared
    // first.
    KT_EXPECT_EQ(panic_on_taint, 0UL);
    // The text is read as hexadecimal without a 0x prefix: 0x7fffff has 23 bits set and the 18
    // known ones remain. This case has to precede the one with "nousertaint", because the flag is
    // still expected to be clear after it.
    KT_EXPECT_EQ(panic_on_taint_setup(big), 0);
    KT_EXPECT_EQ(panic_on_taint, 0x3ffffUL); // limited to the known flags
    KT_EXPECT(!panic_on_taint_nousertaint);
    KT_EXPECT_EQ(panic_on_taint_setup(ok), 0);
    KT_EXPECT_EQ(panic_on_taint, 0x200UL);
    KT_EXPECT(panic_on_taint_nousertaint);
    panic_on_taint = saved_mask;
    panic_on_taint_nousertaint = saved_nousertaint;
}

KTEST(klog, oops_option)
{
    int saved = panic_on_oops;
    char other[] = "whatever";
    char pan[] = "panic";
    KT_EXPECT_EQ(oops_option_setup(nullptr), -EINVAL);
    panic_on_oops = 0;
    // An unknown word is accepted with 0 but changes nothing; "panic" is the word that sets the
    // flag. A missing value is an error.
    KT_EXPECT_EQ(oops_option_setup(other), 0);
    KT_EXPECT_EQ(panic_on_oops, 0);
    KT_EXPECT_EQ(oops_option_setup(pan), 0);
    KT_EXPECT_EQ(panic_on_oops, 1);
    panic_on_oops = saved;
}

namespace {
// Holds the priorities in the order of the calls. The probe stores without checking the index, so
// restart_calls must go back to 0 before a run and a run may make at most four calls.
int restart_order[4];
int restart_calls;
unsigned long restart_mode_seen;
const char *restart_cmd_seen;

int restart_probe(notifier_entry *nb, unsigned long mode, void *cmd)
{
    restart_order[restart_calls++] = nb->priority;
    restart_mode_seen = mode;
    // Keeps the pointer, not a copy, so the command text must still exist when the test compares
    // it. The literal passed below does.
    restart_cmd_seen = static_cast<const char *>(cmd);
    // The lower probe ends the chain before the SoC's reset handler (128).
    return nb->priority == 200 ? NOTIFY_STOP : NOTIFY_DONE;
}
} // namespace

KTEST(klog, restart_handlers_run_in_priority_order)
{
    // Both entries live on this stack frame, so they have to leave the chain before the test
    // returns, or a later restart would walk into dead stack memory.
    notifier_entry low = {restart_probe, nullptr, 200};
    notifier_entry high = {restart_probe, nullptr, 300};
    // The lower priority is registered first, so that seeing 300 before 200 shows sorting by
    // priority and not the order of registration.
    KT_EXPECT_EQ(register_restart_handler(&low), 0);
    KT_EXPECT_EQ(register_restart_handler(&high), 0);
    restart_calls = 0;
    // Comes back here because the probe at 200 answers NOTIFY_STOP; handlers below it are not
    // reached and the machine keeps running.
    restart_handlers_run("again");
    KT_EXPECT_EQ(restart_calls, 2);
    KT_EXPECT_EQ(restart_order[0], 300);
    KT_EXPECT_EQ(restart_order[1], 200);
    KT_EXPECT_EQ(restart_mode_seen, (unsigned long)REBOOT_COLD);
    KT_EXPECT_STREQ(restart_cmd_seen, "again");
    KT_EXPECT_EQ(unregister_restart_handler(&high), 0);
    KT_EXPECT_EQ(unregister_restart_handler(&low), 0);
    // A second removal finds no such entry and has to say so, not succeed quietly.
    KT_EXPECT_EQ(unregister_restart_handler(&low), -ENOENT);
}

KTEST(klog, records_reach_the_ring_with_timestamps)
{
    // Taken before the print, so it is the number the new record will get. Another message logged
    // in between would take that number and fail the text length check.
    u64 next = log_ring_next_seq(log_ring_current);
    pr_info("ktest: a record of its own\n");
    log_record_info info;
    char text[64];
    log_record_buf r;
    log_record_buf_init(&r, &info, text, sizeof(text));
    KT_EXPECT(log_ring_read_valid(log_ring_current, next, &r));
    KT_EXPECT_EQ(info.seq, next);
    KT_EXPECT_EQ(info.level, 6u);
    KT_EXPECT(info.ts_nsec > 0);
    // The closing newline is not stored: 27 characters are printed and the record holds 26.
    KT_EXPECT_EQ(info.text_len, (u16)strlen("ktest: a record of its own"));
    KT_EXPECT(console_drivers != nullptr);
    KT_EXPECT_STREQ(console_drivers->name, "udbg");
}

KTEST(klog, panic_defaults_and_requested_panic)
{
    KT_EXPECT_EQ(panic_timeout, 1);
    KT_EXPECT_EQ(panic_cpu, -1);
    KT_EXPECT_EQ(panic_reboot_mode, (int)REBOOT_UNDEFINED);
    KT_EXPECT(!printk_suppressed);
    // The default checks come first because a panic ends the run; without either boot word the
    // test ends after them.
    if (ktest_boot_word("ktest_panic"))
        panic("ktest: panic requested\n");
    if (ktest_boot_word("ktest_hang_panic")) {
        // The same panic with the timeout at 0 in place of the default 1.
        panic_timeout = 0;
        panic("ktest: panic requested\n");
    }
}

static void warn_with(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Takes the argument list by address, so args has to stay valid until the call is over; va_end
    // comes after it. File and line are made-up values for the report.
    warning_report("kernel/ktest.c", 42, 0, TAINT_WARN, nullptr, fmt, &args);
    va_end(args);
}

KTEST(klog, warnings_reach_the_limit)
{
    // An ordinary boot checks just that no limit is set. The rest raises real warnings and puts
    // nothing back, so it waits for its boot word.
    KT_EXPECT_EQ(warn_limit, 0u);
    if (!ktest_boot_word("ktest_warn_limit"))
        return;
    // With panic_on_warn set, the first warning would already panic and the limit would not be
    // what is tested.
    KT_EXPECT_EQ(panic_on_warn, 0);
    warn_limit = 3;
    warn_with("ktest: warning %d\n", 1);
    KT_EXPECT_EQ(test_taint(TAINT_WARN), 1);
    warn_with("ktest: warning %d\n", 2);
    warn_with("ktest: warning %d\n", 3);
}

namespace {

long sysctl_write(const char *path, const char *text)
{
    file f;
    // Any failure to open is reported as -ENOENT; the cause is not passed on. After a good open
    // the result is whatever the write returned, 1 for a one-digit text.
    if (ktest::proc_test_open(path, &f))
        return -ENOENT;
    long n = ktest::proc_test_write_file(&f, text);
    ktest::proc_test_close(&f);
    return n;
}

} // namespace

KTEST(klog, printk_ratelimit_sysctls_set_the_shared_limit)
{
    const ratelimit_record saved = printk_ratelimit_state;
    KT_EXPECT_EQ(sysctl_write("sys/kernel/printk_ratelimit_burst", "3"), 1);
    KT_EXPECT_EQ(sysctl_write("sys/kernel/printk_ratelimit", "2"), 1);
    KT_EXPECT_EQ(printk_ratelimit_state.burst, 3);
    // The file takes seconds and the record holds jiffies, so "2" is stored as 2 * HZ and has to
    // read back as 2.
    KT_EXPECT_EQ(printk_ratelimit_state.interval, 2 * HZ);
    static char buf[16];
    KT_EXPECT_EQ(ktest::proc_test_read("sys/kernel/printk_ratelimit", buf, sizeof buf), 2);
    KT_EXPECT_STREQ(buf, "2\n");

    // In a fresh interval three pass and the rest are held back.
    printk_ratelimit_state.missed = 0;
    // One jiffy more than the interval of 2 * HZ in the past, so the first call below opens a new
    // interval with the full burst. Of five calls three pass and two count as missed.
    printk_ratelimit_state.begin = jiffies - 2 * HZ - 1;
    int passed = 0;
    for (int i = 0; i < 5; i++)
        passed += __printk_ratelimit("ktest") != 0;
    KT_EXPECT_EQ(passed, 3);
    KT_EXPECT_EQ(printk_ratelimit_state.missed, 2);

    printk_ratelimit_state = saved;
}
