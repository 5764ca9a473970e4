// The power-supply class: batteries, mains adapters and chargers as
// devices of class "power_supply", the graph of which supply feeds which,
// change propagation to consumers, LED triggers, a notifier chain and
// uevents, the thermal glue and battery design data from the device tree.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/workqueue.h>
#include <morvu/spinlock.h>
#include <morvu/atomic.h>
#include <morvu/notifier.h>

struct of_node;
struct fwnode_handle;
struct thermal_zone;
struct cooling_device;
struct led_trigger;

// Property numbers: positions in the property table of the sysfs code.
enum power_supply_property : int {
    // Numbering starts here and the rest count up from it, so CHARGE_TYPE is 1 and HEALTH is 2.
    // Inserting or removing a line shifts the numbers after it, and the property table has to
    // shift in step.
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_CHARGE_TYPE,
    POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_ONLINE,
    POWER_SUPPLY_PROP_AUTHENTIC,
    POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_CYCLE_COUNT,
    POWER_SUPPLY_PROP_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_VOLTAGE_MIN,
    POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_NOW,
    POWER_SUPPLY_PROP_VOLTAGE_AVG,
    POWER_SUPPLY_PROP_VOLTAGE_OCV,
    POWER_SUPPLY_PROP_VOLTAGE_BOOT,
    POWER_SUPPLY_PROP_CURRENT_MAX,
    POWER_SUPPLY_PROP_CURRENT_NOW,
    POWER_SUPPLY_PROP_CURRENT_AVG,
    POWER_SUPPLY_PROP_CURRENT_BOOT,
    POWER_SUPPLY_PROP_POWER_NOW,
    POWER_SUPPLY_PROP_POWER_AVG,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_FULL,
    POWER_SUPPLY_PROP_CHARGE_EMPTY,
    POWER_SUPPLY_PROP_CHARGE_NOW,
    POWER_SUPPLY_PROP_CHARGE_AVG,
    POWER_SUPPLY_PROP_CHARGE_COUNTER,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
    POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
    POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
    POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
    POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_FULL,
    POWER_SUPPLY_PROP_ENERGY_EMPTY,
    POWER_SUPPLY_PROP_ENERGY_NOW,
    POWER_SUPPLY_PROP_ENERGY_AVG,
    POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
    POWER_SUPPLY_PROP_CAPACITY_ERROR_MARGIN,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL,
    POWER_SUPPLY_PROP_TEMP,
    POWER_SUPPLY_PROP_TEMP_MAX,
    POWER_SUPPLY_PROP_TEMP_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
    POWER_SUPPLY_PROP_TEMP_AMBIENT,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
    POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
    POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
    POWER_SUPPLY_PROP_TYPE,
    POWER_SUPPLY_PROP_USB_TYPE,
    POWER_SUPPLY_PROP_SCOPE,
    POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
    POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
    POWER_SUPPLY_PROP_CALIBRATE,
    POWER_SUPPLY_PROP_MANUFACTURE_YEAR,
    POWER_SUPPLY_PROP_MANUFACTURE_MONTH,
    POWER_SUPPLY_PROP_MANUFACTURE_DAY,
    POWER_SUPPLY_PROP_MODEL_NAME,
    POWER_SUPPLY_PROP_MANUFACTURER,
    POWER_SUPPLY_PROP_SERIAL_NUMBER,
    // Not a property but one past the last: SERIAL_NUMBER is 74, so this is 75 and valid numbers
    // satisfy 0 <= prop < POWER_SUPPLY_PROP_COUNT. New properties go above it.
    POWER_SUPPLY_PROP_COUNT,
};

// Positions in the TYPE, STATUS, SCOPE and USB type text lists.
enum : int { POWER_SUPPLY_TYPE_UNKNOWN = 0, POWER_SUPPLY_TYPE_BATTERY, POWER_SUPPLY_TYPE_UPS, POWER_SUPPLY_TYPE_MAINS,
             POWER_SUPPLY_TYPE_USB };
// The four lists number independently from 0 and are plain ints, so the compiler does not catch a
// mix-up: 1 means BATTERY as a type, CHARGING as a status, SYSTEM as a scope and SDP as a USB
// type. Zeroed memory reads as UNKNOWN in all four.
enum : int { POWER_SUPPLY_STATUS_UNKNOWN = 0, POWER_SUPPLY_STATUS_CHARGING, POWER_SUPPLY_STATUS_DISCHARGING,
             POWER_SUPPLY_STATUS_NOT_CHARGING, POWER_SUPPLY_STATUS_FULL };
