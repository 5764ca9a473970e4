// The "rtc" class and its character region, started once per test binary.
#pragma once
#include "fs/chardev_fixture.h"
#include "../../../drivers/rtc/rtc-core.h"

inline int rtc_class_ready()
{
    static int err = 1;
    if (err == 1) {
        chardev_registry_ready();
        err = rtc_class_init();
    }
    return err;
}
