// The thermal core: governors, zones and cooling devices of the class
// "thermal", their bindings per trip, and the zone update that hands
// passive and active trips to the governor and powers the system off, once,
// at a critical trip. Locks in order: governor_lock, registry_lock, a
// zone's lock, a cooling device's lock.
#define pr_fmt(fmt) "thermal_sys: " fmt
#include <morvu/thermal.h>
#include <morvu/devres.h>
#include <morvu/reboot.h>
#include <morvu/jiffies.h>
#include <morvu/sysfs.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

// Turns temperature readings into governor calls, cooling states and polling intervals. Mode
// changes, the delayed work and first_update lead to thermal_zone_device_update, which stores the
// reading, moves the trip window and then visits the trips. Zones and cooling devices may register
// in either order, because each registration walks the other list and binds what fits. A binding
// is a thermal_instance on two lists, one in the zone and one in the cooling device;
// thermal_cdev_update reduces the targets held there to one state. The class must be registered
// before a device is added to it, which thermal_class_init arranges.
constinit device_class thermal_dev_class = {.name = "thermal"};

namespace {

// Held while the governor list or default_governor changes, and across a lookup whose result is
// then attached to a zone.
constinit DEFINE_MUTEX(governor_lock);
// Held while zones and cooling devices enter or leave their lists and across the binding or
// unbinding that goes with it, so a device found on a list is still listed when it is bound.
constinit DEFINE_MUTEX(registry_lock);
constinit DEFINE_MUTEX(poweroff_lock);
constinit bool power_off_triggered;
constinit list_head thermal_governor_list = LIST_HEAD_INIT(thermal_governor_list);
constinit list_head thermal_tz_list = LIST_HEAD_INIT(thermal_tz_list);
constinit list_head thermal_cdev_list = LIST_HEAD_INIT(thermal_cdev_list);
// Set when the governor named "step_wise" is added and null before that, so users have to cope
// with null. It serves zones that have no governor of their own.
constinit const thermal_gov_ops *default_governor;
constinit DEFINE_IDA(thermal_tz_ida);
constinit DEFINE_IDA(thermal_cdev_ida);

// Ignores case and compares at most THERMAL_NAME_LENGTH characters; governor lookup and zone
// lookup share this rule.
bool name_eq(const char *a, const char *b) { return !strncasecmp(a, b, THERMAL_NAME_LENGTH); }

const thermal_gov_ops *find_governor_locked(const char *name)
{
    // A null or empty name asks for the default governor, which may itself be null. A result for
    // an empty name therefore does not show that a governor of that name exists.
    if (!name || !name[0])
        return default_governor;
    thermal_gov_ops *pos;
    list_for_each_entry(pos, &thermal_governor_list, list_node)
        if (name_eq(name, pos->name))
            return pos;
    return nullptr;
}

// Compares addresses without looking into tz, so a pointer to a zone that has gone is simply not
// found. The caller holds registry_lock.
bool tz_listed(thermal_zone *tz)
{
    thermal_zone *pos;
    list_for_each_entry(pos, &thermal_tz_list, list_node)
        if (pos == tz)
            return true;
    return false;
}

bool cdev_listed(cooling_device *cdev)
{
    cooling_device *pos;
    list_for_each_entry(pos, &thermal_cdev_list, list_node)
        if (pos == cdev)
            return true;
    return false;
}

void bind_by_mask(thermal_zone *tz, int mask, cooling_device *cdev, unsigned long *limits, int weight)
{
    for (int i = 0; i < tz->trip_count; i++) {
        if (!(mask & (1 << i)))
            continue;
        // Limits come in pairs, lower bound first: trip 1 reads limits[2] as lower and limits[3]
        // as upper. The bind call below takes them the other way round, upper before lower.
        unsigned long lower = limits ? limits[2 * i] : THERMAL_NO_LIMIT;
        unsigned long upper = limits ? limits[2 * i + 1] : THERMAL_NO_LIMIT;
        // A failure is logged and the loop goes on, so one refused trip does not keep the
        // remaining trips in the mask from being bound.
        int err = thermal_zone_bind_cooling_device(tz, i, cdev, upper, lower, weight);
        if (err)
            dev_err(&tz->dev, "binding zone %s with cdev %s failed:%d\n", tz->type, cdev->type, err);
    }
}

// registry_lock held.
void bind_cdev_to_zone(thermal_zone *tz, cooling_device *cdev)
{
    // A zone with its own bind operation decides alone; the rules in its config are then not
    // consulted.
    if (tz->ops->bind) {
        int err = tz->ops->bind(tz, cdev);
        if (err)
            dev_err(&tz->dev, "binding zone %s with cdev %s failed:%d\n", tz->type, cdev->type, err);
        return;
    }
    if (!tz->config || !tz->config->rules)
        return;
    for (int i = 0; i < tz->config->rule_count; i++) {
        thermal_bind_rule *r = &tz->config->rules[i];
        // A rule serves one cooling device at a time, so one that is taken is passed over. match
        // returns zero for a fit, hence a nonzero result skips the rule.
        if (r->cooling || !r->match || r->match(tz, cdev))
            continue;
        r->cooling = cdev;
        bind_by_mask(tz, r->trip_mask, cdev, r->limits, r->weight);
    }
}

// registry_lock held.
void unbind_cdev_from_zone(thermal_zone *tz, cooling_device *cdev)
{
    // Mirrors bind_cdev_to_zone: the zone's own operation takes precedence over the rules.
    if (tz->ops->unbind) {
        (void)tz->ops->unbind(tz, cdev);
        return;
    }
    if (!tz->config || !tz->config->rules)
        return;
    for (int i = 0; i < tz->config->rule_count; i++) {
        thermal_bind_rule *r = &tz->config->rules[i];
        if (r->cooling != cdev)
            continue;
        for (int t = 0; t < tz->trip_count; t++)
            if (r->trip_mask & (1 << t))
                (void)thermal_zone_unbind_cooling_device(tz, t, cdev);
        // Releases the rule, so a cooling device registered later can claim it.
        r->cooling = nullptr;
    }
}

// Replaces whatever poll is queued, since mod_delayed_work_on moves a pending timer instead of
// adding a second one. A delay of zero or less stops polling.
void set_polling(thermal_zone *tz, int delay_ms)
{
    if (delay_ms <= 0) {
        (void)cancel_delayed_work(&tz->poll_work);
        return;
    }
    unsigned long delay = msecs_to_jiffies((u32)delay_ms);
    // Delays above one second are rounded to whole seconds so that the wakeup can coincide with
    // other timers. 1000 ms stays as given, while 2500 ms may shift.
    if (delay_ms > 1000)
        delay = round_jiffies_relative((u32)delay);
    (void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_freezable_power_efficient_wq, &tz->poll_work, delay);
}

// Picks the next poll from the zone's current state. A nonzero passive_count selects the passive
// delay in place of the normal one. It takes tz->lock, so callers must not hold it.
void monitor_zone(thermal_zone *tz)
{
    mutex_lock(&tz->lock);
    if (tz->mode != THERMAL_DEVICE_ENABLED)
        set_polling(tz, 0);
    else if (tz->passive_count)
        set_polling(tz, tz->passive_delay_ms);
    else
        set_polling(tz, tz->polling_delay_ms);
    mutex_unlock(&tz->lock);
}

void handle_critical_trip(thermal_zone *tz, int trip, thermal_trip_type type)
{
    int trip_temp;
    // Nothing happens if the trip temperature can't be read, is zero or negative, or lies above
    // the reading. Equality counts as reached: 95000 against a trip of 95000 goes on.
    if (tz->ops->get_trip_temp(tz, trip, &trip_temp) || trip_temp <= 0 || tz->temperature < trip_temp)
        return;
    // notify runs for hot and critical trips alike, and for a critical one before the shutdown
    // starts. Its result does not hold the shutdown back.
    if (tz->ops->notify)
        (void)tz->ops->notify(tz, trip, type);
    if (type == THERMAL_TRIP_CRITICAL) {
        dev_emerg(&tz->dev, "critical temperature reached (%d C), shutting down\n", tz->temperature / 1000);
        mutex_lock(&poweroff_lock);
        // The flag is tested and set under poweroff_lock, so two zones that turn critical together
        // start one shutdown. It is not cleared again, so later critical trips just log.
        if (!power_off_triggered) {
            power_off_triggered = true;
            thermal_orderly_poweroff(true);
        }
        mutex_unlock(&poweroff_lock);
    }
}

void handle_thermal_trip(thermal_zone *tz, int trip)
{
    // Bits are set at registration for trips that could not be queried or had temperature zero.
    // Such a trip does not reach monitor_zone either.
    if (tz->disabled_trips & (1ul << trip))
        return;
    thermal_trip_type type;
    if (tz->ops->get_trip_type(tz, trip, &type))
        return;
    if (type == THERMAL_TRIP_HOT || type == THERMAL_TRIP_CRITICAL) {
        handle_critical_trip(tz, trip, type);
    } else {
        // Covers zones whose governor is null, for instance because the one their config names has
        // not been added yet.
        const thermal_gov_ops *gov = tz->governor ? tz->governor : default_governor;
        if (gov && gov->throttle)
            (void)gov->throttle(tz, trip);
    }
    // Comes after the throttle call so that a change the governor made to passive_count already
    // decides the polling delay.
    monitor_zone(tz);
}

} // namespace

