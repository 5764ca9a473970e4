// The LED core: brightness from any context with a deferred path for
// drivers that sleep, software and one-shot blinking on a wheel timer, and
// names composed from firmware properties.
#include <morvu/leds.h>
#include <morvu/fwnode.h>
#include <morvu/of.h>
#include <morvu/jiffies.h>
#include <morvu/bitops.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

// Carries a brightness request to the driver, at once or through the system work queue, and runs
// software blinking on a timer. A plain request goes from led_set_brightness to
// led_set_brightness_nosleep, which caps and records it, and on to led_set_brightness_nopm, which
// calls brightness_set or queues the work item. While LED_BLINK_SW is set, requests steer the
// blink instead, through bits in work_flags that callers, timer and work item share. led_init_core
// must run before the timer or the work item is used. Name composition is separate and works from
// the registration parameters.
constinit DECLARE_RWSEM(leds_list_lock);
constinit list_head leds_list = LIST_HEAD_INIT(leds_list);

constinit const char *const led_colors[10] = {"white", "red", "green", "blue", "amber",
                                              "violet", "yellow", "ir", "multicolor", "rgb"};

namespace {

// Different contexts change different bits of the same word, so the setters are atomic
// read-modify-writes that cannot lose each other's bits. The relaxed order says nothing about when
// other fields become visible.
bool test_bit_a(unsigned long bit, const unsigned long *w) { return __atomic_load_n(w, __ATOMIC_RELAXED) & (1ul << bit); }
void set_bit_a(unsigned long bit, unsigned long *w) { __atomic_fetch_or(w, 1ul << bit, __ATOMIC_RELAXED); }
void clear_bit_a(unsigned long bit, unsigned long *w) { __atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_RELAXED); }
// Tests the old word, so of several callers racing for one set bit, exactly one gets true.
bool test_and_clear_bit_a(unsigned long bit, unsigned long *w)
{
    return __atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_RELAXED) & (1ul << bit);
}

// May sleep in brightness_set_blocking, so it is called from the work item. brightness_set returns
// nothing, so only the blocking callback can report a failure.
int set_brightness_nosleep_cb(led_classdev *led, unsigned int value)
{
    if (led->brightness_set) {
        led->brightness_set(led, value);
        return 0;
    }
    if (led->brightness_set_blocking)
        return led->brightness_set_blocking(led, value);
    return -ENOTSUPP;
}

