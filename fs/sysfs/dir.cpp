// Sysfs directories: one kernfs directory per kernel object in sysfs, and
// the start-up of the sysfs hierarchy.
#include "sysfs.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

// Ties each kernel object to a kernfs directory through its sd pointer: creation stores the node
// there, rename and move act on it, and removal clears it. An object without a parent goes under
// sysfs_root_node, which start-up sets, so creating one earlier returns -ENOENT. Errors come back
// as negative errno values, and a name clash on creation also logs the path.
DEFINE_SPINLOCK(sysfs_target_lock);
kernfs_hierarchy *sysfs_hierarchy;
kernfs_node *sysfs_root_node;

void sysfs_dup_warn(kernfs_node *parent, const char *name)
{
    // The path serves only the message: if the allocation fails, the warning still prints, with
    // "(null)" for the directory.
    char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (buf)
        (void)kernfs_path_from_node(parent, nullptr, buf, PAGE_SIZE);
    printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
    dump_stack();
    kfree(buf);
}

void kernfs_enable_ns(kernfs_node *kn)
{
    WARN_ON_ONCE(kernfs_type(kn) != KNODE_DIR);
    WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
    kn->flags |= KNODE_NS;
}

int sysfs_dir_create(kobject *kobj, const void *ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_node;
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_owner_ids(kobj, &uid, &gid);
    kernfs_node *kn = kernfs_dir_create(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_dup_warn(parent, kobject_name(kobj));
        return PTR_ERR(kn);
    }
    // Set only on success, so a failed creation leaves sd untouched.
    kobj->sd = kn;
    return 0;
}

void sysfs_dir_remove(kobject *kobj)
{
    unsigned long flags;
    // Taking and clearing sd in one locked step lets only one of two racing removals get the node;
    // the other sees null and returns.
    spin_lock_irqsave(&sysfs_target_lock, flags);
    kernfs_node *kn = kobj->sd;
    kobj->sd = nullptr;
    spin_unlock_irqrestore(&sysfs_target_lock, flags);
    if (!kn)
        return;
    WARN_ON_ONCE(kernfs_type(kn) != KNODE_DIR);
    kernfs_node_remove(kn);
}

int sysfs_dir_rename(kobject *kobj, const char *new_name, const void *new_ns)
{
    kernfs_node *kn = kobj->sd;
    if (!kn)
        return -ENOENT;
    kernfs_node *parent = kernfs_parent_get(kn);
    int ret = kernfs_node_rename(kn, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_dir_move(kobject *kobj, kobject *new_parent, const void *new_ns)
{
    kernfs_node *kn = kobj->sd;
    if (!kn)
        return -ENOENT;
    // A new parent that is null or has no directory means the root here, whereas creation fails
    // with -ENOENT under a parent without one.
    kernfs_node *dir = new_parent && new_parent->sd ? new_parent->sd : sysfs_root_node;
    return kernfs_node_rename(kn, dir, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent, const char *name)
{
    kernfs_node *dir = parent->sd;
    kernfs_node *kn = kernfs_empty_dir_create(dir, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_dup_warn(dir, name);
        return PTR_ERR(kn);
    }
    return 0;
}

void sysfs_remove_mount_point(kobject *parent, const char *name)
{
    (void)kernfs_child_remove(parent->sd, name, nullptr);
}

int sysfs_boot_init()
{
    kernfs_hierarchy *root = kernfs_root_create(nullptr, KHIER_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(root))
        return PTR_ERR(root);
    sysfs_hierarchy = root;
    sysfs_root_node = root->root_node;
    int err = sysfs_fs_register();
    if (err) {
        // Clearing both globals keeps later calls from reaching the destroyed root.
        kernfs_root_destroy(root);
        sysfs_hierarchy = nullptr;
        sysfs_root_node = nullptr;
    }
    return err;
}
