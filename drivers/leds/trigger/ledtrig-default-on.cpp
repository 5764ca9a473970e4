// The "default-on" trigger: full brightness while attached.
#include <morvu/leds.h>
#include <morvu/init.h>

namespace {

int defon_trig_activate(led_classdev *led)
{
    led_set_brightness_nosleep(led, led->max_brightness);
    return 0;
}

// There is no deactivate hook because activation allocates nothing and starts no timer; this
// trigger itself leaves the brightness alone when it is detached.
constinit led_trigger defon_led_trigger = {
    .name = "default-on",
    .activate = defon_trig_activate,
};

int defon_trig_init() { return led_trigger_register(&defon_led_trigger); }
device_startup_call(defon_trig_init);

} // namespace
