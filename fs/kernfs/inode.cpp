// Kernfs inodes: made on demand from a node, refreshed from it on every
// status and permission check, and dropped at last use (the node is the
// truth; the inode only mirrors it).
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_stat.h>
#include <morvu/kernfs.h>
#include <morvu/mutex.h>
#include <morvu/namei.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/xattr.h>

// Ties the life of an inode to its kernfs node. kernfs_inode_get looks an inode up by node id,
// takes a node reference for a new one and picks the operations table by node type;
// kernfs_inode_evict gives that reference back. In between, permission and getattr calls copy the
// node's attributes into the inode under kernfs_tree_mutex, while setattr changes the node first
// and then the inode. The extended attribute handlers work on the store in the node's iattr, so
// the values do not go away with an inode.
static constexpr address_space_operations kernfs_page_ops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Mode, owner, times and link count from the node. Under kernfs_tree_mutex.
static void kernfs_inode_refresh(kernfs_node *kn, inode *in)
{
    in->i_mode = kn->mode;
    // A node without an iattr has no owner or times of its own; the inode then keeps what it has,
    // such as the times kernfs_inode_get gave it.
    if (kernfs_iattrs *a = kn->iattr) {
        in->i_uid = a->uid;
        in->i_gid = a->gid;
        in->i_atime = a->atime;
        in->i_mtime = a->mtime;
        in->i_ctime = a->ctime;
    }
    // One link for the name in the parent, one for the directory's own "." and one for the ".." of
    // each subdirectory: three subdirectories give 5.
    if (kernfs_type(kn) == KNODE_DIR)
        set_nlink(in, static_cast<unsigned int>(kn->dir.subdirs + 2));
}

int kernfs_inode_permission(inode *in, int mask)
{
    // The refresh below takes a mutex and may sleep. -ECHILD makes the path walk come back in a
    // mode that may block.
    if (mask & perm_no_block)
        return -ECHILD;
    kernfs_node *kn = kernfs_inode_node(in);
    mutex_lock(&kernfs_tree_mutex);
    kernfs_inode_refresh(kn, in);
    mutex_unlock(&kernfs_tree_mutex);
    return generic_permission(in, mask);
}

int kernfs_inode_getattr(const path *p, stat_record *st, u32, unsigned int)
{
    inode *in = d_inode(p->dentry);
    kernfs_node *kn = kernfs_inode_node(in);
    mutex_lock(&kernfs_tree_mutex);
    kernfs_inode_refresh(kn, in);
    mutex_unlock(&kernfs_tree_mutex);
    generic_fillattr(in, st);
    return 0;
}

int kernfs_inode_setattr(dentry *d, iattr *attr)
{
    inode *in = d_inode(d);
    kernfs_node *kn = kernfs_inode_node(in);
    if (!kn)
        return -EINVAL;
    mutex_lock(&kernfs_tree_mutex);
    // Node first, inode only on success, both under one hold of the mutex. The other way round, a
    // failed kernfs_attrs_apply would leave the inode with values the node never had.
    int err = setattr_prepare(d, attr);
    if (!err)
        err = kernfs_attrs_apply(kn, attr);
    if (!err) {
        // The size of an attribute file is the owner's; a change of it is ignored.
        iattr copy = *attr;
        // Cleared in a local copy, so the caller's attr keeps its size bit.
        copy.ia_valid &= ~CHG_SIZE;
        setattr_copy(in, &copy);
    }
    mutex_unlock(&kernfs_tree_mutex);
    return err;
}

// The table each new inode starts with. Directories and links get their own in kernfs_inode_get,
// so it stays in use for KNODE_FILE.
static constexpr inode_operations kernfs_plain_inode_ops = {
    .permission = kernfs_inode_permission,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .listxattr = kernfs_inode_listxattr,
};

static constexpr inode_operations kernfs_dir_inode_ops = {
    .lookup = kernfs_dir_lookup,
    .permission = kernfs_inode_permission,
    .mkdir = kernfs_dir_mkdir_op,
    .rmdir = kernfs_dir_rmdir_op,
    .rename = kernfs_dir_rename_op,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .listxattr = kernfs_inode_listxattr,
};

