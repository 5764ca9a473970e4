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

// Mounts the overlay and takes it down again. The module start registers the file-system type,
// whose context keeps the option text; ovl_fill_super parses it, clones a private mount for each
// layer, prepares the work and index directories, checks for overlaps and builds the root. Options
// are switched off along the way when a layer cannot support them, so later steps must read the
// current value. State hangs on one ovl_super_info; once that is in s_fs_info, a failed mount
// leaves its release to ovl_kill_sb. Without an upper layer or a work directory the mount becomes
// read-only.
static bool ovl_acl_removed(int err) { return !err || err == -ENODATA || err == -EOPNOTSUPP; }

// Returns a referenced directory, null or an error pointer. Null is the soft failure: the callers
// go on and the mount ends up read-only. An error pointer, returned only when cleaning gives
// -EINVAL, fails the mount. With persistent set an existing directory is kept with its content, as
// the index needs; otherwise it is cleared and made anew. The caller must already hold write
// access to the upper mount.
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
        // The fail path drops any non-null work, so an error pointer must not reach it.
        work = nullptr;
        goto fail;
    }
    if (work->d_inode) {
        if (persistent)
            goto out;
        err = -EEXIST;
        // The name exists again after one cleaning, so another round would not help; -EEXIST ends
        // the loop.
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
        // The mode holds the file type and no permission bits, so nothing can enter the directory
        // by ordinary permissions. notify_change needs the lock of the directory itself, which is
        // separate from the parent lock held throughout.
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

// Decides whether a directory that is already marked in use stops the mount. With the index on it
// does, with -EBUSY; with it off the result is 0 and the caller continues without holding the mark
// itself.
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

// Declared ahead because ovl_module_init registers it, while its callbacks are defined further
// down.
extern fs_type ovl_fs_type;

// A slab constructor runs when an object's memory is first set up, not at each allocation, so an
// inode must go back to the cache in its initialised state.
static void ovl_inode_init_once(void *p) { inode_init_once(&static_cast<ovl_inode *>(p)->base_inode); }

// Requests handed to real files that complete later.
kmem_cache *ovl_aio_request_cachep;

void ovl_aio_cache_destroy()
{
    kmem_cache_destroy(ovl_aio_request_cachep);
    ovl_aio_request_cachep = nullptr;
}

int ovl_module_init()
{
    ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(ovl_inode), 0,
                                         KMC_RECLAIM_ACCOUNT | KMC_SPREAD | KMC_ACCOUNT, ovl_inode_init_once);
    if (!ovl_inode_cachep)
        return -ENOMEM;
    ovl_aio_request_cachep = kmem_cache_create("ovl_aio_req", ovl_aio_req_size, 0, KMC_HWCACHE_ALIGN, nullptr);
    // Registration comes last: once it succeeds a mount may start at any moment and needs both
    // caches.
    int err = ovl_aio_request_cachep ? register_filesystem(&ovl_fs_type) : -ENOMEM;
    // One clean-up serves a failed second cache and a failed registration; the pointers are
    // cleared so that none is left dangling.
    if (err) {
        ovl_aio_cache_destroy();
        kmem_cache_destroy(ovl_inode_cachep);
        ovl_inode_cachep = nullptr;
    }
    return err;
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
#include <morvu/file_open.h>


// Frees everything the mount gathered and copes with a set-up that stopped early, which is why
// each member is tested first. ovl_kill_sb has already put and cleared the root traps when it
// calls this.
static void ovl_free_fs(ovl_super_info *ofs)
{
    if (ofs->shared_whiteout)
        dput(ofs->shared_whiteout);
    if (ofs->index_dir)
        dput(ofs->index_dir);
    if (ofs->work_dir)
        dput(ofs->work_dir);
    if (ofs->work_base) {
        // The mark sits on this directory, so it is released while the reference is still held. It
        // is released only if this mount took it; otherwise it belongs to another mount.
        if (ofs->work_in_use_held)
            ovl_in_use_release(ofs->work_base);
        dput(ofs->work_base);
    }
    // The upper root is reached through its private mount, so this must come before the loop that
    // puts the mounts.
    if (ofs->upper_in_use_held && ofs->layer_count && ofs->layers[0].private_mnt)
        ovl_in_use_release(ofs->layers[0].private_mnt->mnt_root);
    for (u32 i = 0; i < ofs->layer_count; i++) {
        if (ofs->layers[i].root_trap)
            iput(ofs->layers[i].root_trap);
        if (ofs->layers[i].private_mnt)
            mntput(ofs->layers[i].private_mnt);
    }
    kfree(ofs->layers);
    // Every counted entry owns an anonymous device, because fs_count is raised only after the
    // device was obtained.
    for (u32 i = 0; ofs->fs_table && i < ofs->fs_count; i++)
        free_anon_bdev(ofs->fs_table[i].anon_dev);
    kfree(ofs->fs_table);
    if (ofs->mounter_cred)
        put_cred(ofs->mounter_cred);
    ovl_options_free(&ofs->opts);
    kfree(ofs);
}

// Reports the numbers of the real directory behind the overlay root, then replaces the name limit
// with the largest one found among the layers and the type with the overlay's own.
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
    if (ofs) {
        // The traps of the work and index directories are inodes of this super block as well, so
        // they are put here and not in ovl_free_fs, which runs after kill_anon_super.
        inode **traps[] = {&ofs->work_base_trap, &ofs->work_dir_trap, &ofs->index_dir_trap};
        for (inode **t : traps) {
            if (*t)
                iput(*t);
            *t = nullptr;
        }
    }
    // The overlay's own dentries and inodes go here and may still use the layers, so ofs has to
    // outlive this call.
    kill_anon_super(sb);
    if (ofs)
        ovl_free_fs(ofs);
}

