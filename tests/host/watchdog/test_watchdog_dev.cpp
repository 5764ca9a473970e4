// The worker's timing: when "watchdogd" must feed the hardware, and the
// pings it gives a short-heartbeat device under a long user timeout.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "../../../drivers/watchdog/watchdog_core.h"

namespace {

// Nanoseconds in a millisecond, the unit of ktime_t.
constexpr ktime_t MS = 1000000;

TEST(watchdog_worker, is_needed_for_a_short_heartbeat_or_a_running_unopened_device)
{
    // An active device needs the worker only if its hardware limit is shorter than the timeout:
    // 2000 ms against 60 s does, 60000 ms does not, and 0 means no limit. A running unopened
    // device needs it whenever a timeout is set.
    struct {
        u32 timeout, hw_max_ms;
        unsigned long status;
        bool want;
    } cases[] = {
        {60, 2000, 1ul << WDOG_ACTIVE, true},
        {60, 60000, 1ul << WDOG_ACTIVE, false},
        {60, 0, 1ul << WDOG_ACTIVE, false},
        {60, 2000, 0, false},
        {60, 0, 1ul << WDOG_HW_RUNNING, true},
        {0, 0, 1ul << WDOG_HW_RUNNING, false},
    };
    for (auto &c : cases) {
        wdog_device wdd = {};
        wdd.timeout = c.timeout;
        wdd.hw_ping_gap_max_ms = c.hw_max_ms;
        wdd.status = c.status;
        EXPECT_EQ(watchdog_need_worker(&wdd), c.want) << c.timeout << " " << c.hw_max_ms << " " << c.status;
    }
}

TEST(watchdog_worker, pings_every_second_and_last_two_seconds_before_the_deadline)
{
    wdog_device wdd = {};
    wdd.timeout = 60;
    wdd.hw_ping_gap_max_ms = 2000;
    wdd.status = 1ul << WDOG_ACTIVE;
    wdog_char_state wd = {};
    wd.last_user_ping = 0;
    wd.open_by = KTIME_MAX;
    ktime_t now = 0, last = 0;
    int pings = 0;
    for (;;) {
        // Half the 2000 ms heartbeat gives steps of 1 s. The last ping may come no later than 60 -
        // 2 = 58 s, where the delay reaches zero and the loop ends after 58 pings.
        ktime_t d = watchdog_next_keepalive(&wdd, &wd, now);
        if (d <= 0)
            break;
        EXPECT_LE(d, 1000 * MS);
        now += d;
        last = now;
        pings++;
    }
    EXPECT_EQ(pings, 58);
    EXPECT_EQ(last, 58000 * MS); // 2 s before the 60 s deadline
}

TEST(watchdog_worker, feeds_a_running_unopened_device_until_open_by)
{
    wdog_device wdd = {};
    wdd.timeout = 10;
    wdd.status = 1ul << WDOG_HW_RUNNING;
    wdog_char_state wd = {};
    wd.open_by = KTIME_MAX;
    // With no hardware limit the 10 s timeout is the heartbeat, and half of it is 5 s.
    EXPECT_EQ(watchdog_next_keepalive(&wdd, &wd, 123 * MS), 5000 * MS);
    wd.open_by = 30000 * MS;
    // The last ping is due at 30 - 10 = 20 s, so at 18 s only 2 s remain instead of the usual 5.
    EXPECT_EQ(watchdog_next_keepalive(&wdd, &wd, 18000 * MS), 2000 * MS);
}

} // namespace
