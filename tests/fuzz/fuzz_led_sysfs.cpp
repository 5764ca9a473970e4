// Arbitrary texts written to the files of a multicolor LED: its class files
// (brightness, trigger, multi_intensity) and those of the "timer" and
// "netdev" triggers. A refused write changes nothing that reads back; an
// accepted one leaves every value in its bounds. Also: hardware changes
// read back through "brightness_hw_changed", and a light's "led-pattern"
// and a consumer's "leds" of arbitrary bytes from a tree made per input,
// read whole cells only and never past the property.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "fuzz_netdev.h"
#include "fdt_writer.h"
#include <vector>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/libfdt.h>
#include "../../drivers/of/of_private.h"
#include <morvu/slab.h>
#include <morvu/leds.h>
#include <morvu/led-class-multicolor.h>
#include <morvu/sysfs.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <uapi/errno.h>
// The triggers' own objects are file-local: built here so the target can
// register them as their start-up calls would.
#include "../../drivers/leds/trigger/ledtrig-timer.cpp"
#include "../../drivers/leds/trigger/ledtrig-netdev.cpp"

namespace {

led_subled_rec subleds[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}};
led_multicolor_dev mc;
led_classdev hw_led; // with hardware changes
unsigned int hw_level;
void set_level(led_classdev *, unsigned int v) { hw_level = v; }
char *show_buf;

void start()
{
    static bool started;
    fuzz_netdev::start();
    if (started)
        return;
    started = true;
    show_buf = static_cast<char *>(aligned_alloc(4096, 4096));
    if (leds_class_init() || timer_trig_init() || netdev_trig_init())
        __builtin_trap();
    mc.led_cdev.name = "fz:multi";
    mc.led_cdev.max_brightness = 200;
    mc.led_cdev.brightness_set = set_level;
    mc.num_colors = 3;
    mc.subled_info = subleds;
    if (led_classdev_multicolor_register_ext(nullptr, &mc, nullptr))
        __builtin_trap();
    hw_led.name = "fz:hw";
    hw_led.brightness_set = set_level;
    hw_led.flags = LED_BRIGHT_HW_CHANGED;
    if (led_classdev_register(nullptr, &hw_led))
        __builtin_trap();
}

// The "trigger" file, read by position as sysfs reads it.
std::string trigger_listing(led_classdev *led)
{
    std::string out;
    char piece[300];
    for (;;) {
        ssize_t n = led_trigger_read(nullptr, &led->dev->kobj, nullptr, piece, (loff_t)out.size(), sizeof piece);
        if (n < 0)
            abort();
        if (!n)
            return out;
        out.append(piece, (size_t)n);
    }
}

dev_attribute *find(const attribute_group *const *groups, const char *name)
{
    for (const attribute_group *const *g = groups; g && *g; g++)
        for (attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
    return nullptr;
}

dev_attribute *attr_of(led_classdev *led, const char *name)
{
    dev_attribute *da = find(leds_class.dev_groups, name);
    if (!da)
        da = find(led->groups, name);
    if (!da && led->trigger)
        da = find(led->trigger->groups, name);
    return da;
}

// What a file reads back now.
std::string show(led_classdev *led, const char *name)
{
    if (!strcmp(name, "trigger"))
        return trigger_listing(led);
    dev_attribute *da = attr_of(led, name);
    if (!da || !da->show)
        return "";
    ssize_t n = da->show(led->dev, da, show_buf);
    if (n < 0 || n >= 4096)
        abort();
    return std::string(show_buf, (size_t)n);
}

void attach(led_classdev *led, const char *trigger)
{
    if (!led->trigger || strcmp(led->trigger->name, trigger))
        if (led_trigger_store(led->dev, trigger, strlen(trigger)) != (ssize_t)strlen(trigger))
            abort();
}

// "brightness_hw_changed" holds the last value the hardware reported.
void hw_changed(const uint8_t *data, size_t size)
{
    u32 v = 0;
    for (size_t i = 0; i < size && i < 2; i++)
        v = v << 8 | data[i];
    led_classdev_notify_brightness_hw_changed(&hw_led, v);
    // The file's node stays; the value is what it reads.
    if (!hw_led.brightness_hw_changed_kn || hw_led.brightness_hw_changed != (int)v)
        abort();
}

// A tree of a light with the given "led-pattern" bytes and a consumer
// whose "leds" holds the other bytes: the pattern comes back as its whole
// cells or not at all, and the lookup finds the light or fails cleanly.
void pattern_and_lookup(const uint8_t *data, size_t size)
{
    const size_t plen = size ? data[0] % 24 : 0;
    const uint8_t *pat = data + (size ? 1 : 0);
    const size_t have = size ? size - 1 : 0;
    const size_t pn = plen < have ? plen : have;
    const uint8_t *leds = pat + pn;
    const size_t ln = have - pn < 16 ? have - pn : 16;
    fdt_writer w;
    w.begin("");
    w.begin("light");
    w.prop_u32("phandle", 7);
    w.prop_str("label", "fz:pattern");
    w.prop("led-pattern", pat, pn);
    w.end();
    w.begin("user");
    w.prop("leds", leds, ln);
    w.end();
    w.end();
    std::vector<uint8_t> blob = w.blob();
    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.data(), nullptr, &first, [](u64 n, u64) { return std::calloc(1, n); }, false);
    if (!mem || !first)
        abort();
    of_node *saved = of_root;
    of_root = first;
    of_node *light = of_find_node_by_path("/light");
    of_node *user = of_find_node_by_path("/user");
    if (!light || !user)
        abort();
    // The property's own copy, so that a read past it is seen.
    std::vector<uint8_t> exact(pat, pat + pn);
    static led_classdev pl;
    pl = {};
    pl.brightness_set = set_level;
    led_register_params params = {of_fwnode_handle(light), nullptr, nullptr, false};
    if (led_classdev_register_ext(nullptr, &pl, &params))
        abort();
    unsigned int count = 0;
    u32 *values = led_get_default_pattern(&pl, &count);
    if (pn && pn % 4 == 0) {
        if (!values || count != pn / 4)
            abort();
        for (unsigned i = 0; i < count; i++)
            if (values[i] != ((u32)exact[4 * i] << 24 | (u32)exact[4 * i + 1] << 16 | (u32)exact[4 * i + 2] << 8 |
                              exact[4 * i + 3]))
                abort();
    } else if (values) {
        abort();
    }
    kfree(values);
    for (int index = 0; index < 3; index++) {
        led_classdev *got = of_led_get(user, index);
        const bool names_light = ln >= 4u * (unsigned)(index + 1) &&
                                 leds[4 * index] == 0 && leds[4 * index + 1] == 0 && leds[4 * index + 2] == 0 &&
                                 leds[4 * index + 3] == 7;
        if (!IS_ERR(got)) {
            if (got != &pl || !names_light)
                abort();
            led_put(got);
        } else if (names_light || (PTR_ERR(got) != -ENOENT && PTR_ERR(got) != -EPROBE_DEFER)) {
            abort();
        }
    }
    led_classdev_unregister(&pl);
    of_root = saved;
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
}

