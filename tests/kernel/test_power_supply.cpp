// The power-supply class on test supplies: refused specs, the feeding
// graph with its change propagation, notifier and LED triggers, the
// property files with their texts and modes, uevent variables, the
// thermal zone and cooling device, and the OCV and resistance tables.
// The manual suite reads suppliers and battery data from a patched tree
// (tests/emu/test_power_supply.py).
#include <morvu/ktest.h>
#include <morvu/power_supply.h>
#include <morvu/thermal.h>
#include <morvu/leds.h>
#include <morvu/kobject.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

namespace {

// Registers made-up battery, mains and USB supplies and checks what the class builds around them.
// Each supply carries a kt_supply as driver data; the shared callbacks read their answers from it
// and record writes and change calls in it, so a case steers a supply by editing its state and
// then looks at files, events, triggers or counters. Changes are delivered by queued work, so a
// case calls settle() after power_supply_changed() before it checks the effects. The last case
// takes its links and battery data from device tree nodes instead of from names in the setup.
struct kt_supply {
    int status = POWER_SUPPLY_STATUS_DISCHARGING;
    int online = 1;
    int charge_type = 0;
    int usb_type = POWER_SUPPLY_USB_TYPE_DCP;
    int temp = 315; // tenths of a degree
    int limit = 1, limit_max = 3;
    int absent = 0; // answers -ENODEV for all but TYPE and PRESENT
    int changed_calls = 0;
    // -1 stands for "nothing written", which lets a case tell a write refused by the class from
    // one that reached kt_write.
    int last_write_prop = -1, last_write_value = -1;
};

// Shared by several cases. Assigning {} brings back the default member values above, such as
// online = 1, not plain zeros, so a case that needs a known start does this before registering.
kt_supply bat_state, ac_state, usb_state;

kt_supply *state_of(power_supply *psy) { return static_cast<kt_supply *>(power_supply_get_drvdata(psy)); }

// One reader serves every supply here; the property list in each spec decides which of these
// answers the class asks for. There is no TYPE case, so the type texts seen in files and events do
// not come from this callback.
int kt_read(power_supply *psy, int prop, power_supply_value *val)
{
    kt_supply *s = state_of(psy);
    if (s->absent && prop != POWER_SUPPLY_PROP_PRESENT)
        return -ENODEV;
    switch (prop) {
    case POWER_SUPPLY_PROP_STATUS: val->int_value = s->status; return 0;
    case POWER_SUPPLY_PROP_ONLINE: val->int_value = s->online; return 0;
    case POWER_SUPPLY_PROP_PRESENT: val->int_value = !s->absent; return 0;
    case POWER_SUPPLY_PROP_CHARGE_TYPE: val->int_value = s->charge_type; return 0;
    case POWER_SUPPLY_PROP_CAPACITY: val->int_value = 77; return 0;
    case POWER_SUPPLY_PROP_USB_TYPE: val->int_value = s->usb_type; return 0;
    case POWER_SUPPLY_PROP_TEMP: val->int_value = s->temp; return 0;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT: val->int_value = s->limit; return 0;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX: val->int_value = s->limit_max; return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->str_value = "KT-1"; return 0;
    // A fixed failure, listed just for the mains adapter: it shows how a driver error travels
    // through a file read and through a uevent.
    case POWER_SUPPLY_PROP_VOLTAGE_NOW: return -EIO;
    default: return -EINVAL;
    }
}

// Records every write but stores just the charge limit. Writing 42 to the capacity is therefore
// visible in last_write_value, while a later read of the capacity still gives 77.
int kt_write(power_supply *psy, int prop, const power_supply_value *val)
{
    kt_supply *s = state_of(psy);
    s->last_write_prop = prop;
    s->last_write_value = val->int_value;
    if (prop == POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT)
        s->limit = val->int_value;
    return 0;
}

// The answer also sets the file mode: a property named here gets 0644 instead of 0444.
int kt_writable(power_supply *, int prop)
{
    return prop == POWER_SUPPLY_PROP_CHARGE_TYPE || prop == POWER_SUPPLY_PROP_CAPACITY ||
           prop == POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT;
}

// Counts changes of supplies that feed this one. A supply's own change does not count, which is
// why the battery stands at 1, not 2, after both first changes have run.
void kt_changed(power_supply *psy) { state_of(psy)->changed_calls++; }

// The order shows in the uevent text: the files case expects STATUS directly after the type. TEMP
// gives the battery its thermal zone and the charge limit its cooling device, so removing either
// breaks the thermal case.
const int bat_props[] = {POWER_SUPPLY_PROP_STATUS,     POWER_SUPPLY_PROP_PRESENT,
                         POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_CAPACITY,
                         POWER_SUPPLY_PROP_TEMP,        POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
                         POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, POWER_SUPPLY_PROP_MODEL_NAME};
const int ac_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_VOLTAGE_NOW};
const int usb_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_USB_TYPE};
// The usb_type file lists the types in this order with the current one in brackets. ACA is left
// out so that the files case can report a type the charger does not claim.
const int usb_types[] = {POWER_SUPPLY_USB_TYPE_SDP, POWER_SUPPLY_USB_TYPE_DCP, POWER_SUPPLY_USB_TYPE_CDP};

