// The LED class: lights exposed by drivers under /sys/class/leds, their
// brightness set from any context (deferred to a work item when the driver
// sleeps), software and one-shot blinking on a wheel timer, and names
// composed from firmware properties with renaming on collision.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/device.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include <morvu/spinlock.h>
#include <morvu/sysfs.h>

struct of_node;
struct kernfs_node;

constexpr unsigned int LED_MAX_NAME_SIZE = 64;
constexpr unsigned int LED_FULL = 255;

// Configuration flags.
constexpr u32 LED_SUSPENDED = 0x1;
constexpr u32 LED_UNREGISTERING = 0x2;
constexpr u32 LED_SYSFS_DISABLE = 0x20000;
constexpr u32 LED_HW_PLUGGABLE = 0x80000;
constexpr u32 LED_BRIGHT_HW_CHANGED = 0x200000;
constexpr u32 LED_INIT_DEFAULT_TRIGGER = 0x800000;

// Work flag bits.
constexpr unsigned long LED_BLINK_SW = 0;
constexpr unsigned long LED_BLINK_ONESHOT = 1;
constexpr unsigned long LED_BLINK_ONESHOT_STOP = 2;
constexpr unsigned long LED_BLINK_INVERT = 3;
constexpr unsigned long LED_BLINK_BRIGHTNESS_CHANGE = 4;
constexpr unsigned long LED_BLINK_DISABLE = 5;

struct led_trigger;

struct led_classdev {
    const char *name;
    unsigned int brightness;
    unsigned int max_brightness;
    u32 flags;
    unsigned long work_flags;
    void (*brightness_set)(led_classdev *led, unsigned int brightness);
    int (*brightness_set_blocking)(led_classdev *led, unsigned int brightness);
    int (*brightness_get)(led_classdev *led);
    int (*blink_set)(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off);
    device *dev;
    const attribute_group **groups;
    list_head node;
    const char *default_trigger;
    unsigned long blink_delay_on;
    unsigned long blink_delay_off;
    wheel_timer blink_timer;
    unsigned int blink_brightness;
    unsigned int new_blink_brightness;
    void (*flash_resume)(led_classdev *led);
    work_item set_brightness_work;
    unsigned int delayed_set_value;
    rw_sem trigger_lock;
    led_trigger *trigger;
    list_head trig_list;
    void *trigger_data;
    bool activated;
    const void *trigger_type;
    int brightness_hw_changed;
    kernfs_node *brightness_hw_changed_kn;
    sleep_mutex led_access;
};

// A named source of LED events.
struct led_trigger {
    const char *name;
    int (*activate)(led_classdev *led) = nullptr;
    void (*deactivate)(led_classdev *led) = nullptr;
    const void *trigger_type = nullptr;
    spinlock_t leddev_list_lock = {0};
    list_head led_cdevs = {nullptr, nullptr};
    list_head next_trig = {nullptr, nullptr};
    const attribute_group **groups = nullptr;
};

struct led_register_params {
    fwnode_handle *fwnode;
    const char *default_label;
    const char *devicename;
    bool devname_mandatory;
};

extern const char *const led_colors[10];
extern list_head leds_list;
extern rw_sem leds_list_lock;
extern device_class leds_class;

[[nodiscard]] int led_classdev_register_ext(device *parent, led_classdev *led, led_register_params *params);
// Unregistered when the parent's driver goes; -ENOMEM without the record.
[[nodiscard]] int devm_led_classdev_register_ext(device *parent, led_classdev *led, led_register_params *params);
inline int devm_led_classdev_register(device *parent, led_classdev *led)
{
    return devm_led_classdev_register_ext(parent, led, nullptr);
}
// Unregisters a managed light early (a warning when it is not one).
void devm_led_classdev_unregister(device *parent, led_classdev *led);
inline int led_classdev_register(device *parent, led_classdev *led) { return led_classdev_register_ext(parent, led, nullptr); }
void led_classdev_unregister(led_classdev *led);
void led_set_brightness(led_classdev *led, unsigned int value);
void led_set_brightness_nosleep(led_classdev *led, unsigned int value);
void led_set_brightness_nopm(led_classdev *led, unsigned int value);
[[nodiscard]] int led_set_brightness_sync(led_classdev *led, unsigned int value);
[[nodiscard]] int led_update_brightness(led_classdev *led);
void led_blink_set(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off, int invert);
void led_stop_software_blink(led_classdev *led);
void led_init_core(led_classdev *led);
void led_sysfs_disable(led_classdev *led);
void led_sysfs_enable(led_classdev *led);
inline bool led_sysfs_is_disabled(const led_classdev *led) { return led->flags & LED_SYSFS_DISABLE; }
[[nodiscard]] int led_compose_name(device *parent, led_register_params *params, char *led_classdev_name);
// The u32 values of the light's "led-pattern", newly allocated (the caller
// frees them), or null when the property is absent, empty or unreadable.
u32 *led_get_default_pattern(led_classdev *led, unsigned int *size);
// The light the node's "leds" list names at index, holding a reference on
// its device and on its parent driver's module; an error pointer when
// there is none (-ENOENT), it is not registered yet (-EPROBE_DEFER) or its
// driver's module is going (-ENODEV).
led_classdev *of_led_get(of_node *np, int index);
// The same for a device's own node, put back when its driver goes.
led_classdev *devm_of_led_get(device *dev, int index);
void led_put(led_classdev *led);
// The hardware changed the brightness by itself: "brightness_hw_changed"
// reads the value from now on and its pollers wake.
void led_classdev_notify_brightness_hw_changed(led_classdev *led, unsigned int brightness);
void led_classdev_suspend(led_classdev *led);
void led_classdev_resume(led_classdev *led);
int leds_class_init();

// Triggers.
extern rw_sem led_trigger_list_lock;
[[nodiscard]] int led_trigger_register(led_trigger *trig);
void led_trigger_unregister(led_trigger *trig);
// Unregistered when the device's driver goes.
[[nodiscard]] int devm_led_trigger_register(device *dev, led_trigger *trig);
void led_trigger_register_simple(const char *name, led_trigger **trig);
void led_trigger_unregister_simple(led_trigger *trig);
[[nodiscard]] int led_trigger_set(led_classdev *led, led_trigger *trig);
void led_trigger_remove(led_classdev *led);
void led_trigger_set_default(led_classdev *led);
void led_trigger_event(led_trigger *trig, unsigned int brightness);
void led_trigger_blink(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off, int invert);
void led_trigger_rename_static(const char *name, led_trigger *trig);
// The "trigger" file: the listing is read by position, so it may pass a page.
ssize_t led_trigger_read(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos, size_t count);
ssize_t led_trigger_write(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t pos, size_t count);
ssize_t led_trigger_store(device *dev, const char *buf, size_t count);
