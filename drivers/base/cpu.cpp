// The processor in the device model: the "cpu" system subsystem with its
// masks, module alias and vulnerability files, one device per CPU, and the
// empty "container" subsystem.
#include <morvu/cpu_device.h>
#include <morvu/device.h>
#include <morvu/of.h>
#include <morvu/cpu.h>
#include <morvu/bitmap.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <asm/cputable.h>
#include <asm/security_features.h>
#include "base.h"

namespace {

// Exposes processor state through sysfs and keeps a table from CPU number to device. cpu_dev_init
// registers the subsystem with its root files, then hangs the vulnerability group on the root
// device that registration made. register_cpu fills in the device embedded in a cpu_record and,
// once registration succeeds, stores it in cpu_devices, from which get_cpu_device,
// cpu_is_hotpluggable and of_cpu_node_to_id answer. The show functions build their text at read
// time, so there is no cached copy to refresh.
constexpr int nr_cpu_ids = 1;
device *cpu_devices[nr_cpu_ids];

// A result of 0 means "no match" to the binding code, so matching never offers these devices to a
// driver.
int cpu_subsys_match(device *, device_driver *) { return 0; }

// Bit n of the first user feature word for n < 32, of the second above.
bool user_feature(unsigned int n)
{
    // Feature 33, for example, selects the second word and then tests bit 33 % 32 = 1 of it.
    unsigned int word = n < 32 ? cur_cpu_spec->cpu_user_features : cur_cpu_spec->cpu_user_features_2;
    return (word >> (n % 32)) & 1;
}

// A CPU mask as a range list, then a newline.
ssize_t mask_list(char *buf, unsigned long bits)
{
    // The count nr_cpu_ids limits the printed bits, so with one CPU only bit 0 of the mask
    // matters.
    return bitmap_print_to_pagebuf(true, buf, &bits, nr_cpu_ids);
}

ssize_t online_show(device *, dev_attribute *, char *buf) { return mask_list(buf, __cpu_online_mask.bits[0]); }
ssize_t possible_show(device *, dev_attribute *, char *buf) { return mask_list(buf, __cpu_possible_mask.bits[0]); }
ssize_t present_show(device *, dev_attribute *, char *buf) { return mask_list(buf, __cpu_present_mask.bits[0]); }
ssize_t kernel_max_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", nr_cpu_ids - 1); }
ssize_t isolated_show(device *, dev_attribute *, char *buf) { return mask_list(buf, 0); }

// Lists the possible CPUs that are not online, then the CPU numbers the firmware describes beyond
// nr_cpu_ids. With nr_cpu_ids at 1, a firmware count of 2 appends ",1" and a count of 4 appends
// ",1-3"; a count of 0 or 1 appends nothing.
ssize_t offline_show(device *, dev_attribute *, char *buf)
{
    unsigned long off = __cpu_possible_mask.bits[0] & ~__cpu_online_mask.bits[0];
    ssize_t len = bitmap_print_to_pagebuf(true, buf, &off, nr_cpu_ids);
    len--; // the newline goes after the firmware's extra CPUs
    unsigned int total = (unsigned int)of_firmware_cpu_count();
    if (total > (unsigned int)nr_cpu_ids) {
        // A single extra CPU has its own branch because the range form would print it as "1-1".
        if (total == (unsigned int)nr_cpu_ids + 1)
            len += sysfs_emit_at(buf, (int)len, ",%u", (unsigned int)nr_cpu_ids);
        else
            len += sysfs_emit_at(buf, (int)len, ",%u-%d", (unsigned int)nr_cpu_ids, (int)total - 1);
    }
    len += sysfs_emit_at(buf, (int)len, "\n");
    return len;
}

// Builds the alias without a newline because it has two users: the sysfs file adds one itself,
// while the uevent variable must not contain one.
ssize_t cpu_modalias_text(char *buf)
{
    ssize_t n = sysfs_emit(buf, "cpu:type:%s:feature:", cur_cpu_spec->platform);
    for (unsigned int i = 0; i < 64; i++) {
        if (!user_feature(i))
            continue;
        // The 7 bytes are five for ",%04X" (i stays below 64, so four digits suffice), one for the
        // newline cpu_show_modalias appends and one for the terminator. When they no longer fit,
        // the list is cut short. Feature 33 adds ",0021".
        if (WARN(n + 7 > (ssize_t)PAGE_SIZE - 1, "CPU features overflow page\n"))
            break;
        n += sysfs_emit_at(buf, (int)n, ",%04X", i);
    }
    return n;
}

ssize_t cpu_show_modalias(device *, dev_attribute *, char *buf)
{
    ssize_t n = cpu_modalias_text(buf);
    n += sysfs_emit_at(buf, (int)n, "\n");
    return n;
}

// Adds the alias to the device's events. If the page cannot be allocated, the event still goes
// out, just without MODALIAS, since 0 is returned either way.
int cpu_uevent(device *, uevent_env *env)
{
    char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (buf) {
        cpu_modalias_text(buf);
        (void)add_uevent_var(env, "MODALIAS=%s", buf);
        kfree(buf);
    }
    return 0;
}

constinit dev_attribute dev_attr_online = {{"online", 0444}, online_show, nullptr};
constinit dev_attribute dev_attr_possible = {{"possible", 0444}, possible_show, nullptr};
constinit dev_attribute dev_attr_present = {{"present", 0444}, present_show, nullptr};
constinit dev_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};
constinit dev_attribute dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
constinit dev_attribute dev_attr_isolated = {{"isolated", 0444}, isolated_show, nullptr};
constinit dev_attribute dev_attr_modalias = {{"modalias", 0444}, cpu_show_modalias, nullptr};

