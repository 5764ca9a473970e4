// A GPIO chip held in memory for the core's tests: levels and directions
// in words, every chip call counted, optional operations chosen per chip.
#pragma once
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include <morvu/gpio_driver.h>
#include <morvu/gpio_consumer.h>
#include <morvu/gpio_machine.h>
#include <morvu/gpio_legacy.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>

#ifndef ENOTSUPP
constexpr int ENOTSUPP = 524;
#endif

extern bool gpiolib_initialized;
extern list_head gpio_devices;
int gpiolib_publish_all();

// The flag is set before the steps run, so a start that failed once is not tried again by later
// tests. A failed ASSERT_EQ returns from this function only; the calling SetUp carries on.
inline void gpio_start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    dm_start_once();
    ASSERT_EQ(gpiolib_dev_init(), 0);
    ASSERT_EQ(gpiolib_sysfs_init(), 0);
}

// The gpio_chip is embedded and the core is handed its address, so an object must stay where it is
// from add() until remove(). The operations are static functions that get only the gpio_chip
// pointer and find their state through of().
struct test_gpio_chip {
    gpio_chip gc = {};
    u64 level = 0;   // what get reports, and what set writes
    u64 out = 0;     // direction: 1 = output
    bool od_hw = false; // accepts the open-drain setting
    int set_calls = 0, set_multiple_calls = 0, get_multiple_calls = 0;
    unsigned long last_set_mask = 0, last_set_bits = 0;
    std::vector<std::string> trace; // "in:3", "out:3=1", "set:3=1", "cfg:3=0x106", "req:3", "free:3"

    // Lines past 63 keep their levels in the last bit, so that big chips work.
    static u64 bit(unsigned int o) { return 1ull << (o < 63 ? o : 63); }
    // Valid only for a gpio_chip that is the gc member of a test_gpio_chip, because the address is
    // computed back from that member.
    static test_gpio_chip *of(gpio_chip *gc) { return container_of(gc, test_gpio_chip, gc); }
    static int get(gpio_chip *gc, unsigned int o) { return (int)((of(gc)->level & bit(o)) != 0); }
    static void set(gpio_chip *gc, unsigned int o, int v)
    {
        auto *t = of(gc);
        t->set_calls++;
        t->trace.push_back("set:" + std::to_string(o) + "=" + std::to_string(v));
        t->level = v ? t->level | bit(o) : t->level & ~(bit(o));
    }
    // Works on the first word of the mask only and leaves no trace entry; the counters and
    // last_set fields record the call instead. With level 0b1100, mask 0b0110 and bits 0b1010,
    // last_set_bits is 0b0010 and level ends as 0b1010.
    static void set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
    {
        auto *t = of(gc);
        t->set_multiple_calls++;
        t->last_set_mask = mask[0];
        t->last_set_bits = bits[0] & mask[0];
        t->level = (t->level & ~(u64)mask[0]) | (bits[0] & mask[0]);
    }
    static int get_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
    {
        auto *t = of(gc);
        t->get_multiple_calls++;
        // Bits outside the mask keep what the caller had in them, as one word may serve several
        // purposes.
        bits[0] = (bits[0] & ~mask[0]) | (t->level & mask[0]);
        return 0;
    }
    static int dir_in(gpio_chip *gc, unsigned int o)
    {
        auto *t = of(gc);
        t->trace.push_back("in:" + std::to_string(o));
        t->out &= ~(bit(o));
        return 0;
    }
    // Direction and level change together and are traced as one "out" entry, so set_calls does not
    // move and a test can tell this path from a separate set.
    static int dir_out(gpio_chip *gc, unsigned int o, int v)
    {
        auto *t = of(gc);
        t->trace.push_back("out:" + std::to_string(o) + "=" + std::to_string(v));
        t->out |= bit(o);
        t->level = v ? t->level | bit(o) : t->level & ~(bit(o));
        return 0;
    }
    // The sense is the reverse of the out word: an output bit of 1 is reported as 0, an input as
    // 1.
    static int get_dir(gpio_chip *gc, unsigned int o) { return (of(gc)->out & bit(o)) ? 0 : 1; }
    static int set_config(gpio_chip *gc, unsigned int o, unsigned long config)
    {
        auto *t = of(gc);
        char buf[32];
        snprintf(buf, sizeof(buf), "cfg:%u=0x%lx", o, config);
        // Traced before the decision, so refused settings show up as well.
        t->trace.push_back(buf);
        if (pinconf_to_config_param(config) == PIN_CONFIG_DRIVE_OPEN_DRAIN)
            return t->od_hw ? 0 : -ENOTSUPP;
        return -ENOTSUPP;
    }

