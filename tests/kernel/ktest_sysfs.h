// /sys as tests see it: a kernel-internal mount of "sysfs", paths walked,
// files opened, read and written and directories listed through the VFS.
// Paths are relative to the root, without a leading '/'. Host builds have
// no mounts: there nodes are found by path and files opened through the
// kernfs file operations on an inode record of the test's own.
#pragma once
#include <morvu/dcache.h>
#include <morvu/delayed_call.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/kernfs.h>
#include <morvu/mm.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/uio.h>

// An open file; close with sysfs_test_close. Host builds use the inode
// record and file of their own.
struct sysfs_test_file {
    file *f;
    inode *in;
    file fbuf;
};

[[nodiscard]] inline ssize_t sysfs_test_file_read(sysfs_test_file *tf, char *buf, size_t count)
{
    kiocb iocb = {};
    iocb.ki_filp = tf->f;
    iocb.ki_pos = tf->f->f_offset;
    kvec kv = {buf, count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, count);
    ssize_t n = tf->f->f_ops->read_iter(&iocb, &it);
    tf->f->f_offset = iocb.ki_pos;
    return n;
}

[[nodiscard]] inline ssize_t sysfs_test_file_write(sysfs_test_file *tf, const char *buf, size_t count)
{
    kiocb iocb = {};
    iocb.ki_filp = tf->f;
    iocb.ki_pos = tf->f->f_offset;
    kvec kv = {const_cast<char *>(buf), count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, count);
    ssize_t n = tf->f->f_ops->write_iter(&iocb, &it);
    tf->f->f_offset = iocb.ki_pos;
    return n;
}

#ifdef MORVU_HOST
#include <morvu/mutex.h>

// The node at path, or null; the tree's own reference keeps it (tests do
// not race removal).
inline kernfs_node *sysfs_test_lookup(const char *path)
{
    if (!sysfs_root_node)
        return nullptr;
    kernfs_node *kn = kernfs_path_walk_get(sysfs_root_node, path, nullptr);
    kernfs_put(kn);
    return kn;
}

// Names of a directory's entries, one per line in listing order; -ENOENT
// or -ENOTDIR.
[[nodiscard]] inline int sysfs_test_list(const char *path, char *buf, size_t size)
{
    kernfs_node *dir = sysfs_test_lookup(path);
    if (!dir)
        return -ENOENT;
    if (kernfs_type(dir) != KNODE_DIR)
        return -ENOTDIR;
    size_t len = 0;
    if (size)
        buf[0] = '\0';
    mutex_lock(&kernfs_tree_mutex);
    for (rb_node *n = rb_first(&dir->dir.children); n; n = rb_next(n))
        len += scnprintf(buf + len, size - len, "%s\n", container_of(n, kernfs_node, rb)->name);
    mutex_unlock(&kernfs_tree_mutex);
    return 0;
}

[[nodiscard]] inline int sysfs_test_open(kernfs_node *kn, u32 modebits, sysfs_test_file *tf)
{
    memset(static_cast<void *>(tf), 0, sizeof(*tf));
    tf->f = &tf->fbuf;
    if (!kn)
        return -ENOENT;
    if (kernfs_type(kn) != KNODE_FILE)
        return -EISDIR;
    tf->in = static_cast<inode *>(kzalloc(sizeof(inode), GFP_KERNEL));
    if (!tf->in)
        return -ENOMEM;
    // The inode holds the node, as a kernfs inode does until eviction.
    kernfs_get(kn);
    tf->in->i_private = kn;
    tf->in->i_mode = kn->mode;
    tf->in->i_size = kn->file.size;
    tf->in->i_mapping = &tf->in->i_data;
    tf->f->f_inode = tf->in;
    tf->f->f_ops = &kernfs_attr_file_ops;
    // As the open of a file with read and write operations sets them.
    tf->f->f_modebits =
        modebits | ((modebits & fm_read) ? fm_can_read : 0) | ((modebits & fm_write) ? fm_can_write : 0);
    atomic_set(&tf->f->f_refcnt, 1);
    int err = tf->f->f_ops->open(tf->in, tf->f);
    if (err) {
        kernfs_put(kn);
        kfree(tf->in);
        tf->in = nullptr;
    }
    return err;
}

inline void sysfs_test_close(sysfs_test_file *tf)
{
    tf->f->f_ops->release(tf->in, tf->f);
    kernfs_put(kernfs_inode_node(tf->in));
    kfree(tf->in);
    tf->in = nullptr;
}


// The path of a link's target below the root, or -EINVAL when the entry is
// not a link.
[[nodiscard]] inline int sysfs_test_link_target(const char *path, char *buf, size_t size)
{
    kernfs_node *kn = sysfs_test_lookup(path);
    if (!kn)
        return -ENOENT;
    if (kernfs_type(kn) != KNODE_LINK)
        return -EINVAL;
    char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    int len = kernfs_path_from_node(kn->link.target, sysfs_root_node, tmp, PAGE_SIZE);
    int err = len < 0 ? len : strlcpy(buf, tmp + 1, size) >= size ? -ENAMETOOLONG : 0;
    kfree(tmp);
    return err;
}

#else

// The tests' mount, made on first use and kept.
inline mount *sysfs_test_mount()
{
    static mount *mnt = nullptr;
    if (!mnt) {
        mount *m = kern_mount(&sysfs_fs_type);
        if (!IS_ERR(m))
            mnt = m;
    }
    return mnt;
}

