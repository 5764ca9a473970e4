// The "timer" trigger: software or hardware blinking with the on and off
// times of the "delay_on" and "delay_off" files.
#include <morvu/leds.h>
#include <morvu/fwnode.h>
#include <morvu/sysfs.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>

namespace {

led_classdev *led_of(device *dev) { return static_cast<led_classdev *>(dev_get_drvdata(dev)); }

ssize_t delay_on_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%lu\n", led_of(dev)->blink_delay_on); }
ssize_t delay_off_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%lu\n", led_of(dev)->blink_delay_off); }

// A new on or off time from the file, the other kept; blinking restarts.
ssize_t delay_store(device *dev, const char *buf, size_t size, bool on_time)
{
    led_classdev *led = led_of(dev);
    unsigned long state;
    // Base 10 only, so a hexadecimal value such as 0x10 is refused.
    int ret = kstrtoul(buf, 10, &state);
    if (ret)
        return ret;
    // With 100 on and 500 off, writing 250 to delay_on asks for 250 and 500. Local copies are
    // passed, so a change the blink call makes through the pointer to the other time is not stored
    // here.
    unsigned long on = on_time ? state : led->blink_delay_on;
    unsigned long off = on_time ? led->blink_delay_off : state;
    led_blink_set(led, &on, &off);
    // The blink call may have adjusted the time it was given.
    if (on_time)
        led->blink_delay_on = on;
    else
        led->blink_delay_off = off;
    return (ssize_t)size;
}

ssize_t delay_on_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    return delay_store(dev, buf, size, true);
}

ssize_t delay_off_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    return delay_store(dev, buf, size, false);
}

constinit dev_attribute dev_attr_delay_on = {{"delay_on", 0644}, delay_on_show, delay_on_store};
constinit dev_attribute dev_attr_delay_off = {{"delay_off", 0644}, delay_off_show, delay_off_store};
constinit attribute *timer_trig_attrs[] = {&dev_attr_delay_on.attr, &dev_attr_delay_off.attr, nullptr};
constinit attribute_group timer_trig_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                              .attrs = timer_trig_attrs, .bin_attrs = nullptr};
constinit const attribute_group *timer_trig_groups[] = {&timer_trig_group, nullptr};

// The LED node's "led-pattern" gives the times when this is its default.
void pattern_init(led_classdev *led)
{
    fwnode_handle *fw = led->dev ? led->dev->fwnode : nullptr;
    if (!fw)
        return;
    // A call with no buffer returns the number of values. An absent property gives zero or less,
    // and the LED keeps its present times without a warning.
    int count = fwnode_property_read_u32_array(fw, "led-pattern", nullptr, 0);
    if (count <= 0)
        return;
    if (count != 2) {
        dev_warn(led->dev, "Expected 2 but got %u values for delays pattern\n", (unsigned int)count);
        return;
    }
    u32 pattern[2];
    // Read into a local array first, so a failed read leaves both delays as they were.
    if (fwnode_property_read_u32_array(fw, "led-pattern", pattern, 2))
        return;
    led->blink_delay_on = pattern[0];
    led->blink_delay_off = pattern[1];
}

int timer_trig_activate(led_classdev *led)
{
    // The pattern is applied once. Clearing the flag means that choosing the trigger again later
    // keeps the times set through the files instead of going back to the pattern.
    if (led->flags & LED_INIT_DEFAULT_TRIGGER) {
        pattern_init(led);
        led->flags &= ~LED_INIT_DEFAULT_TRIGGER;
    }
    // A brightness change still waiting in the work queue must finish first; if it ran after the
    // blink was set up, it could disturb or end the blinking.
    flush_work(&led->set_brightness_work);
    // The fields themselves are passed, so times adjusted by the call show up in delay_on and
    // delay_off.
    led_blink_set(led, &led->blink_delay_on, &led->blink_delay_off);
    return 0;
}

// Only the LED has to be put out: this trigger keeps its state in the LED's own fields and has no
// memory to free.
void timer_trig_deactivate(led_classdev *led) { led_set_brightness(led, 0); }

constinit led_trigger timer_led_trigger = {
    .name = "timer",
    .activate = timer_trig_activate,
    .deactivate = timer_trig_deactivate,
    .groups = timer_trig_groups,
};

int timer_trig_init() { return led_trigger_register(&timer_led_trigger); }
device_startup_call(timer_trig_init);

} // namespace