constinit attribute *cpu_root_attrs[] = {
    &dev_attr_online.attr,  &dev_attr_possible.attr, &dev_attr_present.attr,  &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr, &dev_attr_isolated.attr, &dev_attr_modalias.attr, nullptr,
};
// The group has no name, so its files appear directly in the subsystem's root directory.
constinit attribute_group cpu_root_attr_group = {nullptr, nullptr, nullptr, cpu_root_attrs, nullptr};
constinit const attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

ssize_t not_affected_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "Not affected\n"); }
ssize_t spectre_v1_show(device *, dev_attribute *, char *buf) { return ppc_spectre_v1_text(buf); }
ssize_t spectre_v2_show(device *, dev_attribute *, char *buf) { return ppc_spectre_v2_text(buf); }

// Defines a read-only file whose text is fixed. The two spectre files are written out by hand
// because their text comes from the architecture code.
#define NOT_AFFECTED(var, name) constinit dev_attribute var = {{name, 0444}, not_affected_show, nullptr}
NOT_AFFECTED(dev_attr_meltdown, "meltdown");
constinit dev_attribute dev_attr_spectre_v1 = {{"spectre_v1", 0444}, spectre_v1_show, nullptr};
constinit dev_attribute dev_attr_spectre_v2 = {{"spectre_v2", 0444}, spectre_v2_show, nullptr};
NOT_AFFECTED(dev_attr_spec_store_bypass, "spec_store_bypass");
NOT_AFFECTED(dev_attr_l1tf, "l1tf");
NOT_AFFECTED(dev_attr_mds, "mds");
NOT_AFFECTED(dev_attr_tsx_async_abort, "tsx_async_abort");
NOT_AFFECTED(dev_attr_itlb_multihit, "itlb_multihit");
NOT_AFFECTED(dev_attr_srbds, "srbds");
NOT_AFFECTED(dev_attr_mmio_stale_data, "mmio_stale_data");
NOT_AFFECTED(dev_attr_retbleed, "retbleed");
NOT_AFFECTED(dev_attr_gather_data_sampling, "gather_data_sampling");
NOT_AFFECTED(dev_attr_spec_rstack_overflow, "spec_rstack_overflow");
NOT_AFFECTED(dev_attr_reg_file_data_sampling, "reg_file_data_sampling");
#undef NOT_AFFECTED

constinit attribute *cpu_vulnerability_attrs[] = {
    &dev_attr_meltdown.attr,
    &dev_attr_spectre_v1.attr,
    &dev_attr_spectre_v2.attr,
    &dev_attr_spec_store_bypass.attr,
    &dev_attr_l1tf.attr,
    &dev_attr_mds.attr,
    &dev_attr_tsx_async_abort.attr,
    &dev_attr_itlb_multihit.attr,
    &dev_attr_srbds.attr,
    &dev_attr_mmio_stale_data.attr,
    &dev_attr_retbleed.attr,
    &dev_attr_gather_data_sampling.attr,
    &dev_attr_spec_rstack_overflow.attr,
    &dev_attr_reg_file_data_sampling.attr,
    nullptr,
};
// Fourteen files plus the terminating null. Adding an entry to the array means raising this number
// too.
static_assert(sizeof(cpu_vulnerability_attrs) / sizeof(cpu_vulnerability_attrs[0]) == 15);
constinit attribute_group cpu_vulnerabilities_group = {"vulnerabilities", nullptr, nullptr, cpu_vulnerability_attrs,
                                                       nullptr};

