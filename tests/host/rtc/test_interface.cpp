// The class and the interface over a scripted clock: numbering with
// aliases, start-year offsets, the system clock set from rtc0, write-back
// for clock synchronisation, the timer queue sharing one hardware alarm,
// update and periodic events, and the completion of partial alarms.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include "seam/seam_workqueue.h"
#include "rtc/rtc_test_util.h"
#include "../../../drivers/rtc/rtc-core.h"
#include <morvu/rtc.h>
#include <morvu/timekeeping.h>
#include <morvu/slab.h>
#include <morvu/pm_wakeup.h>

using namespace oftest;

namespace {

// A clock whose time the test sets; its alarm registers are recorded.
struct fake_clock {
    // Stands still unless a test or a set-time call changes it, so expected times can be written
    // as exact offsets from it.
    s64 now = 1767323045; // 2026-01-02 03:04:05
    int read_err = 0;
    int set_time_err = 0;
    int set_alarm_err = 0;
    int set_alarm_calls = 0;
    int alarm_off_calls = 0;
    rtc_alarm_record hw_alarm = {};   // what the hardware reports
    // While false, fake_read_alarm() succeeds but leaves the caller's record as it was.
    bool hw_alarm_given = false;
    rtc_alarm_record programmed = {}; // the last alarm written
    s64 written = -1;                 // the last time written
};

// The operations are called with the parent device, which is where parent() stores the fake clock.
fake_clock *clock_of(device *dev) { return static_cast<fake_clock *>(dev_get_drvdata(dev)); }

int fake_read_time(device *dev, rtc_calendar_time *tm)
{
    fake_clock *c = clock_of(dev);
    if (c->read_err)
        return c->read_err;
    rtc_time64_to_tm(c->now, tm);
    return 0;
}

int fake_set_time(device *dev, rtc_calendar_time *tm)
{
    fake_clock *c = clock_of(dev);
    if (c->set_time_err)
        return c->set_time_err;
    c->written = rtc_tm_to_time64(tm);
    // Setting the clock moves it, so a later read returns the new time.
    c->now = c->written;
    return 0;
}

int fake_read_alarm(device *dev, rtc_alarm_record *alarm)
{
    fake_clock *c = clock_of(dev);
    if (c->hw_alarm_given)
        *alarm = c->hw_alarm;
    return 0;
}

int fake_set_alarm(device *dev, rtc_alarm_record *alarm)
{
    fake_clock *c = clock_of(dev);
    // Counted before the error check, so refused attempts show up as well; the retry test relies
    // on this.
    c->set_alarm_calls++;
    if (c->set_alarm_err)
        return c->set_alarm_err;
    // Reached only on success, so programmed keeps the last alarm the hardware accepted.
    c->programmed = *alarm;
    return 0;
}

int fake_alarm_irq_enable(device *dev, unsigned int enabled)
{
    // Only switching off is counted; enabling succeeds without a trace.
    if (!enabled)
        clock_of(dev)->alarm_off_calls++;
    return 0;
}

constexpr rtc_class_ops fake_ops = {
    .read_time = fake_read_time,
    .set_time = fake_set_time,
    .read_alarm = fake_read_alarm,
    .set_alarm = fake_set_alarm,
    .alarm_irq_enable = fake_alarm_irq_enable,
};

// One node carries the rtc0 alias; the other three differ only in start-year, before, at and after
// the start of the ranges used with them.
const char tree_text[] = R"(
/dts-v1/;
/ {
    aliases { rtc0 = &aliased; };
    aliased: clock-a { };
    sy2000: clock-2000 { start-year = <2000>; };
    sy2100: clock-2100 { start-year = <2100>; };
    sy1960: clock-1960 { start-year = <1960>; };
};
)";

struct Rtc : dm_fixture {
    // Destroyed after TearDown, so the system clock that rtc0 changed is restored last.
    saved_real_time real_time;
    std::unique_ptr<loaded_tree> tree;
    std::vector<device *> parents;

