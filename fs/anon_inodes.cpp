// Anonymous-inode files: epoll, event counters, signal and timer descriptors
// and the like are open files on one shared inode of an internal file system,
// each with its own operations, private data and /proc name.
#include <morvu/anon_inodes.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/panic.h>

// Sets up one internal mount and one inode at start-up, then hands out open files that all share
// that inode. anon_inode_init fills both globals, and later calls here only read them.
// anon_inode_getfd reserves a descriptor, has anon_inode_getfile build the file, and installs the
// file last.
mount *anon_files_mount;
inode *anon_shared_inode;

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

char *anon_file_dname(dentry *d, char *buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "anon_inode:%s", d->d_name.name);
}

const dentry_operations anon_dentry_ops = {.d_dname = anon_file_dname};

int anon_fs_context_init(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &anon_dentry_ops;
    return 0;
}

fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_fs_context_init,
    .kill_sb = kill_anon_super,
};

int __init anon_inode_init()
{
    anon_files_mount = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_files_mount))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_files_mount));
    anon_shared_inode = alloc_anon_inode(anon_files_mount->mnt_sb);
    if (IS_ERR(anon_shared_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_shared_inode));
    return 0;
}

} // namespace

fs_startup_call(anon_inode_init);

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags)
{
    // Until anon_inode_init has run the pointer is null, so an early call gets -ENODEV.
    if (IS_ERR_OR_NULL(anon_shared_inode))
        return ERR_PTR<file>(-ENODEV);
    if (fops->owner && !try_module_get(fops->owner))
        return ERR_PTR<file>(-ENOENT);
    // The file needs its own inode reference; if it cannot be built, this reference and the
    // module's are both given back.
    ihold(anon_shared_inode);
    // Only the access mode and the non-blocking bit reach the file; other bits of flags are masked
    // off.
    file *f = alloc_file_pseudo(anon_shared_inode, anon_files_mount, name,
                                (u32)flags & (open_access_mask | open_nonblock), fops);
    if (IS_ERR(f)) {
        iput(anon_shared_inode);
        module_put(fops->owner);
        return f;
    }
    f->f_pagecache = anon_shared_inode->i_mapping;
    f->private_data = priv;
    return f;
}

int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags)
{
    int fd = get_unused_fd_flags((unsigned)flags);
    if (fd < 0)
        return fd;
    file *f = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    // Installing makes the file visible to every thread sharing the table, so it follows the last
    // step that can fail. From here the descriptor table owns the file reference.
    fd_install((unsigned)fd, f);
    return fd;
}
