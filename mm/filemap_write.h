// The buffered write loop and the write-iterator operation as templates: a
// file system whose write_begin and write_end are known at compile time
// instantiates them with direct calls, which the compiler folds into the
// loop; the generic instantiation calls through the mapping's table. Both
// run the same steps in the same order.
#pragma once
#include <morvu/backing-dev.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>

// begin and end take write_begin's and write_end's arguments.
template <typename Begin, typename End>
__always_inline ssize_t perform_write_with(file *filp, iov_iter *i, loff_t pos, Begin begin, End end)
{
    address_space *mapping = filp->f_pagecache;
    long status = 0;
    ssize_t written = 0;
    // The device stays the mapping's for the whole write: one without
    // writeback never throttles, so its pages skip the per-page pass.
    const bool throttled = bdi_cap_writeback(mapping_backing_dev(mapping));
    while (iov_iter_count(i)) {
        const unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
        unsigned long bytes = min(PAGE_SIZE - offset, (unsigned long)iov_iter_count(i));
    again:
        // The copy below runs with the page locked and must not fault; only
        // user memory can.
        if (iter_is_iovec(i) && iov_iter_fault_in_readable(i, bytes)) {
            status = -EFAULT;
            break;
        }
        if (fatal_signal_pending(get_current())) {
            status = -EINTR;
            break;
        }
        page *pg;
        void *fsdata = nullptr;
        status = begin(filp, mapping, pos, (unsigned)bytes, 0u, &pg, &fsdata);
        if (status < 0)
            break;
        if (atomic_read(&mapping->i_mmap_writable) > 0)
            flush_dcache_page(pg);
        // A splice's page segment holding the whole piece (bytes is within
        // the count and the page): the copy between the two pages' kernel
        // mappings in line, which cannot fault, and its step below.
        const bvec *seg = i->bvec;
        const size_t skip = i->iov_offset;
        size_t at = 0;
        bool in_seg = false;
        if (likely(iov_iter_is_bvec(i))) {
            at = seg->offset + skip;
            in_seg = bytes <= seg->len - skip && at % PAGE_SIZE + bytes <= PAGE_SIZE;
        }
        size_t copied;
        if (likely(in_seg)) {
            memcpy(static_cast<char *>(page_address(pg)) + offset,
                   static_cast<const char *>(page_address(seg->page + at / PAGE_SIZE)) + at % PAGE_SIZE, bytes);
            copied = bytes;
        } else {
            copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
        }
        flush_dcache_page(pg);
        status = end(filp, mapping, pos, (unsigned)bytes, (unsigned)copied, pg, fsdata);
        if (status < 0)
            break;
        const size_t accepted = (size_t)status;
        if (unlikely(need_resched()))
            cond_resched();
        // As iov_iter_bvec_step would step: nothing is done in line for 0.
        if (likely(in_seg && accepted == bytes && accepted)) {
            iov_iter_step_in_segment(i, i->bvec, seg, skip + bytes, bytes);
        } else if (!iov_iter_bvec_step(i, accepted)) {
            iov_iter_advance(i, accepted);
        }
        if (unlikely(accepted == 0)) {
            // Retry one segment at a time so a faulting one cannot livelock.
            bytes = min(PAGE_SIZE - offset, (unsigned long)iov_iter_single_seg_count(i));
            goto again;
        }
        pos += (loff_t)accepted;
        written += (ssize_t)accepted;
        if (throttled)
            balance_dirty_pages_ratelimited(mapping);
    }
    return written ? written : status;
}

// The limits of a write of *count bytes at pos: the file-size limit,
// which signals the task past it, and the file's largest position.
__always_inline int write_limits_in_line(file *f, loff_t pos, loff_t *count)
{
    constexpr int rlimit_fsize = 1;
    constexpr int sig_file_size = 25;
    task_struct *t = get_current();
    const u32 limit = task_rlimit(t, rlimit_fsize);
    if (limit != RLIM_INFINITY) {
        if (pos >= (loff_t)limit) {
            send_sig(sig_file_size, t, 0);
            return -EFBIG;
        }
        *count = min(*count, (loff_t)limit - pos);
    }
    inode *in = file_inode(f);
    const loff_t max = (f->f_oflags & open_large_file) ? in->i_sb->s_maxbytes : rw_max_position_small;
    if (pos >= max)
        return -EFBIG;
    *count = min(*count, max - pos);
    return 0;
}

// generic_write_checks in line: a caller whose control block and iterator
// are its own locals keeps them in registers.
__always_inline ssize_t generic_write_checks_in_line(kiocb *iocb, iov_iter *from)
{
    file *f = iocb->ki_filp;
    inode *in = file_inode(f);
    if (IS_SWAPFILE(in))
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_flags & iocb_append)
        iocb->ki_pos = READ_ONCE(in->i_size);
    if ((iocb->ki_flags & iocb_nowait) && !(iocb->ki_flags & iocb_direct))
        return -EINVAL;
    loff_t count = (loff_t)iov_iter_count(from);
    const int err = write_limits_in_line(f, iocb->ki_pos, &count);
    if (err)
        return err;
    if ((size_t)count < iov_iter_count(from))
        from->count = (size_t)count;
    return (ssize_t)iov_iter_count(from);
}

// The direct write and the buffered rest after it: out of line, as no
// caller of the template's fast path takes it.
ssize_t file_write_direct_then_buffered(kiocb *iocb, iov_iter *from);

// generic_file_write_iter over a buffered write loop perform(filp, i, pos).
// Buffered: the caller's block has no iocb_direct (it took the general
// steps for one), and the block and iterator are its locals: with the
// checks in line and no direct step, neither leaves the registers.
template <bool Buffered = false, typename Perform>
__always_inline ssize_t file_write_iter_with(kiocb *iocb, iov_iter *from, Perform perform)
{
    file *filp = iocb->ki_filp;
    inode *in = file_inode(filp);
    inode_lock(in);
    ssize_t ret = Buffered ? generic_write_checks_in_line(iocb, from) : generic_write_checks(iocb, from);
    if (ret > 0) {
        ret = file_remove_privs(filp);
        if (!ret)
            ret = file_update_time(filp);
        if (!Buffered && !ret && (iocb->ki_flags & iocb_direct)) {
            ret = file_write_direct_then_buffered(iocb, from);
        } else if (!ret) {
            ret = perform(filp, from, iocb->ki_pos);
            if (likely(ret > 0))
                iocb->ki_pos += ret;
        }
    }
    inode_unlock(in);
    if (ret > 0 && (iocb->ki_flags & iocb_data_sync)) {
        const int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                        (iocb->ki_flags & iocb_sync) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    return ret;
}
