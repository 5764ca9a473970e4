// The write checks and the fsync entry of the file-system calls until they
// exist: appends start at the end, writes stop at the super block's limit,
// and a file without an fsync operation cannot be synced.
#include <morvu/pagemap.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/uio.h>
#include "filemap_deps.h"

ssize_t generic_write_checks(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    inode *in = file_inode(filp);
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_flags & iocb_append)
        iocb->ki_pos = i_size_read(in);
    const loff_t maxbytes = in->i_sb->s_maxbytes;
    if (iocb->ki_pos >= maxbytes)
        return -EFBIG;
    if ((u64)iov_iter_count(from) > (u64)(maxbytes - iocb->ki_pos))
        from->count = (size_t)(maxbytes - iocb->ki_pos);
    return (ssize_t)iov_iter_count(from);
}

int vfs_fsync_range(file *filp, loff_t start, loff_t end, int datasync)
{
    if (!filp->f_ops || !filp->f_ops->fsync)
        return -EINVAL;
    return filp->f_ops->fsync(filp, start, end, datasync);
}
