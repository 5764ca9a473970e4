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

// Returns a negative dentry with a fresh name such as "#1a" for a count of 26. The caller must
// hold the lock of workdir, both for this lookup and until the name is used.
dentry *ovl_lookup_work_name(dentry *workdir)
{
    // Enough for "#", eight hex digits and the terminator.
    char name[20];
    snprintf(name, sizeof(name), "#%x", (unsigned)atomic_inc_return(&ovl_temp_counter));
    dentry *d = lookup_one_len(name, workdir, (int)strlen(name));
    // A name that already exists is never reused, since its object may belong to an unfinished
    // operation.
    if (!IS_ERR(d) && d->d_inode) {
        pr_err("overlayfs: workdir/%s already exists\n", name);
        dput(d);
        return ERR_PTR<dentry>(-EIO);
    }
    return d;
}

// May replace *newd: on success it holds a reference to a dentry that is hashed, and the one
// passed in may have been dropped. On failure *newd is unchanged and still the caller's to drop.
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

// Consumes the reference to newd whatever happens: it comes back as the result or is dropped.
// Error pointers pass straight through, so a lookup can be nested directly in the call.
dentry *ovl_create_in(inode *dir, dentry *newd, const ovl_create_attrs *attr)
{
    if (IS_ERR(newd))
        return newd;
    int err;
    // The name was expected to be free; something else made it first.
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
    // Success without an inode would leave the callers with a dentry they cannot use.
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

// The caller keeps its own reference to d and must hold the lock of dir. A directory has to be
// empty, or the removal fails.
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
    // The spare is made at first need, as character device 0:0. With sharing on, it stays in the
    // work directory and each call hands out a new link to it.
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
        // Too many links is no reason to stop sharing: the spare itself is handed out below and
        // the next call makes a new one. Any other error turns sharing off for this mount.
        if (err != -EMLINK) {
            pr_warn("overlayfs: Failed to link whiteout - disabling whiteout inode sharing(nlink=%u, err=%i)\n",
                    d_inode(ofs->shared_whiteout)->i_nlink, err);
            ofs->whiteout_sharing = false;
        }
    }
    // The reference moves to the caller, and the cleared pointer makes the next call create
    // another spare.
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
    // A rename cannot put a device node over a directory, so the two are exchanged and the
    // directory is then removed from the work directory. Anything else, also a name that is still
    // free, is simply replaced.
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

// Overlay name-space changes: everything lands in the upper layer, names
// that a lower layer still shows are replaced by whiteouts, and a new
// object replaces a whiteout in one rename.
#include <morvu/bitops.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/file_stat.h>
#include <morvu/fs_struct.h>
#include <morvu/mount.h>
#include <morvu/path.h>
#include <morvu/posix_acl.h>
#include <morvu/slab.h>
#include <morvu/xattr.h>

// Ties a newly made real object to the overlay entry and takes over the reference to newd. The
// parent's upper directory must still be locked.
static int ovl_instantiate(dentry *d, inode *in, dentry *newd, bool hardlink)
{
    ovl_dir_changed(d->d_parent, false);
    ovl_entry_set_upper_alias(d);
    ovl_dentry_reval_from_layers(d, newd);
    if (!hardlink) {
        // A new inode takes its number, attributes and link count from the real object, and keeps
        // newd as its upper dentry.
        inode *real = d_inode(newd);
        in->i_ino = real->i_ino;
        ovl_copyattr(real, in);
        set_nlink(in, real->i_nlink);
        ovl_inode_mark_upper_data(in);
        ovl_inode_attach_upper(in, newd);
        d_instantiate(d, in);
        return 0;
    }
    // For a link the overlay inode already has an upper dentry, so newd is not kept. d_instantiate
    // uses up the inode reference that ovl_dir_link took.
    WARN_ON(ovl_real_inode(in) != d_inode(newd));
    dput(newd);
    inc_nlink(in);
    d_instantiate(d, in);
    // The next lookup finds the link through the layers.
    d_drop(d);
    return 0;
}