enum : int { POWER_SUPPLY_SCOPE_UNKNOWN = 0, POWER_SUPPLY_SCOPE_SYSTEM, POWER_SUPPLY_SCOPE_DEVICE };
enum : int { POWER_SUPPLY_USB_TYPE_UNKNOWN = 0, POWER_SUPPLY_USB_TYPE_SDP, POWER_SUPPLY_USB_TYPE_DCP,
             POWER_SUPPLY_USB_TYPE_CDP, POWER_SUPPLY_USB_TYPE_ACA, POWER_SUPPLY_USB_TYPE_C,
             POWER_SUPPLY_USB_TYPE_PD, POWER_SUPPLY_USB_TYPE_PD_DRP, POWER_SUPPLY_USB_TYPE_PD_PPS,
             POWER_SUPPLY_USB_TYPE_BRICKID };

// Nothing in the union records which member was stored. Both sides must know from the property
// number whether it is a number or text, because reading the wrong member turns an integer into a
// pointer or the reverse.
union power_supply_value {
    int int_value;
    const char *str_value;
};

struct power_supply;

// The constant side of a supply: what it is called, which properties it has and how they are
// reached. The callbacks receive the supply as an argument, so per-device state belongs in
// power_supply or behind its private_data, not here.
struct power_supply_spec {
    const char *name;
    int type;
    const int *usb_type_list;
    // The lists carry no terminator; the count beside a list is its only length and must match the
    // array.
    size_t usb_type_count;
    const int *property_list;
    size_t property_count;
    int (*read_property)(power_supply *psy, int prop, power_supply_value *val);
    int (*write_property)(power_supply *psy, int prop, const power_supply_value *val);
    int (*property_writable)(power_supply *psy, int prop);
    void (*supply_changed)(power_supply *psy);
    void (*mark_charged)(power_supply *psy);
    // Phrased as an opt-out, so an initializer that leaves it out gives false.
    bool no_thermal_zone;
    int apm_source;
};

struct power_supply_setup {
    of_node *dt_node;
    fwnode_handle *fw_node;
    void *private_data;
    const attribute_group **attribute_groups;
    char **consumers;
    size_t consumer_count;
};

// The live object of one supply. It embeds its device and work items by value, so its memory must
// outlast both the users of dev and work still queued or running.
struct power_supply {
    const power_supply_spec *spec;
    char **consumers;
    size_t consumer_count;
    // The opposite direction of the graph to consumers. Both ends are held as names rather than
    // pointers, so an entry pins no other supply and can name one that is not registered.
    char **supplier_names;
    size_t supplier_count;
    of_node *dt_node;
    void *private_data;
    device dev;
    work_item change_work;
    delayed_work_item first_change_work;
    // A spinlock, so code holding it must not sleep.
    spinlock_t change_lock;
    bool change_pending;
    bool ready;
    bool going_away;
    atomic_t users;
    // The struct keyword is needed here and on the next field: the member has the same name as its
    // type, and without the keyword the name would change meaning inside the class.
    struct thermal_zone *thermal_zone;
    struct cooling_device *cooling_device;
    led_trigger *charging_full_trig;
    char *charging_full_trig_name;
    led_trigger *charging_trig;
    char *charging_trig_name;
    led_trigger *full_trig;
    char *full_trig_name;
    led_trigger *online_trig;
    char *online_trig_name;
    led_trigger *charging_blink_full_solid_trig;
    char *charging_blink_full_solid_trig_name;
};

// Subtracts the offset of dev without checking anything. With 8-byte pointers the seven fields
// before dev take 56 bytes, so a device at 0x1038 gives a supply at 0x1000. A null or foreign
// device yields a bad pointer that is not null, so test the argument, not the result.
inline power_supply *to_power_supply(device *dev) { return container_of(dev, power_supply, dev); }

// One point of a voltage-to-charge curve; 3.7 V is stored as 3700000.
struct power_supply_ocv_entry {
    int ocv;      // µV
    int capacity; // percent
};

// The resistance is relative: with a factory value of 50000 µΩ, an entry of 150 stands for 75000
// µΩ.
struct power_supply_resistance_entry {
    int temp;       // °C
    int resistance; // percent of the factory internal resistance
};

// Limits how many temperatures can have a curve, not how many points a curve has.
constexpr int POWER_SUPPLY_OCV_TEMP_MAX = 20;