struct target {
    const char *file;
    const char *trigger; // the trigger that owns the file, or null
};
const target targets[] = {
    {"brightness", nullptr}, {"trigger", nullptr},  {"multi_intensity", nullptr}, {"delay_on", "timer"},
    {"delay_off", "timer"},  {"device_name", "netdev"}, {"interval", "netdev"},   {"link", "netdev"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 200)
        return 0;
    // The two kinds past the file targets.
    const size_t kinds = sizeof targets / sizeof targets[0] + 2;
    const size_t kind = data[0] % kinds;
    if (kind == kinds - 2) {
        hw_changed(data + 1, size - 1);
        return 0;
    }
    if (kind == kinds - 1) {
        pattern_and_lookup(data + 1, size - 1);
        return 0;
    }
    led_classdev *led = &mc.led_cdev;
    const target &t = targets[kind];
    if (t.trigger)
        attach(led, t.trigger);
    const bool trigger_file = !strcmp(t.file, "trigger");
    dev_attribute *da = trigger_file ? nullptr : attr_of(led, t.file);
    if (!da && !trigger_file)
        abort();

    // A store sees the text with a terminating NUL, as sysfs hands it over.
    size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;
    std::string before = show(led, t.file);
    u32 intensities[3] = {subleds[0].intensity, subleds[1].intensity, subleds[2].intensity};
    unsigned int brightness = led->brightness;
    ssize_t n = trigger_file ? led_trigger_store(led->dev, text, len) : da->store(led->dev, da, text, len);
    if (n != (ssize_t)len && n >= 0)
        abort();

    if (led->brightness > led->max_brightness)
        abort();
    for (const led_subled_rec &s : subleds)
        if (s.brightness > led->max_brightness)
            abort();
    if (n < 0) {
        if (!strcmp(t.file, "brightness") && led->brightness != brightness)
            abort();
        if (!strcmp(t.file, "multi_intensity"))
            for (int i = 0; i < 3; i++)
                if (subleds[i].intensity != intensities[i])
                    abort();
        if ((!strcmp(t.file, "interval") || !strcmp(t.file, "device_name") || !strcmp(t.file, "delay_on") ||
             !strcmp(t.file, "delay_off")) &&
            show(led, t.file) != before)
            abort();
    } else if (!strcmp(t.file, "interval")) {
        unsigned long ms = 0;
        for (char c : show(led, "interval"))
            if (c >= '0' && c <= '9')
                ms = ms * 10 + (unsigned long)(c - '0');
        if (ms < 5 || ms > 10000)
            abort();
    } else if (!strcmp(t.file, "device_name")) {
        // At most 15 bytes, one trailing newline dropped.
        if (len >= IFNAMSIZ)
            abort();
        std::string want(text, strnlen(text, len));
        if (!want.empty() && want.back() == '\n' && strnlen(text, len) == len)
            want.pop_back();
        if (show(led, "device_name") != want + "\n")
            abort();
    } else if (!strcmp(t.file, "trigger")) {
        // Accepted: none, or a registered trigger by that name.
        std::string name(text, strnlen(text, len));
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (led->trigger ? name != led->trigger->name : name != "none")
            abort();
    }
    free(text);
    return 0;
}