// Tells the sensor between which two temperatures nothing needs doing, so that it can signal when
// the reading leaves that range. Zones lacking set_trips or get_trip_hyst are left alone.
void thermal_zone_set_trip_window(thermal_zone *tz)
{
    mutex_lock(&tz->lock);
    if (!tz->ops->set_trips || !tz->ops->get_trip_hyst) {
        mutex_unlock(&tz->lock);
        return;
    }
    // These extremes stay in place when no trip lies on that side. zone_reset stores the same
    // pair, so a window without bounds counts as unchanged at first.
    int low = -2147483647, high = 2147483647;
    for (int i = 0; i < tz->trip_count; i++) {
        int t, h = 0;
        if (tz->ops->get_trip_temp(tz, i, &t))
            continue;
        (void)tz->ops->get_trip_hyst(tz, i, &h);
        // Low is the nearest trip minus hysteresis below the reading, high the nearest trip above
        // it. With trips at 50000, 70000 and 90000, hysteresis 2000 and a reading of 60000, the
        // window becomes 48000 to 70000.
        if (t - h < tz->temperature && t - h > low)
            low = t - h;
        if (t > tz->temperature && t < high)
            high = t;
    }
    // The sensor is reprogrammed when a bound moved; readings that wander inside the window cost
    // no call.
    if (low != tz->trip_window_low || high != tz->trip_window_high) {
        tz->trip_window_low = low;
        tz->trip_window_high = high;
        int err = tz->ops->set_trips(tz, low, high);
        if (err)
            dev_err(&tz->dev, "Failed to set trips: %d\n", err);
    }
    mutex_unlock(&tz->lock);
}