// An empty opaque directory in place of an upper directory that holds
// only whiteouts; the whiteouts and the old directory go.
static dentry *ovl_make_empty_opaque(dentry *d, list_head *list)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    dentry *workdir = ofs->work_dir;
    dentry *upperdir = ovl_upper_dentry(d->d_parent);
    dentry *upper = ovl_upper_dentry(d);
    if (WARN_ON(!workdir))
        return ERR_PTR<dentry>(-EROFS);
    int err = ovl_lock_work_and_upper(workdir, upperdir);
    if (err)
        return ERR_PTR<dentry>(err);
    inode *wdir = d_inode(workdir);
    inode *udir = d_inode(upperdir);
    stat_record st = {};
    path up = {ofs->layers[0].private_mnt, upper};
    dentry *opaquedir = nullptr;
    err = vfs_getattr(&up, &st, statx_basic_stats, 0);
    // The directory was found before the locks were taken, so its type and parent are checked
    // again.
    if (!err && (!S_ISDIR(st.mode) || upper->d_parent != upperdir))
        err = -ESTALE;
    if (!err) {
        ovl_create_attrs attr = {0, (u16)(S_IFDIR | (st.mode & 07777)), nullptr, nullptr};
        opaquedir = ovl_create_work_temp(workdir, &attr);
        if (IS_ERR(opaquedir)) {
            err = (int)PTR_ERR(opaquedir);
            opaquedir = nullptr;
        }
    }
    if (opaquedir) {
        // This leaves out the overlay's own attributes, which is why opacity is set separately.
        err = ovl_copy_xattrs(d->d_sb, upper, opaquedir);
        if (!err)
            err = ovl_set_attr_checked(d, opaquedir, OVL_ATTR_OPAQUE, "y", 1, -EIO);
        if (!err) {
            ovl_entry_set_opaque(d);
            inode_lock(d_inode(opaquedir));
            err = ovl_apply_attrs(opaquedir, &st);
            inode_unlock(d_inode(opaquedir));
        }
        if (!err) {
            // An exchange leaves no moment at which the name is missing, and it works although the
            // old directory still holds whiteouts.
            rename_request rd = {wdir, opaquedir, udir, upper, nullptr, rename_exchange};
            err = vfs_rename(&rd);
        }
        if (err) {
            (void)ovl_remove_real(wdir, opaquedir);
            dput(opaquedir);
            opaquedir = nullptr;
        } else {
            // The old directory is in the work directory now.
            ovl_cleanup_whiteouts(upper, list);
            (void)ovl_remove_real(wdir, upper);
        }
    }
    unlock_rename(workdir, upperdir);
    if (err)
        return ERR_PTR<dentry>(err);
    // The entry still refers to the old upper directory, so the next lookup must build it anew.
    // The returned reference is what callers compare with the name they look up again.
    d_drop(d);
    return opaquedir;
}

