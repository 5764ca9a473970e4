// The LED class with the built-in triggers on a test light: names with
// collision renaming, the trigger listing and switching, the timer's
// default blink and its files, default-on, and the refused duplicate; then
// lookup by phandle, managed objects, patterns and hardware changes.
#include <morvu/ktest.h>
#include <morvu/leds.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/module.h>
#include <morvu/kref.h>
#include <morvu/of.h>
#include <morvu/platform_device.h>
#include <morvu/poll.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/thermal.h>
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

namespace {

// One level shared by the test lights that use this setter. It holds the last value set on
// whichever light, so a check has to follow a step that drives a single light.
unsigned int kt_led_level;
void kt_led_set(led_classdev *, unsigned int v) { kt_led_level = v; }

// The class file of the LED, called as a write from sysfs would.
ssize_t led_file_store(led_classdev *led, const char *name, const char *text)
{
    // Walks the class's attribute groups, plain attributes before binary ones, and calls the
    // matching handler directly. This skips the mode checks that sysfs makes on open.
    for (const attribute_group *const *g = leds_class.dev_groups; *g; g++) {
        for (attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name)) {
                auto *da = container_of(*a, dev_attribute, attr);
                // The count is the length of the text without its terminator, so a write taken
                // whole returns that length: 6 for "timer\n".
                return da->store(led->dev, da, text, strlen(text));
            }
        // A group may have no binary attributes, hence the null test on the list itself.
        for (bin_attribute **b = (*g)->bin_attrs; b && *b; b++)
            if (!strcmp((*b)->attr.name, name))
                return (*b)->write(nullptr, &led->dev->kobj, *b, const_cast<char *>(text), 0, strlen(text));
    }
    return -ENOENT;
}

// The "trigger" listing read from pos, as sysfs reads it.
ssize_t led_trigger_listing(led_classdev *led, char *buf, size_t count, loff_t pos = 0)
{
    // Asks for one byte less than the buffer holds, which leaves room for the terminator. An error
    // or an empty read leaves an empty string, so later string searches do not see old text.
    ssize_t n = led_trigger_read(nullptr, &led->dev->kobj, nullptr, buf, pos, count - 1);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

} // namespace

KTEST(leds, triggers_on_a_test_light)
{
    static led_classdev a, b;
    a = {};
    b = {};
    // Both lights ask for the same name on purpose: the first keeps it and the second is
    // registered with "_1" added.
    a.name = b.name = "ktest-status";
    a.brightness_set = b.brightness_set = kt_led_set;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &a), 0);
    KT_EXPECT_EQ(led_classdev_register(nullptr, &b), 0);
    KT_EXPECT_STREQ(dev_name(b.dev), "ktest-status_1");

    char buf[4096];
    KT_EXPECT(led_trigger_listing(&a, buf, sizeof buf) > 0);
    KT_EXPECT(!strncmp(buf, "[none] ", 7) && strstr(buf, " timer") && strstr(buf, " default-on"));
    // The trailing newline is counted but is not part of the name that is looked up. The brackets
    // in the listing then move from "none" to "timer".
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "timer\n"), 6l);
    KT_EXPECT(led_trigger_listing(&a, buf, sizeof buf) > 0 && !strncmp(buf, "none ", 5) && strstr(buf, " [timer]"));
    KT_EXPECT_EQ(a.blink_delay_on, 500ul);
    KT_EXPECT_EQ(a.blink_delay_off, 500ul);
    static led_trigger twin = {.name = "timer"};
    // The name is taken by the built-in trigger, so the twin does not enter the registry and needs
    // no unregistering.
    KT_EXPECT_EQ(led_trigger_register(&twin), -EEXIST);

    KT_EXPECT_EQ(led_file_store(&a, "trigger", "default-on"), 10l);
    // No maximum was given for this light, so full on is the default of 255.
    KT_EXPECT_EQ(a.brightness, 255u);
    KT_EXPECT_EQ(kt_led_level, 255u);
    KT_EXPECT_EQ(a.blink_delay_on, 0ul); // the timer's blink stopped on detach
    // Writing 0 by hand does more than darken the light: it detaches the trigger as well.
    KT_EXPECT_EQ(led_file_store(&a, "brightness", "0"), 1l);
    KT_EXPECT(a.trigger == nullptr);
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "unknown"), (long)-EINVAL);

    // The heartbeat beats at once, then brightness writes set its level.
    kt_led_level = 0;
    KT_EXPECT_EQ(led_file_store(&a, "trigger", "heartbeat"), 9l);
    KT_EXPECT_EQ(kt_led_level, 255u);
    // While this bit is set, software blinking drives the light. A new brightness is then parked
    // in new_blink_brightness for the blink to pick up, as the 40 below shows.
    KT_EXPECT(a.work_flags & (1ul << LED_BLINK_SW));
    led_set_brightness(&a, 40);
    KT_EXPECT_EQ(a.new_blink_brightness, 40u);
    // Detaching must both stop the blink and drop the trigger's private data, or the unregistering
    // below would start from a light still in use.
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
// Set while the boot options are handled and read by the late startup call, so the option has to
// be handled before that call runs.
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
    // Static because the light stays registered after this function returns.
    static led_classdev kt_user_led;
    kt_user_led.name = "ktest:user";
    kt_user_led.max_brightness = 100;
    kt_user_led.brightness_set = kt_user_led_set;
    // With its tree node, so that drivers find it by a "leds" phandle; the
    // node's label gives the same name.
    of_node *np = of_find_node_by_path("/kt-led");
    // Used just when the tree has the node. Without it the light is registered under the name set
    // above and cannot be found by phandle.
    led_register_params params = {of_fwnode_handle(np), nullptr, nullptr, false};
    // A failure is logged and startup still returns 0, as the light is an aid for tests and not
    // something the boot depends on.
    if (led_classdev_register_ext(nullptr, &kt_user_led, np ? &params : nullptr))
        pr_err("ktest: user light not registered\n");
    return 0;
}

} // namespace

