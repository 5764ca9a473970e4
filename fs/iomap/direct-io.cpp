// Direct I/O of extent-mapped files: one bio stream per extent straight
// between the user pages and the device, zeroing the uncovered parts of
// blocks that hold no data yet.
#include <morvu/iomap.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/workqueue.h>
#include <morvu/direct-io.h>

namespace {

// Carries a file read or write straight between user pages and the device, bypassing the page
// cache. iomap_dio_rw starts it, and __iomap_dio_rw walks the range extent by extent through
// iomap_dio_actor, which sends bios, fills in zeros or copies inline data. The bios share one
// iomap_dio_state and hold references to it, while the submitter keeps an extra one until the walk
// ends. If the submitter drops the last reference, it completes the request itself; otherwise the
// last bio's end handler wakes it, queues work or completes in place. iomap_dio_complete works out
// the result and frees the state.
constexpr u32 dio_writes_fua = 1u << 28;
// Makes iomap_dio_complete sync the written range. It is cleared after the walk if dio_writes_fua
// is still set by then.
constexpr u32 dio_need_sync = 1u << 29;
// The same flags word also carries IOMAP_DIO_UNWRITTEN and IOMAP_DIO_COW to end_io, so these
// private bits must not overlap them.
constexpr u32 dio_write = 1u << 30;
constexpr u32 dio_dirty = 1u << 31;

} // namespace

struct iomap_dio_state {
    kiocb *iocb;
    const iomap_dio_fs_ops *dops;
    // File size when the request began; reads are clipped to it even if the file grows meanwhile.
    loff_t i_size;
    loff_t size;
    // Starts at 1 for the submitter and gains one per bio, so the request can't complete while
    // extents are still being walked.
    atomic_t ref;
    u32 flags;
    int error;
    bool wait_for_completion;
    // submit serves the walk and the wait; work takes over the same memory once the last bio of an
    // asynchronous write is done. The submitter must therefore be finished with submit before it
    // drops its reference.
    union {
        struct {
            iov_iter *iter;
            task_struct *waiter;
            request_queue *last_queue;
            blk_qc cookie;
        } submit;
        work_item work;
    };
};

