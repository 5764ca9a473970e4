// Reading and writing open files: the checked plain and iterator paths, the
// kernel's own reads and writes, and the read and write system calls with
// their vector and positional forms.
#include <morvu/file_rw.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fsnotify.h>
#include <morvu/pipe.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <asm/current.h>
#include "file_pos_lookup.h"

namespace {

// Vectors up to this length are held on the stack by file_readv and file_writev; import_iovec
// allocates for longer ones.
constexpr unsigned fast_iov_segs = 8;

// The answer is dropped because the transfer has already happened.
void notify_access(file *f) { (void)fsnotify_file(f, FS_ACCESS); }

void notify_modify(file *f) { (void)fsnotify_file(f, FS_MODIFY); }

// A kernel read or write of a file whose operations cannot take a kernel
// buffer; rate-limited since a user can provoke it.
int warn_unsupported(file *f, const char *op)
{
    // Static, so one budget covers all files and both directions.
    static constinit ratelimit_record limit = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL,
                                                                  DEFAULT_RATELIMIT_BURST);
    task_struct *t = get_current();
    if (__ratelimit(&limit))
        pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, f, task_pid_nr(t), t->comm);
    return -EINVAL;
}

// One synchronous iterator call; the queued answer is the file system
// breaking the synchronous contract.
ssize_t iter_call(ssize_t (*op)(kiocb *, iov_iter *), file *f, iov_iter *iter, loff_t *pos, u32 flags)
{
    kiocb iocb;
    kiocb_init_sync(&iocb, f);
    int err = kiocb_set_rw_flags(&iocb, flags);
    if (err)
        return err;
    // A null position stands for a stream, whose operation just sees 0.
    iocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = op(&iocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    // Written back whatever the result was. The descriptor calls stay unaffected by a failure,
    // since they pass a copy and store it only on success.
    if (pos)
        *pos = iocb.ki_pos;
    return ret;
}

// The segment loop for files with only plain operations.
template <typename Op> ssize_t segments_call(Op op, file *f, iov_iter *iter, loff_t *pos, u32 flags)
{
    // Plain operations have no way to receive flags. The priority bit is let through and has no
    // effect here; others would be lost silently, so they are refused.
    if (flags & ~rw_high_priority)
        return -EOPNOTSUPP;
    ssize_t done = 0;
    while (iov_iter_count(iter)) {
        // Bounded by the rest of the segment and by the rest of the whole transfer, as the
        // iterator may end inside a segment.
        const size_t len = min(iter->iov->len - iter->iov_offset, iov_iter_count(iter));
        // An empty or used-up segment is stepped over by hand; handing a length of 0 to the
        // operation would look like a short transfer and end the loop.
        if (!len) {
            iter->iov++;
            iter->nr_segs--;
            iter->iov_offset = 0;
            continue;
        }
        char __user *base = static_cast<char __user *>(iter->iov->base) + iter->iov_offset;
        ssize_t n = op(f, base, len, pos);
        if (n < 0) {
            // An error counts only when nothing was moved before it. With segments of 4 and 6
            // bytes, results 4 and then -EIO return 4; results 4 and 2 return 6 and stop as a
            // short transfer.
            if (!done)
                done = n;
            break;
        }
        done += n;
        if ((size_t)n != len)
            break;
        iov_iter_advance(iter, (size_t)n);
    }
    return done;
}

// This and write_plain give both operations the same signature, so that segments_call can serve
// either.
ssize_t read_plain(file *f, char __user *buf, size_t len, loff_t *pos) { return f->f_ops->read(f, buf, len, pos); }

ssize_t write_plain(file *f, char __user *buf, size_t len, loff_t *pos)
{
    return f->f_ops->write(f, buf, len, pos);
}

// fm_read says how the file was opened, fm_can_read whether it has a way to read, hence the two
// different errors. The iterator operation is preferred, and segments_call is the fallback.
ssize_t iter_read_checked(file *f, iov_iter *iter, loff_t *pos, u32 flags)
{
    if (!(f->f_modebits & fm_read))
        return -EBADF;
    if (!(f->f_modebits & fm_can_read))
        return -EINVAL;
    size_t count = iov_iter_count(iter);
    ssize_t ret = 0;
    // An empty read skips the range check and the operation, but still gives the access notice
    // below, because 0 passes that test.
    if (count) {
        ret = rw_range_check(rw_read, f, pos, count);
        if (ret)
            return ret;
        if (f->f_ops->read_iter)
            ret = iter_call(f->f_ops->read_iter, f, iter, pos, flags);
        else
            ret = segments_call(read_plain, f, iter, pos, flags);
    }
    if (ret >= 0)
        notify_access(f);
    return ret;
}

// Takes no freeze protection itself; file_writev holds it around the call. Unlike a read, an empty
// write ends early and gives no notice.
ssize_t iter_write_checked(file *f, iov_iter *iter, loff_t *pos, u32 flags)
{
    if (!(f->f_modebits & fm_write))
        return -EBADF;
    if (!(f->f_modebits & fm_can_write))
        return -EINVAL;
    size_t count = iov_iter_count(iter);
    if (!count)
        return 0;
    ssize_t ret = rw_range_check(rw_write, f, pos, count);
    if (ret)
        return ret;
    if (f->f_ops->write_iter)
        ret = iter_call(f->f_ops->write_iter, f, iter, pos, flags);
    else
        ret = segments_call(write_plain, f, iter, pos, flags);
    if (ret > 0)
        notify_modify(f);
    return ret;
}

// Does no range check of its own; kernel_read does it first.
ssize_t kernel_read_raw(file *f, void *buf, size_t count, loff_t *pos)
{
    if (WARN_ON_ONCE(!(f->f_modebits & fm_read)))
        return -EINVAL;
    if (!(f->f_modebits & fm_can_read))
        return -EINVAL;
    // A plain read operation expects a user pointer, so a file that has one is refused even when
    // it also has the iterator form.
    if (!f->f_ops->read_iter || f->f_ops->read)
        return warn_unsupported(f, "read");
    // Longer requests are shortened, not refused, so a caller has to expect a short count.
    count = min(count, rw_max_transfer);
    kvec v = {buf, count};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_DEST, &v, 1, count);
    kiocb iocb;
    kiocb_init_sync(&iocb, f);
    iocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = f->f_ops->read_iter(&iocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    // Unlike iter_call, the caller's position moves only when bytes were read.
    if (ret > 0) {
        if (pos)
            *pos = iocb.ki_pos;
        notify_access(f);
    }
    return ret;
}

} // namespace

