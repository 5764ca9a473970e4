// Host builds carry no page-cache read and write paths for real files, no
// splice engine and no ioctl dispatch: the overlay's data calls link and
// refuse.
#include <morvu/fs.h>
#include <morvu/file_attr.h>
#include <morvu/file_rw.h>
#include <morvu/splice.h>
#include <morvu/ioctl.h>
#include <morvu/errno.h>

ssize_t vfs_iter_read(file *, iov_iter *, loff_t *, u32) { return -EINVAL; }
ssize_t vfs_iter_write(file *, iov_iter *, loff_t *, u32) { return -EINVAL; }
ssize_t vfs_iocb_iter_read(file *, kiocb *, iov_iter *) { return -EINVAL; }
ssize_t vfs_iocb_iter_write(file *, kiocb *, iov_iter *) { return -EINVAL; }
long vfs_fallocate(file *, int, loff_t, loff_t) { return -EOPNOTSUPP; }
ssize_t do_splice_direct(file *, loff_t *, file *, loff_t *, size_t, unsigned int) { return -EINVAL; }
ssize_t vfs_copy_file_range(file *, loff_t, file *, loff_t, size_t, unsigned int) { return -EINVAL; }
long vfs_ioctl(file *, unsigned, unsigned long) { return -ENOTTY; }
ssize_t kernel_read(file *, void *, size_t, loff_t *) { return -EINVAL; }