static int ovl_store_upper_acl(dentry *upper, const char *name, const posix_acl *acl)
{
    if (!acl)
        return 0;
    // An ACL attribute is a 4-byte header and 8 bytes per entry: five entries take 44 bytes.
    size_t size = 4 + 8 * acl->a_count;
    void *buf = kmalloc(size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int err = posix_acl_to_xattr(&init_user_ns, acl, buf, size);
    if (err >= 0)
        err = vfs_setxattr(upper, name, buf, size, XATTR_CREATE);
    kfree(buf);
    return err;
}

static int ovl_create_replacing_whiteout(dentry *d, inode *in, ovl_create_attrs *attr)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    dentry *workdir = ofs->work_dir;
    dentry *upperdir = ovl_upper_dentry(d->d_parent);
    if (WARN_ON(!workdir))
        return -EROFS;
    posix_acl *acl = nullptr, *default_acl = nullptr;
    int err;
    if (!attr->hardlink) {
        // Derives the ACLs from the parent's default ACL and adjusts attr->mode to match. A link
        // creates no object and keeps the mode and ACLs it has.
        err = posix_acl_create(d_inode(d->d_parent), &attr->mode, &default_acl, &acl);
        if (err)
            return err;
    }
    err = ovl_lock_work_and_upper(workdir, upperdir);
    if (err)
        goto out;
    {
        inode *wdir = d_inode(workdir);
        inode *udir = d_inode(upperdir);
        dentry *upper = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir, (int)d->d_name.len);
        err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
        if (err)
            goto unlock;
        dentry *newd = nullptr;
        // The overlay entry said there was a whiteout; if another object is there now, replacing
        // it would destroy it.
        if (!ovl_is_whiteout_node(upper)) {
            err = -ESTALE;
            goto dput_upper;
        }
        newd = ovl_create_work_temp(workdir, attr);
        if (IS_ERR(newd)) {
            err = (int)PTR_ERR(newd);
            goto dput_upper;
        }
        // Creating the temporary object may have masked permission bits, so the mode worked out
        // above is set explicitly when it differs.
        if (!attr->hardlink && !S_ISLNK(attr->mode) && d_inode(newd)->i_mode != attr->mode) {
            iattr ia = {};
            ia.ia_valid = CHG_MODE;
            ia.ia_mode = attr->mode;
            inode_lock(d_inode(newd));
            err = notify_change(newd, &ia, nullptr);
            inode_unlock(d_inode(newd));
        }
        if (!err && !attr->hardlink) {
            err = ovl_store_upper_acl(newd, "system.posix_acl_access", acl);
            if (!err)
                err = ovl_store_upper_acl(newd, "system.posix_acl_default", default_acl);
        }
        // The whiteout hid a lower object of this name. Once it is gone, only the opaque mark
        // keeps a lower directory from merging into the new one, so the mark is set before the
        // rename.
        if (!err && !attr->hardlink && S_ISDIR(attr->mode)) {
            err = ovl_set_attr_checked(d, newd, OVL_ATTR_OPAQUE, "y", 1, -EIO);
            if (!err) {
                ovl_entry_set_opaque(d);
                // A directory cannot replace a device node, hence the exchange; the whiteout ends
                // up in the work directory and is removed there.
                rename_request rd = {wdir, newd, udir, upper, nullptr, rename_exchange};
                err = vfs_rename(&rd);
                if (!err)
                    (void)ovl_remove_real(wdir, upper);
            }
        } else if (!err) {
            // Any other object replaces the whiteout in a single step.
            rename_request rd = {wdir, newd, udir, upper, nullptr, 0};
            err = vfs_rename(&rd);
        }
        if (err) {
            (void)ovl_remove_real(wdir, newd);
            dput(newd);
        } else {
            err = ovl_instantiate(d, in, newd, attr->hardlink);
            if (err) {
                (void)ovl_remove_real(udir, newd);
                dput(newd);
            }
        }
    dput_upper:
        dput(upper);
    }
unlock:
    unlock_rename(workdir, upperdir);
out:
    posix_acl_release(acl);
    posix_acl_release(default_acl);
    return err;
}

static int ovl_create_upper(dentry *d, inode *in, ovl_create_attrs *attr)
{
    dentry *upperdir = ovl_upper_dentry(d->d_parent);
    inode *udir = d_inode(upperdir);
    // Without ACL support in the upper file system the mask is applied here: 0666 with a mask of
    // 022 becomes 0644. With it, the mask is left to that file system, where a default ACL may
    // take its place.
    if (!attr->hardlink && !(upperdir->d_sb->s_flags & SB_POSIXACL))
        attr->mode &= (u16)~current_umask();
    inode_lock(udir);
    dentry *newd = ovl_create_in(
        udir, lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir, (int)d->d_name.len), attr);
    int err = IS_ERR(newd) ? (int)PTR_ERR(newd) : 0;
    if (!err) {
        // Opacity is only a help here, since no whiteout stood in for a lower object of this name.
        // A failure leaves the directory unmarked and is ignored.
        if ((ovl_path_kind(d->d_parent) & OVL_KIND_MERGE) && d_is_dir(newd) &&
            !ovl_set_attr_checked(d, newd, OVL_ATTR_OPAQUE, "y", 1, -EIO))
            ovl_entry_set_opaque(d);
        err = ovl_instantiate(d, in, newd, attr->hardlink);
        if (err) {
            (void)ovl_remove_real(udir, newd);
            dput(newd);
        }
    }
    inode_unlock(udir);
    return err;
}

static int ovl_create_or_link_entry(dentry *d, inode *in, ovl_create_attrs *attr, bool origin)
{
    // The real object needs an upper directory to live in. The whole chain of parents is brought
    // up before credentials are switched.
    int err = ovl_copy_up_entry(d->d_parent);
    if (err)
        return err;
    const credentials *old = ovl_creds_override(d->d_sb);
    // An entry that has an origin in a lower layer makes its directory impure, and the mark must
    // be there before the entry is.
    if (origin) {
        err = ovl_mark_impure(d->d_parent, ovl_upper_dentry(d->d_parent));
        if (err) {
            revert_creds(old);
            return err;
        }
    }
    credentials *owner = nullptr;
    const credentials *hold = nullptr;
    // A link makes no new inode, so there is no owner to set.
    if (!attr->hardlink) {
        // The real object is owned as the overlay inode says.
        owner = prepare_creds();
        if (!owner) {
            revert_creds(old);
            return -ENOMEM;
        }
        owner->fsuid = in->i_uid;
        owner->fsgid = in->i_gid;
        hold = override_creds(owner);
    }
    if (ovl_entry_is_whiteout(d))
        err = ovl_create_replacing_whiteout(d, in, attr);
    else
        err = ovl_create_upper(d, in, attr);
    // Credentials are undone in reverse order, first the owner's and then the mount's, and the
    // prepared set is released after its last use.
    if (owner) {
        revert_creds(hold);
        put_cred(owner);
    }
    revert_creds(old);
    return err;
}