boot_option("ktest_user_led", kt_user_led_setup);
late_startup_call(kt_user_led_startup);

// Lookup by "leds" phandle, managed objects, the default pattern, the
// hardware-changed file and a listing longer than a page.
namespace {

bool led_named(const char *name)
{
    device *d = class_find_device(&leds_class, nullptr, name, [](device *dev, const void *n) {
        return !strcmp(dev_name(dev), static_cast<const char *>(n)) ? 1 : 0;
    });
    // The search returns the device with a reference, which is given back at once. After that the
    // pointer is compared with null but no longer followed.
    put_device(d);
    return d != nullptr;
}

of_node *node(const char *path) { return of_find_node_by_path(path); }

// A parent whose driver belongs to a module of the test's own.
constinit module kt_owner;
// The owner is how a lookup gets from the light's parent to the module it must hold, which lets
// the test set that module's state and count by hand.
constinit device_driver kt_owner_drv = {.name = "kt-led-parent", .owner = &kt_owner};

} // namespace

KTEST(leds, lookup_by_phandle_holds_the_light_and_its_module)
{
    of_node *user = node("/kt-led-user");
    of_node *light_np = node("/kt-led-suite");
    KT_EXPECT(user && light_np);
    if (!user || !light_np)
        return;
    // These lookups have to come before the light is registered. Index 1 names no phandle at all,
    // so the answer is final; index 0 names a light that is not there yet, so the caller is told
    // to try again later.
    KT_EXPECT_EQ(PTR_ERR(of_led_get(user, 1)), (long)-ENOENT);
    KT_EXPECT_EQ(PTR_ERR(of_led_get(user, 0)), (long)-EPROBE_DEFER);
    KT_EXPECT_EQ(PTR_ERR(devm_of_led_get(nullptr, 0)), (long)-EINVAL);

    platform_device *parent = platform_device_register_simple("kt-led-parent", PLATFORM_DEVID_NONE, nullptr, 0);
    KT_EXPECT(!IS_ERR(parent));
    if (IS_ERR(parent))
        return;
    // Set by hand, without a probe: the parent merely has to look as if a driver from the test's
    // module were bound to it.
    parent->dev.driver = &kt_owner_drv;
    kt_owner.state = MODULE_STATE_LIVE;
    // A live module starts from a base count of 1, which module_refcount leaves out. One lookup
    // raises it to 2, reported as 1, and led_put brings the report back to 0.
    atomic_set(&kt_owner.ref_count, 1);
    static led_classdev led;
    led = {};
    led.brightness_set = kt_led_set;
    led_register_params params = {of_fwnode_handle(light_np), nullptr, nullptr, false};
    KT_EXPECT_EQ(led_classdev_register_ext(&parent->dev, &led, &params), 0);
    // The device's own count after registration is not fixed here, so later checks compare with
    // this baseline.
    const unsigned dev_refs = refcount_read(&led.dev->kobj.kref);
    led_classdev *got = of_led_get(user, 0);
    KT_EXPECT(got == &led);
    KT_EXPECT_EQ(module_refcount(&kt_owner), 1);
    KT_EXPECT_EQ(refcount_read(&led.dev->kobj.kref), dev_refs + 1);
    if (!IS_ERR(got))
        led_put(got);
    KT_EXPECT_EQ(module_refcount(&kt_owner), 0);
    KT_EXPECT_EQ(refcount_read(&led.dev->kobj.kref), dev_refs);

    // The provider's module is on its way out: no reference, no light.
    kt_owner.state = MODULE_STATE_GOING;
    // The lookup finds the light but cannot hold a module that is going away. It has to give back
    // the device reference it took on the way, which the next check confirms.
    KT_EXPECT_EQ(PTR_ERR(of_led_get(user, 0)), (long)-ENODEV);
    KT_EXPECT_EQ(refcount_read(&led.dev->kobj.kref), dev_refs);
    kt_owner.state = MODULE_STATE_LIVE;

    // Managed: the reference goes with the consumer's driver.
    parent->dev.driver = nullptr;
    // The light goes before its parent, since its device hangs below the parent's.
    led_classdev_unregister(&led);
    platform_device_unregister(parent);
}

