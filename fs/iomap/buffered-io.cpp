// Page-cache I/O of extent-mapped files: reads into bios across pages,
// buffered writes with partial-block reads or zeroing, zeroing ranges,
// write faults, and writeback into chained bios grouped in extents.
#include <morvu/iomap.h>
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/buffer_head.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/migrate.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_types.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>

// Writeback bios carry their extent in front.
constinit bio_set iomap_ioend_bioset = {};

namespace {

// The reclaim daemon's task flag.
constexpr unsigned int task_is_reclaim_daemon = 0x20000;

inode *page_host(page *pg) { return static_cast<address_space *>(pg->mapping)->host; }

// An empty or reversed range does nothing. __iomap_write_begin relies on that when the write
// starts at or before the range being prepared.
void zero_page_range(page *pg, unsigned from, unsigned to)
{
    if (to > from)
        memset(static_cast<char *>(page_address(pg)) + from, 0, to - from);
}

// --- Reading ---------------------------------------------------------------------

struct readpage_ctx {
    page *cur_page;
    // Decides who unlocks the page: the bio's completion once part of the page went to a bio,
    // otherwise the code that walked it.
    bool cur_page_in_bio;
    // The bio being filled, not yet submitted. It outlives a single iomap_apply call, so
    // neighbouring pages and extents can share it.
    bio *b;
    // Null for a single-page read; otherwise the source of further pages, and the sign that bios
    // may be marked and allocated as read-ahead.
    readahead_request *rac;
};

// bv lies in one page.
void iomap_read_page_end_io(const bio_vector *bv, int error)
{
    page *pg = bv->page;
    iomap_page_state *iop = iomap_page_state_of(pg);
    if (error) {
        ClearPageFlag(pg, PG_uptodate);
        SetPageFlag(pg, PG_error);
    } else {
        iomap_set_range_uptodate(pg, bv->offset, bv->len);
    }
    // Failed bytes are subtracted too, or the page would stay locked for good. With ranges of 1024
    // and 2048 bytes in flight the count starts at 3072, the first completion leaves 2048 and the
    // second reaches 0 and unlocks.
    if (!iop || atomic_sub_return((int)bv->len, &iop->read_bytes_pending) == 0)
        unlock_page(pg);
}

void iomap_read_bio_done(bio *b)
{
    const int error = blk_status_to_errno(b->status);
    bio_for_each_built_page(b, [error](const bio_vector &bv) { iomap_read_page_end_io(&bv, error); });
    bio_put(b);
}

// Inline data must fit in the file's first page, hence the two BUG_ONs. The rest of the page is
// zeroed so that a mapping of it shows no old memory.
void iomap_read_inline_data(inode *in, page *pg, const iomap_mapping *m)
{
    const size_t size = (size_t)(in->i_size - m->offset);
    if (PageFlag(pg, PG_uptodate))
        return;
    BUG_ON(pg->index);
    BUG_ON(size > PAGE_SIZE);
    char *addr = static_cast<char *>(page_address(pg));
    memcpy(addr, m->inline_data, size);
    memset(addr + size, 0, PAGE_SIZE - size);
    SetPageFlag(pg, PG_uptodate);
}

// True where the disk holds nothing worth reading: no written blocks, blocks just allocated, or a
// position at or past the end. With i_size 5000 and 1024-byte blocks, the block at 4096 is read
// and the one at 5120 zeroed.
bool iomap_block_needs_zeroing(inode *in, const iomap_mapping *m, loff_t pos)
{
    return m->type != IOMAP_MAPPED || (m->flags & IOMAP_F_NEW) || pos >= in->i_size;
}

// Handles at most one run of blocks in the current page and returns how far the position moved,
// counting blocks skipped because they were up to date. Callers loop until their range is used up.
loff_t iomap_readpage_actor(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *m, iomap_mapping *)
{
    auto *ctx = static_cast<readpage_ctx *>(data);
    page *pg = ctx->cur_page;
    if (m->type == IOMAP_INLINE) {
        WARN_ON_ONCE(pos);
        iomap_read_inline_data(in, pg, m);
        return (loff_t)PAGE_SIZE;
    }
    iomap_page_state *iop = iomap_page_state_create(in, pg);
    const loff_t orig_pos = pos;
    unsigned poff, plen;
    // pos may come back further on, past blocks already up to date, so later progress is measured
    // from orig_pos.
    iomap_adjust_read_range(in, iop, &pos, length, &poff, &plen);
    if (plen == 0)
        return pos - orig_pos;
    if (iomap_block_needs_zeroing(in, m, pos)) {
        zero_page_range(pg, poff, poff + plen);
        iomap_set_range_uptodate(pg, poff, plen);
        return pos - orig_pos + plen;
    }
    ctx->cur_page_in_bio = true;
    // The bytes are counted before an earlier bio can be submitted below. Otherwise that bio could
    // finish first, bring the count to zero and unlock the page while this range was still to be
    // read.
    if (iop)
        atomic_add((int)plen, &iop->read_bytes_pending);
    const u64 sector = iomap_sector(m, pos);
    bool same_page = false;
    // The open bio can take the range only if it follows on disk. Growing the last vector is tried
    // first, then adding a new one.
    if (ctx->b && bio_end_sector(ctx->b) == sector) {
        if (__bio_try_merge_page(ctx->b, pg, plen, poff, &same_page))
            return pos - orig_pos + plen;
        if (!bio_full(ctx->b, plen)) {
            __bio_add_page(ctx->b, pg, plen, poff);
            return pos - orig_pos + plen;
        }
    }
    // The result can be dropped because a failure arrives through the bio's end_io, which marks
    // the pages.
    if (ctx->b)
        (void)submit_bio(ctx->b);
    address_space *mapping = in->i_mapping;
    gfp_t gfp = mapping->gfp_mask & GFP_KERNEL;
    // Read-ahead is optional work, so its large allocation may fail early and quietly; the
    // one-vector attempt below then takes over.
    if (ctx->rac)
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    const loff_t left = (loff_t)(length - (pos - orig_pos));
    // Room for the pages left in this mapping, at most 256. With 4096-byte pages, 10000 bytes left
    // give (10000 + 4095) >> 12 = 3 vectors.
    const unsigned nr_vecs = (unsigned)min<loff_t>(256, (left + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT);
    ctx->b = bio_alloc(gfp, nr_vecs ? nr_vecs : 1);
    if (!ctx->b)
        ctx->b = bio_alloc(mapping->gfp_mask & GFP_KERNEL, 1);
    ctx->b->opf = req_op_read | (ctx->rac ? op_readahead : 0);
    ctx->b->iter.sector = sector;
    bio_set_device(ctx->b, m->bdev);
    ctx->b->end_io = iomap_read_bio_done;
    __bio_add_page(ctx->b, pg, plen, poff);
    return pos - orig_pos + plen;
}

// Drops the page the read-ahead walk holds: unlocked here when none of it
// went to a bio (zeroed or already up to date).
void readahead_drop_page(readpage_ctx *ctx)
{
    // cur_page is null before the first page and after a drop, so the closing call in
    // iomap_readahead needs no check of its own.
    if (!ctx->cur_page)
        return;
    if (!ctx->cur_page_in_bio)
        unlock_page(ctx->cur_page);
    put_page(ctx->cur_page);
    ctx->cur_page = nullptr;
}

// An extent may end inside a page, so cur_page is kept between calls. After an extent of 6144
// bytes the next call goes on at 2048 in the second 4096-byte page, which is dropped only when the
// walk reaches the start of the third.
loff_t iomap_readahead_actor(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *m, iomap_mapping *src)
{
    auto *ctx = static_cast<readpage_ctx *>(data);
    loff_t done = 0;
    while (done < length) {
        if (ctx->cur_page && ((pos + done) & (PAGE_SIZE - 1)) == 0)
            readahead_drop_page(ctx);
        if (!ctx->cur_page) {
            ctx->cur_page = readahead_page(ctx->rac);
            if (!ctx->cur_page)
                break;
            ctx->cur_page_in_bio = false;
        }
        const loff_t ret = iomap_readpage_actor(in, pos + done, length - done, ctx, m, src);
        // Progress made so far wins over the error; the next call starts at the failing position
        // and meets it again.
        if (ret <= 0)
            return done ? done : ret;
        done += ret;
    }
    return done;
}

} // namespace

// The page comes in locked and is unlocked once, by the bio's completion or at the end here. The
// return value is 0 even on failure, which shows as PG_error on the page.
int iomap_readpage(page *pg, const iomap_fs_ops *ops)
{
    readpage_ctx ctx = {pg, false, nullptr, nullptr};
    inode *in = page_host(pg);
    for (unsigned poff = 0; poff < PAGE_SIZE;) {
        const loff_t pos = ((loff_t)pg->index << PAGE_SHIFT) + poff;
        const loff_t ret =
            iomap_apply(in, pos, (loff_t)(PAGE_SIZE - poff), 0, ops, &ctx, iomap_readpage_actor);
        if (ret <= 0) {
            WARN_ON_ONCE(ret == 0);
            SetPageFlag(pg, PG_error);
            break;
        }
        poff += (unsigned)ret;
    }
    // Ranges queued before a mapping error are still read, and their completion unlocks the page.
    if (ctx.b) {
        (void)submit_bio(ctx.b);
        WARN_ON_ONCE(!ctx.cur_page_in_bio);
    } else {
        WARN_ON_ONCE(ctx.cur_page_in_bio);
        unlock_page(pg);
    }
    return 0;
}

// Walks the request's whole byte range; the actor takes the pages from it one by one. A mapping
// error ends the walk, but what is already in the open bio is still sent.
void iomap_readahead(readahead_request *rac, const iomap_fs_ops *ops)
{
    inode *in = rac->mapping->host;
    loff_t pos = (loff_t)rac->index << PAGE_SHIFT;
    loff_t length = (loff_t)rac->nr_pages << PAGE_SHIFT;
    readpage_ctx ctx = {nullptr, false, nullptr, rac};
    while (length > 0) {
        const loff_t ret = iomap_apply(in, pos, length, 0, ops, &ctx, iomap_readahead_actor);
        if (ret <= 0) {
            WARN_ON_ONCE(ret == 0);
            break;
        }
        pos += ret;
        length -= ret;
    }
    if (ctx.b)
        (void)submit_bio(ctx.b);
    readahead_drop_page(&ctx);
}

// The per-block state describes the whole page, so a partial invalidation leaves it alone. For a
// whole page the dirty mark goes first, since writeback of a dirty page would look for the state
// being released.
void iomap_invalidatepage(page *pg, unsigned offset, unsigned len)
{
    if (offset != 0 || len != PAGE_SIZE)
        return;
    WARN_ON_ONCE(PageFlag(pg, PG_writeback));
    __cancel_dirty_page(pg);
    iomap_page_release(pg);
}

// Moves the per-block state along with the page. Nothing is touched unless the mapping has
// switched to the new page, so a failure leaves the old page complete.
int iomap_migrate_page(address_space *mapping, page *newpage, page *pg, int mode)
{
    const int ret = migrate_page_move_mapping(mapping, newpage, pg, 0);
    if (ret != 0)
        return ret;
    if (PageFlag(pg, PG_private)) {
        const unsigned long priv = pg->private_;
        ClearPageFlag(pg, PG_private);
        pg->private_ = 0;
        // The attached state owns one page reference, which moves with it: dropped on the old
        // page, taken on the new one.
        put_page(pg);
        get_page(newpage);
        newpage->private_ = priv;
        SetPageFlag(newpage, PG_private);
    }
    // In the no-copy mode the contents are not copied here, only the page flags are carried over.
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, pg);
    else
        migrate_page_states(newpage, pg);
    return 0;
}

