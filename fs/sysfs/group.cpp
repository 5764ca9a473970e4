// Sysfs attribute groups: sets of files in an object's directory or in a
// named subdirectory, each file's visibility and mode decided per attribute.
#include "sysfs.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/printk.h>

// Builds, refreshes and removes the files an attribute_group lists, either directly in the
// object's directory or in a subdirectory bearing the group's name. Creation and update share
// sysfs_group_build, which makes or finds the directory and has add_group_files place the files
// through sysfs_attr_file_add. A visibility callback may replace an attribute's mode, or hide it
// by returning 0. The directory is held by a reference while it is worked on. A named group must
// be created before it can be updated, removed or given another file.
static constexpr umode_t sysfs_group_mode_mask = SYSFS_MODE_PREALLOC | 0664;

// Works by name and ignores the results, so attributes that were hidden and never got a file do no
// harm.
static void remove_group_files(kernfs_node *dir, const attribute_group *grp)
{
    for (int i = 0; grp->attrs && grp->attrs[i]; i++)
        (void)kernfs_child_remove(dir, grp->attrs[i]->name, nullptr);
    for (int i = 0; grp->bin_attrs && grp->bin_attrs[i]; i++)
        (void)kernfs_child_remove(dir, grp->bin_attrs[i]->attr.name, nullptr);
}

static umode_t checked_mode(const attribute *attr, umode_t mode)
{
    // Excess bits are reported and dropped rather than failing the group: 0666 becomes 0664 and
    // 0755 becomes 0644. The preallocation flag is part of the mask and passes through.
    if (mode & ~sysfs_group_mode_mask) {
        printk(KERN_WARNING "Attribute %s: Invalid permissions 0%o\n", attr->name, mode);
        mode &= sysfs_group_mode_mask;
    }
    return mode;
}

static int add_group_files(kernfs_node *dir, kobject *kobj, kuid_t uid, kgid_t gid, const attribute_group *grp,
                           bool update)
{
    int err = 0;
    for (int i = 0; grp->attrs && grp->attrs[i] && !err; i++) {
        attribute *attr = grp->attrs[i];
        // An update removes the old file before asking about visibility. A newly hidden attribute
        // thus disappears, and a visible one is made afresh with its current mode instead of
        // failing with -EEXIST.
        if (update)
            (void)kernfs_child_remove(dir, attr->name, nullptr);
        umode_t mode = grp->is_visible ? grp->is_visible(kobj, attr, i) : attr->mode;
        if (!mode)
            continue;
        err = sysfs_attr_file_add(dir, attr, false, checked_mode(attr, mode), uid, gid, nullptr);
    }
    for (int i = 0; grp->bin_attrs && grp->bin_attrs[i] && !err; i++) {
        bin_attribute *battr = grp->bin_attrs[i];
        if (update)
            (void)kernfs_child_remove(dir, battr->attr.name, nullptr);
        // Binary attributes have their own callback and their own index, which starts again from
        // 0.
        umode_t mode = grp->is_bin_visible ? grp->is_bin_visible(kobj, battr, i) : battr->attr.mode;
        if (!mode)
            continue;
        err = sysfs_attr_file_add(dir, &battr->attr, true, checked_mode(&battr->attr, mode), uid, gid, nullptr);
    }
    if (err)
        remove_group_files(dir, grp);
    return err;
}