    void SetUp() override
    {
        dm_fixture::SetUp();
        tree = std::make_unique<loaded_tree>(dtb_from_text("rtcclass", tree_text));
        static bool class_up;
        if (!class_up) {
            class_up = true;
            ASSERT_EQ(rtc_class_ready(), 0);
        }
    }
    void TearDown() override
    {
        for (device *p : parents) {
            // Fetched before the parent is unregistered, since the pointer is stored in the
            // parent.
            fake_clock *c = clock_of(p);
            // As an unbinding driver would: the clock goes with its parent.
            (void)devres_release_every(p);
            device_unregister(p);
            delete c;
        }
        (void)seam_workqueue_run();
    }

    // The clock's hardware device, not yet with a clock on it.
    device *parent(fake_clock *c, const char *node = nullptr)
    {
        // The count of parents so far makes the name unique within a test.
        device *p = new_test_dev(("rtcparent" + std::to_string(parents.size())).c_str());
        if (node) {
            p->of_node = of_find_node_by_path(node);
            p->fwnode = of_fwnode_handle(p->of_node);
        }
        // Set before the clock is registered, because registration already reads the time and the
        // alarm through it.
        dev_set_drvdata(p, c);
        EXPECT_EQ(device_add(p), 0);
        parents.push_back(p);
        return p;
    }

    // Equal limits, as in the defaults, mean that the clock has no range.
    rtc_device *clock(fake_clock *c, const char *node = nullptr, s64 first = 0, u64 last = 0)
    {
        // Managed by the parent: releasing the parent's resources in TearDown also removes this
        // clock, so tests do not free it.
        rtc_device *rtc = devm_rtc_allocate_device(parent(c, node));
        EXPECT_FALSE(IS_ERR(rtc));
        rtc->ops = &fake_ops;
        // The range has to be in place before registration, which derives the wrap offset from it.
        rtc->range_first = first;
        rtc->range_last = last;
        EXPECT_EQ(__rtc_register_device(nullptr, rtc), 0);
        return rtc;
    }
};

TEST_F(Rtc, rtc0_sets_the_system_clock_and_a_taken_alias_takes_the_next_number)
{
    auto *c0 = new fake_clock;
    rtc_device *a = clock(c0, "/clock-a");
    EXPECT_STREQ(dev_name(&a->dev), "rtc0");
    EXPECT_TRUE(log_has("registered as rtc0"));
    EXPECT_TRUE(log_has("setting system clock to 2026-01-02T03:04:05 UTC (1767323045)"));
    EXPECT_EQ(rtc_hctosys_result, 0);
    // The system clock runs on after being set, so one second of progress is allowed.
    EXPECT_GE(ktime_get_real_seconds(), 1767323045);
    EXPECT_LE(ktime_get_real_seconds(), 1767323046);

    seam_log_clear();
    auto *c1 = new fake_clock;
    // The same node has the same alias, but number 0 is still held by the first clock.
    rtc_device *b = clock(c1, "/clock-a");
    EXPECT_STREQ(dev_name(&b->dev), "rtc1");
    EXPECT_TRUE(log_has("/aliases ID 0 not available"));
    EXPECT_FALSE(log_has("setting system clock"));

    rtc_device *found = rtc_class_open("rtc1");
    EXPECT_EQ(found, b);
    if (found)
        rtc_class_close(found);
    EXPECT_EQ(rtc_class_open("rtc7"), nullptr);
}

TEST_F(Rtc, a_clock_after_2038_leaves_the_system_clock_alone)
{
    auto *c = new fake_clock;
    // Above 2147483647, the largest signed 32-bit second count, so registration succeeds but the
    // system clock is not set.
    c->now = 2208988800; // 2040-01-01
    s64 before = ktime_get_real_seconds();
    rtc_device *rtc = clock(c);
    EXPECT_STREQ(dev_name(&rtc->dev), "rtc0");
    EXPECT_EQ(rtc_hctosys_result, -ERANGE);
    // Only the ordinary passing of time is allowed, not a jump to 2040.
    EXPECT_LE(ktime_get_real_seconds() - before, 1);
}

