// The device model comes up in a fixed order before the start-up levels.
#include <morvu/device.h>
#include "base.h"
#include <morvu/completion.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

kobject *firmware_kobj;

int firmware_dir_start()
{
    // The null parent puts the "firmware" directory at the top of sysfs.
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

// Results are discarded, so a step that fails does not stop the later ones from running.
void device_model_start()
{
    (void)devices_start();
    (void)buses_start();
    (void)classes_start();
    (void)firmware_dir_start();
    (void)of_tree_sysfs_init();
    (void)platform_bus_start();
    cpu_dev_init();
    container_dev_init();
}

namespace {
struct completion_holder {
    kobject kobj;
    completion_event done;
};
} // namespace

void dm_kobject_release(kobject *kobj)
{
    // Wakes whoever waits on the holder; the release itself frees nothing, so the holder's memory
    // stays the waiter's business.
    complete(&container_of(kobj, completion_holder, kobj)->done);
}