// Of the three specs for the ordinary cases, just this one has write hooks and a change hook, so
// writes and change calls are checked on the battery.
const power_supply_spec bat_spec = {.name = "kt-bat", .type = POWER_SUPPLY_TYPE_BATTERY, .usb_type_list = nullptr,
                                    .usb_type_count = 0, .property_list = bat_props,
                                    .property_count = ARRAY_SIZE(bat_props), .read_property = kt_read,
                                    .write_property = kt_write, .property_writable = kt_writable,
                                    .supply_changed = kt_changed, .mark_charged = nullptr,
                                    .no_thermal_zone = false, .apm_source = 0};
const power_supply_spec ac_spec = {.name = "kt-ac", .type = POWER_SUPPLY_TYPE_MAINS, .usb_type_list = nullptr,
                                   .usb_type_count = 0, .property_list = ac_props,
                                   .property_count = ARRAY_SIZE(ac_props), .read_property = kt_read,
                                   .write_property = nullptr, .property_writable = nullptr,
                                   .supply_changed = nullptr, .mark_charged = nullptr, .no_thermal_zone = false,
                                   .apm_source = 0};
const power_supply_spec usb_spec = {.name = "kt-usb", .type = POWER_SUPPLY_TYPE_USB, .usb_type_list = usb_types,
                                    .usb_type_count = ARRAY_SIZE(usb_types), .property_list = usb_props,
                                    .property_count = ARRAY_SIZE(usb_props), .read_property = kt_read,
                                    .write_property = nullptr, .property_writable = nullptr,
                                    .supply_changed = nullptr, .mark_charged = nullptr, .no_thermal_zone = false,
                                    .apm_source = 0};

// Must spell the same name as bat_spec, because a feeder finds the supplies it feeds by name. The
// cast is there because the consumer list holds char *; the text itself must not be written to.
char *bat_name = const_cast<char *>("kt-bat");

// Registers a supply with state as its driver data, which is what state_of() later returns.
// Without consumers the supply feeds nothing by name. The result can be an error pointer, so
// callers test it with IS_ERR or PTR_ERR, not against null.
power_supply *make(const power_supply_spec *spec, kt_supply *state, device *parent, char **consumers = nullptr,
                   size_t consumer_count = 0)
{
    power_supply_setup setup = {nullptr, nullptr, state, nullptr, consumers, consumer_count};
    return power_supply_register(parent, spec, &setup);
}

// Every change queued so far has run.
void settle(power_supply *psy)
{
    (void)flush_delayed_work(&psy->first_change_work);
    (void)flush_work(&psy->change_work);
}

int notified;
power_supply *notified_psy;
int kt_notify(notifier_entry *, unsigned long event, void *data)
{
    // Other events are ignored, so notified counts property changes alone.
    if (event == PSY_EVENT_PROP_CHANGED) {
        notified++;
        notified_psy = static_cast<power_supply *>(data);
    }
    return 0;
}

unsigned int led_level;
void kt_led_set(led_classdev *, unsigned int v) { led_level = v; }