TEST_F(Rtc, start_year_gives_the_wrap_offset)
{
    struct {
        const char *node;
        s64 first;
        u64 last;
        s64 want;
    } cases[] = {
        {"/clock-2000", 0, 4294967295u, 4294967296},
        {"/clock-2100", 946684800, 4102444799u, 3155760000},
        {"/clock-1960", 0, 4294967295u, -315619200},
        {"/clock-2000", 5, 5, 0}, // no range: the property is not read
    };
    for (auto &k : cases) {
        auto *c = new fake_clock;
        c->now = 1000000000;
        rtc_device *rtc = clock(c, k.node, k.first, k.last);
        SCOPED_TRACE(k.node);
        // A start outside the range gives the start less the first second: 2100 begins at
        // 4102444800, and less 946684800 that is 3155760000. The year 1960 begins at -315619200,
        // before a range starting at 0. A start inside the range, 2000 within 0 to 4294967295,
        // gives the whole span, 4294967296.
        EXPECT_EQ(rtc->wrap_offset, k.want);
        EXPECT_EQ(rtc->has_start_year, k.first != (s64)k.last);
    }
}

TEST_F(Rtc, write_back_keeps_to_the_window_around_the_lead)
{
    auto *c = new fake_clock;
    clock(c);
    struct {
        long nsec;
        int want;
        s64 written;
    } cases[] = {
        {520000000, 0, 1001},
        {480000000, 0, 1001},
        {700000000, -EPROTO, -1},
        {450000000, -EPROTO, -1},
        {450000001, 0, 1000 + 1},
        {549999999, 0, 1000 + 1},
        {550000000, -EPROTO, -1},
    };
    // The write aims at half a second before the value takes effect, so at 1000.52 s the clock is
    // given 1001. The accepted window is less than 50 ms to either side of 500000000 ns: 450000001
    // and 549999999 pass, 450000000 and 550000000 do not.
    for (auto &k : cases) {
        // Still -1 afterwards shows that a refused call wrote nothing.
        c->written = -1;
        unsigned long target = 0;
        SCOPED_TRACE(k.nsec);
        EXPECT_EQ(rtc_sync_from_system({1000, (s32)k.nsec}, &target), k.want);
        // The target is reported on refusal as well, so a caller can aim its next attempt.
        EXPECT_EQ(target, 500000000ul);
        EXPECT_EQ(c->written, k.written);
    }
}

TEST_F(Rtc, write_back_without_rtc0_is_no_device)
{
    unsigned long target = 0;
    // 500000000 ns is the middle of the window, so only the absent clock can be the cause of the
    // error.
    EXPECT_EQ(rtc_sync_from_system({1000, 500000000}, &target), -ENODEV);
}

TEST_F(Rtc, alarm_in_the_past_fires_through_the_work_and_a_disabled_one_only_stores)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    rtc_alarm_record alarm = {};
    // One second in the past: setting it still returns 0, and the expiry is dealt with later by
    // the work.
    rtc_time64_to_tm(c->now - 1, &alarm.time);
    EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
    EXPECT_EQ(rtc->user_alarm.enabled, 0);
    (void)seam_workqueue_run();
    EXPECT_EQ(rtc->event_word, 0u);

    alarm.enabled = 1;
    EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
    (void)seam_workqueue_run();
    // The event count sits above the low flag byte, so 0x100 is one event.
    EXPECT_EQ(rtc->event_word, 0x100u | RTC_EV_ALARM | RTC_EV_ANY);
    // The alarm fires once and is then off.
    EXPECT_EQ(rtc->user_alarm.enabled, 0);
    EXPECT_GE(c->alarm_off_calls, 1); // the queue is empty again
}

