// The "heartbeat" trigger: a double beat whose rate follows the load, off
// for good after a panic, detached from every LED at reboot.
#include "ledtrig-heartbeat.h"
#include <morvu/leds.h>
#include <morvu/sched.h>
#include <morvu/panic.h>
#include <morvu/reboot.h>
#include <morvu/notifier.h>
#include <morvu/sysfs.h>
#include <morvu/kstrtox.h>
#include <morvu/slab.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// One instance per attached LED, allocated on activation and freed on deactivation. The timer is
// embedded so that its callback can get back to the instance with container_of.
struct heartbeat_trig_data {
    led_classdev *led;
    // Runs 0 to 3 and wraps; the LED is lit in phases 0 and 2, or in 1 and 3 when invert is set.
    u32 phase;
    u32 period;
    wheel_timer timer;
    u32 invert;
};

// Shared by all LEDs on this trigger and never reset. Once it is set, each timer callback turns
// its LED off and returns before mod_timer, so the beat ends for good, whatever invert says.
constinit int panic_heartbeats;

void led_heartbeat_function(wheel_timer *t)
{
    auto *data = container_of(t, heartbeat_trig_data, timer);
    led_classdev *led = data->led;
    if (panic_heartbeats) {
        led_set_brightness_nosleep(led, 0);
        return;
    }
    // Fetch-and-clear in one atomic step, so a requested brightness is taken over once and a
    // request made meanwhile is not lost.
    if (__atomic_fetch_and(&led->work_flags, ~(1ul << LED_BLINK_BRIGHTNESS_CHANGE), __ATOMIC_RELAXED) &
        (1ul << LED_BLINK_BRIGHTNESS_CHANGE))
        led->blink_brightness = led->new_blink_brightness;

    unsigned int phase = data->phase;
    // The load is sampled only at the start of a cycle, so the four delays of one beat share a
    // period. Load 0 gives 300 + 13762560 / 14336 = 1260 ms; load 1.0 (2048) gives 300 + 13762560
    // / 24576 = 860 ms.
    if (phase == 0) {
        unsigned long loads[3];
        load_averages_get(loads, 0, 0);
        data->period = msecs_to_jiffies(heartbeat_period_ms(loads[0]));
    }
    // With a period of 126 ticks the delays are 7, 24, 7 and 88, which add up to 126 again.
    u32 delay = heartbeat_phase_delay(phase, data->period);
    bool on = phase == 0 || phase == 2;
    data->phase = (phase + 1) & 3;
    if (data->invert)
        on = !on;
    led_set_brightness_nosleep(led, on ? led->blink_brightness : 0);
    (void)mod_timer(&data->timer, jiffies + delay);
}

ssize_t invert_show(device *dev, dev_attribute *, char *buf)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    return sysfs_emit(buf, "%u\n", static_cast<heartbeat_trig_data *>(led->trigger_data)->invert);
}

ssize_t invert_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    unsigned long state;
    int ret = kstrtoul(buf, 0, &state);
    if (ret)
        return ret;
    static_cast<heartbeat_trig_data *>(led->trigger_data)->invert = !!state;
    return (ssize_t)size;
}

constinit dev_attribute dev_attr_invert = {{"invert", 0644}, invert_show, invert_store};
constinit attribute *heartbeat_trig_attrs[] = {&dev_attr_invert.attr, nullptr};
constinit attribute_group heartbeat_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                             .attrs = heartbeat_trig_attrs, .bin_attrs = nullptr};
constinit const attribute_group *heartbeat_trig_groups[] = {&heartbeat_group, nullptr};

int heartbeat_trig_activate(led_classdev *led)
{
    auto *data = static_cast<heartbeat_trig_data *>(kzalloc(sizeof(heartbeat_trig_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    led->trigger_data = data;
    data->led = led;
    timer_setup(&data->timer, led_heartbeat_function, 0);
    data->phase = 0;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    // Called directly rather than through the timer: phase 0 computes the first period, lights the
    // LED and arms the timer. It needs data->led, the timer setup and a nonzero blink_brightness,
    // hence its place after them.
    led_heartbeat_function(&data->timer);
    __atomic_fetch_or(&led->work_flags, 1ul << LED_BLINK_SW, __ATOMIC_RELAXED);
    return 0;
}

void heartbeat_trig_deactivate(led_classdev *led)
{
    // The callback rearms itself and uses data, so the timer must be stopped, and a running
    // callback waited for, before the memory is freed.
    auto *data = static_cast<heartbeat_trig_data *>(led->trigger_data);
    (void)timer_delete_sync(&data->timer);
    kfree(data);
    led->trigger_data = nullptr;
    __atomic_fetch_and(&led->work_flags, ~(1ul << LED_BLINK_SW), __ATOMIC_RELAXED);
}

constinit led_trigger heartbeat_led_trigger = {
    .name = "heartbeat",
    .activate = heartbeat_trig_activate,
    .deactivate = heartbeat_trig_deactivate,
    .groups = heartbeat_trig_groups,
};

int heartbeat_reboot_notifier(notifier_entry *, unsigned long, void *)
{
    led_trigger_unregister(&heartbeat_led_trigger);
    return NOTIFY_DONE;
}

int heartbeat_panic_notifier(notifier_entry *, unsigned long, void *)
{
    panic_heartbeats = 1;
    return NOTIFY_DONE;
}

constinit notifier_entry heartbeat_reboot_nb = {heartbeat_reboot_notifier, nullptr, 0};
constinit notifier_entry heartbeat_panic_nb = {heartbeat_panic_notifier, nullptr, 0};

int heartbeat_trig_init()
{
    // The notifiers are hooked up only once the trigger is registered, so the reboot notifier
    // never unregisters a trigger that failed to register.
    int rc = led_trigger_register(&heartbeat_led_trigger);
    if (!rc) {
        (void)atomic_notifier_chain_register(&panic_notifier_list, &heartbeat_panic_nb);
        (void)register_reboot_notifier(&heartbeat_reboot_nb);
    }
    return rc;
}
device_startup_call(heartbeat_trig_init);

} // namespace
