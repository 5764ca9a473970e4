// Attribute files of thermal zones, cooling devices and the bindings
// between them. Writers may sleep: they take the zone and cooling-device
// locks through the core.
#include <morvu/thermal.h>
#include <morvu/sysfs.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

thermal_zone *to_zone(device *dev) { return container_of(dev, thermal_zone, dev); }
cooling_device *to_cdev(device *dev) { return container_of(dev, cooling_device, dev); }

ssize_t type_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", to_zone(dev)->type); }

ssize_t temp_show(device *dev, dev_attribute *, char *buf)
{
    int temp;
    int err = thermal_zone_get_temp(to_zone(dev), &temp);
    if (err)
        return err;
    return sysfs_emit(buf, "%d\n", temp);
}

ssize_t policy_show(device *dev, dev_attribute *, char *buf)
{
    const thermal_gov_ops *gov = to_zone(dev)->governor;
    const char *name = gov ? gov->name : nullptr;
    return sysfs_emit(buf, "%s\n", name);
}

ssize_t policy_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    char name[THERMAL_NAME_LENGTH];
    snprintf(name, sizeof(name), "%s", buf);
    int err = thermal_zone_set_policy(to_zone(dev), name);
    return err ? err : (ssize_t)count;
}

ssize_t available_policies_show(device *, dev_attribute *, char *buf) { return thermal_list_policies(buf); }

ssize_t sustainable_power_show(device *dev, dev_attribute *, char *buf)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->config)
        return -EIO;
    return sysfs_emit(buf, "%u\n", tz->config->sustainable_power);
}

ssize_t sustainable_power_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->config)
        return -EIO;
    u32 v;
    if (kstrtou32(buf, 10, &v))
        return -EINVAL;
    tz->config->sustainable_power = v;
    return (ssize_t)count;
}

// The signed tuning values, one accessor per field.
using tuning_field = s32 *(*)(thermal_zone_config *);

template <tuning_field field>
ssize_t tuning_show(device *dev, dev_attribute *, char *buf)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->config)
        return -EIO;
    return sysfs_emit(buf, "%d\n", *field(tz->config));
}

template <tuning_field field>
ssize_t tuning_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->config)
        return -EIO;
    s32 v;
    if (kstrtos32(buf, 10, &v))
        return -EINVAL;
    *field(tz->config) = v;
    return (ssize_t)count;
}

s32 *k_po_of(thermal_zone_config *c) { return &c->k_po; }
s32 *k_pu_of(thermal_zone_config *c) { return &c->k_pu; }
s32 *k_i_of(thermal_zone_config *c) { return &c->k_i; }
s32 *k_d_of(thermal_zone_config *c) { return &c->k_d; }
s32 *integral_cutoff_of(thermal_zone_config *c) { return &c->integral_cutoff; }
s32 *slope_of(thermal_zone_config *c) { return &c->slope; }
s32 *offset_of(thermal_zone_config *c) { return &c->offset; }

ssize_t mode_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", thermal_zone_is_enabled(to_zone(dev)) ? "enabled" : "disabled");
}

ssize_t mode_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    thermal_zone *tz = to_zone(dev);
    int err;
    if (!strncmp(buf, "enabled", 7))
        err = thermal_zone_device_enable(tz);
    else if (!strncmp(buf, "disabled", 8))
        err = thermal_zone_device_disable(tz);
    else
        err = -EINVAL;
    return err ? err : (ssize_t)count;
}

ssize_t passive_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_zone(dev)->forced_passive_temp);
}

ssize_t passive_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    thermal_zone *tz = to_zone(dev);
    int state;
    if (sscanf(buf, "%d\n", &state) != 1)
        return -EINVAL;
    // Below 1 degree is taken as a mistake rather than as "always cool".
    if (state && state < 1000)
        return -EINVAL;
    if (state && !tz->forced_passive_temp) {
        if (!tz->passive_delay_ms)
            tz->passive_delay_ms = 1000;
        thermal_rebind_by_type(tz, "Processor", sizeof("Processor"));
    } else if (!state && tz->forced_passive_temp) {
        tz->passive_delay_ms = 0;
        thermal_unbind_by_type(tz, "Processor", sizeof("Processor"));
    }
    tz->forced_passive_temp = state;
    thermal_zone_device_update(tz, 0);
    return (ssize_t)count;
}