// The uevent variables of a supply, as one string of "KEY=value;" items.
int uevent_of(power_supply *psy, char *out, size_t size)
{
    // Zeroed memory makes envp_idx start at 0, so the class adds its variables from the first
    // slot.
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    int ret = power_supply_class_uevent(&psy->dev, env);
    // strlcat appends, so the text has to start empty. On an error the loop is skipped and the
    // caller gets an empty string along with the error code; a text longer than size is cut off.
    out[0] = '\0';
    for (int i = 0; !ret && i < env->envp_idx; i++) {
        strlcat(out, env->envp[i], size);
        strlcat(out, ";", size);
    }
    kfree(env);
    return ret;
}

} // namespace

KTEST(power_supply, specs_that_are_refused)
{
    device *parent = root_device_register("kt-psy-refused");
    KT_EXPECT(!IS_ERR(parent));
    // Each spec is a copy of a good one with a single field spoiled, so a refusal can have just
    // one cause: a USB supply without its types, an empty property list, or a missing name.
    power_supply_spec usb_without_types = usb_spec;
    usb_without_types.usb_type_list = nullptr;
    power_supply_spec no_props = ac_spec;
    no_props.property_count = 0;
    power_supply_spec no_name = ac_spec;
    no_name.name = nullptr;
    const power_supply_spec *const refused[] = {&usb_without_types, &no_props, &no_name};
    for (const power_supply_spec *spec : refused)
        KT_EXPECT_EQ(PTR_ERR(make(spec, &usb_state, parent)), (long)-EINVAL);
    // A missing spec is reported as an error pointer too, with no setup given either.
    KT_EXPECT_EQ(PTR_ERR(power_supply_register(parent, nullptr, nullptr)), (long)-EINVAL);
    // With nothing registered the system counts as supplied.
    KT_EXPECT_EQ(power_supply_is_system_supplied(), 1);
    root_device_unregister(parent);
}

