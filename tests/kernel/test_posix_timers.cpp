// In-kernel cases of the POSIX, CPU-time and alarm timers: a flood of
// equal process CPU timers spreads over ticks; the wake-up clock, suspend
// and an interrupted alarm sleep.
#include <morvu/ktest.h>
#include <morvu/posix-timers.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/alarmtimer.h>
#include <morvu/rtc_standin.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/timekeeping.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

constexpr int FLOOD = 25;

// A fired timer without notification reads all zero; a due one 1 ns.
int count_fired(const int *ids, kernel_itimerspec *uspec)
{
    int fired = 0;
    for (int i = 0; i < FLOOD; i++) {
        if (timer_gettime64_syscall(ids[i], uspec) != 0)
            return -1;
        if (uspec->it_value.tv_sec == 0 && uspec->it_value.tv_nsec == 0)
            fired++;
    }
    return fired;
}

} // namespace

KTEST(posix_timers, twenty_five_process_cpu_timers_fire_19_then_6)
{
    ktest_user_page page;
    auto *ev = reinterpret_cast<sigevent_user *>(page.user(0));
    auto *uid = reinterpret_cast<int *>(page.user(64));
    auto *uspec = reinterpret_cast<kernel_itimerspec *>(page.user(128));
    memset(ev, 0, sizeof(*ev));
    ev->sigev_notify = SIGEV_NONE;
    int ids[FLOOD];
    for (int i = 0; i < FLOOD; i++) {
        KT_EXPECT_EQ(timer_create_syscall(CLOCK_PROCESS_CPUTIME_ID, ev, uid), 0l);
        ids[i] = *uid;
    }
    task_struct *curr = get_current();
    signal_group *sig = curr->signal;
    {
        // Ticks must not run the check while the totals are moved by hand.
        irq_save_guard irq;
        timespec64 now;
        KT_EXPECT_EQ(clock_posix_cpu.time_read(make_process_cpuclock(0, CPUCLOCK_SCHED), &now), 0);
        timespec64 at = ns_to_timespec64(timespec64_to_ktime(now) + 1000000);
        *uspec = {{0, 0}, {at.tv_sec, at.tv_nsec}};
        for (int i = 0; i < FLOOD; i++)
            KT_EXPECT_EQ(timer_settime64_syscall(ids[i], TIMER_ABSTIME, uspec, nullptr), 0l);
        KT_EXPECT_EQ(count_fired(ids, uspec), 0);
        sig->cputimer.sum_exec_runtime += 2000000;
        cpu_timers_tick_check();
        KT_EXPECT_EQ(count_fired(ids, uspec), 19);
        cpu_timers_tick_check();
        KT_EXPECT_EQ(count_fired(ids, uspec), 25);
        cpu_timers_tick_check(); // nothing left: changes nothing
        KT_EXPECT_EQ(count_fired(ids, uspec), 25);
    }
    for (int i = 0; i < FLOOD; i++)
        KT_EXPECT_EQ(timer_delete_syscall(ids[i]), 0l);
    KT_EXPECT_EQ(timer_delete_syscall(ids[0]), (long)-EINVAL);
}

namespace {

// The stand-in real-time clock: a fixed time, and the alarm it was given.
ktime_t rtc_alarm_at = -1;
int rtc_test_read(rtc_device *, rtc_time *tm)
{
    *tm = rtc_ktime_to_tm(1000 * NSEC_PER_SEC);
    return 0;
}
int rtc_test_set_alarm(rtc_device *, ktime_t expires)
{
    rtc_alarm_at = expires;
    return 0;
}
constexpr rtc_class_ops rtc_test_ops = {.read_time = rtc_test_read, .set_alarm = rtc_test_set_alarm};
rtc_device *rtc_test;

// The stand-in clock becomes the wake-up clock once; later cases reuse it.
bool rtc_adopted()
{
    if (alarmtimer_get_rtcdev())
        return rtc_test && alarmtimer_get_rtcdev() == rtc_test;
    device *parent = root_device_register("rtc-test-parent");
    if (IS_ERR_OR_NULL(parent))
        return false;
    device_init_wakeup(parent, true);
    rtc_test = static_cast<rtc_device *>(kzalloc(sizeof(rtc_device), GFP_KERNEL));
    if (!rtc_test)
        return false;
    rtc_test->ops = &rtc_test_ops;
    if (rtc_device_register(rtc_test, parent, "rtc-test") != 0)
        return false;
    return alarmtimer_get_rtcdev() == rtc_test;
}

struct alarm_sleep_run {
    long first, resumed;
    ktime_t took;
    int done;
};

int alarm_sleeper(void *arg)
{
    auto *run = static_cast<alarm_sleep_run *>(arg);
    task_struct *self = get_current();
    ktime_t start = ktime_get();
    timespec64 req = {0, 300000000};
    nanosleep_restart_prepare(nullptr, false);
    run->first = alarm_clock.sleep_op(CLOCK_REALTIME_ALARM, 0, &req);
    ktest::signal_clear(self);
    run->resumed = self->restart.fn(&self->restart);
    run->took = ktime_get() - start;
    ktest::mark_done(&run->done);
    do_exit(0);
}

} // namespace

KTEST(alarmtimer, wake_clock_suspend_refusal_and_interrupted_sleep)
{
    KT_EXPECT(rtc_adopted());
    if (!rtc_test || alarmtimer_get_rtcdev() != rtc_test)
        return;
    KT_EXPECT_EQ(alarm_rtc_add_device(rtc_test), -EBUSY);
    timespec64 res;
    KT_EXPECT_EQ(alarm_clock.res_read(CLOCK_BOOTTIME_ALARM, &res), 0);

    // Suspending under 2 s before an alarm is refused; 10 s before, the
    // clock is programmed with its own time plus the time left.
    alarm_timer a;
    alarm_init(&a, ALARM_REALTIME, nullptr);
    alarm_start_relative(&a, NSEC_PER_SEC);
    KT_EXPECT_EQ(alarm_system_suspend(), -EBUSY);
    alarm_start_relative(&a, 10 * NSEC_PER_SEC);
    rtc_alarm_at = -1;
    KT_EXPECT_EQ(alarm_system_suspend(), 0);
    KT_EXPECT(rtc_alarm_at > 1009 * NSEC_PER_SEC && rtc_alarm_at <= 1010 * NSEC_PER_SEC);
    KT_EXPECT_EQ(alarm_system_resume(), 0);
    KT_EXPECT_EQ(rtc_alarm_at, 0);
    KT_EXPECT_EQ(alarm_cancel(&a), 1);
    KT_EXPECT_EQ(alarm_system_suspend(), 0); // nothing armed

    // A relative sleep broken by a signal resumes for the time left.
    static alarm_sleep_run run;
    run = {};
    task_struct *t = ktest::thread_start(alarm_sleeper, &run, "alarm-sleeper");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    ktest::idle_until_asleep(t);
    ktest::wait_step(5);
    ktest::signal_set(t, SIGUSR1);
    wake_up_process(t);
    ktest::idle_until(&run.done, 1);
    KT_EXPECT_EQ(run.first, (long)-ERESTART_RESTARTBLOCK);
    KT_EXPECT_EQ(run.resumed, 0l);
    KT_EXPECT(run.took >= 300000000);
}
