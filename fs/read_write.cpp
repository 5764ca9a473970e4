// Positions of open files: the seek helpers and the seek calls; the range
// and limit checks of reads and writes and their control blocks.
#include <morvu/file_rw.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <asm/current.h>
#include "../mm/filemap_write.h"

// Checks everything before it changes the control block, so a refused call leaves ki_flags as it
// was. The request bits go into ki_flags unshifted, which means both sets must share their bit
// positions.
int kiocb_set_rw_flags(kiocb *iocb, u32 flags)
{
    if (!flags)
        return 0;
    if (flags & ~rw_supported)
        return -EOPNOTSUPP;
    u32 add = flags;
    // Only a file marked as able to answer without blocking may be asked to, and the request then
    // also forbids starting I/O.
    if (flags & rw_nowait) {
        if (!(iocb->ki_filp->f_modebits & fm_nowait))
            return -EOPNOTSUPP;
        add |= iocb_no_io;
    }
    // Full sync includes the weaker data sync.
    if (flags & rw_sync)
        add |= iocb_data_sync;
    iocb->ki_flags |= add;
    return 0;
}

int write_limit_checks(file *f, loff_t pos, loff_t *count) { return write_limits_in_line(f, pos, count); }

ssize_t generic_write_checks(kiocb *iocb, iov_iter *from) { return generic_write_checks_in_line(iocb, from); }

// The order decides the answer: a directory on either side gives -EISDIR before the regular-file
// test could turn it into -EINVAL. An output opened for appending is refused, like one not open
// for writing.
int file_rw_type_checks(file *in, file *out)
{
    inode *a = file_inode(in), *b = file_inode(out);
    if (S_ISDIR(a->i_mode) || S_ISDIR(b->i_mode))
        return -EISDIR;
    if (!S_ISREG(a->i_mode) || !S_ISREG(b->i_mode))
        return -EINVAL;
    if (!(in->f_modebits & fm_read) || !(out->f_modebits & fm_write) || (out->f_oflags & open_append))
        return -EBADF;
    return 0;
}

// An offset equal to maxsize is still accepted. f_version is cleared only on a real move, so
// seeking to the present place keeps it.
loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize)
{
    if ((offset < 0 && !(f->f_modebits & fm_unsigned_offset)) || offset > maxsize)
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
    case seek_end:
        offset += eof;
        break;
    case seek_cur:
        // A pure query: returns the position without range check or store.
        if (offset == 0)
            return f->f_offset;
        offset += f->f_offset;
        break;
    // The whole file counts as data with a single hole at its end. With eof 100, seek_data from 40
    // stays at 40, seek_hole from 40 gives 100, and either from 100 gives -ENXIO.
    case seek_data:
        if (offset >= eof)
            return -ENXIO;
        break;
    case seek_hole:
        if (offset >= eof)
            return -ENXIO;
        offset = eof;
        break;
    // Anything not named above, seek_set included, takes the offset as absolute. Callers that must
    // refuse other values check whence first.
    default:
        break;
    }
    return vfs_setpos(f, offset, maxsize);
}

loff_t generic_file_llseek(file *f, loff_t offset, int whence)
{
    inode *in = file_inode(f);
    return generic_file_llseek_size(f, offset, whence, in->i_sb->s_maxbytes, READ_ONCE(in->i_size));
}

// The size is both the end and the highest position, so a seek past the end fails.
loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size)
{
    if (whence != seek_set && whence != seek_cur && whence != seek_end)
        return -EINVAL;
    return generic_file_llseek_size(f, offset, whence, size, size);
}

loff_t no_seek_end_llseek(file *f, loff_t offset, int whence)
{
    return no_seek_end_llseek_size(f, offset, whence, 0x7fffffffffffffffll);
}

loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size)
{
    if (whence != seek_set && whence != seek_cur)
        return -EINVAL;
    // The end passed as 0 is never used, as the cases that read it were refused above.
    return generic_file_llseek_size(f, offset, whence, size, 0);
}

loff_t noop_llseek(file *f, loff_t, int) { return f->f_offset; }

loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

// Like generic_file_llseek_size, but under the inode lock and with no upper limit on the offset.
loff_t default_llseek(file *f, loff_t offset, int whence)
{
    inode *in = file_inode(f);
    inode_lock(in);
    loff_t ret;
    loff_t size = READ_ONCE(in->i_size);
    switch (whence) {
    case seek_end:
        offset += size;
        break;
    case seek_cur:
        if (offset == 0) {
            ret = f->f_offset;
            goto out;
        }
        offset += f->f_offset;
        break;
    case seek_data:
        if (offset >= size) {
            ret = -ENXIO;
            goto out;
        }
        break;
    case seek_hole:
        if (offset >= size) {
            ret = -ENXIO;
            goto out;
        }
        offset = size;
        break;
    default:
        break;
    }
    // Stays the answer for a negative offset, unless the file treats positions as unsigned.
    ret = -EINVAL;
    if (offset >= 0 || (f->f_modebits & fm_unsigned_offset)) {
        if (offset != f->f_offset) {
            f->f_offset = offset;
            f->f_version = 0;
        }
        ret = offset;
    }
out:
    inode_unlock(in);
    return ret;
}

loff_t vfs_llseek(file *f, loff_t offset, int whence)
{
    if (!(f->f_modebits & fm_seek) || !f->f_ops || !f->f_ops->llseek)
        return -ESPIPE;
    return f->f_ops->llseek(f, offset, whence);
}

long lseek_syscall(unsigned fd, s32 offset, unsigned whence)
{
    unsigned long w = fdget_with_pos(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long ret = -EINVAL;
    if (whence <= (unsigned)seek_max) {
        // Kept because the result must fit the 32-bit return value. A move to 2147483648 turns
        // negative as s32, differs from res, and is undone with -EOVERFLOW.
        loff_t saved = f->f_offset;
        loff_t res = vfs_llseek(f, offset, (int)whence);
        ret = (long)res;
        if (res >= 0 && res != (loff_t)(s32)res) {
            // The position already moved: put it back before refusing.
            f->f_offset = saved;
            ret = -EOVERFLOW;
        }
    }
    fdput_pos_unlock(w);
    return ret;
}

long llseek_syscall(unsigned fd, unsigned long high, unsigned long low, loff_t __user *result, unsigned whence)
{
    unsigned long w = fdget_with_pos(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long ret = -EINVAL;
    if (whence <= (unsigned)seek_max) {
        // The two words form one 64-bit offset: high 1 and low 0 give 4294967296. The new position
        // goes out through the pointer, so success returns 0.
        loff_t offset = (loff_t)(((u64)high << 32) | (u32)low);
        loff_t res = vfs_llseek(f, offset, (int)whence);
        ret = (long)res;
        if (res >= 0) {
            ret = _copy_to_user(result, &res, sizeof(res)) ? -EFAULT : 0;
        }
    }
    fdput_pos_unlock(w);
    return ret;
}
