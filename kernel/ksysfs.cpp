// /sys/kernel: the directory, made at core level before any other call of
// that level (the build links this file first) so that they can add below it.
#include <morvu/kobject.h>
#include <morvu/init.h>
#include <morvu/errno.h>

kobject *kernel_kobj;

int __init ksysfs_start()
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    return kernel_kobj ? 0 : -ENOMEM;
}
core_startup_call(ksysfs_start);