namespace {

void poll_work_fn(work_item *work)
{
    thermal_zone *tz = container_of(to_delayed_work(work), thermal_zone, poll_work);
    thermal_zone_device_update(tz, 0);
}

// Forgets the temperature, the window and the passive count, and marks the zone's bindings as
// uninitialized, so that the next update starts from nothing.
void zone_reset(thermal_zone *tz)
{
    tz->temperature = THERMAL_TEMP_INVALID;
    tz->trip_window_low = -2147483647;
    tz->trip_window_high = 2147483647;
    tz->passive_count = 0;
    thermal_instance *pos;
    list_for_each_entry(pos, &tz->instances, zone_node)
        pos->initialized = false;
}

void thermal_device_release(device *dev)
{
    // Zones and cooling devices share this release function, so the name tells which structure
    // surrounds dev. The 12 characters compared are the prefix given to zones at registration; a
    // changed name format must be changed here too.
    if (!strncmp(dev_name(dev), "thermal_zone", 12)) {
        thermal_zone *tz = container_of(dev, thermal_zone, dev);
        thermal_zone_groups_free(tz);
        kfree(tz);
    } else {
        cooling_device *cdev = container_of(dev, cooling_device, dev);
        kfree(cdev->type);
        kfree(cdev);
    }
}

// Updates the zone if an update is pending. The atomic exchange from 1 to 0 lets one caller win
// when two arrive together. Registration and each new binding set the flag to 1.
void first_update(thermal_zone *tz)
{
    int one = 1;
    if (__atomic_compare_exchange_n(&tz->update_pending, &one, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        thermal_zone_device_update(tz, 0);
}

} // namespace

// Takes no lock itself, so the caller needs governor_lock for the list walk.
const thermal_gov_ops *thermal_find_governor(const char *name) { return find_governor_locked(name); }

// Swaps the governor and keeps the zone usable when the new one refuses. A null gov detaches the
// current one and can't fail.
int thermal_zone_attach_governor(thermal_zone *tz, const thermal_gov_ops *gov)
{
    const thermal_gov_ops *old = tz->governor;
    // The old governor lets go before the new one binds, so the two do not use the zone at the
    // same time.
    if (old && old->unbind)
        old->unbind(tz);
    if (gov && gov->bind) {
        int err = gov->bind(tz);
        if (err) {
            // The new governor failed, so the old one is bound again and stays in tz->governor. If
            // that fails too, the zone is left with null and handle_thermal_trip falls back to
            // default_governor. The error of the new governor is returned in both cases.
            if (old && old->bind && old->bind(tz)) {
                dev_err(&tz->dev,
                        "governor %s failed to bind and the previous one (%s) failed to bind again, thermal zone %s has no governor\n",
                        gov->name, old->name, tz->type);
                tz->governor = nullptr;
            }
            return err;
        }
    }
    tz->governor = gov;
    return 0;
}

int thermal_governor_add(thermal_gov_ops *gov)
{
    if (!gov)
        return -EINVAL;
    mutex_lock(&governor_lock);
    int err = -EBUSY;
    // The second test is needed because a lookup with an empty name yields the default governor,
    // which does not mean the name is taken.
    if (!find_governor_locked(gov->name) || !gov->name[0]) {
        err = 0;
        list_add(&gov->list_node, &thermal_governor_list);
        if (!default_governor && !strncmp(gov->name, "step_wise", THERMAL_NAME_LENGTH))
            default_governor = gov;
    }
    mutex_lock(&registry_lock);
    thermal_zone *pos;
    // A zone registered before the governor its config names was left without one; it is picked up
    // here.
    list_for_each_entry(pos, &thermal_tz_list, list_node) {
        if (pos->governor || !pos->config)
            continue;
        if (name_eq(pos->config->governor_name, gov->name)) {
            int ret = thermal_zone_attach_governor(pos, gov);
            if (ret)
                dev_err(&pos->dev, "Failed to set governor %s for thermal zone %s: %d\n", gov->name, pos->type,
                        ret);
        }
    }
    mutex_unlock(&registry_lock);
    mutex_unlock(&governor_lock);
    return err;
}

void thermal_governor_remove(thermal_gov_ops *gov)
{
    if (!gov)
        return;
    mutex_lock(&governor_lock);
    // Compares the pointer as well as the name, so a governor that was refused because its name
    // was taken does not remove the one that holds it.
    if (find_governor_locked(gov->name) == gov) {
        mutex_lock(&registry_lock);
        thermal_zone *pos;
        // Zones let go of the governor before it leaves the list. They carry on with the default
        // governor if there still is one.
        list_for_each_entry(pos, &thermal_tz_list, list_node)
            if (pos->governor && name_eq(pos->governor->name, gov->name))
                (void)thermal_zone_attach_governor(pos, nullptr);
        mutex_unlock(&registry_lock);
        list_del(&gov->list_node);
        if (default_governor == gov)
            default_governor = nullptr;
    }
    mutex_unlock(&governor_lock);
}

int thermal_zone_set_policy(thermal_zone *tz, const char *name)
{
    char buf[THERMAL_NAME_LENGTH];
    (void)strscpy(buf, name, sizeof(buf));
    // Strips surrounding white space, such as the newline that a write from a shell adds. Blank
    // input becomes the empty name and selects the default governor.
    char *n = strim(buf);
    mutex_lock(&governor_lock);
    mutex_lock(&tz->lock);
    const thermal_gov_ops *gov = find_governor_locked(n);
    // The governor's bind and unbind run here with governor_lock and the zone's lock held, so they
    // must not take either.
    int err = gov ? thermal_zone_attach_governor(tz, gov) : -EINVAL;
    mutex_unlock(&tz->lock);
    mutex_unlock(&governor_lock);
    return err;
}

ssize_t thermal_list_policies(char *buf)
{
    constexpr size_t page = 4096;
    size_t n = 0;
    mutex_lock(&governor_lock);
    thermal_gov_ops *pos;
    list_for_each_entry(pos, &thermal_governor_list, list_node) {
        // scnprintf returns the characters really stored, so n stays below the page size and a
        // list that is too long is cut off.
        int w = scnprintf(buf + n, page - n, "%s ", pos->name);
        n += (size_t)w;
    }
    n += (size_t)scnprintf(buf + n, page - n, "\n");
    mutex_unlock(&governor_lock);
    return (ssize_t)n;
}

// Returns the zone or an error pointer, not null. On failure ops, config and driver_data still
// belong to the caller.
thermal_zone *thermal_zone_device_register(const char *type, int trip_count, int mask, void *driver_data,
                                           thermal_zone_ops *ops, thermal_zone_config *config,
                                           int passive_delay_ms, int polling_delay_ms)
{
    if (!type || !type[0]) {
        pr_err("Error: No thermal zone type defined\n");
        return ERR_PTR<thermal_zone>(-EINVAL);
    }
    if (strlen(type) >= (size_t)THERMAL_NAME_LENGTH) {
        pr_err("Error: Thermal zone name (%s) too long, should be under %d chars\n", type, THERMAL_NAME_LENGTH);
        return ERR_PTR<thermal_zone>(-EINVAL);
    }
    // The cast turns a negative count into a huge one, so it is refused as well. The mask may name
    // existing trips alone: with two trips, 3 passes and 4 fails, as 4 >> 2 is 1. Counts from 32
    // up skip the shift, which would be undefined for a 32-bit int.
    if ((unsigned int)trip_count > THERMAL_MAX_TRIPS || (trip_count < 32 && (mask >> trip_count))) {
        pr_err("Error: Incorrect number of thermal trips\n");
        return ERR_PTR<thermal_zone>(-EINVAL);
    }
    if (!ops) {
        pr_err("Error: Thermal zone device ops not defined\n");
        return ERR_PTR<thermal_zone>(-EINVAL);
    }
    // Later code calls these two without a null check once a zone has trips.
    if (trip_count > 0 && (!ops->get_trip_type || !ops->get_trip_temp))
        return ERR_PTR<thermal_zone>(-EINVAL);

    auto *tz = static_cast<thermal_zone *>(kzalloc(sizeof(thermal_zone), GFP_KERNEL));
    if (!tz)
        return ERR_PTR<thermal_zone>(-ENOMEM);
    INIT_LIST_HEAD(&tz->instances);
    ida_init(&tz->instance_ids);
    __mutex_init(&tz->lock, "&tz->lock");
    int id = ida_alloc(&thermal_tz_ida, GFP_KERNEL);
    if (id < 0) {
        kfree(tz);
        return ERR_PTR<thermal_zone>(id);
    }
    tz->id = id;
    (void)strscpy(tz->type, type, sizeof(tz->type));
    tz->ops = ops;
    tz->config = config;
    tz->driver_data = driver_data;
    tz->trip_count = trip_count;
    tz->passive_delay_ms = passive_delay_ms;
    tz->polling_delay_ms = polling_delay_ms;
    // From here on the structure belongs to the device's reference count, so error paths drop the
    // reference instead of calling kfree.
    device_initialize(&tz->dev);
    tz->dev.class_ = &thermal_dev_class;
    tz->dev.release = thermal_device_release;
    // Must be set before the zone is listed, so that the first call of first_update, from here or
    // from a cooling device's registration, does an update.
    tz->update_pending = 1;
    INIT_DELAYED_WORK(&tz->poll_work, poll_work_fn);
    int err = dev_set_name(&tz->dev, "thermal_zone%d", id);
    if (!err)
        err = thermal_zone_groups_build(tz, mask);
    if (!err)
        err = device_add(&tz->dev);
    if (err) {
        ida_free(&thermal_tz_ida, (unsigned int)id);
        put_device(&tz->dev);
        return ERR_PTR<thermal_zone>(err);
    }

    for (int i = 0; i < trip_count; i++) {
        thermal_trip_type t;
        int temp;
        // A trip that can't be queried, or has temperature zero, is switched off for
        // handle_thermal_trip.
        if (ops->get_trip_type(tz, i, &t) || ops->get_trip_temp(tz, i, &temp) || !temp)
            tz->disabled_trips |= 1ul << i;
    }

    mutex_lock(&governor_lock);
    // May be null if the named governor is not there yet. Attaching null succeeds, and
    // thermal_governor_add fills the gap later.
    const thermal_gov_ops *gov = config ? find_governor_locked(config->governor_name) : default_governor;
    err = thermal_zone_attach_governor(tz, gov);
    mutex_unlock(&governor_lock);
    if (err) {
        ida_free(&thermal_tz_ida, (unsigned int)id);
        device_unregister(&tz->dev);
        return ERR_PTR<thermal_zone>(err);
    }

    mutex_lock(&registry_lock);
    // The zone is listed before binding, because thermal_zone_bind_cooling_device rejects zones
    // that are not on the list.
    list_add_tail(&tz->list_node, &thermal_tz_list);
    cooling_device *pos;
    list_for_each_entry(pos, &thermal_cdev_list, list_node)
        bind_cdev_to_zone(tz, pos);
    mutex_unlock(&registry_lock);

    // Follows the binding because it also resets the instances just created.
    zone_reset(tz);
    first_update(tz);
    return tz;
}

void thermal_zone_device_unregister(thermal_zone *tz)
{
    if (!tz)
        return;
    mutex_lock(&registry_lock);
    // A second call for the same zone, or one for a zone that did not register, ends here without
    // effect.
    if (!tz_listed(tz)) {
        mutex_unlock(&registry_lock);
        return;
    }
    // Once off the list the zone can't gain bindings. Unbinding still works, as it does not check
    // the list.
    list_del(&tz->list_node);
    cooling_device *pos;
    list_for_each_entry(pos, &thermal_cdev_list, list_node) {
        unbind_cdev_from_zone(tz, pos);
        // Forced passive bindings belong to the zone; left behind they
        // would point at a freed zone.
        if (tz->forced_passive_temp)
            (void)thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, pos);
    }
    mutex_unlock(&registry_lock);
    (void)cancel_delayed_work_sync(&tz->poll_work);
    (void)thermal_zone_attach_governor(tz, nullptr);
    ida_free(&thermal_tz_ida, (unsigned int)tz->id);
    ida_destroy(&tz->instance_ids);
    // Comes last, since dropping this reference may free tz.
    device_unregister(&tz->dev);
}

// Types need not be unique, so the whole list is counted and a name shared by two zones gives
// -EEXIST instead of an arbitrary one.
thermal_zone *thermal_zone_get_zone_by_name(const char *name)
{
    if (!name)
        return ERR_PTR<thermal_zone>(-EINVAL);
    thermal_zone *found = nullptr;
    int count = 0;
    mutex_lock(&registry_lock);
    thermal_zone *pos;
    list_for_each_entry(pos, &thermal_tz_list, list_node)
        if (name_eq(name, pos->type)) {
            found = pos;
            count++;
        }
    mutex_unlock(&registry_lock);
    if (count == 0)
        return ERR_PTR<thermal_zone>(-ENODEV);
    if (count > 1)
        return ERR_PTR<thermal_zone>(-EEXIST);
    return found;
}

namespace {

int thermal_zone_set_mode(thermal_zone *tz, int mode)
{
    int err = 0;
    mutex_lock(&tz->lock);
    if (mode == tz->mode) {
        mutex_unlock(&tz->lock);
        return 0;
    }
    if (tz->ops->change_mode)
        err = tz->ops->change_mode(tz, mode);
    // The new mode is stored if the driver accepted it or has no change_mode; otherwise the old
    // mode stands.
    if (!err)
        tz->mode = mode;
    mutex_unlock(&tz->lock);
    // Runs after the unlock because the update takes tz->lock itself. After disabling it returns
    // at once.
    thermal_zone_device_update(tz, 0);
    return err;
}

} // namespace

int thermal_zone_device_enable(thermal_zone *tz) { return thermal_zone_set_mode(tz, THERMAL_DEVICE_ENABLED); }
int thermal_zone_device_disable(thermal_zone *tz) { return thermal_zone_set_mode(tz, THERMAL_DEVICE_DISABLED); }

bool thermal_zone_is_enabled(thermal_zone *tz)
{
    mutex_lock(&tz->lock);
    bool on = tz->mode == THERMAL_DEVICE_ENABLED;
    mutex_unlock(&tz->lock);
    return on;
}

int thermal_zone_get_temp(thermal_zone *tz, int *temp)
{
    if (IS_ERR_OR_NULL(tz) || !tz->ops->get_temp)
        return -EINVAL;
    // The driver's get_temp runs with the zone's lock held and must not take it.
    mutex_lock(&tz->lock);
    int err = tz->ops->get_temp(tz, temp);
    mutex_unlock(&tz->lock);
    return err;
}

void thermal_zone_device_update(thermal_zone *tz, int event)
{
    // A poll still queued when the zone was disabled ends here. As monitor_zone is not reached, no
    // further poll is queued.
    if (!thermal_zone_is_enabled(tz) || !tz->ops->get_temp)
        return;
    int temp;
    int err = thermal_zone_get_temp(tz, &temp);
    // A failed read leaves both stored temperatures alone, and the trips below are then handled
    // with the last stored value. -EAGAIN is passed over without a warning.
    if (!err) {
        mutex_lock(&tz->lock);
        tz->previous_temperature = tz->temperature;
        tz->temperature = temp;
        mutex_unlock(&tz->lock);
    } else if (err != -EAGAIN) {
        dev_warn(&tz->dev, "failed to read out thermal zone (%d)\n", err);
    }
    thermal_zone_set_trip_window(tz);
    tz->last_event = event;
    for (int i = 0; i < tz->trip_count; i++)
        handle_thermal_trip(tz, i);
}

void thermal_notify_framework(thermal_zone *tz, int trip) { handle_thermal_trip(tz, trip); }

thermal_trend get_tz_trend(thermal_zone *tz, int trip)
{
    thermal_trend trend;
    // The driver's trend counts if it can give one. An error from it falls through to comparing
    // the last two readings, for example 61000 after 60000 means raising.
    if (tz->ops->get_trend && !tz->ops->get_trend(tz, trip, &trend))
        return trend;
    if (tz->temperature > tz->previous_temperature)
        return THERMAL_TREND_RAISING;
    if (tz->temperature < tz->previous_temperature)
        return THERMAL_TREND_DROPPING;
    return THERMAL_TREND_STABLE;
}

// Without a config the slope is 1 and the offset below is 0, a pair that leaves a linearly
// corrected value unchanged.
int thermal_zone_get_slope(thermal_zone *tz) { return tz && tz->config ? tz->config->slope : 1; }
int thermal_zone_get_offset(thermal_zone *tz) { return tz && tz->config ? tz->config->offset : 0; }

static void devm_cooling_device_release(device *, void *res)
{
    thermal_cooling_device_unregister(*static_cast<cooling_device **>(res));
}

cooling_device *devm_thermal_of_cooling_device_register(device *dev, of_node *np, const char *type,
                                                        void *driver_data, const cooling_device_ops *ops)
{
    // The devres record is allocated first, so that after a successful registration nothing is
    // left that could fail.
    auto **dr = static_cast<cooling_device **>(
        devres_alloc(devm_cooling_device_release, sizeof(cooling_device *), GFP_KERNEL));
    if (!dr)
        return ERR_PTR<cooling_device>(-ENOMEM);
    cooling_device *cdev = thermal_of_cooling_device_register(np, type, driver_data, ops);
    // The record was not yet added to dev, so freeing it does not call the release function.
    if (IS_ERR(cdev)) {
        devres_free(dr);
        return cdev;
    }
    *dr = cdev;
    devres_add(dev, dr);
    return cdev;
}

cooling_device *thermal_of_cooling_device_register(of_node *np, const char *type, void *driver_data,
                                                   const cooling_device_ops *ops)
{
    // These three operations are called without further checks later, so a device lacking one is
    // refused.
    if (!ops || !ops->get_max_state || !ops->get_cur_state || !ops->set_cur_state)
        return ERR_PTR<cooling_device>(-EINVAL);
    auto *cdev = static_cast<cooling_device *>(kzalloc(sizeof(cooling_device), GFP_KERNEL));
    if (!cdev)
        return ERR_PTR<cooling_device>(-ENOMEM);
    int id = ida_alloc(&thermal_cdev_ida, GFP_KERNEL);
    if (id < 0) {
        kfree(cdev);
        return ERR_PTR<cooling_device>(id);
    }
    cdev->id = id;
    // A null type is stored as an empty string, so the type comparisons and log lines need no null
    // check. The extra zeroed byte ends the copy.
    size_t len = type ? strlen(type) : 0;
    cdev->type = static_cast<char *>(kzalloc(len + 1, GFP_KERNEL));
    if (!cdev->type) {
        ida_free(&thermal_cdev_ida, (unsigned int)id);
        kfree(cdev);
        return ERR_PTR<cooling_device>(-ENOMEM);
    }
    if (len)
        __builtin_memcpy(cdev->type, type, len);
    __mutex_init(&cdev->lock, "&cdev->lock");
    INIT_LIST_HEAD(&cdev->instances);
    cdev->dt_node = np;
    cdev->ops = ops;
    cdev->driver_data = driver_data;
    cdev->up_to_date = false;
    // As with zones, the reference count owns the memory after this line; thermal_device_release
    // frees both the type and the structure.
    device_initialize(&cdev->dev);
    cdev->dev.class_ = &thermal_dev_class;
    cdev->dev.release = thermal_device_release;
    cdev->dev.groups = cooling_device_attr_groups;
    int err = dev_set_name(&cdev->dev, "cooling_device%d", id);
    if (!err)
        err = device_add(&cdev->dev);
    if (err) {
        ida_free(&thermal_cdev_ida, (unsigned int)id);
        put_device(&cdev->dev);
        return ERR_PTR<cooling_device>(err);
    }
    mutex_lock(&registry_lock);
    // Listed first, because binding rejects cooling devices that are not on the list.
    list_add(&cdev->list_node, &thermal_cdev_list);
    thermal_zone *pos;
    list_for_each_entry(pos, &thermal_tz_list, list_node)
        bind_cdev_to_zone(pos, cdev);
    // Starts after the binding loop and skips zones with no update pending. registry_lock is still
    // held, so a governor called from these updates must not take it.
    list_for_each_entry(pos, &thermal_tz_list, list_node)
        first_update(pos);
    mutex_unlock(&registry_lock);
    return cdev;
}

cooling_device *thermal_cooling_device_register(const char *type, void *driver_data, const cooling_device_ops *ops)
{
    return thermal_of_cooling_device_register(nullptr, type, driver_data, ops);
}

void thermal_cooling_device_unregister(cooling_device *cdev)
{
    if (!cdev)
        return;
    mutex_lock(&registry_lock);
    // Makes an unregister of a device that is not listed, such as a repeated one, a no-op.
    if (!cdev_listed(cdev)) {
        mutex_unlock(&registry_lock);
        return;
    }
    list_del(&cdev->list_node);
    thermal_zone *pos;
    list_for_each_entry(pos, &thermal_tz_list, list_node)
        unbind_cdev_from_zone(pos, cdev);
    mutex_unlock(&registry_lock);
    ida_free(&thermal_cdev_ida, (unsigned int)cdev->id);
    device_unregister(&cdev->dev);
}

// Creates the instance that ties one trip to one cooling device, with its state range and weight.
// The caller holds registry_lock, which the two list checks depend on. THERMAL_TRIPS_NONE is a
// valid trip here and marks a binding outside the numbered trips.
int thermal_zone_bind_cooling_device(thermal_zone *tz, int trip, cooling_device *cdev, unsigned long upper,
                                     unsigned long lower, int weight)
{
    if (trip >= tz->trip_count || trip < THERMAL_TRIPS_NONE)
        return -EINVAL;
    if (!tz_listed(tz) || !cdev_listed(cdev))
        return -EINVAL;
    unsigned long max;
    int err = cdev->ops->get_max_state(cdev, &max);
    if (err)
        return err;
    // Missing limits open up the full range: with a maximum state of 10, no limits give 0 to 10.
    // Explicit limits must satisfy lower <= upper <= max.
    if (lower == THERMAL_NO_LIMIT)
        lower = 0;
    if (upper == THERMAL_NO_LIMIT)
        upper = max;
    if (lower > upper || upper > max)
        return -EINVAL;

    auto *dev = static_cast<thermal_instance *>(kzalloc(sizeof(thermal_instance), GFP_KERNEL));
    if (!dev)
        return -ENOMEM;
    dev->zone = tz;
    dev->cooling = cdev;
    dev->trip = trip;
    dev->upper = upper;
    dev->lower = lower;
    dev->target = THERMAL_NO_TARGET;
    dev->weight = weight;
    // The number is unique within the zone and names the link in its sysfs directory, such as
    // "cdev0".
    int id = ida_alloc(&tz->instance_ids, GFP_KERNEL);
    if (id < 0) {
        kfree(dev);
        return id;
    }
    dev->id = id;
    snprintf(dev->name, sizeof(dev->name), "cdev%d", id);
    err = sysfs_create_link(&tz->dev.kobj, &cdev->dev.kobj, dev->name);
    if (!err) {
        err = thermal_instance_create_files(dev);
        if (err)
            sysfs_remove_link(&tz->dev.kobj, dev->name);
    }
    if (err) {
        ida_free(&tz->instance_ids, (unsigned int)id);
        kfree(dev);
        return err;
    }

    mutex_lock(&tz->lock);
    mutex_lock(&cdev->lock);
    thermal_instance *pos;
    bool dup = false;
    // Whether the binding exists already is decided under both locks, in the same step as the
    // insertion, so two equal bindings can't both get in.
    list_for_each_entry(pos, &tz->instances, zone_node)
        if (pos->zone == tz && pos->trip == trip && pos->cooling == cdev) {
            dup = true;
            break;
        }
    if (!dup) {
        list_add_tail(&dev->zone_node, &tz->instances);
        list_add_tail(&dev->cooling_node, &cdev->instances);
        // Requests another update, since the new instance has not been taken into account yet;
        // first_update consumes the mark.
        __atomic_store_n(&tz->update_pending, 1, __ATOMIC_SEQ_CST);
    }
    mutex_unlock(&cdev->lock);
    mutex_unlock(&tz->lock);
    // The sysfs entries were made before the locks were taken, so a duplicate has to undo them in
    // reverse order before its instance is freed.
    if (dup) {
        thermal_instance_remove_files(dev);
        sysfs_remove_link(&tz->dev.kobj, dev->name);
        ida_free(&tz->instance_ids, (unsigned int)id);
        kfree(dev);
        return -EEXIST;
    }
    return 0;
}

int thermal_zone_unbind_cooling_device(thermal_zone *tz, int trip, cooling_device *cdev)
{
    thermal_instance *found = nullptr, *pos;
    mutex_lock(&tz->lock);
    mutex_lock(&cdev->lock);
    // Deleting inside this plain list walk works because the loop ends at once and does not step
    // on from the removed entry. Bindings are unique, so one match is enough.
    list_for_each_entry(pos, &tz->instances, zone_node)
        if (pos->zone == tz && pos->trip == trip && pos->cooling == cdev) {
            list_del(&pos->zone_node);
            list_del(&pos->cooling_node);
            found = pos;
            break;
        }
    mutex_unlock(&cdev->lock);
    mutex_unlock(&tz->lock);
    if (!found)
        return -ENODEV;
    // The instance is off both lists by now, so it is taken apart without holding the locks. Its
    // memory goes last, as the link name and the id are stored in it.
    thermal_instance_remove_files(found);
    sysfs_remove_link(&tz->dev.kobj, found->name);
    ida_free(&tz->instance_ids, (unsigned int)found->id);
    kfree(found);
    return 0;
}

// Binds matching cooling devices to the zone outside its numbered trips. Existing bindings are
// accepted quietly. If len covers the terminating null the type must match exactly, otherwise a
// prefix is enough.
void thermal_rebind_by_type(thermal_zone *tz, const char *type, size_t len)
{
    mutex_lock(&registry_lock);
    cooling_device *pos;
    list_for_each_entry(pos, &thermal_cdev_list, list_node)
        if (!strncmp(pos->type, type, len)) {
            int err = thermal_zone_bind_cooling_device(tz, THERMAL_TRIPS_NONE, pos, THERMAL_NO_LIMIT,
                                                       THERMAL_NO_LIMIT, 0);
            if (err && err != -EEXIST)
                dev_err(&tz->dev, "binding zone %s with cdev %s failed:%d\n", tz->type, pos->type, err);
        }
    mutex_unlock(&registry_lock);
}

// Undoes thermal_rebind_by_type when given the same type and len. Devices without such a binding
// are passed over.
void thermal_unbind_by_type(thermal_zone *tz, const char *type, size_t len)
{
    mutex_lock(&registry_lock);
    cooling_device *pos;
    list_for_each_entry(pos, &thermal_cdev_list, list_node)
        if (!strncmp(pos->type, type, len))
            (void)thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, pos);
    mutex_unlock(&registry_lock);
}

