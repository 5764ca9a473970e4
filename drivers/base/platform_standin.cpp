// Entry points of the CPU and container subsystems, until they exist.
#include <morvu/device.h>
#include "base.h"
#include <morvu/panic.h>
#include <morvu/printk.h>

namespace {
// Registers the CPU and container buses. A failure panics for the CPU bus but is only logged for
// the container bus, and the CPU match hook returns 0, so it accepts no driver.
bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu", .match = [](device *, device_driver *) { return 0; }};
bus_type container_subsys = {.name = "container", .dev_name = "container"};
} // namespace


void cpu_dev_init()
{
    if (subsys_system_register(&cpu_subsys, nullptr))
        panic("Failed to register CPU subsystem");
}

void container_dev_init()
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", "container_dev_init", ret);
}

