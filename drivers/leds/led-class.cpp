// The "leds" class: registration with a unique name, the brightness and
// max_brightness files, suspend and resume, and unregistration. The access
// mutex serialises registration with the sysfs writers.
#include <morvu/leds.h>
#include <morvu/sysfs.h>
#include <morvu/kstrtox.h>
#include <morvu/fwnode.h>
#include <morvu/of.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>
#include <morvu/bug.h>
#include <morvu/devres.h>
#include <morvu/kernfs.h>
#include <morvu/module.h>
#include <morvu/slab.h>

namespace {

// Puts a light on the "leds" class as a device with sysfs files, and takes it off again.
// Registration settles a free name, creates the device, adds the light to leds_list, reads its
// level, prepares the core's work item and timer and last attaches the default trigger; led_access
// is held from before the device exists until the end. Unregistration stops the trigger, blinking
// and queued work before the device goes. Consumers find a light through a firmware phandle and
// hold a module and a device reference until led_put. The devm variants tie registration or such a
// hold to another device's lifetime.
ssize_t brightness_show(device *dev, dev_attribute *, char *buf)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    (void)led_update_brightness(led);
    return sysfs_emit(buf, "%u\n", led->brightness);
}

ssize_t brightness_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    mutex_lock(&led->led_access);
    ssize_t ret;
    unsigned long state;
    if (led_sysfs_is_disabled(led)) {
        ret = -EBUSY;
    } else if ((ret = kstrtoul(buf, 10, &state)) == 0) {
        // Writing 0 also detaches the trigger, which could otherwise light the LED again.
        if (state == 0)
            led_trigger_remove(led);
        // An unsigned long can be wider than the core's unsigned int. Without the cap, 0x100000000
        // would wrap to 0 and turn the light off; the core then limits the value to
        // max_brightness.
        led_set_brightness(led, (unsigned int)(state > 0xffffffffUL ? 0xffffffffUL : state));
        // Waits for the deferred path, so a driver that sleeps has been called by the time the
        // write returns.
        flush_work(&led->set_brightness_work);
        ret = (ssize_t)size;
    }
    mutex_unlock(&led->led_access);
    return ret;
}

ssize_t max_brightness_show(device *dev, dev_attribute *, char *buf)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    return sysfs_emit(buf, "%u\n", led->max_brightness);
}

ssize_t brightness_hw_changed_show(device *dev, dev_attribute *, char *buf)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    // -1 marks that the hardware has not reported a change of its own yet.
    if (led->brightness_hw_changed == -1)
        return -ENODATA;
    return sysfs_emit(buf, "%u\n", (unsigned int)led->brightness_hw_changed);
}

constinit dev_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
constinit dev_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
constinit dev_attribute dev_attr_brightness_hw_changed = {{"brightness_hw_changed", 0444},
                                                          brightness_hw_changed_show, nullptr};
// A binary attribute is read by offset and count, so the trigger listing can be longer than the
// single page a text attribute may return.
constinit bin_attribute bin_attr_trigger = {{"trigger", 0644}, 0, nullptr, led_trigger_read, led_trigger_write};
constinit attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
constinit bin_attribute *led_trigger_bin_attrs[] = {&bin_attr_trigger, nullptr};
constinit attribute_group led_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .attrs = led_class_attrs, .bin_attrs = led_trigger_bin_attrs};
constinit const attribute_group *led_groups[] = {&led_group, nullptr};

int match_name(device *dev, const void *name) { return !strcmp(dev_name(dev), static_cast<const char *>(name)); }

bool name_taken(const char *name)
{
    device *dev = class_find_device(&leds_class, nullptr, name, match_name);
    if (!dev)
        return false;
    // The search took a reference on the device it found; only its existence matters here.
    put_device(dev);
    return true;
}

