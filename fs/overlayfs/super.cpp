// Overlay mount set-up: the work and index directories below work_base.
#include "ovl_entry.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/xattr.h>
#include <morvu/init.h>
#include <morvu/slab.h>

static bool ovl_acl_removed(int err) { return !err || err == -ENODATA || err == -EOPNOTSUPP; }

dentry *ovl_make_work_subdir(ovl_super_info *ofs, const char *name, bool persistent)
{
    inode *dir = d_inode(ofs->work_base);
    mount *mnt = ofs->layers[0].private_mnt;
    bool retried = false;
    dentry *work;
    int err;

    inode_lock(dir);
again:
    work = lookup_one_len(name, ofs->work_base, (int)strlen(name));
    if (IS_ERR(work)) {
        err = (int)PTR_ERR(work);
        work = nullptr;
        goto fail;
    }
    if (work->d_inode) {
        if (persistent)
            goto out;
        err = -EEXIST;
        if (retried)
            goto fail;
        // Left from an earlier mount: empty it and start afresh.
        retried = true;
        err = ovl_clean_work_entry(dir, mnt, work, 0);
        dput(work);
        work = nullptr;
        if (err == -EINVAL) {
            inode_unlock(dir);
            return ERR_PTR<dentry>(err);
        }
        goto again;
    }
    {
        ovl_create_attrs attr = {0, S_IFDIR, nullptr, nullptr};
        work = ovl_create_in(dir, work, &attr);
        if (IS_ERR(work)) {
            err = (int)PTR_ERR(work);
            work = nullptr;
            goto fail;
        }
    }
    // Inherited ACLs would give the directory permissions again.
    err = vfs_removexattr(work, "system.posix_acl_default");
    if (!ovl_acl_removed(err))
        goto fail;
    err = vfs_removexattr(work, "system.posix_acl_access");
    if (!ovl_acl_removed(err))
        goto fail;
    {
        iattr attr = {};
        attr.ia_valid = CHG_MODE;
        attr.ia_mode = S_IFDIR;
        inode_lock(d_inode(work));
        err = notify_change(work, &attr, nullptr);
        inode_unlock(d_inode(work));
        if (err)
            goto fail;
    }
out:
    inode_unlock(dir);
    return work;
fail:
    if (work)
        dput(work);
    inode_unlock(dir);
    pr_warn("overlayfs: failed to create directory %s/%s (errno: %i); mounting read-only\n", ofs->opts.work_spec,
            name, -err);
    return nullptr;
}

int ovl_in_use_report(bool index_on, const char *name)
{
    if (index_on) {
        pr_err("overlayfs: %s is in-use as upperdir/workdir of another mount, mount with '-o index=off' to "
               "override exclusive upperdir protection.\n",
               name);
        return -EBUSY;
    }
    pr_warn("overlayfs: %s is in-use as upperdir/workdir of another mount, accessing files from both mounts will "
            "result in undefined behavior.\n",
            name);
    return 0;
}

extern fs_type ovl_fs_type;

static void ovl_inode_init_once(void *p) { inode_init_once(&static_cast<ovl_inode *>(p)->base_inode); }

int ovl_module_init()
{
    ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(ovl_inode), 0,
                                         KMC_RECLAIM_ACCOUNT | KMC_SPREAD | KMC_ACCOUNT, ovl_inode_init_once);
    return ovl_inode_cachep ? register_filesystem(&ovl_fs_type) : -ENOMEM;
}
device_startup_call(ovl_module_init);

// Mounting: the option text as one string, layers from it, the root from
// the layer roots. Copy-up is not here yet, so every mount is read-only.
#include <morvu/fs_context.h>
#include <morvu/mount.h>
#include <morvu/path.h>
#include <morvu/mm_util.h>
#include <morvu/statfs.h>
#include <morvu/cred.h>


static void ovl_free_fs(ovl_super_info *ofs)
{
    for (u32 i = 0; i < ofs->layer_count; i++) {
        if (ofs->layers[i].root_trap)
            iput(ofs->layers[i].root_trap);
        if (ofs->layers[i].private_mnt)
            mntput(ofs->layers[i].private_mnt);
    }
    kfree(ofs->layers);
    if (ofs->mounter_cred)
        put_cred(ofs->mounter_cred);
    ovl_options_free(&ofs->opts);
    kfree(ofs);
}

