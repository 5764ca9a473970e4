// Magic SysRq in the running kernel: the help line with the power-off key
// added at start-up, the keys that hand their work to the system
// workqueue, and the enable groups of the checked entry.
#include <morvu/ktest.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sysrq.h>
#include <morvu/workqueue.h>

namespace {
// Each case notes the next sequence number of the log ring before it presses a key and counts only
// messages logged from there on, so older output can't satisfy an expectation. Keys enter through
// sysrq_dispatch or through handle_sysrq, and the second of these obeys the enable mask.
u64 sysrq_log_seq() { return log_ring_next_seq(log_ring_current); }
} // namespace

KTEST(sysrq, help_lists_every_key_once_with_power_off)
{
    u64 seq = sysrq_log_seq();
    int level = console_loglevel;
    sysrq_dispatch('h', false);
    KT_EXPECT_EQ(ktest_log_count(seq, "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
                                      "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) "
                                      "show-memory-usage(m) nice-all-RT-tasks(n) poweroff(o) show-registers(p) "
                                      "show-all-timers(q) sync(s) show-task-states(t) unmount(u) "
                                      "show-blocked-tasks(w) "),
                 1);
    KT_EXPECT_EQ(console_loglevel, level);
}

KTEST(sysrq, oom_and_sync_keys_run_from_the_workqueue)
{
    u64 seq = sysrq_log_seq();
    sysrq_dispatch('f', false);
    sysrq_dispatch('s', false);
    // The work of both keys runs on system_wq, so it has to be flushed before the log is read;
    // otherwise the counts could be taken too early.
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(ktest_log_count(seq, "sysrq: Manual OOM execution"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "sysrq: OOM request ignored. No task eligible"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "sysrq: Emergency Sync"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Emergency Sync complete"), 1);
}

KTEST(sysrq, checked_entry_runs_only_enabled_groups)
{
    int saved = sysrq_mask();
    // With only the sync group enabled, 's' runs and 't' is answered by the refusal line. The mask
    // outlives the case, so the saved value goes back at the end.
    sysrq_toggle_support(SYSRQ_ENABLE_SYNC);
    u64 seq = sysrq_log_seq();
    handle_sysrq('s');
    handle_sysrq('t');
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(ktest_log_count(seq, "Emergency Sync complete"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "sysrq: This sysrq operation is disabled."), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "sysrq: Show State"), 0);
    sysrq_toggle_support(saved);
}
