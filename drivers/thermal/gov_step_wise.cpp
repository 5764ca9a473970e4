// The step-wise governor: each bound cooling device moves one state at a
// time with the temperature trend, within the binding's limits.
#include <morvu/thermal.h>

namespace {

// Works from the device's actual state rather than the last target, so a state set through another
// binding shifts the next step. If that state can't be read, the old target stands. Trends that
// match no branch also keep it.
unsigned long get_target_state(thermal_instance *instance, thermal_trend trend, bool throttle)
{
    cooling_device *cdev = instance->cooling;
    unsigned long cur_state;
    if (cdev->ops->get_cur_state(cdev, &cur_state))
        return instance->target;
    unsigned long next_target = instance->target;

    // The first evaluation ignores the trend and looks only at throttle. The state one above the
    // current one is clamped to the binding's limits: with lower 2 and upper 5, state 0 gives 2,
    // state 3 gives 4 and state 5 gives 5.
    if (!instance->initialized) {
        if (throttle) {
            next_target = cur_state + 1 >= instance->upper ? instance->upper
                          : cur_state + 1 < instance->lower ? instance->lower
                                                            : cur_state + 1;
        } else {
            next_target = THERMAL_NO_TARGET;
        }
        return next_target;
    }

    switch (trend) {
    case THERMAL_TREND_RAISING:
        if (throttle) {
            next_target = cur_state < instance->upper ? cur_state + 1 : instance->upper;
            if (next_target < instance->lower)
                next_target = instance->lower;
        }
        break;
    case THERMAL_TREND_RAISE_FULL:
        if (throttle)
            next_target = instance->upper;
        break;
    case THERMAL_TREND_DROPPING:
        // At or below the lower limit there is no step left to take, so the binding gives up its
        // request once the zone is under the trip. While still throttling, a dropping trend leaves
        // the target alone.
        if (cur_state <= instance->lower) {
            if (!throttle)
                next_target = THERMAL_NO_TARGET;
        } else if (!throttle) {
            // cur_state is above lower here, so the unsigned subtraction can't wrap or land below
            // lower. With upper 3, state 6 steps to 5 and is then capped to 3.
            next_target = cur_state - 1;
            if (next_target > instance->upper)
                next_target = instance->upper;
        }
        break;
    case THERMAL_TREND_DROP_FULL:
        if (cur_state == instance->lower) {
            if (!throttle)
                next_target = THERMAL_NO_TARGET;
        } else {
            next_target = instance->lower;
        }
        break;
    case THERMAL_TREND_STABLE:
        break;
    }
    return next_target;
}

void update_passive_instance(thermal_zone *tz, int type, int value)
{
    // A binding with a target on a passive trip (or forced passive
    // cooling) counts towards passive polling.
    if (type == THERMAL_TRIP_PASSIVE || type == THERMAL_TRIPS_NONE)
        tz->passive_count += value;
}

void step_wise_trip_update(thermal_zone *tz, int trip)
{
    int trip_temp;
    int trip_type;
    if (trip == THERMAL_TRIPS_NONE) {
        trip_temp = tz->forced_passive_temp;
        trip_type = THERMAL_TRIPS_NONE;
    } else {
        thermal_trip_type t;
        // A failed lookup returns before the lock is taken, leaving targets and passive_count
        // untouched.
        if (tz->ops->get_trip_temp(tz, trip, &trip_temp) || tz->ops->get_trip_type(tz, trip, &t))
            return;
        trip_type = t;
    }
    thermal_trend trend = get_tz_trend(tz, trip);
    // A temperature exactly at the trip already throttles.
    bool throttle = tz->temperature >= trip_temp;

    mutex_lock(&tz->lock);
    thermal_instance *instance;
    list_for_each_entry(instance, &tz->instances, zone_node) {
        if (instance->trip != trip)
            continue;
        unsigned long old_target = instance->target;
        instance->target = get_target_state(instance, trend, throttle);
        // An unchanged target is skipped, except on the first pass, which must still mark the
        // device stale.
        if (instance->initialized && old_target == instance->target)
            continue;
        // Only gaining or losing a target moves the count; going from 2 to 3 leaves it alone, so
        // increments and decrements pair up.
        if (old_target == THERMAL_NO_TARGET && instance->target != THERMAL_NO_TARGET)
            update_passive_instance(tz, trip_type, 1);
        else if (old_target != THERMAL_NO_TARGET && instance->target == THERMAL_NO_TARGET)
            update_passive_instance(tz, trip_type, -1);
        instance->initialized = true;
        // The device lock nests inside the zone lock; keep that order.
        mutex_lock(&instance->cooling->lock);
        instance->cooling->up_to_date = false;
        mutex_unlock(&instance->cooling->lock);
    }
    mutex_unlock(&tz->lock);
}

int step_wise_run(thermal_zone *tz, int trip)
{
    step_wise_trip_update(tz, trip);
    if (tz->forced_passive_temp)
        step_wise_trip_update(tz, THERMAL_TRIPS_NONE);
    // Devices are updated only after both passes have settled their targets.
    mutex_lock(&tz->lock);
    thermal_instance *instance;
    list_for_each_entry(instance, &tz->instances, zone_node)
        thermal_cdev_update(instance->cooling);
    mutex_unlock(&tz->lock);
    return 0;
}

} // namespace

constinit thermal_gov_ops thermal_gov_step_wise = {
    .name = "step_wise",
    .throttle = step_wise_run,
};
