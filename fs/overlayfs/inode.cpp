// Overlay link counts: the union count of an indexed object, stored on the
// upper inode relative to a real one.
#include "ovl_entry.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/stat.h>
#include <morvu/xattr.h>
#include <morvu/fs.h>

// Builds overlay inodes over real upper and lower ones and answers inode operations from them.
// ovl_get_inode_args finds or creates an inode, usually cached under a real inode as key, checks a
// cached one against the objects just looked up and fills a new one; ovl_get_inode makes the root
// outside the cache. Queries go to the topmost real object under the overlay's credentials, while
// attribute and xattr changes copy the object up first and then refresh the overlay inode with
// ovl_copyattr. Hard link counts are stored in an upper xattr as a difference from a real count.
unsigned ovl_get_nlink(ovl_super_info *, dentry *lower, dentry *upper, unsigned fallback)
{
    if (!lower || !upper || d_inode(lower)->i_nlink == 1)
        return fallback;
    char buf[OVL_NLINK_TEXT_MAX];
    ssize_t res = vfs_getxattr(upper, ovl_attr_names[OVL_ATTR_NLINK], buf, sizeof(buf));
    int status = (int)res;
    u32 nlink = 0;
    // The length goes along because the xattr read does not terminate buf. If the read fails,
    // decoding is skipped and status keeps the error for the warning.
    if (res >= 0 &&
        ovl_nlink_decode(buf, (int)res, d_inode(lower)->i_nlink, d_inode(upper)->i_nlink, &nlink, &status))
        return nlink;
    ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)\n", upper, status);
    return fallback;
}

kmem_cache *ovl_inode_cachep;

inode *ovl_alloc_inode(super_block *)
{
    auto *oi = static_cast<ovl_inode *>(kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL));
    if (!oi)
        return nullptr;
    oi->dir_cache = nullptr;
    oi->redirect_path = nullptr;
    oi->dir_version = 0;
    oi->state_bits = 0;
    oi->upper_dentry = nullptr;
    oi->lower_inode = nullptr;
    mutex_init(&oi->copy_lock);
    return &oi->base_inode;
}

// Drops the upper dentry and the lower inodes that ovl_inode_setup attached. redirect_path and the
// memory itself are left to ovl_free_inode.
void ovl_destroy_inode(inode *in)
{
    ovl_inode *oi = OVL_I(in);
    if (oi->upper_dentry)
        dput(oi->upper_dentry);
    if (oi->lower_inode)
        iput(oi->lower_inode);
    // The mode decides what else is owned: a directory may have a cached listing, other types the
    // inode of their lower data.
    if (S_ISDIR(in->i_mode)) {
        if (ovl_dir_listing *l = oi->dir_cache) {
            ovl_free_entries(&l->entries);
            kfree(l);
        }
    } else if (oi->lowerdata_inode) {
        iput(oi->lowerdata_inode);
    }
    oi->dir_cache = nullptr;
}

void ovl_free_inode(inode *in)
{
    ovl_inode *oi = OVL_I(in);
    kfree(oi->redirect_path);
    kmem_cache_free(ovl_inode_cachep, oi);
}

// i_private holds the real inode that serves as key. Its address is also the hash value, and
// comparing the pointer settles collisions.
int ovl_inode_key_match(inode *in, void *key) { return in->i_private == key; }

int ovl_inode_key_set(inode *in, void *key)
{
    in->i_private = key;
    return 0;
}

// Hashes a dead directory inode under a layer directory's real inode, so that ovl_is_layer_trap
// can recognise that directory when it turns up again. The trap must be new: an existing inode for
// the same key means the directory is already in use.
inode *ovl_layer_trap_get(super_block *sb, dentry *dir)
{
    if (!d_is_dir(dir))
        return ERR_PTR<inode>(-ENOTDIR);
    inode *key = d_inode(dir);
    inode *trap = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
    if (!trap)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(trap->i_state & ISTATE_NEW)) {
        // Two layer directories of one mount are the same directory.
        iput(trap);
        return ERR_PTR<inode>(-ELOOP);
    }
    trap->i_mode = S_IFDIR;
    // The dead flag without an upper or lower object is the mark ovl_is_layer_trap looks for.
    // Ordinary overlay inodes have at least one real object attached.
    trap->i_flags = IFL_DEAD;
    unlock_new_inode(trap);
    return trap;
}