// The memory group's page lock is the interrupt mask here.
int iomap_set_page_dirty(page *pg) { return __set_page_dirty_nobuffers(pg); }

// --- Writing ---------------------------------------------------------------------

namespace {

// Tells __iomap_write_begin that no new bytes will arrive, so blocks covered by the range must be
// read from the source as well.
constexpr unsigned write_flag_unshare = 0x01;

// Reads one range and waits for it. The bio and its vector can live on the stack because
// submit_bio_wait returns after completion, and the page stays locked since iomap_read_bio_done is
// not involved.
int iomap_read_page_sync(loff_t block_start, page *pg, unsigned poff, unsigned plen, const iomap_mapping *m)
{
    bio_vector bv;
    bio b;
    bio_init(&b, &bv, 1);
    b.opf = req_op_read;
    b.iter.sector = iomap_sector(m, block_start);
    bio_set_device(&b, m->bdev);
    __bio_add_page(&b, pg, plen, poff);
    const int ret = submit_bio_wait(&b);
    bio_uninit(&b);
    return ret;
}

// Drops cached pages a failed or short write set up beyond the end of the file. Data below i_size
// stays: with i_size 5000 and a write at 4096, dropping starts at 5000.
void iomap_write_failed(inode *in, loff_t pos, unsigned len)
{
    if (pos + len > in->i_size)
        truncate_pagecache_range(in, max(pos, in->i_size), pos + len);
}

int __iomap_write_begin(inode *in, loff_t pos, unsigned len, unsigned flags, page *pg, iomap_mapping *src)
{
    // Created even when the page turns out to be up to date, because writeback expects the state
    // on pages of several blocks.
    iomap_page_state *iop = iomap_page_state_create(in, pg);
    const loff_t block_size = (loff_t)1 << in->i_blkbits;
    loff_t block_start = pos & ~(block_size - 1);
    // The range is widened to whole blocks. With 1024-byte blocks, pos 1500 and len 1000 give
    // block_start 1024 and block_end 3072, while from and to stay 1500 and 2500.
    const loff_t block_end = (pos + len + block_size - 1) & ~(block_size - 1);
    const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
    if (PageFlag(pg, PG_uptodate))
        return 0;
    ClearPageFlag(pg, PG_error);
    do {
        unsigned poff, plen;
        iomap_adjust_read_range(in, iop, &block_start, block_end - block_start, &poff, &plen);
        if (plen == 0)
            break;
        if (!(flags & write_flag_unshare) && (from <= poff || from >= poff + plen) &&
            (to <= poff || to >= poff + plen)) {
            // the write covers this range wholly
        } else if (iomap_block_needs_zeroing(in, src, block_start)) {
            // Unsharing copies existing data, so a source block without any is an error here.
            if (WARN_ON_ONCE(flags & write_flag_unshare))
                return -EIO;
            // Only the parts around the write are cleared. In a range from 1024 to 3072 with a
            // write from 1500 to 2500, these are 1024 to 1500 and 2500 to 3072.
            zero_page_range(pg, poff, from);
            zero_page_range(pg, max(to, poff), poff + plen);
        } else {
            const int status = iomap_read_page_sync(block_start, pg, poff, plen, src);
            if (status)
                return status;
        }
        iomap_set_range_uptodate(pg, poff, plen);
        block_start += plen;
    } while (block_start < block_end);
    return 0;
}

// On success the page is handed over locked and referenced, and iomap_write_end must follow to
// release it. On failure nothing is held, and page_done has been called with a null page if
// page_prepare had succeeded.
int iomap_write_begin(inode *in, loff_t pos, unsigned len, unsigned flags, page **pagep, iomap_mapping *m,
                      iomap_mapping *src)
{
    const iomap_page_ops *page_ops = m->page_ops;
    if (fatal_signal_pending(get_current()))
        return -EINTR;
    if (page_ops && page_ops->page_prepare) {
        const int status = page_ops->page_prepare(in, pos, len, m);
        if (status)
            return status;
    }
    int status = 0;
    page *pg = grab_cache_page_write_begin(in->i_mapping, (unsigned long)(pos >> PAGE_SHIFT), 0);
    if (!pg) {
        status = -ENOMEM;
        goto out_no_page;
    }
    if (src->type == IOMAP_INLINE)
        iomap_read_inline_data(in, pg, src);
    else if (m->flags & IOMAP_F_BUFFER_HEAD)
        status = block_write_begin_common(pg, pos, len, nullptr, src);
    else
        status = __iomap_write_begin(in, pos, len, flags, pg, src);
    if (status)
        goto out_unlock;
    *pagep = pg;
    return 0;
out_unlock:
    // The page must be unlocked before iomap_write_failed, as dropping cached pages takes their
    // locks.
    unlock_page(pg);
    put_page(pg);
    iomap_write_failed(in, pos, len);
out_no_page:
    if (page_ops && page_ops->page_done)
        page_ops->page_done(in, pos, 0, nullptr, m);
    return status;
}

// Returns the bytes accepted, either copied or 0. A page already up to date takes a short copy as
// it is, since its other bytes are valid.
unsigned __iomap_write_end(inode *, loff_t pos, unsigned len, unsigned copied, page *pg)
{
    flush_dcache_page(pg);
    // A short copy into a page not up to date would expose stale bytes:
    // take nothing and let the caller retry.
    if (copied < len && !PageFlag(pg, PG_uptodate))
        return 0;
    iomap_set_range_uptodate(pg, (unsigned)(pos & (PAGE_SIZE - 1)), len);
    (void)iomap_set_page_dirty(pg);
    return copied;
}

// The bytes go straight to the mapping's inline buffer, so the inode is marked dirty, not the
// page. pos serves as an offset into both, because inline data starts at file offset 0.
unsigned iomap_write_end_inline(inode *in, page *pg, iomap_mapping *m, loff_t pos, unsigned copied)
{
    WARN_ON_ONCE(!PageFlag(pg, PG_uptodate));
    // The write must end within the memory page that holds the inline buffer. If the buffer starts
    // 512 bytes into a 4096-byte page, pos + copied may be at most 3584.
    BUG_ON(pos + copied > (loff_t)(PAGE_SIZE - ((unsigned long)m->inline_data & (PAGE_SIZE - 1))));
    flush_dcache_page(pg);
    memcpy(static_cast<char *>(m->inline_data) + pos, static_cast<char *>(page_address(pg)) + pos, copied);
    mark_inode_dirty(in);
    return copied;
}

// Finishes what iomap_write_begin set up and releases the page. It may accept fewer bytes than
// were copied, so callers advance by its result.
unsigned iomap_write_end(inode *in, loff_t pos, unsigned len, unsigned copied, page *pg, iomap_mapping *m,
                         iomap_mapping *src)
{
    const iomap_page_ops *page_ops = m->page_ops;
    const loff_t old_size = in->i_size;
    unsigned ret;
    if (src->type == IOMAP_INLINE)
        ret = iomap_write_end_inline(in, pg, m, pos, copied);
    else if (src->flags & IOMAP_F_BUFFER_HEAD)
        ret = (unsigned)block_write_end(nullptr, in->i_mapping, pos, len, copied, pg, nullptr);
    else
        ret = __iomap_write_end(in, pos, len, copied, pg);
    // i_size grows while the page is still locked. Writeback takes the same lock and checks
    // i_size, so it cannot find the new data lying past the end and zero it or skip it.
    if (pos + ret > in->i_size) {
        in->i_size = pos + ret;
        // Leaves word for the file system's iomap_end, which gets this mapping after the actor.
        m->flags |= IOMAP_F_SIZE_CHANGED;
    }
    unlock_page(pg);
    if (old_size < pos)
        pagecache_isize_extended(in, old_size, pos);
    // The hook runs after the unlock but before the reference is dropped, so the page it gets is
    // still there.
    if (page_ops && page_ops->page_done)
        page_ops->page_done(in, pos, ret, pg, m);
    put_page(pg);
    if (ret < len)
        iomap_write_failed(in, pos, len);
    return ret;
}

// Copies user data page by page into one mapping. Once something is written, an error is held back
// and the count returned; the next call then meets the error with nothing written.
loff_t iomap_write_actor(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *m, iomap_mapping *src)
{
    auto *i = static_cast<iov_iter *>(data);
    loff_t written = 0;
    do {
        const unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
        // At most up to the end of the page: pos 5000 is offset 904 in a 4096-byte page, leaving
        // 3192 bytes.
        unsigned long bytes = min<unsigned long>(PAGE_SIZE - offset, iov_iter_count(i));
        for (;;) {
            if ((loff_t)bytes > length)
                bytes = (unsigned long)length;
            // Faulting the source in here, not under the page lock, keeps a
            // copy from the same page from deadlocking.
            if (iov_iter_fault_in_readable(i, bytes))
                return written ? written : -EFAULT;
            page *pg = nullptr;
            const int status = iomap_write_begin(in, pos, (unsigned)bytes, 0, &pg, m, src);
            if (status)
                return written ? written : status;
            // User space may have written the page through its own mapping; on machines with
            // aliasing caches those lines must be flushed before the copy.
            if (atomic_read(&in->i_mapping->i_mmap_writable) > 0)
                flush_dcache_page(pg);
            // With the page locked a fault is not resolved, so the copy may come up short although
            // the source was faulted in just before.
            const size_t copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
            const unsigned accepted = iomap_write_end(in, pos, (unsigned)bytes, (unsigned)copied, pg, m, src);
            cond_resched();
            // The iterator moves by the accepted bytes, not the copied ones, so refused bytes are
            // copied again on the retry.
            iov_iter_advance(i, accepted);
            if (accepted == 0) {
                // Retry with no more than the current segment, which the
                // fault-in above covers.
                bytes = min<unsigned long>(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
                continue;
            }
            pos += accepted;
            written += accepted;
            length -= accepted;
            // May put the writer to sleep to hold back dirty pages, hence after the page has been
            // unlocked and released.
            balance_dirty_pages_ratelimited(in->i_mapping);
            break;
        }
    } while (iov_iter_count(i) && length);
    return written;
}

// Rewrites shared blocks with their own contents: the page is read from the source and marked
// dirty, and writeback later stores it through the new mapping. Ranges that are not shared or have
// no source data count as done untouched.
loff_t iomap_unshare_actor(inode *in, loff_t pos, loff_t length, void *, iomap_mapping *m, iomap_mapping *src)
{
    if (!(m->flags & IOMAP_F_SHARED))
        return length;
    if (src->type == IOMAP_HOLE || src->type == IOMAP_UNWRITTEN)
        return length;
    loff_t written = 0;
    do {
        const unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
        const unsigned bytes = (unsigned)min<loff_t>((loff_t)(PAGE_SIZE - offset), length);
        page *pg = nullptr;
        const int status = iomap_write_begin(in, pos, bytes, write_flag_unshare, &pg, m, src);
        if (status)
            return status;
        // Passes bytes as copied, since the page already holds the right data from
        // iomap_write_begin.
        const unsigned done = iomap_write_end(in, pos, bytes, bytes, pg, m, src);
        if (WARN_ON_ONCE(done == 0))
            return -EIO;
        cond_resched();
        pos += done;
        written += done;
        length -= done;
        balance_dirty_pages_ratelimited(in->i_mapping);
    } while (length);
    return written;
}

// Holes and unwritten blocks already read as zeros, so they count as done and *did_zero stays as
// it was. The pointer may be null.
loff_t iomap_zero_actor(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *m, iomap_mapping *src)
{
    auto *did_zero = static_cast<bool *>(data);
    if (src->type == IOMAP_HOLE || src->type == IOMAP_UNWRITTEN)
        return length;
    loff_t written = 0;
    do {
        const unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
        const unsigned bytes = (unsigned)min<loff_t>((loff_t)(PAGE_SIZE - offset), length);
        page *pg = nullptr;
        const int status = iomap_write_begin(in, pos, bytes, 0, &pg, m, src);
        if (status)
            return status;
        zero_page_range(pg, offset, offset + bytes);
        mark_page_accessed(pg);
        const unsigned done = iomap_write_end(in, pos, bytes, bytes, pg, m, src);
        pos += done;
        written += done;
        length -= done;
        if (did_zero)
            *did_zero = true;
        if (!done)
            break;
    } while (length > 0);
    return written;
}

} // namespace

// Returns the bytes written if there are some, and an error only when nothing was. ki_pos is read
// but not advanced here.
ssize_t iomap_file_buffered_write(kiocb *iocb, iov_iter *iter, const iomap_fs_ops *ops)
{
    inode *in = iocb->ki_filp->f_pagecache->host;
    loff_t pos = iocb->ki_pos, written = 0, ret = 0;
    while (iov_iter_count(iter)) {
        ret = iomap_apply(in, pos, (loff_t)iov_iter_count(iter), IOMAP_WRITE, ops, iter, iomap_write_actor);
        if (ret <= 0)
            break;
        pos += ret;
        written += ret;
    }
    return written ? (ssize_t)written : (ssize_t)ret;
}

int iomap_file_unshare(inode *in, loff_t pos, loff_t len, const iomap_fs_ops *ops)
{
    while (len > 0) {
        const loff_t ret = iomap_apply(in, pos, len, IOMAP_WRITE, ops, nullptr, iomap_unshare_actor);
        if (ret <= 0)
            return (int)ret;
        pos += ret;
        len -= ret;
    }
    return 0;
}

int iomap_zero_range(inode *in, loff_t pos, loff_t len, bool *did_zero, const iomap_fs_ops *ops)
{
    while (len > 0) {
        const loff_t ret = iomap_apply(in, pos, len, IOMAP_ZERO, ops, did_zero, iomap_zero_actor);
        if (ret <= 0)
            return (int)ret;
        pos += ret;
        len -= ret;
    }
    return 0;
}

// Zeroes from pos to the end of its block and does nothing on a block boundary. With 1024-byte
// blocks, pos 5000 is 904 into its block, so 120 bytes are cleared.
int iomap_truncate_page(inode *in, loff_t pos, bool *did_zero, const iomap_fs_ops *ops)
{
    const unsigned block_size = 1u << in->i_blkbits;
    const unsigned off = (unsigned)(pos & (block_size - 1));
    if (!off)
        return 0;
    return iomap_zero_range(in, pos, block_size - off, did_zero, ops);
}

namespace {

// Prepares a page about to become writable. No data is copied, so the whole length counts as done;
// the page comes in locked from iomap_page_mkwrite, so iomap_write_begin, which would lock it
// itself, is not used.
loff_t iomap_mkwrite_actor(inode *in, loff_t pos, loff_t length, void *data, iomap_mapping *m, iomap_mapping *src)
{
    page *pg = static_cast<page *>(data);
    if (m->flags & IOMAP_F_BUFFER_HEAD) {
        const int ret = block_write_begin_common(pg, pos, (unsigned)length, nullptr, src);
        if (ret)
            return ret;
        (void)block_commit_write(pg, 0, (unsigned)length);
    } else {
        WARN_ON_ONCE(!PageFlag(pg, PG_uptodate));
        (void)iomap_page_state_create(in, pg);
        (void)iomap_set_page_dirty(pg);
    }
    return length;
}

} // namespace

// Maps blocks behind a page before user space may write to it. On success the page is returned
// locked, as VM_FAULT_LOCKED says; otherwise it is unlocked here.
vm_fault_t iomap_page_mkwrite(vm_fault *vmf, const iomap_fs_ops *ops)
{
    page *pg = vmf->page;
    inode *in = file_inode(vmf->vma->vm_file);
    lock_page(pg);
    loff_t ret;
    const loff_t size = in->i_size;
    const loff_t page_start = (loff_t)pg->index << PAGE_SHIFT;
    // Truncation may have taken the page away while the lock was awaited, so its mapping and
    // position are checked again.
    if (pg->mapping != in->i_mapping || page_start >= size) {
        ret = -EFAULT;
    } else {
        // In the last page only the bytes inside the file are mapped: size 10000 with 4096-byte
        // pages leaves 1808 for page 2. A size on a page boundary cannot give 0 here, as
        // page_start >= size caught it.
        loff_t length = (pg->index == (unsigned long)(size >> PAGE_SHIFT)) ? (size & (PAGE_SIZE - 1))
                                                                            : (loff_t)PAGE_SIZE;
        loff_t offset = page_start;
        ret = 0;
        while (length > 0) {
            ret = iomap_apply(in, offset, length, IOMAP_WRITE | IOMAP_FAULT, ops, pg, iomap_mkwrite_actor);
            if (ret <= 0)
                break;
            offset += ret;
            length -= ret;
        }
        if (ret > 0)
            ret = 0;
    }
    if (ret == 0) {
        // Where the device needs unchanging data during I/O, the new writer waits for writeback
        // under way.
        wait_for_stable_page(pg);
        return VM_FAULT_LOCKED;
    }
    unlock_page(pg);
    // Both cases let the access run again, which finds the page gone or tries the mapping once
    // more.
    if (ret == -EFAULT || ret == -EAGAIN)
        return VM_FAULT_NOPAGE;
    if (ret == -ENOMEM)
        return VM_FAULT_OOM;
    return VM_FAULT_SIGBUS;
}

// --- Writeback ---------------------------------------------------------------------

namespace {

// Settles one vector's bytes. Blocks of a page may belong to several extents, so writeback ends
// with the last of them: with 1024 and 3072 bytes pending, whichever finishes second ends it.
void iomap_finish_page_writeback(inode *in, page *pg, int error, unsigned len)
{
    iomap_page_state *iop = iomap_page_state_of(pg);
    if (error) {
        SetPageFlag(pg, PG_error);
        mapping_record_error(in->i_mapping, -EIO);
    }
    WARN_ON_ONCE((PAGE_SIZE >> in->i_blkbits) > 1 && !iop);
    WARN_ON_ONCE(iop && atomic_read(&iop->write_bytes_pending) <= 0);
    if (!iop || atomic_sub_return((int)len, &iop->write_bytes_pending) == 0)
        end_page_writeback(pg);
}

// Completes the pages of the whole chain and frees the extent. The fields needed later are read
// first, because the extent lives in the same allocation as its first bio and goes with it.
void iomap_finish_wb_extent(iomap_wb_extent *ioend, int error)
{
    inode *in = ioend->io_inode;
    bio *b = &ioend->io_inline_bio;
    bio *last = ioend->io_bio;
    const bool quiet = bio_flagged(b, bio_flag_quiet);
    const u64 start_sector = b->iter.sector;
    const loff_t offset = ioend->io_offset;
    for (bio *next; b; b = next) {
        // In earlier bios private_data links to the next one; in the last it points back to the
        // extent, so the walk has to stop by comparing with last.
        next = b == last ? nullptr : static_cast<bio *>(b->private_data);
        bio_for_each_built_page(
            b, [in, error](const bio_vector &bv) { iomap_finish_page_writeback(in, bv.page, error, bv.len); });
        bio_put(b); // the first one frees the extent
    }
    if (unlikely(error && !quiet)) {
        static DEFINE_RATELIMIT_STATE(wb_err_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (___ratelimit(&wb_err_rs, "iomap_finish_ioend"))
            pr_err("%s: writeback error on inode %lu, offset %lld, sector %llu\n", in->i_sb->s_id, in->i_ino,
                   (long long)offset, (unsigned long long)start_sector);
    }
}

void iomap_wb_bio_done(bio *b)
{
    auto *ioend = static_cast<iomap_wb_extent *>(b->private_data);
    iomap_finish_wb_extent(ioend, blk_status_to_errno(b->status));
}

int iomap_submit_wb_extent(iomap_writeback_ctx *wpc, iomap_wb_extent *ioend, int error)
{
    // Set only now because chaining may have replaced io_bio while the extent grew; the completion
    // belongs on the final bio.
    ioend->io_bio->private_data = ioend;
    ioend->io_bio->end_io = iomap_wb_bio_done;
    // The hook runs even when an error is already known, and its result replaces that error.
    if (wpc->ops->prepare_ioend)
        error = wpc->ops->prepare_ioend(ioend, error);
    if (error) {
        ioend->io_bio->status = errno_to_blk_status(error);
        // The pages are already under writeback, so the bio is ended unsent to let the completion
        // release them and record the error.
        bio_endio(ioend->io_bio);
        return error;
    }
    (void)submit_bio(ioend->io_bio);
    return 0;
}

// A caller that waits for the data gets the sync mark even if the writeback is also periodic or
// background work.
u32 wbc_write_flags(const writeback_control *wbc)
{
    u32 flags = wbc->punt_to_cgroup ? op_cgroup_punt : 0;
    if (wbc->sync_mode == WB_SYNC_ALL)
        flags |= op_sync;
    else if (wbc->for_kupdate || wbc->for_background)
        flags |= op_background;
    return flags;
}

// Starts an extent of one empty bio at the given file offset and sector, taking type and flags
// from the current mapping for later comparison.
iomap_wb_extent *iomap_alloc_wb_extent(inode *in, iomap_writeback_ctx *wpc, loff_t offset, u64 sector,
                                       writeback_control *wbc)
{
    // The set reserves room in front of the bio, and the extent is that room plus the bio.
    // GFP_NOFS keeps reclaim from calling back into the file system during writeback.
    bio *b = bio_alloc_bioset(GFP_NOFS, bio_max_vecs, &iomap_ioend_bioset);
    bio_set_device(b, wpc->iomap.bdev);
    b->iter.sector = sector;
    b->opf = req_op_write | wbc_write_flags(wbc);
    b->write_hint = in->i_write_hint;
    iomap_wb_extent *ioend = container_of(b, iomap_wb_extent, io_inline_bio);
    INIT_LIST_HEAD(&ioend->io_list);
    ioend->io_type = wpc->iomap.type;
    ioend->io_flags = wpc->iomap.flags;
    ioend->io_inode = in;
    ioend->io_size = 0;
    ioend->io_offset = offset;
    ioend->io_private = nullptr;
    ioend->io_bio = b;
    return ioend;
}

// A full bio is chained to a fresh one that continues at its end sector;
// the extent completes when the whole chain has.
bio *iomap_chain_bio(bio *prev)
{
    bio *nb = bio_alloc(GFP_NOFS, bio_max_vecs);
    nb->disk = prev->disk;
    nb->partno = prev->partno;
    bio_clone_blkg_association(nb, prev);
    nb->opf = prev->opf;
    nb->write_hint = prev->write_hint;
    nb->iter.sector = bio_end_sector(prev);
    // The new bio cannot complete before prev has, so an end_io on the final bio covers the chain.
    bio_chain(prev, nb);
    bio_hold(prev); // for the walk at completion
    prev->private_data = nb;
    (void)submit_bio(prev);
    return nb;
}

// A block joins the open extent only if sharing and type match and it follows both in the file and
// on disk. An extent at offset 8192 with 4096 bytes accepts only offset 12288.
bool iomap_can_add_to_extent(iomap_writeback_ctx *wpc, loff_t offset, u64 sector)
{
    iomap_wb_extent *ioend = wpc->ioend;
    if ((wpc->iomap.flags & IOMAP_F_SHARED) != (ioend->io_flags & IOMAP_F_SHARED))
        return false;
    if (wpc->iomap.type != ioend->io_type)
        return false;
    if (offset != ioend->io_offset + (loff_t)ioend->io_size)
        return false;
    return sector == bio_end_sector(ioend->io_bio);
}

void iomap_add_to_extent(inode *in, loff_t offset, page *pg, iomap_page_state *iop, iomap_writeback_ctx *wpc,
                         writeback_control *wbc, list_head *submit_list)
{
    const u64 sector = iomap_sector(&wpc->iomap, offset);
    const unsigned len = 1u << in->i_blkbits;
    const unsigned poff = (unsigned)(offset & (PAGE_SIZE - 1));
    if (!wpc->ioend || !iomap_can_add_to_extent(wpc, offset, sector)) {
        // The finished extent is queued, not sent: the page is not yet marked as under writeback,
        // and a completion now would end something that had not begun.
        if (wpc->ioend)
            list_add_tail(&wpc->ioend->io_list, submit_list);
        wpc->ioend = iomap_alloc_wb_extent(in, wpc, offset, sector, wbc);
    }
    bool same_page = false;
    const bool merged = __bio_try_merge_page(wpc->ioend->io_bio, pg, len, poff, &same_page);
    if (iop)
        atomic_add((int)len, &iop->write_bytes_pending);
    // A block that continues the last vector was merged into it; otherwise it needs a vector, and
    // a new chained bio if the current one is full.
    if (!merged) {
        if (bio_full(wpc->ioend->io_bio, len))
            wpc->ioend->io_bio = iomap_chain_bio(wpc->ioend->io_bio);
        __bio_add_page(wpc->ioend->io_bio, pg, len, poff);
    }
    wpc->ioend->io_size += len;
    wbc_account_cgroup_owner(wbc, pg, len);
}

// Queues the page's blocks and submits the extents they closed. The last extent stays open in
// wpc->ioend so the next page can extend it. The page comes in locked and clean and leaves
// unlocked.
int iomap_writepage_map(iomap_writeback_ctx *wpc, writeback_control *wbc, inode *in, page *pg, u64 end_offset)
{
    iomap_page_state *iop = iomap_page_state_of(pg);
    const unsigned len = 1u << in->i_blkbits;
    LIST_HEAD(submit_list);
    int error = 0, count = 0;
    loff_t file_offset = (loff_t)pg->index << PAGE_SHIFT;
    WARN_ON_ONCE((PAGE_SIZE >> in->i_blkbits) > 1 && !iop);
    WARN_ON_ONCE(iop && atomic_read(&iop->write_bytes_pending) != 0);
    for (unsigned i = 0; i < (PAGE_SIZE >> in->i_blkbits) && (u64)file_offset < end_offset;
         i++, file_offset += len) {
        // Blocks that are not up to date hold no valid file data, and writing them would overwrite
        // good data on disk.
        if (iop && !((iop->uptodate[0] >> i) & 1))
            continue;
        error = wpc->ops->map_blocks(wpc, in, file_offset);
        if (error)
            break;
        if (WARN_ON_ONCE(wpc->iomap.type == IOMAP_INLINE))
            continue;
        if (wpc->iomap.type == IOMAP_HOLE)
            continue;
        iomap_add_to_extent(in, file_offset, pg, iop, wpc, wbc, &submit_list);
        count++;
    }
    WARN_ON_ONCE(!wpc->ioend && !list_empty(&submit_list));
    WARN_ON_ONCE(!PageLocked(pg));
    WARN_ON_ONCE(PageFlag(pg, PG_writeback));
    WARN_ON_ONCE(PageFlag(pg, PG_dirty));
    if (unlikely(error)) {
        if (wpc->ops->discard_page)
            wpc->ops->discard_page(pg, file_offset);
        // Nothing was queued, so the page can be let go without entering writeback. With count
        // above zero the queued blocks must still pass through completion, which the code below
        // arranges.
        if (!count) {
            ClearPageFlag(pg, PG_uptodate);
            unlock_page(pg);
            mapping_record_error(in->i_mapping, error);
            return error;
        }
    }
    (void)set_page_writeback(pg);
    // Writeback is set before the unlock and before submission: others then see the page as busy,
    // and a fast completion finds the flag it has to clear.
    unlock_page(pg);
    iomap_wb_extent *ioend, *next;
    list_for_each_entry_safe(ioend, next, &submit_list, io_list) {
        list_del_init(&ioend->io_list);
        // An earlier mapping error is passed along, so the queued extents end with it instead of
        // being written.
        const int err = iomap_submit_wb_extent(wpc, ioend, error);
        if (err && !error)
            error = err;
    }
    // A page of nothing but skipped blocks has no completion to end its writeback.
    if (!count)
        end_page_writeback(pg);
    if (error)
        mapping_record_error(in->i_mapping, error);
    return error;
}

// Picks the bytes of one locked page to write. Pages that cannot be written now are marked dirty
// again and unlocked with result 0, so a walk over many pages goes on.
int iomap_do_writepage(page *pg, writeback_control *wbc, void *data)
{
    auto *wpc = static_cast<iomap_writeback_ctx *>(data);
    inode *in = page_host(pg);
    // Direct reclaim may run on a deep stack with reserves in use: leave
    // the page to the flusher.
    if (WARN_ON_ONCE((get_current()->flags & (PF_MEMALLOC | task_is_reclaim_daemon)) == PF_MEMALLOC))
        goto redirty;
    {
        const loff_t isize = in->i_size;
        // With size 10000 and 4096-byte pages end_index is 2: pages 0 and 1 are written whole,
        // page 2 up to byte 10000, and page 3 is redirtied.
        const unsigned long end_index = (unsigned long)(isize >> PAGE_SHIFT);
        u64 end_offset;
        if (pg->index < end_index) {
            end_offset = ((u64)pg->index + 1) << PAGE_SHIFT;
        } else {
            const unsigned poff = (unsigned)(isize & (PAGE_SIZE - 1));
            // Wholly past the end: truncation will drop it.
            if (pg->index > end_index || !poff)
                goto redirty;
            // A memory mapping can store bytes past the end of the file; they are cleared so that
            // the last block does not carry them to disk.
            zero_page_range(pg, poff, PAGE_SIZE);
            end_offset = (u64)isize;
        }
        return iomap_writepage_map(wpc, wbc, in, pg, end_offset);
    }
redirty:
    (void)redirty_page_for_writepage(wbc, pg);
    unlock_page(pg);
    return 0;
}

} // namespace

int iomap_writepage(page *pg, writeback_control *wbc, iomap_writeback_ctx *wpc, const iomap_writeback_ops *ops)
{
    wpc->ops = ops;
    const int ret = iomap_do_writepage(pg, wbc, wpc);
    if (!wpc->ioend)
        return ret;
    iomap_wb_extent *ioend = wpc->ioend;
    // Cleared before submission because completion frees the extent, and the context must not keep
    // pointing to it.
    wpc->ioend = nullptr;
    return iomap_submit_wb_extent(wpc, ioend, ret);
}

int iomap_writepages(address_space *mapping, writeback_control *wbc, iomap_writeback_ctx *wpc,
                     const iomap_writeback_ops *ops)
{
    wpc->ops = ops;
    // One context serves the whole walk, so an extent can span many pages. The one still open at
    // the end is submitted below, with the walk's error if there was one.
    const int ret = write_cache_pages(mapping, wbc, iomap_do_writepage, wpc);
    if (!wpc->ioend)
        return ret;
    iomap_wb_extent *ioend = wpc->ioend;
    wpc->ioend = nullptr;
    return iomap_submit_wb_extent(wpc, ioend, ret);
}

// Finishes an extent together with those strung on its io_list, giving them the same error.
void iomap_finish_ioends(iomap_wb_extent *ioend, int error)
{
    list_head tmp;
    INIT_LIST_HEAD(&tmp);
    // The list head sits inside ioend, which the next call frees, so the others are moved to a
    // local head first.
    list_splice_tail_init(&ioend->io_list, &tmp);
    iomap_finish_wb_extent(ioend, error);
    while (!list_empty(&tmp)) {
        iomap_wb_extent *next = list_first_entry(&tmp, iomap_wb_extent, io_list);
        list_del_init(&next->io_list);
        iomap_finish_wb_extent(next, error);
    }
}

int __init iomap_bioset_init()
{
    // The offset is the room reserved in front of each bio, which is what lets container_of find
    // the extent. With 4096-byte pages the reserve is 4 * 8 = 32 entries.
    return bioset_init(&iomap_ioend_bioset, 4 * (PAGE_SIZE / 512), offsetof(iomap_wb_extent, io_inline_bio),
                       bioset_need_vecs);
}
fs_startup_call(iomap_bioset_init);