// Returns 0 if the name was free, the suffix number if one was added, or -ENOMEM if the name does
// not fit. With "red" and "red_1" taken, it tries red_1, then red_2, and returns 2. Candidates are
// built from init_name, so suffixes do not pile up.
int led_classdev_next_name(const char *init_name, char *name, size_t len)
{
    if (strscpy(name, init_name, len) < 0)
        return -ENOMEM;
    unsigned int i = 0;
    while (name_taken(name)) {
        int n = snprintf(name, len, "%s_%u", init_name, ++i);
        if (n < 0 || (size_t)n >= len)
            return -ENOMEM;
    }
    return (int)i;
}

int led_add_brightness_hw_changed(led_classdev *led)
{
    device *dev = led->dev;
    // Set before the file exists, so an early reader gets -ENODATA and not a made-up level of 0.
    led->brightness_hw_changed = -1;
    int ret = device_create_file(dev, &dev_attr_brightness_hw_changed);
    if (ret) {
        dev_err(dev, "Error creating brightness_hw_changed\n");
        return ret;
    }
    // The node reference is kept so that a notification needs no lookup;
    // led_remove_brightness_hw_changed drops it.
    led->brightness_hw_changed_kn = kernfs_find_and_get_ns(dev->kobj.sd, "brightness_hw_changed", nullptr);
    if (!led->brightness_hw_changed_kn) {
        dev_err(dev, "Error getting brightness_hw_changed kn\n");
        device_remove_file(dev, &dev_attr_brightness_hw_changed);
        return -ENXIO;
    }
    return 0;
}

void led_remove_brightness_hw_changed(led_classdev *led)
{
    kernfs_put(led->brightness_hw_changed_kn);
    led->brightness_hw_changed_kn = nullptr;
    device_remove_file(led->dev, &dev_attr_brightness_hw_changed);
}

// The module a reference on the light pins: its parent's driver's. A light
// without a parent, or whose parent has no driver, is pinned by nothing.
struct module *led_owner(const led_classdev *led)
{
    const device *parent = led->dev ? led->dev->parent : nullptr;
    const device_driver *drv = parent ? parent->driver : nullptr;
    return drv ? drv->owner : nullptr;
}

// One record serves both devm pairings; the release function it was allocated with decides whether
// the light is unregistered or merely put.
struct led_devres {
    led_classdev *led;
};

void devm_led_classdev_release(device *, void *res) { led_classdev_unregister(static_cast<led_devres *>(res)->led); }
void devm_led_release(device *, void *res) { led_put(static_cast<led_devres *>(res)->led); }

int devm_led_classdev_match(device *, void *res, void *data)
{
    return static_cast<led_devres *>(res)->led == data;
}

} // namespace

constinit device_class leds_class = {.name = "leds", .dev_groups = led_groups};