bool ovl_is_layer_trap(super_block *sb, dentry *real)
{
    inode *key = d_inode(real);
    // The nowait form may return an inode that is still being set up, so a key match alone does
    // not make it a trap.
    inode *trap = ilookup5_nowait(sb, (unsigned long)key, ovl_inode_key_match, key);
    if (!trap)
        return false;
    bool is_trap = (trap->i_flags & IFL_DEAD) && !OVL_I(trap)->upper_dentry && !OVL_I(trap)->lower_inode;
    iput(trap);
    return is_trap;
}

// Stores how far the overlay count lies from the count of real. With 5 links on the overlay inode
// and 3 on the real one the difference is 2; it can also be negative, hence the signed casts.
int ovl_store_link_count(dentry *d, inode *real, char base)
{
    char buf[OVL_NLINK_TEXT_MAX + 1];
    int len = ovl_nlink_format(buf, base, (int)d_inode(d)->i_nlink - (int)real->i_nlink);
    if (WARN_ON(len < 0))
        return -EIO;
    return vfs_setxattr(ovl_upper_dentry(d), ovl_attr_names[OVL_ATTR_NLINK], buf, len, 0);
}

// The letter records which real inode the difference refers to. ovl_get_nlink hands both real
// counts to the decoder, so either base can be resolved.
int ovl_store_link_count_upper(dentry *d) { return ovl_store_link_count(d, d_inode(ovl_upper_dentry(d)), 'U'); }

int ovl_store_link_count_lower(dentry *d)
{
    return ovl_store_link_count(d, OVL_I(d_inode(d))->lower_inode, 'L');
}

// Overlay inodes over the real ones: attributes copied from the topmost
// real inode, changes made to the upper one after copy-up.
#include <morvu/cred.h>
#include <morvu/file_open.h>
#include <morvu/file_stat.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/bitops.h>
#include <morvu/posix_acl.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Works in one direction, from real to overlay. Inode flags and the link count are not included;
// they are set where the inode is built or changed.
void ovl_copyattr(const inode *from, inode *to)
{
    to->i_uid = from->i_uid;
    to->i_gid = from->i_gid;
    to->i_mode = from->i_mode;
    to->i_atime = from->i_atime;
    to->i_mtime = from->i_mtime;
    to->i_ctime = from->i_ctime;
    to->i_size = from->i_size;
}

// Starts from the topmost real object's attributes and then adjusts inode number, device, block
// count and link count so that the layers look like one file system.
static int ovl_getattr(const path *p, stat_record *st, u32 request_mask, unsigned flags)
{
    dentry *d = p->dentry;
    super_block *sb = d->d_sb;
    ovl_super_info *ofs = OVL_FS(sb);
    inode *in = d_inode(d);
    const bool is_dir = d_is_dir(d);
    bool metacopy_blocks = ovl_dentry_is_metacopy(d);
    path real;
    int kind = ovl_real_path(d, &real);
    int fsid = 0;
    const credentials *old = ovl_creds_override(sb);
    int err = vfs_getattr(&real, st, request_mask, flags);
    if (err)
        goto out;
    if (!is_dir || ofs->ino_mode >= 0) {
        // fsid selects the device reported at the end. It stays 0 for an upper object unless the
        // lower inode number is taken over below, because number and device must come from the
        // same layer.
        if (!(kind & OVL_KIND_UPPER) && OVL_E(d)->lower_count)
            fsid = OVL_E(d)->lowers[0].layer_ref->fs_index;
        if ((kind & OVL_KIND_UPPER) && (kind & OVL_KIND_ORIGIN)) {
            path lp;
            ovl_lower_path(d, &lp);
            stat_record lst = {};
            err = vfs_getattr(&lp, &lst, statx_ino | statx_blocks | (is_dir ? 0 : statx_nlink), flags);
            if (err)
                goto out;
            // The number stays the same across copy-up.
            bool checks = ofs->opts.nfs_export_on && ofs->opts.index_on;
            // The lower number is used when the object is indexed, or when the stricter export
            // checks are off and no hard link is involved. A lower file with 2 links and no index
            // could be copied up into two separate files, which must not share one number.
            if (test_bit(OVL_STATE_INDEXED, &OVL_I(in)->state_bits) || (!checks && (is_dir || lst.nlink == 1))) {
                st->ino = lst.ino;
                fsid = OVL_E(d)->lowers[0].layer_ref->fs_index;
            }
            // A metadata-only upper file does not hold the data, so its block count comes from
            // below. If the lower object just examined is the data object, its result is reused.
            if (metacopy_blocks && lp.dentry == ovl_lowerdata_dentry(d)) {
                st->blocks = lst.blocks;
                metacopy_blocks = false;
            }
        }
        // Still set when the data lies in a different lower object, or when no origin was examined
        // above.
        if (metacopy_blocks) {
            path dp;
            ovl_lowerdata_path(d, &dp);
            stat_record dst = {};
            err = vfs_getattr(&dp, &dst, statx_blocks, flags);
            if (err)
                goto out;
            st->blocks = dst.blocks;
        }
    }
    // One file system: the overlay's device. Several: directories are
    // numbered by the overlay, other objects keep their layer's device.
    if (ofs->ino_mode == 0) {
        st->dev = sb->s_dev;
    } else if (is_dir) {
        st->dev = sb->s_dev;
        st->ino = in->i_ino;
    } else {
        // Inode numbers from different file systems can coincide; the layer's device keeps the
        // pairs of device and number apart.
        st->dev = ofs->fs_table[fsid].anon_dev;
    }
    // A directory link count of 1 tells tools such as find not to work out the number of
    // subdirectories from it; no merged total is computed.
    if (is_dir && (kind & OVL_KIND_MERGE))
        st->nlink = 1;
    else if (!is_dir && test_bit(OVL_STATE_INDEXED, &OVL_I(in)->state_bits))
        st->nlink = in->i_nlink;
out:
    revert_creds(old);
    return err;
}

