// The thermal framework: zones with up to 12 trip points read from a
// sensor, cooling devices with numbered states, the bindings between them
// per trip, and the governor that turns temperatures into target states.
// Temperatures are millidegrees Celsius.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/device.h>
#include <morvu/sysfs.h>
#include <morvu/mutex.h>
#include <morvu/idr.h>
#include <morvu/workqueue.h>

constexpr int THERMAL_NAME_LENGTH = 20;
constexpr int THERMAL_MAX_TRIPS = 12;
constexpr unsigned long THERMAL_NO_LIMIT = ~0ul;
constexpr unsigned long THERMAL_NO_TARGET = ~0ul;
constexpr int THERMAL_TRIPS_NONE = -1;
constexpr int THERMAL_TEMP_INVALID = -274000;

enum thermal_trip_type : int {
    THERMAL_TRIP_ACTIVE = 0,
    THERMAL_TRIP_PASSIVE = 1,
    THERMAL_TRIP_HOT = 2,
    THERMAL_TRIP_CRITICAL = 3,
};

enum thermal_trend : int {
    THERMAL_TREND_STABLE = 0,
    THERMAL_TREND_RAISING = 1,
    THERMAL_TREND_DROPPING = 2,
    THERMAL_TREND_RAISE_FULL = 3,
    THERMAL_TREND_DROP_FULL = 4,
};

constexpr int THERMAL_DEVICE_DISABLED = 0;
constexpr int THERMAL_DEVICE_ENABLED = 1;

struct thermal_zone;
struct cooling_device;
struct thermal_gov_ops;

struct thermal_zone_ops {
    int (*bind)(thermal_zone *tz, cooling_device *cdev) = nullptr;
    int (*unbind)(thermal_zone *tz, cooling_device *cdev) = nullptr;
    int (*get_temp)(thermal_zone *tz, int *temp) = nullptr;
    int (*set_trips)(thermal_zone *tz, int low, int high) = nullptr;
    int (*change_mode)(thermal_zone *tz, int mode) = nullptr;
    int (*get_trip_type)(thermal_zone *tz, int trip, thermal_trip_type *type) = nullptr;
    int (*get_trip_temp)(thermal_zone *tz, int trip, int *temp) = nullptr;
    int (*set_trip_temp)(thermal_zone *tz, int trip, int temp) = nullptr;
    int (*get_trip_hyst)(thermal_zone *tz, int trip, int *hyst) = nullptr;
    int (*set_trip_hyst)(thermal_zone *tz, int trip, int hyst) = nullptr;
    int (*get_crit_temp)(thermal_zone *tz, int *temp) = nullptr;
    int (*set_emul_temp)(thermal_zone *tz, int temp) = nullptr;
    int (*get_trend)(thermal_zone *tz, int trip, thermal_trend *trend) = nullptr;
    int (*notify)(thermal_zone *tz, int trip, thermal_trip_type type) = nullptr;
};

struct thermal_bind_rule {
    cooling_device *cooling;
    int weight;
    int trip_mask;
    unsigned long *limits;
    int (*match)(thermal_zone *tz, cooling_device *cdev);
};

struct thermal_zone_config {
    char governor_name[THERMAL_NAME_LENGTH];
    bool no_hwmon;
    int rule_count;
    thermal_bind_rule *rules;
    u32 sustainable_power;
    s32 k_po, k_pu, k_i, k_d, integral_cutoff;
    int slope, offset;
};

// One trip attribute file; the file finds its trip by parsing its name.
struct thermal_attr {
    dev_attribute attr;
    char name[THERMAL_NAME_LENGTH];
};

struct thermal_zone {
    int id;
    char type[THERMAL_NAME_LENGTH];
    device dev;
    attribute_group trip_attr_group;
    thermal_attr *trip_type_attrs;
    thermal_attr *trip_temp_attrs;
    thermal_attr *trip_hyst_attrs;
    int mode;
    void *driver_data;
    int trip_count;
    unsigned long disabled_trips;
    int passive_delay_ms;
    int polling_delay_ms;
    int temperature;
    int previous_temperature;
    int passive_count;
    int trip_window_low;
    int trip_window_high;
    int forced_passive_temp;
    int update_pending;
    thermal_zone_ops *ops;
    thermal_zone_config *config;
    const thermal_gov_ops *governor;
    list_head instances;
    ida instance_ids;
    sleep_mutex lock;
    list_head list_node;
    delayed_work_item poll_work;
    int last_event;
};

struct cooling_device_ops {
    int (*get_max_state)(cooling_device *cdev, unsigned long *state) = nullptr;
    int (*get_cur_state)(cooling_device *cdev, unsigned long *state) = nullptr;
    int (*set_cur_state)(cooling_device *cdev, unsigned long state) = nullptr;
};

struct cooling_device {
    int id;
    char *type;
    device dev;
    of_node *dt_node;
    void *driver_data;
    const cooling_device_ops *ops;
    bool up_to_date;
    sleep_mutex lock;
    list_head instances;
    list_head list_node;
};

struct thermal_instance {
    int id;
    char name[THERMAL_NAME_LENGTH];
    thermal_zone *zone;
    cooling_device *cooling;
    int trip;
    bool initialized;
    unsigned long upper;
    unsigned long lower;
    unsigned long target;
    char attr_name[THERMAL_NAME_LENGTH];
    dev_attribute attr;
    char weight_attr_name[THERMAL_NAME_LENGTH];
    dev_attribute weight_attr;
    list_head zone_node;
    list_head cooling_node;
    int weight;
};

struct thermal_gov_ops {
    char name[THERMAL_NAME_LENGTH];
    int (*bind)(thermal_zone *tz) = nullptr;
    void (*unbind)(thermal_zone *tz) = nullptr;
    int (*throttle)(thermal_zone *tz, int trip) = nullptr;
    list_head list_node = {nullptr, nullptr};
};

