// Sysfs links from one object's directory to another object's.
#include "sysfs.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>

// Creates, removes, renames and re-owns links between objects' directories. The creating calls
// settle the directory, then meet here, where the target's directory is pinned under
// sysfs_target_lock so that it cannot go away before the link is made. Calls that work on an
// existing link look it up by name plus the tag from link_tag, since a tagged directory may hold
// one name several times. A null object mostly stands for the root of sysfs.
int sysfs_link_make(kernfs_node *parent, kobject *target, const char *name, bool warn)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;
    // The target may be leaving sysfs: read its directory and pin it at once.
    unsigned long flags;
    spin_lock_irqsave(&sysfs_target_lock, flags);
    kernfs_node *target_kn = target->sd;
    kernfs_get(target_kn);
    spin_unlock_irqrestore(&sysfs_target_lock, flags);
    if (!target_kn)
        return -ENOENT;
    kernfs_node *kn = kernfs_link_create(parent, name, target_kn);
    kernfs_put(target_kn);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_dup_warn(parent, name);
    return PTR_ERR(kn);
}

static int link_dir_of(kobject *kobj, kernfs_node **dir)
{
    *dir = kobj ? kobj->sd : sysfs_root_node;
    // An object that has no directory, or a root not yet set up, is reported as -EFAULT before a
    // link is attempted.
    return *dir ? 0 : -EFAULT;
}

int sysfs_link_create_in(kernfs_node *dir, kobject *target, const char *name)
{
    return sysfs_link_make(dir, target, name, true);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    kernfs_node *dir;
    int err = link_dir_of(kobj, &dir);
    return err ? err : sysfs_link_make(dir, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
    kernfs_node *dir;
    int err = link_dir_of(kobj, &dir);
    return err ? err : sysfs_link_make(dir, target, name, false);
}

// Looks the name up without a tag, so a link in a tagged directory has to be removed by
// sysfs_link_delete, which knows the target.
void sysfs_remove_link(kobject *kobj, const char *name)
{
    kernfs_node *dir = kobj ? kobj->sd : sysfs_root_node;
    (void)kernfs_child_remove(dir, name, nullptr);
}

// A tagged directory names its links by their targets' tags.
static const void *link_tag(kernfs_node *dir, kobject *target)
{
    const void *ns = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&sysfs_target_lock, flags);
    // The lock keeps target->sd from changing between the test and the read of its tag. An
    // untagged directory always gives a null tag.
    if ((dir->flags & KNODE_NS) && target->sd)
        ns = target->sd->ns;
    spin_unlock_irqrestore(&sysfs_target_lock, flags);
    return ns;
}

void sysfs_link_delete(kobject *kobj, kobject *target, const char *name)
{
    if (!kobj->sd)
        return;
    (void)kernfs_child_remove(kobj->sd, name, link_tag(kobj->sd, target));
}

int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns)
{
    kernfs_node *dir = kobj ? kobj->sd : sysfs_root_node;
    if (!dir)
        return -ENOENT;
    kernfs_node *kn = kernfs_find_and_get_ns(dir, old_name, link_tag(dir, target));
    if (!kn)
        return -ENOENT;
    int ret = -EINVAL;
    // A name can belong to a file or to another object's link, so the type and the target are both
    // checked; a mismatch gives -EINVAL and changes nothing.
    if (kernfs_type(kn) == KNODE_LINK && kn->link.target->priv == target)
        ret = kernfs_node_rename(kn, dir, new_name, new_ns);
    kernfs_put(kn);
    return ret;
}

int sysfs_link_change_owner(kobject *kobj, kobject *target, const char *name, kuid_t uid, kgid_t gid)
{
    if (!name || !kobj->state_in_sysfs || !target->state_in_sysfs)
        return -EINVAL;
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, name, link_tag(kobj->sd, target));
    if (!kn)
        return -ENOENT;
    int ret = -EINVAL;
    if (kernfs_type(kn) == KNODE_LINK && kn->link.target == target->sd)
        ret = sysfs_node_owner_set(kn, uid, gid);
    kernfs_put(kn);
    return ret;
}
