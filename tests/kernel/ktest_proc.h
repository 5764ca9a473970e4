// /proc as tests see it until the path walk and open files exist: a private
// mount of "proc", names looked up component by component through the
// directories' own lookup, and files opened, read and closed through the
// operations their inodes carry. The host has no dentry or inode caches:
// there a file is opened on an inode record of its own over the entry
// found in the tree, through the same wrapped operations.
#pragma once
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/namei.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/err.h>

extern fs_type proc_fs_type;

#include <morvu/slab.h>
#include "../../fs/proc/internal.h"

namespace ktest {

#ifdef MORVU_HOST
// The entry at a path below /proc, or null.
inline proc_dir_entry *proc_test_entry(const char *path)
{
    proc_dir_entry *de = &proc_root_entry;
    while (*path) {
        while (*path == '/')
            path++;
        if (!*path)
            break;
        const char *end = strchr(path, '/');
        unsigned len = end ? (unsigned)(end - path) : (unsigned)strlen(path);
        de = proc_child_find(de, path, len);
        if (!de)
            return nullptr;
        path += len;
    }
    return de;
}

inline bool proc_test_exists(const char *path) { return proc_test_entry(path) != nullptr; }

// An inode record of the file's own over the entry, freed at close.
inline inode *proc_test_entry_inode(proc_dir_entry *de)
{
    static super_block sb;
    auto *ei = static_cast<proc_inode_info *>(kzalloc(sizeof(proc_inode_info), GFP_KERNEL));
    ei->entry = proc_entry_get(de);
    inode *in = &ei->vfs_inode;
    in->i_sb = &sb;
    in->i_ino = de->inode_number;
    in->i_mode = de->mode;
    in->i_size = de->size;
    in->i_op = de->inode_ops;
    if (S_ISREG(de->mode))
        in->i_fop = de->ops->read_iter ? &proc_entry_iter_fops : &proc_entry_plain_fops;
    else if (S_ISDIR(de->mode))
        in->i_fop = de->dir_fops;
    return in;
}

inline void proc_test_entry_inode_free(inode *in)
{
    proc_entry_put(PDE(in));
    kfree(PROC_I(in));
}

inline int proc_test_open(const char *path, file *f)
{
    memset(static_cast<void *>(f), 0, sizeof(*f));
    proc_dir_entry *de = proc_test_entry(path);
    if (!de)
        return -ENOENT;
    inode *in = proc_test_entry_inode(de);
    f->f_inode = in;
    f->f_ops = in->i_fop;
    f->f_modebits = fm_read | fm_can_read;
    atomic_set(&f->f_refcnt, 1);
    int err = f->f_ops && f->f_ops->open ? f->f_ops->open(in, f) : 0;
    if (err)
        proc_test_entry_inode_free(in);
    return err;
}

inline void proc_test_close(file *f)
{
    if (f->f_ops && f->f_ops->release)
        f->f_ops->release(f->f_inode, f);
    proc_test_entry_inode_free(f->f_inode);
}
#else
inline dentry *proc_test_root()
{
    static dentry *root;
    if (!root) {
        fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
        if (IS_ERR(fc))
            return nullptr;
        if (!vfs_get_tree(fc)) {
            root = dentry_get(fc->root);
            atomic_inc(&root->d_sb->s_active);
            up_write(&root->d_sb->s_umount);
        }
        put_fs_context(fc);
    }
    return root;
}

// One component below a directory dentry; a counted dentry or null.
inline dentry *proc_test_step(dentry *dir, const char *name, unsigned len)
{
    qstr q = QSTR_INIT(name, len);
    dentry *d = d_hash_and_lookup(dir, &q);
    if (d && !IS_ERR(d)) {
        if (!(d->d_flags & DF_OP_REVALIDATE) || d->d_op->d_revalidate(d, 0) > 0) {
            if (d_inode(d))
                return d;
            dput(d);
            return nullptr;
        }
        d_invalidate(d);
        dput(d);
    }
    inode *in = d_inode(dir);
    if (!in->i_op || !in->i_op->lookup)
        return nullptr;
    d = d_alloc(dir, &q);
    if (!d)
        return nullptr;
    dentry *res = in->i_op->lookup(in, d, 0);
    if (IS_ERR(res)) {
        dput(d);
        return nullptr;
    }
    if (res) {
        dput(d);
        d = res;
    }
    if (!d_inode(d)) {
        dput(d);
        return nullptr;
    }
    return d;
}

// A counted dentry for a path below the root of a mount ("irq/42/spurious").
inline dentry *proc_test_walk_from(dentry *root, const char *path)
{
    if (!root)
        return nullptr;
    dentry *d = dentry_get(root);
    while (*path) {
        while (*path == '/')
            path++;
        if (!*path)
            break;
        const char *end = strchr(path, '/');
        unsigned len = end ? (unsigned)(end - path) : (unsigned)strlen(path);
        dentry *next = proc_test_step(d, path, len);
        dput(d);
        if (!next)
            return nullptr;
        d = next;
        path += len;
    }
    return d;
}

inline dentry *proc_test_walk(const char *path) { return proc_test_walk_from(proc_test_root(), path); }

inline bool proc_test_exists(const char *path)
{
    dentry *d = proc_test_walk(path);
    if (d)
        dput(d);
    return d != nullptr;
}

// Opens the file behind a dentry (whose reference the file takes over);
// 0 or the open operation's error.
inline int proc_test_open_dentry(dentry *d, file *f, u32 modebits = fm_read | fm_can_read)
{
    memset(static_cast<void *>(f), 0, sizeof(*f));
    inode *in = d_inode(d);
    f->f_inode = in;
    f->f_ops = in->i_fop;
    f->f_location.dentry = d;
    f->f_modebits = modebits;
    // As an open by the running task: files that check their opener read these.
    f->f_creds = current_cred();
    atomic_set(&f->f_refcnt, 1);
    int err = f->f_ops && f->f_ops->open ? f->f_ops->open(in, f) : 0;
    if (err)
        dput(d);
    return err;
}

inline int proc_test_open(const char *path, file *f)
{
    dentry *d = proc_test_walk(path);
    if (!d)
        return -ENOENT;
    return proc_test_open_dentry(d, f);
}

inline void proc_test_close(file *f)
{
    if (f->f_ops && f->f_ops->release)
        f->f_ops->release(f->f_inode, f);
    dput(f->f_location.dentry);
}

#endif

inline ssize_t proc_test_read_file(file *f, char *buf, size_t size)
{
    if (f->f_ops->read_iter) {
        kvec v = {buf, size};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &v, 1, size);
        kiocb iocb = {};
        iocb.ki_filp = f;
        iocb.ki_pos = f->f_offset;
        ssize_t n = f->f_ops->read_iter(&iocb, &iter);
        if (n > 0)
            f->f_offset = iocb.ki_pos;
        return n;
    }
    if (!f->f_ops->read)
        return -EINVAL;
    return f->f_ops->read(f, buf, size, &f->f_offset);
}

