// The soft clock "ktest-rtc" of the test trees (alias rtc0): a settable
// counter over the boot clock with an alarm that a high-resolution timer
// raises, and a switch that fails reads. It registers at start-up as rtc0,
// sets the system clock, and takes the system time back for clock
// synchronisation.
#include <morvu/ktest.h>
#include <morvu/rtc.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_platform.h>
#include <morvu/timekeeping.h>
#include <morvu/printk.h>
#include <morvu/hrtimer.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/timer.h>

namespace {

// 2026-01-01 00:00:00 at boot.
constinit s64 kt_rtc_base = 1767225600;
// Counts the calls of kt_rtc_set_time, so that the write-back case can tell a refused write from
// one that reached the clock.
constinit int kt_rtc_writes;
// Only kt_rtc_read_time looks at this switch. kt_rtc_now and the alarm go on working while it is
// set.
constinit bool kt_rtc_fail_reads;
constinit rtc_alarm_record kt_rtc_alarm;
constinit hr_timer kt_rtc_alarm_timer;
// Null until the probe has run, which is why the cases that use it directly test it first.
constinit rtc_device *kt_rtc;

// The base counts seconds and the boot clock nanoseconds. With the initial base and 5 s since
// boot, kt_rtc_now gives 1767225605.
ktime_t kt_rtc_now_ns() { return kt_rtc_base * NSEC_PER_SEC + ktime_get_boottime(); }
s64 kt_rtc_now() { return kt_rtc_now_ns() / NSEC_PER_SEC; }

int kt_rtc_read_time(device *, rtc_calendar_time *tm)
{
    if (kt_rtc_fail_reads)
        return -EIO;
    rtc_time64_to_tm(kt_rtc_now(), tm);
    return 0;
}

// Must run after a change of the base, the alarm time or the enable flag, since the timer holds a
// delay worked out from all three. Cancelling first leaves no old expiry pending when the alarm is
// now off.
void kt_rtc_arm()
{
    (void)hrtimer_cancel(&kt_rtc_alarm_timer);
    if (!kt_rtc_alarm.enabled)
        return;
    // An alarm at second 110 with the clock at 107.25 gives a delay of 2.75 s. An alarm already
    // past gives a negative delta, which becomes 0 and fires at once.
    ktime_t delta = rtc_tm_to_time64(&kt_rtc_alarm.time) * NSEC_PER_SEC - kt_rtc_now_ns();
    hrtimer_start(&kt_rtc_alarm_timer, delta > 0 ? delta : 0, HRM_REL);
}

int kt_rtc_set_time(device *, rtc_calendar_time *tm)
{
    // Only the whole seconds of the boot clock are taken off, so its fraction stays in the
    // reading. Setting T at 12.7 s after boot makes the base T - 12, and the clock then stands at
    // T + 0.7 s.
    kt_rtc_base = rtc_tm_to_time64(tm) - ktime_get_boottime() / NSEC_PER_SEC;
    kt_rtc_writes++;
    kt_rtc_arm();
    return 0;
}

int kt_rtc_read_alarm(device *, rtc_alarm_record *alarm)
{
    *alarm = kt_rtc_alarm;
    return 0;
}

int kt_rtc_set_alarm(device *, rtc_alarm_record *alarm)
{
    kt_rtc_alarm = *alarm;
    kt_rtc_arm();
    return 0;
}

int kt_rtc_alarm_irq_enable(device *, unsigned int enabled)
{
    kt_rtc_alarm.enabled = (u8)enabled;
    kt_rtc_arm();
    return 0;
}

hrtimer_restart kt_rtc_alarm_fired(hr_timer *)
{
    // The alarm fires once. Were the flag left set, the next kt_rtc_set_time would arm the past
    // alarm again with a delay of 0.
    kt_rtc_alarm.enabled = 0;
    rtc_update_irq(kt_rtc, 1, RTC_EV_ALARM | RTC_EV_ANY);
    return HRTIMER_NORESTART;
}

constexpr rtc_class_ops kt_rtc_ops = {
    .read_time = kt_rtc_read_time,
    .set_time = kt_rtc_set_time,
    .read_alarm = kt_rtc_read_alarm,
    .set_alarm = kt_rtc_set_alarm,
    .alarm_irq_enable = kt_rtc_alarm_irq_enable,
};

int kt_rtc_probe(platform_device *pdev)
{
    rtc_device *rtc = devm_rtc_allocate_device(&pdev->dev);
    if (IS_ERR(rtc))
        return PTR_ERR(rtc);
    rtc->ops = &kt_rtc_ops;
    rtc_time64_to_tm(0, &kt_rtc_alarm.time); // an alarm register never set
    // The timer, its callback and kt_rtc are set before the device is registered, because from
    // then on the class can call operations that arm the timer, and the callback reports through
    // kt_rtc.
    hrtimer_init(&kt_rtc_alarm_timer, CLOCK_MONOTONIC, HRM_REL);
    kt_rtc_alarm_timer.function = kt_rtc_alarm_fired;
    kt_rtc = rtc;
    return __rtc_register_device(nullptr, rtc);
}

constexpr of_match_entry kt_rtc_ids[] = {
    {"", "", "morvu,ktest-rtc", nullptr},
    {},
};

platform_driver kt_rtc_driver = {.probe = kt_rtc_probe, .driver = {.name = "ktest-rtc", .of_match_table = kt_rtc_ids}};

int __init kt_rtc_init()
{
    const int err = platform_driver_register(&kt_rtc_driver);
    if (err)
        return err;
    // The previous node is the starting point of the next search, and null ends the loop.
    // Unavailable nodes are passed over silently; a failed creation is logged and does not fail
    // start-up.
    for (of_node *np = nullptr; (np = of_find_compatible_node(np, nullptr, "morvu,ktest-rtc"));)
        if (of_device_is_available(np) && !of_platform_device_create(np, nullptr, nullptr))
            pr_err("ktest-rtc: no device for %pOF\n", np);
    return 0;
}
device_startup_call(kt_rtc_init);

} // namespace

