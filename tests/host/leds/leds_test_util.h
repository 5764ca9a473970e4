// The "leds" class, started once per test binary.
#pragma once
#include <morvu/leds.h>

inline int leds_class_ready()
{
    static int err = 1;
    if (err == 1)
        err = leds_class_init();
    return err;
}