TEST_F(Rtc, the_earliest_timer_programs_the_hardware_and_equal_expiries_do_not)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    rtc_queue_timer t1, t2, t3;
    rtc_timer_setup(&t1, nullptr, rtc);
    rtc_timer_setup(&t2, nullptr, rtc);
    rtc_timer_setup(&t3, nullptr, rtc);
    ktime_t at = (c->now + 100) * NSEC_PER_SEC;
    // Forgets any programming done during registration, so only the timers below are counted.
    c->set_alarm_calls = 0;
    EXPECT_EQ(rtc_timer_arm(rtc, &t1, at, 0), 0);
    EXPECT_EQ(c->set_alarm_calls, 1);
    EXPECT_EQ(rtc_timer_arm(rtc, &t2, at, 0), 0);
    // t2 expires at the same moment as t1, for which the hardware is already set.
    EXPECT_EQ(c->set_alarm_calls, 1);
    EXPECT_EQ(rtc_timer_arm(rtc, &t3, at - NSEC_PER_SEC, 0), 0);
    // t3 is one second earlier than both, so it takes over the single hardware alarm.
    EXPECT_EQ(c->set_alarm_calls, 2);
    EXPECT_EQ(rtc_tm_to_time64(&c->programmed.time), c->now + 99);

    // Removing the earliest reprograms for the next; emptying switches off.
    rtc_timer_stop(rtc, &t3);
    EXPECT_EQ(rtc_tm_to_time64(&c->programmed.time), c->now + 100);
    rtc_timer_stop(rtc, &t1);
    rtc_timer_stop(rtc, &t2);
    // Stopping t1 leaves t2 queued, so the alarm goes off only once, when t2 leaves.
    EXPECT_EQ(c->alarm_off_calls, 1);

    // A refused programming takes the timer out again.
    c->set_alarm_err = -EIO;
    EXPECT_EQ(rtc_timer_arm(rtc, &t1, at, 0), -EIO);
    EXPECT_EQ(t1.enabled, 0);
    EXPECT_EQ(timerqueue_getnext(&rtc->timer_queue), nullptr);
}

TEST_F(Rtc, the_work_drops_a_timer_after_four_failed_programmings)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    rtc_queue_timer t;
    rtc_timer_setup(&t, nullptr, rtc);
    EXPECT_EQ(rtc_timer_arm(rtc, &t, (c->now + 10) * NSEC_PER_SEC, 0), 0);
    // Set after arming, so the timer is already queued when the hardware starts to fail.
    c->set_alarm_err = -EIO;
    c->set_alarm_calls = 0;
    // Stands in for the hardware interrupt. The timer is still ten seconds away, so the work has
    // nothing to expire and only tries to program the alarm again.
    rtc_update_irq(rtc, 1, 0);
    (void)seam_workqueue_run();
    EXPECT_EQ(c->set_alarm_calls, 4);
    // After the fourth refusal the timer is taken out, so the work does not retry without end.
    EXPECT_EQ(t.enabled, 0);
    EXPECT_TRUE(log_has("__rtc_set_alarm: err=-5"));
}

TEST_F(Rtc, a_failed_time_read_in_the_work_keeps_the_queue)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    rtc_queue_timer t;
    rtc_timer_setup(&t, nullptr, rtc);
    EXPECT_EQ(rtc_timer_arm(rtc, &t, (c->now + 10) * NSEC_PER_SEC, 0), 0);
    c->read_err = -EIO;
    c->set_alarm_calls = 0;
    rtc_update_irq(rtc, 1, 0);
    (void)seam_workqueue_run();
    // Without the current time the work cannot tell which timers are due, so it neither expires
    // nor programs anything.
    EXPECT_EQ(t.enabled, 1);
    EXPECT_EQ(c->set_alarm_calls, 0);
    c->read_err = 0;
    // The timer is a local variable and must leave the clock's queue before the function returns.
    rtc_timer_stop(rtc, &t);
}

