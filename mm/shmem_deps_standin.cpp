// The seek calls until the file layer has them.
#include "shmem_deps.h"
#include <morvu/dcache.h>
#include <morvu/errno.h>

// Turns a SEEK_SET, SEEK_CUR or SEEK_END request into an absolute offset and stores it in the file
// once it is known to lie in 0..maxsize.
loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize)
{
    if (offset < 0 || offset > maxsize)
        return -EINVAL;
    if (offset != f->f_offset) {
        f->f_offset = offset;
        f->f_version = 0;
    }
    return offset;
}

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        // With eof 100, an offset of -10 becomes 90.
        offset += eof;
        break;
    case SEEK_CUR:
        offset += f->f_offset;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    return vfs_setpos(f, offset, maxsize);
}
