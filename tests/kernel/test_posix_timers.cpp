// In-kernel cases of the POSIX, CPU-time and alarm timers: a flood of
// equal process CPU timers spreads over ticks; the wake-up clock, suspend
// and an interrupted alarm sleep; a descriptor clock; the figures.
#include <morvu/ktest.h>
#include <morvu/posix-timers.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/alarmtimer.h>
#include <morvu/rtc.h>
#include <morvu/pm_wakeup.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/timekeeping.h>
#include <morvu/posix-clock.h>
#include <morvu/file_open.h>
#include <morvu/fdtable.h>
#include <morvu/namei_calls.h>
#include <morvu/kdev_t.h>
#include <morvu/stat.h>
#include <morvu/printk.h>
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
        // Far enough ahead that the time the case itself runs never reaches it.
        timespec64 at = ns_to_timespec64(timespec64_to_ktime(now) + NSEC_PER_SEC);
        *uspec = {{0, 0}, {at.tv_sec, at.tv_nsec}};
        for (int i = 0; i < FLOOD; i++)
            KT_EXPECT_EQ(timer_settime64_syscall(ids[i], TIMER_ABSTIME, uspec, nullptr), 0l);
        KT_EXPECT_EQ(count_fired(ids, uspec), 0);
        sig->cputimer.sum_exec_runtime += 2 * NSEC_PER_SEC;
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

// A test real-time clock: the system time, and the alarm it was given (0
// once switched off). Reading the system time keeps the system clock where
// it is when this clock is rtc0 and sets it at registration.
ktime_t rtc_alarm_at = -1;
int rtc_test_read(device *, rtc_calendar_time *tm)
{
    rtc_time64_to_tm(ktime_get_real_seconds(), tm);
    return 0;
}
int rtc_test_set_alarm(device *, rtc_alarm_record *alarm)
{
    rtc_alarm_at = rtc_tm_to_ktime(alarm->time);
    return 0;
}
int rtc_test_alarm_irq_enable(device *, unsigned int enabled)
{
    if (!enabled)
        rtc_alarm_at = 0;
    return 0;
}
constexpr rtc_class_ops rtc_test_ops = {
    .read_time = rtc_test_read,
    .set_alarm = rtc_test_set_alarm,
    .alarm_irq_enable = rtc_test_alarm_irq_enable,
};
rtc_device *rtc_test;