constinit dev_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
constinit dev_attribute dev_attr_temp = {{"temp", 0444}, temp_show, nullptr};
constinit dev_attribute dev_attr_policy = {{"policy", 0644}, policy_show, policy_store};
constinit dev_attribute dev_attr_available_policies = {{"available_policies", 0444}, available_policies_show,
                                                       nullptr};
constinit dev_attribute dev_attr_sustainable_power = {{"sustainable_power", 0644}, sustainable_power_show,
                                                      sustainable_power_store};
constinit dev_attribute dev_attr_k_po = {{"k_po", 0644}, tuning_show<k_po_of>, tuning_store<k_po_of>};
constinit dev_attribute dev_attr_k_pu = {{"k_pu", 0644}, tuning_show<k_pu_of>, tuning_store<k_pu_of>};
constinit dev_attribute dev_attr_k_i = {{"k_i", 0644}, tuning_show<k_i_of>, tuning_store<k_i_of>};
constinit dev_attribute dev_attr_k_d = {{"k_d", 0644}, tuning_show<k_d_of>, tuning_store<k_d_of>};
constinit dev_attribute dev_attr_integral_cutoff = {{"integral_cutoff", 0644}, tuning_show<integral_cutoff_of>,
                                                    tuning_store<integral_cutoff_of>};
constinit dev_attribute dev_attr_slope = {{"slope", 0644}, tuning_show<slope_of>, tuning_store<slope_of>};
constinit dev_attribute dev_attr_offset = {{"offset", 0644}, tuning_show<offset_of>, tuning_store<offset_of>};
constinit dev_attribute dev_attr_mode = {{"mode", 0644}, mode_show, mode_store};
constinit dev_attribute dev_attr_passive = {{"passive", 0644}, passive_show, passive_store};

constinit attribute *thermal_zone_dev_attrs[] = {
    &dev_attr_type.attr,  &dev_attr_temp.attr, &dev_attr_policy.attr,          &dev_attr_available_policies.attr,
    &dev_attr_sustainable_power.attr,          &dev_attr_k_po.attr,            &dev_attr_k_pu.attr,
    &dev_attr_k_i.attr,   &dev_attr_k_d.attr,  &dev_attr_integral_cutoff.attr, &dev_attr_slope.attr,
    &dev_attr_offset.attr, nullptr,
};
constinit attribute *thermal_zone_mode_attrs[] = {&dev_attr_mode.attr, nullptr};
constinit attribute *thermal_zone_passive_attrs[] = {&dev_attr_passive.attr, nullptr};

// "passive" forces cooling only on zones that have no passive trip of their own.
umode_t thermal_zone_passive_is_visible(kobject *kobj, attribute *attr, int)
{
    thermal_zone *tz = to_zone(kobj_to_dev(kobj));
    for (int i = 0; i < tz->trip_count; i++) {
        thermal_trip_type type;
        if (!tz->ops->get_trip_type(tz, i, &type) && type == THERMAL_TRIP_PASSIVE)
            return 0;
    }
    return attr->mode;
}

constinit attribute_group thermal_zone_attribute_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = thermal_zone_dev_attrs,
    .bin_attrs = nullptr};
constinit attribute_group thermal_zone_mode_attribute_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = thermal_zone_mode_attrs,
    .bin_attrs = nullptr};
constinit attribute_group thermal_zone_passive_attribute_group = {
    .name = nullptr, .is_visible = thermal_zone_passive_is_visible, .is_bin_visible = nullptr,
    .attrs = thermal_zone_passive_attrs, .bin_attrs = nullptr};

constexpr int ZONE_GROUP_SLOTS = 5; // main, mode, passive, trips, null

// The trip a trip file serves, from its own name; -EINVAL when it does not parse.
int trip_of(dev_attribute *attr, const char *fmt)
{
    int trip;
    if (sscanf(attr->attr.name, fmt, &trip) != 1)
        return -EINVAL;
    return trip;
}

ssize_t trip_point_type_show(device *dev, dev_attribute *attr, char *buf)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->ops->get_trip_type)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_type");
    if (trip < 0)
        return trip;
    thermal_trip_type type;
    int err = tz->ops->get_trip_type(tz, trip, &type);
    if (err)
        return err;
    switch (type) {
    case THERMAL_TRIP_ACTIVE:
        return sysfs_emit(buf, "active\n");
    case THERMAL_TRIP_PASSIVE:
        return sysfs_emit(buf, "passive\n");
    case THERMAL_TRIP_HOT:
        return sysfs_emit(buf, "hot\n");
    case THERMAL_TRIP_CRITICAL:
        return sysfs_emit(buf, "critical\n");
    }
    return sysfs_emit(buf, "unknown\n");
}