namespace {

// One user range, checked and clamped by the caller, through the iterator
// operation: what import_single_range and iter_call would build, built in
// place.
template <unsigned direction>
__always_inline ssize_t user_range_call(ssize_t (*op)(kiocb *, iov_iter *), file *f, char __user *buf, size_t count,
                                        loff_t *pos)
{
    iovec iov;
    iov_iter iter;
    iov_iter_user_range<direction>(&iter, &iov, buf, count);
    kiocb iocb;
    kiocb_init_sync(&iocb, f);
    iocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = op(&iocb, &iter);
    // The vector, iterator and control block live in this frame, so an operation that finished
    // later would use dead stack memory.
    BUG_ON(ret == -EIOCBQUEUED);
    if (pos)
        *pos = iocb.ki_pos;
    return ret;
}

} // namespace

// The address-taken locals are the vector, iterator and control block of
// user_range_call: records of scalars, no buffer to guard.
__unguarded ssize_t file_read(file *f, char __user *buf, size_t count, loff_t *pos)
{
    // A pipe takes the buffer as it is, checks and notice included: what
    // its iterator read would do, with no control block or iterator.
    if (f->f_ops == &pipe_file_ops)
        return pipe_file_read_user(f, buf, count, pos);
    // Gets the count by address and may lower it, so the calls below use the checked value. Any
    // non-zero answer ends the read.
    ssize_t ret = file_user_rw_checks<rw_read>(f, buf, &count, pos);
    if (ret)
        return ret;
    // The plain operation comes first here, the reverse of iter_read_checked: a single buffer
    // needs no iterator.
    if (f->f_ops->read)
        ret = f->f_ops->read(f, buf, count, pos);
    else if (f->f_ops->read_iter)
        ret = user_range_call<ITER_DEST>(f->f_ops->read_iter, f, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0)
        notify_access(f);
    return ret;
}