KTEST(power_supply, feeding_graph_changes_notifier_and_triggers)
{
    device *parent = root_device_register("kt-psy");
    KT_EXPECT(!IS_ERR(parent));
    bat_state = {};
    ac_state = {};
    bat_state.status = POWER_SUPPLY_STATUS_DISCHARGING;
    power_supply *bat = make(&bat_spec, &bat_state, parent);
    power_supply *ac = make(&ac_spec, &ac_state, parent, &bat_name, 1);
    KT_EXPECT(!IS_ERR(bat) && !IS_ERR(ac));
    // Registration queues a first change for each supply. Both must have run before the counters
    // are read, or a late one would be added to the counts checked further down.
    settle(bat);
    settle(ac);
    // The mains adapter's first change reached the battery it feeds.
    KT_EXPECT_EQ(bat_state.changed_calls, 1);

    // Static, as the chain keeps using the entry until it is unregistered at the end of the case.
    static notifier_entry nb = {kt_notify, nullptr, 0};
    KT_EXPECT_EQ(power_supply_reg_notifier(&nb), 0);
    notified = 0;
    power_supply_changed(ac);
    settle(ac);
    KT_EXPECT_EQ(bat_state.changed_calls, 2);
    // One change gives one notification, although the battery's change hook ran as well: passing a
    // change on to a fed supply does not notify again.
    KT_EXPECT_EQ(notified, 1);
    KT_EXPECT(notified_psy == ac);

    // Only the adapter feeds the battery; a battery alone is not "online".
    KT_EXPECT_EQ(power_supply_am_i_supplied(bat), 1);
    ac_state.online = 0;
    KT_EXPECT_EQ(power_supply_am_i_supplied(bat), 0);
    // Nothing feeds the adapter, which is an error and not the plain 0 of a supply whose feeder is
    // offline.
    KT_EXPECT_EQ(power_supply_am_i_supplied(ac), -ENODEV);
    // A registered but offline adapter makes the answer 0, unlike the case with no supplies at
    // all, where it is 1.
    KT_EXPECT_EQ(power_supply_is_system_supplied(), 0);
    ac_state.online = 1;
    KT_EXPECT_EQ(power_supply_is_system_supplied(), 1);
    power_supply_value v = {};
    // The battery has no ONLINE property of its own; the value comes from the adapter that feeds
    // it.
    KT_EXPECT_EQ(power_supply_get_property_from_supplier(bat, POWER_SUPPLY_PROP_ONLINE, &v), 0);
    KT_EXPECT_EQ(v.int_value, 1);
    KT_EXPECT_EQ(power_supply_get_property_from_supplier(ac, POWER_SUPPLY_PROP_ONLINE, &v), -ENODEV);
    KT_EXPECT_EQ(power_supply_set_battery_charged(bat), -EINVAL); // no mark_charged

    // Lookups hold the supply; a put gives it back.
    power_supply *found = power_supply_get_by_name("kt-bat");
    KT_EXPECT(found == bat);
    // One user is the registration itself, the other the lookup.
    KT_EXPECT_EQ(atomic_read(&bat->users), 2);
    power_supply_put(found);
    KT_EXPECT(power_supply_get_by_name("kt-none") == nullptr);

    // A light on the battery's blink-full-solid trigger: charging blinks,
    // full stops the blink and stays on.
    static led_classdev led;
    led = {};
    led.name = "kt-psy-led";
    led.brightness_set = kt_led_set;
    // The trigger name begins with the name of the supply, so it changes with bat_spec.name.
    led.default_trigger = "kt-bat-charging-blink-full-solid";
    KT_EXPECT_EQ(led_classdev_register(nullptr, &led), 0);
    bat_state.status = POWER_SUPPLY_STATUS_CHARGING;
    power_supply_changed(bat);
    settle(bat);
    // LED_BLINK_SW is a bit number, hence the shift.
    KT_EXPECT(led.work_flags & (1ul << LED_BLINK_SW));
    bat_state.status = POWER_SUPPLY_STATUS_FULL;
    power_supply_changed(bat);
    settle(bat);
    (void)flush_work(&led.set_brightness_work);
    KT_EXPECT(!(led.work_flags & (1ul << LED_BLINK_SW)));
    // brightness is what the LED class believes, led_level what the driver callback was last
    // given. Checking both shows that the solid light was really passed to the driver.
    KT_EXPECT_EQ(led.brightness, LED_FULL);
    KT_EXPECT_EQ(led_level, LED_FULL);
    led_classdev_unregister(&led);

    power_supply_unreg_notifier(&nb);
    power_supply_unregister(ac);
    power_supply_unregister(bat);
    root_device_unregister(parent);
}

