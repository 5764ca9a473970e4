// /sys/kernel: the directory and its own files, made at core level before
// any other call of that level (the build links this file first) so that
// they can add below it.
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

kobject *kernel_kobj;

static ssize_t fscaps_show(kobject *, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", file_caps_enabled);
}

static ssize_t uevent_seqnum_show(kobject *, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(uevent_sequence_number));
}

static ssize_t uevent_helper_show(kobject *, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", uevent_helper_path);
}

// An empty line switches the helper off; one trailing newline is dropped.
static ssize_t uevent_helper_store(kobject *, kobject_attribute *, const char *buf, size_t count)
{
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper_path, buf, count);
    uevent_helper_path[count] = '\0';
    if (count && uevent_helper_path[count - 1] == '\n')
        uevent_helper_path[count - 1] = '\0';
    return static_cast<ssize_t>(count);
}

static kobject_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
static kobject_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
static kobject_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};

static attribute *kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, nullptr};
static const attribute_group kernel_attr_group = {nullptr, nullptr, nullptr, kernel_attrs, nullptr};

// The image keeps no ELF notes (the link discards them), so there is no
// "notes" file.
int __init ksysfs_start()
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int err = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (err) {
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
    }
    return err;
}
core_startup_call(ksysfs_start);