// As file_read: no buffer among the address-taken locals. A pipe is no
// regular file, so it takes no freeze protection.
__unguarded ssize_t file_write(file *f, const char __user *buf, size_t count, loff_t *pos)
{
    if (f->f_ops == &pipe_file_ops)
        return pipe_file_write_user(f, buf, count, pos);
    ssize_t ret = file_user_rw_checks<rw_write>(f, buf, &count, pos);
    if (ret)
        return ret;
    // Begins after the checks, so their early return has nothing to undo. From here on each path
    // runs through to file_end_write.
    file_start_write(f);
    if (f->f_ops->write)
        ret = f->f_ops->write(f, buf, count, pos);
    else if (f->f_ops->write_iter)
        ret = user_range_call<ITER_SOURCE>(f->f_ops->write_iter, f, const_cast<char __user *>(buf), count, pos);
    else
        ret = -EINVAL;
    if (ret > 0)
        notify_modify(f);
    file_end_write(f);
    return ret;
}

// The test for the iterator operation keeps segments_call out of the way, which takes the
// iterator's segments for user memory; callers may bring other kinds of iterator.
ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *pos, u32 flags)
{
    if (!f->f_ops->read_iter)
        return -EINVAL;
    return iter_read_checked(f, iter, pos, flags);
}

// Takes no freeze protection, so a caller that needs it must hold it around this call.
ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *pos, u32 flags)
{
    if (!f->f_ops->write_iter)
        return -EINVAL;
    return iter_write_checked(f, iter, pos, flags);
}

// Works on the caller's own control block, whose ki_pos is the position. It may outlive the call,
// so a queued answer is allowed and passed back; being negative, it gives no notice here.
ssize_t vfs_iocb_iter_read(file *f, kiocb *iocb, iov_iter *iter)
{
    if (!f->f_ops->read_iter)
        return -EINVAL;
    if (!(f->f_modebits & fm_read))
        return -EBADF;
    if (!(f->f_modebits & fm_can_read))
        return -EINVAL;
    size_t count = iov_iter_count(iter);
    ssize_t ret = 0;
    if (count) {
        ret = rw_range_check(rw_read, f, &iocb->ki_pos, count);
        if (ret)
            return ret;
        ret = f->f_ops->read_iter(iocb, iter);
    }
    if (ret >= 0)
        notify_access(f);
    return ret;
}

// As vfs_iocb_iter_read, except that an empty write returns 0 before the operation and without a
// notice. Freeze protection is left to the caller.
ssize_t vfs_iocb_iter_write(file *f, kiocb *iocb, iov_iter *iter)
{
    if (!f->f_ops->write_iter)
        return -EINVAL;
    if (!(f->f_modebits & fm_write))
        return -EBADF;
    if (!(f->f_modebits & fm_can_write))
        return -EINVAL;
    size_t count = iov_iter_count(iter);
    if (!count)
        return 0;
    ssize_t ret = rw_range_check(rw_write, f, &iocb->ki_pos, count);
    if (ret)
        return ret;
    ret = f->f_ops->write_iter(iocb, iter);
    if (ret > 0)
        notify_modify(f);
    return ret;
}

ssize_t file_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, u32 flags)
{
    iovec fast[fast_iov_segs];
    iovec *iov = fast;
    iov_iter iter;
    // iov goes in pointing at the stack array and must come back as null or as an allocated
    // vector, because it is passed to kfree below. On failure nothing is left to free.
    ssize_t ret = import_iovec(ITER_DEST, vec, (unsigned)vlen, fast_iov_segs, &iov, &iter);
    if (ret < 0)
        return ret;
    ret = iter_read_checked(f, &iter, pos, flags);
    kfree(iov);
    return ret;
}

ssize_t file_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, u32 flags)
{
    iovec fast[fast_iov_segs];
    iovec *iov = fast;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_SOURCE, vec, (unsigned)vlen, fast_iov_segs, &iov, &iter);
    if (ret < 0)
        return ret;
    // Starts only after the vector has been copied in, so a fault on user memory there does not
    // hold up a freeze, and a failed import has nothing to end.
    file_start_write(f);
    ret = iter_write_checked(f, &iter, pos, flags);
    file_end_write(f);
    kfree(iov);
    return ret;
}

