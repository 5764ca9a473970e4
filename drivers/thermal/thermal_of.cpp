// Thermal zones from the device tree: each child of "thermal-zones" with
// its trips and cooling maps becomes a zone at start-up, disabled until
// the sensor the zone names attaches its temperature operations; cooling
// devices with a tree node bind themselves through the maps.
#define pr_fmt(fmt) "thermal_sys: " fmt
#include <morvu/thermal.h>
#include <morvu/devres.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

// The position is the trip type: parse_trip casts the index straight to thermal_trip_type. The
// order must follow that enum, and the length must match the bound of 4 in its loop.
constexpr const char *trip_type_names[] = {"active", "passive", "hot", "critical"};

// Correct just for zones whose driver_data is a dt_zone_data. A zone registered with other driver
// data must not be passed to the functions built on this.
dt_zone_data *data_of(thermal_zone *tz) { return static_cast<dt_zone_data *>(tz->driver_data); }

// Guards the index into d->trips; the trip operations below turn a failed check into -EDOM.
bool trip_ok(const dt_zone_data *d, int trip) { return trip >= 0 && trip < d->trip_count; }

// Forwards to the attached sensor, or gives -EINVAL if there is none. thermal_zone_get_temp calls
// it with the zone's lock held, so it takes no lock.
int dt_zone_get_temp(thermal_zone *tz, int *temp)
{
    dt_zone_data *d = data_of(tz);
    if (!d->sensor_ops || !d->sensor_ops->get_temp)
        return -EINVAL;
    return d->sensor_ops->get_temp(d->sensor_data, temp);
}

// An error here is no dead end: get_tz_trend then derives the trend from the last two
// temperatures.
int dt_zone_get_trend(thermal_zone *tz, int trip, thermal_trend *trend)
{
    dt_zone_data *d = data_of(tz);
    if (!d->sensor_ops || !d->sensor_ops->get_trend)
        return -EINVAL;
    return d->sensor_ops->get_trend(d->sensor_data, trip, trend);
}

int dt_zone_set_trips(thermal_zone *tz, int low, int high)
{
    dt_zone_data *d = data_of(tz);
    if (!d->sensor_ops || !d->sensor_ops->set_trips)
        return -EINVAL;
    return d->sensor_ops->set_trips(d->sensor_data, low, high);
}

int dt_zone_set_emul_temp(thermal_zone *tz, int temp)
{
    dt_zone_data *d = data_of(tz);
    if (!d->sensor_ops || !d->sensor_ops->set_emul_temp)
        return -EINVAL;
    return d->sensor_ops->set_emul_temp(d->sensor_data, temp);
}

int dt_zone_get_trip_type(thermal_zone *tz, int trip, thermal_trip_type *type)
{
    dt_zone_data *d = data_of(tz);
    if (!trip_ok(d, trip))
        return -EDOM;
    *type = d->trips[trip].trip_type;
    return 0;
}

int dt_zone_get_trip_temp(thermal_zone *tz, int trip, int *temp)
{
    dt_zone_data *d = data_of(tz);
    if (!trip_ok(d, trip))
        return -EDOM;
    *temp = d->trips[trip].temperature;
    return 0;
}

int dt_zone_set_trip_temp(thermal_zone *tz, int trip, int temp)
{
    dt_zone_data *d = data_of(tz);
    if (!trip_ok(d, trip))
        return -EDOM;
    // The sensor is asked first, and if it refuses, the stored temperature stays as it was.
    // Without a sensor hook the new value is simply stored.
    if (d->sensor_ops && d->sensor_ops->set_trip_temp) {
        int ret = d->sensor_ops->set_trip_temp(d->sensor_data, trip, temp);
        if (ret)
            return ret;
    }
    d->trips[trip].temperature = temp;
    return 0;
}