KTEST(power_supply, property_files_texts_modes_and_uevents)
{
    device *parent = root_device_register("kt-psy-files");
    KT_EXPECT(!IS_ERR(parent));
    bat_state = {};
    usb_state = {};
    ac_state = {};
    bat_state.status = POWER_SUPPLY_STATUS_CHARGING;
    power_supply *bat = make(&bat_spec, &bat_state, parent);
    power_supply *usb = make(&usb_spec, &usb_state, parent);
    power_supply *ac = make(&ac_spec, &ac_state, parent);
    KT_EXPECT(!IS_ERR(bat) && !IS_ERR(usb) && !IS_ERR(ac));
    settle(bat);

    KT_SCRATCH(char, page, [PAGE_SIZE]);
    static const struct {
        const char *path;
        const char *text;
    } reads[] = {
        {"class/power_supply/kt-bat/status", "Charging\n"},
        {"class/power_supply/kt-bat/type", "Battery\n"},
        {"class/power_supply/kt-bat/capacity", "77\n"},
        {"class/power_supply/kt-bat/model_name", "KT-1\n"},
        {"class/power_supply/kt-usb/usb_type", "SDP [DCP] CDP\n"},
        // TYPE is shown though it is in no property list.
        {"class/power_supply/kt-ac/type", "Mains\n"},
        {"class/power_supply/kt-ac/online", "1\n"},
    };
    for (const auto &r : reads) {
        // The length counts the newline: "77\n" must return 3.
        KT_EXPECT_EQ(sysfs_test_read(r.path, page), (ssize_t)strlen(r.text));
        KT_EXPECT_STREQ(page, r.text);
    }
    // Not in the list: no file.
    KT_EXPECT(sysfs_test_lookup("class/power_supply/kt-ac/status") == nullptr);
    // The driver's error reaches the reader unchanged; the file itself still exists, since the
    // property is listed.
    KT_EXPECT_EQ(sysfs_test_read("class/power_supply/kt-ac/voltage_now", page), (ssize_t)-EIO);
    usb_state.usb_type = POWER_SUPPLY_USB_TYPE_ACA; // not among the charger's types
    KT_EXPECT_EQ(sysfs_test_read("class/power_supply/kt-usb/usb_type", page), (ssize_t)-EINVAL);

    // Modes: writable properties 0644, the rest 0444.
    kernfs_node *kn = sysfs_test_lookup("class/power_supply/kt-bat/charge_type");
    KT_EXPECT(kn && (kn->mode & 0777) == 0644);
    kn = sysfs_test_lookup("class/power_supply/kt-bat/status");
    KT_EXPECT(kn && (kn->mode & 0777) == 0444);

    // result is the number of bytes taken or an error. A prop and value of -1 mean that kt_write
    // must not have been called, as for "abc", which is no number. A charge type may be given as
    // its text or its number: "Fast" and "3" both arrive as 3.
    static const struct {
        const char *path;
        const char *text;
        ssize_t result;
        int prop, value;
    } writes[] = {
        {"class/power_supply/kt-bat/charge_type", "Fast\n", 5, POWER_SUPPLY_PROP_CHARGE_TYPE, 3},
        {"class/power_supply/kt-bat/charge_type", "3", 1, POWER_SUPPLY_PROP_CHARGE_TYPE, 3},
        {"class/power_supply/kt-bat/capacity", "42", 2, POWER_SUPPLY_PROP_CAPACITY, 42},
        {"class/power_supply/kt-bat/capacity", "abc", -EINVAL, -1, -1},
    };
    for (const auto &w : writes) {
        // Without this reset the second row would pass even if its write were lost, since it
        // expects the same property and value as the first.
        bat_state.last_write_prop = bat_state.last_write_value = -1;
        KT_EXPECT_EQ(sysfs_test_write(w.path, w.text, strlen(w.text)), w.result);
        KT_EXPECT_EQ(bat_state.last_write_prop, w.prop);
        KT_EXPECT_EQ(bat_state.last_write_value, w.value);
    }

    static char env[1024];
    KT_EXPECT_EQ(uevent_of(bat, env, sizeof(env)), 0);
    // Matching the joined text also fixes the order: name, type, then the first listed property.
    KT_EXPECT(strstr(env, "POWER_SUPPLY_NAME=kt-bat;POWER_SUPPLY_TYPE=Battery;POWER_SUPPLY_STATUS=Charging;"));
    KT_EXPECT(strstr(env, "POWER_SUPPLY_MODEL_NAME=KT-1;"));
    // An absent battery still sends its name, type and what it answers.
    bat_state.absent = 1;
    // Properties answered with -ENODEV are left out and the event still succeeds.
    KT_EXPECT_EQ(uevent_of(bat, env, sizeof(env)), 0);
    KT_EXPECT_STREQ(env, "POWER_SUPPLY_NAME=kt-bat;POWER_SUPPLY_TYPE=Battery;POWER_SUPPLY_PRESENT=0;");
    bat_state.absent = 0;
    // While it registers (the "add" event) a supply answers -EAGAIN: the
    // event still goes out, with its name and type.
    atomic_set(&bat->users, 0);
    // A user count of 0 together with ready = false imitates a supply in the middle of
    // registration. Both are put back before the next use; 1 is the count a registered supply has
    // when nobody else holds it.
    bat->ready = false;
    KT_EXPECT_EQ(uevent_of(bat, env, sizeof(env)), 0);
    KT_EXPECT_STREQ(env, "POWER_SUPPLY_NAME=kt-bat;POWER_SUPPLY_TYPE=Battery;");
    bat->ready = true;
    atomic_set(&bat->users, 1);
    // Another driver error ends the event.
    KT_EXPECT_EQ(uevent_of(ac, env, sizeof(env)), -EIO);

    power_supply_unregister(ac);
    power_supply_unregister(usb);
    power_supply_unregister(bat);
    root_device_unregister(parent);
}

