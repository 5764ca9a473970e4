// /sys as tests see it until kernfs has super blocks: nodes found by path
// below the sysfs root, and files opened, read, written and closed through
// the kernfs file operations on an inode record of the test's own.
// Paths are relative to the root, without a leading '/'.
#pragma once
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kernfs.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/uio.h>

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

// An open file on a private inode record; close with sysfs_test_close.
struct sysfs_test_file {
    file f;
    inode *in;
};

[[nodiscard]] inline int sysfs_test_open(kernfs_node *kn, u32 modebits, sysfs_test_file *tf)
{
    memset(static_cast<void *>(tf), 0, sizeof(*tf));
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
    tf->f.f_inode = tf->in;
    tf->f.f_ops = &kernfs_attr_file_ops;
    tf->f.f_modebits = modebits;
    atomic_set(&tf->f.f_refcnt, 1);
    int err = tf->f.f_ops->open(tf->in, &tf->f);
    if (err) {
        kernfs_put(kn);
        kfree(tf->in);
        tf->in = nullptr;
    }
    return err;
}

inline void sysfs_test_close(sysfs_test_file *tf)
{
    tf->f.f_ops->release(tf->in, &tf->f);
    kernfs_put(kernfs_inode_node(tf->in));
    kfree(tf->in);
    tf->in = nullptr;
}

[[nodiscard]] inline ssize_t sysfs_test_file_read(sysfs_test_file *tf, char *buf, size_t count)
{
    kiocb iocb = {};
    iocb.ki_filp = &tf->f;
    iocb.ki_pos = tf->f.f_offset;
    kvec kv = {buf, count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, count);
    ssize_t n = tf->f.f_ops->read_iter(&iocb, &it);
    tf->f.f_offset = iocb.ki_pos;
    return n;
}

[[nodiscard]] inline ssize_t sysfs_test_file_write(sysfs_test_file *tf, const char *buf, size_t count)
{
    kiocb iocb = {};
    iocb.ki_filp = &tf->f;
    iocb.ki_pos = tf->f.f_offset;
    kvec kv = {const_cast<char *>(buf), count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, count);
    ssize_t n = tf->f.f_ops->write_iter(&iocb, &it);
    tf->f.f_offset = iocb.ki_pos;
    return n;
}

// A file read from its start into a page (zeroed first).
[[nodiscard]] inline ssize_t sysfs_test_read(const char *path, char *page)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(sysfs_test_lookup(path), fm_read | fm_can_read, &tf);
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
    int err = sysfs_test_open(sysfs_test_lookup(path), fm_write | fm_can_write, &tf);
    if (err)
        return err;
    ssize_t n = sysfs_test_file_write(&tf, buf, count);
    sysfs_test_close(&tf);
    return n;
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
