// Sysfs internals shared by its directories, files, groups and links.
#pragma once
#include <morvu/kernfs.h>
#include <morvu/spinlock.h>
#include <morvu/sysfs.h>

extern spinlock_t sysfs_target_lock;
extern kernfs_hierarchy *sysfs_hierarchy;

void sysfs_dup_warn(kernfs_node *parent, const char *name);
[[nodiscard]] int sysfs_attr_file_add(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t mode,
                                      kuid_t uid, kgid_t gid, const void *ns);
[[nodiscard]] int sysfs_link_make(kernfs_node *parent, kobject *target, const char *name, bool warn);
// Gives a node a new owner and group.
[[nodiscard]] int sysfs_node_owner_set(kernfs_node *kn, kuid_t uid, kgid_t gid);
// Registers the "sysfs" file-system type.
[[nodiscard]] int sysfs_fs_register();