static int ovl_create_node(inode *dir, dentry *d, umode_t mode, dev_t rdev, const char *link)
{
    int err = ovl_upper_write_begin(d);
    if (err)
        return err;
    inode *in = ovl_inode_new(d->d_sb, mode, rdev);
    if (!in) {
        ovl_upper_write_end(d);
        return -ENOMEM;
    }
    inode_init_owner(in, dir, mode);
    // The mode is read back from the inode because inode_init_owner may have changed it; a
    // directory made in a set-group-ID directory inherits that bit.
    ovl_create_attrs attr = {rdev, (u16)in->i_mode, link, nullptr};
    err = ovl_create_or_link_entry(d, in, &attr, false);
    // On success the entry has taken over the inode reference. If it has not, the reference is
    // still ours to drop.
    if (d_inode(d) != in)
        iput(in);
    ovl_upper_write_end(d);
    return err;
}

int ovl_dir_create(inode *dir, dentry *d, umode_t mode, bool)
{
    return ovl_create_node(dir, d, (umode_t)((mode & 07777) | S_IFREG), 0, nullptr);
}

int ovl_dir_mkdir(inode *dir, dentry *d, umode_t mode)
{
    return ovl_create_node(dir, d, (umode_t)((mode & 07777) | S_IFDIR), 0, nullptr);
}

int ovl_dir_mknod(inode *dir, dentry *d, umode_t mode, dev_t rdev)
{
    // A character device 0:0 is a whiteout.
    if (S_ISCHR(mode) && rdev == 0)
        return -EPERM;
    return ovl_create_node(dir, d, mode, rdev, nullptr);
}

int ovl_dir_symlink(inode *dir, dentry *d, const char *target)
{
    return ovl_create_node(dir, d, S_IFLNK, 0, target);
}

static bool ovl_type_merge(dentry *d) { return ovl_path_kind(d) & OVL_KIND_MERGE; }

static bool ovl_type_origin(dentry *d) { return ovl_path_kind(d) & OVL_KIND_ORIGIN; }

static bool ovl_redirects_enabled(super_block *sb)
{
    return OVL_FS(sb)->opts.redirect_create && !OVL_FS(sb)->no_xattr;
}

// A directory with a lower part would lose sight of it under a new name unless a redirect can be
// stored. Other objects may move, and so may a directory that exists only in the upper layer.
static bool ovl_may_move(dentry *d)
{
    int kind = ovl_path_kind(d);
    return ovl_redirects_enabled(d->d_sb) || !d_is_dir(d) || ((kind & OVL_KIND_UPPER) && !(kind & OVL_KIND_MERGE));
}