// The check sees the full count; the clamp to rw_max_transfer follows in kernel_read_raw.
ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_range_check(rw_read, f, pos, count);
    if (ret)
        return ret;
    return kernel_read_raw(f, buf, count, pos);
}

// The bare form, for callers that have checked the range and hold freeze protection where needed;
// kernel_write does both around it.
ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
    if (WARN_ON_ONCE(!(f->f_modebits & fm_write)))
        return -EBADF;
    if (!(f->f_modebits & fm_can_write))
        return -EINVAL;
    // As for kernel reads, a plain write operation rules the file out, since it would take the
    // kernel buffer for a user pointer.
    if (!f->f_ops->write_iter || f->f_ops->write)
        return warn_unsupported(f, "write");
    count = min(count, rw_max_transfer);
    kvec v = {const_cast<void *>(buf), count};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, count);
    kiocb iocb;
    kiocb_init_sync(&iocb, f);
    iocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = f->f_ops->write_iter(&iocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ret > 0) {
        if (pos)
            *pos = iocb.ki_pos;
        notify_modify(f);
    }
    return ret;
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_range_check(rw_write, f, pos, count);
    if (ret)
        return ret;
    file_start_write(f);
    ret = __kernel_write(f, buf, count, pos);
    file_end_write(f);
    return ret;
}

// The descriptor calls work on a copy of the position (none for a stream)
// and store it back on success.
namespace {

// The word carries the file together with flag bits that say what has to be dropped afterwards.
// The caller must already have ruled out a word without a file.
template <typename Op> __always_inline long at_file_position_word(unsigned long w, Op op)
{
    file *f = fdword_file(w);
    long ret;
    // A stream's position is neither read nor stored.
    if (f->f_modebits & fm_stream) {
        ret = op(f, nullptr);
    } else {
        // The operation moves a copy, so a failed call leaves the file's position where it was,
        // even if the copy has changed.
        loff_t pos = f->f_offset;
        ret = op(f, &pos);
        if (ret >= 0)
            f->f_offset = pos;
    }
    // A word with neither a reference nor the position lock has nothing to drop.
    if (w & (fdword_put | fdword_unlock))
        fdput_pos_unlock(w);
    return ret;
}

// For the vector calls. The look-up also takes the position lock where the file needs one, and
// at_file_position_word releases it.
template <typename Op> long at_file_position(unsigned fd, Op op)
{
    const unsigned long w = fd_lookup_with_pos(fd);
    if (!fdword_file(w))
        return -EBADF;
    return at_file_position_word(w, op);
}

// read and write: a stream of a private table that takes no position lock
// (a pipe's or socket's common case) ends in the call, without a frame;
// anything else takes at_file_position's way, out of line, from the word
// its look-up gives (a private table's file found already). The rest's
// position copy is its one address-taken local.
template <auto Rw, typename Buf> __always_inline long rw_at_word(unsigned long w, Buf buf, size_t count)
{
    if (!fdword_file(w))
        return -EBADF;
    return at_file_position_word(w, [buf, count](file *f, loff_t *pos) { return (long)Rw(f, buf, count, pos); });
}

template <auto Rw, typename Buf> noinline __unguarded long rw_at_position_rest(unsigned fd, Buf buf, size_t count)
{
    return rw_at_word<Rw>(fd_lookup_with_pos(fd), buf, count);
}

template <auto Rw, typename Buf> noinline __unguarded long rw_at_private_rest(file *f, Buf buf, size_t count)
{
    return rw_at_word<Rw>(fd_private_with_pos(f), buf, count);
}

template <auto Rw, typename Buf> __always_inline long rw_at_position(unsigned fd, Buf buf, size_t count)
{
    files_table *t = get_current()->files;
    // With a count of 1 no other thread shares the table, so the file cannot be closed during the
    // call and needs no reference.
    if (likely(t && atomic_read(&t->count) == 1)) {
        file *f = fd_lookup_in_table(t, fd);
        // The comparison demands the stream bit set and both others clear. A path-only file, or
        // one that needs the position lock, takes the longer way.
        if (f && (f->f_modebits & (fm_path | fm_atomic_pos | fm_stream)) == fm_stream)
            return (long)Rw(f, buf, count, nullptr);
        return rw_at_private_rest<Rw>(f, buf, count);
    }
    return rw_at_position_rest<Rw>(fd, buf, count);
}

// For calls that bring their own position. pos is a parameter, so whatever the operation adds to
// it is lost on return; the file's own position is neither used nor changed, and no position lock
// is needed.
template <typename Op> long at_position(unsigned fd, loff_t pos, u32 need, Op op)
{
    // Tested before the look-up, so a negative position gives -EINVAL even for a bad descriptor.
    if (pos < 0)
        return -EINVAL;
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    // need is the mode bit for positional access in the wanted direction; a file without it, such
    // as one that cannot seek, gives -ESPIPE.
    long ret = (f->f_modebits & need) ? op(f, &pos) : -ESPIPE;
    fdput(w);
    return ret;
}

// high 1 and low 0x10 give 0x100000010. The cast of low to u32 keeps its top bit from spreading
// into the upper half, and two words of all ones give -1.
loff_t pos_from_words(unsigned long high, unsigned long low) { return (loff_t)(((u64)high << 32) | (u32)low); }

} // namespace