namespace {

// Log2 of a power-of-two size of at least 512: 4096 is halved three times to reach 512, giving 9 +
// 3 = 12.
unsigned block_bits_of(unsigned size)
{
    unsigned bits = 9;
    while (size > 512) {
        size >>= 1;
        bits++;
    }
    return bits;
}

// Keeps the first error: the exchange succeeds just while error is 0, so bios failing at the same
// time can't overwrite each other's result.
void iomap_dio_set_error(iomap_dio_state *dio, int err)
{
    int zero = 0;
    (void)__atomic_compare_exchange_n(&dio->error, &zero, err, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

page *shared_zero_page() { return pfn_to_page(zero_pfn); }

void iomap_dio_complete_work(work_item *work)
{
    iomap_dio_state *dio = container_of(work, iomap_dio_state, work);
    // Fetched first, because iomap_dio_complete frees dio.
    kiocb *iocb = dio->iocb;
    iocb->ki_complete(iocb, (long)iomap_dio_complete(dio), 0);
}

void iomap_dio_bio_done(bio *b)
{
    auto *dio = static_cast<iomap_dio_state *>(b->private_data);
    // Copied before the reference is dropped, since afterwards another thread may complete the
    // request and free dio.
    const bool should_dirty = dio->flags & dio_dirty;
    if (b->status)
        iomap_dio_set_error(dio, blk_status_to_errno(b->status));
    if (atomic_dec_and_test(&dio->ref)) {
        if (dio->wait_for_completion) {
            // Clearing the field lets the submitter leave its wait loop and free dio, so the task
            // pointer is saved first and dio is not touched afterwards.
            task_struct *waiter = dio->submit.waiter;
            WRITE_ONCE(dio->submit.waiter, nullptr);
            (void)wake_up_process(waiter);
        } else if (dio->flags & dio_write) {
            inode *in = file_inode(dio->iocb->ki_filp);
            // Completing a write may invalidate cached pages and fsync, which can sleep, while a
            // bio end handler may run in interrupt context.
            INIT_WORK(&dio->work, iomap_dio_complete_work);
            (void)queue_work(in->i_sb->s_dio_done_wq, &dio->work);
        } else {
            iomap_dio_complete_work(&dio->work);
        }
    }
    // Pages read into user memory were dirtied before submission, but writeback may have cleaned
    // them before the data arrived, so they are checked again. That call takes the place of the
    // release and put in the other branch.
    if (should_dirty) {
        bio_recheck_pages_dirty(b);
    } else {
        bio_release_pages(b, false);
        bio_put(b);
    }
}

void iomap_dio_submit_bio(iomap_dio_state *dio, iomap_mapping *m, bio *b, loff_t pos)
{
    // Taken before submission, as the bio may finish and drop its reference before the submit call
    // returns.
    atomic_inc(&dio->ref);
    if (dio->iocb->ki_flags & iocb_high_priority) {
        b->opf |= op_hipri;
        if (dio->iocb->ki_complete)
            b->opf |= op_nowait;
    }
    dio->submit.last_queue = bdev_get_queue(m->bdev);
    if (dio->dops && dio->dops->submit_io)
        dio->submit.cookie = dio->dops->submit_io(file_inode(dio->iocb->ki_filp), m, b, pos);
    else
        dio->submit.cookie = submit_bio(b);
}

// Sends len zero bytes as one more bio of the same request. They are not added to dio->size, so
// padding doesn't count as transferred data.
void iomap_dio_zero(iomap_dio_state *dio, iomap_mapping *m, loff_t pos, unsigned len)
{
    bio *b = bio_alloc(GFP_KERNEL, 1);
    bio_set_device(b, m->bdev);
    b->iter.sector = iomap_sector(m, pos);
    b->private_data = dio;
    b->end_io = iomap_dio_bio_done;
    // The end handler releases the bio's pages, so the shared zero page needs a reference for each
    // bio that carries it.
    get_page(shared_zero_page());
    __bio_add_page(b, shared_zero_page(), len, 0);
    b->opf = req_op_write | op_sync | op_idle;
    iomap_dio_submit_bio(dio, m, b, pos);
}

loff_t iomap_dio_bio_actor(inode *in, loff_t pos, loff_t length, iomap_dio_state *dio, iomap_mapping *m)
{
    const unsigned blkbits = block_bits_of(bdev_logical_block_size(m->bdev));
    const unsigned fs_block_size = 1u << in->i_blkbits;
    const unsigned align = (unsigned)(pos | length);
    iov_iter *iter = dio->submit.iter;
    const size_t orig_count = iov_iter_count(iter);
    // ORing the values tests them together: a bit set below the logical block size in one of them
    // is a misalignment. With 512-byte blocks the mask is 511, so pos 4096 with length 1000 fails,
    // as 1000 & 511 is 488.
    if ((align | iov_iter_alignment(iter)) & ((1u << blkbits) - 1))
        return -EINVAL;
    bool need_zeroout = false, use_fua = false;
    if (m->type == IOMAP_UNWRITTEN) {
        dio->flags |= IOMAP_DIO_UNWRITTEN;
        need_zeroout = true;
    }
    if (m->flags & IOMAP_F_SHARED)
        dio->flags |= IOMAP_DIO_COW;
    if (m->flags & IOMAP_F_NEW) {
        need_zeroout = true;
    } else if (m->type == IOMAP_MAPPED) {
        // Forced unit access saves a cache flush at the end, but only when
        // no metadata must be committed with the data.
        if (!(m->flags & (IOMAP_F_SHARED | IOMAP_F_DIRTY)) && (dio->flags & dio_writes_fua) &&
            blk_queue_flag_test(qflag_fua, bdev_get_queue(m->bdev)))
            use_fua = true;
    }
    // Hides the part of the buffer beyond this extent so that page pinning stops at its end; the
    // exits below put the remainder back.
    if (iter->count > (size_t)length)
        iter->count = (size_t)length;
    int nr_pages = iov_iter_npages(iter, (int)bio_max_vecs);
    if (nr_pages <= 0) {
        iter->count = orig_count;
        return nr_pages;
    }
    if (need_zeroout) {
        // With 4096-byte blocks and pos 5632, pad is 1536, so bytes 4096 to 5631 are zeroed ahead
        // of the data.
        const unsigned pad = (unsigned)(pos & (fs_block_size - 1));
        if (pad)
            iomap_dio_zero(dio, m, pos - pad, pad);
    }
    loff_t copied = 0;
    int ret = 0;
    do {
        // An earlier bio has already failed, so no more are sent. The iterator gets this extent's
        // bytes back, and the 0 returned ends the walk.
        if (dio->error) {
            iov_iter_revert(iter, (size_t)copied);
            copied = ret = 0;
            goto out;
        }
        bio *b = bio_alloc(GFP_KERNEL, (unsigned)nr_pages);
        bio_set_device(b, m->bdev);
        b->iter.sector = iomap_sector(m, pos);
        b->write_hint = dio->iocb->ki_hint;
        b->ioprio = dio->iocb->ki_ioprio;
        b->private_data = dio;
        b->end_io = iomap_dio_bio_done;
        ret = bio_iov_iter_get_pages(b, iter);
        if (unlikely(ret)) {
            // This bio was not submitted, so it is dropped here directly. Bytes sent by earlier
            // rounds still need their tail padding, and they are returned in place of the error.
            bio_put(b);
            goto zero_tail;
        }
        // Read before submission, because the bio may complete and be freed at once.
        const size_t n = b->iter.size;
        if (dio->flags & dio_write) {
            b->opf = req_op_write | op_sync | op_idle;
            // One bio without forced unit access is enough to lose the shortcut: clearing
            // dio_writes_fua leaves dio_need_sync in force for the whole request.
            if (use_fua)
                b->opf |= op_fua;
            else
                dio->flags &= ~dio_writes_fua;
        } else {
            b->opf = req_op_read;
            if (dio->flags & dio_dirty)
                bio_mark_pages_dirty(b);
        }
        // Attaching the pages moved the iterator past them.
        dio->size += (loff_t)n;
        copied += (loff_t)n;
        nr_pages = iov_iter_npages(iter, (int)bio_max_vecs);
        iomap_dio_submit_bio(dio, m, b, pos);
        pos += (loff_t)n;
    } while (nr_pages);
zero_tail:
    // A write that ends inside a block past the old end of file leaves the
    // rest of that block holding whatever the device had.
    if (need_zeroout || ((dio->flags & dio_write) && pos >= in->i_size)) {
        // With 4096-byte blocks and data ending at 10240, pad is 2048 and the 2048 bytes up to
        // 12288 are zeroed.
        const unsigned pad = (unsigned)(pos & (fs_block_size - 1));
        if (pad)
            iomap_dio_zero(dio, m, pos, fs_block_size - pad);
    }
out:
    // Lifts the limit set above: of 65536 bytes with 16384 sent, 49152 remain for the next extent.
    iter->count = orig_count - (size_t)copied;
    return copied ? copied : ret;
}

loff_t iomap_dio_hole_actor(loff_t length, iomap_dio_state *dio)
{
    // No device I/O is needed here. A short count moves the walk on by that much, and 0 ends it.
    const size_t n = iov_iter_zero((size_t)length, dio->submit.iter);
    dio->size += (loff_t)n;
    return (loff_t)n;
}

loff_t iomap_dio_inline_actor(inode *in, loff_t pos, loff_t length, iomap_dio_state *dio, iomap_mapping *m)
{
    iov_iter *iter = dio->submit.iter;
    // Inline data is addressed by file offset and must stay within its page. If it starts 256
    // bytes into a 4096-byte page, pos + length may be 3840 at most.
    BUG_ON(pos + length > (loff_t)(PAGE_SIZE - ((unsigned long)m->inline_data & (PAGE_SIZE - 1))));
    size_t copied;
    char *base = static_cast<char *>(m->inline_data);
    if (dio->flags & dio_write) {
        // A write beyond the end exposes the gap before it: with size 100 and pos 150, bytes 100
        // to 149 are cleared first.
        const loff_t size = in->i_size;
        if (pos > size)
            memset(base + size, 0, (size_t)(pos - size));
        copied = _copy_from_iter(base + pos, (size_t)length, iter);
        if (copied) {
            if (pos + (loff_t)copied > size)
                in->i_size = pos + (loff_t)copied;
            mark_inode_dirty(in);
        }
    } else {
        copied = _copy_to_iter(base + pos, (size_t)length, iter);
    }
    dio->size += (loff_t)copied;
    return (loff_t)copied;
}

loff_t iomap_dio_actor(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *m, iomap_mapping *)
{
    auto *dio = static_cast<iomap_dio_state *>(data);
    switch (m->type) {
    case IOMAP_HOLE:
        if (WARN_ON_ONCE(dio->flags & dio_write))
            return -EIO;
        return iomap_dio_hole_actor(length, dio);
    // Unwritten space holds no valid data, so reads get zeros, while writes go to the device with
    // IOMAP_DIO_UNWRITTEN set for end_io.
    case IOMAP_UNWRITTEN:
        if (!(dio->flags & dio_write))
            return iomap_dio_hole_actor(length, dio);
        return iomap_dio_bio_actor(in, pos, length, dio, m);
    case IOMAP_MAPPED:
        return iomap_dio_bio_actor(in, pos, length, dio, m);
    case IOMAP_INLINE:
        return iomap_dio_inline_actor(in, pos, length, dio, m);
    // The range was written back before the walk, so an extent still waiting for allocation means
    // that a buffered write has come in since.
    case IOMAP_DELALLOC: {
        static DEFINE_RATELIMIT_STATE(collision_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (___ratelimit(&collision_rs, "iomap_dio_actor"))
            pr_warn("Direct I/O collision with buffered writes! File: %pD4 Comm: %.20s\n", dio->iocb->ki_filp,
                    get_current()->comm);
        return -EIO;
    }
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

} // namespace

ssize_t iomap_dio_complete(iomap_dio_state *dio)
{
    const iomap_dio_fs_ops *dops = dio->dops;
    kiocb *iocb = dio->iocb;
    inode *in = file_inode(iocb->ki_filp);
    const loff_t offset = iocb->ki_pos;
    ssize_t ret = dio->error;
    if (dops && dops->end_io)
        ret = dops->end_io(iocb, (ssize_t)dio->size, (int)ret, dio->flags);
    if (likely(!ret)) {
        ret = (ssize_t)dio->size;
        // A read may cover whole blocks past the end of file, but just the bytes inside it are
        // reported: i_size 5000 and offset 4096 with 1024 bytes read give 904.
        if (!(dio->flags & dio_write) && offset + ret > dio->i_size)
            ret = (ssize_t)(dio->i_size - offset);
        iocb->ki_pos += ret;
    }
    // Buffered reads during the write may have cached the old data again.
    if (!dio->error && dio->size && (dio->flags & dio_write) && in->i_mapping->nrpages) {
        const int err = invalidate_inode_pages2_range(in->i_mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                                      (unsigned long)((offset + dio->size - 1) >> PAGE_SHIFT));
        if (err)
            dio_warn_stale_pagecache(iocb->ki_filp);
    }
    // Comes after end_io and the invalidation, so that a task waiting for the inode's direct I/O
    // to drain finds both done.
    inode_dio_end(in);
    if (ret > 0 && (dio->flags & dio_need_sync)) {
        // ki_pos has already advanced by ret, so the range is exactly the bytes written. The last
        // argument asks for a data-only sync unless iocb_sync is set.
        const int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                        (iocb->ki_flags & iocb_sync) ? 0 : 1);
        if (err)
            ret = err;
    }
    kfree(dio);
    return ret;
}

// Returns null when there is nothing to transfer, an ERR_PTR for a failure or for -EIOCBQUEUED,
// and otherwise a state with no bios left in flight, which the caller must pass to
// iomap_dio_complete.
iomap_dio_state *__iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_fs_ops *ops, const iomap_dio_fs_ops *dops,
                                bool wait_for_completion)
{
    address_space *mapping = iocb->ki_filp->f_pagecache;
    inode *in = file_inode(iocb->ki_filp);
    const size_t count = iov_iter_count(iter);
    loff_t pos = iocb->ki_pos;
    const loff_t end = pos + (loff_t)count - 1;
    unsigned flags = IOMAP_DIRECT;
    if (!count)
        return nullptr;
    if (WARN_ON(!iocb->ki_complete && !wait_for_completion))
        return static_cast<iomap_dio_state *>(ERR_PTR(-EIO));
    auto *dio = static_cast<iomap_dio_state *>(kmalloc(sizeof(iomap_dio_state), GFP_KERNEL));
    if (!dio)
        return static_cast<iomap_dio_state *>(ERR_PTR(-ENOMEM));
    dio->iocb = iocb;
    atomic_set(&dio->ref, 1);
    dio->size = 0;
    dio->i_size = in->i_size;
    dio->dops = dops;
    dio->error = 0;
    dio->flags = 0;
    dio->wait_for_completion = wait_for_completion;
    dio->submit.iter = iter;
    dio->submit.waiter = get_current();
    dio->submit.cookie = blk_qc_none;
    dio->submit.last_queue = nullptr;
    int ret;
    if (iov_iter_rw(iter) == ITER_DEST) {
        if (pos >= dio->i_size)
            goto out_free_none;
        if (iter_is_iovec(iter))
            dio->flags |= dio_dirty;
    } else {
        flags |= IOMAP_WRITE;
        dio->flags |= dio_write;
        if (iocb->ki_flags & iocb_data_sync) {
            dio->flags |= dio_need_sync;
            if (!(iocb->ki_flags & iocb_sync))
                dio->flags |= dio_writes_fua;
        }
    }
    // Writing back or dropping cached pages could block, so a caller that must not wait gets
    // -EAGAIN if the range has any.
    if (iocb->ki_flags & iocb_nowait) {
        if (filemap_range_has_page(mapping, pos, end)) {
            ret = -EAGAIN;
            goto out_free;
        }
        flags |= IOMAP_NOWAIT;
    }
    ret = filemap_write_and_wait_range(mapping, pos, end);
    if (ret)
        goto out_free;
    if (iov_iter_rw(iter) == ITER_SOURCE) {
        // A cached page that can't be dropped would go stale under the write, so the request is
        // refused with -ENOTBLK before anything is sent.
        if (invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                          (unsigned long)(end >> PAGE_SHIFT))) {
            ret = -ENOTBLK;
            goto out_free;
        }
        if (!wait_for_completion && !in->i_sb->s_dio_done_wq) {
            // The end handler queues write completion here, so the workqueue must exist before the
            // first bio goes out.
            ret = sb_dio_wq_init(in->i_sb);
            if (ret < 0)
                goto out_free;
        }
    }
    inode_dio_begin(in);
    {
        task_plug plug;
        blk_start_plug(&plug);
        loff_t r;
        do {
            r = iomap_apply(in, pos, (loff_t)iov_iter_count(iter), flags, ops, dio, iomap_dio_actor);
            if (r <= 0) {
                // Fall back to buffered I/O for the rest: the pages already
                // sent must be waited for first.
                if (r == -ENOTBLK) {
                    wait_for_completion = true;
                    // The end handler reads this copy, so it must change while the submitter still
                    // holds its reference.
                    dio->wait_for_completion = true;
                    r = 0;
                }
                break;
            }
            pos += r;
            if (iov_iter_rw(iter) == ITER_DEST && pos >= dio->i_size) {
                // With i_size 5000 and pos now 5120, the iterator gets 120 bytes back, matching
                // the clipped result.
                iov_iter_revert(iter, (size_t)(pos - dio->i_size));
                break;
            }
        } while (iov_iter_count(iter));
        blk_finish_plug(&plug);
        if (r < 0)
            iomap_dio_set_error(dio, (int)r);
    }
    if (dio->flags & dio_writes_fua)
        dio->flags &= ~dio_need_sync;
    // Stored before the reference is dropped, since an asynchronous iocb may be completed right
    // after that.
    WRITE_ONCE(iocb->ki_cookie, dio->submit.cookie);
    if (iocb->ki_flags & iocb_high_priority)
        WRITE_ONCE(iocb->private_data, dio->submit.last_queue);
    if (!atomic_dec_and_test(&dio->ref)) {
        if (!wait_for_completion)
            return static_cast<iomap_dio_state *>(ERR_PTR(-EIOCBQUEUED));
        for (;;) {
            // The task state is set before the waiter is tested, so a wake-up that arrives between
            // the test and blk_io_schedule is not lost.
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(dio->submit.waiter))
                break;
            if (!(iocb->ki_flags & iocb_high_priority) || !dio->submit.last_queue ||
                !blk_poll(dio->submit.last_queue, dio->submit.cookie, true))
                blk_io_schedule();
        }
        set_current_state(TASK_RUNNING);
    }
    return dio;
out_free_none:
    kfree(dio);
    return nullptr;
out_free:
    kfree(dio);
    return static_cast<iomap_dio_state *>(ERR_PTR(ret));
}

ssize_t iomap_dio_rw(kiocb *iocb, iov_iter *iter, const iomap_fs_ops *ops, const iomap_dio_fs_ops *dops,
                     bool wait_for_completion)
{
    iomap_dio_state *dio = __iomap_dio_rw(iocb, iter, ops, dops, wait_for_completion);
    if (!dio)
        return 0;
    if (IS_ERR(dio))
        return PTR_ERR(dio);
    return iomap_dio_complete(dio);
}

int iomap_dio_iopoll(kiocb *iocb, bool spin)
{
    // Queue and cookie were left in the iocb by __iomap_dio_rw; without a queue there is nothing
    // to poll.
    auto *q = static_cast<request_queue *>(READ_ONCE(iocb->private_data));
    if (!q)
        return 0;
    return blk_poll(q, READ_ONCE(iocb->ki_cookie), spin);
}
