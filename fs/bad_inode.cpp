// Bad inodes: what a file system leaves when it cannot read an inode. Every
// operation fails with -EIO; the inode is bad exactly when its table is this one.
#include <morvu/fs.h>
#include <morvu/err.h>

// Provides operation tables whose entries all fail, and the steps that put an inode into that
// state. make_bad_inode swaps the tables in, and is_bad_inode recognises the result by the address
// of bad_inode_ops, so that table is also the marker. iget_failed is the complete exit for a
// failed read of a new inode.
static int bad_file_open(inode *, file *) { return -EIO; }
static constexpr file_operations bad_file_ops = {.open = bad_file_open};

// Operations returning a pointer carry the error inside it, so callers need IS_ERR; a null check
// would miss it.
static dentry *bad_lookup(inode *, dentry *, unsigned) { return static_cast<dentry *>(ERR_PTR(-EIO)); }
static const char *bad_get_link(dentry *, inode *, delayed_call *) { return static_cast<const char *>(ERR_PTR(-EIO)); }
static int bad_permission(inode *, int) { return -EIO; }
static posix_acl *bad_get_acl(inode *, int) { return static_cast<posix_acl *>(ERR_PTR(-EIO)); }
static int bad_readlink(dentry *, char *, int) { return -EIO; }
static int bad_create(inode *, dentry *, umode_t, bool) { return -EIO; }
static int bad_link(dentry *, inode *, dentry *) { return -EIO; }
static int bad_unlink(inode *, dentry *) { return -EIO; }
static int bad_symlink(inode *, dentry *, const char *) { return -EIO; }
static int bad_mkdir(inode *, dentry *, umode_t) { return -EIO; }
static int bad_rmdir(inode *, dentry *) { return -EIO; }
static int bad_mknod(inode *, dentry *, umode_t, dev_t) { return -EIO; }
static int bad_rename(inode *, dentry *, inode *, dentry *, unsigned) { return -EIO; }
static int bad_setattr(dentry *, iattr *) { return -EIO; }
static int bad_getattr(const path *, stat_record *, u32, unsigned) { return -EIO; }
static ssize_t bad_listxattr(dentry *, char *, size_t) { return -EIO; }
static int bad_fiemap(inode *, fiemap_extent_info *, u64, u64) { return -EIO; }
static int bad_update_time(inode *, timespec64 *, int) { return -EIO; }
static int bad_atomic_open(inode *, dentry *, file *, unsigned, umode_t) { return -EIO; }
static int bad_tmpfile(inode *, dentry *, umode_t) { return -EIO; }
static int bad_set_acl(inode *, posix_acl *, int) { return -EIO; }

// A member not named here is null, so an operation added to inode_operations needs its own stub to
// fail with -EIO.
static constexpr inode_operations bad_inode_ops = {
    .lookup = bad_lookup,
    .get_link = bad_get_link,
    .permission = bad_permission,
    .get_acl = bad_get_acl,
    .readlink = bad_readlink,
    .create = bad_create,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_rmdir,
    .mknod = bad_mknod,
    .rename = bad_rename,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
    .listxattr = bad_listxattr,
    .fiemap = bad_fiemap,
    .update_time = bad_update_time,
    .atomic_open = bad_atomic_open,
    .tmpfile = bad_tmpfile,
    .set_acl = bad_set_acl,
};

void make_bad_inode(inode *in)
{
    // Unhashing keeps later lookups by inode number from finding the bad inode.
    remove_inode_hash(in);
    // The real type may never have been read, so a plain regular file stands in for it.
    in->i_mode = S_IFREG;
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    in->i_op = &bad_inode_ops;
    in->i_opflags &= (u16)~IOP_XATTR;
    in->i_fop = &bad_file_ops;
}

bool is_bad_inode(const inode *in) { return in->i_op == &bad_inode_ops; }

void iget_failed(inode *in)
{
    // The failing tables must be in place before unlock_new_inode wakes waiters, who could
    // otherwise use a half-read inode. iput then drops the caller's reference, so the caller must
    // not touch the inode afterwards.
    make_bad_inode(in);
    unlock_new_inode(in);
    iput(in);
}