KTEST(power_supply, thermal_zone_and_cooling_device)
{
    device *parent = root_device_register("kt-psy-thermal");
    KT_EXPECT(!IS_ERR(parent));
    bat_state = {};
    power_supply *bat = make(&bat_spec, &bat_state, parent);
    KT_EXPECT(!IS_ERR(bat));
    KT_EXPECT(bat->thermal_zone != nullptr && bat->cooling_device != nullptr);
    int temp = 0;
    KT_EXPECT_EQ(thermal_zone_get_temp(bat->thermal_zone, &temp), 0);
    // The class counts in tenths of a degree, the thermal zone in thousandths: 315 tenths are 31.5
    // degrees, or 31500.
    KT_EXPECT_EQ(temp, 31500);
    unsigned long state = 0;
    const cooling_device_ops *ops = bat->cooling_device->ops;
    KT_EXPECT_EQ(ops->get_max_state(bat->cooling_device, &state), 0);
    KT_EXPECT_EQ(state, 3ul);
    // Setting the state goes through kt_write into limit, and the read after it returns that limit
    // through kt_read. The maximum of 3 above is limit_max.
    KT_EXPECT_EQ(ops->set_cur_state(bat->cooling_device, 2), 0);
    KT_EXPECT_EQ(ops->get_cur_state(bat->cooling_device, &state), 0);
    KT_EXPECT_EQ(state, 2ul);
    // The adapter reports no temperature and no limit: neither is made.
    power_supply *ac = make(&ac_spec, &ac_state, parent);
    // ac_spec does not forbid a thermal zone, so its absence follows from the property list alone.
    KT_EXPECT(!IS_ERR(ac) && ac->thermal_zone == nullptr && ac->cooling_device == nullptr);
    power_supply_unregister(ac);
    power_supply_unregister(bat);
    root_device_unregister(parent);
}

KTEST(power_supply, ocv_and_resistance_tables)
{
    // Pairs of voltage in microvolts and charge in percent, highest voltage first. The three
    // tables are shifted by 100000 from one another, so a lookup in the wrong one gives a
    // different percentage.
    static power_supply_ocv_entry t0[] = {{4200000, 100}, {3600000, 0}};
    static power_supply_ocv_entry t25[] = {{4300000, 100}, {3700000, 0}};
    static power_supply_ocv_entry t40[] = {{4400000, 100}, {3800000, 0}};
    static battery_design_info info;
    info = {};
    info.ocv_table[0] = t0;
    info.ocv_table[1] = t25;
    info.ocv_table[2] = t40;
    info.ocv_temperature[0] = 0;
    info.ocv_temperature[1] = 25;
    info.ocv_temperature[2] = 40;
    for (int i = 0; i < 3; i++)
        info.ocv_table_size[i] = 2;
    int len = 0;
    // The table with the nearest temperature is chosen: 30 is 5 away from 25 and 10 away from 40.
    // Temperatures outside the range get the table at that end.
    KT_EXPECT(power_supply_find_ocv2cap_table(&info, 30, &len) == t25 && len == 2);
    KT_EXPECT(power_supply_find_ocv2cap_table(&info, -50, &len) == t0);
    KT_EXPECT(power_supply_find_ocv2cap_table(&info, 99, &len) == t40);
    static const struct {
        int ocv, capacity;
    } cases[] = {{3900000, 50}, {4500000, 100}, {3000000, 0}, {4200000, 100}, {3600000, 0}, {3750000, 25}};
    // Between two points the charge is interpolated: 3750000 lies 150000 above the lower point of
    // a 600000 span, which gives 25. Voltages beyond either end are held at 100 or 0.
    for (const auto &c : cases)
        KT_EXPECT_EQ(power_supply_ocv2cap_simple(t0, 2, c.ocv), c.capacity);
    // At 25 degrees the second table applies: 300000 of 600000 gives 50. The first table would
    // have given 66.
    KT_EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 4000000, 25), 50);
    info.ocv_table[0] = nullptr;
    // An empty first slot means there are no tables at all, even though slot 1 still holds one for
    // exactly 25 degrees.
    KT_EXPECT(power_supply_find_ocv2cap_table(&info, 25, &len) == nullptr);
    KT_EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 4000000, 25), -EINVAL);
    static const power_supply_resistance_entry rt[] = {{60, 40}, {20, 100}, {-10, 300}};
    // Entries run from the highest temperature down. 40 lies halfway between 60 and 20, so the
    // result is halfway between 40 and 100; 5 lies halfway between 20 and -10, giving 200.
    KT_EXPECT_EQ(power_supply_temp2resist_simple(rt, 3, 40), 70);
    KT_EXPECT_EQ(power_supply_temp2resist_simple(rt, 3, 5), 200);
    // Outside the table the nearest end value is used, without extending the line.
    KT_EXPECT_EQ(power_supply_temp2resist_simple(rt, 3, 80), 40);
    KT_EXPECT_EQ(power_supply_temp2resist_simple(rt, 3, -40), 300);
}