static int ovl_permission(inode *in, int mask)
{
    inode *upper = ovl_upper_inode(in);
    inode *real = upper ? upper : ovl_lower_inode(in);
    // Expected just in a lockless path walk, where -ECHILD makes the VFS retry in blocking mode.
    // In blocking mode it sets off the warning.
    if (!real) {
        WARN_ON(!(mask & perm_no_block));
        return -ECHILD;
    }
    // The caller's rights on the overlay inode, then the mounter's on the
    // real one.
    int err = generic_permission(in, mask);
    if (err)
        return err;
    const credentials *old = ovl_creds_override(in->i_sb);
    // A write goes to the copy the mounter will make: reading is what the
    // lower object must allow.
    umode_t type = real->i_mode & S_IFMT;
    // Device nodes, fifos and sockets keep the write bit, since writing to them does not change
    // the file system object. For a lower regular file, perm_write with perm_append becomes
    // perm_read.
    if (!upper && type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK &&
        (mask & perm_write)) {
        mask &= ~(perm_write | perm_append);
        mask |= perm_read;
    }
    err = inode_permission(real, mask);
    revert_creds(old);
    return err;
}

static const char *ovl_get_link(dentry *d, inode *, delayed_call *done)
{
    // A null dentry means a lockless walk; -ECHILD makes the VFS call again with a dentry.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    const credentials *old = ovl_creds_override(d->d_sb);
    const char *p = vfs_get_link(ovl_real_dentry(d), done);
    revert_creds(old);
    return p;
}

// Checks the change against the overlay inode with the caller's rights, copies the object up, then
// applies the change to the upper inode with the mounter's rights. Once ovl_upper_write_begin has
// succeeded, success and failure both pass through ovl_upper_write_end.
static int ovl_setattr(dentry *d, iattr *attr)
{
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    err = ovl_upper_write_begin(d);
    if (err)
        return err;
    bool size_change = attr->ia_valid & CHG_SIZE;
    if (size_change) {
        inode *real = ovl_real_inode(d_inode(d));
        // A negative i_writecount marks a file that is being executed, so it is refused before
        // anything is copied. A size change needs the data in the upper file, hence the full
        // copy-up.
        err = atomic_read(&real->i_writecount) < 0 ? -ETXTBSY : ovl_copy_up_full(d);
    } else {
        err = ovl_copy_up_entry(d);
    }
    if (!err) {
        dentry *upper = ovl_upper_dentry(d);
        inode *uin = d_inode(upper);
        // Write access keeps the upper file from being executed during the size change. The
        // atomic_dec below matches it and is reached just when the access was obtained.
        if (size_change)
            err = inode_write_access_get(uin);
        if (!err) {
            // notify_change works out the new mode from the kill bits itself, so an explicit mode
            // must not come with them.
            if (attr->ia_valid & (CHG_KILL_SUID | CHG_KILL_SGID))
                attr->ia_valid &= ~CHG_MODE;
            // The real file system sees neither the overlay file nor an
            // open-time truncation.
            attr->ia_valid &= ~(chg_file | chg_open);
            attr->ia_file = nullptr;
            inode_lock(uin);
            const credentials *old = ovl_creds_override(d->d_sb);
            err = notify_change(upper, attr, nullptr);
            revert_creds(old);
            // Copied while uin is still locked, so the overlay inode receives the result of this
            // change and not a later half-made one.
            if (!err)
                ovl_copyattr(uin, d_inode(d));
            inode_unlock(uin);
            if (size_change)
                atomic_dec(&uin->i_writecount);
        }
    }
    ovl_upper_write_end(d);
    return err;
}

