// Direct I/O of block-mapped files: the request is walked in I/O blocks,
// the user pages pinned 64 at a time, runs of blocks mapped through the
// file system's callback, and page sections that continue on the disk
// packed into one bio. Holes read as zeros; a write that meets one stops
// there for the caller to finish with buffered I/O.
#include <morvu/direct-io.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

namespace {

// Moves data between user memory and a block device without going through the page cache.
// __blockdev_direct_IO sets up a dio for the whole request and a dio_cursor for its submission;
// dio_walk_request then pins pages, maps blocks and passes sections to dio_queue_section, which
// merges them on their way into bios. The dio's refcount is one for the submitter plus one per bio
// in flight, guarded by bio_lock, and whoever brings it to zero has dio_finish report the result
// and free the dio. Sync bios are collected from a list by the submitter, async ones are finished
// in their completion.
constexpr unsigned dio_pages = 64;
constexpr int dio_finish_async = 0x01, dio_finish_invalidate = 0x02;

} // namespace

// Can outlive the submitting call when the request is async, so whatever a completion needs sits
// here and not in dio_cursor.
struct dio {
    int flags;
    int op;
    int op_flags;
    blk_qc bio_cookie;
    gendisk *bio_disk;
    inode *in;
    loff_t i_size;
    dio_done_fn end_io;
    void *private_data;
    // First fault met while pinning pages for a write into newly allocated blocks. The rest of
    // those blocks is filled with zeros, and dio_finish returns this error instead of counting the
    // zeros as written data.
    int page_errors;
    int is_async;
    bool defer_completion;
    bool should_dirty;
    int io_error;
    // Zeroed at allocation up to here (with the result below).
    spinlock_t bio_lock;
    unsigned refcount;
    bio *bio_list;
    task_struct *waiter;
    kiocb *iocb;
    ssize_t result;
    // The work item may overlay the page array because it is set up once refcount is zero, and the
    // submitter gives up its count after releasing the queued pages.
    union {
        page *pages[dio_pages];
        work_item complete_work;
    };
};