TEST_F(Rtc, a_stalled_update_timer_posts_every_missed_second)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    EXPECT_EQ(rtc_update_irq_enable(rtc, 1), 0);
    EXPECT_EQ(rtc->update_timer.node.expires, (c->now + 1) * NSEC_PER_SEC);
    // Three expiries are now due, one for each second passed; each is posted and the timer moves
    // on by a second each time.
    c->now += 3;
    rtc_update_irq(rtc, 1, 0);
    (void)seam_workqueue_run();
    // The count above the flag byte is 3, so no missed second is merged into another.
    EXPECT_EQ(rtc->event_word, 3u * 256 | RTC_EV_UPDATE | RTC_EV_ANY);
    EXPECT_EQ(rtc->update_timer.node.expires, (c->now + 1) * NSEC_PER_SEC);
    EXPECT_EQ(rtc_update_irq_enable(rtc, 0), 0);
    EXPECT_EQ(rtc->update_timer.enabled, 0);
    // A clock marked this way refuses to turn update events on.
    rtc->no_update_events = 1;
    EXPECT_EQ(rtc_update_irq_enable(rtc, 1), -EINVAL);
}

TEST_F(Rtc, a_failed_set_time_with_update_events_on_keeps_them_on)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    EXPECT_EQ(rtc_update_irq_enable(rtc, 1), 0);
    c->set_time_err = -EIO;
    rtc_calendar_time tm;
    rtc_time64_to_tm(1800000000, &tm);
    EXPECT_EQ(rtc_set_time(rtc, &tm), -EIO);
    // The time was not changed, yet the caller had update events on, so the error path must leave
    // them on.
    EXPECT_EQ(rtc->update_timer.enabled, 1);
    rtc_calendar_time bad = tm;
    // Months count from 0, so 12 is one past December and is refused as invalid before the
    // driver's -EIO could appear.
    bad.month = 12;
    EXPECT_EQ(rtc_set_time(rtc, &bad), -EINVAL);
    EXPECT_EQ(rtc_update_irq_enable(rtc, 0), 0);
}

TEST_F(Rtc, range_refuses_times_the_hardware_cannot_hold)
{
    auto *c = new fake_clock;
    c->now = 1000000000;
    // The range is 2000 to 2099, and both end seconds belong to it.
    rtc_device *rtc = clock(c, nullptr, 946684800, 4102444799u);
    rtc_calendar_time tm;
    // One second past the end; the next case is one second before the start.
    rtc_time64_to_tm(4102444800, &tm);
    EXPECT_EQ(rtc_set_time(rtc, &tm), -ERANGE);
    rtc_time64_to_tm(946684799, &tm);
    EXPECT_EQ(rtc_set_time(rtc, &tm), -ERANGE);
    rtc_time64_to_tm(4102444799, &tm);
    EXPECT_EQ(rtc_set_time(rtc, &tm), 0);
}

TEST_F(Rtc, periodic_frequency_limits)
{
    auto *c = new fake_clock;
    rtc_device *rtc = clock(c);
    EXPECT_EQ(rtc_periodic_set_freq(rtc, 8192), 0);
    EXPECT_EQ(rtc->periodic_freq, 8192);
    EXPECT_EQ(rtc_periodic_set_freq(rtc, 8193), -EINVAL);
    EXPECT_EQ(rtc_periodic_set_freq(rtc, 0), -EINVAL);
    // The refused values left the last good frequency in place.
    EXPECT_EQ(rtc->periodic_freq, 8192);
}

TEST_F(Rtc, partial_hardware_alarms_are_completed_into_the_future)
{
    struct {
        const char *what;
        s64 now;
        rtc_calendar_time alarm; // fields of -1 are not given
        s64 want;
    } cases[] = {
        // 10:00 on 31 December 2023, alarm 05:00:00 only: the next day.
        {"next day across the year", 1704016800, {0, 0, 5, -1, -1, -1, -1, -1, -1}, 1704085200},
        // 31 January 2024 with day 30: February is too short, 30 March.
        {"day only, next long month", 1706695200, {0, 0, 5, 30, -1, -1, -1, -1, -1}, 1711774800},
        // 31 January 2000 with day 29: 29 February 2000.
        {"day only, leap February", 949312800, {0, 0, 5, 29, -1, -1, -1, -1, -1}, 951800400},
        // Later today: kept.
        {"later today", 1704016800, {0, 0, 11, -1, -1, -1, -1, -1, -1}, 1704020400},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto *c = new fake_clock;
        c->now = k.now;
        // Both must be set before clock() runs, because registration reads the hardware alarm.
        c->hw_alarm_given = true;
        c->hw_alarm.enabled = 1;
        c->hw_alarm.time = k.alarm;
        rtc_device *rtc = clock(c);
        rtc_alarm_record got;
        ASSERT_EQ(rtc_read_alarm_hw(rtc, &got), 0);
        EXPECT_EQ(rtc_tm_to_time64(&got.time), k.want);
        // Registration took the enabled hardware alarm over.
        EXPECT_EQ(rtc->user_alarm.enabled, 1);
        EXPECT_EQ(rtc->user_alarm.node.expires, k.want * NSEC_PER_SEC);
    }
}

