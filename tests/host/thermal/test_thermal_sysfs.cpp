// Attribute files of thermal zones, cooling devices and bindings, read and
// written through sysfs over the test sensor and the test cooling device.
#include "thermal/thermal_test_util.h"
#include <string>

namespace {

// Hysteresis callbacks live here and not in the shared sensor operations, because the trip tests
// rely on those having none.
int sensor_trip_hyst(thermal_zone *tz, int trip, int *hyst)
{
    *hyst = sensor_of(tz)->trip_hyst[trip];
    return 0;
}
int sensor_set_trip_hyst(thermal_zone *tz, int trip, int hyst)
{
    sensor_of(tz)->trip_hyst[trip] = hyst;
    return 0;
}

// Which callbacks are set decides which files a zone gets. With a getter and no setter, the
// hysteresis file exists but refuses writes.
thermal_zone_ops hyst_ro_ops = {
    .get_temp = sensor_get_temp,
    .get_trip_type = sensor_trip_type,
    .get_trip_temp = sensor_trip_temp,
    .get_trip_hyst = sensor_trip_hyst,
};
thermal_zone_ops hyst_rw_ops = {
    .get_temp = sensor_get_temp,
    .get_trip_type = sensor_trip_type,
    .get_trip_temp = sensor_trip_temp,
    .get_trip_hyst = sensor_trip_hyst,
    .set_trip_hyst = sensor_set_trip_hyst,
};

// The path is built from the id the core assigned, so a test need not assume which number its zone
// received.
std::string zfile(thermal_zone *tz, const std::string &name)
{
    return "devices/virtual/thermal/thermal_zone" + std::to_string(tz->id) + "/" + name;
}
std::string cfile(cooling_device *cd, const std::string &name)
{
    return "devices/virtual/thermal/cooling_device" + std::to_string(cd->id) + "/" + name;
}
// A failed read comes back as text, "error " followed by the negative code. Tests for an absent
// file therefore look for "error" at position 0.
std::string rd(const std::string &path) { return sysfs_read(path.c_str()); }
// Returns the number of bytes accepted, or a negative error code. A trailing newline counts, so
// "-12\n" gives 4.
ssize_t wr(const std::string &path, const char *text) { return sysfs_write(path.c_str(), text); }

// Adds registration with a chosen operations table and configuration. Unlike zone(), which hands
// back an error pointer, zone_with() returns null on failure, so callers check against nullptr.
// Successful zones join the same list and are released by the fixture's TearDown.
struct ThermalSysfs : Thermal {
    thermal_zone *zone_with(const char *name, int trips, test_sensor *s, thermal_zone_ops *ops,
                            thermal_zone_config *config = nullptr)
    {
        thermal_zone *tz = thermal_zone_device_register(name, trips, 0, s, ops, config, 0, 0);
        EXPECT_FALSE(IS_ERR(tz));
        if (IS_ERR(tz))
            return nullptr;
        zones.push_back(tz);
        return tz;
    }
};

TEST_F(ThermalSysfs, zone_shows_type_temperature_and_policies)
{
    sensors[0].temp = 41500;
    thermal_zone_config cfg = {};
    // A configured name that matches no governor does not fail the registration, and it does not
    // fall back to the default governor either.
    __builtin_strcpy(cfg.governor_name, "no_such_governor");
    thermal_zone *tz = zone_with("soc", 0, &sensors[0], &sensor_ops, &cfg);
    ASSERT_NE(tz, nullptr);
    EXPECT_EQ(rd(zfile(tz, "type")), "soc\n");
    EXPECT_EQ(rd(zfile(tz, "temp")), "41500\n");
    EXPECT_EQ(rd(zfile(tz, "available_policies")), "step_wise \n");

    // No governor of that name: the zone has none until one is written.
    EXPECT_EQ(rd(zfile(tz, "policy")), "(null)\n");
    // An unknown name is refused and leaves the zone as it was. The accepted write below carries a
    // newline, which is ignored for the match but counted in the result of 10.
    EXPECT_EQ(wr(zfile(tz, "policy"), "bogus"), -EINVAL);
    EXPECT_EQ(tz->governor, nullptr);
    EXPECT_EQ(wr(zfile(tz, "policy"), "step_wise\n"), 10);
    EXPECT_EQ(tz->governor, &thermal_gov_step_wise);
    EXPECT_EQ(rd(zfile(tz, "policy")), "step_wise\n");
}

TEST_F(ThermalSysfs, tuning_values_need_a_configuration)
{
    thermal_zone_config cfg = {};
    thermal_zone *with = zone_with("with", 0, &sensors[0], &sensor_ops, &cfg);
    thermal_zone *without = zone_with("without", 0, &sensors[1], &sensor_ops);
    ASSERT_NE(with, nullptr);
    ASSERT_NE(without, nullptr);

    // These files share the same parsing and the same dependence on a configuration, so one loop
    // covers them. The zone without a configuration still has the files, but both reading and
    // writing them give -EIO.
    const char *signed_files[] = {"k_po", "k_pu", "k_i", "k_d", "integral_cutoff", "slope", "offset"};
    for (const char *f : signed_files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(wr(zfile(with, f), "-12\n"), 4);
        EXPECT_EQ(rd(zfile(with, f)), "-12\n");
        EXPECT_EQ(wr(zfile(with, f), "12x"), -EINVAL);
        EXPECT_EQ(rd(zfile(without, f)), "error " + std::to_string(-EIO));
        EXPECT_EQ(wr(zfile(without, f), "1"), -EIO);
    }
    // Each file reaches its own field.
    EXPECT_EQ(wr(zfile(with, "k_i"), "7"), 1);
    EXPECT_EQ(cfg.k_i, 7);
    EXPECT_EQ(cfg.k_d, -12);
    EXPECT_EQ(wr(zfile(with, "offset"), "300"), 3);
    EXPECT_EQ(thermal_zone_get_offset(with), 300);

    // 4000000000 is above the signed 32-bit maximum of 2147483647 but fits in 32 unsigned bits, so
    // this value must be parsed as unsigned. For the same reason -1 is refused.
    EXPECT_EQ(wr(zfile(with, "sustainable_power"), "4000000000"), 10);
    EXPECT_EQ(rd(zfile(with, "sustainable_power")), "4000000000\n");
    EXPECT_EQ(wr(zfile(with, "sustainable_power"), "-1"), -EINVAL);
    EXPECT_EQ(wr(zfile(without, "sustainable_power"), "1"), -EIO);
}

TEST_F(ThermalSysfs, mode_compares_only_the_leading_word)
{
    thermal_zone *tz = zone("soc", 0, &sensors[0]);
    ASSERT_FALSE(IS_ERR(tz));
    EXPECT_EQ(rd(zfile(tz, "mode")), "disabled\n");
    // The rows run in order on one zone, and a rejected row expects the state left by the row
    // before it. "enable" fails while the zone is disabled, and "on" fails while it is enabled.
    // Accepted text returns its full length, extra characters included, so "disabledzz" gives 10.
    struct {
        const char *text;
        ssize_t result;
        bool enabled;
    } const cases[] = {
        {"enabledx", 8, true}, {"disabled\n", 9, false}, {"enable", -EINVAL, false},
        {"enabled\n", 8, true}, {"on", -EINVAL, true},   {"disabledzz", 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wr(zfile(tz, "mode"), c.text), c.result);
        EXPECT_EQ(thermal_zone_is_enabled(tz), c.enabled);
        EXPECT_EQ(rd(zfile(tz, "mode")), c.enabled ? "enabled\n" : "disabled\n");
    }
}

TEST_F(ThermalSysfs, passive_forces_cooling_by_processor_devices)
{
    sensors[0].trip_temp[0] = 80000;
    // The type must not be passive, because a zone with a passive trip of its own has no passive
    // file.
    sensors[0].trip_type[0] = THERMAL_TRIP_ACTIVE;
    thermal_zone *tz = zone("soc", 1, &sensors[0]);
    ASSERT_FALSE(IS_ERR(tz));
    cooling_device *cpu = cooler(&cooler_state[0], "Processor");
    // The type has to match as a whole. "Processor2" begins with the right word but must get no
    // binding.
    cooling_device *other = cooler(&cooler_state[1], "Processor2");

    // 500 is a valid number but too low, while 1000 is accepted below. A refused write must leave
    // both the forced temperature and the polling delay at 0.
    EXPECT_EQ(wr(zfile(tz, "passive"), "500"), -EINVAL);
    EXPECT_EQ(wr(zfile(tz, "passive"), "hot"), -EINVAL);
    EXPECT_EQ(tz->forced_passive_temp, 0);
    EXPECT_EQ(tz->passive_delay_ms, 0);

    // The zone is enabled first so that the write to the passive file can already drive the
    // cooler.
    ASSERT_EQ(thermal_zone_device_enable(tz), 0);
    EXPECT_EQ(wr(zfile(tz, "passive"), "1000\n"), 5);
    EXPECT_EQ(rd(zfile(tz, "passive")), "1000\n");
    EXPECT_EQ(tz->passive_delay_ms, 1000);
    // A forced binding belongs to no trip of the zone, so it is looked up under
    // THERMAL_TRIPS_NONE, which its trip file shows as -1. Its upper limit is the cooler's maximum
    // of 3.
    thermal_instance *inst = get_thermal_instance(tz, cpu, THERMAL_TRIPS_NONE);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->upper, 3ul);
    EXPECT_EQ(inst->weight, 0);
    EXPECT_EQ(get_thermal_instance(tz, other, THERMAL_TRIPS_NONE), nullptr);
    // 20 degrees is above the forced 1 degree: the update throttles.
    EXPECT_EQ(cooler_state[0].cur, 1ul);
    EXPECT_EQ(cooler_state[1].cur, 0ul);
    // The number is copied out now because writing 0 later removes the instance, and the last
    // check still needs the file name.
    std::string n = std::to_string(inst->id);
    EXPECT_EQ(rd(zfile(tz, "cdev" + n + "_trip_point")), "-1\n");
    EXPECT_NE(link_target(zfile(tz, "cdev" + n).c_str()).find("cooling_device" + std::to_string(cpu->id)),
              std::string::npos);