ssize_t trip_point_temp_show(device *dev, dev_attribute *attr, char *buf)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->ops->get_trip_temp)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_temp");
    if (trip < 0)
        return trip;
    int temp;
    int err = tz->ops->get_trip_temp(tz, trip, &temp);
    if (err)
        return err;
    return sysfs_emit(buf, "%d\n", temp);
}

ssize_t trip_point_hyst_show(device *dev, dev_attribute *attr, char *buf)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->ops->get_trip_hyst)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_hyst");
    if (trip < 0)
        return trip;
    int hyst;
    int err = tz->ops->get_trip_hyst(tz, trip, &hyst);
    if (err)
        return err;
    return sysfs_emit(buf, "%d\n", hyst);
}

ssize_t trip_point_hyst_store(device *dev, dev_attribute *attr, const char *buf, size_t count)
{
    thermal_zone *tz = to_zone(dev);
    if (!tz->ops->set_trip_hyst)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_hyst");
    if (trip < 0)
        return trip;
    int hyst;
    if (kstrtoint(buf, 10, &hyst))
        return -EINVAL;
    int err = tz->ops->set_trip_hyst(tz, trip, hyst);
    if (err)
        return err;
    thermal_zone_set_trip_window(tz);
    return (ssize_t)count;
}

void init_trip_attr(thermal_attr *a, const char *fmt, int trip, umode_t mode,
                    ssize_t (*show)(device *, dev_attribute *, char *),
                    ssize_t (*store)(device *, dev_attribute *, const char *, size_t))
{
    snprintf(a->name, sizeof(a->name), fmt, trip);
    a->attr.attr.name = a->name;
    a->attr.attr.mode = mode;
    a->attr.show = show;
    a->attr.store = store;
}

int create_trip_attrs(thermal_zone *tz)
{
    int count = tz->trip_count;
    if (count < 0)
        return -EINVAL;
    size_t n = (size_t)count;
    tz->trip_type_attrs = static_cast<thermal_attr *>(kcalloc(n, sizeof(thermal_attr), GFP_KERNEL));
    tz->trip_temp_attrs = static_cast<thermal_attr *>(kcalloc(n, sizeof(thermal_attr), GFP_KERNEL));
    if (tz->ops->get_trip_hyst)
        tz->trip_hyst_attrs = static_cast<thermal_attr *>(kcalloc(n, sizeof(thermal_attr), GFP_KERNEL));
    auto **attrs = static_cast<attribute **>(kcalloc(3 * n + 1, sizeof(attribute *), GFP_KERNEL));
    if (!tz->trip_type_attrs || !tz->trip_temp_attrs || (tz->ops->get_trip_hyst && !tz->trip_hyst_attrs) ||
        !attrs) {
        kfree(attrs);
        return -ENOMEM;
    }
    for (int i = 0; i < count; i++) {
        init_trip_attr(&tz->trip_type_attrs[i], "trip_point_%d_type", i, 0444, trip_point_type_show, nullptr);
        attrs[i] = &tz->trip_type_attrs[i].attr.attr;
        init_trip_attr(&tz->trip_temp_attrs[i], "trip_point_%d_temp", i, 0444, trip_point_temp_show, nullptr);
        attrs[i + count] = &tz->trip_temp_attrs[i].attr.attr;
        if (tz->trip_hyst_attrs) {
            bool writable = tz->ops->set_trip_hyst;
            init_trip_attr(&tz->trip_hyst_attrs[i], "trip_point_%d_hyst", i, writable ? 0644 : 0444,
                           trip_point_hyst_show, writable ? trip_point_hyst_store : nullptr);
            attrs[i + 2 * count] = &tz->trip_hyst_attrs[i].attr.attr;
        }
    }
    tz->trip_attr_group.attrs = attrs;
    return 0;
}

ssize_t cdev_type_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", to_cdev(dev)->type); }

ssize_t max_state_show(device *dev, dev_attribute *, char *buf)
{
    cooling_device *cdev = to_cdev(dev);
    unsigned long state;
    int err = cdev->ops->get_max_state(cdev, &state);
    if (err)
        return err;
    return sysfs_emit(buf, "%ld\n", (long)state);
}

