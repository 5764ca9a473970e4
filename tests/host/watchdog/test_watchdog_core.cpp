// Registration before the core is ready: the deferred list is carried out in
// order at start-up, a watchdog unregistered meanwhile is dropped from it,
// and watchdog 0 owns the misc node.
#include <string>
#include <gtest/gtest.h>
#include "base/device_fixture_bus.h"
#include "fs/chardev_fixture.h"
#include "seam/seam.h"
#include "watchdog/watchdog_fake.h"

namespace {

struct WatchdogCore : dm_fixture {};

TEST_F(WatchdogCore, registrations_before_start_up_are_carried_out_in_order)
{
    chardev_registry_ready();
    fake_wdog first, second, dropped, later;
    fake_wdog_init(&first, "first", WDIOF_SETTIMEOUT);
    fake_wdog_init(&second, "second", WDIOF_SETTIMEOUT);
    fake_wdog_init(&dropped, "dropped", WDIOF_SETTIMEOUT);
    fake_wdog_init(&later, "later", WDIOF_SETTIMEOUT);
    ASSERT_FALSE(wtd_deferred_reg_done);
    ASSERT_EQ(watchdog_register_device(&first.wdd), 0);
    ASSERT_EQ(watchdog_register_device(&dropped.wdd), 0);
    ASSERT_EQ(watchdog_register_device(&second.wdd), 0);
    watchdog_unregister_device(&dropped.wdd);
    EXPECT_EQ(first.wdd.char_state, nullptr); // nothing registered yet

    ASSERT_EQ(watchdog_init(), 0);
    ASSERT_NE(first.wdd.char_state, nullptr);
    ASSERT_NE(second.wdd.char_state, nullptr);
    EXPECT_EQ(dropped.wdd.char_state, nullptr);
    EXPECT_EQ(first.wdd.id, 0);
    EXPECT_EQ(second.wdd.id, 1);
    EXPECT_STREQ(dev_name(&first.wdd.char_state->dev), "watchdog0");
    EXPECT_STREQ(dev_name(&second.wdd.char_state->dev), "watchdog1");
    EXPECT_EQ(old_wd_data, first.wdd.char_state);

    // Once the core is up a registration is made at once.
    ASSERT_EQ(watchdog_register_device(&later.wdd), 0);
    ASSERT_NE(later.wdd.char_state, nullptr);
    EXPECT_EQ(later.wdd.id, 2);

    for (fake_wdog *f : {&later, &second, &first})
        watchdog_unregister_device(&f->wdd);
    EXPECT_EQ(old_wd_data, nullptr);
    EXPECT_EQ(first.starts + second.starts + later.starts, 0);
}

} // namespace