// The test clock becomes the wake-up clock once; later cases reuse it.
bool rtc_adopted()
{
    if (alarmtimer_get_rtcdev())
        return rtc_test && alarmtimer_get_rtcdev() == rtc_test;
    device *parent = root_device_register("rtc-test-parent");
    if (IS_ERR_OR_NULL(parent))
        return false;
    device_init_wakeup(parent, true);
    rtc_device *rtc = devm_rtc_allocate_device(parent);
    if (IS_ERR(rtc))
        return false;
    rtc->ops = &rtc_test_ops;
    rtc_test = rtc;
    if (__rtc_register_device(nullptr, rtc) != 0)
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
    ktime_t before = ktime_get_real_seconds() * NSEC_PER_SEC;
    KT_EXPECT_EQ(alarm_system_suspend(), 0);
    KT_EXPECT(rtc_alarm_at > before + 9 * NSEC_PER_SEC && rtc_alarm_at <= before + 11 * NSEC_PER_SEC);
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

u64 ppc_read_timebase();

namespace {

constexpr unsigned BENCH_RUNS = 64;

// Guest instructions per call: the time base ticks once per 2.5 of them.
template <typename F> unsigned long bench_per_call(F op)
{
    unsigned long best = ~0ul;
    for (int round = 0; round < 4; round++) {
        irq_save_guard irq;
        u64 t0 = ppc_read_timebase();
        for (unsigned i = 0; i < BENCH_RUNS; i++)
            op();
        unsigned long per = (unsigned long)((ppc_read_timebase() - t0) * 5 / 2 / BENCH_RUNS);
        if (per < best)
            best = per;
    }
    return best;
}

} // namespace

KTEST(posix_timers, bench_tick_check_and_settime)
{
    ktest_user_page page;
    auto *ev = reinterpret_cast<sigevent_user *>(page.user(0));
    auto *uid = reinterpret_cast<int *>(page.user(64));
    static kernel_itimerspec *arm, *disarm;
    arm = reinterpret_cast<kernel_itimerspec *>(page.user(128));
    disarm = reinterpret_cast<kernel_itimerspec *>(page.user(192));
    memset(ev, 0, sizeof(*ev));
    ev->sigev_notify = SIGEV_SIGNAL;
    ev->sigev_signo = SIGALRM;
    *arm = {{0, 0}, {5, 0}};
    *disarm = {};
    static int id;
    KT_EXPECT_EQ(timer_create_syscall(CLOCK_MONOTONIC, ev, uid), 0l);
    id = *uid;
    unsigned long tick = bench_per_call([] { cpu_timers_tick_check(); });
    unsigned long settime = bench_per_call([] {
        (void)timer_settime64_syscall(id, 0, arm, nullptr);
        (void)timer_settime64_syscall(id, 0, disarm, nullptr);
    });
    KT_EXPECT_EQ(timer_delete_syscall(id), 0l);
    printk("bench: posix cpu_timers_tick_check with nothing armed %lu instructions\n", tick);
    printk("bench: posix timer_settime arm plus disarm on clock 1 %lu instructions\n", settime);
    KT_EXPECT(tick && settime);
}

namespace {

int clk_gettime(posix_clock_dev *, timespec64 *ts)
{
    *ts = {42, 7};
    return 0;
}
int clk_settimes;
int clk_settime(posix_clock_dev *, const timespec64 *)
{
    clk_settimes++;
    return 0;
}

// An open of the clock's device node, installed as a descriptor.
int clock_fd(const char *path, int flags)
{
    file *f = filp_open(path, flags, 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        (void)filp_close(f, nullptr);
        return fd;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

s32 fd_clock_id(int fd) { return (s32)((u32)~fd << 3) | CLOCKFD; }

} // namespace

KTEST(posix_clock, a_descriptor_clock_answers_until_unregistered)
{
    static device dev;
    static posix_clock_dev clk;
    device_initialize(&dev);
    dev.release = [](device *) {};
    dev.devt = MKDEV(242, 0);
    KT_EXPECT_EQ(dev_set_name(&dev, "ktest-clock"), 0);
    clk.ops = {};
    clk.ops.clock_gettime = clk_gettime;
    clk.ops.clock_settime = clk_settime;
    KT_EXPECT_EQ(posix_clock_register(&clk, &dev), 0);
    ktest_user_page page;
    char *upath = page.user(0);
    KT_EXPECT(strscpy(upath, "/ktest-clock", 32) > 0);
    KT_EXPECT_EQ(mknod_syscall(upath, S_IFCHR | 0600, 242u << 8), 0l);
    int ro = clock_fd("/ktest-clock", 0);
    int rw = clock_fd("/ktest-clock", 2);
    KT_EXPECT(ro >= 0 && rw >= 0);
    timespec64 ts = {};
    KT_EXPECT_EQ(clock_posix_dynamic.time_read(fd_clock_id(ro), &ts), 0);
    KT_EXPECT(ts.tv_sec == 42 && ts.tv_nsec == 7);
    KT_EXPECT_EQ(clock_posix_dynamic.res_read(fd_clock_id(ro), &ts), -EOPNOTSUPP);
    KT_EXPECT_EQ(clock_posix_dynamic.time_write(fd_clock_id(ro), &ts), -EACCES);
    clk_settimes = 0;
    KT_EXPECT_EQ(clock_posix_dynamic.time_write(fd_clock_id(rw), &ts), 0);
    KT_EXPECT_EQ(clk_settimes, 1);
    KT_EXPECT_EQ(clock_posix_dynamic.time_read(fd_clock_id(900), &ts), -EINVAL);
    posix_clock_unregister(&clk);
    KT_EXPECT_EQ(clock_posix_dynamic.time_read(fd_clock_id(ro), &ts), -ENODEV);
    KT_EXPECT_EQ(close_fd((unsigned)ro), 0);
    KT_EXPECT_EQ(close_fd((unsigned)rw), 0);
    KT_EXPECT_EQ(unlink_syscall(upath), 0l);
}