int container_online(device *) { return 0; }
int container_offline(device *dev)
{
    container_dev *cdev = to_container_dev(dev);
    // The offline callback is optional; a container without one counts as successfully taken
    // offline.
    return cdev->offline ? cdev->offline(cdev) : 0;
}

// Frees nothing, because the device is a member of a cpu_record and was not allocated on its own.
void cpu_device_release(device *) {}
// Pairs with the kzalloc in cpu_device_create, where the device is an allocation of its own.
void cpu_device_create_release(device *dev) { kfree(dev); }

} // namespace

bus_type cpu_subsys = {.name = "cpu", .dev_name = "cpu", .match = cpu_subsys_match};
bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = container_online,
    .offline = container_offline,
};

// Registers the device of one CPU. The caller sets cpu->hotpluggable beforehand and keeps the
// record in place afterwards, since cpu_devices points into it. num must be below nr_cpu_ids, as
// it indexes that table unchecked. The memset wipes the whole device, so this must not run on a
// record whose device is still registered.
int register_cpu(cpu_record *cpu, int num)
{
    cpu->node_id = 0;
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->dev.id = (u32)num;
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    cpu->dev.offline = !cpu_online((unsigned int)num);
    cpu->dev.of_node = of_get_cpu_node(num, nullptr);
    // Set before device_register so that the event announcing the device already carries the
    // alias.
    cpu_subsys.uevent = cpu_uevent;
    int error = device_register(&cpu->dev);
    if (error) {
        // After a failed registration the reference is dropped, and the table entry stays
        // untouched.
        put_device(&cpu->dev);
        return error;
    }
    cpu_devices[num] = &cpu->dev;
    return 0;
}

// Returns null both for a number out of range and for a CPU that has not been registered.
device *get_cpu_device(unsigned int cpu) { return cpu < (unsigned int)nr_cpu_ids ? cpu_devices[cpu] : nullptr; }

bool cpu_is_hotpluggable(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    // Stepping back from the device to its cpu_record is valid because register_cpu is what fills
    // the table, with embedded devices.
    return dev && container_of(dev, cpu_record, dev)->hotpluggable;
}

// Allocates, names and adds a device that frees itself on its last put. Failure comes back as an
// ERR_PTR, never as null, so callers have to test for that.
device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups, const char *fmt, ...)
{
    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    // Set before the steps that can fail, because the put_device on the error path relies on it to
    // free the memory.
    dev->release = cpu_device_create_release;
    dev->power.no_pm = 1;
    dev_set_drvdata(dev, drvdata);
    va_list ap;
    va_start(ap, fmt);
    int ret = kobject_name_vformat(&dev->kobj, fmt, ap);
    va_end(ap);
    if (!ret)
        ret = device_add(dev);
    if (ret) {
        // From device_initialize on, the memory belongs to the reference count, so it is given up
        // by a put and not by kfree.
        put_device(dev);
        return ERR_PTR<device>(ret);
    }
    return dev;
}

// Finds the CPU whose registered device holds exactly this node pointer. CPUs that are not
// possible or not yet registered are passed over, and -ENODEV means none matched.
int of_cpu_node_to_id(of_node *np)
{
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!((__cpu_possible_mask.bits[0] >> cpu) & 1))
            continue;
        device *dev = get_cpu_device((unsigned int)cpu);
        if (dev && dev->of_node == np)
            return cpu;
    }
    return -ENODEV;
}

// The number of "cpu" nodes under /cpus.
int of_firmware_cpu_count()
{
    of_node *cpus = of_find_node_by_path("/cpus");
    int n = 0;
    if (cpus)
        for_each_child_of_node(cpus, child)
            if (of_node_name_eq(child, "cpu"))
                n++;
    // Stays 0 when there is no /cpus node, in which case offline_show adds no extra CPUs.
    return n;
}

void cpu_dev_init()
{
    // Without the subsystem there is no root device for the next step to use, so failure here
    // stops the system, whereas missing vulnerability files are merely logged.
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
    if (sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_vulnerabilities_group))
        pr_err("Unable to register CPU vulnerabilities\n");
}

void container_dev_init()
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", "container_dev_init", ret);
}
