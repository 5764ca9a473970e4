// The "sysfs" file-system type: kernfs mounts of the sysfs hierarchy, one
// super block per network name space.
#include "sysfs.h"
#include <morvu/errno.h>
#include <morvu/fs_context.h>
#include <morvu/kobject.h>
#include <morvu/slab.h>

static constexpr unsigned long sysfs_magic = 0x62656572;

static int sysfs_mount_get_tree(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(fc->fs_private);
    int err = kernfs_mount_get_tree(fc);
    if (err)
        return err;
    if (kfc->new_sb_created)
        fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
    return 0;
}

static void sysfs_mount_ctx_free(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(fc->fs_private);
    if (kfc->ns)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns);
    kernfs_mount_ctx_free(fc);
    kfree(kfc);
}

static constexpr fs_context_ops sysfs_context_ops = {
    .free = sysfs_mount_ctx_free,
    .get_tree = sysfs_mount_get_tree,
};

static int sysfs_mount_ctx_init(fs_context *fc)
{
    if (!(fc->sb_flags & SB_KERNMOUNT) && !kobj_ns_may_mount(KOBJ_NS_TYPE_NET))
        return -EPERM;
    auto *kfc = static_cast<kernfs_mount_ctx *>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_hierarchy;
    kfc->magic = sysfs_magic;
    fc->fs_private = kfc;
    fc->ops = &sysfs_context_ops;
    // The name space's owner would become the context's user name space;
    // only the initial name spaces exist, so the context stays as it is.
    if (kfc->ns)
        fc->global = true;
    return 0;
}

static void sysfs_super_kill(super_block *sb)
{
    void *ns = const_cast<void *>(kernfs_super_ns_tag(sb));
    kernfs_super_kill(sb);
    if (ns)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

constinit fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_mount_ctx_init,
    .kill_sb = sysfs_super_kill,
};

int sysfs_fs_register() { return register_filesystem(&sysfs_fs_type); }