static char *ovl_get_redirect(dentry *d, bool abs_redirect)
{
    // Within the same directory the bare name is enough.
    if (!abs_redirect) {
        char *ret = static_cast<char *>(kmalloc(d->d_name.len + 1, GFP_KERNEL));
        if (!ret)
            return ERR_PTR<char>(-ENOMEM);
        memcpy(ret, d->d_name.name, d->d_name.len);
        ret[d->d_name.len] = 0;
        return ret;
    }
    size_t buflen = ovl_redirect_max + 1;
    char *buf = static_cast<char *>(kmalloc(buflen, GFP_KERNEL));
    if (!buf)
        return ERR_PTR<char>(-ENOMEM);
    buflen--;
    buf[buflen] = 0;
    // The path is built backwards from the end of the buffer, one component per step. For /a/b/c
    // it grows as "/c", "/b/c", "/a/b/c". An ancestor's own redirect replaces its name, so if b
    // has "o" the result is "/a/o/c", the path as the lower layers know it.
    for (dentry *cur = dentry_get(d); !IS_ROOT(cur);) {
        const char *name;
        size_t thislen;
        const char *redirect = OVL_I(d_inode(cur))->redirect_path;
        if (redirect) {
            name = redirect;
            thislen = strlen(redirect);
        } else {
            name = reinterpret_cast<const char *>(cur->d_name.name);
            thislen = cur->d_name.len;
        }
        // A component needs room for itself and the slash in front of it; an absolute redirect
        // brings its own slash.
        bool fits = thislen + (name[0] != '/') <= buflen;
        if (fits) {
            buflen -= thislen;
            memcpy(&buf[buflen], name, thislen);
        }
        if (!fits) {
            dput(cur);
            kfree(buf);
            return ERR_PTR<char>(-EXDEV);
        }
        // An absolute redirect already starts at the root, so nothing above it matters: "/x/y" on
        // b gives "/x/y/c".
        if (name[0] == '/') {
            dput(cur);
            goto done;
        }
        buf[--buflen] = '/';
        dentry *parent = dget_parent(cur);
        dput(cur);
        cur = parent;
        if (IS_ROOT(cur)) {
            dput(cur);
            break;
        }
    }
done:
    // Moves the result to the start of the buffer. The count includes the terminator, which was
    // written at the last position.
    memmove(buf, buf + buflen, ovl_redirect_max + 1 - buflen);
    return buf;
}

static int ovl_set_redirect(dentry *d, bool samedir)
{
    const char *redirect = OVL_I(d_inode(d))->redirect_path;
    // A relative name holds only while the directory stays the same. A file with several lower
    // links can be reached from other directories too, so it gets an absolute path.
    bool absolute = !samedir || (!d_is_dir(d) && ovl_lower_dentry(d) && d_inode(ovl_lower_dentry(d))->i_nlink > 1);
    // An existing redirect names the place in the lower layers and must survive later moves: after
    // a to b and then b to c it still says "a". It is replaced only when an absolute path is
    // needed and the stored one is relative.
    if (redirect && (!absolute || redirect[0] == '/'))
        return 0;
    char *value = ovl_get_redirect(d, absolute);
    if (IS_ERR(value))
        return (int)PTR_ERR(value);
    int err = ovl_set_attr_checked(d, ovl_upper_dentry(d), OVL_ATTR_REDIRECT, value, strlen(value), -EXDEV);
    if (!err) {
        // The inode owns the string from here on, and the previous one is freed.
        ovl_inode *oi = OVL_I(d_inode(d));
        char *prev = oi->redirect_path;
        oi->redirect_path = value;
        kfree(prev);
        return 0;
    }
    // Whatever the cause, the caller sees -EXDEV, on which tools such as mv fall back to copying.
    kfree(value);
    ovl_warn_ratelimited("failed to set redirect (%i)\n", err);
    return -EXDEV;
}

// A link count that drifted from the layers never reaches zero while a
// hashed alias remains.
static void ovl_drop_link_count(dentry *d)
{
    inode *in = d_inode(d);
    bool hashed_alias = false;
    dentry *alias;
    hlist_for_each_entry(alias, &in->i_dentry, d_alias)
    {
        if (alias != d && !d_unhashed(alias)) {
            hashed_alias = true;
            break;
        }
    }
    // With another hashed alias a count of 1 stays at 1; without one it drops to 0. A count
    // already at 0 is left alone.
    if (in->i_nlink > (hashed_alias ? 1u : 0u))
        drop_nlink(in);
}

int ovl_dir_link(dentry *old, inode *, dentry *newd)
{
    int err = ovl_upper_write_begin(old);
    if (err)
        return err;
    err = ovl_copy_up_entry(old);
    if (!err)
        err = ovl_copy_up_entry(newd->d_parent);
    // The data of such a file is still found below by name, and the new name does not lead there.
    // Passing false asks for an absolute path, which holds for every link.
    if (!err && ovl_dentry_is_metacopy(old)) {
        const credentials *creds = ovl_creds_override(old->d_sb);
        err = ovl_set_redirect(old, false);
        revert_creds(creds);
    }
    if (!err)
        err = ovl_link_count_begin(old);
    if (!err) {
        inode *in = d_inode(old);
        // This reference is for the new entry and is given back if the link fails.
        ihold(in);
        ovl_create_attrs attr = {0, 0, nullptr, ovl_upper_dentry(old)};
        err = ovl_create_or_link_entry(newd, in, &attr, ovl_type_origin(old));
        if (err)
            iput(in);
        ovl_link_count_end(old);
    }
    ovl_upper_write_end(old);
    return err;
}