static constexpr inode_operations kernfs_link_inode_ops = {
    .get_link = kernfs_link_get_target,
    .permission = kernfs_inode_permission,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .listxattr = kernfs_inode_listxattr,
};

inode *kernfs_inode_get(super_block *sb, kernfs_node *kn)
{
    // Call with kernfs_tree_mutex held, as the refresh further down needs it. An inode already in
    // the cache comes back as it is, with no refresh and no further reference on kn; null means
    // there was no memory.
    inode *in = iget_locked(sb, kernfs_low_id(kn));
    if (!in || !(in->i_state & ISTATE_NEW))
        return in;
    // Dropped at eviction.
    kernfs_get(kn);
    in->i_private = kn;
    in->i_mapping->a_ops = &kernfs_page_ops;
    in->i_op = &kernfs_plain_inode_ops;
    in->i_generation = kernfs_generation(kn);
    in->i_mode = kn->mode;
    timespec64 now = current_time(in);
    // These defaults have to come before the refresh: a node with an iattr overwrites them with
    // its stored times, a node without one leaves them at now.
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    kernfs_inode_refresh(kn, in);
    switch (kernfs_type(kn)) {
    case KNODE_DIR:
        in->i_op = &kernfs_dir_inode_ops;
        in->i_fop = &kernfs_dir_file_ops;
        if (kn->flags & KNODE_EMPTY_DIR)
            inode_make_empty_dir(in);
        break;
    case KNODE_FILE:
        // Copied once, here: kernfs_inode_refresh does not touch the size and kernfs_inode_setattr
        // ignores changes of it.
        in->i_size = kn->file.size;
        in->i_fop = &kernfs_attr_file_ops;
        break;
    case KNODE_LINK:
        in->i_op = &kernfs_link_inode_ops;
        break;
    default:
        BUG();
    }
    // Must be the last step. Until then another iget_locked for the same number waits, so no one
    // gets an inode with half its fields set.
    unlock_new_inode(in);
    return in;
}

void kernfs_inode_evict(inode *in)
{
    kernfs_node *kn = kernfs_inode_node(in);
    // The pages have to go before clear_inode, which expects an empty mapping. The put comes last,
    // since it may free the node.
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
    kernfs_put(kn);
}

// ---- extended attributes ----

static char *kernfs_xattr_name(const xattr_handler_rec *h, const char *suffix)
{
    // Joins prefix and suffix, "user." and "x" to "user.x", because the attributes of all three
    // handlers share one store per node and are told apart by full name. The b + 1 brings the
    // terminating zero along. The caller frees the result.
    size_t a = strlen(h->prefix), b = strlen(suffix);
    auto *name = static_cast<char *>(kmalloc(a + b + 1, GFP_KERNEL));
    if (name) {
        memcpy(name, h->prefix, a);
        memcpy(name + a, suffix, b + 1);
    }
    return name;
}

int kernfs_xattr_get_op(const xattr_handler_rec *h, dentry *, inode *in, const char *suffix, void *buf,
                        size_t size)
{
    kernfs_node *kn = kernfs_inode_node(in);
    // Only looked at, never made, by a read.
    kernfs_iattrs *a = kn->iattr;
    if (!a)
        return -ENODATA;
    char *name = kernfs_xattr_name(h, suffix);
    if (!name)
        return -ENOMEM;
    int ret = mem_xattr_get(&a->xattrs, name, buf, size);
    kfree(name);
    return ret;
}

int kernfs_xattr_set_op(const xattr_handler_rec *h, dentry *, inode *in, const char *suffix, const void *value,
                        size_t size, int flags)
{
    // A write may have to make the iattr first, hence -ENOMEM. Attributes set through here do not
    // count towards the limits kernfs_user_xattr_set keeps.
    kernfs_iattrs *a = kernfs_iattrs_get(kernfs_inode_node(in));
    if (!a)
        return -ENOMEM;
    char *name = kernfs_xattr_name(h, suffix);
    if (!name)
        return -ENOMEM;
    ssize_t removed;
    int ret = mem_xattr_set(&a->xattrs, name, value, size, flags, &removed);
    kfree(name);
    return ret;
}