    // A second non-zero value moves the temperature, not the bindings.
    EXPECT_EQ(wr(zfile(tz, "passive"), "2000"), 4);
    EXPECT_EQ(tz->forced_passive_temp, 2000);
    // Getting the same pointer back shows that the binding was kept and not removed and made
    // again.
    EXPECT_EQ(get_thermal_instance(tz, cpu, THERMAL_TRIPS_NONE), inst);

    // Writing 0 turns the feature off and undoes everything the first non-zero write set up: the
    // delay, the binding and its files.
    EXPECT_EQ(wr(zfile(tz, "passive"), "0"), 1);
    EXPECT_EQ(rd(zfile(tz, "passive")), "0\n");
    EXPECT_EQ(tz->passive_delay_ms, 0);
    EXPECT_EQ(get_thermal_instance(tz, cpu, THERMAL_TRIPS_NONE), nullptr);
    EXPECT_EQ(rd(zfile(tz, "cdev" + n + "_trip_point")).rfind("error", 0), 0u);
}

TEST_F(ThermalSysfs, unregistering_a_zone_drops_its_forced_passive_bindings)
{
    thermal_zone *tz = zone("soc", 0, &sensors[0]);
    ASSERT_FALSE(IS_ERR(tz));
    cooling_device *cpu = cooler(&cooler_state[0], "Processor");
    ASSERT_EQ(wr(zfile(tz, "passive"), "3000"), 4);
    ASSERT_NE(get_thermal_instance(tz, cpu, THERMAL_TRIPS_NONE), nullptr);
    // The test unregisters the zone itself, so the list is emptied first to keep TearDown from
    // touching the zone again. The cooler stays in its own list and outlives the zone, which is
    // why the check is made on the cooler's side.
    zones.clear();
    thermal_zone_device_unregister(tz);
    EXPECT_TRUE(list_empty(&cpu->instances));
}

