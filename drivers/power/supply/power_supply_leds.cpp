// The LED triggers of a power supply: a battery's charging-or-full,
// charging, full and charging-blink-full-solid, any other supply's online.
#include <morvu/power_supply.h>
#include <morvu/leds.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>

namespace {

struct trigger_slot {
    led_trigger *power_supply::*trig;
    char *power_supply::*name;
    const char *suffix;
};

constexpr trigger_slot battery_slots[] = {
    {&power_supply::charging_full_trig, &power_supply::charging_full_trig_name, "charging-or-full"},
    {&power_supply::charging_trig, &power_supply::charging_trig_name, "charging"},
    {&power_supply::full_trig, &power_supply::full_trig_name, "full"},
    {&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trig_name,
     "charging-blink-full-solid"},
};

constexpr trigger_slot online_slots[] = {
    {&power_supply::online_trig, &power_supply::online_trig_name, "online"},
};

template <size_t N> void remove_slots(power_supply *psy, const trigger_slot (&slots)[N])
{
    for (const trigger_slot &s : slots) {
        led_trigger_unregister_simple(psy->*s.trig);
        psy->*s.trig = nullptr;
        kfree(psy->*s.name);
        psy->*s.name = nullptr;
    }
}

template <size_t N> int create_slots(power_supply *psy, const trigger_slot (&slots)[N])
{
    for (const trigger_slot &s : slots) {
        psy->*s.name = kasprintf(GFP_KERNEL, "%s-%s", psy->spec->name, s.suffix);
        if (!(psy->*s.name)) {
            remove_slots(psy, slots);
            return -ENOMEM;
        }
    }
    for (const trigger_slot &s : slots)
        led_trigger_register_simple(psy->*s.name, &(psy->*s.trig));
    return 0;
}

bool is_battery(const power_supply *psy) { return psy->spec->type == POWER_SUPPLY_TYPE_BATTERY; }

} // namespace

int power_supply_create_triggers(power_supply *psy)
{
    return is_battery(psy) ? create_slots(psy, battery_slots) : create_slots(psy, online_slots);
}

void power_supply_remove_triggers(power_supply *psy)
{
    if (is_battery(psy))
        remove_slots(psy, battery_slots);
    else
        remove_slots(psy, online_slots);
}

void power_supply_update_leds(power_supply *psy)
{
    power_supply_value v = {};
    if (!is_battery(psy)) {
        if (!power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v))
            led_trigger_event(psy->online_trig, v.int_value ? LED_FULL : 0u);
        return;
    }
    if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v))
        return;
    switch (v.int_value) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, 0u);
        led_trigger_event(psy->full_trig, LED_FULL);
        // The off event ends a blink; then the light stays on.
        led_trigger_event(psy->charging_blink_full_solid_trig, 0u);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        break;
    case POWER_SUPPLY_STATUS_CHARGING: {
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, 0u);
        unsigned long delay_on = 0, delay_off = 0; // the trigger's default rate
        led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
        break;
    }
    default:
        led_trigger_event(psy->charging_full_trig, 0u);
        led_trigger_event(psy->charging_trig, 0u);
        led_trigger_event(psy->full_trig, 0u);
        led_trigger_event(psy->charging_blink_full_solid_trig, 0u);
        break;
    }
}
