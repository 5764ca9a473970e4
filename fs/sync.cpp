// The file-level sync entry: the file system's own fsync, with inodes whose
// only dirt is their times marked dirty first so a full sync writes them.
#include <morvu/fs.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>

int vfs_fsync_range(file *filp, loff_t start, loff_t end, int datasync)
{
    if (!filp->f_ops || !filp->f_ops->fsync)
        return -EINVAL;
    inode *in = filp->f_pagecache ? filp->f_pagecache->host : file_inode(filp);
    if (!datasync && in && (in->i_state & ISTATE_DIRTY_TIME))
        __mark_inode_dirty(in, (int)ISTATE_DIRTY_SYNC);
    return filp->f_ops->fsync(filp, start, end, datasync);
}

int vfs_fsync(file *filp, int datasync) { return vfs_fsync_range(filp, 0, LLONG_MAX, datasync); }

int fd_fsync(unsigned fd, int datasync)
{
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    const int ret = vfs_fsync(f, datasync);
    fdput(w);
    return ret;
}

long fsync_syscall(unsigned fd) { return fd_fsync(fd, 0); }
long fdatasync_syscall(unsigned fd) { return fd_fsync(fd, 1); }