// "wakealarm" is there only for a clock that can wake the system; +60 arms
// an alarm a minute ahead, a second +60 finds it armed, +=60 pushes it a
// minute further and 0 disables it.
TEST_F(Rtc, wakealarm_arms_once_pushes_and_disables)
{
    const attribute_group *g = rtc_sysfs_groups[0];
    int at = 0;
    // The index is kept along with the attribute because is_visible() takes both; the array ends
    // with a null pointer.
    while (g->attrs[at] && strcmp(g->attrs[at]->name, "wakealarm"))
        at++;
    ASSERT_NE(g->attrs[at], nullptr);
    // Steps from the plain attribute to the device attribute around it, which holds show and
    // store.
    auto *da = container_of(g->attrs[at], dev_attribute, attr);

    auto *asleep = new fake_clock;
    rtc_device *plain = clock(asleep);
    // Mode 0 hides the file; this parent was not made able to wake the system.
    EXPECT_EQ(g->is_visible(&plain->dev.kobj, g->attrs[at], at), 0);

    auto *c = new fake_clock;
    device *p = parent(c);
    // Done before the clock is registered, so the wake-up ability is there when the attribute's
    // visibility is decided.
    device_init_wakeup(p, true);
    rtc_device *rtc = devm_rtc_allocate_device(p);
    ASSERT_FALSE(IS_ERR(rtc));
    rtc->ops = &fake_ops;
    ASSERT_EQ(__rtc_register_device(nullptr, rtc), 0);
    EXPECT_EQ(g->is_visible(&rtc->dev.kobj, g->attrs[at], at), 0644);

    // A page of its own, as sysfs hands to a show.
    std::unique_ptr<char, decltype(&free)> page(static_cast<char *>(aligned_alloc(4096, 4096)), free);
    char *buf = page.get();
    EXPECT_EQ(da->show(&rtc->dev, da, buf), 0); // nothing armed: empty
    // A store returns the number of characters it took, here the whole string.
    EXPECT_EQ(da->store(&rtc->dev, da, "+60", 3), 3);
    EXPECT_EQ(c->programmed.enabled, 1);
    EXPECT_EQ(rtc_tm_to_time64(&c->programmed.time), c->now + 60);
    const ssize_t shown = da->show(&rtc->dev, da, buf);
    ASSERT_GT(shown, 0);
    EXPECT_EQ(std::string(buf, (size_t)shown), std::to_string(c->now + 60) + "\n");
    EXPECT_EQ(da->store(&rtc->dev, da, "+60", 3), -EBUSY);
    // The refused store left the first alarm programmed.
    EXPECT_EQ(rtc_tm_to_time64(&c->programmed.time), c->now + 60);
    EXPECT_EQ(da->store(&rtc->dev, da, "+=60", 4), 4);
    // "+=" counts from the armed alarm, not from the present: 60 + 60 gives 120 while the clock
    // stands still.
    EXPECT_EQ(rtc_tm_to_time64(&c->programmed.time), c->now + 120);
    EXPECT_EQ(da->store(&rtc->dev, da, "0", 1), 1);
    EXPECT_EQ(da->show(&rtc->dev, da, buf), 0);
    EXPECT_EQ(rtc->user_alarm.enabled, 0);
    // Pushing needs an armed alarm.
    EXPECT_EQ(da->store(&rtc->dev, da, "+=60", 4), -EINVAL);
    device_init_wakeup(p, false);
}

} // namespace