// --- Suppliers and battery data from the patched tree ---

namespace {

const int charger_props[] = {POWER_SUPPLY_PROP_ONLINE};
// Lists TEMP like the other battery, but no_thermal_zone keeps a zone from being made. With no
// write hooks, its properties can just be read.
const power_supply_spec tree_bat_spec = {.name = "kt-tree-bat", .type = POWER_SUPPLY_TYPE_BATTERY,
                                         .usb_type_list = nullptr, .usb_type_count = 0,
                                         .property_list = bat_props, .property_count = ARRAY_SIZE(bat_props),
                                         .read_property = kt_read, .write_property = nullptr,
                                         .property_writable = nullptr, .supply_changed = kt_changed,
                                         .mark_charged = nullptr, .no_thermal_zone = true, .apm_source = 0};
// Has the change hook that ac_spec lacks, because here the charger is the one being fed and its
// counter is checked.
const power_supply_spec tree_charger_spec = {.name = "kt-tree-charger", .type = POWER_SUPPLY_TYPE_MAINS,
                                             .usb_type_list = nullptr, .usb_type_count = 0,
                                             .property_list = charger_props,
                                             .property_count = ARRAY_SIZE(charger_props), .read_property = kt_read,
                                             .write_property = nullptr, .property_writable = nullptr,
                                             .supply_changed = kt_changed, .mark_charged = nullptr,
                                             .no_thermal_zone = false, .apm_source = 0};

// Like make(), but the links come from np instead of a consumer list. np may be null, which gives
// a supply without a node.
power_supply *make_on(const power_supply_spec *spec, kt_supply *state, device *parent, of_node *np)
{
    power_supply_setup setup = {np, nullptr, state, nullptr, nullptr, 0};
    return power_supply_register(parent, spec, &setup);
}

} // namespace

