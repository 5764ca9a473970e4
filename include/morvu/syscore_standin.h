// Stand-in for the device core's system subsystems until the device model
// has them: a subsystem under /sys/devices/system with its device name
// prefix is accepted without sysfs.
#pragma once
#include <morvu/types.h>
#include <morvu/syscore_ops.h>

struct bus_type {
    const char *name;
    const char *dev_name;
};
[[nodiscard]] int subsys_system_register(bus_type *subsys, const void *groups);