ssize_t cur_state_show(device *dev, dev_attribute *, char *buf)
{
    cooling_device *cdev = to_cdev(dev);
    unsigned long state;
    int err = cdev->ops->get_cur_state(cdev, &state);
    if (err)
        return err;
    return sysfs_emit(buf, "%ld\n", (long)state);
}

ssize_t cur_state_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    cooling_device *cdev = to_cdev(dev);
    long state;
    if (sscanf(buf, "%ld\n", &state) != 1 || state < 0)
        return -EINVAL;
    mutex_lock(&cdev->lock);
    int err = cdev->ops->set_cur_state(cdev, (unsigned long)state);
    mutex_unlock(&cdev->lock);
    return err ? err : (ssize_t)count;
}

constinit dev_attribute dev_attr_cdev_type = {{"type", 0444}, cdev_type_show, nullptr};
constinit dev_attribute dev_attr_max_state = {{"max_state", 0444}, max_state_show, nullptr};
constinit dev_attribute dev_attr_cur_state = {{"cur_state", 0644}, cur_state_show, cur_state_store};

constinit attribute *cooling_device_attrs[] = {&dev_attr_cdev_type.attr, &dev_attr_max_state.attr,
                                               &dev_attr_cur_state.attr, nullptr};
constinit attribute_group cooling_device_attr_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = cooling_device_attrs,
    .bin_attrs = nullptr};

ssize_t trip_point_show(device *, dev_attribute *attr, char *buf)
{
    thermal_instance *inst = container_of(attr, thermal_instance, attr);
    return sysfs_emit(buf, "%d\n", inst->trip);
}

ssize_t weight_show(device *, dev_attribute *attr, char *buf)
{
    thermal_instance *inst = container_of(attr, thermal_instance, weight_attr);
    return sysfs_emit(buf, "%d\n", inst->weight);
}

ssize_t weight_store(device *, dev_attribute *attr, const char *buf, size_t count)
{
    thermal_instance *inst = container_of(attr, thermal_instance, weight_attr);
    int weight;
    int err = kstrtoint(buf, 0, &weight);
    if (err)
        return err;
    mutex_lock(&inst->zone->lock);
    inst->weight = weight;
    mutex_unlock(&inst->zone->lock);
    return (ssize_t)count;
}

} // namespace

constinit const attribute_group *cooling_device_attr_groups[] = {&cooling_device_attr_group, nullptr};

int thermal_zone_groups_build(thermal_zone *tz, int)
{
    auto **groups =
        static_cast<const attribute_group **>(kcalloc(ZONE_GROUP_SLOTS, sizeof(attribute_group *), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    groups[0] = &thermal_zone_attribute_group;
    groups[1] = &thermal_zone_mode_attribute_group;
    groups[2] = &thermal_zone_passive_attribute_group;
    if (tz->trip_count) {
        int err = create_trip_attrs(tz);
        if (err) {
            kfree(groups);
            thermal_zone_groups_free(tz);
            return err;
        }
        groups[3] = &tz->trip_attr_group;
    }
    tz->dev.groups = groups;
    return 0;
}

void thermal_zone_groups_free(thermal_zone *tz)
{
    kfree(tz->trip_type_attrs);
    kfree(tz->trip_temp_attrs);
    kfree(tz->trip_hyst_attrs);
    kfree(tz->trip_attr_group.attrs);
    kfree(tz->dev.groups);
    tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
    tz->trip_attr_group.attrs = nullptr;
    tz->dev.groups = nullptr;
}

int thermal_instance_create_files(thermal_instance *inst)
{
    snprintf(inst->attr_name, sizeof(inst->attr_name), "cdev%d_trip_point", inst->id);
    inst->attr = {{inst->attr_name, 0444}, trip_point_show, nullptr};
    int err = device_create_file(&inst->zone->dev, &inst->attr);
    if (err)
        return err;
    snprintf(inst->weight_attr_name, sizeof(inst->weight_attr_name), "cdev%d_weight", inst->id);
    inst->weight_attr = {{inst->weight_attr_name, 0644}, weight_show, weight_store};
    err = device_create_file(&inst->zone->dev, &inst->weight_attr);
    if (err)
        device_remove_file(&inst->zone->dev, &inst->attr);
    return err;
}

void thermal_instance_remove_files(thermal_instance *inst)
{
    device_remove_file(&inst->zone->dev, &inst->weight_attr);
    device_remove_file(&inst->zone->dev, &inst->attr);
}