extern device_class thermal_dev_class;

// Governors.
const thermal_gov_ops *thermal_find_governor(const char *name);
[[nodiscard]] int thermal_governor_add(thermal_gov_ops *gov);
void thermal_governor_remove(thermal_gov_ops *gov);
[[nodiscard]] int thermal_zone_attach_governor(thermal_zone *tz, const thermal_gov_ops *gov);
[[nodiscard]] int thermal_zone_set_policy(thermal_zone *tz, const char *name);
// Every governor name followed by a space, then a newline; at most a page.
ssize_t thermal_list_policies(char *buf);
extern thermal_gov_ops thermal_gov_step_wise;

// Zones.
thermal_zone *thermal_zone_device_register(const char *type, int trip_count, int mask, void *driver_data,
                                           thermal_zone_ops *ops, thermal_zone_config *config,
                                           int passive_delay_ms, int polling_delay_ms);
void thermal_zone_device_unregister(thermal_zone *tz);
thermal_zone *thermal_zone_get_zone_by_name(const char *name);
[[nodiscard]] int thermal_zone_device_enable(thermal_zone *tz);
[[nodiscard]] int thermal_zone_device_disable(thermal_zone *tz);
bool thermal_zone_is_enabled(thermal_zone *tz);
void thermal_zone_device_update(thermal_zone *tz, int event);
void thermal_notify_framework(thermal_zone *tz, int trip);
[[nodiscard]] int thermal_zone_get_temp(thermal_zone *tz, int *temp);
thermal_trend get_tz_trend(thermal_zone *tz, int trip);
int thermal_zone_get_slope(thermal_zone *tz);
int thermal_zone_get_offset(thermal_zone *tz);

// Cooling devices and bindings.
cooling_device *thermal_cooling_device_register(const char *type, void *driver_data, const cooling_device_ops *ops);
cooling_device *thermal_of_cooling_device_register(of_node *np, const char *type, void *driver_data,
                                                   const cooling_device_ops *ops);
// Unregistered when the device's driver goes; -ENOMEM without the record.
cooling_device *devm_thermal_of_cooling_device_register(device *dev, of_node *np, const char *type,
                                                        void *driver_data, const cooling_device_ops *ops);
void thermal_cooling_device_unregister(cooling_device *cdev);
[[nodiscard]] int thermal_zone_bind_cooling_device(thermal_zone *tz, int trip, cooling_device *cdev,
                                                   unsigned long upper, unsigned long lower, int weight);
[[nodiscard]] int thermal_zone_unbind_cooling_device(thermal_zone *tz, int trip, cooling_device *cdev);
// Forced passive cooling: bind (unbind) trip -1 of every cooling device
// whose type matches the first len bytes.
void thermal_rebind_by_type(thermal_zone *tz, const char *type, size_t len);
void thermal_unbind_by_type(thermal_zone *tz, const char *type, size_t len);
thermal_instance *get_thermal_instance(thermal_zone *tz, cooling_device *cdev, int trip);
void thermal_cdev_update(cooling_device *cdev);

void thermal_zone_set_trip_window(thermal_zone *tz);

// Attribute files of zones, cooling devices and bindings.
[[nodiscard]] int thermal_zone_groups_build(thermal_zone *tz, int mask);
void thermal_zone_groups_free(thermal_zone *tz);
extern const attribute_group *cooling_device_attr_groups[];
[[nodiscard]] int thermal_instance_create_files(thermal_instance *inst);
void thermal_instance_remove_files(thermal_instance *inst);

// Zones from the device tree ("thermal-zones"), and the sensor drivers
// that give them their temperatures.
struct thermal_sensor_ops {
    int (*get_temp)(void *data, int *temp) = nullptr;
    int (*get_trend)(void *data, int trip, thermal_trend *trend) = nullptr;
    int (*set_trips)(void *data, int low, int high) = nullptr;
    int (*set_emul_temp)(void *data, int temp) = nullptr;
    int (*set_trip_temp)(void *data, int trip, int temp) = nullptr;
};
struct dt_trip {
    of_node *node;
    int temperature;
    int hysteresis;
    thermal_trip_type trip_type;
};
struct dt_cooling_spec {
    of_node *node;
    unsigned long min;
    unsigned long max;
};
struct dt_cooling_map {
    dt_cooling_spec *specs;
    int spec_count;
    int trip_index;
    int contribution;
};
struct dt_zone_data {
    int passive_delay;
    int polling_delay;
    int slope;
    int offset;
    int trip_count;
    dt_trip *trips;
    int map_count;
    dt_cooling_map *maps;
    void *sensor_data;
    const thermal_sensor_ops *sensor_ops;
};
[[nodiscard]] int dt_zones_parse();
int thermal_zone_of_get_sensor_id(of_node *tz_np, of_node *sensor_np, u32 *id);
thermal_zone *thermal_zone_of_sensor_register(device *dev, int sensor_id, void *data,
                                              const thermal_sensor_ops *ops);
void thermal_zone_of_sensor_unregister(device *dev, thermal_zone *tz);
thermal_zone *devm_thermal_zone_of_sensor_register(device *dev, int sensor_id, void *data,
                                                   const thermal_sensor_ops *ops);
void devm_thermal_zone_of_sensor_unregister(device *dev, thermal_zone *tz);
int of_thermal_get_ntrips(thermal_zone *tz);
bool of_thermal_is_trip_valid(thermal_zone *tz, int trip);
const dt_trip *of_thermal_get_trip_points(thermal_zone *tz);

// The orderly power-off a critical trip starts, once.
extern void (*thermal_orderly_poweroff)(bool force);
int thermal_class_init();