KTEST(leds, default_pattern_reads_whole_cells_only)
{
    static led_classdev led;
    // Just the first node has a usable pattern, of 4 cells. A missing, empty or too short property
    // must give a null pointer and a count of 0, not an error from registration.
    const struct {
        const char *path;
        unsigned count;
    } cases[] = {{"/kt-led-suite", 4}, {"/kt-led-patterns/none", 0}, {"/kt-led-patterns/empty", 0},
                 {"/kt-led-patterns/short", 0}};
    for (const auto &c : cases) {
        of_node *np = node(c.path);
        KT_EXPECT(np != nullptr);
        if (!np)
            continue;
        // The same record is used for each node, so it is cleared here and unregistered at the end
        // of the pass.
        led = {};
        led.brightness_set = kt_led_set;
        led_register_params params = {of_fwnode_handle(np), "kt-pattern", nullptr, false};
        KT_EXPECT_EQ(led_classdev_register_ext(nullptr, &led, &params), 0);
        unsigned n = 0;
        u32 *pattern = led_get_default_pattern(&led, &n);
        KT_EXPECT_EQ(pattern != nullptr, c.count != 0);
        KT_EXPECT_EQ(n, c.count);
        if (pattern) {
            // The cells are pairs of brightness and time: 255 for 500 ms, then 0 for 500 ms.
            KT_EXPECT(pattern[0] == 255 && pattern[1] == 500 && pattern[2] == 0 && pattern[3] == 500);
            // The pattern is handed over as an allocation that the caller has to free.
            kfree(pattern);
        }
        led_classdev_unregister(&led);
    }
}

