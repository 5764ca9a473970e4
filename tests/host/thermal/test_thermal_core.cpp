// The thermal core and the step-wise governor over a test sensor with a
// settable temperature and a test cooling device: registration limits,
// lookup by name, binding rules, the step-wise sequence, the largest target
// among zones, and the once-only power-off of a critical trip.
#include "thermal/thermal_test_util.h"
#include <morvu/jiffies.h>

// The power-off hook the image sets to the orderly power-off.
void (*thermal_orderly_poweroff)(bool force);

namespace {

// Names of 19 characters pass and names of 20 fail, which leaves room for a terminating zero in 20
// bytes. A failed registration is not added to zones, so zones[1] below is the zone called
// "twelve", not the second attempt.
TEST_F(Thermal, registration_limits_names_and_trips)
{
    EXPECT_FALSE(IS_ERR(zone("abcdefghijklmnopqrs", 0, &sensors[0])));
    EXPECT_EQ(PTR_ERR(zone("abcdefghijklmnopqrst", 0, &sensors[0])), -EINVAL);
    EXPECT_TRUE(log_has("too long, should be under 20 chars"));
    sensors[1].trip_temp[0] = 50000;
    // Twelve trips is the largest accepted count. Only trip 0 has a temperature, so trips 1 to 11
    // read 0 and their bits give the mask 0xffe.
    EXPECT_FALSE(IS_ERR(zone("twelve", 12, &sensors[1])));
    EXPECT_EQ(PTR_ERR(zone("thirteen", 13, &sensors[1])), -EINVAL);
    // The helper passes a mask of 0 every time, so this case registers directly. Mask 0x10 names
    // trip 4, but four trips end at index 3.
    EXPECT_EQ(PTR_ERR(thermal_zone_device_register("masked", 4, 0x10, &sensors[1], &sensor_ops, nullptr, 0, 0)),
              -EINVAL);
    EXPECT_TRUE(log_has("Incorrect number of thermal trips"));
    // Trips reading 0 are disabled for good.
    EXPECT_EQ(zones[1]->disabled_trips, 0xffeul);
    EXPECT_EQ(zones[1]->governor, &thermal_gov_step_wise);
}

TEST_F(Thermal, lookup_by_name_ignores_case)
{
    zone("cpu", 0, &sensors[0]);
    EXPECT_EQ(thermal_zone_get_zone_by_name("CPU"), zones[0]);
    // The two names differ only in case, so they count as duplicates for the lookup. It reports
    // the ambiguity with -EEXIST instead of picking the first match.
    zone("CPU", 0, &sensors[1]);
    EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("cpu")), -EEXIST);
    EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("gpu")), -ENODEV);
}

TEST_F(Thermal, binding_checks_limits_and_duplicates)
{
    // The temperature has to be set before registration, because a trip that reads 0 then is
    // disabled.
    sensors[0].trip_temp[0] = 50000;
    thermal_zone *tz = zone("soc", 1, &sensors[0]);
    cooling_device *cd = cooler(&cooler_state[0]);
    // The limits are passed upper first, then lower. Upper 5 exceeds the cooler's maximum of 3.
    // The next call fails on the trip instead, since a zone with one trip has only index 0.
    EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 0, cd, 5, THERMAL_NO_LIMIT, 0), -EINVAL);
    EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 1, cd, 3, 0, 0), -EINVAL);
    // Without limits the binding covers the device's whole range, which resolves to lower 0 and
    // upper 3. Repeating the same zone, trip and device is refused.
    EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 0, cd, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0), 0);
    EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 0, cd, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0), -EEXIST);
    thermal_instance *inst = get_thermal_instance(tz, cd, 0);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->upper, 3ul);
    EXPECT_EQ(inst->lower, 0ul);
    EXPECT_STREQ(inst->name, "cdev0");
    EXPECT_EQ(thermal_zone_unbind_cooling_device(tz, 0, cd), 0);
    EXPECT_EQ(thermal_zone_unbind_cooling_device(tz, 0, cd), -ENODEV);
}