// Returns 0 or a negative errno. The led structure must outlive the registration, since the
// device's driver data and leds_list point into it.
int led_classdev_register_ext(device *parent, led_classdev *led, led_register_params *params)
{
    char composed_name[LED_MAX_NAME_SIZE];
    char final_name[LED_MAX_NAME_SIZE];
    const char *proposed_name = composed_name;
    if (params) {
        if (params->devname_mandatory && !params->devicename) {
            dev_err(parent, "Mandatory device name is missing");
            return -EINVAL;
        }
        int ret = led_compose_name(parent, params, composed_name);
        if (ret < 0)
            return ret;
        const char *trigger;
        // Only the pointer is stored, so the property string has to stay valid as long as the
        // light uses it.
        if (params->fwnode && !fwnode_property_read_string(params->fwnode, "morvu,default-trigger", &trigger))
            led->default_trigger = trigger;
    } else {
        proposed_name = led->name;
    }
    // A positive result is no error: it says the name was changed, and the warning after device
    // creation relies on it.
    int ret = led_classdev_next_name(proposed_name, final_name, sizeof(final_name));
    if (ret < 0)
        return ret;

    // The locks must be ready before the device is created, because its files appear with it and
    // their writers take led_access. Holding the mutex to the end makes such a writer wait for a
    // fully set up light.
    mutex_init(&led->led_access);
    init_rwsem(&led->trigger_lock);
    mutex_lock(&led->led_access);
    led->dev = device_create_with_groups(&leds_class, parent, 0, led, led->groups, "%s", final_name);
    if (IS_ERR(led->dev)) {
        ret = (int)PTR_ERR(led->dev);
        // Replaces the error pointer with null, which led_owner and led_get_default_pattern test
        // for.
        led->dev = nullptr;
        mutex_unlock(&led->led_access);
        return ret;
    }
    if (params && params->fwnode) {
        // of_led_get finds a light by this node, so without it a phandle could not be resolved to
        // the light.
        led->dev->fwnode = params->fwnode;
        if (is_of_node(params->fwnode))
            led->dev->of_node = to_of_node(params->fwnode);
    }
    if (ret)
        dev_warn(parent, "Led %s renamed to %s due to name collision", proposed_name, dev_name(led->dev));
    if (led->flags & LED_BRIGHT_HW_CHANGED) {
        int err = led_add_brightness_hw_changed(led);
        if (err) {
            device_unregister(led->dev);
            led->dev = nullptr;
            mutex_unlock(&led->led_access);
            return err;
        }
    }

    led->work_flags = 0;
    led->brightness_hw_changed = -1;
    down_write(&leds_list_lock);
    // This list is where led_trigger_register looks for lights whose default trigger arrives after
    // them.
    list_add_tail(&led->node, &leds_list);
    up_write(&leds_list_lock);
    // Must come before any level is set: levels are capped at max_brightness, so a zero here would
    // turn them all into 0.
    if (!led->max_brightness)
        led->max_brightness = LED_FULL;
    (void)led_update_brightness(led);
    led_init_core(led);
    // Comes after led_init_core, because activating a trigger may start the blink timer or queue
    // the brightness work.
    led_trigger_set_default(led);
    mutex_unlock(&led->led_access);
    return 0;
}

void led_classdev_unregister(led_classdev *led)
{
    // Covers a light whose registration failed or which was already unregistered, as both leave
    // dev null.
    if (IS_ERR_OR_NULL(led->dev))
        return;
    down_write(&led->trigger_lock);
    if (led->trigger)
        (void)led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
    // From here set_brightness_delayed accepts -ENODEV from hardware marked as pluggable, which
    // may already be gone.
    led->flags |= LED_UNREGISTERING;
    // Stopping the blink clears LED_BLINK_SW, so the following request for 0 goes straight to the
    // driver path and is not taken as a request to stop blinking.
    led_stop_software_blink(led);
    led_set_brightness(led, 0);
    // A driver that sleeps receives the 0 from the work item, which has to finish while the light
    // still exists.
    flush_work(&led->set_brightness_work);
    if (led->flags & LED_BRIGHT_HW_CHANGED)
        led_remove_brightness_hw_changed(led);
    device_unregister(led->dev);
    led->dev = nullptr;
    down_write(&leds_list_lock);
    list_del(&led->node);
    up_write(&leds_list_lock);
}

void led_classdev_notify_brightness_hw_changed(led_classdev *led, unsigned int brightness)
{
    // The node exists only for a light registered with LED_BRIGHT_HW_CHANGED.
    if (WARN_ON(!led->brightness_hw_changed_kn))
        return;
    led->brightness_hw_changed = (int)brightness;
    // Wakes programs that poll the brightness_hw_changed file.
    kernfs_notify(led->brightness_hw_changed_kn);
}

