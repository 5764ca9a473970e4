// Arbitrary texts written to the files of a multicolor LED: its class files
// (brightness, trigger, multi_intensity) and those of the "timer" and
// "netdev" triggers. A refused write changes nothing that reads back; an
// accepted one leaves every value in its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "fuzz_netdev.h"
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
    dev_attribute *da = find(leds_class.dev_groups, "trigger");
    if (!led->trigger || strcmp(led->trigger->name, trigger))
        if (da->store(led->dev, da, trigger, strlen(trigger)) != (ssize_t)strlen(trigger))
            abort();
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
    led_classdev *led = &mc.led_cdev;
    const target &t = targets[data[0] % (sizeof targets / sizeof targets[0])];
    if (t.trigger)
        attach(led, t.trigger);
    dev_attribute *da = attr_of(led, t.file);
    if (!da)
        abort();

    // A store sees the text with a terminating NUL, as sysfs hands it over.
    size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;
    std::string before = show(led, t.file);
    u32 intensities[3] = {subleds[0].intensity, subleds[1].intensity, subleds[2].intensity};
    unsigned int brightness = led->brightness;
    ssize_t n = da->store(led->dev, da, text, len);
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