// Returns the instance after both locks are released, so the caller must make sure that it is not
// unbound in the meantime.
thermal_instance *get_thermal_instance(thermal_zone *tz, cooling_device *cdev, int trip)
{
    thermal_instance *found = nullptr, *pos;
    mutex_lock(&tz->lock);
    mutex_lock(&cdev->lock);
    list_for_each_entry(pos, &tz->instances, zone_node)
        if (pos->zone == tz && pos->trip == trip && pos->cooling == cdev) {
            found = pos;
            break;
        }
    mutex_unlock(&cdev->lock);
    mutex_unlock(&tz->lock);
    return found;
}

// Several trips and zones may ask one device for different states, and the strongest request wins.
// Targets of 2, THERMAL_NO_TARGET and 5 give state 5. If nobody asks, the device goes to state 0.
void thermal_cdev_update(cooling_device *cdev)
{
    mutex_lock(&cdev->lock);
    if (!cdev->up_to_date) {
        unsigned long target = 0;
        thermal_instance *pos;
        list_for_each_entry(pos, &cdev->instances, cooling_node)
            if (pos->target != THERMAL_NO_TARGET && pos->target > target)
                target = pos->target;
        (void)cdev->ops->set_cur_state(cdev, target);
        cdev->up_to_date = true;
    }
    mutex_unlock(&cdev->lock);
}

int thermal_class_init()
{
    // Comes first so that zones built from the device tree, whose config names no governor, find a
    // default one.
    int err = thermal_governor_add(&thermal_gov_step_wise);
    if (err) {
        pr_err("Failed to register governor: '%s'", thermal_gov_step_wise.name);
        return err;
    }
    pr_info("Registered thermal governor '%s'", thermal_gov_step_wise.name);
    err = class_register(&thermal_dev_class);
    if (err) {
        thermal_governor_remove(&thermal_gov_step_wise);
        return err;
    }
    // Adds devices to the class, so the class must exist by now. Failures from here on undo the
    // earlier steps in reverse order.
    err = dt_zones_parse();
    if (err) {
        class_unregister(&thermal_dev_class);
        thermal_governor_remove(&thermal_gov_step_wise);
        return err;
    }
    return 0;
}
postcore_startup_call(thermal_class_init);