int devm_led_classdev_register_ext(device *parent, led_classdev *led, led_register_params *params)
{
    // Allocated before registering, so running out of memory leaves nothing to undo and a failed
    // registration only has to free the record.
    auto *dr = static_cast<led_devres *>(devres_alloc(devm_led_classdev_release, sizeof(led_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = led_classdev_register_ext(parent, led, params);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    dr->led = led;
    devres_add(parent, dr);
    return 0;
}

void devm_led_classdev_unregister(device *parent, led_classdev *led)
{
    // Runs the release function, and so the unregistration, at once and drops the record; the
    // warning means no record for this light was found on parent.
    WARN_ON(devres_release(parent, devm_led_classdev_release, devm_led_classdev_match, led));
}

// Returns an array the caller must free with kfree, or null if the property is absent, empty or
// unreadable. The size is written only on success.
u32 *led_get_default_pattern(led_classdev *led, unsigned int *size)
{
    const of_node *np = led->dev ? led->dev->of_node : nullptr;
    if (!np)
        return nullptr;
    // Whole cells only: a length that is no multiple of 4 is refused.
    const int count = of_property_count_elems_of_size(np, "led-pattern", sizeof(u32));
    if (count <= 0)
        return nullptr;
    auto *pattern = static_cast<u32 *>(kcalloc((size_t)count, sizeof(u32), GFP_KERNEL));
    if (!pattern)
        return nullptr;
    if (of_property_read_u32_array(np, "led-pattern", pattern, (size_t)count)) {
        kfree(pattern);
        return nullptr;
    }
    *size = (unsigned int)count;
    return pattern;
}

led_classdev *of_led_get(of_node *np, int index)
{
    of_node *led_node = of_parse_phandle(np, "leds", index);
    if (!led_node)
        return ERR_PTR<led_classdev>(-ENOENT);
    // Returns with a reference on the device, which becomes the caller's hold on the light.
    device *led_dev = class_find_device(&leds_class, nullptr, led_node, device_match_of_node);
    of_node_put(led_node);
    // The phandle names a light that is not registered yet, so the consumer is told to probe again
    // later.
    if (!led_dev)
        return ERR_PTR<led_classdev>(-EPROBE_DEFER);
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(led_dev));
    // Pins the module of the parent's driver, so its callbacks stay loaded while the consumer
    // holds the light.
    if (!try_module_get(led_owner(led))) {
        put_device(led_dev);
        return ERR_PTR<led_classdev>(-ENODEV);
    }
    return led;
}

void led_put(led_classdev *led)
{
    // The owner is looked up through led->dev, so the device reference has to be dropped last.
    module_put(led_owner(led));
    put_device(led->dev);
}

led_classdev *devm_of_led_get(device *dev, int index)
{
    if (!dev)
        return ERR_PTR<led_classdev>(-EINVAL);
    led_classdev *led = of_led_get(dev->of_node, index);
    if (IS_ERR(led))
        return led;
    auto *dr = static_cast<led_devres *>(devres_alloc(devm_led_release, sizeof(led_devres), GFP_KERNEL));
    if (!dr) {
        // Without a record nothing would release the light later, so both references are given
        // back now.
        led_put(led);
        return ERR_PTR<led_classdev>(-ENOMEM);
    }
    dr->led = led;
    devres_add(dev, dr);
    return led;
}

void led_classdev_suspend(led_classdev *led)
{
    // With the flag set, later requests are recorded but not sent. The 0 below bypasses that check
    // and leaves led->brightness alone: a light at 80 goes dark, still records 80, and resume
    // sends 80 again.
    led->flags |= LED_SUSPENDED;
    led_set_brightness_nopm(led, 0);
    flush_work(&led->set_brightness_work);
}

void led_classdev_resume(led_classdev *led)
{
    // Uses the nopm variant because LED_SUSPENDED is still set and led_set_brightness_nosleep
    // would not reach the driver.
    led_set_brightness_nopm(led, led->brightness);
    if (led->flash_resume)
        led->flash_resume(led);
    led->flags &= ~LED_SUSPENDED;
}

int leds_class_init() { return class_register(&leds_class); }
subsys_startup_call(leds_class_init);
