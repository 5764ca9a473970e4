// The fsync entry of the file-system calls until they exist: a file without
// an fsync operation cannot be synced.
#include <morvu/pagemap.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/uio.h>
#include "filemap_deps.h"

int vfs_fsync_range(file *filp, loff_t start, loff_t end, int datasync)
{
    if (!filp->f_ops || !filp->f_ops->fsync)
        return -EINVAL;
    return filp->f_ops->fsync(filp, start, end, datasync);
}