TEST_F(ThermalSysfs, trip_files_and_the_passive_file)
{
    // The value 7 matches none of the four types listed before it and must read as "unknown".
    const thermal_trip_type types[] = {THERMAL_TRIP_ACTIVE, THERMAL_TRIP_PASSIVE, THERMAL_TRIP_HOT,
                                       THERMAL_TRIP_CRITICAL, static_cast<thermal_trip_type>(7)};
    const char *names[] = {"active\n", "passive\n", "hot\n", "critical\n", "unknown\n"};
    for (int i = 0; i < 5; i++) {
        sensors[0].trip_type[i] = types[i];
        // Temperatures run from 50000 to 54000. None is 0, so no trip is disabled at registration.
        sensors[0].trip_temp[i] = 50000 + 1000 * i;
    }
    thermal_zone *tz = zone("soc", 5, &sensors[0]);
    ASSERT_FALSE(IS_ERR(tz));
    for (int i = 0; i < 5; i++) {
        std::string t = "trip_point_" + std::to_string(i);
        EXPECT_EQ(rd(zfile(tz, t + "_type")), names[i]);
        EXPECT_EQ(rd(zfile(tz, t + "_temp")), std::to_string(50000 + 1000 * i) + "\n");
        // The sensor operations have no temperature setter, so the write must fail. The test
        // accepts any negative code.
        EXPECT_LT(wr(zfile(tz, t + "_temp"), "1"), 0);
        // Without hysteresis operations there are no hysteresis files.
        EXPECT_EQ(rd(zfile(tz, t + "_hyst")).rfind("error", 0), 0u);
    }
    // Five trips give files numbered 0 to 4, so number 5 must be absent.
    EXPECT_EQ(rd(zfile(tz, "trip_point_5_type")).rfind("error", 0), 0u);
    // This zone has a passive trip of its own.
    EXPECT_EQ(rd(zfile(tz, "passive")).rfind("error", 0), 0u);

    // A zone with no trips has no passive trip either, so it does offer the passive file, which
    // starts at 0.
    thermal_zone *none = zone("notrips", 0, &sensors[1]);
    ASSERT_FALSE(IS_ERR(none));
    EXPECT_EQ(rd(zfile(none, "passive")), "0\n");
    EXPECT_EQ(rd(zfile(none, "trip_point_0_type")).rfind("error", 0), 0u);
}

