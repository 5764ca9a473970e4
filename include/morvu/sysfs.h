// sysfs: one directory per added kobject, attribute files dispatched to the
// kobject's type, named attribute groups, binary files and links.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/atomic.h>

struct kobject;
struct file;
struct vm_area_struct;
struct kernfs_node;

using umode_t = unsigned short;
#include <morvu/uidgid.h>

#define S_IRUGO 0444
#define S_IWUGO 0222
// Asks for a buffer made once per open, for show and store alike.
constexpr umode_t SYSFS_MODE_PREALLOC = 0x1000;

struct attribute {
    const char *name;
    umode_t mode;
};

struct bin_attribute {
    attribute attr;
    size_t size; // 0: unbounded
    void *priv;
    ssize_t (*read)(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
    ssize_t (*write)(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count);
    int (*mmap)(file *filp, kobject *kobj, bin_attribute *attr, vm_area_struct *vma) = nullptr;
};

// A null name puts the files in the object's own directory.
struct attribute_group {
    const char *name;
    umode_t (*is_visible)(kobject *kobj, attribute *attr, int n);
    umode_t (*is_bin_visible)(kobject *kobj, bin_attribute *attr, int n);
    attribute **attrs;
    bin_attribute **bin_attrs;
};

struct sysfs_ops {
    ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
};

void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
// Marks a directory without children as filtered by namespace tag.
void kernfs_enable_ns(kernfs_node *kn);

extern kernfs_node *sysfs_root_node;
// The "sysfs" file-system type.
extern struct fs_type sysfs_fs_type;

[[nodiscard]] int sysfs_dir_create(kobject *kobj, const void *ns);
void sysfs_dir_remove(kobject *kobj);
[[nodiscard]] int sysfs_dir_rename(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_dir_move(kobject *kobj, kobject *new_parent, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject *parent, const char *name);
void sysfs_remove_mount_point(kobject *parent, const char *name);

[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
inline int sysfs_create_file(kobject *kobj, const attribute *attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
[[nodiscard]] int sysfs_create_files(kobject *kobj, const attribute *const *attrs);
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
void sysfs_remove_files(kobject *kobj, const attribute *const *attrs);
[[nodiscard]] int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode);
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr);
void sysfs_unbreak_active_protection(kernfs_node *kn);
inline void sysfs_remove_file(kobject *kobj, const attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr);

[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
// Adds one file to the object's directory, or to its group directory of that name.
[[nodiscard]] int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_update_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(kobject *kobj, const attribute_group *const *groups);
void sysfs_remove_groups(kobject *kobj, const attribute_group *const *groups);

[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_link_create_in(kernfs_node *dir, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_link_delete(kobject *kobj, kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name,
                                       const char *new_name, const void *new_ns);

[[nodiscard]] int sysfs_change_owner(kobject *kobj, kuid_t uid, kgid_t gid);
[[nodiscard]] int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t uid, kgid_t gid);
[[nodiscard]] int sysfs_groups_change_owner(kobject *kobj, const attribute_group *const *groups, kuid_t uid,
                                            kgid_t gid);
[[nodiscard]] int sysfs_link_change_owner(kobject *kobj, kobject *target, const char *name, kuid_t uid,
                                          kgid_t gid);

// Bounded by the 4096-byte page the buffer is.
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

extern kobject *firmware_kobj;

[[nodiscard]] int sysfs_boot_init();

// Callers of debugfs have long found it here.
#include <morvu/debugfs.h>
