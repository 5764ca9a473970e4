// The "topology" group of each CPU device: one CPU, alone in every mask.
#include <morvu/cpu_device.h>
#include <morvu/cpuhotplug.h>
#include <morvu/bitmap.h>
#include <morvu/sysfs.h>
#include <morvu/init.h>
#include <morvu/errno.h>

namespace {

// Builds a one-word mask with only this CPU's bit set and prints it as hex digits or as a list.
// For id 5, bits is 32 and six bits are printed: "20" as a mask, "5" as a list. The id must be
// below the bit width of unsigned long, or the shift is undefined.
ssize_t own_mask(device *dev, char *buf, bool list)
{
    unsigned long bits = 1UL << dev->id;
    return bitmap_print_to_pagebuf(list, buf, &bits, (int)dev->id + 1);
}

ssize_t package_id_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", -1); }
ssize_t die_id_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", -1); }
ssize_t core_id_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", 0); }
ssize_t mask_show(device *dev, dev_attribute *, char *buf) { return own_mask(dev, buf, false); }
ssize_t list_show(device *dev, dev_attribute *, char *buf) { return own_mask(dev, buf, true); }

// Defines two read-only attributes per name, the plain one in mask form and the "_list" one in
// list form. All pairs share the same two show functions, so they report the same single CPU.
#define MASK_PAIR(name)                                                                        \
    constinit dev_attribute dev_attr_##name = {{#name, 0444}, mask_show, nullptr};             \
    constinit dev_attribute dev_attr_##name##_list = {{#name "_list", 0444}, list_show, nullptr}

constinit dev_attribute dev_attr_physical_package_id = {{"physical_package_id", 0444}, package_id_show, nullptr};
constinit dev_attribute dev_attr_die_id = {{"die_id", 0444}, die_id_show, nullptr};
constinit dev_attribute dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
MASK_PAIR(thread_siblings);
MASK_PAIR(core_cpus);
MASK_PAIR(core_siblings);
MASK_PAIR(die_cpus);
MASK_PAIR(package_cpus);
#undef MASK_PAIR

// sysfs walks this array up to the null entry. An attribute defined above appears in the group
// only if it is also listed here, before that null.
constinit attribute *topology_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_die_id.attr,
    &dev_attr_core_id.attr,             &dev_attr_thread_siblings.attr,
    &dev_attr_thread_siblings_list.attr, &dev_attr_core_cpus.attr,
    &dev_attr_core_cpus_list.attr,      &dev_attr_core_siblings.attr,
    &dev_attr_core_siblings_list.attr,  &dev_attr_die_cpus.attr,
    &dev_attr_die_cpus_list.attr,       &dev_attr_package_cpus.attr,
    &dev_attr_package_cpus_list.attr,   nullptr,
};
constinit attribute_group topology_attr_group = {"topology", nullptr, nullptr, topology_attrs, nullptr};

// Hotplug startup callback: an error here makes bringing up the CPU fail at this state.
int topology_add_dev(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : -ENODEV;
}

// A missing device counts as success, so the teardown step does not fail for a CPU that has
// nothing to remove.
int topology_remove_dev(unsigned int cpu)
{
    if (device *dev = get_cpu_device(cpu))
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
    return 0;
}

int __init topology_sysfs_init()
{
    // Besides installing the two callbacks, this runs the startup one for CPUs that have already
    // passed this state, so they get their group too.
    return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev,
                             topology_remove_dev);
}

} // namespace

device_startup_call(topology_sysfs_init);