// Passes an access-time update to the upper inode and reads back the value it settled on. Other
// times are ignored here because they arrive through ovl_copyattr, and a purely lower object is
// left untouched.
static int ovl_update_time(inode *in, timespec64 *, int flags)
{
    if (!(flags & S_ATIME))
        return 0;
    dentry *upper = OVL_I(in)->upper_dentry;
    if (upper) {
        // layers[0] is the upper layer; going through its private mount makes that mount's
        // access-time rules apply.
        path p = {OVL_FS(in->i_sb)->layers[0].private_mnt, upper};
        touch_atime(&p);
        in->i_atime = d_inode(upper)->i_atime;
    }
    return 0;
}

static int ovl_fiemap(inode *in, fiemap_extent_info *fi, u64 start, u64 len)
{
    inode *real = ovl_real_inode(in);
    // The real operation is called directly and not through a VFS helper, so its presence has to
    // be tested here.
    if (!real->i_op->fiemap)
        return -EOPNOTSUPP;
    const credentials *old = ovl_creds_override(in->i_sb);
    int err = real->i_op->fiemap(real, fi, start, len);
    revert_creds(old);
    return err;
}

static posix_acl *ovl_get_acl(inode *in, int type)
{
    inode *real = ovl_real_inode(in);
    // Null means that there is no ACL, which leaves the permission check to the mode bits.
    if (!(real->i_sb->s_flags & SB_POSIXACL))
        return nullptr;
    const credentials *old = ovl_creds_override(in->i_sb);
    posix_acl *acl = get_acl(real, type);
    revert_creds(old);
    return acl;
}

// ovl_listxattr hides the names that match, in line with ovl_private_handler, which refuses to
// read or write them.
bool ovl_name_is_private(super_block *, const char *name)
{
    return !strncmp(name, OVL_ATTR_PREFIX, OVL_ATTR_PREFIX_LEN);
}

static ssize_t ovl_listxattr(dentry *d, char *list, size_t size)
{
    dentry *real = ovl_real_dentry(d);
    const credentials *old = ovl_creds_override(d->d_sb);
    ssize_t res = vfs_listxattr(real, list, size);
    revert_creds(old);
    // With size 0 the caller is asking how much room it needs. The unfiltered length is returned,
    // which is at least as large as the filtered list.
    if (res <= 0 || !size)
        return res;
    // Tested after revert_creds, so the caller's capability counts and not the mounter's.
    bool admin = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
    char *s = list;
    size_t len = (size_t)res;
    while (len) {
        // Names are packed one after another, each with its terminator. strnlen stops at len, so
        // an unterminated last name gives len + 1 and is reported as -EIO.
        size_t slen = strnlen(s, len) + 1;
        if (WARN_ON(slen > len))
            return -EIO;
        len -= slen;
        bool hide = ovl_name_is_private(d->d_sb, s) ||
                    (!admin && !strncmp(s, XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1));
        if (hide) {
            res -= (ssize_t)slen;
            // s stays put because the next name moves to its place. For a caller without the
            // capability, user.a and trusted.x take 7 + 10 = 17 bytes; the second is hidden and
            // res drops to 7.
            memmove(s, s + slen, len);
        } else {
            s += slen;
        }
    }
    return res;
}

