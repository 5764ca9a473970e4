// Thermal zones from a patched tree (tests/emu/test_thermal_of.py): the
// zone built with its trips, coefficients and cooling map while the broken
// ones are skipped, a sensor that matches by its argument and enables the
// zone, the deferral for a zone that never registered, and the bindings a
// cooling device with a tree node makes through the map.
#include <morvu/ktest.h>
#include <morvu/thermal.h>
#include <morvu/of.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

int sensor_temp = 42000;
int kt_sensor_get_temp(void *data, int *temp)
{
    *temp = *static_cast<int *>(data);
    return 0;
}
const thermal_sensor_ops kt_sensor_ops = {.get_temp = kt_sensor_get_temp};

unsigned long fan_state;
int fan_max(cooling_device *, unsigned long *s)
{
    *s = 3;
    return 0;
}
int fan_cur(cooling_device *, unsigned long *s)
{
    *s = fan_state;
    return 0;
}
int fan_set(cooling_device *, unsigned long s)
{
    fan_state = s;
    return 0;
}
const cooling_device_ops fan_ops = {.get_max_state = fan_max, .get_cur_state = fan_cur, .set_cur_state = fan_set};

} // namespace

KTEST_MANUAL(thermal_of, zones_sensors_and_cooling_maps_from_the_tree)
{
    thermal_zone *tz = thermal_zone_get_zone_by_name("kt-cpu");
    KT_EXPECT(!IS_ERR_OR_NULL(tz));
    if (IS_ERR_OR_NULL(tz))
        return;
    // The zone without "polling-delay" and the one with a "warm" trip were skipped.
    KT_EXPECT(IS_ERR_OR_NULL(thermal_zone_get_zone_by_name("kt-nopoll")));
    KT_EXPECT(IS_ERR_OR_NULL(thermal_zone_get_zone_by_name("kt-warm")));
    KT_EXPECT(!thermal_zone_is_enabled(tz));
    KT_EXPECT_EQ(of_thermal_get_ntrips(tz), 2);
    KT_EXPECT(of_thermal_is_trip_valid(tz, 1) && !of_thermal_is_trip_valid(tz, 2));
    KT_EXPECT_EQ(tz->passive_delay_ms, 250);
    KT_EXPECT_EQ(thermal_zone_get_slope(tz), 2);
    KT_EXPECT_EQ(thermal_zone_get_offset(tz), -1000);
    thermal_trip_type type;
    KT_EXPECT_EQ(tz->ops->get_trip_type(tz, 0, &type), 0);
    KT_EXPECT_EQ((int)type, (int)THERMAL_TRIP_PASSIVE);
    KT_EXPECT_EQ(tz->ops->get_trip_type(tz, 1, &type), 0);
    KT_EXPECT_EQ((int)type, (int)THERMAL_TRIP_CRITICAL); // "Critical" in the tree
    KT_EXPECT_EQ(tz->ops->get_trip_type(tz, 2, &type), -EDOM);
    int t = 0;
    KT_EXPECT_EQ(tz->ops->get_crit_temp(tz, &t), 0);
    KT_EXPECT_EQ(t, 95000);
    KT_EXPECT_EQ(tz->ops->set_trip_hyst(tz, 0, 3000), 0);
    KT_EXPECT_EQ(tz->ops->get_trip_hyst(tz, 0, &t), 0);
    KT_EXPECT_EQ(t, 3000);

    of_node *sensor_np = of_find_node_by_path("/kt-sensor");
    of_node *fan_np = of_find_node_by_path("/kt-fan");
    of_node *fan2_np = of_find_node_by_path("/kt-fan2");
    KT_EXPECT(sensor_np && fan_np && fan2_np);
    static device sensor;
    sensor = {};
    device_initialize(&sensor);
    sensor.of_node = sensor_np;
    // Sensor 0 is named only by the zone that never registered.
    KT_EXPECT_EQ(PTR_ERR(thermal_zone_of_sensor_register(&sensor, 0, &sensor_temp, &kt_sensor_ops)),
                 (long)-EPROBE_DEFER);
    KT_EXPECT_EQ(PTR_ERR(thermal_zone_of_sensor_register(&sensor, 7, &sensor_temp, &kt_sensor_ops)),
                 (long)-ENODEV);
    KT_EXPECT_EQ(PTR_ERR(thermal_zone_of_sensor_register(&sensor, 1, &sensor_temp, nullptr)), (long)-EINVAL);
    thermal_zone *got = thermal_zone_of_sensor_register(&sensor, 1, &sensor_temp, &kt_sensor_ops);
    KT_EXPECT(got == tz);
    KT_EXPECT(thermal_zone_is_enabled(tz));
    KT_EXPECT_EQ(thermal_zone_get_temp(tz, &t), 0);
    KT_EXPECT_EQ(t, 42000);

    // Cooling devices bind through the map: limits from the arguments,
    // both 0 for the entry that has one argument only.
    cooling_device *fan = thermal_of_cooling_device_register(fan_np, "kt-fan", nullptr, &fan_ops);
    cooling_device *fan2 = thermal_of_cooling_device_register(fan2_np, "kt-fan2", nullptr, &fan_ops);
    KT_EXPECT(!IS_ERR(fan) && !IS_ERR(fan2));
    thermal_instance *inst = get_thermal_instance(tz, fan, 0);
    KT_EXPECT(inst && inst->lower == 1 && inst->upper == 2 && inst->weight == 7);
    inst = get_thermal_instance(tz, fan2, 0);
    KT_EXPECT(inst && inst->lower == 0 && inst->upper == 0);
    KT_EXPECT(get_thermal_instance(tz, fan, 1) == nullptr);
    thermal_cooling_device_unregister(fan2);
    thermal_cooling_device_unregister(fan);

    thermal_zone_of_sensor_unregister(&sensor, tz);
    KT_EXPECT(!thermal_zone_is_enabled(tz));
    KT_EXPECT(tz->ops->get_temp == nullptr);
}