static int ovl_show_options(seq_file *m, dentry *root);

// Flushes the upper file system only. The state from ovl_volatile_sync_state decides: negative is
// a failure, zero means there is nothing to sync, and a positive value goes on to the upper,
// provided the caller waits and an upper exists.
static int ovl_sync_fs(super_block *sb, int wait)
{
    ovl_super_info *ofs = OVL_FS(sb);
    int ret = ovl_volatile_sync_state(ofs);
    if (ret < 0) {
        // Recorded in the super block as well, since syncfs learns of write-back errors from
        // s_wb_err and not from this return value.
        errseq_set(&sb->s_wb_err, -EIO);
        return -EIO;
    }
    mount *upper = ofs->layers[0].private_mnt;
    if (!ret || !wait || !upper)
        return 0;
    super_block *usb = upper->mnt_sb;
    // sync_filesystem expects the caller to hold s_umount of the super block it syncs.
    down_read(&usb->s_umount);
    ret = sync_filesystem(usb);
    up_read(&usb->s_umount);
    return ret;
}

static const super_ops ovl_super_operations = {
    .alloc_inode = ovl_alloc_inode,
    .destroy_inode = ovl_destroy_inode,
    .free_inode = ovl_free_inode,
    .drop_inode = generic_delete_inode,
    .sync_fs = ovl_sync_fs,
    .statfs = ovl_statfs,
    .show_options = ovl_show_options,
};

// One layer directory by name: a directory, not itself an overlay deeper
// than the stack allows.
static int ovl_layer_path(ovl_super_info *ofs, const char *name, path *p, int *depth, bool upper)
{
    if (!name[0]) {
        pr_err("overlayfs: empty lowerdir\n");
        return -EINVAL;
    }
    // From here p holds references. They are put below on any error, so the caller owns the path
    // only when the result is 0.
    int err = kern_path(name, walk_follow, p);
    if (err) {
        pr_err("overlayfs: failed to resolve '%s': %i\n", name, err);
        return err;
    }
    err = -EINVAL;
    if (ovl_dentry_unsupported(p->dentry)) {
        pr_err("overlayfs: filesystem on '%s' not supported\n", name);
    } else if (!d_is_dir(p->dentry)) {
        pr_err("overlayfs: '%s' not a directory\n", name);
        err = -ENOTDIR;
    } else if (upper && (p->dentry->d_flags & DF_OP_REAL)) {
        pr_err("overlayfs: filesystem on '%s' not supported as upperdir\n", name);
    } else {
        // Keeps the largest name limit of all layers for ovl_statfs: layers with 143 and 255 give
        // 255.
        kstatfs st = {};
        err = vfs_statfs(p, &st);
        if (err)
            pr_err("overlayfs: statfs failed on '%s'\n", name);
        else if (st.f_namelen > ofs->name_max)
            ofs->name_max = st.f_namelen;
    }
    if (err) {
        path_put(p);
        return err;
    }
    // Collects the deepest stacking among the layers; ovl_setup_layers adds one for this overlay
    // and compares the sum with the limit.
    if (p->dentry->d_sb->s_stack_depth > *depth)
        *depth = p->dentry->d_sb->s_stack_depth;
    return 0;
}

static bool ovl_uuid_is_null(const u8 uuid[16])
{
    for (int i = 0; i < 16; i++)
        if (uuid[i])
            return false;
    return true;
}