TEST_F(ThermalSysfs, hysteresis_is_writable_only_with_a_setter)
{
    sensors[0].trip_temp[0] = sensors[1].trip_temp[0] = 60000;
    sensors[0].trip_hyst[0] = sensors[1].trip_hyst[0] = 1500;
    thermal_zone *ro = zone_with("ro", 1, &sensors[0], &hyst_ro_ops);
    thermal_zone *rw = zone_with("rw", 1, &sensors[1], &hyst_rw_ops);
    ASSERT_NE(ro, nullptr);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rd(zfile(ro, "trip_point_0_hyst")), "1500\n");
    // The stored value is checked as well as the result, since a refused write must not reach the
    // sensor.
    EXPECT_LT(wr(zfile(ro, "trip_point_0_hyst"), "10"), 0);
    EXPECT_EQ(sensors[0].trip_hyst[0], 1500);

    // Negative values are allowed because the number is signed. The text "2.5" is refused as a
    // whole and is not cut to 2, so -2500 remains.
    EXPECT_EQ(wr(zfile(rw, "trip_point_0_hyst"), "-2500\n"), 6);
    EXPECT_EQ(sensors[1].trip_hyst[0], -2500);
    EXPECT_EQ(rd(zfile(rw, "trip_point_0_hyst")), "-2500\n");
    EXPECT_EQ(wr(zfile(rw, "trip_point_0_hyst"), "2.5"), -EINVAL);
    EXPECT_EQ(sensors[1].trip_hyst[0], -2500);
}

TEST_F(ThermalSysfs, cooling_device_state_files)
{
    // The state is set before registration so that a reading of 1 must come from the device and
    // not from a default of 0.
    cooler_state[0].cur = 1;
    cooling_device *cd = cooler(&cooler_state[0], "Processor");
    EXPECT_EQ(rd(cfile(cd, "type")), "Processor\n");
    EXPECT_EQ(rd(cfile(cd, "max_state")), "3\n");
    EXPECT_EQ(rd(cfile(cd, "cur_state")), "1\n");
    // Each row starts from the state left by the one before. After "2\n" the three refused texts
    // keep state 2, and "0" then brings it down.
    struct {
        const char *text;
        ssize_t result;
        unsigned long state;
    } const cases[] = {
        {"2\n", 2, 2}, {"-1", -EINVAL, 2}, {"\n", -EINVAL, 2}, {"x", -EINVAL, 2}, {"0", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wr(cfile(cd, "cur_state"), c.text), c.result);
        EXPECT_EQ(cooler_state[0].cur, c.state);
    }
    // Only the two accepted writes may call the device. Refused text has to be stopped before
    // cooler_set runs.
    EXPECT_EQ(cooler_state[0].sets, 2);
}

TEST_F(ThermalSysfs, binding_files_follow_the_binding)
{
    // Trip 1 is used instead of trip 0 so that the trip file must show the real index.
    sensors[0].trip_temp[1] = 70000;
    thermal_zone *tz = zone("soc", 2, &sensors[0]);
    ASSERT_FALSE(IS_ERR(tz));
    cooling_device *cd = cooler(&cooler_state[0]);
    ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 1, cd, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 3), 0);
    thermal_instance *inst = get_thermal_instance(tz, cd, 1);
    ASSERT_NE(inst, nullptr);
    // All files of a binding share this prefix. It is kept as text, so it remains usable after the
    // unbind frees the name.
    std::string base = "cdev" + std::to_string(inst->id);
    EXPECT_EQ(rd(zfile(tz, base + "_trip_point")), "1\n");
    EXPECT_EQ(rd(zfile(tz, base + "_weight")), "3\n");
    // The prefix of the number selects its base: "0x10" is 16, and "010" is octal and reads back
    // as 8.
    EXPECT_EQ(wr(zfile(tz, base + "_weight"), "0x10"), 4);
    EXPECT_EQ(inst->weight, 16);
    EXPECT_EQ(wr(zfile(tz, base + "_weight"), "010"), 3);
    EXPECT_EQ(rd(zfile(tz, base + "_weight")), "8\n");
    EXPECT_EQ(wr(zfile(tz, base + "_weight"), "ten"), -EINVAL);
    EXPECT_EQ(inst->weight, 8);

    // Unbinding must remove the two attribute files and also the link to the cooling device.
    ASSERT_EQ(thermal_zone_unbind_cooling_device(tz, 1, cd), 0);
    EXPECT_EQ(rd(zfile(tz, base + "_trip_point")).rfind("error", 0), 0u);
    EXPECT_EQ(rd(zfile(tz, base + "_weight")).rfind("error", 0), 0u);
    EXPECT_EQ(link_target(zfile(tz, base).c_str()).rfind("error", 0), 0u);
}

} // namespace
