// tmpfs extended attributes: "security." and "trusted." names on the
// inode's in-memory list, which goes with the inode at eviction.
#include "shmem_xattr.h"
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/posix_acl.h>

static int shmem_xattr_get(const xattr_handler_rec *h, dentry *, inode *in, const char *name, void *buf,
                           size_t size)
{
    return mem_xattr_get(shmem_inode_xattrs(in), xattr_full_name(h, name), buf, size);
}

static int shmem_xattr_set(const xattr_handler_rec *h, dentry *, inode *in, const char *name, const void *value,
                           size_t size, int flags)
{
    ssize_t removed;
    return mem_xattr_set(shmem_inode_xattrs(in), xattr_full_name(h, name), value, size, flags, &removed);
}

ssize_t shmem_xattr_list(dentry *d, char *buf, size_t size)
{
    inode *in = d_inode(d);
    return mem_xattr_list(in, shmem_inode_xattrs(in), buf, size);
}

static constexpr xattr_handler_rec shmem_security_xattr = {
    .prefix = XATTR_SECURITY_PREFIX, .get = shmem_xattr_get, .set = shmem_xattr_set};
static constexpr xattr_handler_rec shmem_trusted_xattr = {
    .prefix = XATTR_TRUSTED_PREFIX, .get = shmem_xattr_get, .set = shmem_xattr_set};

constinit const xattr_handler_rec *const shmem_xattr_handlers[] = {
    &shmem_security_xattr,
    &shmem_trusted_xattr,
    // Answer only on a mount with POSIX ACLs on.
    &posix_acl_access_xattr_handler,
    &posix_acl_default_xattr_handler,
    nullptr,
};