KTEST(leds, hardware_changes_read_back_and_wake_pollers)
{
    static led_classdev led, plain;
    led = {};
    plain = {};
    led.name = "kt-hw";
    plain.name = "kt-nohw";
    led.brightness_set = plain.brightness_set = kt_led_set;
    // This flag is what makes the brightness_hw_changed file appear. The second light lacks it, so
    // its read ends in -ENOENT, while the first has the file but no value yet and gives -ENODATA.
    led.flags = LED_BRIGHT_HW_CHANGED;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &led), 0);
    KT_EXPECT_EQ(led_classdev_register(nullptr, &plain), 0);
    KT_SCRATCH(char, buf, [PAGE_SIZE]);
    KT_EXPECT_EQ(sysfs_test_read("class/leds/kt-hw/brightness_hw_changed", buf), (long)-ENODATA);
    KT_EXPECT_EQ(sysfs_test_read("class/leds/kt-nohw/brightness_hw_changed", buf), (long)-ENOENT);
    sysfs_test_file tf;
    kernfs_node *kn = sysfs_test_lookup("class/leds/kt-hw/brightness_hw_changed");
    KT_EXPECT(kn != nullptr);
    if (kn && sysfs_test_open(kn, fm_read, &tf) == 0) {
        // A poller reads first: that takes the file's event count.
        KT_EXPECT_EQ(sysfs_test_file_read(&tf, buf, PAGE_SIZE), (long)-ENODATA);
        // Polled once before the change and once after it on the same open file. Without the first
        // result, a POLLPRI that was pending all along would pass for a wake-up.
        const unsigned int before = tf.f->f_ops->poll(tf.f, nullptr);
        led_classdev_notify_brightness_hw_changed(&led, 42);
        const unsigned int after = tf.f->f_ops->poll(tf.f, nullptr);
        KT_EXPECT_EQ(before & POLLPRI, 0u);
        KT_EXPECT_EQ(after & POLLPRI, POLLPRI);
        sysfs_test_close(&tf);
    }
    // Two digits and a newline make 3 bytes.
    KT_EXPECT_EQ(sysfs_test_read("class/leds/kt-hw/brightness_hw_changed", buf), 3l);
    KT_EXPECT_STREQ(buf, "42\n");
    led_classdev_unregister(&led);
    led_classdev_unregister(&plain);
    KT_EXPECT(sysfs_test_lookup("class/leds/kt-hw") == nullptr);
}

namespace {

struct kt_managed {
    led_classdev led;
    led_trigger trig;
    cooling_device *cdev;
    // A copy of the name, because the cooling device is gone by the time the test checks that
    // nothing by that name is left.
    char cdev_name[24];
};
// A function's static: the light's record has no constant initialiser.
kt_managed &managed_state()
{
    static kt_managed m;
    return m;
}

// Serves as both the maximum and the current state, so the device has the single state 0.
int kt_cdev_state(cooling_device *, unsigned long *s)
{
    *s = 0;
    return 0;
}
int kt_cdev_set(cooling_device *, unsigned long) { return 0; }
constexpr cooling_device_ops kt_cdev_ops = {.get_max_state = kt_cdev_state, .get_cur_state = kt_cdev_state,
                                        .set_cur_state = kt_cdev_set};

int kt_managed_probe(platform_device *pdev)
{
    kt_managed &managed = managed_state();
    // Cleared on each probe, so that nothing from an earlier binding reaches the registration.
    managed.led = {};
    managed.led.name = "kt-managed";
    managed.led.brightness_set = kt_led_set;
    int ret = devm_led_classdev_register(&pdev->dev, &managed.led);
    // A plain return is enough on failure: what was registered before this point is managed and is
    // undone when the probe fails.
    if (ret)
        return ret;
    managed.trig = {.name = "kt-managed-trig"};
    ret = devm_led_trigger_register(&pdev->dev, &managed.trig);
    if (ret)
        return ret;
    managed.cdev = devm_thermal_of_cooling_device_register(&pdev->dev, nullptr, "kt-fan", nullptr, &kt_cdev_ops);
    // This call reports failure through the pointer, which is turned into the error number the
    // probe has to return.
    if (IS_ERR(managed.cdev))
        return (int)PTR_ERR(managed.cdev);
    (void)strscpy(managed.cdev_name, dev_name(&managed.cdev->dev), sizeof managed.cdev_name);
    return 0;
}

// The bus matches by name, so this has to equal the name the test gives its platform device.
constinit platform_driver kt_managed_driver = {.probe = kt_managed_probe, .driver = {.name = "kt-led-managed"}};

bool cooling_named(const char *name)
{
    device *d = class_find_device(&thermal_dev_class, nullptr, name, [](device *dev, const void *n) {
        return !strcmp(dev_name(dev), static_cast<const char *>(n)) ? 1 : 0;
    });
    put_device(d);
    return d != nullptr;
}

} // namespace