// The file-system entry of a lower layer: one per real super block, with
// its own anonymous device, and a UUID that handles can name it by.
static int ovl_layer_fs_entry(ovl_super_info *ofs, ovl_stack_layer *l, dentry *root)
{
    super_block *sb = root->d_sb;
    // Layers on one super block share an entry. The search includes entry 0, so a lower on the
    // upper's file system finds it there and marks it as having a lower too.
    for (u32 i = 0; i < ofs->fs_count; i++) {
        if (ofs->fs_table[i].real_sb == sb) {
            l->fs_index = (int)i;
            l->fs_entry = &ofs->fs_table[i];
            l->fs_entry->has_lower = true;
            return 0;
        }
    }
    bool unusable = false;
    // UUIDs matter only where handles of lower objects are stored or exported, so a mount with
    // neither an upper layer nor NFS export skips the test.
    if (ofs->opts.upper_spec || ofs->opts.nfs_export_on) {
        // A null UUID is refused at once only while the index, metacopy and xino are all off.
        // Otherwise the loop below accepts the first such file system and objects when a second
        // one has the same UUID.
        if (!ofs->opts.index_on && !ofs->opts.metacopy_on && ofs->opts.xino == OVL_XINO_OFF &&
            ovl_uuid_is_null(sb->s_uuid)) {
            unusable = true;
        } else {
            for (u32 i = 0; i < ofs->fs_count; i++) {
                // has_lower is tested first for a reason: without an upper layer entry 0 has no
                // real super block to compare. On a match both file systems become unusable, since
                // the UUID no longer tells them apart.
                if (ofs->fs_table[i].has_lower && !memcmp(ofs->fs_table[i].real_sb->s_uuid, sb->s_uuid, 16)) {
                    ofs->fs_table[i].uuid_unusable = true;
                    unusable = true;
                }
            }
        }
    }
    // Turning the options off affects the whole mount, including layers already set up, and
    // ovl_setup_work and ovl_fill_super later act on the new values.
    if (unusable && (ofs->opts.index_on || ofs->opts.nfs_export_on)) {
        ofs->opts.index_on = false;
        ofs->opts.nfs_export_on = false;
        pr_warn("overlayfs: %s uuid detected in lower fs '%pd2', falling back to index=off,nfs_export=off.\n",
                ovl_uuid_is_null(sb->s_uuid) ? "null" : "conflicting", root);
    }
    ovl_layer_fs *e = &ofs->fs_table[ofs->fs_count];
    int err = get_anon_bdev(&e->anon_dev);
    if (err) {
        pr_err("overlayfs: failed to get anonymous bdev for lowerpath\n");
        return err;
    }
    e->real_sb = sb;
    e->uuid_unusable = unusable;
    e->has_lower = true;
    // Counted only now that the device exists, because ovl_free_fs releases the device of every
    // counted entry.
    l->fs_index = (int)ofs->fs_count++;
    l->fs_entry = e;
    return 0;
}