// One write of a text through the file's iterator write.
inline ssize_t proc_test_write_file(file *f, const char *text)
{
    kvec v = {const_cast<char *>(text), strlen(text)};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, v.len);
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = f->f_offset;
    return f->f_ops->write_iter(&iocb, &iter);
}

// The whole text of a file (NUL-terminated, cut to fit); its length, or -1
// for a path that is no readable file.
inline long proc_test_read(const char *path, char *buf, size_t size)
{
    file f;
    if (!size || proc_test_open(path, &f))
        return -1;
    long len = 0;
    for (;;) {
        ssize_t n = proc_test_read_file(&f, buf + len, size - 1 - (size_t)len);
        if (n <= 0) {
            if (n < 0 && !len)
                len = -1;
            break;
        }
        len += n;
    }
    if (len >= 0)
        buf[len] = 0;
    proc_test_close(&f);
    return len;
}

struct proc_test_listing {
    dir_context ctx;
    char *buf;
    size_t size, used;
};

inline bool proc_test_list_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = reinterpret_cast<proc_test_listing *>(ctx);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return true;
    if (l->used + (size_t)len + 2 > l->size)
        return false;
    memcpy(l->buf + l->used, name, (size_t)len);
    l->used += (size_t)len;
    l->buf[l->used++] = '\n';
    return true;
}

// Names of a directory's entries in listing order, each followed by '\n'
// ("." and ".." left out); the length, or -1 for no directory.
inline long proc_test_list(const char *path, char *buf, size_t size)
{
    file f;
    if (!size || proc_test_open(path, &f))
        return -1;
    long ret = -1;
    if (f.f_ops->readdir_shared) {
        proc_test_listing l = {{proc_test_list_actor, 0}, buf, size, 0};
        if (f.f_ops->readdir_shared(&f, &l.ctx) >= 0) {
            buf[l.used] = 0;
            ret = (long)l.used;
        }
    }
    proc_test_close(&f);
    return ret;
}

} // namespace ktest