int dt_zone_get_trip_hyst(thermal_zone *tz, int trip, int *hyst)
{
    dt_zone_data *d = data_of(tz);
    if (!trip_ok(d, trip))
        return -EDOM;
    *hyst = d->trips[trip].hysteresis;
    return 0;
}

int dt_zone_set_trip_hyst(thermal_zone *tz, int trip, int hyst)
{
    dt_zone_data *d = data_of(tz);
    if (!trip_ok(d, trip))
        return -EDOM;
    d->trips[trip].hysteresis = hyst;
    return 0;
}

// Returns the first critical trip in table order, which need not be the lowest one, and -EINVAL if
// the zone has none.
int dt_zone_get_crit_temp(thermal_zone *tz, int *temp)
{
    dt_zone_data *d = data_of(tz);
    for (int i = 0; i < d->trip_count; i++)
        if (d->trips[i].trip_type == THERMAL_TRIP_CRITICAL) {
            *temp = d->trips[i].temperature;
            return 0;
        }
    return -EINVAL;
}

// One walk over the cooling maps serves both directions, so binding and unbinding visit the same
// pairs of trip and device. A device named in no map yields 0, which is not an error.
template <bool Bind> int bind_or_unbind(thermal_zone *tz, cooling_device *cdev)
{
    dt_zone_data *d = data_of(tz);
    if (!d)
        return -ENODEV;
    for (int m = 0; m < d->map_count; m++) {
        const dt_cooling_map &map = d->maps[m];
        for (int s = 0; s < map.spec_count; s++) {
            const dt_cooling_spec &spec = map.specs[s];
            // Nodes are matched by address. The same device can appear in several maps, so the
            // search goes on after a hit.
            if (spec.node != cdev->dt_node)
                continue;
            // The limits go in as upper, then lower, which is why max stands before min.
            int ret = Bind ? thermal_zone_bind_cooling_device(tz, map.trip_index, cdev, spec.max, spec.min,
                                                               map.contribution)
                           : thermal_zone_unbind_cooling_device(tz, map.trip_index, cdev);
            if (ret)
                return ret;
        }
    }
    return 0;
}

int dt_zone_bind(thermal_zone *tz, cooling_device *cdev) { return bind_or_unbind<true>(tz, cdev); }
int dt_zone_unbind(thermal_zone *tz, cooling_device *cdev) { return bind_or_unbind<false>(tz, cdev); }

// dt_zones_parse copies this table for each zone, because attaching a sensor changes the zone's
// own copy. The null sensor entries make the core skip temperature reads and trip windows until
// then.
const thermal_zone_ops dt_zone_ops_template = {
    .bind = dt_zone_bind,
    .unbind = dt_zone_unbind,
    .get_temp = nullptr,
    .set_trips = nullptr,
    .change_mode = nullptr,
    .get_trip_type = dt_zone_get_trip_type,
    .get_trip_temp = dt_zone_get_trip_temp,
    .set_trip_temp = dt_zone_set_trip_temp,
    .get_trip_hyst = dt_zone_get_trip_hyst,
    .set_trip_hyst = dt_zone_set_trip_hyst,
    .get_crit_temp = dt_zone_get_crit_temp,
    .set_emul_temp = nullptr,
    .get_trend = nullptr,
    .notify = nullptr,
};

// The lookup takes a reference on the node it returns, which the caller gives back with
// of_node_put.
of_node *zones_node() { return of_find_node_by_name(nullptr, "thermal-zones"); }

// Also handles half-built data: the arrays come zeroed, so entries that were not parsed hold null
// pointers, which kfree accepts.
void free_zone_data(dt_zone_data *d)
{
    if (!d)
        return;
    for (int m = 0; m < d->map_count; m++)
        kfree(d->maps[m].specs);
    kfree(d->maps);
    kfree(d->trips);
    kfree(d);
}

// Gives the array size for the later parsing pass. Both passes use the same iterator, so the index
// there stays within the array.
int count_children(of_node *np)
{
    int n = 0;
    for_each_child_of_node(np, child)
        n++;
    return n;
}

