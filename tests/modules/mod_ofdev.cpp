// A driver for the test tree's kt-ofdev node, loaded by its tree alias: at
// probe it finds its LED through "leds", says so on a debug site, makes a
// light of its own child node (which offers "brightness_hw_changed" and
// has a default pattern), reports a hardware change of 7 on it, and
// registers a trigger; all of it managed, so it leaves with the driver.
#include <morvu/module.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/leds.h>
#include <morvu/of.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

extern module __this_module;

// A function's static: the light's record has no constant initialiser.
static led_classdev &own_light()
{
    static led_classdev l;
    return l;
}
static led_trigger trig = {.name = "kt-ofdev"};
static led_register_params params;

static void own_set(led_classdev *, unsigned int) {}

static int ofdev_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    led_classdev *led = devm_of_led_get(dev, 0);
    if (IS_ERR(led))
        return (int)PTR_ERR(led);
    dev_dbg(dev, "probed, LED %s\n", dev_name(led->dev));
    of_node *child = of_get_child_by_name(dev->of_node, "led");
    if (!child)
        return -ENODEV;
    led_classdev &own = own_light();
    own.brightness_set = own_set;
    own.flags = LED_BRIGHT_HW_CHANGED;
    params = {of_fwnode_handle(child), nullptr, nullptr, false};
    int ret = devm_led_classdev_register_ext(dev, &own, &params);
    if (ret)
        return ret;
    // Static: no local's address is taken (no stack guard to resolve).
    static unsigned int n;
    u32 *pattern = led_get_default_pattern(&own, &n);
    printk(KERN_INFO "mod_ofdev: %s pattern of %u values\n", dev_name(own.dev), n);
    kfree(pattern);
    led_classdev_notify_brightness_hw_changed(&own, 7);
    return devm_led_trigger_register(dev, &trig);
}

static const of_match_entry ofdev_ids[] = {{"", "", "morvu,kt-ofdev", nullptr}, {"", "", "", nullptr}};
static platform_driver ofdev_driver = {.probe = ofdev_probe,
                                       .driver = {.name = "kt-ofdev", .of_match_table = ofdev_ids}};

__init static int ofdev_init() { return __platform_driver_register(&ofdev_driver, &__this_module); }

__section(".exit.text") static void ofdev_exit() { platform_driver_unregister(&ofdev_driver); }

MODULE_RECORD("mod_ofdev", ofdev_init, ofdev_exit);
MODULE_INFO(name, "mod_ofdev");
MODULE_INFO(alias, "of:N*T*Cmorvu,kt-ofdev");
