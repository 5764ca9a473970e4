// The LED class with the built-in triggers on a test light: names with
// collision renaming, the trigger listing and switching, the timer's
// default blink and its files, default-on, and the refused duplicate.
#include <morvu/ktest.h>
#include <morvu/leds.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>

namespace {

unsigned int kt_led_level;
void kt_led_set(led_classdev *, unsigned int v) { kt_led_level = v; }

// The class file of the LED, called as a write from sysfs would.
ssize_t led_file_store(led_classdev *led, const char *name, const char *text)
{
    for (const attribute_group *const *g = leds_class.dev_groups; *g; g++)
        for (attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name)) {
                auto *da = container_of(*a, dev_attribute, attr);
                return da->store(led->dev, da, text, strlen(text));
            }
    return -ENOENT;
}

} // namespace

KTEST(leds, triggers_on_a_test_light)
{
    static led_classdev a, b;
    a = {};
    b = {};
    a.name = b.name = "ktest-status";
    a.brightness_set = b.brightness_set = kt_led_set;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &a), 0);
    KT_EXPECT_EQ(led_classdev_register(nullptr, &b), 0);
    KT_EXPECT_STREQ(dev_name(b.dev), "ktest-status_1");

    char buf[4096];
    KT_EXPECT(led_trigger_show(a.dev, buf) > 0);
    KT_EXPECT(!strncmp(buf, "[none] ", 7) && strstr(buf, " timer") && strstr(buf, " default-on"));
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "timer\n"), 6l);
    KT_EXPECT(led_trigger_show(a.dev, buf) > 0 && !strncmp(buf, "none ", 5) && strstr(buf, " [timer]"));
    KT_EXPECT_EQ(a.blink_delay_on, 500ul);
    KT_EXPECT_EQ(a.blink_delay_off, 500ul);
    static led_trigger twin = {.name = "timer"};
    KT_EXPECT_EQ(led_trigger_register(&twin), -EEXIST);

    KT_EXPECT_EQ(led_file_store(&a, "trigger", "default-on"), 10l);
    KT_EXPECT_EQ(a.brightness, 255u);
    KT_EXPECT_EQ(kt_led_level, 255u);
    KT_EXPECT_EQ(a.blink_delay_on, 0ul); // the timer's blink stopped on detach
    KT_EXPECT_EQ(led_file_store(&a, "brightness", "0"), 1l);
    KT_EXPECT(a.trigger == nullptr);
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "unknown"), (long)-EINVAL);

    // The heartbeat beats at once, then brightness writes set its level.
    kt_led_level = 0;
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "heartbeat"), 9l);
    KT_EXPECT_EQ(kt_led_level, 255u);
    KT_EXPECT(a.work_flags & (1ul << LED_BLINK_SW));
    led_set_brightness(&a, 40);
    KT_EXPECT_EQ(a.new_blink_brightness, 40u);
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "none"), 4l);
    KT_EXPECT(!(a.work_flags & (1ul << LED_BLINK_SW)));
    KT_EXPECT(a.trigger_data == nullptr);

    led_classdev_unregister(&b);
    led_classdev_unregister(&a);
}

// "ktest_user_led" registers a light at boot, so that a boot without suites
// can drive the class files from user space.
namespace {

unsigned int kt_user_led_level;
void kt_user_led_set(led_classdev *, unsigned int v) { kt_user_led_level = v; }
bool kt_user_led_wanted;

int __init kt_user_led_setup(char *)
{
    kt_user_led_wanted = true;
    return 1;
}

int __init kt_user_led_startup()
{
    if (!kt_user_led_wanted)
        return 0;
    static led_classdev kt_user_led;
    kt_user_led.name = "ktest:user";
    kt_user_led.max_brightness = 100;
    kt_user_led.brightness_set = kt_user_led_set;
    if (led_classdev_register(nullptr, &kt_user_led))
        pr_err("ktest: user light not registered\n");
    return 0;
}

} // namespace

boot_option("ktest_user_led", kt_user_led_setup);
late_startup_call(kt_user_led_startup);