int parse_trip(of_node *np, dt_trip *trip)
{
    u32 v;
    if (of_property_read_u32(np, "temperature", &v)) {
        pr_err("missing temperature property\n");
        return -EINVAL;
    }
    // Cells are unsigned, and the cast recovers negative values: 0xFFFFD8F0 becomes -10000.
    trip->temperature = (int)v;
    if (of_property_read_u32(np, "hysteresis", &v)) {
        pr_err("missing hysteresis property\n");
        return -EINVAL;
    }
    trip->hysteresis = (int)v;
    const char *type;
    int ret = of_property_read_string(np, "type", &type);
    if (!ret) {
        // Assumed until a name matches, so an unknown type string fails with -ENODEV, while a
        // missing property keeps the error of the read.
        ret = -ENODEV;
        for (int i = 0; i < 4; i++)
            if (!strcasecmp(type, trip_type_names[i])) {
                trip->trip_type = static_cast<thermal_trip_type>(i);
                ret = 0;
            }
    }
    if (ret) {
        pr_err("wrong trip type property\n");
        return ret;
    }
    // The reference keeps the node pointer valid, as parse_map compares it with the node a map
    // refers to.
    trip->node = of_node_get(np);
    return 0;
}

// Needs the trips of d to be parsed already, because it translates the map's trip reference into
// an index into them.
int parse_map(of_node *np, dt_zone_data *d, dt_cooling_map *map)
{
    u32 v;
    // The property is optional, and a map without it gets weight 0.
    map->contribution = of_property_read_u32(np, "contribution", &v) ? 0 : (int)v;
    of_node *trip = of_parse_phandle(np, "trip", 0);
    if (!trip) {
        pr_err("missing trip property\n");
        return -ENODEV;
    }
    // -1 marks "not found". A reference to a node outside this zone's trips leaves it in place and
    // fails the map below.
    map->trip_index = -1;
    for (int i = 0; i < d->trip_count; i++)
        if (d->trips[i].node == trip)
            map->trip_index = i;
    // The node was needed just for the address comparison, so its reference can go before the
    // result is checked.
    of_node_put(trip);
    if (map->trip_index < 0)
        return -ENODEV;
    // Zero entries and a negative error code are treated alike: a map must name at least one
    // cooling device.
    const int count = of_count_phandle_with_args(np, "cooling-device", "#cooling-cells");
    if (count <= 0) {
        pr_err("Add a cooling_device property with at least one device\n");
        return -ENOENT;
    }
    map->specs = static_cast<dt_cooling_spec *>(kcalloc((size_t)count, sizeof(dt_cooling_spec), GFP_KERNEL));
    if (!map->specs)
        return -ENOMEM;
    map->spec_count = count;
    for (int i = 0; i < count; i++) {
        of_ref_args args;
        int ret = of_parse_phandle_with_args(np, "cooling-device", "#cooling-cells", i, &args);
        if (ret) {
            pr_err("Invalid cooling-device entry\n");
            return ret;
        }
        map->specs[i].node = args.np;
        if (args.args_count >= 2) {
            // The first cell is the lowest state and the second the highest, so cells of 1 and 3
            // limit the device to states 1 to 3 on this trip.
            map->specs[i].min = args.args[0];
            map->specs[i].max = args.args[1];
        } else {
            pr_err("wrong reference to cooling device, missing limits\n");
        }
    }
    return 0;
}