namespace {

constinit kmem_cache *dio_cache = nullptr;

// Submission state on the stack of __blockdev_direct_IO. Block numbers here count I/O blocks of 1
// << blkbits bytes, and blkfactor is the shift from those to file-system blocks: 4096-byte blocks
// with 512-byte I/O give 12 - 9 = 3.
struct dio_cursor {
    bio *b;
    unsigned blkbits;
    unsigned blkfactor;
    unsigned start_zero_done;
    int pages_in_io;
    u64 block_in_file;
    unsigned blocks_available;
    int reap_counter;
    u64 final_block_in_request;
    int boundary;
    get_block_fn get_block;
    dio_submit_fn submit_io;
    loff_t logical_offset_in_bio;
    u64 final_block_in_bio;
    u64 next_block_for_io;
    // The pending section: it has its own page reference and is held back from the bio so that a
    // following section can still extend it.
    page *cur_page;
    unsigned cur_page_offset;
    unsigned cur_page_len;
    u64 cur_page_block;
    loff_t cur_page_fs_offset;
    iov_iter *iter;
    // pages[head] up to pages[tail - 1] are pinned and not yet walked. from applies to the first
    // page of a batch, to is the end offset within the last one.
    unsigned head, tail;
    size_t from, to;
};

page *zero_page() { return pfn_to_page(zero_pfn); }

// Sizes up to 512 give 9; 4096 is halved three times and gives 12.
unsigned blksize_bits(unsigned size)
{
    unsigned bits = 9;
    while (size > 512) {
        size >>= 1;
        bits++;
    }
    return bits;
}

unsigned dio_pages_queued(const dio_cursor *c) { return c->tail - c->head; }

int dio_refill_pages(dio *d, dio_cursor *c)
{
    size_t from;
    const ssize_t ret = iov_iter_get_pages(c->iter, d->pages, LONG_MAX, dio_pages, &from);
    if (ret < 0) {
        // The caller decides what a write fault over mapped blocks means.
        return (int)ret;
    }
    if (ret == 0)
        return -EFAULT;
    iov_iter_advance(c->iter, (size_t)ret);
    // With 4096-byte pages, from = 512 and ret = 8192 make total 8704: three pages are queued, the
    // first starts at 512 and the last ends at ((8703 & 4095) + 1) = 512.
    const size_t total = (size_t)ret + from;
    c->head = 0;
    c->tail = (unsigned)((total + PAGE_SIZE - 1) / PAGE_SIZE);
    c->from = from;
    c->to = ((total - 1) & (PAGE_SIZE - 1)) + 1;
    return 0;
}

page *dio_get_page(dio *d, dio_cursor *c, int *err)
{
    if (dio_pages_queued(c) == 0) {
        const int ret = dio_refill_pages(d, c);
        if (ret) {
            *err = ret;
            return nullptr;
        }
    }
    // head is not advanced here. dio_walk_request does that, and with it takes over the page's
    // reference.
    return d->pages[c->head];
}

// Drops the pins of pages the walk never reached, for instance after an error or at the end of the
// file.
void dio_release_queued(dio *d, dio_cursor *c)
{
    while (c->head < c->tail)
        put_page(d->pages[c->head++]);
}

void dio_bio_done_sync(bio *b);
void dio_bio_done_async(bio *b);
ssize_t dio_finish(dio *d, loff_t offset, ssize_t ret, int flags);

void dio_start_bio_alloc(dio *d, dio_cursor *c, block_device *bdev, u64 first_sector, int nr_vecs)
{
    bio *b = bio_alloc(GFP_KERNEL, (unsigned)nr_vecs);
    bio_set_device(b, bdev);
    b->iter.sector = first_sector;
    b->opf = (u32)d->op | (u32)d->op_flags;
    b->end_io = d->is_async ? dio_bio_done_async : dio_bio_done_sync;
    b->write_hint = d->iocb->ki_hint;
    c->b = b;
    // File position of the bio's first byte; dio_send_cur_page uses it to tell whether the next
    // section continues the bio in the file.
    c->logical_offset_in_bio = c->cur_page_fs_offset;
}

void dio_bio_send(dio *d, dio_cursor *c)
{
    bio *b = c->b;
    b->private_data = d;
    {
        spin_lock_irqsave_guard g(&d->bio_lock);
        // Counted before submission, because the bio can complete before submit_bio returns and
        // its completion takes one off.
        d->refcount++;
    }
    if (d->is_async && d->op == (int)req_op_read && d->should_dirty)
        bio_mark_pages_dirty(b);
    // Read beforehand, since the bio may be finished and freed as soon as it is handed over.
    // dio_wait_bios needs the disk for polling.
    d->bio_disk = b->disk;
    if (c->submit_io) {
        c->submit_io(b, d->in, c->logical_offset_in_bio);
        d->bio_cookie = blk_qc_none;
    } else {
        d->bio_cookie = submit_bio(b);
    }
    c->b = nullptr;
    c->boundary = 0;
    c->logical_offset_in_bio = 0;
}

int dio_bio_finish(dio *d, bio *b)
{
    const blk_status_code err = b->status;
    const bool should_dirty = d->op == (int)req_op_read && d->should_dirty;
    if (err) {
        // -EAGAIN is kept for a bio that was sent as no-wait; other failures are stored as -EIO. A
        // later failing bio overwrites the value of an earlier one.
        if (err == blk_sts_again && (b->opf & op_nowait))
            d->io_error = -EAGAIN;
        else
            d->io_error = -EIO;
    }
    // An async read is finished in completion context, where dirtying pages may not be possible.
    // bio_recheck_pages_dirty takes over the bio together with its pages, so neither is released
    // here.
    if (d->is_async && should_dirty) {
        bio_recheck_pages_dirty(b);
    } else {
        bio_release_pages(b, should_dirty);
        bio_put(b);
    }
    return err ? blk_status_to_errno(err) : 0;
}

// Finishes the bios already completed while a long request still runs.
int dio_reap_completed(dio *d)
{
    int ret = 0;
    for (;;) {
        bio *b;
        {
            spin_lock_irqsave_guard g(&d->bio_lock);
            b = d->bio_list;
            if (!b)
                break;
            d->bio_list = static_cast<bio *>(b->private_data);
        }
        // The first error is remembered but the loop continues, so the list is drained either way.
        const int r = dio_bio_finish(d, b);
        if (!ret)
            ret = r;
    }
    return ret;
}

int dio_new_bio(dio *d, dio_cursor *c, u64 start_block, block_device *bdev)
{
    // The first 64 bios pass and the 65th call reaps, which bounds how many finished bios a long
    // sync request keeps pinned. An error found here ends the walk early.
    if (c->reap_counter++ >= 64) {
        const int ret = dio_reap_completed(d);
        c->reap_counter = 0;
        if (ret)
            return ret;
    }
    BUG_ON(c->pages_in_io <= 0);
    // Turns I/O blocks into 512-byte sectors: block 10 with blkbits 12 becomes sector 10 << 3 =
    // 80.
    dio_start_bio_alloc(d, c, bdev, start_block << (c->blkbits - 9), min(c->pages_in_io, (int)bio_max_vecs));
    c->boundary = 0;
    return 0;
}

bool dio_bio_add_page(dio_cursor *c)
{
    // A section that reaches the end of its page finishes it, so pages_in_io falls and later bios
    // are sized for fewer pages.
    if (bio_add_page(c->b, c->cur_page, c->cur_page_len, c->cur_page_offset) != (int)c->cur_page_len)
        return false;
    // The bio holds its own reference from here.
    if (c->cur_page_len + c->cur_page_offset == PAGE_SIZE)
        c->pages_in_io--;
    // The caller still holds the reference of cur_page, so the page cannot go away before this one
    // is taken.
    get_page(c->cur_page);
    c->final_block_in_bio = c->cur_page_block + (c->cur_page_len >> c->blkbits);
    return true;
}

int dio_send_cur_page(dio *d, dio_cursor *c, block_device *bdev)
{
    if (c->b) {
        const loff_t cur_offset = c->cur_page_fs_offset;
        const loff_t bio_next_offset = c->logical_offset_in_bio + (loff_t)c->b->iter.size;
        // The section must continue the bio on the disk and in the file. Disk adjacency alone is
        // not enough, because submit_io gets a single file offset for the whole bio.
        if (c->final_block_in_bio != c->cur_page_block || cur_offset != bio_next_offset)
            dio_bio_send(d, c);
    }
    if (!c->b) {
        const int ret = dio_new_bio(d, c, c->cur_page_block, bdev);
        if (ret)
            return ret;
    }
    // A full bio is sent off and the section goes into a fresh one. An empty bio has to accept a
    // single section, so a second refusal is a bug.
    if (!dio_bio_add_page(c)) {
        dio_bio_send(d, c);
        const int ret = dio_new_bio(d, c, c->cur_page_block, bdev);
        if (ret)
            return ret;
        BUG_ON(!dio_bio_add_page(c));
    }
    return 0;
}

int dio_queue_section(dio *d, dio_cursor *c, page *pg, unsigned offset, unsigned len, u64 blocknr,
                      buffer_head *map_bh)
{
    int ret = 0;
    // Saved now because dio_new_bio, reached through dio_send_cur_page, clears c->boundary.
    const int boundary = c->boundary;
    // Extends the pending section when page, offset and disk block all continue: 1024 bytes at
    // offset 0 and block 80 with 512-byte blocks are followed by offset 1024 at block 80 + 2 = 82.
    if (c->cur_page == pg && c->cur_page_offset + c->cur_page_len == offset &&
        c->cur_page_block + (c->cur_page_len >> c->blkbits) == blocknr) {
        c->cur_page_len += len;
        goto out;
    }
    if (c->cur_page) {
        ret = dio_send_cur_page(d, c, map_bh->b_bdev);
        put_page(c->cur_page);
        c->cur_page = nullptr;
        if (ret)
            return ret;
    }
    get_page(pg);
    c->cur_page = pg;
    c->cur_page_offset = offset;
    c->cur_page_len = len;
    c->cur_page_block = blocknr;
    c->cur_page_fs_offset = (loff_t)(c->block_in_file << c->blkbits);
out:
    // The mapping ended at a boundary, so everything gathered is sent now and nothing stays
    // pending for a later section to join.
    if (boundary) {
        ret = dio_send_cur_page(d, c, map_bh->b_bdev);
        if (c->b)
            dio_bio_send(d, c);
        put_page(c->cur_page);
        c->cur_page = nullptr;
    }
    return ret;
}

// A new file-system block larger than the I/O block gets the part the
// request does not cover written as zeros.
void dio_zero_partial_block(dio *d, dio_cursor *c, int end, buffer_head *map_bh)
{
    c->start_zero_done = 1;
    if (!c->blkfactor || !buffer_new(map_bh))
        return;
    const unsigned factor_mask = (1u << c->blkfactor) - 1;
    const unsigned this_chunk_blocks = (unsigned)(c->block_in_file & factor_mask);
    if (!this_chunk_blocks)
        return;
    // With blkfactor 3, a request starting at I/O block 3 gets 3 blocks of zeros (1536 bytes) in
    // front; one ending at I/O block 5 gets 8 - 5 = 3 blocks behind. A request aligned to
    // file-system blocks returned above.
    const unsigned chunk = end ? (1u << c->blkfactor) - this_chunk_blocks : this_chunk_blocks;
    const unsigned bytes = chunk << c->blkbits;
    if (dio_queue_section(d, c, zero_page(), 0, bytes, c->next_block_for_io, map_bh))
        return;
    c->next_block_for_io += chunk;
}

int dio_map_more_blocks(dio *d, dio_cursor *c, buffer_head *map_bh)
{
    // After a fault the current mapping has been filled with zeros, and mapping more would
    // allocate further blocks without data for them.
    if (d->page_errors)
        return d->page_errors;
    map_bh->b_state = 0;
    const u64 fs_startblk = c->block_in_file >> c->blkfactor;
    // Asks for the whole remaining range, rounded out to file-system blocks. With blkfactor 3, I/O
    // blocks 3 to 17 lie in file-system blocks 0 to 2, so the count is 3.
    const u64 fs_endblk = (c->final_block_in_request - 1) >> c->blkfactor;
    const u64 fs_count = fs_endblk - fs_startblk + 1;
    map_bh->b_size = (u32)(fs_count << d->in->i_blkbits);
    int create = d->op == (int)req_op_write;
    // Blocks inside the current file size are looked up without allocating. A hole there comes
    // back unmapped and ends the direct write with -ENOTBLK; blocks past the end may still be
    // allocated.
    if (d->flags & dio_flag_skip_holes) {
        const loff_t size = d->in->i_size;
        if (size && fs_startblk <= (u64)((size - 1) >> d->in->i_blkbits))
            create = 0;
    }
    const int ret = c->get_block(d->in, fs_startblk, map_bh, create);
    d->private_data = reinterpret_cast<void *>(map_bh->b_private);
    // The file system wants its completion run where it can sleep, so the work queue must exist
    // before any bio is sent.
    if (!ret && bh_test(map_bh, bh_defer_completion)) {
        d->defer_completion = true;
        if (!d->in->i_sb->s_dio_done_wq)
            return sb_dio_wq_init(d->in->i_sb);
    }
    return ret;
}

int dio_walk_request(dio *d, dio_cursor *c, buffer_head *map_bh)
{
    const unsigned blkbits = c->blkbits;
    const unsigned i_blkbits = d->in->i_blkbits;
    int ret = 0;
    while (c->block_in_file < c->final_block_in_request) {
        int err = 0;
        page *pg = dio_get_page(d, c, &err);
        if (!pg) {
            // Zero filling is meant for a write that has blocks mapped and not yet used. A read,
            // or a fault with no mapping left over, ends the walk with the error.
            if (d->op != (int)req_op_write || !c->blocks_available)
                return err;
            // Blocks just allocated must not keep what the disk held
            // before: they get zeros. Blocks holding file data are left
            // alone, and the request ends short in front of them.
            if (!buffer_new(map_bh))
                return -EFAULT;
            if (!d->page_errors)
                d->page_errors = err;
            // The walk puts a reference on each page it is done with, so the zero page needs one
            // as well.
            get_page(zero_page());
            d->pages[0] = zero_page();
            c->head = 0;
            c->tail = 1;
            c->from = 0;
            c->to = PAGE_SIZE;
            pg = zero_page();
        }
        const unsigned from = c->head ? 0 : (unsigned)c->from;
        const unsigned to = (c->head + 1 == c->tail) ? (unsigned)c->to : PAGE_SIZE;
        c->head++;
        unsigned poff = from;
        while (poff < to) {
            if (c->blocks_available == 0) {
                ret = dio_map_more_blocks(d, c, map_bh);
                if (ret) {
                    put_page(pg);
                    return ret;
                }
                // blocks_available stays zero for a hole, so the callback is asked again for each
                // I/O block of it.
                if (!buffer_mapped(map_bh))
                    goto do_holes;
                c->blocks_available = map_bh->b_size >> blkbits;
                c->next_block_for_io = map_bh->b_blocknr << c->blkfactor;
                // Old buffers of the block device's own cache may still cover these blocks, and
                // writing them back later would overwrite the new data.
                if (buffer_new(map_bh))
                    clean_bdev_aliases(map_bh->b_bdev, map_bh->b_blocknr, map_bh->b_size >> i_blkbits);
                if (c->blkfactor) {
                    const unsigned blkmask = (1u << c->blkfactor) - 1;
                    const unsigned dio_remainder = (unsigned)(c->block_in_file & blkmask);
                    // With blkfactor 3 and I/O block 11, the remainder is 3. An existing block is
                    // entered at its fourth I/O block; a new one starts at its beginning, because
                    // the leading zeros go there first and move next_block_for_io on. Either way,
                    // 3 blocks fewer are available.
                    if (!buffer_new(map_bh))
                        c->next_block_for_io += dio_remainder;
                    c->blocks_available -= dio_remainder;
                }
            }
        do_holes:
            if (!buffer_mapped(map_bh)) {
                if (d->op == (int)req_op_write) {
                    put_page(pg);
                    return -ENOTBLK;
                }
                // The size is rounded up to a whole I/O block: with 1000 bytes and 512-byte blocks
                // the limit is 1024, so blocks 0 and 1 are served and block 2 is the end of the
                // file. dio_finish trims the surplus 24 bytes.
                const loff_t i_size_aligned = (d->i_size + (1 << blkbits) - 1) & ~(((loff_t)1 << blkbits) - 1);
                if (c->block_in_file >= (u64)(i_size_aligned >> blkbits)) {
                    put_page(pg);
                    return 0; // end of file
                }
                memset(static_cast<char *>(page_address(pg)) + poff, 0, 1u << blkbits);
                flush_dcache_page(pg);
                c->block_in_file++;
                poff += 1u << blkbits;
                d->result += (ssize_t)(1u << blkbits);
                continue;
            }
            if (c->blkfactor && !c->start_zero_done)
                dio_zero_partial_block(d, c, 0, map_bh);
            {
                // The chunk is the smallest of what is mapped, what fits in this page and what the
                // request still needs. Being inside both loops means each is at least one block.
                unsigned this_chunk_blocks = c->blocks_available;
                const unsigned u = (to - poff) >> blkbits;
                if (this_chunk_blocks > u)
                    this_chunk_blocks = u;
                const u64 left = c->final_block_in_request - c->block_in_file;
                if (this_chunk_blocks > left)
                    this_chunk_blocks = (unsigned)left;
                BUG_ON(this_chunk_blocks == 0);
                const unsigned this_chunk_bytes = this_chunk_blocks << blkbits;
                // The boundary flag describes the end of the mapping, so it counts just for the
                // chunk that uses the mapping up.
                if (this_chunk_blocks == c->blocks_available)
                    c->boundary = buffer_boundary(map_bh);
                ret = dio_queue_section(d, c, pg, poff, this_chunk_bytes, c->next_block_for_io, map_bh);
                if (ret) {
                    put_page(pg);
                    return ret;
                }
                c->next_block_for_io += this_chunk_blocks;
                d->result += (ssize_t)this_chunk_bytes;
                c->block_in_file += this_chunk_blocks;
                poff += this_chunk_bytes;
                c->blocks_available -= this_chunk_blocks;
                BUG_ON(c->block_in_file > c->final_block_in_request);
                if (c->block_in_file == c->final_block_in_request)
                    break;
            }
        }
        put_page(pg);
    }
    return ret;
}

void dio_wait_bios(dio *d)
{
    for (;;) {
        unsigned long irq;
        spin_lock_irqsave(&d->bio_lock, irq);
        // Sleeps while bios are in flight and none is ready to collect. The task state and waiter
        // are set under the lock, so a completion between unlock and sleep still wakes this task.
        while (d->refcount > 1 && !d->bio_list) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            d->waiter = get_current();
            spin_unlock_irqrestore(&d->bio_lock, irq);
            if (!(d->iocb->ki_flags & iocb_high_priority) || !d->bio_disk ||
                !blk_poll(d->bio_disk->queue, d->bio_cookie, true))
                blk_io_schedule();
            set_current_state(TASK_RUNNING);
            spin_lock_irqsave(&d->bio_lock, irq);
            d->waiter = nullptr;
        }
        bio *b = d->bio_list;
        if (b)
            d->bio_list = static_cast<bio *>(b->private_data);
        spin_unlock_irqrestore(&d->bio_lock, irq);
        if (!b)
            break;
        (void)dio_bio_finish(d, b);
    }
}

