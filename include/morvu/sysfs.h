// sysfs: one directory per added kobject, attribute files dispatched to the
// kobject's type, named attribute groups, binary files and links.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/atomic.h>

struct kobject;
struct file;

using umode_t = unsigned short;
#include <morvu/uidgid.h>

#define S_IRUGO 0444
#define S_IWUGO 0222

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

#define KERNFS_DIR 0x0001
#define KERNFS_FILE 0x0002
#define KERNFS_LINK 0x0004
#define KERNFS_TYPE_MASK 0x000f
#define KERNFS_NS 0x0020 // children are filtered by namespace tag
#define KERNFS_REMOVED 0x0100

struct kernfs_node {
    atomic_t count;
    unsigned short flags;
    umode_t mode;
    const char *name; // owned copy
    const void *ns;
    kernfs_node *parent;
    list_head sibling;
    list_head children;     // directories only
    unsigned int subdirs;   // directories among the children
    kobject *priv;          // directory: its kobject; file: the owning kobject
    const attribute *attr;  // files
    bool bin;               // attr is a bin_attribute
    kernfs_node *target;    // links: counted
    kuid_t uid;
    kgid_t gid;
};

inline unsigned int kernfs_type(const kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }
inline bool kernfs_has_children(const kernfs_node *kn) { return !list_empty(&kn->children); }

void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
// Marks a directory without children as filtered by namespace tag.
void kernfs_enable_ns(kernfs_node *kn);

[[nodiscard]] int sysfs_dir_create(kobject *kobj, const void *ns);
void sysfs_dir_remove(kobject *kobj);
[[nodiscard]] int sysfs_dir_rename(kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_dir_move(kobject *kobj, kobject *new_parent, const void *new_ns);

[[nodiscard]] int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns);
inline int sysfs_create_file(kobject *kobj, const attribute *attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns);
inline void sysfs_remove_file(kobject *kobj, const attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr);
[[nodiscard]] int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr);

[[nodiscard]] int sysfs_create_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(kobject *kobj, const attribute_group *const *groups);
void sysfs_remove_groups(kobject *kobj, const attribute_group *const *groups);

[[nodiscard]] int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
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
// Wakes pollers of an attribute (dir may be null).
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
__printf(3, 4) int sysfs_emit_at(char *buf, int at, const char *fmt, ...);

extern kobject *firmware_kobj;

// debugfs is not built: every call hands back an error value, which the
// callers do not test.
struct dentry;
struct file_operations;
bool debugfs_initialized();
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data, const file_operations *fops);
void debugfs_remove(dentry *d);
