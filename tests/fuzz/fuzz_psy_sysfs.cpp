// Arbitrary texts written to the property files of a battery: only the
// properties the driver calls writable get a write bit, a refused write
// hands the driver nothing, and what an accepted write leaves reads back
// as a text that, written again, stores the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include "seam_workqueue.h"
#include <morvu/power_supply.h>
#include <morvu/device.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/leds.h>
// The class start-up is file-local: built here so the target can call it.
#include "../../drivers/power/supply/power_supply_core.cpp"

// The image's orderly power-off hook; no zone here is critical.
void (*thermal_orderly_poweroff)(bool force);

namespace fz {

int values[POWER_SUPPLY_PROP_COUNT];
int writes;

bool writable(int prop)
{
    return prop == POWER_SUPPLY_PROP_STATUS || prop == POWER_SUPPLY_PROP_CHARGE_TYPE ||
           prop == POWER_SUPPLY_PROP_CAPACITY || prop == POWER_SUPPLY_PROP_HEALTH;
}

int fz_read(power_supply *, int prop, power_supply_value *val)
{
    if (prop == POWER_SUPPLY_PROP_MODEL_NAME) {
        val->str_value = "FZ-1";
        return 0;
    }
    val->int_value = values[prop];
    return 0;
}

int fz_write(power_supply *, int prop, const power_supply_value *val)
{
    if (!writable(prop))
        abort();
    writes++;
    values[prop] = val->int_value;
    return 0;
}

int fz_writable(power_supply *, int prop) { return writable(prop); }

const int props[] = {POWER_SUPPLY_PROP_STATUS,   POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_HEALTH,
                     POWER_SUPPLY_PROP_CAPACITY, POWER_SUPPLY_PROP_TEMP,        POWER_SUPPLY_PROP_MODEL_NAME};
const char *const files[] = {"status", "charge_type", "health", "capacity", "temp", "model_name"};

const power_supply_spec spec = {.name = "fz-bat", .type = POWER_SUPPLY_TYPE_BATTERY, .usb_type_list = nullptr,
                                .usb_type_count = 0, .property_list = props,
                                .property_count = sizeof props / sizeof props[0], .read_property = fz_read,
                                .write_property = fz_write, .property_writable = fz_writable,
                                .supply_changed = nullptr, .mark_charged = nullptr, .no_thermal_zone = true,
                                .apm_source = 0};

device parent;
power_supply *psy;
char *show_buf;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    show_buf = static_cast<char *>(aligned_alloc(4096, 4096));
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (leds_class_init() || power_supply_class_init())
        __builtin_trap();
    device_initialize(&parent);
    if (dev_set_name(&parent, "fz-gauge") || device_add(&parent))
        __builtin_trap();
    power_supply_setup setup = {nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    psy = power_supply_register(&parent, &spec, &setup);
    if (IS_ERR(psy))
        __builtin_trap();
}

// The file and the mode sysfs gives it (a file without a write bit is
// refused before its store runs).
dev_attribute *attr(const char *name, umode_t *mode)
{
    for (const attribute_group *const *g = psy->dev.kind->groups; g && *g; g++)
        for (int i = 0; (*g)->attrs[i]; i++)
            if (!strcmp((*g)->attrs[i]->name, name)) {
                *mode = (*g)->is_visible ? (*g)->is_visible(&psy->dev.kobj, (*g)->attrs[i], i)
                                         : (*g)->attrs[i]->mode;
                return container_of((*g)->attrs[i], dev_attribute, attr);
            }
    abort();
}

std::string show(dev_attribute *da)
{
    ssize_t n = da->show(&psy->dev, da, show_buf);
    if (n < 0 || n >= 4096)
        abort();
    return std::string(show_buf, (size_t)n);
}

} // namespace fz

using namespace fz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::start();
    if (size < 1 || size > 100)
        return 0;
    unsigned int which = data[0] % (sizeof files / sizeof files[0]);
    int prop = props[which];
    umode_t mode;
    dev_attribute *da = fz::attr(files[which], &mode);
    if (!!(mode & 0200) != writable(prop))
        abort();
    if (!(mode & 0200))
        return 0;
    size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;

    int before = values[prop], writes_before = writes;
    ssize_t n = da->store(&psy->dev, da, text, len);
    if (n >= 0 && n != (ssize_t)len)
        abort();
    if (n < 0 && (writes != writes_before || values[prop] != before))
        abort();
    if (n >= 0) {
        // What reads back, written again, stores the same value.
        std::string back = fz::show(da);
        int stored = values[prop];
        if (da->store(&psy->dev, da, back.c_str(), back.size()) != (ssize_t)back.size() || values[prop] != stored)
            abort();
    }
    (void)seam_workqueue_run();
    free(text);
    return 0;
}
