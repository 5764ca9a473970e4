// The "rtc" class and its character region, started once per test binary.
#pragma once
#include "fs/chardev_fixture.h"
#include "../../../drivers/rtc/rtc-core.h"
#include <morvu/timekeeping.h>

inline int rtc_class_ready()
{
    static int err = 1;
    if (err == 1) {
        chardev_registry_ready();
        err = rtc_class_init();
    }
    return err;
}

// Registering rtc0 sets the system clock; a test puts it back, so the
// suites after it see the clock they expect.
struct saved_real_time {
    timespec64 ts;
    saved_real_time() { ktime_get_real_ts64(&ts); }
    ~saved_real_time() { (void)do_settimeofday64(&ts); }
};