    // A chip with every basic operation; tests clear what they do not want.
    test_gpio_chip(const char *label, unsigned int ngpio, int base = -1)
    {
        gc.label = label;
        // The count is cut to 16 bits, so 65535 is the largest that survives.
        gc.ngpio = (u16)ngpio;
        gc.base = base;
        gc.get = get;
        gc.set = set;
        gc.direction_input = dir_in;
        gc.direction_output = dir_out;
        gc.get_direction = get_dir;
        gc.set_config = set_config;
    }
    int add() { return gpiochip_add_data(&gc, this); }
    void remove() { gpiochip_remove(&gc); }
    gpio_desc *line(unsigned int o) { return gpiochip_get_desc(&gc, o); }
    // Joins the entries with single spaces, as in "in:3 out:3=1"; with no calls the result is
    // empty.
    std::string traced() const
    {
        std::string s;
        for (auto &c : trace)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
};

extern device_class gpio_class;

// The real path of a /sys/class/gpio entry (the class directory holds links).
inline std::string gpio_path(const std::string &name, const char *file)
{
    // The lookup takes a reference on the device, which is held until the path has been copied out
    // and dropped below. If there is no such device, the path through the class directory is
    // returned, so that tests can also probe for missing entries.
    device *d = class_find_device(&gpio_class, nullptr, name.c_str(), device_match_name);
    if (!d)
        return "class/gpio/" + name + "/" + file;
    char *p = kobject_get_path(&d->kobj, GFP_KERNEL);
    // Skips the leading slash, since the sysfs helpers are given paths relative to the root, like
    // "class/gpio/..." above.
    std::string s = std::string(p + 1) + "/" + file;
    kfree(p);
    put_device(d);
    return s;
}
inline std::string gpio_read(const std::string &name, const char *file) { return sysfs_read(gpio_path(name, file).c_str()); }
inline ssize_t gpio_write(const std::string &name, const char *file, const char *text)
{
    return sysfs_write(gpio_path(name, file).c_str(), text);
}

inline bool gpio_logged(const char *text) { return strstr(seam_log(), text) != nullptr; }

struct gpio_fixture : dm_fixture {
    std::vector<test_gpio_chip *> chips;
    void SetUp() override
    {
        dm_fixture::SetUp();
        gpio_start_once();
    }
    void TearDown() override
    {
        // Chips go in the reverse of the order they were made. Each is removed before it is
        // deleted, because the core holds a pointer to the embedded gc while the chip is
        // registered.
        for (auto it = chips.rbegin(); it != chips.rend(); ++it) {
            // A chip that was never added, or that has no device record any more, is only freed.
            if ((*it)->gc.gpiodev)
                (*it)->remove();
            delete *it;
        }
        chips.clear();
        // Every record goes with its last reference: none may be left.
        gpio_chip_device *gdev;
        list_for_each_entry(gdev, &gpio_devices, list)
            ADD_FAILURE() << "chip record left: " << gdev->label << " at " << gdev->base;
    }
    test_gpio_chip *chip(const char *label, unsigned int ngpio, int base = -1, bool add = true)
    {
        auto *t = new test_gpio_chip(label, ngpio, base);
        // Stored before add() runs, so TearDown frees the chip even if adding it fails. With add
        // false the test can first change operations and then call add() itself.
        chips.push_back(t);
        if (add) {
            EXPECT_EQ(t->add(), 0) << label;
        }
        return t;
    }
};