// Battery design data; micro-units, temperatures in °C.
struct battery_design_info {
    // Micro-units in a 32-bit int reach about 2147 whole units. Products do not fit: 4000000 µV
    // times 3000000 µA is 12000000000000, so widen to 64 bits before multiplying.
    int energy_full_design_uwh;
    int charge_full_design_uah;
    int voltage_min_design_uv;
    int voltage_max_design_uv;
    int tricklecharge_current_ua;
    int precharge_current_ua;
    int precharge_voltage_max_uv;
    int charge_term_current_ua;
    int charge_restart_voltage_uv;
    int overvoltage_limit_uv;
    int constant_charge_current_max_ua;
    int constant_charge_voltage_max_uv;
    int factory_internal_resistance_uohm;
    int ocv_temperature[POWER_SUPPLY_OCV_TEMP_MAX];
    int temp_ambient_alert_min;
    int temp_ambient_alert_max;
    int temp_alert_min;
    int temp_alert_max;
    int temp_min;
    int temp_max;
    // Index i ties three arrays together: ocv_table[i] has ocv_table_size[i] points and applies at
    // ocv_temperature[i]. Reordering one array means reordering all three.
    power_supply_ocv_entry *ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
    int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
    // A single table is enough here because its entries carry their own temperature.
    power_supply_resistance_entry *resist_table;
    int resist_table_size;
};

extern device_class power_supply_class;
// An atomic chain: its callbacks must not sleep.
extern atomic_notifier_head power_supply_notifier;
// The event is 0, so a callback has to compare with this constant rather than test for a nonzero
// event.
constexpr unsigned long PSY_EVENT_PROP_CHANGED = 0;

power_supply *power_supply_register(device *parent, const power_supply_spec *spec, const power_supply_setup *setup);
power_supply *power_supply_register_no_ws(device *parent, const power_supply_spec *spec,
                                          const power_supply_setup *setup);
// The devm_ forms tie the registration to the parent's managed resources, so the driver needs no
// unregister call of its own on removal.
power_supply *devm_power_supply_register(device *parent, const power_supply_spec *spec,
                                         const power_supply_setup *setup);
power_supply *devm_power_supply_register_no_ws(device *parent, const power_supply_spec *spec,
                                               const power_supply_setup *setup);
void power_supply_unregister(power_supply *psy);
[[nodiscard]] int power_supply_powers(power_supply *psy, device *dev);

// A supply obtained here or by phandle is handed back with power_supply_put; the devm_ lookup does
// that when its device goes away.
power_supply *power_supply_get_by_name(const char *name);
power_supply *power_supply_get_by_phandle(of_node *np, const char *property);
power_supply *devm_power_supply_get_by_phandle(device *dev, const char *property);
void power_supply_put(power_supply *psy);
void *power_supply_get_drvdata(power_supply *psy);

// The value travels through val and the return is the status, which keeps a legitimately negative
// reading, such as a temperature below zero, apart from an error.
int power_supply_get_property(power_supply *psy, int prop, power_supply_value *val);
int power_supply_set_property(power_supply *psy, int prop, const power_supply_value *val);
int power_supply_property_is_writeable(power_supply *psy, int prop);
void power_supply_external_power_changed(power_supply *psy);
int power_supply_set_battery_charged(power_supply *psy);
int power_supply_am_i_supplied(power_supply *psy);
int power_supply_is_system_supplied();
int power_supply_get_property_from_supplier(power_supply *psy, int prop, power_supply_value *val);
void power_supply_changed(power_supply *psy);
int power_supply_reg_notifier(notifier_entry *nb);
void power_supply_unreg_notifier(notifier_entry *nb);

int power_supply_get_battery_info(power_supply *psy, battery_design_info *info);
// Counterpart of power_supply_get_battery_info, taking the same supply and info. The tables are
// reached through pointers in info, so do not use them, or copies of those pointers, afterwards.
void power_supply_put_battery_info(power_supply *psy, battery_design_info *info);
// The length comes back through table_len and belongs with the returned table; pass both on to
// power_supply_ocv2cap_simple.
power_supply_ocv_entry *power_supply_find_ocv2cap_table(battery_design_info *info, int temp, int *table_len);
int power_supply_ocv2cap_simple(const power_supply_ocv_entry *table, int table_len, int ocv);
// Voltage comes before temperature here. Both are ints, so swapped arguments still compile.
int power_supply_batinfo_ocv2cap(battery_design_info *info, int ocv, int temp);
int power_supply_temp2resist_simple(const power_supply_resistance_entry *table, int table_len, int temp);

// The property files and uevent variables.
void power_supply_init_attrs(device_kind *kind);
int power_supply_class_uevent(device *dev, uevent_env *env);
// The LED triggers of a supply.
int power_supply_create_triggers(power_supply *psy);
void power_supply_remove_triggers(power_supply *psy);
void power_supply_update_leds(power_supply *psy);