// Layer 0 is the upper (empty without one); the lowers follow, top first.
static int ovl_setup_layers(super_block *sb, ovl_super_info *ofs, ovl_dentry_info **root_oe, dentry **upper_root)
{
    // A copy, because splitting cuts the text into consecutive strings while the original is still
    // needed to show the mount options.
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
    if (!ofs->opts.upper_spec && n == 1) {
        pr_err("overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n");
        goto out;
    }
    err = -ENOMEM;
    // One slot more than there are lowers, since slot 0 belongs to the upper: three lowers use
    // slots 1 to 3.
    ofs->layers = static_cast<ovl_stack_layer *>(kcalloc(n + 1, sizeof(ovl_stack_layer), GFP_KERNEL));
    oe = ovl_dentry_info_alloc(n);
    if (!ofs->layers || !oe)
        goto out;
    ofs->fs_table = static_cast<ovl_layer_fs *>(kcalloc(n + 1, sizeof(ovl_layer_fs), GFP_KERNEL));
    if (!ofs->fs_table)
        goto out;
    // Entry 0 is the upper's (or unused without one).
    err = get_anon_bdev(&ofs->fs_table[0].anon_dev);
    if (err) {
        pr_err("overlayfs: failed to get anonymous bdev for upper fs\n");
        goto out;
    }
    // Entry 0 counts even without an upper, and ovl_fill_super subtracts it again. Two lowers on
    // one file system and no upper give 2, less 1 is 1, which selects the real inode numbers.
    ofs->fs_count = 1;
    ofs->layer_count = 1;
    ofs->name_max = 0;
    if (ofs->opts.upper_spec) {
        path up;
        char *uname = kstrdup(ofs->opts.upper_spec, GFP_KERNEL);
        err = -ENOMEM;
        if (!uname)
            goto out;
        ovl_unescape(uname);
        err = ovl_layer_path(ofs, uname, &up, &depth, true);
        kfree(uname);
        if (err)
            goto out;
        // Tested on the file system itself, not on the mount: copies and whiteouts would have
        // nowhere to go.
        if (sb_rdonly(up.dentry->d_sb)) {
            pr_err("overlayfs: upper fs is r/o, try multi-lower layers mount\n");
            path_put(&up);
            err = -EINVAL;
            goto out;
        }
        mount *clone = clone_private_mount(&up);
        if (IS_ERR(clone)) {
            pr_err("overlayfs: failed to clone upperpath\n");
            err = (int)PTR_ERR(clone);
            path_put(&up);
            goto out;
        }
        // The clone starts with the flags of the mount it was made from; the access-time settings
        // of that mount are not to govern the upper layer.
        clone->mnt_flags &= ~(MNTF_NOATIME | MNTF_NODIRATIME | MNTF_RELATIME);
        // Only the mount half of the path is dropped. The dentry reference moves to *upper_root,
        // which ovl_fill_super puts on success and on failure.
        mntput(up.mnt);
        ofs->layers[0].private_mnt = clone;
        ofs->layers[0].fs_entry = &ofs->fs_table[0];
        ofs->fs_table[0].real_sb = up.dentry->d_sb;
        *upper_root = up.dentry;
        // The trap is an overlay inode standing for this real directory. Asking for one twice for
        // the same directory gives -ELOOP, which is how a directory named in two roles is noticed.
        ofs->layers[0].root_trap = ovl_layer_trap_get(sb, up.dentry);
        if (IS_ERR(ofs->layers[0].root_trap)) {
            err = (int)PTR_ERR(ofs->layers[0].root_trap);
            ofs->layers[0].root_trap = nullptr;
            if (err == -ELOOP)
                pr_err("overlayfs: conflicting %s path\n", "upperdir");
            goto out;
        }
        // The flag records that this mount took the mark, so that ovl_free_fs does not release one
        // held by another mount.
        if (ovl_in_use_take(up.dentry)) {
            ofs->upper_in_use_held = true;
        } else {
            err = ovl_in_use_report(ofs->opts.index_on, "upperdir");
            if (err)
                goto out;
        }
    }
    // The split left the names one after another, each closed by a zero byte, so the next one
    // starts just past the end of the current one.
    for (unsigned i = 0; i < n; i++, name += strlen(name) + 1) {
        path lp;
        err = ovl_layer_path(ofs, name, &lp, &depth, false);
        if (err)
            goto out;
        // Index and export both find lower objects through file handles, so one layer without them
        // turns both off for the whole mount. A mount without an upper and without export does not
        // depend on them and is left alone.
        if (!ovl_handle_support(lp.dentry->d_sb) &&
            (ofs->opts.nfs_export_on || (ofs->opts.index_on && ofs->opts.upper_spec))) {
            pr_warn("overlayfs: fs on '%s' does not support file handles, falling back to "
                    "index=off,nfs_export=off.\n",
                    name);
            ofs->opts.index_on = false;
            ofs->opts.nfs_export_on = false;
        }
        ovl_stack_layer *l = &ofs->layers[i + 1];
        mount *clone = clone_private_mount(&lp);
        if (IS_ERR(clone)) {
            pr_err("overlayfs: failed to clone lowerpath\n");
            err = (int)PTR_ERR(clone);
            path_put(&lp);
            goto out;
        }
        // Changes through a lower layer fail instead of writing to it.
        clone->mnt_flags |= MNTF_READONLY | MNTF_NOATIME;
        mntput(lp.mnt);
        l->private_mnt = clone;
        err = ovl_layer_fs_entry(ofs, l, lp.dentry);
        if (err)
            goto out;
        if (ovl_in_use_test(lp.dentry)) {
            err = ovl_in_use_report(ofs->opts.index_on, "lowerdir");
            if (err)
                goto out;
        }
        l->position = i + 1;
        ofs->layer_count = i + 2;
        oe->lowers[i].layer_ref = l;
        oe->lowers[i].real_dentry = lp.dentry;
        l->root_trap = ovl_layer_trap_get(sb, lp.dentry);
        if (IS_ERR(l->root_trap)) {
            err = (int)PTR_ERR(l->root_trap);
            l->root_trap = nullptr;
            if (err == -ELOOP)
                pr_err("overlayfs: conflicting %s path\n", "lowerdir");
            goto out;
        }
    }
    err = -EINVAL;
    // With plain disk file systems below, depth is 0 and this overlay gets 1; a layer that is
    // itself an overlay of depth 1 makes it 2.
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

// Drops the lower root references recorded in oe and then oe itself. It serves the failure paths
// up to the point where the root dentry takes oe over, so null and unfilled slots are accepted.
static void ovl_root_oe_put(ovl_dentry_info *oe)
{
    if (!oe)
        return;
    for (u32 i = 0; i < oe->lower_count; i++)
        if (oe->lowers[i].real_dentry)
            dput(oe->lowers[i].real_dentry);
    kfree(oe);
}

// The work directory below workdir= and what the upper can do.
static int ovl_trap_or_report(super_block *sb, dentry *d, inode **trap, const char *name)
{
    // On failure *trap stays as it was, so the error pointer never reaches the clean-up, which
    // would put it as an inode.
    inode *t = ovl_layer_trap_get(sb, d);
    if (IS_ERR(t)) {
        if (PTR_ERR(t) == -ELOOP)
            pr_err("overlayfs: conflicting %s path\n", name);
        return (int)PTR_ERR(t);
    }
    *trap = t;
    return 0;
}

// Whether the upper renames with a whiteout left behind: 1, 0 (-EINVAL
// from the rename), or another error.
static int ovl_probe_rename_whiteout(ovl_super_info *ofs)
{
    dentry *workdir = ofs->work_dir;
    inode *wdir = d_inode(workdir);
    inode_lock(wdir);
    ovl_create_attrs attr = {0, S_IFREG, nullptr, nullptr};
    dentry *temp = ovl_create_work_temp(workdir, &attr);
    int err = IS_ERR(temp) ? (int)PTR_ERR(temp) : 0;
    if (err)
        goto out;
    {
        // The rename moves temp's dentry to the new name: keep the old one.
        char old_name[20];
        (void)strscpy(old_name, reinterpret_cast<const char *>(temp->d_name.name), sizeof(old_name));
        dentry *dest = ovl_lookup_work_name(workdir);
        err = IS_ERR(dest) ? (int)PTR_ERR(dest) : 0;
        if (!err) {
            // The rename should move temp to the free name and leave a whiteout under the old one.
            rename_request rd = {wdir, temp, wdir, dest, nullptr, rename_whiteout};
            err = vfs_rename(&rd);
            dput(dest);
            if (!err) {
                dentry *old = lookup_one_len(old_name, workdir, (int)strlen(old_name));
                err = IS_ERR(old) ? (int)PTR_ERR(old) : 0;
                if (!err) {
                    // Success of the rename is not enough: the old name is looked up again, and 1
                    // is given only if a whiteout really stands there.
                    err = ovl_is_whiteout_node(old) ? 1 : 0;
                    if (old->d_inode)
                        (void)ovl_remove_real(wdir, old);
                    dput(old);
                }
            } else if (err == -EINVAL) {
                err = 0;
            }
        }
        // After a successful rename temp stands for the new name, otherwise for the old one;
        // either way this removes the probe file. A failed removal is ignored, as it says nothing
        // about the feature.
        if (temp->d_inode)
            (void)ovl_remove_real(wdir, temp);
        dput(temp);
    }
out:
    inode_unlock(wdir);
    return err;
}

// A volatile mount leaves work/incompat/volatile/dirty: a later mount of
// the same directories refuses the unsynced state.
static int ovl_make_volatile_dirty(ovl_super_info *ofs)
{
    static const char *const names[] = {"work", "incompat", "volatile", "dirty"};
    // One reference travels down the path: each round takes the child and drops its parent. After
    // a failure d is null, so the final dput is skipped.
    dentry *d = dentry_get(ofs->work_base);
    int err = 0;
    for (unsigned i = 0; i < 4 && !err; i++) {
        inode *dir = d_inode(d);
        inode_lock(dir);
        dentry *next = lookup_one_len(names[i], d, (int)strlen(names[i]));
        if (!IS_ERR(next) && !next->d_inode) {
            // The first three names are directories and the fourth is an empty regular file.
            // Entries that already exist, such as the fresh "work", are used as found.
            ovl_create_attrs attr = {0, (u16)(i < 3 ? S_IFDIR : S_IFREG), nullptr, nullptr};
            next = ovl_create_in(dir, next, &attr);
        }
        inode_unlock(dir);
        dput(d);
        d = nullptr;
        if (IS_ERR(next))
            err = (int)PTR_ERR(next);
        else
            d = next;
    }
    if (d)
        dput(d);
    if (err)
        pr_err("overlayfs: Failed to create volatile/dirty file.\n");
    return err;
}

// Finds out what the upper can do and lowers the options to match. A result of 0 does not promise
// a work directory: if it could not be made, work_dir stays null and ovl_fill_super turns the
// mount read-only. What was stored in ofs before an error is released later by ovl_kill_sb.
static int ovl_setup_work(super_block *sb, ovl_super_info *ofs, dentry *upper_root)
{
    bool features_missing = false;
    char *name = kstrdup(ofs->opts.work_spec, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    ovl_unescape(name);
    path wp;
    int err = kern_path(name, walk_follow, &wp);
    kfree(name);
    if (err) {
        pr_err("overlayfs: failed to resolve '%s': %i\n", ofs->opts.work_spec, err);
        return err;
    }
    mount *upper_mnt = ofs->layers[0].private_mnt;
    // Files are built in the work directory and then renamed into the upper, and a rename cannot
    // cross file systems.
    if (wp.mnt->mnt_sb != upper_mnt->mnt_sb || !d_is_dir(wp.dentry)) {
        pr_err("overlayfs: workdir and upperdir must reside under the same mount\n");
        path_put(&wp);
        return -EINVAL;
    }
    // Neither may contain the other: /d/up with /d/up/w is refused, while the siblings /d/up and
    // /d/w pass. Otherwise clearing the work directory could reach files of the upper layer, or
    // the work files would show up in the overlay.
    if (wp.dentry == upper_root || is_subdir(wp.dentry, upper_root) || is_subdir(upper_root, wp.dentry)) {
        pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
        path_put(&wp);
        return -EINVAL;
    }
    ofs->work_base = dentry_get(wp.dentry);
    path_put(&wp);
    if (ovl_in_use_take(ofs->work_base)) {
        ofs->work_in_use_held = true;
    } else {
        err = ovl_in_use_report(ofs->opts.index_on, "workdir");
        if (err)
            return err;
    }
    err = ovl_trap_or_report(sb, ofs->work_base, &ofs->work_base_trap, "workdir");
    if (err)
        return err;
    // Held over all the probes below, since they write. The two early returns drop it by hand;
    // every later exit goes through out.
    err = mnt_want_write(upper_mnt);
    if (err)
        return err;
    dentry *work = ovl_make_work_subdir(ofs, "work", false);
    if (IS_ERR(work)) {
        mnt_drop_write(upper_mnt);
        return (int)PTR_ERR(work);
    }
    if (!work) {
        mnt_drop_write(upper_mnt);
        return 0;
    }
    ofs->work_dir = work;
    err = ovl_trap_or_report(sb, work, &ofs->work_dir_trap, "workdir");
    if (err)
        goto out;
    // The base holds at least the new "work": its entry shows the types.
    {
        path wpath = {upper_mnt, ofs->work_base};
        err = ovl_probe_dtype(&wpath);
    }
    if (err < 0)
        goto out;
    // The probe gives 0 when directory entries carry no type. That is only a warning here, but it
    // counts against a remote upper further down.
    features_missing = !err;
    if (!err)
        pr_warn("overlayfs: upper fs needs to support d_type.\n");
    {
        // An unnamed file that vanishes with its last reference, so the probe leaves nothing to
        // clean up.
        dentry *tmp = vfs_tmpfile(work, S_IFREG, 0);
        ofs->has_tmpfile = !IS_ERR(tmp);
        if (!IS_ERR(tmp))
            dput(tmp);
        else
            pr_warn("overlayfs: upper fs does not support tmpfile.\n");
    }
    {
        int rw = ovl_probe_rename_whiteout(ofs);
        if (rw < 0) {
            err = rw;
            goto out;
        }
        if (!rw) {
            features_missing = true;
            pr_warn("overlayfs: upper fs does not support RENAME_WHITEOUT.\n");
        }
    }
    // Tries a harmless value on the new directory and removes it again. Index and metacopy keep
    // their records in extended attributes, so they go off when this fails.
    err = vfs_setxattr(work, ovl_attr_names[OVL_ATTR_OPAQUE], "0", 1, 0);
    if (err) {
        ofs->no_xattr = true;
        ofs->opts.index_on = false;
        ofs->opts.metacopy_on = false;
        features_missing = true;
        pr_warn("overlayfs: upper fs does not support xattr, falling back to index=off and metacopy=off.\n");
    } else {
        (void)vfs_removexattr(work, ovl_attr_names[OVL_ATTR_OPAQUE]);
    }
    // A remote upper cannot do without any of them.
    if (features_missing && work->d_op && (work->d_op->d_revalidate || work->d_op->d_weak_revalidate)) {
        pr_err("overlayfs: upper fs missing required features.\n");
        err = -EINVAL;
        goto out;
    }
    if (ofs->opts.is_volatile) {
        err = ovl_make_volatile_dirty(ofs);
        if (err)
            goto out;
    }
    if (ofs->opts.index_on && !ovl_handle_support(work->d_sb)) {
        ofs->opts.index_on = false;
        pr_warn("overlayfs: upper fs does not support file handles, falling back to index=off.\n");
    }
    // Must follow the handle test and the attribute probe, as either may just have turned the
    // index off.
    if (ofs->opts.nfs_export_on && !ofs->opts.index_on) {
        pr_warn("overlayfs: NFS export requires \"index=on\", falling back to nfs_export=off.\n");
        ofs->opts.nfs_export_on = false;
    }
    ofs->whiteout_sharing = true;
    // A failed attribute probe leaves its error in err although the mount goes on, so it is
    // cleared here.
    err = 0;
out:
    mnt_drop_write(upper_mnt);
    return err;
}

static int ovl_show_options(seq_file *m, dentry *root)
{
    ovl_super_info *ofs = OVL_FS(root->d_sb);
    ovl_options_show(m, &ofs->opts, ofs->layers[0].private_mnt != nullptr, ofs->ino_mode);
    return 0;
}


// The index directory keeps hard links and exported objects together
// across copy-up; it serves as the work directory from then on.
static int ovl_setup_index(super_block *sb, ovl_super_info *ofs, dentry *upper_root, ovl_dentry_info *oe)
{
    mount *upper_mnt = ofs->layers[0].private_mnt;
    int err = mnt_want_write(upper_mnt);
    if (err)
        return err;
    // Ties the upper root to the topmost lower root. A mismatch fails the mount while the old work
    // directory is still in place.
    err = ovl_verify_set_fh(ofs, upper_root, OVL_ATTR_ORIGIN, oe->lowers[0].real_dentry, false, true);
    if (err) {
        pr_err("overlayfs: failed to verify upper root origin\n");
        goto out;
    }
    // The trap and reference of the plain work directory go before the index takes its role. If
    // the index cannot be made, work_dir stays null and a later remount to writable is refused as
    // well.
    if (ofs->work_dir_trap) {
        iput(ofs->work_dir_trap);
        ofs->work_dir_trap = nullptr;
    }
    dput(ofs->work_dir);
    ofs->work_dir = nullptr;
    {
        dentry *index = ovl_make_work_subdir(ofs, "index", true);
        if (IS_ERR(index)) {
            err = (int)PTR_ERR(index);
            goto warn;
        }
        // err is still 0 here, so the mount survives with a warning, and ovl_fill_super makes it
        // read-only because index_dir is missing.
        if (!index)
            goto warn;
        ofs->index_dir = index;
        ofs->work_dir = dentry_get(index);
    }
    err = ovl_trap_or_report(sb, ofs->index_dir, &ofs->index_dir_trap, "indexdir");
    if (err)
        goto out;
    // A mismatch in this attribute is only logged; the 'upper' attribute checked next decides
    // whether the mount fails.
    if (ovl_has_origin_attr(ofs->index_dir) &&
        ovl_verify_set_fh(ofs, ofs->index_dir, OVL_ATTR_ORIGIN, upper_root, true, false))
        pr_err("overlayfs: failed to verify index dir 'origin' xattr\n");
    err = ovl_verify_set_fh(ofs, ofs->index_dir, OVL_ATTR_UPPER, upper_root, true, true);
    if (err) {
        pr_err("overlayfs: failed to verify index dir 'upper' xattr\n");
        goto warn;
    }
    // Runs only after the index is known to belong to this upper, since entries are judged against
    // the layers of this mount.
    err = ovl_clean_index_dir(ofs);
    if (err)
        goto warn;
    goto out;
warn:
    pr_warn("overlayfs: try deleting index dir or mounting with '-o index=off' to disable inodes index.\n");
out:
    mnt_drop_write(upper_mnt);
    return err;
}

// No layer directory may lie below another one of this mount, nor below
// a directory another mount uses.
static int ovl_check_ancestry(super_block *sb, dentry *d, const char *name, bool is_lower)
{
    if (!d || IS_ROOT(d))
        return 0;
    int err = 0;
    dentry *next = dget_parent(d);
    for (;;) {
        // Traps are tested for lowers only. A lower inside another layer or the work directory
        // gives -ELOOP, whereas an upper or work directory inside a lower passes this test.
        if (is_lower && ovl_is_layer_trap(sb, next)) {
            pr_err("overlayfs: overlapping %s path\n", name);
            err = -ELOOP;
        } else if (ovl_in_use_test(next)) {
            err = ovl_in_use_report(OVL_FS(sb)->opts.index_on, name);
        }
        // With the index off ovl_in_use_report gives 0, so the walk goes on after a warning. The
        // root itself is tested too before the loop ends.
        if (err || IS_ROOT(next))
            break;
        dentry *parent = dget_parent(next);
        dput(next);
        next = parent;
    }
    dput(next);
    return err;
}

// Needs the traps and in-use marks left by ovl_setup_layers and ovl_setup_work, so it runs after
// both. work_base is null without an upper, which the ancestry walk accepts.
static int ovl_check_overlaps(super_block *sb, ovl_super_info *ofs, dentry *upper_root, ovl_dentry_info *oe)
{
    int err = ovl_check_ancestry(sb, upper_root, "upperdir", false);
    if (!err)
        err = ovl_check_ancestry(sb, ofs->work_base, "workdir", false);
    for (u32 i = 0; !err && i < oe->lower_count; i++)
        err = ovl_check_ancestry(sb, oe->lowers[i].real_dentry, "lowerdir", true);
    return err;
}

static int ovl_fill_super(super_block *sb, fs_context *fc)
{
    auto *ofs = static_cast<ovl_super_info *>(kzalloc(sizeof(ovl_super_info), GFP_KERNEL));
    if (!ofs)
        return -ENOMEM;
    int err = ovl_options_defaults(&ofs->opts);
    if (!err)
        err = ovl_parse_options(static_cast<char *>(fc->fs_private), &ofs->opts);
    // Up to here the super block does not know ofs, so failures must free it by hand.
    if (err) {
        ovl_options_free(&ofs->opts);
        kfree(ofs);
        return err;
    }
    {
        // Quotas and reserved space are never overridden for the mounter.
        credentials *cred = prepare_creds();
        if (!cred) {
            ovl_options_free(&ofs->opts);
            kfree(ofs);
            return -ENOMEM;
        }
        cap_lower(cred->cap_effective, CAP_SYS_RESOURCE);
        ofs->mounter_cred = cred;
    }
    // From this line on ovl_kill_sb finds ofs and frees it; an error path that also freed it would
    // do so twice.
    sb->s_fs_info = ofs;
    sb->s_op = &ovl_super_operations;
    sb->s_magic = OVERLAY_STATFS_MAGIC;
    sb->s_time_gran = 1;
    sb->s_d_op = &ovl_dentry_operations;
    sb->s_xattr = ovl_xattr_handlers;
    sb->s_flags |= SB_POSIXACL;

    if (!ofs->opts.lower_spec || !ofs->opts.lower_spec[0]) {
        pr_err("overlayfs: missing 'lowerdir'\n");
        return -EINVAL;
    }
    if (ofs->opts.upper_spec && !ofs->opts.work_spec) {
        pr_err("overlayfs: missing 'workdir'\n");
        return -EINVAL;
    }
    // Done before the layers are set up, because ovl_layer_fs_entry reads this option when it
    // judges null UUIDs.
    if (ofs->opts.xino != OVL_XINO_OFF) {
        pr_warn("overlayfs: xino not supported on 32bit kernel, falling back to xino=off.\n");
        ofs->opts.xino = OVL_XINO_OFF;
        ofs->ino_mode = 0;
    }
    ovl_dentry_info *oe = nullptr;
    dentry *upper_root = nullptr;
    err = ovl_setup_layers(sb, ofs, &oe, &upper_root);
    // oe and upper_root are not part of ofs, so each failure path from here until the root exists
    // has to put them itself.
    if (err) {
        ovl_root_oe_put(oe);
        if (upper_root)
            dput(upper_root);
        return err;
    }
    if (upper_root) {
        err = ovl_setup_work(sb, ofs, upper_root);
        if (err) {
            ovl_root_oe_put(oe);
            dput(upper_root);
            return err;
        }
    }
    // Changes need an upper layer and a work directory to build them in.
    if (!upper_root || !ofs->work_dir)
        sb->s_flags |= SB_RDONLY;
    err = ovl_check_overlaps(sb, ofs, upper_root, oe);
    if (err) {
        ovl_root_oe_put(oe);
        if (upper_root)
            dput(upper_root);
        return err;
    }
    if (upper_root && ofs->work_dir && ofs->opts.index_on) {
        err = ovl_setup_index(sb, ofs, upper_root, oe);
        if (err) {
            ovl_root_oe_put(oe);
            dput(upper_root);
            return err;
        }
        if (!ofs->index_dir)
            sb->s_flags |= SB_RDONLY;
    }
    // Also reached without an upper layer, where the index is meaningless. NFS export stays on in
    // that case, since a mount of lowers alone does not change and needs no index.
    if (!ofs->index_dir) {
        ofs->opts.index_on = false;
        if (upper_root && ofs->opts.nfs_export_on) {
            pr_warn("overlayfs: NFS export requires an index dir, falling back to nfs_export=off.\n");
            ofs->opts.nfs_export_on = false;
        }
    }
    if (ofs->opts.metacopy_on && ofs->opts.nfs_export_on) {
        pr_warn("overlayfs: NFS export is not supported with metadata only copy up, falling back to nfs_export=off.\n");
        ofs->opts.nfs_export_on = false;
    }
    // Decided only after every fallback above, so the export operations are never offered for a
    // mount that lost the option.
    if (ofs->opts.nfs_export_on)
        sb->s_export_op = &ovl_export_operations;
    sb->s_maxbytes = oe->lowers[0].real_dentry->d_sb->s_maxbytes;
    // One file system under every layer: its numbers serve as they are.
    ofs->ino_mode = ofs->fs_count - (upper_root ? 0 : 1) == 1 ? 0 : -1;
    atomic_set(&ofs->next_ino, 1);
    inode *root_inode = ovl_get_inode(sb, upper_root, oe->lowers, oe->lower_count);
    if (upper_root)
        dput(upper_root);
    if (IS_ERR(root_inode)) {
        ovl_root_oe_put(oe);
        return (int)PTR_ERR(root_inode);
    }
    sb->s_root = d_make_root(root_inode);
    // d_make_root drops the inode itself when it fails, so only oe is left to put.
    if (!sb->s_root) {
        ovl_root_oe_put(oe);
        return -ENOMEM;
    }
    // The root dentry takes oe over here, which ends the manual releases.
    sb->s_root->d_fsdata = oe;
    if (ovl_upper_dentry(sb->s_root))
        ovl_entry_set_upper_alias(sb->s_root);
    ovl_entry_flag_set(OVL_ENTRY_CONNECTED, sb->s_root);
    ovl_dentry_merge_flags(sb->s_root, ovl_upper_dentry(sb->s_root), DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE);
    // The root is not reached by looking up a name in a parent, so ordinary revalidation has no
    // place here; the weak form stays if a layer asked for it.
    sb->s_root->d_flags &= ~DF_OP_REVALIDATE;
    return 0;
}

static int ovl_get_tree(fs_context *fc) { return get_tree_nodev(fc, ovl_fill_super); }

// Keeps a private copy of the option text, since the caller's buffer need not last until
// ovl_fill_super parses it. An earlier copy is freed first and the pointer cleared, so a failed
// copy leaves null and not a stale pointer.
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

// A remount changes nothing but may not make a mount writable that could
// not be made so at mount time.
static int ovl_reconfigure(fs_context *fc)
{
    ovl_super_info *ofs = OVL_FS(fc->root->d_sb);
    // Only a request that names the read-only flag and clears it is tested. A missing upper or
    // work directory was settled at mount time and cannot be supplied by a remount.
    if ((fc->sb_flags_mask & SB_RDONLY) && !(fc->sb_flags & SB_RDONLY) &&
        (!ofs->layers[0].private_mnt || !ofs->work_dir))
        return -EROFS;
    return 0;
}

static const fs_context_ops ovl_context_ops = {
    .free = ovl_context_free,
    .parse_monolithic = ovl_parse_monolithic,
    .get_tree = ovl_get_tree,
    .reconfigure = ovl_reconfigure,
};

static int ovl_init_fs_context(fs_context *fc)
{
    fc->ops = &ovl_context_ops;
    return 0;
}

// constinit has the table filled in before any code runs, so ovl_module_init cannot register an
// unfinished one.
constinit fs_type ovl_fs_type = {
    .name = "overlay",
    .init_fs_context = ovl_init_fs_context,
    .kill_sb = ovl_kill_sb,
};

