// Positions of open files: the seek helpers file systems pick from and the
// seek calls.
#pragma once
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/uaccess.h>

constexpr int seek_set = 0;
constexpr int seek_cur = 1;
constexpr int seek_end = 2;
constexpr int seek_data = 3;
constexpr int seek_hole = 4;
constexpr int seek_max = seek_hole;

constexpr loff_t rw_max_position_small = 0x7fffffff;

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize);
loff_t vfs_llseek(file *f, loff_t offset, int whence);
loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(file *f, loff_t offset, int whence);
loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file *f, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(file *f, loff_t offset, int whence);
loff_t no_llseek(file *f, loff_t offset, int whence);
loff_t default_llseek(file *f, loff_t offset, int whence);

long lseek_syscall(unsigned fd, s32 offset, unsigned whence);
long llseek_syscall(unsigned fd, unsigned long high, unsigned long low, loff_t __user *result, unsigned whence);

// Reading and writing.
struct iov_iter;
struct iovec;

// The largest single transfer, so that a result fits a signed 32-bit value.
constexpr size_t rw_max_transfer = 0x7ffff000;

// Per-call flags of preadv2 and pwritev2 (and kernel users).
constexpr u32 rw_high_priority = 0x01;
constexpr u32 rw_data_sync = 0x02;
constexpr u32 rw_sync = 0x04;
constexpr u32 rw_nowait = 0x08;
constexpr u32 rw_append = 0x10;
constexpr u32 rw_supported = 0x1f;

// Directions of the range check.
constexpr int rw_read = 0;
constexpr int rw_write = 1;

// In line: most callers know the position is given, and a call cost more
// than the tests.
[[nodiscard]] inline int rw_range_check(int, const file *f, const loff_t *pos, size_t count)
{
    if ((ssize_t)count < 0)
        return -EINVAL;
    if (!pos)
        return 0;
    const bool unsigned_ok = f->f_modebits & fm_unsigned_offset;
    const loff_t p = *pos;
    if (p < 0) {
        if (!unsigned_ok)
            return -EINVAL;
        if ((u64)count >= (u64)-p)
            return -EOVERFLOW;
    } else if ((loff_t)((u64)p + count) < 0 && !unsigned_ok) {
        return -EINVAL;
    }
    return 0;
}
// A synchronous control block for `f` at position 0.
inline void kiocb_init_sync(kiocb *iocb, file *f)
{
    inode *in = file_inode(f);
    // Field by field: the zeroing of the whole block is a memset call here.
    iocb->ki_filp = f;
    iocb->ki_pos = 0;
    iocb->ki_complete = nullptr;
    iocb->private_data = nullptr;
    iocb->ki_ioprio = 0;
    iocb->ki_waitq = nullptr;
    u32 flags = 0;
    if (f->f_oflags & open_append)
        flags |= iocb_append;
    if (f->f_oflags & open_direct)
        flags |= iocb_direct;
    if ((f->f_oflags & open_dsync) || (in->i_flags & IFL_SYNC) || (in->i_sb->s_flags & SB_SYNCHRONOUS))
        flags |= iocb_data_sync;
    if ((f->f_oflags & open_sync_full) == open_sync_full)
        flags |= iocb_sync;
    iocb->ki_flags = flags;
    u32 hint = f->f_write_hint ? f->f_write_hint : in->i_write_hint;
    iocb->ki_hint = hint > 0xffff ? 0 : (u16)hint;
}

// Adds per-call flags; -EOPNOTSUPP for unknown bits or a nowait request on
// a file that cannot honour it.
[[nodiscard]] int kiocb_set_rw_flags(kiocb *iocb, u32 flags);
[[nodiscard]] int write_limit_checks(file *f, loff_t pos, loff_t *count);
[[nodiscard]] int file_rw_type_checks(file *in, file *out);

// Writes to regular files run inside the super block's write protection.
inline void file_start_write(file *f)
{
    inode *in = file_inode(f);
    if (S_ISREG(in->i_mode))
        sb_start_write(in->i_sb);
}

inline void file_end_write(file *f)
{
    inode *in = file_inode(f);
    if (S_ISREG(in->i_mode))
        sb_end_write(in->i_sb);
}

// The checks of a plain read (rw_read) or write (rw_write) of a user
// buffer before the file's operation runs: 0 or the error, and the count
// clamped to one transfer. A stream (`pos` null) has no position to check.
template <int direction>
__always_inline ssize_t file_user_rw_checks(const file *f, const void __user *buf, size_t *count, const loff_t *pos)
{
    constexpr u32 may = direction == rw_read ? fm_read : fm_write;
    constexpr u32 can = direction == rw_read ? fm_can_read : fm_can_write;
    if (!(f->f_modebits & may))
        return -EBADF;
    if (!(f->f_modebits & can))
        return -EINVAL;
    if (!user_range_ok(buf, *count))
        return -EFAULT;
    if (!pos) {
        if ((ssize_t)*count < 0)
            return -EINVAL;
    } else if (int err = rw_range_check(direction, f, pos, *count)) {
        return err;
    }
    *count = min(*count, rw_max_transfer);
    return 0;
}

// `pos` may be null for streams.
[[nodiscard]] ssize_t file_read(file *f, char __user *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t file_write(file *f, const char __user *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *pos, u32 flags);
[[nodiscard]] ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *pos, u32 flags);
[[nodiscard]] ssize_t vfs_iocb_iter_read(file *f, kiocb *iocb, iov_iter *iter);
[[nodiscard]] ssize_t vfs_iocb_iter_write(file *f, kiocb *iocb, iov_iter *iter);
[[nodiscard]] ssize_t file_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, u32 flags);
[[nodiscard]] ssize_t file_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, u32 flags);
[[nodiscard]] ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
[[nodiscard]] ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos);

long read_syscall(unsigned fd, char __user *buf, size_t count);
long write_syscall(unsigned fd, const char __user *buf, size_t count);
long pread64_syscall(unsigned fd, char __user *buf, size_t count, unsigned long unused, unsigned long high,
                     unsigned long low);
long pwrite64_syscall(unsigned fd, const char __user *buf, size_t count, unsigned long unused, unsigned long high,
                      unsigned long low);
long readv_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen);
long writev_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen);
long preadv_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                    unsigned long high);
long pwritev_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                     unsigned long high);
long preadv2_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                     unsigned long high, u32 flags);
long pwritev2_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                      unsigned long high, u32 flags);