static int ovl_statfs(dentry *d, kstatfs *buf)
{
    path real;
    ovl_real_path(d->d_sb->s_root, &real);
    int err = vfs_statfs(&real, buf);
    if (!err) {
        buf->f_namelen = OVL_FS(d->d_sb)->name_max;
        buf->f_type = OVERLAY_STATFS_MAGIC;
    }
    return err;
}

// After the overlay's dentries and inodes are gone, and for a mount that
// failed half-way too: the layers' references go last.
static void ovl_kill_sb(super_block *sb)
{
    ovl_super_info *ofs = OVL_FS(sb);
    // The traps are inodes of this super block: they must go before it.
    for (u32 i = 0; ofs && i < ofs->layer_count; i++) {
        if (ofs->layers[i].root_trap)
            iput(ofs->layers[i].root_trap);
        ofs->layers[i].root_trap = nullptr;
    }
    kill_anon_super(sb);
    if (ofs)
        ovl_free_fs(ofs);
}

static const super_ops ovl_super_operations = {
    .alloc_inode = ovl_alloc_inode,
    .destroy_inode = ovl_destroy_inode,
    .free_inode = ovl_free_inode,
    .drop_inode = generic_delete_inode,
    .statfs = ovl_statfs,
};

// One layer directory by name: a directory, not itself an overlay deeper
// than the stack allows.
static int ovl_layer_path(const char *name, path *p, int *depth)
{
    int err = kern_path(name, walk_follow, p);
    if (err) {
        pr_err("overlayfs: failed to resolve '%s': %i\n", name, err);
        return err;
    }
    if (!d_is_dir(p->dentry)) {
        pr_err("overlayfs: '%s' not a directory\n", name);
        path_put(p);
        return -ENOTDIR;
    }
    if (p->dentry->d_sb->s_stack_depth > *depth)
        *depth = p->dentry->d_sb->s_stack_depth;
    return 0;
}

// Layer 0 is the upper (empty without one); the lowers follow, top first.
static int ovl_setup_layers(super_block *sb, ovl_super_info *ofs, ovl_dentry_info **root_oe, dentry **upper_root)
{
    char *lowers = kstrdup(ofs->opts.lower_spec, GFP_KERNEL);
    if (!lowers)
        return -ENOMEM;
    unsigned n = ovl_split_lowerdirs(lowers);
    int err = -EINVAL;
    int depth = 0;
    ovl_dentry_info *oe = nullptr;
    const char *name = lowers;
    if (n > OVL_MAX_STACK) {
        pr_err("overlayfs: too many lower directories, limit is %u\n", OVL_MAX_STACK);
        goto out;
    }
    err = -ENOMEM;
    ofs->layers = static_cast<ovl_stack_layer *>(kcalloc(n + 1, sizeof(ovl_stack_layer), GFP_KERNEL));
    oe = ovl_dentry_info_alloc(n);
    if (!ofs->layers || !oe)
        goto out;
    ofs->layer_count = 1;
    ofs->name_max = 255;
    if (ofs->opts.upper_spec) {
        path up;
        err = ovl_layer_path(ofs->opts.upper_spec, &up, &depth);
        if (err)
            goto out;
        ofs->layers[0].private_mnt = up.mnt;
        *upper_root = up.dentry;
        ofs->layers[0].root_trap = ovl_layer_trap_get(sb, up.dentry);
        if (IS_ERR(ofs->layers[0].root_trap)) {
            err = (int)PTR_ERR(ofs->layers[0].root_trap);
            ofs->layers[0].root_trap = nullptr;
            goto out;
        }
    }
    for (unsigned i = 0; i < n; i++, name += strlen(name) + 1) {
        path lp;
        err = ovl_layer_path(name, &lp, &depth);
        if (err)
            goto out;
        ovl_stack_layer *l = &ofs->layers[i + 1];
        l->private_mnt = lp.mnt;
        l->position = i + 1;
        ofs->layer_count = i + 2;
        oe->lowers[i].layer_ref = l;
        oe->lowers[i].real_dentry = lp.dentry;
        l->root_trap = ovl_layer_trap_get(sb, lp.dentry);
        if (IS_ERR(l->root_trap)) {
            err = (int)PTR_ERR(l->root_trap);
            l->root_trap = nullptr;
            if (err == -ELOOP)
                pr_err("overlayfs: lowerdir is in-use as another layer\n");
            goto out;
        }
    }
    err = -EINVAL;
    if (depth + 1 > OVL_MAX_STACKING_DEPTH) {
        pr_err("overlayfs: maximum fs stacking depth exceeded\n");
        goto out;
    }
    sb->s_stack_depth = depth + 1;
    err = 0;
out:
    kfree(lowers);
    *root_oe = oe; // the caller's either way: its lowers hold the references
    return err;
}