static int ovl_remove_upper(dentry *d, bool is_dir, list_head *list)
{
    dentry *upperdir = ovl_upper_dentry(d->d_parent);
    inode *udir = d_inode(upperdir);
    dentry *opaquedir = nullptr;
    int err;
    // Whiteouts left in the upper directory would make the real rmdir fail, so an empty directory
    // takes its place first.
    if (!list_empty(list)) {
        opaquedir = ovl_make_empty_opaque(d, list);
        if (IS_ERR(opaquedir))
            return (int)PTR_ERR(opaquedir);
    }
    inode_lock(udir);
    dentry *upper = lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir, (int)d->d_name.len);
    err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
    if (!err) {
        // The name was looked up again under the lock. It must still be the replacement just made
        // or, without one, the very inode the overlay entry stands for.
        if (opaquedir ? upper != opaquedir : d_inode(upper) != ovl_upper_inode(d_inode(d)) || !d_inode(upper))
            err = -ESTALE;
        else
            err = is_dir ? vfs_rmdir(udir, upper) : vfs_unlink(udir, upper, nullptr);
        dput(upper);
        if (!err) {
            ovl_dir_changed(d->d_parent, ovl_type_origin(d));
            d_drop(d);
        }
    }
    inode_unlock(udir);
    if (opaquedir)
        dput(opaquedir);
    return err;
}

static int ovl_remove_and_whiteout(dentry *d, list_head *list)
{
    ovl_super_info *ofs = OVL_FS(d->d_sb);
    dentry *workdir = ofs->work_dir;
    dentry *upperdir = ovl_upper_dentry(d->d_parent);
    dentry *opaquedir = nullptr;
    if (WARN_ON(!workdir))
        return -EROFS;
    if (!list_empty(list)) {
        opaquedir = ovl_make_empty_opaque(d, list);
        if (IS_ERR(opaquedir))
            return (int)PTR_ERR(opaquedir);
    }
    int err = ovl_lock_work_and_upper(workdir, upperdir);
    if (!err) {
        dentry *upper =
            lookup_one_len(reinterpret_cast<const char *>(d->d_name.name), upperdir, (int)d->d_name.len);
        err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
        if (!err) {
            if (opaquedir) {
                if (upper != opaquedir)
                    err = -ESTALE;
            } else if (ovl_upper_dentry(d) && d_inode(upper) != ovl_upper_inode(d_inode(d))) {
                err = -ESTALE;
            }
            if (!err) {
                err = ovl_replace_with_whiteout(ofs, d_inode(upperdir), upper);
                if (!err)
                    ovl_dir_changed(d->d_parent, true);
            }
            dput(upper);
        }
        // Dropped even after a failure, so that the next lookup reads the layers again.
        d_drop(d);
        unlock_rename(workdir, upperdir);
    }
    if (opaquedir)
        dput(opaquedir);
    return err;
}

static int ovl_remove_entry(dentry *d, bool is_dir)
{
    list_head list;
    INIT_LIST_HEAD(&list);
    bool lower_positive = ovl_lower_has_entry(d);
    int err = 0;
    // Only a directory that may show lower entries or hold whiteouts needs this check, which also
    // collects the whiteouts in the list. For a plain upper directory the real rmdir refuses if it
    // is not empty.
    if (is_dir && (lower_positive || !(ovl_path_kind(d) & OVL_KIND_UPPER) || ovl_lower_dentry(d) ||
                   test_bit(OVL_STATE_WHITEOUTS, &OVL_I(d_inode(d))->state_bits))) {
        err = ovl_check_empty(d, &list);
        if (err)
            goto out;
    }
    err = ovl_upper_write_begin(d);
    if (err)
        goto out;
    err = ovl_copy_up_entry(d->d_parent);
    if (!err)
        err = ovl_link_count_begin(d);
    if (!err) {
        const credentials *old = ovl_creds_override(d->d_sb);
        // If a lower layer still has the name, a whiteout must take its place, or the lower object
        // would show again. Otherwise the upper object is simply removed.
        err = lower_positive ? ovl_remove_and_whiteout(d, &list) : ovl_remove_upper(d, is_dir, &list);
        revert_creds(old);
        if (!err) {
            if (is_dir)
                clear_nlink(d_inode(d));
            else
                ovl_drop_link_count(d);
        }
        ovl_link_count_end(d);
        // Removing the name changed the real inode's attributes, and the overlay inode has to
        // follow.
        if (ovl_upper_dentry(d) && d_inode(ovl_upper_dentry(d)))
            ovl_copyattr(d_inode(ovl_upper_dentry(d)), d_inode(d));
    }
    ovl_upper_write_end(d);
out:
    ovl_free_entries(&list);
    return err;
}