void dio_bio_done_sync(bio *b)
{
    dio *d = static_cast<dio *>(b->private_data);
    spin_lock_irqsave_guard g(&d->bio_lock);
    // private_data carried the dio until now and becomes the list link. The bio itself is finished
    // later by the submitter, in a context that can sleep.
    b->private_data = d->bio_list;
    d->bio_list = b;
    if (--d->refcount == 1 && d->waiter)
        (void)wake_up_process(d->waiter);
}

// Runs dio_finish where sleeping is allowed. ki_pos is still the start of the request, since
// dio_finish is what advances it.
void dio_finish_work(work_item *work)
{
    dio *d = container_of(work, dio, complete_work);
    (void)dio_finish(d, d->iocb->ki_pos, 0, dio_finish_async | dio_finish_invalidate);
}

void dio_bio_done_async(bio *b)
{
    dio *d = static_cast<dio *>(b->private_data);
    (void)dio_bio_finish(d, b);
    unsigned remaining;
    {
        spin_lock_irqsave_guard g(&d->bio_lock);
        remaining = --d->refcount;
        // A waiter exists on an async dio when submission ended early and the caller has to wait
        // after all.
        if (remaining == 1 && d->waiter)
            (void)wake_up_process(d->waiter);
    }
    // Zero is reached here once the submitter has dropped its own count too; if that comes last,
    // the submitter calls dio_finish instead.
    if (remaining == 0) {
        // Page-cache invalidation and data sync may sleep: not here.
        if (d->result && (d->defer_completion || (d->op == (int)req_op_write && d->in->i_mapping->nrpages))) {
            INIT_WORK(&d->complete_work, dio_finish_work);
            (void)queue_work(d->in->i_sb->s_dio_done_wq, &d->complete_work);
        } else {
            (void)dio_finish(d, d->iocb->ki_pos, 0, dio_finish_async);
        }
    }
}

