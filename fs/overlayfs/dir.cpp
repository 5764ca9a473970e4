// Overlay work-directory primitives: temporary names, creating a real
// object, removing one, and putting a whiteout in an entry's place. Objects
// are built under a temporary name and only then moved into place.
#include "ovl_entry.h"
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_open.h>
#include <morvu/namei.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/string.h>

// One counter for every mount; it may wrap.
static atomic_t ovl_temp_counter;

dentry *ovl_lookup_work_name(dentry *workdir)
{
    char name[20];
    snprintf(name, sizeof(name), "#%x", (unsigned)atomic_inc_return(&ovl_temp_counter));
    dentry *d = lookup_one_len(name, workdir, (int)strlen(name));
    if (!IS_ERR(d) && d->d_inode) {
        pr_err("overlayfs: workdir/%s already exists\n", name);
        dput(d);
        return ERR_PTR<dentry>(-EIO);
    }
    return d;
}

int ovl_mkdir_rehash(inode *dir, dentry **newd, u16 mode)
{
    dentry *d = *newd;
    int err = vfs_mkdir(dir, d, mode);
    if (err)
        return err;
    if (!d_unhashed(d))
        return 0;
    // Some file systems leave the dentry unhashed: find what was made.
    dentry *found = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), d->d_parent, (int)d->d_name.len);
    if (IS_ERR(found)) {
        pr_warn("overlayfs: failed lookup after mkdir (%pd2, err=%i).\n", d, (int)PTR_ERR(found));
        return (int)PTR_ERR(found);
    }
    dput(d);
    *newd = found;
    return 0;
}

dentry *ovl_create_in(inode *dir, dentry *newd, const ovl_create_attrs *attr)
{
    if (IS_ERR(newd))
        return newd;
    int err;
    if (newd->d_inode) {
        err = -ESTALE;
    } else if (attr->hardlink) {
        err = vfs_link(attr->hardlink, dir, newd, nullptr);
    } else {
        switch (attr->mode & S_IFMT) {
        case S_IFREG:
            err = vfs_create(dir, newd, attr->mode, true);
            break;
        case S_IFDIR:
            err = ovl_mkdir_rehash(dir, &newd, attr->mode);
            break;
        case S_IFCHR:
        case S_IFBLK:
        case S_IFIFO:
        case S_IFSOCK:
            err = vfs_mknod(dir, newd, attr->mode, attr->rdev);
            break;
        case S_IFLNK:
            err = vfs_symlink(dir, newd, attr->link);
            break;
        default:
            err = -EPERM;
        }
    }
    if (!err && WARN_ON(!newd->d_inode))
        err = -EIO;
    if (err) {
        dput(newd);
        return ERR_PTR<dentry>(err);
    }
    return newd;
}

dentry *ovl_create_work_temp(dentry *workdir, const ovl_create_attrs *attr)
{
    return ovl_create_in(d_inode(workdir), ovl_lookup_work_name(workdir), attr);
}

int ovl_remove_real(inode *dir, dentry *d)
{
    dentry_get(d);
    int err = d_is_dir(d) ? vfs_rmdir(dir, d) : vfs_unlink(dir, d, nullptr);
    dput(d);
    if (err)
        pr_err("overlayfs: cleanup of '%pd2' failed (%i)\n", d, err);
    return err;
}

// A whiteout in the work directory: a link to the spare while sharing
// works, else the spare itself.
static dentry *ovl_whiteout(ovl_super_info *ofs)
{
    dentry *workdir = ofs->work_dir;
    inode *wdir = d_inode(workdir);
    if (!ofs->shared_whiteout) {
        dentry *w = ovl_lookup_work_name(workdir);
        if (IS_ERR(w))
            return w;
        int err = vfs_mknod(wdir, w, S_IFCHR | 0, 0);
        if (err) {
            dput(w);
            return ERR_PTR<dentry>(err);
        }
        ofs->shared_whiteout = w;
    }
    if (ofs->whiteout_sharing) {
        dentry *link = ovl_lookup_work_name(workdir);
        if (IS_ERR(link))
            return link;
        int err = vfs_link(ofs->shared_whiteout, wdir, link, nullptr);
        if (!err)
            return link;
        dput(link);
        if (err != -EMLINK) {
            pr_warn("overlayfs: Failed to link whiteout - disabling whiteout inode sharing(nlink=%u, err=%i)\n",
                    d_inode(ofs->shared_whiteout)->i_nlink, err);
            ofs->whiteout_sharing = false;
        }
    }
    dentry *w = ofs->shared_whiteout;
    ofs->shared_whiteout = nullptr;
    return w;
}

int ovl_replace_with_whiteout(ovl_super_info *ofs, inode *dir, dentry *d)
{
    inode *wdir = d_inode(ofs->work_dir);
    dentry *w = ovl_whiteout(ofs);
    if (IS_ERR(w))
        return (int)PTR_ERR(w);
    rename_request rd = {wdir, w, dir, d, nullptr, 0};
    int err;
    if (d_is_dir(d)) {
        rd.flags = rename_exchange;
        err = vfs_rename(&rd);
        if (!err)
            err = ovl_remove_real(wdir, d);
    } else {
        err = vfs_rename(&rd);
    }
    if (err)
        ovl_remove_real(wdir, w);
    dput(w);
    return err;
}
