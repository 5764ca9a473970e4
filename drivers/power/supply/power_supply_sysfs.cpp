// Every property of a power supply as a text file of its device and as a
// POWER_SUPPLY_<NAME>=<value> variable of its uevents: the property table
// with the enumerated texts, visibility and modes, and the text formats.
#include <morvu/power_supply.h>
#include <morvu/sysfs.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/ratelimit.h>
#include <morvu/page_alloc.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

namespace {

const char *const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
const char *const charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast", "Standard", "Adaptive", "Custom",
                                        "Long Life"};
const char *const health_text[] = {"Unknown",        "Good",          "Overheat",
                                   "Dead",           "Over voltage",  "Unspecified failure",
                                   "Cold",           "Watchdog timer expire", "Safety timer expire",
                                   "Over current",   "Calibration required", "Warm",
                                   "Cool",           "Hot"};
const char *const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
const char *const capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
const char *const type_text[] = {"Unknown", "Battery", "UPS",    "Mains",      "USB",     "USB_DCP",  "USB_CDP",
                                 "USB_ACA", "USB_C",   "USB_PD", "USB_PD_DRP", "BrickID", "Wireless"};
const char *const scope_text[] = {"Unknown", "System", "Device"};
const char *const usb_type_text[] = {"Unknown", "SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "BrickID"};

struct psy_attr {
    const char *prop_name;
    const char *const *text;
    int text_count;
};

template <size_t N> constexpr psy_attr with_text(const char *name, const char *const (&t)[N])
{
    return {name, t, (int)N};
}
constexpr psy_attr plain(const char *name) { return {name, nullptr, 0}; }

const psy_attr table[POWER_SUPPLY_PROP_COUNT] = {
    with_text("STATUS", status_text),
    with_text("CHARGE_TYPE", charge_type_text),
    with_text("HEALTH", health_text),
    plain("PRESENT"),
    plain("ONLINE"),
    plain("AUTHENTIC"),
    with_text("TECHNOLOGY", technology_text),
    plain("CYCLE_COUNT"),
    plain("VOLTAGE_MAX"),
    plain("VOLTAGE_MIN"),
    plain("VOLTAGE_MAX_DESIGN"),
    plain("VOLTAGE_MIN_DESIGN"),
    plain("VOLTAGE_NOW"),
    plain("VOLTAGE_AVG"),
    plain("VOLTAGE_OCV"),
    plain("VOLTAGE_BOOT"),
    plain("CURRENT_MAX"),
    plain("CURRENT_NOW"),
    plain("CURRENT_AVG"),
    plain("CURRENT_BOOT"),
    plain("POWER_NOW"),
    plain("POWER_AVG"),
    plain("CHARGE_FULL_DESIGN"),
    plain("CHARGE_EMPTY_DESIGN"),
    plain("CHARGE_FULL"),
    plain("CHARGE_EMPTY"),
    plain("CHARGE_NOW"),
    plain("CHARGE_AVG"),
    plain("CHARGE_COUNTER"),
    plain("CONSTANT_CHARGE_CURRENT"),
    plain("CONSTANT_CHARGE_CURRENT_MAX"),
    plain("CONSTANT_CHARGE_VOLTAGE"),
    plain("CONSTANT_CHARGE_VOLTAGE_MAX"),
    plain("CHARGE_CONTROL_LIMIT"),
    plain("CHARGE_CONTROL_LIMIT_MAX"),
    plain("CHARGE_CONTROL_START_THRESHOLD"),
    plain("CHARGE_CONTROL_END_THRESHOLD"),
    plain("INPUT_CURRENT_LIMIT"),
    plain("INPUT_VOLTAGE_LIMIT"),
    plain("INPUT_POWER_LIMIT"),
    plain("ENERGY_FULL_DESIGN"),
    plain("ENERGY_EMPTY_DESIGN"),
    plain("ENERGY_FULL"),
    plain("ENERGY_EMPTY"),
    plain("ENERGY_NOW"),
    plain("ENERGY_AVG"),
    plain("CAPACITY"),
    plain("CAPACITY_ALERT_MIN"),
    plain("CAPACITY_ALERT_MAX"),
    plain("CAPACITY_ERROR_MARGIN"),
    with_text("CAPACITY_LEVEL", capacity_level_text),
    plain("TEMP"),
    plain("TEMP_MAX"),
    plain("TEMP_MIN"),
    plain("TEMP_ALERT_MIN"),
    plain("TEMP_ALERT_MAX"),
    plain("TEMP_AMBIENT"),
    plain("TEMP_AMBIENT_ALERT_MIN"),
    plain("TEMP_AMBIENT_ALERT_MAX"),
    plain("TIME_TO_EMPTY_NOW"),
    plain("TIME_TO_EMPTY_AVG"),
    plain("TIME_TO_FULL_NOW"),
    plain("TIME_TO_FULL_AVG"),
    with_text("TYPE", type_text),
    plain("USB_TYPE"),
    with_text("SCOPE", scope_text),
    plain("PRECHARGE_CURRENT"),
    plain("CHARGE_TERM_CURRENT"),
    plain("CALIBRATE"),
    plain("MANUFACTURE_YEAR"),
    plain("MANUFACTURE_MONTH"),
    plain("MANUFACTURE_DAY"),
    plain("MODEL_NAME"),
    plain("MANUFACTURER"),
    plain("SERIAL_NUMBER"),
};

constexpr size_t ATTR_NAME_MAX = 32;
char attr_names[POWER_SUPPLY_PROP_COUNT][ATTR_NAME_MAX];
dev_attribute dev_attrs[POWER_SUPPLY_PROP_COUNT];
attribute *attrs[POWER_SUPPLY_PROP_COUNT + 1];

constinit DEFINE_RATELIMIT_STATE(report_limit, 500, 10);

int prop_of(const dev_attribute *attr) { return (int)(attr - dev_attrs); }

bool is_string_prop(int prop)
{
    return prop == POWER_SUPPLY_PROP_MODEL_NAME || prop == POWER_SUPPLY_PROP_MANUFACTURER ||
           prop == POWER_SUPPLY_PROP_SERIAL_NUMBER;
}

ssize_t show_usb_type(device *dev, const power_supply_spec *spec, const power_supply_value *value, char *buf)
{
    ssize_t count = 0;
    bool match = false;
    for (size_t i = 0; i < spec->usb_type_count; i++) {
        const int t = spec->usb_type_list[i];
        const char *name = t >= 0 && t < (int)ARRAY_SIZE(usb_type_text) ? usb_type_text[t] : "Unknown";
        if (value->int_value == t) {
            count += sysfs_emit_at(buf, (int)count, "[%s] ", name);
            match = true;
        } else {
            count += sysfs_emit_at(buf, (int)count, "%s ", name);
        }
    }
    if (!match) {
        dev_warn(dev, "driver reporting unsupported connected type\n");
        return -EINVAL;
    }
    if (count)
        buf[count - 1] = '\n';
    return count;
}

ssize_t psy_show(device *dev, dev_attribute *attr, char *buf)
{
    power_supply *psy = static_cast<power_supply *>(dev_get_drvdata(dev));
    const int prop = prop_of(attr);
    power_supply_value value = {};
    if (prop == POWER_SUPPLY_PROP_TYPE) {
        value.int_value = psy->spec->type;
    } else {
        const int ret = power_supply_get_property(psy, prop, &value);
        if (ret < 0) {
            if (ret != -ENODATA && ret != -ENODEV && ret != -EAGAIN && __ratelimit(&report_limit))
                dev_err(dev, "driver failed to report `%s' property: %zd\n", attr->attr.name, (ssize_t)ret);
            return ret;
        }
    }
    const psy_attr &pa = table[prop];
    if (pa.text && value.int_value >= 0 && value.int_value < pa.text_count)
        return sysfs_emit(buf, "%s\n", pa.text[value.int_value]);
    if (prop == POWER_SUPPLY_PROP_USB_TYPE)
        return show_usb_type(dev, psy->spec, &value, buf);
    if (is_string_prop(prop))
        return sysfs_emit(buf, "%s\n", value.str_value ? value.str_value : "");
    return sysfs_emit(buf, "%d\n", value.int_value);
}

ssize_t psy_store(device *dev, dev_attribute *attr, const char *buf, size_t count)
{
    power_supply *psy = static_cast<power_supply *>(dev_get_drvdata(dev));
    const int prop = prop_of(attr);
    const psy_attr &pa = table[prop];
    int ret = -EINVAL;
    if (pa.text)
        ret = __sysfs_match_string(pa.text, (size_t)pa.text_count, buf);
    if (ret < 0) {
        int v;
        const int err = kstrtoint(buf, 10, &v);
        if (err)
            return err;
        ret = v;
    }
    power_supply_value value = {};
    value.int_value = ret;
    const int err = power_supply_set_property(psy, prop, &value);
    return err < 0 ? err : (ssize_t)count;
}

bool listed(const power_supply_spec *spec, int prop)
{
    for (size_t i = 0; i < spec->property_count; i++)
        if (spec->property_list[i] == prop)
            return true;
    return false;
}

umode_t psy_is_visible(kobject *kobj, attribute *attr, int n)
{
    power_supply *psy = static_cast<power_supply *>(dev_get_drvdata(kobj_to_dev(kobj)));
    (void)attr;
    if (n == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    if (!table[n].prop_name || !listed(psy->spec, n))
        return 0;
    return psy->spec->property_writable && psy->spec->property_writable(psy, n) > 0 ? 0644 : 0444;
}

constinit attribute_group psy_group = {.name = nullptr, .is_visible = psy_is_visible, .is_bin_visible = nullptr,
                                       .attrs = attrs, .bin_attrs = nullptr};
constinit const attribute_group *psy_groups[] = {&psy_group, nullptr};

// One uevent variable: what the file would read, up to its newline.
int add_prop_uevent(device *dev, uevent_env *env, int prop, char *page)
{
    ssize_t ret = psy_show(dev, &dev_attrs[prop], page);
    // An absent battery still sends what it can answer; a supply still
    // registering answers -EAGAIN, and its "add" event goes out without the
    // values rather than not at all.
    if (ret == -ENODEV || ret == -ENODATA || ret == -EAGAIN)
        return 0;
    if (ret < 0)
        return (int)ret;
    if (char *nl = strchr(page, '\n'))
        *nl = '\0';
    return add_uevent_var(env, "POWER_SUPPLY_%s=%s", table[prop].prop_name, page);
}

} // namespace

int power_supply_class_uevent(device *dev, uevent_env *env)
{
    power_supply *psy = static_cast<power_supply *>(dev_get_drvdata(dev));
    if (!psy || !psy->spec)
        return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->spec->name);
    if (ret)
        return ret;
    char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ret = add_prop_uevent(dev, env, POWER_SUPPLY_PROP_TYPE, page);
    for (size_t i = 0; !ret && i < psy->spec->property_count; i++)
        ret = add_prop_uevent(dev, env, psy->spec->property_list[i], page);
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

void power_supply_init_attrs(device_kind *kind)
{
    kind->groups = psy_groups;
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
        if (!table[i].prop_name) {
            pr_warn("%s: Property %d skipped because is is missing from power_supply_attrs\n", __func__, i);
            snprintf(attr_names[i], ATTR_NAME_MAX, "_err_%d", i);
        } else {
            size_t j = 0;
            for (; table[i].prop_name[j] && j + 1 < ATTR_NAME_MAX; j++) {
                const char c = table[i].prop_name[j];
                attr_names[i][j] = c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
            }
            attr_names[i][j] = '\0';
        }
        dev_attrs[i] = {{attr_names[i], 0644}, psy_show, psy_store};
        attrs[i] = &dev_attrs[i].attr;
    }
    attrs[POWER_SUPPLY_PROP_COUNT] = nullptr;
}