static void ovl_root_oe_put(ovl_dentry_info *oe)
{
    if (!oe)
        return;
    for (u32 i = 0; i < oe->lower_count; i++)
        if (oe->lowers[i].real_dentry)
            dput(oe->lowers[i].real_dentry);
    kfree(oe);
}

static int ovl_fill_super(super_block *sb, fs_context *fc)
{
    auto *ofs = static_cast<ovl_super_info *>(kzalloc(sizeof(ovl_super_info), GFP_KERNEL));
    if (!ofs)
        return -ENOMEM;
    int err = ovl_options_defaults(&ofs->opts);
    if (!err)
        err = ovl_parse_options(static_cast<char *>(fc->fs_private), &ofs->opts);
    if (err) {
        ovl_options_free(&ofs->opts);
        kfree(ofs);
        return err;
    }
    ofs->mounter_cred = get_cred(current_cred());
    sb->s_fs_info = ofs;
    sb->s_op = &ovl_super_operations;
    sb->s_magic = OVERLAY_STATFS_MAGIC;
    sb->s_time_gran = 1;
    sb->s_d_op = &ovl_dentry_operations;
    sb->s_flags |= SB_RDONLY;

    if (!ofs->opts.lower_spec || !ofs->opts.lower_spec[0]) {
        pr_err("overlayfs: missing 'lowerdir'\n");
        return -EINVAL;
    }
    if (ofs->opts.upper_spec && !ofs->opts.work_spec) {
        pr_err("overlayfs: missing 'workdir'\n");
        return -EINVAL;
    }
    ovl_dentry_info *oe = nullptr;
    dentry *upper_root = nullptr;
    err = ovl_setup_layers(sb, ofs, &oe, &upper_root);
    if (err) {
        ovl_root_oe_put(oe);
        if (upper_root)
            dput(upper_root);
        return err;
    }
    sb->s_maxbytes = oe->lowers[0].real_dentry->d_sb->s_maxbytes;
    inode *root_inode = ovl_get_inode(sb, upper_root, oe->lowers, oe->lower_count);
    if (upper_root)
        dput(upper_root);
    if (IS_ERR(root_inode)) {
        ovl_root_oe_put(oe);
        return (int)PTR_ERR(root_inode);
    }
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) {
        ovl_root_oe_put(oe);
        return -ENOMEM;
    }
    sb->s_root->d_fsdata = oe;
    return 0;
}

static int ovl_get_tree(fs_context *fc) { return get_tree_nodev(fc, ovl_fill_super); }

static int ovl_parse_monolithic(fs_context *fc, void *data)
{
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
    if (!data)
        return 0;
    fc->fs_private = kstrdup(static_cast<const char *>(data), GFP_KERNEL);
    return fc->fs_private ? 0 : -ENOMEM;
}

static void ovl_context_free(fs_context *fc)
{
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
}

static const fs_context_ops ovl_context_ops = {
    .free = ovl_context_free,
    .parse_monolithic = ovl_parse_monolithic,
    .get_tree = ovl_get_tree,
};

static int ovl_init_fs_context(fs_context *fc)
{
    fc->ops = &ovl_context_ops;
    return 0;
}

constinit fs_type ovl_fs_type = {
    .name = "overlay",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ovl_init_fs_context,
    .kill_sb = ovl_kill_sb,
};

