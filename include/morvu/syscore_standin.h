// Stand-in for the device core's system subsystems and system-core
// operations until the device model exists: registrations are recorded so
// that suspend and resume can walk them.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

// A subsystem under /sys/devices/system with its device name prefix.
struct bus_type {
    const char *name;
    const char *dev_name;
};
[[nodiscard]] int subsys_system_register(bus_type *subsys, const void *groups);

struct syscore_ops {
    list_head node;
    int (*suspend)();
    void (*resume)();
    void (*shutdown)();
};
void register_syscore_ops(syscore_ops *ops);
// Suspend hooks newest first (0, or the first error after resuming the
// ones already suspended); resume hooks oldest first.
int syscore_suspend();
void syscore_resume();