// Takes the first error among ret, page_errors and io_error, and the byte count when there is
// none. end_io may replace that with its own error. The dio is freed here, so callers must not
// touch it afterwards.
ssize_t dio_finish(dio *d, loff_t offset, ssize_t ret, int flags)
{
    ssize_t transferred = 0;
    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (d->result) {
        transferred = d->result;
        if (d->op == (int)req_op_read && offset + transferred > d->i_size)
            transferred = (ssize_t)(d->i_size - offset);
        // Something was done: a fault further on shortens the result only.
        if (ret == -EFAULT)
            ret = 0;
    }
    if (ret == 0)
        ret = d->page_errors;
    if (ret == 0)
        ret = d->io_error;
    if (ret == 0)
        ret = transferred;
    if (d->end_io) {
        const int err = d->end_io(d->iocb, offset, ret, d->private_data);
        if (err)
            ret = err;
    }
    // Cached pages over the written range may have been read in again during the write and would
    // now be stale. The range is inclusive, hence the last byte offset + ret - 1.
    if ((flags & dio_finish_invalidate) && ret > 0 && d->op == (int)req_op_write && d->in->i_mapping->nrpages) {
        const int err = invalidate_inode_pages2_range(d->in->i_mapping, (unsigned long)(offset >> PAGE_SHIFT),
                                                      (unsigned long)((offset + ret - 1) >> PAGE_SHIFT));
        if (err)
            dio_warn_stale_pagecache(d->iocb->ki_filp);
    }
    inode_dio_end(d->in);
    if (flags & dio_finish_async) {
        kiocb *iocb = d->iocb;
        // Moved for async requests just before the callback. The sync range is computed back from
        // it: a start of 4096 and ret 8192 cover bytes 4096 to 12287.
        iocb->ki_pos += transferred;
        if (ret > 0 && d->op == (int)req_op_write && (iocb->ki_flags & iocb_data_sync)) {
            const int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                            (iocb->ki_flags & iocb_sync) ? 0 : 1);
            if (err)
                ret = err;
        }
        iocb->ki_complete(iocb, (long)ret, 0);
    }
    kmem_cache_free(dio_cache, d);
    return ret;
}

} // namespace