// Returns the parsed data or an error pointer. Both polling delays are required, while
// coefficients, trips and cooling maps may be missing.
dt_zone_data *build_zone(of_node *np)
{
    auto *d = static_cast<dt_zone_data *>(kzalloc(sizeof(dt_zone_data), GFP_KERNEL));
    if (!d)
        return ERR_PTR<dt_zone_data>(-ENOMEM);
    int ret;
    u32 v;
    if ((ret = of_property_read_u32(np, "polling-delay-passive", &v))) {
        pr_err("%pOFn: missing polling-delay-passive property\n", np);
        goto fail;
    }
    d->passive_delay = (int)v;
    if ((ret = of_property_read_u32(np, "polling-delay", &v))) {
        pr_err("%pOFn: missing polling-delay property\n", np);
        goto fail;
    }
    d->polling_delay = (int)v;
    {
        u32 coef[2];
        // Slope and offset are taken as a pair. If the property can't be read as two cells, the
        // neutral values 1 and 0 apply.
        if (!of_property_read_u32_array(np, "coefficients", coef, 2)) {
            d->slope = (int)coef[0];
            d->offset = (int)coef[1];
        } else {
            d->slope = 1;
            d->offset = 0;
        }
    }
    // Must stay ahead of the maps, which look up their trips in the array filled here.
    if (of_node *trips = of_get_child_by_name(np, "trips")) {
        const int n = count_children(trips);
        if (n) {
            d->trips = static_cast<dt_trip *>(kcalloc((size_t)n, sizeof(dt_trip), GFP_KERNEL));
            if (!d->trips) {
                of_node_put(trips);
                ret = -ENOMEM;
                goto fail;
            }
            d->trip_count = n;
            int i = 0;
            for_each_child_of_node(trips, child) {
                if ((ret = parse_trip(child, &d->trips[i++]))) {
                    of_node_put(trips);
                    goto fail;
                }
            }
        }
        of_node_put(trips);
    }
    if (of_node *maps = of_get_child_by_name(np, "cooling-maps")) {
        const int n = count_children(maps);
        if (n) {
            d->maps = static_cast<dt_cooling_map *>(kcalloc((size_t)n, sizeof(dt_cooling_map), GFP_KERNEL));
            if (!d->maps) {
                of_node_put(maps);
                ret = -ENOMEM;
                goto fail;
            }
            // Recorded before the maps are parsed, so that free_zone_data also releases the specs
            // of earlier maps when a later one fails.
            d->map_count = n;
            int i = 0;
            for_each_child_of_node(maps, child) {
                if ((ret = parse_map(child, d, &d->maps[i++]))) {
                    of_node_put(maps);
                    goto fail;
                }
            }
        }
        of_node_put(maps);
    }
    return d;
fail:
    free_zone_data(d);
    return ERR_PTR<dt_zone_data>(ret);
}

void drop_zone(thermal_zone *tz)
{
    // The pointers are fetched first because unregistering may free tz. The memory behind them is
    // freed afterwards, since unbinding still calls through ops and reads the maps.
    thermal_zone_ops *ops = tz->ops;
    thermal_zone_config *config = tz->config;
    dt_zone_data *d = data_of(tz);
    thermal_zone_device_unregister(tz);
    kfree(config);
    kfree(ops);
    free_zone_data(d);
}

void devm_sensor_release(device *dev, void *res)
{
    thermal_zone_of_sensor_unregister(dev, *static_cast<thermal_zone **>(res));
}

// Compares the stored zone pointer, so that devres finds the record of this zone among several of
// the same device.
int devm_sensor_match(device *, void *res, void *data) { return *static_cast<thermal_zone **>(res) == data; }

} // namespace