KTEST_MANUAL(power_supply_tree, suppliers_deferral_and_battery_data)
{
    of_node *bat_np = of_find_node_by_path("/kt-battery-gauge");
    of_node *charger_np = of_find_node_by_path("/kt-charger");
    of_node *bad_np = of_find_node_by_path("/kt-bad-gauge");
    KT_EXPECT(bat_np && charger_np && bad_np);
    // A tree without these nodes ends the case here, before anything is registered.
    if (!bat_np || !charger_np || !bad_np)
        return;
    device *parent = root_device_register("kt-psy-tree");
    KT_EXPECT(!IS_ERR(parent));
    parent->of_node = bat_np;

    // The charger names the battery as its supply: refused until it exists.
    ac_state = {};
    bat_state = {};
    // The refused attempt leaves nothing behind, so the same spec and state are registered again
    // below, once the battery exists.
    KT_EXPECT_EQ(PTR_ERR(make_on(&tree_charger_spec, &ac_state, parent, charger_np)), (long)-EPROBE_DEFER);
    power_supply *bat = make_on(&tree_bat_spec, &bat_state, parent, bat_np);
    KT_EXPECT(!IS_ERR(bat));
    power_supply *charger = make_on(&tree_charger_spec, &ac_state, parent, charger_np);
    KT_EXPECT(!IS_ERR(charger));
    KT_EXPECT_EQ(charger->supplier_count, 1u);
    KT_EXPECT_STREQ(charger->supplier_names[0], "kt-tree-bat");
    // The battery feeds the charger, by the charger's own supplier names.
    settle(bat);
    settle(charger);
    // The battery's first change may already have reached the charger, depending on when it ran,
    // so the check compares with a starting count instead of a fixed number.
    const int before = ac_state.changed_calls;
    power_supply_changed(bat);
    settle(bat);
    KT_EXPECT_EQ(ac_state.changed_calls, before + 1);

    // The gauge's parent node names the battery.
    power_supply *byref = power_supply_get_by_phandle(charger_np, "kt-gauge");
    KT_EXPECT(byref == bat);
    // The lookup took a hold on the battery, which has to be given back before the battery is
    // unregistered.
    power_supply_put(byref);
    // A failed lookup by phandle returns an error pointer, while a failed lookup by name returns
    // null; callers need different tests.
    KT_EXPECT_EQ(PTR_ERR(power_supply_get_by_phandle(charger_np, "no-such-phandle")), (long)-ENODEV);

    static battery_design_info info;
    info = {};
    info.tricklecharge_current_ua = 12345; // left as the caller set it when absent
    KT_EXPECT_EQ(power_supply_get_battery_info(bat, &info), 0);
    KT_EXPECT_EQ(info.charge_full_design_uah, 2000000);
    KT_EXPECT_EQ(info.voltage_min_design_uv, 3300000);
    // Absent values are marked in different ways: the design energy and an unused table size
    // become -EINVAL, the lower alert temperature becomes INT_MIN, and the trickle current stays
    // untouched.
    KT_EXPECT_EQ(info.energy_full_design_uwh, -EINVAL);
    KT_EXPECT_EQ(info.tricklecharge_current_ua, 12345);
    KT_EXPECT_EQ(info.temp_min, -10);
    KT_EXPECT_EQ(info.temp_max, 60);
    KT_EXPECT_EQ(info.temp_alert_min, INT_MIN);
    KT_EXPECT_EQ(info.ocv_temperature[1], 25);
    KT_EXPECT_EQ(info.ocv_table_size[0], 2);
    KT_EXPECT_EQ(info.ocv_table_size[1], 3);
    KT_EXPECT_EQ(info.ocv_table_size[2], -EINVAL);
    KT_EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 3900000, 20), 50);
    KT_EXPECT_EQ(info.resist_table_size, 2);
    KT_EXPECT_EQ(power_supply_temp2resist_simple(info.resist_table, info.resist_table_size, 30), 85);
    // Releases the tables and clears their pointers, so info can be filled again by the calls
    // below.
    power_supply_put_battery_info(bat, &info);
    KT_EXPECT(info.ocv_table[0] == nullptr && info.resist_table == nullptr);

    // A gauge whose battery lists 21 temperatures is refused.
    power_supply_spec bad_spec = tree_bat_spec;
    bad_spec.name = "kt-tree-bad";
    power_supply *bad = make_on(&bad_spec, &bat_state, parent, nullptr);
    KT_EXPECT(!IS_ERR(bad));
    KT_EXPECT_EQ(power_supply_get_battery_info(bad, &info), -ENXIO); // no node at all
    // Changing the node of the registered supply tries several descriptions without registering a
    // new one each time. Each fault has its own code: -ENXIO without a node, -EINVAL for a bad
    // list, -ENODEV without a battery reference.
    bad->dt_node = bad_np;
    KT_EXPECT_EQ(power_supply_get_battery_info(bad, &info), -EINVAL);
    bad->dt_node = charger_np; // no "monitored-battery"
    KT_EXPECT_EQ(power_supply_get_battery_info(bad, &info), -ENODEV);

    // Supplies go in reverse order of registration, and before the parent device they hang on.
    power_supply_unregister(bad);
    power_supply_unregister(charger);
    power_supply_unregister(bat);
    parent->of_node = nullptr;
    root_device_unregister(parent);
}
