// The test sensor (settable temperature, trips and hysteresis), the test
// cooling device and the fixture over them; the thermal class is started
// once per test binary.
#pragma once
#include <vector>
#include "base/device_fixture_bus.h"
#include "seam/seam_workqueue.h"
#include <morvu/thermal.h>

inline int thermal_class_ready()
{
    // The value 1 means not yet tried. Any other result is kept, so a failed start is reported to
    // each later test instead of being tried again. As the function is inline with external
    // linkage, all source files in the binary share this variable.
    static int err = 1;
    if (err == 1)
        err = thermal_class_init();
    return err;
}

namespace {


// Temperatures are in thousandths of a degree, so the default is 20 C. Trips start at 0, which the
// core treats as disabled, so a test sets them before registering the zone.
struct test_sensor {
    int temp = 20000;
    int trip_temp[THERMAL_MAX_TRIPS] = {};
    thermal_trip_type trip_type[THERMAL_MAX_TRIPS] = {};
    int trip_hyst[THERMAL_MAX_TRIPS] = {};
};

// Relies on the sensor's address having been passed as the driver data at registration.
test_sensor *sensor_of(thermal_zone *tz) { return static_cast<test_sensor *>(tz->driver_data); }

int sensor_get_temp(thermal_zone *tz, int *temp)
{
    *temp = sensor_of(tz)->temp;
    return 0;
}
int sensor_trip_type(thermal_zone *tz, int trip, thermal_trip_type *type)
{
    *type = sensor_of(tz)->trip_type[trip];
    return 0;
}
int sensor_trip_temp(thermal_zone *tz, int trip, int *temp)
{
    *temp = sensor_of(tz)->trip_temp[trip];
    return 0;
}

// Callbacks not named here are null, so zones using this table have no hysteresis and no setters.
thermal_zone_ops sensor_ops = {
    .get_temp = sensor_get_temp,
    .get_trip_type = sensor_trip_type,
    .get_trip_temp = sensor_trip_temp,
};

struct test_cooler {
    unsigned long max = 3;
    unsigned long cur = 0;
    int sets = 0;
};

test_cooler *cooler_of(cooling_device *c) { return static_cast<test_cooler *>(c->driver_data); }
int cooler_max(cooling_device *c, unsigned long *s)
{
    *s = cooler_of(c)->max;
    return 0;
}
int cooler_cur(cooling_device *c, unsigned long *s)
{
    *s = cooler_of(c)->cur;
    return 0;
}
// Stores the state without limiting it to max, so a wrong request from the core would show in cur.
int cooler_set(cooling_device *c, unsigned long s)
{
    cooler_of(c)->cur = s;
    cooler_of(c)->sets++;
    return 0;
}
constexpr cooling_device_ops cooler_ops = {.get_max_state = cooler_max, .get_cur_state = cooler_cur,
                                           .set_cur_state = cooler_set};

int poweroffs;
void count_poweroff(bool) { poweroffs++; }

// Registered zones and coolers point into these arrays, so everything is unregistered in TearDown,
// before the members are destroyed.
struct Thermal : dm_fixture {
    std::vector<thermal_zone *> zones;
    std::vector<cooling_device *> coolers;
    test_sensor sensors[4];
    test_cooler cooler_state[2];

    void SetUp() override
    {
        dm_fixture::SetUp();
        ASSERT_EQ(thermal_class_ready(), 0);
        thermal_orderly_poweroff = count_poweroff;
        poweroffs = 0;
    }
    // Bindings go first, while zones and coolers both still exist. The sweep tries each
    // combination, including the one without a trip, and ignores the error where nothing is bound.
    // Queued work is run last.
    void TearDown() override
    {
        // Bindings made by hand are the binder's to undo.
        for (thermal_zone *tz : zones)
            for (cooling_device *c : coolers)
                for (int trip = THERMAL_TRIPS_NONE; trip < tz->trip_count; trip++)
                    (void)thermal_zone_unbind_cooling_device(tz, trip, c);
        for (thermal_zone *tz : zones)
            thermal_zone_device_unregister(tz);
        for (cooling_device *c : coolers)
            thermal_cooling_device_unregister(c);
        (void)seam_workqueue_run();
    }
    // A failed registration returns its error pointer and is not recorded, so TearDown sees only
    // real zones.
    thermal_zone *zone(const char *name, int trips, test_sensor *s, int polling = 0)
    {
        thermal_zone *tz = thermal_zone_device_register(name, trips, 0, s, &sensor_ops, nullptr, 0, polling);
        if (!IS_ERR(tz))
            zones.push_back(tz);
        return tz;
    }
    // The default type "fan" is not "Processor", so the passive file leaves such a cooler unbound.
    cooling_device *cooler(test_cooler *c, const char *type = "fan")
    {
        cooling_device *cd = thermal_cooling_device_register(type, c, &cooler_ops);
        EXPECT_FALSE(IS_ERR(cd));
        coolers.push_back(cd);
        return cd;
    }
};

} // namespace