[[nodiscard]] inline int sysfs_test_path(const char *path, unsigned flags, struct path *out)
{
    mount *mnt = sysfs_test_mount();
    if (!mnt)
        return -ENODEV;
    return vfs_path_lookup(mnt->mnt_root, mnt, *path ? path : ".", flags, out);
}

// The node at path, or null; the tree's own reference keeps it (tests do
// not race removal).
inline kernfs_node *sysfs_test_lookup(const char *path)
{
    struct path p;
    if (sysfs_test_path(path, 0, &p))
        return nullptr;
    kernfs_node *kn = kernfs_node_of_dentry(p.dentry);
    path_put(&p);
    return kn;
}

// Opens kn by its path below the root.
[[nodiscard]] inline int sysfs_test_open_flags(kernfs_node *kn, u32 open_flags, sysfs_test_file *tf)
{
    tf->f = nullptr;
    if (!kn)
        return -ENOENT;
    mount *mnt = sysfs_test_mount();
    if (!mnt)
        return -ENODEV;
    auto *path = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    int len = kernfs_path_from_node(kn, sysfs_root_node, path, PAGE_SIZE);
    int err = len < 0 ? len : len >= static_cast<int>(PAGE_SIZE) ? -ENAMETOOLONG : 0;
    if (!err) {
        // The root's own path is "/"; below it, names follow a leading '/'.
        file *f = file_open_root(mnt->mnt_root, mnt, path[1] ? path + 1 : ".", open_flags, 0);
        if (IS_ERR(f))
            err = static_cast<int>(PTR_ERR(f));
        else
            tf->f = f;
    }
    kfree(path);
    return err;
}

// modebits: fm_read and/or fm_write, as the open asks for.
[[nodiscard]] inline int sysfs_test_open(kernfs_node *kn, u32 modebits, sysfs_test_file *tf)
{
    u32 flags = (modebits & fm_write) ? ((modebits & fm_read) ? open_read_write : open_write_only) : 0;
    return sysfs_test_open_flags(kn, flags, tf);
}

// Runs the release now, so tests see its effects when this returns.
inline void sysfs_test_close(sysfs_test_file *tf)
{
    __fput_sync(tf->f);
    tf->f = nullptr;
}

struct sysfs_test_listing {
    dir_context ctx;
    char *buf;
    size_t size, len;
};

inline bool sysfs_test_list_actor(dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned)
{
    auto *l = container_of(ctx, sysfs_test_listing, ctx);
    if ((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))
        return true;
    l->len += scnprintf(l->buf + l->len, l->size - l->len, "%.*s\n", namelen, name);
    return true;
}

// Names of a directory's entries, one per line in listing order; -ENOENT
// or -ENOTDIR.
[[nodiscard]] inline int sysfs_test_list(const char *path, char *buf, size_t size)
{
    struct path p;
    int err = sysfs_test_path(path, 0, &p);
    if (err)
        return err;
    kernfs_node *kn = kernfs_node_of_dentry(p.dentry);
    path_put(&p);
    if (!kn)
        return -ENOENT;
    if (kernfs_type(kn) != KNODE_DIR)
        return -ENOTDIR;
    sysfs_test_file tf;
    err = sysfs_test_open_flags(kn, open_directory, &tf);
    if (err)
        return err;
    if (size)
        buf[0] = '\0';
    sysfs_test_listing l = {{sysfs_test_list_actor, tf.f->f_offset}, buf, size, 0};
    err = tf.f->f_ops->readdir_shared(tf.f, &l.ctx);
    sysfs_test_close(&tf);
    return err;
}

// The path of a link's target below the root, or -EINVAL when the entry is
// not a link.
[[nodiscard]] inline int sysfs_test_link_target(const char *path, char *buf, size_t size)
{
    struct path link, target;
    int err = sysfs_test_path(path, 0, &link);
    if (err)
        return err;
    bool is_link = link.dentry->d_inode && S_ISLNK(link.dentry->d_inode->i_mode);
    path_put(&link);
    if (!is_link)
        return -EINVAL;
    err = sysfs_test_path(path, walk_follow, &target);
    if (err)
        return err;
    char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!tmp) {
        path_put(&target);
        return -ENOMEM;
    }
    char *text = dentry_path_raw(target.dentry, tmp, PAGE_SIZE);
    err = IS_ERR(text) ? static_cast<int>(PTR_ERR(text)) : strlcpy(buf, text + 1, size) >= size ? -ENAMETOOLONG : 0;
    kfree(tmp);
    path_put(&target);
    return err;
}

#endif

// A file read from its start into a page (zeroed first).
[[nodiscard]] inline ssize_t sysfs_test_read(const char *path, char *page)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(sysfs_test_lookup(path), fm_read, &tf);
    if (err)
        return err;
    memset(page, 0, PAGE_SIZE);
    ssize_t n = sysfs_test_file_read(&tf, page, PAGE_SIZE);
    sysfs_test_close(&tf);
    return n;
}

[[nodiscard]] inline ssize_t sysfs_test_write(const char *path, const char *buf, size_t count)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(sysfs_test_lookup(path), fm_write, &tf);
    if (err)
        return err;
    ssize_t n = sysfs_test_file_write(&tf, buf, count);
    sysfs_test_close(&tf);
    return n;
}