static int sysfs_group_build(kobject *kobj, bool update, const attribute_group *grp)
{
    // Creating a group without a directory is a caller's mistake and warns. An update may come
    // before the object is in sysfs, so it fails with a plain -EINVAL just below.
    if (WARN_ON(!kobj || (!update && !kobj->sd)))
        return -EINVAL;
    if (!kobj->sd)
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
             grp->name ? grp->name : "");
        return -EINVAL;
    }
    kuid_t uid;
    kgid_t gid;
    kobject_owner_ids(kobj, &uid, &gid);
    kernfs_node *dir = kobj->sd;
    if (grp->name) {
        if (update) {
            dir = kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr);
            if (!dir) {
                printk(KERN_WARNING "Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj),
                       grp->name);
                return -EINVAL;
            }
        } else {
            dir = kernfs_dir_create(kobj->sd, grp->name, 0755, uid, gid, kobj, nullptr);
            if (IS_ERR(dir)) {
                if (PTR_ERR(dir) == -EEXIST)
                    sysfs_dup_warn(kobj->sd, grp->name);
                return PTR_ERR(dir);
            }
            // The created directory's first reference belongs to the tree. Taking another makes
            // all three ways of obtaining dir end with one reference to drop.
            kernfs_get(dir);
        }
    } else {
        kernfs_get(dir);
    }
    int err = add_group_files(dir, kobj, uid, gid, grp, update);
    // Only a named group has a directory of its own to take away; an unnamed group works in the
    // object's directory, which must stay.
    if (err && grp->name)
        kernfs_node_remove(dir);
    kernfs_put(dir);
    return err;
}

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return sysfs_group_build(kobj, false, grp); }

int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return sysfs_group_build(kobj, true, grp); }

void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kobj->sd;
    kernfs_node *dir = parent;
    if (!parent)
        return;
    if (grp->name) {
        dir = kernfs_find_and_get_ns(parent, grp->name, nullptr);
        if (!dir) {
            printk(KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
            return;
        }
    } else {
        kernfs_get(dir);
    }
    remove_group_files(dir, grp);
    if (grp->name)
        kernfs_node_remove(dir);
    kernfs_put(dir);
}

int sysfs_create_groups(kobject *kobj, const attribute_group *const *groups)
{
    for (int i = 0; groups && groups[i]; i++) {
        int err = sysfs_create_group(kobj, groups[i]);
        if (err) {
            // The failing group has cleaned up after itself, so the undo starts one before it: if
            // groups[2] fails, 1 and then 0 are removed.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return err;
        }
    }
    return 0;
}

void sysfs_remove_groups(kobject *kobj, const attribute_group *const *groups)
{
    for (int i = 0; groups && groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

static int sysfs_group_change_owner(kobject *kobj, const attribute_group *grp, kuid_t uid, kgid_t gid)
{
    kernfs_node *dir = grp->name ? kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr) : kobj->sd;
    if (!dir)
        return -ENOENT;
    // The lookup returns a counted node but kobj->sd is merely borrowed, so the unnamed case takes
    // a reference to balance the final put.
    if (!grp->name)
        kernfs_get(dir);
    int err = sysfs_node_owner_set(dir, uid, gid);
    for (int i = 0; !err && grp->attrs && grp->attrs[i]; i++) {
        kernfs_node *kn = kernfs_find_and_get_ns(dir, grp->attrs[i]->name, nullptr);
        // An attribute without a file gives -ENOENT and ends the walk; owners already set remain.
        err = kn ? sysfs_node_owner_set(kn, uid, gid) : -ENOENT;
        kernfs_put(kn);
    }
    for (int i = 0; !err && grp->bin_attrs && grp->bin_attrs[i]; i++) {
        kernfs_node *kn = kernfs_find_and_get_ns(dir, grp->bin_attrs[i]->attr.name, nullptr);
        err = kn ? sysfs_node_owner_set(kn, uid, gid) : -ENOENT;
        kernfs_put(kn);
    }
    kernfs_put(dir);
    return err;
}

int sysfs_groups_change_owner(kobject *kobj, const attribute_group *const *groups, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    int err = 0;
    for (int i = 0; groups && groups[i] && !err; i++)
        err = sysfs_group_change_owner(kobj, groups[i], uid, gid);
    return err;
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kernfs_node *dir = kobj->sd;
    if (group) {
        dir = kernfs_find_and_get_ns(kobj->sd, group, nullptr);
        if (!dir)
            return -ENOENT;
    } else {
        kernfs_get(dir);
    }
    kuid_t uid;
    kgid_t gid;
    kobject_owner_ids(kobj, &uid, &gid);
    // The attribute's own mode is used as it is, with neither a visibility callback nor
    // checked_mode applied.
    int err = sysfs_attr_file_add(dir, attr, false, attr->mode, uid, gid, nullptr);
    kernfs_put(dir);
    return err;
}