int sb_dio_wq_init(super_block *sb)
{
    workqueue *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    workqueue *expected = nullptr;
    // Two requests may create the queue at the same time. The exchange lets one install it and the
    // loser destroys its own; both return 0, because a queue exists either way.
    if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &expected, wq, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        destroy_workqueue(wq); // another caller won
    return 0;
}

ssize_t __blockdev_direct_IO(kiocb *iocb, inode *in, block_device *bdev, iov_iter *iter, get_block_fn get_block,
                             dio_done_fn end_io, dio_submit_fn submit_io, int flags)
{
    const unsigned i_blkbits = in->i_blkbits;
    unsigned blkbits = i_blkbits;
    const loff_t offset = iocb->ki_pos;
    const loff_t end = offset + (loff_t)iov_iter_count(iter);
    const bool is_write = iov_iter_rw(iter) == ITER_SOURCE;
    if (bdev)
        (void)bdev_get_queue(bdev);
    if (!is_write && !iov_iter_count(iter))
        return 0;
    dio *d = static_cast<dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    memset(d, 0, offsetof(dio, pages));
    d->flags = flags;
    d->in = in;
    spin_lock_init(&d->bio_lock);
    ssize_t retval = 0;
    const bool locked = (flags & dio_flag_locking) && !is_write;
    if (locked)
        inode_lock(in);
    // Sampled after taking the lock and used for the whole request, so the end-of-file checks in
    // the walk and in dio_finish agree.
    d->i_size = in->i_size;
    if (!is_write && offset >= d->i_size) {
        retval = 0;
        goto fail;
    }
    {
        const unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);
        // Offset, addresses and lengths are tested together. A request aligned to 512 on a
        // 4096-byte file system falls back to the device's logical block size, which works if that
        // is 512 and gives -EINVAL if it is 4096.
        if (align & ((1ul << blkbits) - 1)) {
            unsigned lbs = 512;
            if (bdev && bdev->bd_disk && bdev->bd_disk->queue && bdev_logical_block_size(bdev))
                lbs = bdev_logical_block_size(bdev);
            blkbits = blksize_bits(lbs);
            if (align & ((1ul << blkbits) - 1)) {
                retval = -EINVAL;
                goto fail;
            }
        }
    }
    if (locked) {
        // Dirty cached pages are written out first, since the read goes to the disk and would
        // otherwise return older data.
        retval = filemap_write_and_wait_range(in->i_mapping, offset, end - 1);
        if (retval)
            goto fail;
    }
    // A write that goes past the end of the file is handled synchronously even if the caller gave
    // a completion callback.
    d->is_async = iocb->ki_complete && !(is_write && end > in->i_size);
    if (is_write) {
        d->op = (int)req_op_write;
        d->op_flags = (int)(op_sync | op_idle);
        if (iocb->ki_flags & iocb_nowait)
            d->op_flags |= (int)op_nowait;
    } else {
        d->op = (int)req_op_read;
    }
    if (iocb->ki_flags & iocb_high_priority)
        d->op_flags |= (int)op_hipri;
    if (d->is_async && is_write) {
        if (iocb->ki_flags & iocb_data_sync)
            d->defer_completion = true;
        // Created up front because the completion of an async write may have to queue work and
        // cannot allocate the queue there.
        if (!in->i_sb->s_dio_done_wq) {
            retval = sb_dio_wq_init(in->i_sb);
            if (retval)
                goto fail;
        }
    }
    // Matched by inode_dio_end in dio_finish. The fail path does not call it, so an exit through
    // fail has to happen before this line.
    inode_dio_begin(in);
    {
        dio_cursor c = {};
        buffer_head map_bh = {};
        c.blkbits = blkbits;
        c.blkfactor = i_blkbits - blkbits;
        c.block_in_file = (u64)offset >> blkbits;
        c.get_block = get_block;
        d->end_io = end_io;
        c.submit_io = submit_io;
        c.final_block_in_bio = ~0ull;
        c.next_block_for_io = ~0ull;
        d->iocb = iocb;
        d->refcount = 1;
        d->should_dirty = iter_is_iovec(iter) && !is_write;
        c.iter = iter;
        c.final_block_in_request = (u64)end >> blkbits;
        // Leaves room for one zero section at the start and one at the end, beyond the user's own
        // pages.
        if (c.blkfactor)
            c.pages_in_io = 2;
        c.pages_in_io += iov_iter_npages(iter, INT_MAX);
        task_plug plug;
        blk_start_plug(&plug);
        retval = dio_walk_request(d, &c, &map_bh);
        if (retval == -ENOTBLK)
            retval = 0; // a hole: the caller writes the rest buffered
        // Pads the tail of a newly allocated block after a normal end or a hole, but not after an
        // error.
        if (!retval)
            dio_zero_partial_block(d, &c, 1, &map_bh);
        if (c.cur_page) {
            const int r = dio_send_cur_page(d, &c, map_bh.b_bdev);
            if (!retval)
                retval = r;
            put_page(c.cur_page);
            c.cur_page = nullptr;
        }
        if (c.b)
            dio_bio_send(d, &c);
        blk_finish_plug(&plug);
        dio_release_queued(d, &c);
    }
    // The lock covers mapping and submission, not the wait for the bios.
    if (locked)
        inode_unlock(in);
    // An async write counts as queued just when all of it was submitted. A short one is waited
    // for, so that the caller gets the byte count and can write the rest another way.
    if (d->is_async && retval == 0 && d->result && (d->op == (int)req_op_read || d->result == end - offset))
        retval = -EIOCBQUEUED;
    else
        dio_wait_bios(d);
    {
        bool last;
        {
            spin_lock_irqsave_guard g(&d->bio_lock);
            last = --d->refcount == 0;
        }
        // All bios are already done, so the result is returned directly, even for an async
        // request. Without the async flag, ki_pos is not moved and ki_complete is not called.
        if (last)
            return dio_finish(d, offset, retval, dio_finish_invalidate);
        BUG_ON(retval != -EIOCBQUEUED);
    }
    // A completion may have freed the dio by now, so nothing here may read it.
    return retval;
fail:
    if (locked)
        inode_unlock(in);
    kmem_cache_free(dio_cache, d);
    return retval;
}

int __init dio_cache_init()
{
    // SLAB_PANIC stops the boot if creation fails, so no null check is needed.
    dio_cache = kmem_cache_create("dio", sizeof(dio), 8, SLAB_PANIC, nullptr);
    return 0;
}
device_startup_call(dio_cache_init);