TEST_F(Thermal, step_wise_walks_up_and_down_one_state_at_a_time)
{
    sensors[0].trip_temp[0] = 50000;
    sensors[0].trip_type[0] = THERMAL_TRIP_PASSIVE;
    thermal_zone *tz = zone("soc", 1, &sensors[0]);
    cooling_device *cd = cooler(&cooler_state[0]);
    ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 0, cd, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0), 0);
    ASSERT_EQ(thermal_zone_device_enable(tz), 0);
    thermal_instance *inst = get_thermal_instance(tz, cd, 0);
    ASSERT_NE(inst, nullptr);

    // Readings run 61000, 62000, 63000, 64000, each above the trip at 50000 and higher than the
    // one before. The target gains one state per update and then stays at the upper limit of 3.
    const unsigned long up[] = {1, 2, 3, 3};
    int t = 60000;
    for (unsigned long want : up) {
        sensors[0].temp = t += 1000;
        thermal_zone_device_update(tz, 0);
        EXPECT_EQ(inst->target, want);
        EXPECT_EQ(cooler_state[0].cur, want);
    }
    EXPECT_EQ(tz->passive_count, 1);
    // Readings fall from 39000 to 36000. Once the target is at the lower limit of 0, one more
    // falling update withdraws the request altogether, and that also takes passive_count back to
    // 0.
    const unsigned long down[] = {2, 1, 0, THERMAL_NO_TARGET};
    t = 40000;
    for (unsigned long want : down) {
        sensors[0].temp = t -= 1000;
        thermal_zone_device_update(tz, 0);
        EXPECT_EQ(inst->target, want);
    }
    EXPECT_EQ(cooler_state[0].cur, 0ul);
    EXPECT_EQ(tz->passive_count, 0);
}

TEST_F(Thermal, a_device_under_two_zones_takes_the_larger_target)
{
    thermal_zone *a = zone("a", 1, &sensors[0]);
    thermal_zone *b = zone("b", 1, &sensors[1]);
    // The default maximum of 3 would make the bindings with upper limit 10 fail, so it is raised
    // before they are made.
    cooler_state[0].max = 10;
    cooling_device *cd = cooler(&cooler_state[0]);
    ASSERT_EQ(thermal_zone_bind_cooling_device(a, 0, cd, 10, 0, 0), 0);
    ASSERT_EQ(thermal_zone_bind_cooling_device(b, 0, cd, 10, 0, 0), 0);
    // Targets are written by hand and neither zone is enabled, so the result depends on the choice
    // between instances and not on the governor. Clearing up_to_date makes the device due for
    // another update.
    get_thermal_instance(a, cd, 0)->target = 2;
    get_thermal_instance(b, cd, 0)->target = 5;
    cd->up_to_date = false;
    thermal_cdev_update(cd);
    EXPECT_EQ(cooler_state[0].cur, 5ul);
    // With no instance asking for anything, the device falls back to state 0 instead of keeping 5.
    get_thermal_instance(a, cd, 0)->target = THERMAL_NO_TARGET;
    get_thermal_instance(b, cd, 0)->target = THERMAL_NO_TARGET;
    cd->up_to_date = false;
    thermal_cdev_update(cd);
    EXPECT_EQ(cooler_state[0].cur, 0ul);
}

TEST_F(Thermal, a_critical_trip_powers_off_once_and_polling_keeps_to_seconds)
{
    sensors[0].trip_temp[0] = 90000;
    sensors[0].trip_type[0] = THERMAL_TRIP_CRITICAL;
    thermal_zone *tz = zone("hot", 1, &sensors[0], 2500);
    ASSERT_EQ(thermal_zone_device_enable(tz), 0);
    EXPECT_EQ(poweroffs, 0);
    sensors[0].temp = 95000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(poweroffs, 1);
    EXPECT_TRUE(log_has("critical temperature reached (95 C), shutting down"));
    // Cooling down and crossing the trip again must not request a second power-off, so the count
    // stays at 1.
    sensors[0].temp = 20000;
    thermal_zone_device_update(tz, 0);
    sensors[0].temp = 96000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(poweroffs, 1);
    // The poll is queued at a whole second.
    EXPECT_TRUE(delayed_work_pending(&tz->poll_work));
    EXPECT_EQ((tz->poll_work.timer.expires) % HZ, 0u);
}

} // namespace