// Builds the zones in two stages, parsed data first and the registered zone second. A zone that
// fails in either stage is logged and skipped. Running out of memory for ops or config, in
// contrast, ends the walk and returns -ENOMEM.
int dt_zones_parse()
{
    of_node *np = zones_node();
    // A tree without thermal zones is a normal case, not an error.
    if (!np)
        return 0;
    for (of_node *child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        dt_zone_data *d = build_zone(child);
        if (IS_ERR(d)) {
            pr_err("failed to build thermal zone %pOFn: %ld\n", child, PTR_ERR(d));
            continue;
        }
        auto *ops = static_cast<thermal_zone_ops *>(kmalloc(sizeof(thermal_zone_ops), GFP_KERNEL));
        auto *config = static_cast<thermal_zone_config *>(kzalloc(sizeof(thermal_zone_config), GFP_KERNEL));
        if (!ops || !config) {
            // One of the two may have been allocated, and kfree ignores the null one.
            kfree(ops);
            kfree(config);
            free_zone_data(d);
            // The walk is left early, so the reference that the iterator would have dropped at its
            // next step is given back here.
            of_node_put(child);
            // Take back every zone built so far.
            for (of_node *c = of_get_next_available_child(np, nullptr); c; c = of_get_next_available_child(np, c))
                if (thermal_zone *tz = thermal_zone_get_zone_by_name(c->name); !IS_ERR_OR_NULL(tz) &&
                                                                             tz->ops->bind == dt_zone_bind)
                    drop_zone(tz);
            of_node_put(np);
            return -ENOMEM;
        }
        *ops = dt_zone_ops_template;
        config->no_hwmon = true;
        if (u32 v; !of_property_read_u32(child, "sustainable-power", &v))
            config->sustainable_power = v;
        config->slope = d->slope;
        config->offset = d->offset;
        // Marks the trips as a run of low bits: 3 trips give 7. From 32 trips up the shift would
        // be undefined, so -1 sets the whole mask.
        const int mask = d->trip_count >= 32 ? -1 : (int)((1u << d->trip_count) - 1);
        thermal_zone *tz = thermal_zone_device_register(child->name, d->trip_count, mask, d, ops, config,
                                                        d->passive_delay, d->polling_delay);
        // A failed registration does not take over the three allocations, so they are freed here.
        if (IS_ERR(tz)) {
            pr_err("Failed to build %pOFn zone %ld\n", child, PTR_ERR(tz));
            kfree(config);
            kfree(ops);
            free_zone_data(d);
        }
    }
    of_node_put(np);
    return 0;
}

// Returns 0 and the id if the zone's first sensor reference points to sensor_np, and -ENODEV if it
// points to another node.
int thermal_zone_of_get_sensor_id(of_node *tz_np, of_node *sensor_np, u32 *id)
{
    of_ref_args args;
    int ret = of_parse_phandle_with_args(tz_np, "thermal-sensors", "#thermal-sensor-cells", 0, &args);
    if (ret)
        return ret;
    if (args.np != sensor_np) {
        of_node_put(args.np);
        return -ENODEV;
    }
    // Extra cells cause a warning but no failure. The id is the first cell, or 0 for a sensor that
    // needs no cells.
    if (args.args_count > 1)
        pr_warn("%pOFn: too many cells in sensor specifier %d\n", args.np, args.args_count);
    *id = args.args_count ? args.args[0] : 0;
    of_node_put(args.np);
    return 0;
}

