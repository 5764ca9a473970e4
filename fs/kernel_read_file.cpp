// Whole-file reading into kernel buffers, for the firmware and module
// loaders: writers are denied while the file is read, and a buffer made
// here never survives a failed read.
#include <morvu/remap_range.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/mm_util.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/sched.h>

namespace {

// Denies writers for the duration: -ETXTBSY while the inode is open for writing.
int deny_write_access(file *f)
{
    atomic_t *wc = &file_inode(f)->i_writecount;
    for (int v = atomic_read(wc);;) {
        if (v > 0)
            return -ETXTBSY;
        int seen = atomic_cmpxchg(wc, v, v - 1);
        if (seen == v)
            return 0;
        v = seen;
    }
}

void allow_write_access(file *f) { atomic_inc(&file_inode(f)->i_writecount); }

} // namespace

ssize_t kernel_read_file(file *f, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         kernel_read_file_id)
{
    if (offset != 0 && (!*buf || !file_size))
        return -EINVAL;
    if (!S_ISREG(file_inode(f)->i_mode))
        return -EINVAL;
    int ret = deny_write_access(f);
    if (ret)
        return ret;
    void *allocated = nullptr;
    ssize_t copied = 0;
    size_t whole_file = 0;
    const loff_t i_size = file_inode(f)->i_size;
    loff_t pos = offset;
    if (i_size <= 0) {
        copied = -EINVAL;
        goto out;
    }
    if (i_size > 0x7fffffff) {
        copied = -EFBIG;
        goto out;
    }
    // Without a size pointer the whole file must fit.
    if (!file_size && offset == 0 && (size_t)i_size > buf_size) {
        copied = -EFBIG;
        goto out;
    }
    whole_file = (offset == 0 && (size_t)i_size <= buf_size);
    if (file_size)
        *file_size = (size_t)i_size;
    if (!*buf) {
        *buf = allocated = kvmalloc((size_t)i_size, GFP_KERNEL);
        if (!*buf) {
            copied = -ENOMEM;
            goto out;
        }
    }
    while ((size_t)copied < buf_size) {
        // Nothing past the size taken above: a read from beyond it stops here
        // rather than asking for a negative count.
        if (pos >= i_size)
            break;
        size_t want = buf_size - (size_t)copied;
        if ((loff_t)want > i_size - pos)
            want = (size_t)(i_size - pos);
        ssize_t n = kernel_read(f, static_cast<char *>(*buf) + copied, want, &pos);
        if (n < 0) {
            copied = n;
            goto out_free;
        }
        if (n == 0)
            break;
        copied += n;
    }
    if (whole_file && pos != i_size) {
        copied = -EIO;
        goto out_free;
    }
out_free:
    if (copied < 0 && allocated) {
        kvfree(allocated);
        *buf = nullptr;
    }
out:
    allow_write_access(f);
    return copied;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                   kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    fput(f);
    return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    // Below the boot task's root, whatever mount name space the caller is in.
    ::path root;
    get_fs_root(&init_fs, &root);
    file *f = file_open_root(root.dentry, root.mnt, path, O_RDONLY, 0);
    path_put(&root);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    fput(f);
    return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 kernel_read_file_id id)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    ssize_t ret = -EBADF;
    if (f && (f->f_modebits & fm_read))
        ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    if (f)
        fdput(w);
    return ret;
}