int ovl_dir_unlink(inode *, dentry *d) { return ovl_remove_entry(d, false); }

int ovl_dir_rmdir(inode *, dentry *d) { return ovl_remove_entry(d, true); }

// A moved object keeps its lower past: a redirect for a merged or lower
// one, opacity for an upper directory landing in a merged one.
static int ovl_rename_mark(dentry *d, dentry *upper, bool samedir, bool to_merge)
{
    // An object with a lower part is found below through the redirect after the move. It is
    // computed from the current name, so this must run before the rename.
    if (ovl_type_merge(d) || !(ovl_path_kind(d) & OVL_KIND_UPPER))
        return ovl_set_redirect(d, samedir);
    // A plain upper directory needs the mark only when its new parent is merged, as a lower
    // directory with the same name could otherwise merge into it.
    if (!d_is_dir(d) || ovl_entry_is_opaque(d) || !to_merge)
        return 0;
    int err = ovl_set_attr_checked(d, upper, OVL_ATTR_OPAQUE, "y", 1, -EXDEV);
    if (!err)
        ovl_entry_set_opaque(d);
    return err;
}

int ovl_dir_rename(inode *olddir, dentry *old, inode *newdir, dentry *newd, unsigned flags)
{
    if (flags & ~(rename_noreplace | rename_exchange))
        return -EINVAL;
    // This flag must not reach the real rename: a target that looks absent in the overlay may be a
    // whiteout in the upper directory and would make it fail.
    flags &= ~rename_noreplace;
    const bool overwrite = !(flags & rename_exchange);
    const bool is_dir = d_is_dir(old);
    const bool new_is_dir = d_inode(newd) && d_is_dir(newd);
    const bool samedir = olddir == newdir;
    bool cleanup_whiteout = false;
    bool link_count_begun = false;
    dentry *opaquedir = nullptr;
    list_head list;
    INIT_LIST_HEAD(&list);
    int err = -EXDEV;
    if (!ovl_may_move(old) || (!overwrite && !ovl_may_move(newd)))
        return err;
    // A target directory with a lower part or whiteouts has to look empty in the overlay before it
    // may be replaced. The whiteouts found are kept in the list.
    if (overwrite && new_is_dir &&
        (ovl_lower_dentry(newd) || test_bit(OVL_STATE_WHITEOUTS, &OVL_I(d_inode(newd))->state_bits))) {
        err = ovl_check_empty(newd, &list);
        if (err)
            goto out_free;
    }
    if (overwrite) {
        // If the target is a whiteout, exchanging the two moves it to the old name; otherwise the
        // rename itself leaves a new one there.
        if (ovl_lower_has_entry(old)) {
            // The old name must keep hiding what is below it.
            flags |= ovl_entry_is_whiteout(newd) ? rename_exchange : rename_whiteout;
        } else if (is_dir && ovl_entry_is_whiteout(newd)) {
            flags |= rename_exchange;
            cleanup_whiteout = true;
        }
    }
    err = ovl_upper_write_begin(old);
    if (err)
        goto out_free;
    err = ovl_copy_up_entry(old);
    if (!err)
        err = ovl_copy_up_entry(newd->d_parent);
    if (!err && !overwrite)
        err = ovl_copy_up_entry(newd);
    // Only a target that is about to lose a name needs its link count guarded; the flag makes sure
    // the end call matches a begin.
    if (!err && overwrite && d_inode(newd)) {
        err = ovl_link_count_begin(newd);
        link_count_begun = !err;
    }
    if (err)
        goto out_drop_write;
    {
        const credentials *creds = ovl_creds_override(old->d_sb);
        dentry *old_upperdir = ovl_upper_dentry(old->d_parent);
        dentry *new_upperdir = ovl_upper_dentry(newd->d_parent);
        dentry *olddentry = nullptr, *newdentry = nullptr, *trap = nullptr;
        if (!list_empty(&list)) {
            opaquedir = ovl_make_empty_opaque(newd, &list);
            if (IS_ERR(opaquedir)) {
                err = (int)PTR_ERR(opaquedir);
                opaquedir = nullptr;
                goto out_revert;
            }
        }
        // An object with a lower origin arriving in another directory makes that directory impure;
        // in an exchange this holds both ways.
        if (!samedir) {
            if (ovl_type_origin(old))
                err = ovl_mark_impure(newd->d_parent, new_upperdir);
            if (!err && !overwrite && ovl_type_origin(newd))
                err = ovl_mark_impure(old->d_parent, old_upperdir);
            if (err)
                goto out_revert;
        }
        trap = lock_rename(new_upperdir, old_upperdir);
        olddentry =
            lookup_one_len(reinterpret_cast<const char *>(old->d_name.name), old_upperdir, (int)old->d_name.len);
        if (IS_ERR(olddentry)) {
            err = (int)PTR_ERR(olddentry);
            olddentry = nullptr;
            goto out_unlock;
        }
        // Default result for the checks that follow: each of them leaves with it when the upper
        // layer no longer matches what the overlay entries say.
        err = -ESTALE;
        if (d_inode(olddentry) != ovl_upper_inode(d_inode(old)) || !d_inode(olddentry))
            goto out_unlock;
        newdentry =
            lookup_one_len(reinterpret_cast<const char *>(newd->d_name.name), new_upperdir, (int)newd->d_name.len);
        if (IS_ERR(newdentry)) {
            err = (int)PTR_ERR(newdentry);
            newdentry = nullptr;
            goto out_unlock;
        }
        // Three cases for the target: an upper object must be the expected one, a free name is
        // fine unless this is an exchange, and anything else may only be a whiteout.
        if (d_inode(newd) && ovl_upper_dentry(newd)) {
            if (opaquedir ? newdentry != opaquedir : d_inode(newdentry) != ovl_upper_inode(d_inode(newd)))
                goto out_unlock;
        } else if (!d_inode(newdentry)) {
            if (!overwrite)
                goto out_unlock;
        } else if (!(ovl_entry_is_opaque(newd) && ovl_is_whiteout_node(newdentry))) {
            goto out_unlock;
        }
        // The trap is an ancestor of the other side and cannot be moved. Two names of one inode
        // are refused because a rename between them does nothing, so no whiteout would be placed.
        if (olddentry == trap || newdentry == trap || d_inode(olddentry) == d_inode(newdentry))
            goto out_unlock;
        err = 0;
        // The marks are written before the rename, so the object never appears in its new place
        // without them.
        err = ovl_rename_mark(old, olddentry, samedir, ovl_type_merge(newd->d_parent));
        if (!err && !overwrite && d_inode(newd))
            err = ovl_rename_mark(newd, newdentry, samedir, ovl_type_merge(old->d_parent));
        if (err)
            goto out_unlock;
        {
            rename_request rd = {d_inode(old_upperdir), olddentry, d_inode(new_upperdir), newdentry, nullptr, flags};
            err = vfs_rename(&rd);
        }
        if (err)
            goto out_unlock;
        // After the exchange newdentry sits in the old directory, hence the removal there.
        if (cleanup_whiteout)
            (void)ovl_remove_real(d_inode(old_upperdir), newdentry);
        if (overwrite && d_inode(newd)) {
            if (new_is_dir)
                clear_nlink(d_inode(newd));
            else
                ovl_drop_link_count(newd);
        }
        ovl_dir_changed(old->d_parent, ovl_type_origin(old) || (!overwrite && ovl_type_origin(newd)));
        ovl_dir_changed(newd->d_parent, ovl_type_origin(old) || (d_inode(newd) && ovl_type_origin(newd)));
        ovl_copyattr(d_inode(olddentry), d_inode(old));
        if (d_inode(newd) && ovl_upper_dentry(newd))
            ovl_copyattr(d_inode(newdentry), d_inode(newd));
    out_unlock:
        if (newdentry)
            dput(newdentry);
        if (olddentry)
            dput(olddentry);
        // The arguments must be the same pair that lock_rename was given.
        unlock_rename(new_upperdir, old_upperdir);
    out_revert:
        revert_creds(creds);
    }
out_drop_write:
    // Reached on success as well: the labels undo the setup in reverse order, and the flags and
    // null pointers tell what was really done.
    if (link_count_begun)
        ovl_link_count_end(newd);
    ovl_upper_write_end(old);
out_free:
    if (opaquedir)
        dput(opaquedir);
    ovl_free_entries(&list);
    return err;
}