KTEST(leds, managed_light_trigger_and_cooling_device_leave_with_the_driver)
{
    kt_managed &managed = managed_state();
    // The driver is there first, so registering the device runs the probe, and the checks below
    // can look for its results straight away.
    KT_EXPECT_EQ(platform_driver_register(&kt_managed_driver), 0);
    platform_device *pdev = platform_device_register_simple("kt-led-managed", PLATFORM_DEVID_NONE, nullptr, 0);
    KT_EXPECT(!IS_ERR(pdev));
    KT_EXPECT(led_named("kt-managed"));
    // An empty name means the probe did not get as far as the cooling device, and a search would
    // then prove nothing.
    KT_EXPECT(managed.cdev_name[0] && cooling_named(managed.cdev_name));
    KT_SCRATCH(char, buf, [4096]);
    KT_EXPECT(led_trigger_listing(&managed.led, buf, sizeof buf) > 0 && strstr(buf, " kt-managed-trig"));
    // Removing the device unbinds the driver, and this alone must take the light, the trigger and
    // the cooling device away; the test unregisters none of them itself.
    if (!IS_ERR(pdev))
        platform_device_unregister(pdev);
    KT_EXPECT(!led_named("kt-managed"));
    KT_EXPECT(!cooling_named(managed.cdev_name));
    // Gone from the registry: the name is free again.
    static led_trigger again = {.name = "kt-managed-trig"};
    KT_EXPECT_EQ(led_trigger_register(&again), 0);
    led_trigger_unregister(&again);
    platform_driver_unregister(&kt_managed_driver);
}

// An unmanaged light cannot be released as a managed one.
KTEST_REPORTS(leds, releasing_an_unmanaged_light_as_managed_warns_and_keeps_it)
{
    static led_classdev loose;
    loose = {};
    loose.name = "kt-loose";
    loose.brightness_set = kt_led_set;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &loose), 0);
    // A device that has no managed light, so the release below finds no matching record on it.
    platform_device *other = platform_device_register_simple("kt-led-other", PLATFORM_DEVID_NONE, nullptr, 0);
    if (!IS_ERR(other)) {
        // Announced before the call that warns, so that the report is expected when it comes.
        KT_EXPECT_WARNING_FROM("drivers/leds/led-class.cpp");
        devm_led_classdev_unregister(&other->dev, &loose);
        platform_device_unregister(other);
    }
    KT_EXPECT(led_named("kt-loose"));
    // The refused release left the light registered, so it still has to be removed the ordinary
    // way.
    led_classdev_unregister(&loose);
}

KTEST(leds, trigger_listing_past_a_page_reads_whole)
{
    // Enough triggers with long names that the listing passes 4096 bytes.
    constexpr int N = 40;
    static led_trigger trigs[N];
    // A name is 16 characters of prefix, 2 digits, a dash and 100 zeros: 119, and 120 with the
    // terminator. Forty of them with a separator each come to 4800 bytes, past the 4096 of a page.
    KT_SCRATCH(char, names, [N][120]);
    for (int i = 0; i < N; i++) {
        snprintf(names[i], sizeof names[i], "kt-long-trigger-%02d-%0100d", i, 0);
        // The trigger points at the text in names, so that array has to outlive the registration;
        // the triggers are removed before the test ends.
        trigs[i] = {.name = names[i]};
        KT_EXPECT_EQ(led_trigger_register(&trigs[i]), 0);
    }
    static led_classdev led;
    led = {};
    led.name = "kt-listing";
    led.brightness_set = kt_led_set;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &led), 0);
    KT_SCRATCH(char, whole, [16384]);
    size_t len = 0;
    for (;;) {
        // Small reads, as a reader that takes the file in pieces would.
        char piece[1000];
        // The offset is what has been gathered so far, so a piece may end in the middle of a name
        // and the next must go on at exactly that byte.
        ssize_t n = led_trigger_read(nullptr, &led.dev->kobj, nullptr, piece, (loff_t)len, sizeof piece);
        KT_EXPECT(n >= 0);
        // A read of 0 is the end of the listing. The second test keeps one byte of the buffer free
        // for the terminator written after the loop.
        if (n <= 0 || len + (size_t)n >= sizeof whole)
            break;
        memcpy(whole + len, piece, (size_t)n);
        len += (size_t)n;
    }
    whole[len] = 0;
    KT_EXPECT(len > 4096);
    KT_EXPECT(!strncmp(whole, "[none] ", 7) && whole[len - 1] == '\n');
    // The first and the last of the long names must both be there, so a listing cut off at a page
    // would fail.
    KT_EXPECT(strstr(whole, names[0]) && strstr(whole, names[N - 1]));
    led_classdev_unregister(&led);
    for (auto &t : trigs)
        led_trigger_unregister(&t);
}