void set_brightness_delayed(work_item *ws)
{
    led_classdev *led = container_of(ws, led_classdev, set_brightness_work);
    // Stopping the blink waits for a running timer callback, which is why it is done here in
    // process context and not in led_set_brightness.
    if (test_and_clear_bit_a(LED_BLINK_DISABLE, &led->work_flags)) {
        // The level is what was asked after the stop (off unless a later
        // call turned the light on), not what the blink last showed.
        led_stop_software_blink(led);
        led->brightness = led->delayed_set_value;
    }
    int ret = set_brightness_nosleep_cb(led, led->delayed_set_value);
    // Pluggable hardware may vanish before its light is unregistered; that failure is expected and
    // not logged.
    if (ret == -ENODEV && (led->flags & LED_UNREGISTERING) && (led->flags & LED_HW_PLUGGABLE))
        ret = 0;
    if (ret < 0)
        dev_err(led->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

void led_timer_function(wheel_timer *t)
{
    led_classdev *led = container_of(t, led_classdev, blink_timer);
    unsigned long delay;
    // A zero delay means the blink has been called off: go dark and do not arm the timer again.
    if (!led->blink_delay_on || !led->blink_delay_off) {
        led_set_brightness_nosleep(led, 0);
        clear_bit_a(LED_BLINK_SW, &led->work_flags);
        return;
    }
    // The previous tick already showed the final level of the one-shot, so nothing is left but to
    // end the blink.
    if (test_and_clear_bit_a(LED_BLINK_ONESHOT_STOP, &led->work_flags)) {
        clear_bit_a(LED_BLINK_SW, &led->work_flags);
        return;
    }
    unsigned int brightness = led->brightness;
    // The current level tells the phase. With level 200, on 100 and off 400, a tick saves 200,
    // shows 0 and waits 400 ms; the next restores 200 and waits 100 ms. A brightness changed
    // meanwhile is picked up when the light goes from dark to lit.
    if (!brightness) {
        if (test_and_clear_bit_a(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags))
            led->blink_brightness = led->new_blink_brightness;
        brightness = led->blink_brightness;
        delay = led->blink_delay_on;
    } else {
        led->blink_brightness = brightness;
        brightness = 0;
        delay = led->blink_delay_off;
    }
    led_set_brightness_nosleep(led, brightness);
    // A one-shot ends on dark, an inverted one on lit. The timer is still armed once more, so the
    // last level is held for its full delay and the following tick stops the blink.
    if (test_bit_a(LED_BLINK_ONESHOT, &led->work_flags)) {
        bool invert = test_bit_a(LED_BLINK_INVERT, &led->work_flags);
        if (invert ? brightness != 0 : brightness == 0)
            set_bit_a(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    }
    (void)mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies((u32)delay));
}

void led_set_software_blink(led_classdev *led, unsigned long delay_on, unsigned long delay_off)
{
    // A lit light blinks at its present level, a dark one at the level it last blinked with, and
    // one that has neither at the maximum.
    unsigned int current_brightness = led->brightness;
    if (current_brightness)
        led->blink_brightness = current_brightness;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;
    // With no on time the light is simply off, and with no off time simply on. LED_BLINK_SW is not
    // set here, so later brightness requests go straight to the driver path.
    if (!delay_on) {
        led_set_brightness_nosleep(led, 0);
        return;
    }
    if (!delay_off) {
        led_set_brightness_nosleep(led, led->blink_brightness);
        return;
    }
    set_bit_a(LED_BLINK_SW, &led->work_flags);
    (void)mod_timer(&led->blink_timer, jiffies + 1);
}

void led_blink_setup(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off)
{
    // The driver's own blinking is tried first and 0 means it took the job; a failure falls back
    // to the timer. One-shots are not offered to it.
    if (!test_bit_a(LED_BLINK_ONESHOT, &led->work_flags) && led->blink_set &&
        !led->blink_set(led, delay_on, delay_off))
        return;
    // No delays given means 500 ms on and 500 ms off, and the values are written back to the
    // caller's variables.
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    led_set_software_blink(led, *delay_on, *delay_off);
}

} // namespace

void led_init_core(led_classdev *led)
{
    INIT_WORK(&led->set_brightness_work, set_brightness_delayed);
    timer_setup(&led->blink_timer, led_timer_function, 0);
}

void led_blink_set(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off)
{
    (void)timer_delete_sync(&led->blink_timer);
    // The timer is already stopped, so no callback can set these bits again. A leftover one-shot
    // bit would make the new blink end after one round and keep it from the driver's blink_set.
    clear_bit_a(LED_BLINK_SW, &led->work_flags);
    clear_bit_a(LED_BLINK_ONESHOT, &led->work_flags);
    clear_bit_a(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    led_blink_setup(led, delay_on, delay_off);
}

void led_blink_set_oneshot(led_classdev *led, unsigned long *delay_on, unsigned long *delay_off, int invert)
{
    // A one-shot still running absorbs the new request, so a burst of events shows whole blinks
    // and does not keep restarting the first.
    if (test_bit_a(LED_BLINK_ONESHOT, &led->work_flags) && timer_pending(&led->blink_timer))
        return;
    set_bit_a(LED_BLINK_ONESHOT, &led->work_flags);
    clear_bit_a(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    if (invert)
        set_bit_a(LED_BLINK_INVERT, &led->work_flags);
    else
        clear_bit_a(LED_BLINK_INVERT, &led->work_flags);
    led_blink_setup(led, delay_on, delay_off);
}

void led_stop_software_blink(led_classdev *led)
{
    (void)timer_delete_sync(&led->blink_timer);
    // led_set_brightness_sync refuses while either delay is set, so clearing both also opens that
    // path again.
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
    clear_bit_a(LED_BLINK_SW, &led->work_flags);
}

void led_set_brightness(led_classdev *led, unsigned int value)
{
    if (test_bit_a(LED_BLINK_SW, &led->work_flags)) {
        // During a software blink, 0 means stop. The stop is left to the work item, and this
        // function returns without waiting for it.
        if (!value) {
            led->delayed_set_value = 0;
            set_bit_a(LED_BLINK_DISABLE, &led->work_flags);
            (void)queue_work(system_wq, &led->set_brightness_work);
        } else if (test_bit_a(LED_BLINK_DISABLE, &led->work_flags)) {
            // The blink is stopping: this level follows the stop.
            led->delayed_set_value = value < led->max_brightness ? value : led->max_brightness;
        } else {
            // The blink goes on; the timer uses the new level at its next lit phase and the cap is
            // applied when that level is shown.
            set_bit_a(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags);
            led->new_blink_brightness = value;
        }
        return;
    }
    led_set_brightness_nosleep(led, value);
}

// Sends a level without looking at LED_SUSPENDED and without changing led->brightness, which
// suspend and resume depend on.
void led_set_brightness_nopm(led_classdev *led, unsigned int value)
{
    if (led->brightness_set) {
        led->brightness_set(led, value);
        return;
    }
    // There is one slot, not a queue: a second request made before the work runs replaces the
    // first, and the driver sees only the latest.
    led->delayed_set_value = value;
    (void)queue_work(system_wq, &led->set_brightness_work);
}

void led_set_brightness_nosleep(led_classdev *led, unsigned int value)
{
    // Recorded even while suspended, so that resume sends the latest level asked for.
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (led->flags & LED_SUSPENDED)
        return;
    led_set_brightness_nopm(led, led->brightness);
}

// Calls the driver in the caller's own context and returns its error, so the caller must be able
// to sleep.
int led_set_brightness_sync(led_classdev *led, unsigned int value)
{
    if (led->blink_delay_on || led->blink_delay_off)
        return -EBUSY;
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (led->flags & LED_SUSPENDED)
        return 0;
    if (led->brightness_set_blocking)
        return led->brightness_set_blocking(led, led->brightness);
    return -ENOTSUPP;
}

int led_update_brightness(led_classdev *led)
{
    // Without a getter the recorded level stands, and a failed read leaves it unchanged too.
    if (!led->brightness_get)
        return 0;
    int ret = led->brightness_get(led);
    if (ret < 0)
        return ret;
    led->brightness = (unsigned int)ret;
    return 0;
}

void led_sysfs_disable(led_classdev *led) { led->flags |= LED_SYSFS_DISABLE; }
void led_sysfs_enable(led_classdev *led) { led->flags &= ~LED_SYSFS_DISABLE; }

// Writes up to LED_MAX_NAME_SIZE bytes to name. The sources are tried in order: label, function or
// colour, the driver's default label, then the firmware node's name; with none of them it returns
// -EINVAL.
int led_compose_name(device *dev, led_register_params *params, char *name)
{
    if (!name)
        return -EINVAL;
    const char *devicename = params->devicename;
    fwnode_handle *fwnode = params->fwnode;
    const char *label = nullptr, *function = nullptr;
    u32 color = 0, enumerator = 0;
    bool have_color = false, have_enum = false;
    if (fwnode) {
        // A label that is present hides colour and function even if it cannot be read; the name
        // then comes from the default label or the node.
        if (fwnode_property_present(fwnode, "label")) {
            int ret = fwnode_property_read_string(fwnode, "label", &label);
            if (ret)
                dev_err(dev, "Error parsing 'label' property (%d)\n", ret);
        } else {
            if (fwnode_property_present(fwnode, "color")) {
                // Values 0 to 9 index the ten entries of led_colors. A bad one is logged and the
                // name is built without a colour.
                int ret = fwnode_property_read_u32(fwnode, "color", &color);
                if (ret)
                    dev_err(dev, "Error parsing 'color' property (%d)\n", ret);
                else if (color > 9)
                    dev_err(dev, "LED color identifier out of range\n");
                else
                    have_color = true;
            }
            if (fwnode_property_present(fwnode, "function")) {
                int ret = fwnode_property_read_string(fwnode, "function", &function);
                if (ret) {
                    dev_err(dev, "Error parsing 'function' property (%d)\n", ret);
                    function = nullptr;
                } else if (fwnode_property_present(fwnode, "function-enumerator")) {
                    ret = fwnode_property_read_u32(fwnode, "function-enumerator", &enumerator);
                    if (ret)
                        dev_err(dev, "Error parsing 'function-enumerator' property (%d)\n", ret);
                    else
                        have_enum = true;
                }
            }
        }
    }
    if (label) {
        if (devicename)
            snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, label);
        else
            snprintf(name, LED_MAX_NAME_SIZE, "%s", label);
    } else if (function || have_color) {
        // Colour 1, function "status" and enumerator 2 give "red:status-2". Without a colour the
        // separator stays, as in ":status".
        char tmp[LED_MAX_NAME_SIZE];
        const char *cname = have_color ? led_colors[color] : "";
        if (have_enum)
            snprintf(tmp, sizeof(tmp), "%s:%s-%d", cname, function ? function : "", (int)enumerator);
        else
            snprintf(tmp, sizeof(tmp), "%s:%s", cname, function ? function : "");
        // The device name is added only when it is mandatory, and registration has already refused
        // a mandatory name that is null.
        if (params->devname_mandatory)
            snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, tmp);
        else
            snprintf(name, LED_MAX_NAME_SIZE, "%s", tmp);
    } else if (params->default_label) {
        if (!devicename) {
            dev_err(dev, "Legacy LED naming requires devicename segment\n");
            return -EINVAL;
        }
        snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, params->default_label);
    } else if (is_of_node(fwnode)) {
        snprintf(name, LED_MAX_NAME_SIZE, "%s", to_of_node(fwnode)->name);
    } else {
        return -EINVAL;
    }
    return 0;
}