// No buffer to guard, and the guard's frame would be the call's only one.
__unguarded long read_syscall(unsigned fd, char __user *buf, size_t count)
{
    return rw_at_position<file_read>(fd, buf, count);
}

__unguarded long write_syscall(unsigned fd, const char __user *buf, size_t count)
{
    return rw_at_position<file_write>(fd, buf, count);
}

// The unnamed argument is not used. High comes before low here, while the vector calls below take
// low first.
long pread64_syscall(unsigned fd, char __user *buf, size_t count, unsigned long, unsigned long high,
                     unsigned long low)
{
    return at_position(fd, pos_from_words(high, low), fm_pread,
                       [&](file *f, loff_t *pos) { return (long)file_read(f, buf, count, pos); });
}

long pwrite64_syscall(unsigned fd, const char __user *buf, size_t count, unsigned long, unsigned long high,
                      unsigned long low)
{
    return at_position(fd, pos_from_words(high, low), fm_pwrite,
                       [&](file *f, loff_t *pos) { return (long)file_write(f, buf, count, pos); });
}

long readv_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen)
{
    return at_file_position((unsigned)fd,
                            [&](file *f, loff_t *pos) { return (long)file_readv(f, vec, vlen, pos, 0); });
}

long writev_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen)
{
    return at_file_position((unsigned)fd,
                            [&](file *f, loff_t *pos) { return (long)file_writev(f, vec, vlen, pos, 0); });
}

long preadv2_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                     unsigned long high, u32 flags)
{
    loff_t pos = pos_from_words(high, low);
    // -1 asks for the file's own position, which is then advanced as in readv. Any other negative
    // value goes on to at_position and ends in -EINVAL.
    if (pos == -1)
        return at_file_position((unsigned)fd,
                                [&](file *f, loff_t *p) { return (long)file_readv(f, vec, vlen, p, flags); });
    return at_position((unsigned)fd, pos, fm_pread,
                       [&](file *f, loff_t *p) { return (long)file_readv(f, vec, vlen, p, flags); });
}

long pwritev2_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                      unsigned long high, u32 flags)
{
    loff_t pos = pos_from_words(high, low);
    // The same rule as in preadv2_syscall: -1 writes at the file's position and moves it, other
    // values leave it alone.
    if (pos == -1)
        return at_file_position((unsigned)fd,
                                [&](file *f, loff_t *p) { return (long)file_writev(f, vec, vlen, p, flags); });
    return at_position((unsigned)fd, pos, fm_pwrite,
                       [&](file *f, loff_t *p) { return (long)file_writev(f, vec, vlen, p, flags); });
}

// Without flags, and -1 has no special meaning here: at_position refuses it like any negative
// position.
long preadv_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                    unsigned long high)
{
    return at_position((unsigned)fd, pos_from_words(high, low), fm_pread,
                       [&](file *f, loff_t *p) { return (long)file_readv(f, vec, vlen, p, 0); });
}

// The write side of preadv_syscall; the file must allow positional writes, or the answer is
// -ESPIPE.
long pwritev_syscall(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long low,
                     unsigned long high)
{
    return at_position((unsigned)fd, pos_from_words(high, low), fm_pwrite,
                       [&](file *f, loff_t *p) { return (long)file_writev(f, vec, vlen, p, 0); });
}
