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

static void ovl_inode_init_once(void *p) { inode_init_once(&static_cast<ovl_inode *>(p)->base_inode); }

int ovl_module_init()
{
    ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(ovl_inode), 0,
                                         KMC_RECLAIM_ACCOUNT | KMC_SPREAD | KMC_ACCOUNT, ovl_inode_init_once);
    return ovl_inode_cachep ? 0 : -ENOMEM;
}
device_startup_call(ovl_module_init);