KTEST(rtc, the_soft_clock_is_rtc0_and_set_the_system_clock)
{
    rtc_device *rtc = rtc_class_open("rtc0");
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    KT_EXPECT_STREQ(dev_driver_string(rtc->dev.parent), "ktest-rtc");
    KT_EXPECT_EQ(rtc_hctosys_result, 0);
    rtc_calendar_time tm;
    KT_EXPECT_EQ(rtc_read_time(rtc, &tm), 0);
    // Years count from 1900, so 126 is 2026, the year of the initial base.
    KT_EXPECT(tm.year >= 126);
    rtc_class_close(rtc);
}

KTEST(rtc, write_back_lands_on_the_next_second_only_near_the_lead)
{
    unsigned long target = 0;
    int writes = kt_rtc_writes;
    s64 now = ktime_get_real_seconds();
    // 520 ms is 20 ms past the 500 ms target and is accepted, while 700 ms below is 200 ms off and
    // gets -EPROTO without a write.
    KT_EXPECT_EQ(rtc_sync_from_system({now, 520000000}, &target), 0);
    KT_EXPECT_EQ(target, 500000000ul);
    KT_EXPECT_EQ(kt_rtc_writes, writes + 1);
    s64 clock = kt_rtc_now();
    // The second written is now + 1. The boot clock's fraction and the time the case takes can
    // carry the reading on to now + 2.
    KT_EXPECT(clock >= now + 1 && clock <= now + 2);
    KT_EXPECT_EQ(rtc_sync_from_system({now, 700000000}, &target), -EPROTO);
    KT_EXPECT_EQ(kt_rtc_writes, writes + 1);
}

KTEST(rtc, update_events_and_an_alarm_reach_the_event_word)
{
    rtc_device *rtc = kt_rtc;
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    {
        irq_save_guard irq;
        rtc->event_word = 0;
    }
    KT_EXPECT_EQ(rtc_update_irq_enable(rtc, 1), 0);
    rtc_alarm_record alarm = {};
    alarm.enabled = 1;
    // kt_rtc_now drops the fraction, so the alarm comes between one and two seconds from here: at
    // 100.4 it is set for 102, 1.6 s away. The wait of 4 s leaves room for that.
    rtc_time64_to_tm(kt_rtc_now() + 2, &alarm.time);
    KT_EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
    ktime_t until = ktime_get() + 4 * NSEC_PER_SEC;
    while (ktime_get() < until && !(__atomic_load_n(&rtc->event_word, __ATOMIC_RELAXED) & RTC_EV_ALARM))
        msleep(50);
    KT_EXPECT_EQ(rtc_update_irq_enable(rtc, 0), 0);
    u32 word = rtc->event_word;
    KT_EXPECT(word & RTC_EV_ALARM);
    KT_EXPECT(word & RTC_EV_UPDATE);
    // The count of events sits above the low eight flag bits. One update and the alarm make at
    // least two.
    KT_EXPECT((word >> 8) >= 2);
    KT_EXPECT_EQ(rtc->user_alarm.enabled, 0);
}

KTEST(rtc, a_failing_clock_read_is_returned)
{
    rtc_device *rtc = kt_rtc;
    if (!rtc)
        return;
    kt_rtc_fail_reads = true;
    rtc_calendar_time tm;
    KT_EXPECT_EQ(rtc_read_time(rtc, &tm), -EIO);
    // Turning update events on needs a clock reading, so the read's error comes back from here as
    // well.
    KT_EXPECT_EQ(rtc_update_irq_enable(rtc, 1), -EIO);
    // The switch is global to the clock and has to be off again before other readers use rtc0.
    kt_rtc_fail_reads = false;
    KT_EXPECT_EQ(rtc_read_time(rtc, &tm), 0);
}