// Both limits are per node and for user attributes alone: 128 of them, with values of 131072 bytes
// in total. Names are not counted.
static constexpr int kernfs_max_user_xattrs = 128;
static constexpr int kernfs_user_xattr_size_max = 0x20000;

int kernfs_user_xattr_set(const xattr_handler_rec *h, dentry *, inode *in, const char *suffix, const void *value,
                          size_t size, int flags)
{
    kernfs_node *kn = kernfs_inode_node(in);
    if (!(kernfs_hierarchy_of(kn)->flags & KHIER_USER_XATTR))
        return -EOPNOTSUPP;
    kernfs_iattrs *a = kernfs_iattrs_get(kn);
    if (!a)
        return -ENOMEM;
    char *name = kernfs_xattr_name(h, suffix);
    if (!name)
        return -ENOMEM;
    ssize_t removed;
    int ret;
    if (value) {
        // Count and size are raised first and tested afterwards, so two writers at the same time
        // cannot both take the last free place. Each failure path must take back exactly what was
        // added up to that point.
        if (atomic_inc_return(&a->nr_user_xattrs) > kernfs_max_user_xattrs) {
            atomic_dec(&a->nr_user_xattrs);
            kfree(name);
            return -ENOSPC;
        }
        if (atomic_add_return(static_cast<int>(size), &a->user_xattr_size) > kernfs_user_xattr_size_max) {
            atomic_sub(static_cast<int>(size), &a->user_xattr_size);
            atomic_dec(&a->nr_user_xattrs);
            kfree(name);
            return -ENOSPC;
        }
        ret = mem_xattr_set(&a->xattrs, name, value, size, flags, &removed);
        if (ret) {
            atomic_sub(static_cast<int>(size), &a->user_xattr_size);
            atomic_dec(&a->nr_user_xattrs);
        } else if (removed >= 0) {
            // A replacement: the attribute was not new.
            atomic_sub(static_cast<int>(removed), &a->user_xattr_size);
            // Putting 40 bytes in place of 100 added 40 and 1 above and takes off 100 and 1 here:
            // the size falls by 60 and the count stays.
            atomic_dec(&a->nr_user_xattrs);
        }
    } else {
        ret = mem_xattr_set(&a->xattrs, name, nullptr, 0, flags, &removed);
        // A negative removed means there was no attribute of that name, so the counters must not
        // move.
        if (!ret && removed >= 0) {
            atomic_sub(static_cast<int>(removed), &a->user_xattr_size);
            atomic_dec(&a->nr_user_xattrs);
        }
    }
    kfree(name);
    return ret;
}

ssize_t kernfs_inode_listxattr(dentry *d, char *buf, size_t size)
{
    // Goes through kernfs_iattrs_get, unlike the get handler, so even a listing can fail with
    // -ENOMEM.
    kernfs_iattrs *a = kernfs_iattrs_get(kernfs_inode_node(d_inode(d)));
    if (!a)
        return -ENOMEM;
    return mem_xattr_list(d_inode(d), &a->xattrs, buf, size);
}

static constexpr xattr_handler_rec kernfs_trusted_xattr = {
    .prefix = XATTR_TRUSTED_PREFIX, .get = kernfs_xattr_get_op, .set = kernfs_xattr_set_op};
static constexpr xattr_handler_rec kernfs_security_xattr = {
    .prefix = XATTR_SECURITY_PREFIX, .get = kernfs_xattr_get_op, .set = kernfs_xattr_set_op};
static constexpr xattr_handler_rec kernfs_user_xattr = {
    .prefix = XATTR_USER_PREFIX, .get = kernfs_xattr_get_op, .set = kernfs_user_xattr_set};

constinit const xattr_handler_rec *const kernfs_xattr_handler_list[] = {
    &kernfs_trusted_xattr,
    &kernfs_security_xattr,
    &kernfs_user_xattr,
    nullptr,
};