constinit const inode_operations ovl_dir_inode_operations = {
    .lookup = ovl_lookup,
    .permission = ovl_permission,
    .get_acl = ovl_get_acl,
    .create = ovl_dir_create,
    .link = ovl_dir_link,
    .unlink = ovl_dir_unlink,
    .symlink = ovl_dir_symlink,
    .mkdir = ovl_dir_mkdir,
    .rmdir = ovl_dir_rmdir,
    .mknod = ovl_dir_mknod,
    .rename = ovl_dir_rename,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

static constinit const inode_operations ovl_file_inode_operations = {
    .permission = ovl_permission,
    .get_acl = ovl_get_acl,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .fiemap = ovl_fiemap,
    .update_time = ovl_update_time,
};

static constinit const inode_operations ovl_symlink_inode_operations = {
    .get_link = ovl_get_link,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

static constinit const inode_operations ovl_special_inode_operations = {
    .permission = ovl_permission,
    .get_acl = ovl_get_acl,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

// Extended attributes: the real object's, read under the mounter's
// credentials; a change copies the object up first.
static int ovl_real_getxattr(dentry *d, inode *in, const char *name, void *buf, size_t size)
{
    dentry *upper = OVL_I(in)->upper_dentry;
    dentry *real = upper ? upper : ovl_lower_dentry(d);
    const credentials *old = ovl_creds_override(d->d_sb);
    ssize_t res = vfs_getxattr(real, name, buf, size);
    revert_creds(old);
    return (int)res;
}

// A null value means removal. The upper object is changed under the mounter's credentials, and
// once write access is held both outcomes release it at out.
static int ovl_real_setxattr(dentry *d, inode *in, const char *name, const void *value, size_t size, int flags)
{
    int err = ovl_upper_write_begin(d);
    if (err)
        return err;
    // Removing a name the lower object lacks must fail without causing a copy-up, so the name is
    // looked up first. Success returns a size, which is why err is set back to 0.
    if (!value && !ovl_upper_dentry(d)) {
        const credentials *old = ovl_creds_override(d->d_sb);
        err = (int)vfs_getxattr(ovl_lower_dentry(d), name, nullptr, 0);
        revert_creds(old);
        if (err < 0)
            goto out;
        err = 0;
    }
    if (!ovl_upper_dentry(d)) {
        err = ovl_copy_up_entry(d);
        if (err)
            goto out;
    }
    {
        // Fetched here because the copy-up above may just have created it.
        dentry *upper = ovl_upper_dentry(d);
        const credentials *old = ovl_creds_override(d->d_sb);
        if (value) {
            err = vfs_setxattr(upper, name, value, size, flags);
        } else {
            WARN_ON(flags != XATTR_REPLACE);
            err = vfs_removexattr(upper, name);
        }
        revert_creds(old);
        // An xattr change moves ctime, and an ACL change can alter the mode, so the overlay inode
        // is refreshed.
        ovl_copyattr(d_inode(upper), in);
    }
out:
    ovl_upper_write_end(d);
    return err;
}

// The handler receives the name without its prefix; the real file system needs it in full.
static int ovl_other_get(const xattr_handler_rec *h, dentry *d, inode *in, const char *name, void *buf, size_t size)
{
    return ovl_real_getxattr(d, in, xattr_full_name(h, name), buf, size);
}

static int ovl_other_set(const xattr_handler_rec *h, dentry *d, inode *in, const char *name, const void *value,
                         size_t size, int flags)
{
    return ovl_real_setxattr(d, in, xattr_full_name(h, name), value, size, flags);
}

// These attributes are the overlay's own records. The overlay reads them on the real dentries,
// which does not pass through this handler.
static int ovl_private_get(const xattr_handler_rec *, dentry *, inode *, const char *, void *, size_t)
{
    return -EOPNOTSUPP;
}

static int ovl_private_set(const xattr_handler_rec *, dentry *, inode *, const char *, const void *, size_t, int)
{
    return -EOPNOTSUPP;
}

// Checks everything with the caller's credentials before ovl_real_setxattr acts with the
// mounter's, under which the real file system would not judge the caller. The parsed ACL serves as
// a validity check; the raw value is what gets stored.
static int ovl_acl_set(const xattr_handler_rec *h, dentry *d, inode *in, const char *name, const void *value,
                       size_t size, int flags)
{
    posix_acl *acl = nullptr;
    if (value) {
        acl = posix_acl_from_xattr(&init_user_ns, value, size);
        if (IS_ERR(acl))
            return (int)PTR_ERR(acl);
    }
    inode *real = ovl_real_inode(in);
    dentry *workdir = OVL_FS(in->i_sb)->work_dir;
    int err = 0;
    // The work directory shows whether the file system that receives copies supports ACLs. Without
    // one the call is refused.
    if (!workdir || !(workdir->d_sb->s_flags & SB_POSIXACL) || !(real->i_opflags & IOP_XATTR))
        err = -EOPNOTSUPP;
    else if (h->flags == ACL_TYPE_DEFAULT && !S_ISDIR(in->i_mode))
        err = acl ? -EACCES : 1;
    else if (!inode_owner_or_capable(in))
        err = -EPERM;
    posix_acl_release(acl);
    // The value 1 is internal: removing a default ACL from something other than a directory has
    // nothing to do and returns 0, while setting one gives -EACCES.
    if (err)
        return err > 0 ? 0 : err;
    // The real file system sees the mounter's privileges and would keep the set-group-ID bit, so
    // it is cleared here on the caller's behalf, before the ACL is stored.
    if ((in->i_mode & S_ISGID) && h->flags == ACL_TYPE_ACCESS && !in_group_p(in->i_gid) &&
        !capable_wrt_inode_uidgid(in, CAP_FSETID)) {
        iattr attr = {};
        attr.ia_valid = CHG_KILL_SGID;
        err = ovl_setattr(d, &attr);
        if (err)
            return err;
    }
    err = ovl_real_setxattr(d, in, xattr_full_name(h, name), value, size, flags);
    if (!err)
        ovl_copyattr(ovl_real_inode(in), in);
    return err;
}

static constinit const xattr_handler_rec ovl_acl_access_handler = {
    .name = "system.posix_acl_access", .flags = ACL_TYPE_ACCESS, .get = ovl_other_get, .set = ovl_acl_set};
static constinit const xattr_handler_rec ovl_acl_default_handler = {
    .name = "system.posix_acl_default", .flags = ACL_TYPE_DEFAULT, .get = ovl_other_get, .set = ovl_acl_set};
static constinit const xattr_handler_rec ovl_private_handler = {
    .prefix = OVL_ATTR_PREFIX, .get = ovl_private_get, .set = ovl_private_set};
static constinit const xattr_handler_rec ovl_other_handler = {.prefix = "", .get = ovl_other_get, .set = ovl_other_set};

// Handlers are tried from the front, so the ACL and private ones stand before ovl_other_handler;
// the null ends the table.
constinit const xattr_handler_rec *const ovl_xattr_handlers[] = {&ovl_acl_access_handler, &ovl_acl_default_handler,
                                                                 &ovl_private_handler, &ovl_other_handler, nullptr};

// Direct I/O goes to the real file; the slot only lets O_DIRECT opens in,
// and the real file's open decides whether it can honour them.
static constinit const address_space_operations ovl_aops = {.direct_IO = noop_direct_IO};

// Regular files and directories use the overlay's file operations, while device nodes, fifos and
// sockets get theirs from init_special_inode.
static void ovl_inode_fill_ops(inode *in, umode_t mode, dev_t rdev)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        in->i_op = &ovl_dir_inode_operations;
        in->i_fop = &ovl_dir_operations;
        break;
    case S_IFREG:
        in->i_op = &ovl_file_inode_operations;
        in->i_fop = &ovl_file_operations;
        in->i_mapping->a_ops = &ovl_aops;
        break;
    case S_IFLNK:
        in->i_op = &ovl_symlink_inode_operations;
        break;
    default:
        in->i_op = &ovl_special_inode_operations;
        init_special_inode(in, mode, rdev);
        break;
    }
}

// The inode returned has no key and no real objects yet. The caller must attach them with
// ovl_inode_setup, as operations such as ovl_permission depend on them.
inode *ovl_inode_new(super_block *sb, umode_t mode, dev_t rdev)
{
    inode *in = new_inode(sb);
    if (!in)
        return nullptr;
    in->i_mode = mode;
    // The real file system keeps the times; they are copied back.
    in->i_flags |= IFL_NOCMTIME;
    ovl_inode_fill_ops(in, mode, rdev);
    return in;
}

// Takes over the caller's reference on the upper dentry, while the lower inodes get references of
// their own through igrab. At least one upper or lower object must be given, because the topmost
// one supplies attributes and flags.
void ovl_inode_setup(inode *in, const ovl_inode_args *a, unsigned long ino, int fsid)
{
    ovl_inode *oi = OVL_I(in);
    (void)fsid;
    if (a->upper_dentry)
        oi->upper_dentry = a->upper_dentry;
    if (a->lower_count)
        oi->lower_inode = igrab(d_inode(a->lower_refs[0].real_dentry));
    if (a->lowerdata_dentry)
        oi->lowerdata_inode = igrab(d_inode(a->lowerdata_dentry));
    inode *real = a->upper_dentry ? d_inode(a->upper_dentry) : d_inode(a->lower_refs[0].real_dentry);
    ovl_copyattr(real, in);
    constexpr u32 copied = IFL_SYNC | IFL_NOATIME | IFL_APPEND | IFL_IMMUTABLE;
    inode_set_flags(in, real->i_flags & copied, copied);
    in->i_ino = ino;
    ovl_super_info *ofs = OVL_FS(in->i_sb);
    if (ofs->ino_mode && S_ISDIR(in->i_mode)) {
        // One number space over several file systems: directories are
        // numbered by the overlay.
        unsigned long next;
        // Zero is skipped when the counter wraps, so no directory is numbered 0 here.
        do
            next = (unsigned long)atomic_inc_return(&ofs->next_ino);
        while (!next);
        in->i_ino = next;
    }
}

// Keyed by the lower inode when a copy-up keeps the object's identity:
// not for a hard link whose link a copy-up breaks.
static bool ovl_hash_bylower(super_block *sb, dentry *upper, dentry *lower, bool indexed)
{
    ovl_super_info *ofs = OVL_FS(sb);
    if (!lower)
        return false;
    // An index ties the lower inode to one upper copy, so all its links can share an overlay
    // inode.
    if (indexed)
        return true;
    // Without an upper layer nothing is copied up, so the lower inode stays the real one.
    if (!ofs->layers[0].private_mnt)
        return true;
    // Take a lower file with 2 links and no index: copying it up through one name leaves the other
    // name on the lower file, so the two must not share an overlay inode.
    if ((upper || !ofs->index_dir) && !d_is_dir(lower) && d_inode(lower)->i_nlink > 1)
        return false;
    if (ofs->opts.nfs_export_on && upper)
        return false;
    return true;
}

// A cached inode must hold the real objects found now.
static bool ovl_verify_inode(inode *in, dentry *lower, dentry *upper)
{
    // For a directory, a side not found now must also be absent from the cached inode. Other types
    // may have an extra side, for example when a lower link leads to a file already copied up
    // through another name.
    if (S_ISDIR(in->i_mode) && ((!lower && ovl_lower_inode(in)) || (!upper && ovl_upper_inode(in))))
        return false;
    if (lower && ovl_lower_inode(in) != d_inode(lower))
        return false;
    // A cached inode that has no upper object yet passes; ovl_get_inode_args then attaches the one
    // just found.
    if (upper && ovl_upper_inode(in) && ovl_upper_inode(in) != d_inode(upper))
        return false;
    return true;
}

// Consumes a->upper_dentry and a->redirect_path whatever the result, so the caller must not
// release them afterwards. An upper or a lower object has to be present. Failures come back as
// error pointers.
inode *ovl_get_inode_args(super_block *sb, ovl_inode_args *a)
{
    ovl_super_info *ofs = OVL_FS(sb);
    dentry *upper = a->upper_dentry;
    dentry *lower = a->lower_count ? a->lower_refs[0].real_dentry : nullptr;
    inode *real = upper ? d_inode(upper) : d_inode(lower);
    bool bylower = ovl_hash_bylower(sb, upper, lower, a->indexed);
    int fsid = bylower ? a->lower_refs[0].layer_ref->fs_index : 0;
    unsigned long ino;
    inode *in;
    int err = -ENOMEM;
    // The other branch serves a lower object that cannot be keyed by its lower inode, such as a
    // hard link that a copy-up would break; it gets a fresh, unhashed inode on each call.
    if (upper || bylower) {
        inode *key = bylower ? d_inode(lower) : d_inode(upper);
        in = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
        if (!in)
            goto fail;
        // Without ISTATE_NEW the inode is already set up and possibly in use, so it is verified
        // but not filled again.
        if (!(in->i_state & ISTATE_NEW)) {
            if (!ovl_verify_inode(in, lower, upper)) {
                iput(in);
                err = -ESTALE;
                goto fail;
            }
            if (upper && !ovl_upper_inode(in))
                ovl_inode_attach_upper(in, upper);
            else if (upper)
                dput(upper);
            kfree(a->redirect_path);
            return in;
        }
        // Directories get a fixed 1. Other types use the stored union count if there is one, else
        // the real count.
        unsigned nlink = S_ISDIR(real->i_mode) ? 1 : ovl_get_nlink(ofs, lower, upper, real->i_nlink);
        set_nlink(in, nlink);
        ino = key->i_ino;
    } else {
        in = new_inode(sb);
        if (!in)
            goto fail;
        set_nlink(in, real->i_nlink);
        ino = real->i_ino;
        fsid = a->lower_refs[0].layer_ref->fs_index;
    }
    in->i_mode = real->i_mode;
    in->i_flags |= IFL_NOCMTIME;
    ovl_inode_fill_ops(in, real->i_mode, real->i_rdev);
    ovl_inode_setup(in, a, ino, fsid);
    {
        ovl_inode *oi = OVL_I(in);
        if (upper && S_ISDIR(in->i_mode) && ovl_dir_attr_is_set(sb, upper, OVL_ATTR_IMPURE))
            set_bit(OVL_STATE_IMPURE, &oi->state_bits);
        if (a->indexed)
            set_bit(OVL_STATE_INDEXED, &oi->state_bits);
        // The inode owns the path from here on, and ovl_free_inode frees it.
        oi->redirect_path = a->redirect_path;
        if (bylower)
            set_bit(OVL_STATE_CONST_INO, &oi->state_bits);
        // A directory can hold whiteouts if it merges layers or carries an origin mark. With a
        // single lower directory and no upper one, the mark alone decides.
        if (S_ISDIR(in->i_mode) &&
            ((upper && lower) || a->lower_count > 1 || ovl_has_origin_attr(upper ? upper : lower)))
            set_bit(OVL_STATE_WHITEOUTS, &oi->state_bits);
    }
    // Unlocking lets those who found the inode in the cache go on, so the fields and state bits
    // must be complete by now. An inode from new_inode is not in that state and skips this.
    if (in->i_state & ISTATE_NEW)
        unlock_new_inode(in);
    return in;
fail:
    ovl_warn_ratelimited("failed to get inode (%i)\n", err);
    if (upper)
        dput(upper);
    kfree(a->redirect_path);
    return ERR_PTR<inode>(err);
}

// The root: the upper root over the first lower root, never hashed.
inode *ovl_get_inode(super_block *sb, dentry *upper, ovl_lower_ref *lowers, u32 n)
{
    inode *real = upper ? d_inode(upper) : n ? d_inode(lowers[0].real_dentry) : nullptr;
    if (!real)
        return ERR_PTR<inode>(-EIO);
    inode *in = ovl_inode_new(sb, S_IFDIR, 0);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    ovl_inode_args a = {};
    // ovl_inode_setup keeps the reference it is given, so an extra one is taken and the caller's
    // own stays valid.
    a.upper_dentry = upper ? dentry_get(upper) : nullptr;
    a.lower_refs = lowers;
    // However many lower layers there are, just the first lower root is attached to the inode.
    a.lower_count = n ? 1 : 0;
    ovl_inode_setup(in, &a, real->i_ino, 0);
    set_nlink(in, 1);
    ovl_inode *oi = OVL_I(in);
    set_bit(OVL_STATE_WHITEOUTS, &oi->state_bits);
    set_bit(OVL_STATE_UPPERDATA, &oi->state_bits);
    if (upper && ovl_dir_attr_is_set(sb, upper, OVL_ATTR_IMPURE))
        set_bit(OVL_STATE_IMPURE, &oi->state_bits);
    return in;
}

// Looks up an overlay inode by a real one without creating it. Returns null if none is cached,
// -ESTALE if real is not the object on the side asked for, else an inode whose reference the
// caller must drop.
inode *ovl_inode_find(super_block *sb, dentry *real, bool is_upper)
{
    inode *key = d_inode(real);
    inode *in = ilookup5(sb, (unsigned long)key, ovl_inode_key_match, key);
    if (!in)
        return nullptr;
    // A key match is not enough: after a copy-up, an inode keyed by its lower object has a
    // different upper one.
    if (d_inode(real) != (is_upper ? ovl_upper_inode(in) : ovl_lower_inode(in))) {
        iput(in);
        return ERR_PTR<inode>(-ESTALE);
    }
    return in;
}