// Attaches a sensor to the first available zone in the tree that names it and then enables that
// zone. The result is the zone or an error pointer, -ENODEV if no zone refers to the sensor.
thermal_zone *thermal_zone_of_sensor_register(device *dev, int sensor_id, void *data,
                                              const thermal_sensor_ops *ops)
{
    of_node *np = zones_node();
    if (!np || !dev || !dev->of_node) {
        of_node_put(np);
        return ERR_PTR<thermal_zone>(-ENODEV);
    }
    thermal_zone *result = ERR_PTR<thermal_zone>(-ENODEV);
    for (of_node *child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        u32 id;
        // Both the node and the number must fit, as one sensor device may offer several sensors.
        if (thermal_zone_of_get_sensor_id(child, dev->of_node, &id) || (int)id != sensor_id)
            continue;
        thermal_zone *tz = thermal_zone_get_zone_by_name(child->name);
        if (IS_ERR_OR_NULL(tz)) {
            // The tree names the sensor, but the zone can't be looked up by name at this point, so
            // the driver is asked to probe again later.
            result = ERR_PTR<thermal_zone>(-EPROBE_DEFER);
        } else if (!ops) {
            result = ERR_PTR<thermal_zone>(-EINVAL);
        } else {
            dt_zone_data *d = data_of(tz);
            // The hooks change under the lock that thermal_zone_get_temp holds while it calls the
            // sensor.
            mutex_lock(&tz->lock);
            d->sensor_ops = ops;
            d->sensor_data = data;
            tz->ops->get_temp = dt_zone_get_temp;
            tz->ops->get_trend = dt_zone_get_trend;
            // Set just when the sensor supports it, because the core takes a non-null set_trips as
            // a sign that trip windows work.
            if (ops->set_trips)
                tz->ops->set_trips = dt_zone_set_trips;
            if (ops->set_emul_temp)
                tz->ops->set_emul_temp = dt_zone_set_emul_temp;
            mutex_unlock(&tz->lock);
            // Enabling takes the zone's lock, so it comes after the unlock. It also runs an update
            // at once, which needs the hooks in place.
            const int ret = thermal_zone_device_enable(tz);
            result = ret ? ERR_PTR<thermal_zone>(ret) : tz;
        }
        // Leaving the loop with break skips the iterator's own release of child.
        of_node_put(child);
        break;
    }
    of_node_put(np);
    return result;
}

// Detaches the sensor but keeps the zone registered, so a sensor can attach to it again later.
void thermal_zone_of_sensor_unregister(device *dev, thermal_zone *tz)
{
    if (!dev || !tz || !tz->driver_data)
        return;
    dt_zone_data *d = data_of(tz);
    (void)thermal_zone_device_disable(tz);
    // The zone is disabled first, so that polling ends. Taking the lock then waits for a
    // temperature read in progress before the sensor pointers are cleared.
    mutex_lock(&tz->lock);
    tz->ops->get_temp = nullptr;
    tz->ops->get_trend = nullptr;
    tz->ops->set_emul_temp = nullptr;
    d->sensor_ops = nullptr;
    d->sensor_data = nullptr;
    mutex_unlock(&tz->lock);
}

thermal_zone *devm_thermal_zone_of_sensor_register(device *dev, int sensor_id, void *data,
                                                   const thermal_sensor_ops *ops)
{
    auto **res = static_cast<thermal_zone **>(devres_alloc(devm_sensor_release, sizeof(thermal_zone *), GFP_KERNEL));
    if (!res)
        return ERR_PTR<thermal_zone>(-ENOMEM);
    thermal_zone *tz = thermal_zone_of_sensor_register(dev, sensor_id, data, ops);
    // On failure the record is discarded without running its release function, as no sensor was
    // attached.
    if (IS_ERR(tz)) {
        devres_free(res);
        return tz;
    }
    *res = tz;
    devres_add(dev, res);
    return tz;
}

void devm_thermal_zone_of_sensor_unregister(device *dev, thermal_zone *tz)
{
    // devres_release looks up the record and runs devm_sensor_release on it. It returns an error
    // if dev has no record for tz, which triggers the warning.
    WARN_ON(devres_release(dev, devm_sensor_release, devm_sensor_match, tz));
}

int of_thermal_get_ntrips(thermal_zone *tz)
{
    dt_zone_data *d = data_of(tz);
    return d ? d->trip_count : -ENODEV;
}

bool of_thermal_is_trip_valid(thermal_zone *tz, int trip)
{
    dt_zone_data *d = data_of(tz);
    return d && trip_ok(d, trip);
}

// Hands out the zone's own array, not a copy, so it is valid as long as the zone's data is. Its
// length comes from of_thermal_get_ntrips, and it is also null for a zone without trips.
const dt_trip *of_thermal_get_trip_points(thermal_zone *tz)
{
    dt_zone_data *d = data_of(tz);
    return d ? d->trips : nullptr;
}
