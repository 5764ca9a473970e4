// Moving one swap-cache page between memory and its slot: a one-page bio to
// the area's block device. Completions run in the block layer's completion
// context and touch only page bits, the bio and a task reference.
#include <morvu/swapfile.h>
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/uio.h>
#include <morvu/vmstat.h>
#include <morvu/writeback.h>

// Moves single swap-cache pages to and from their swap slots, either through a one-page bio or,
// for areas marked SWP_THROUGH_FS, through the file system's own operations. The entry kept in the
// page's private_ field picks the area and the slot, and the extent lookup turns the slot into a
// device block. Callers pass a locked page: a bio read unlocks it on completion, while a write
// marks it under writeback before unlocking it and ends the writeback when the I/O is done.
// Failures are left in the page flags, and a failed write makes the page dirty again.
static u64 swap_entry_map_block(page *pg, block_device **bdev)
{
    swap_entry entry = {(u32)pg->private_};
    swap_info *sis = swap_entry_area(entry);
    const u32 off = swp_offset(entry);
    swap_extent *se = swap_extent_lookup(sis, off);
    *bdev = sis->bdev;
    // Blocks are page sized, and an extent maps consecutive slots to consecutive blocks. Slot 103
    // in an extent that starts at slot 100 and block 5000 is block 5003.
    return se->start_block + (off - se->start_slot);
}

u64 swap_page_sector(page *pg)
{
    block_device *bdev;
    // Eight 512-byte sectors make one 4096-byte block, so block 5003 starts at sector 40024.
    return swap_entry_map_block(pg, &bdev) << 3;
}

address_space *__page_file_mapping(page *pg) { return page_swap_area(pg)->swap_file->f_pagecache; }

unsigned long __page_file_index(page *pg) { return swp_offset({(u32)pg->private_}); }

// Returns null when no bio can be had, and leaves the page untouched, so that each caller can undo
// its own state.
static bio *swap_bio_make(gfp_t gfp, page *pg, bio_end_io_fn end_io)
{
    bio *b = bio_alloc(gfp, 1);
    if (!b)
        return nullptr;
    block_device *bdev;
    const u64 block = swap_entry_map_block(pg, &bdev);
    bio_set_device(b, bdev);
    b->iter.sector = block << 3;
    b->end_io = end_io;
    __bio_add_page(b, pg, 4096, 0);
    return b;
}

static void swap_io_error(const char *what, page *pg)
{
    block_device *bdev;
    // Looks the slot up again from the page, so it has to run before the page is unlocked or its
    // writeback ends.
    const u64 sector = swap_entry_map_block(pg, &bdev) << 3;
    pr_alert("%s-error on swap-device (%u:%u:%llu)\n", what, MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev),
             (unsigned long long)sector);
}

static void swap_read_end_io(bio *b)
{
    page *pg = b->vecs[0].page;
    if (b->status) {
        SetPageFlag(pg, PG_error);
        ClearPageFlag(pg, PG_uptodate);
        swap_io_error("Read", pg);
    } else {
        SetPageFlag(pg, PG_uptodate);
    }
    // The uptodate or error bit is set before this, as whoever waits for the lock looks at those
    // bits next.
    unlock_page(pg);
    // Fetched before the field is cleared, since that clearing is also the signal that lets the
    // reader go on.
    task_struct *waiter = static_cast<task_struct *>(b->private_data);
    // The synchronous reader stops on this; it holds its own bio reference.
    __atomic_store_n(&b->private_data, nullptr, __ATOMIC_RELEASE);
    bio_put(b);
    if (waiter) {
        // The completion may interrupt the very task that waits. That task is already on the
        // processor, so it only needs its state put back.
        if (waiter == get_current())
            set_current_state(TASK_RUNNING);
        else
            wake_up_process(waiter);
        // Drops the reference taken at submission, which kept the task valid even if it saw the
        // cleared field and went on before the wakeup.
        put_task_struct(waiter);
    }
}

// Starts the read of a locked page and, when synchronous, waits for its completion. A return of 0
// from the bio path means submitted, not read without error: the caller looks at the uptodate bit.
int swap_page_read(page *pg, bool synchronous)
{
    swap_info *sis = page_swap_area(pg);
    if (sis->flags & SWP_THROUGH_FS) {
        file *swap_file = sis->swap_file;
        const int ret = swap_file->f_pagecache->a_ops->readpage(swap_file, pg);
        if (!ret)
            count_vm_event(PSWPIN);
        return ret;
    }
    bio *b = swap_bio_make(GFP_KERNEL, pg, swap_read_end_io);
    if (!b) {
        unlock_page(pg);
        return -ENOMEM;
    }
    b->opf = req_op_read;
    task_struct *me = get_current();
    if (synchronous) {
        b->opf |= op_hipri;
        get_task_struct(me);
        b->private_data = me;
    }
    count_vm_event(PSWPIN);
    // The completion drops the bio's first reference, possibly before submit_bio returns; this
    // second one keeps private_data readable in the loop.
    bio_hold(b);
    (void)submit_bio(b);
    if (synchronous) {
        for (;;) {
            // The state is set before the test. A wakeup that falls between the two then makes the
            // task runnable again, and io_schedule can't sleep through it.
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!__atomic_load_n(&b->private_data, __ATOMIC_ACQUIRE))
                break;
            io_schedule();
        }
        set_current_state(TASK_RUNNING);
    }
    bio_put(b);
    return 0;
}

static void swap_write_end_io(bio *b)
{
    page *pg = b->vecs[0].page;
    if (b->status) {
        SetPageFlag(pg, PG_error);
        // Dirty again, so that reclaim keeps it and writes it later.
        set_page_dirty(pg);
        swap_io_error("Write", pg);
        // Reclaim must not treat the end of this writeback as a page ready to be freed.
        ClearPageFlag(pg, PG_reclaim);
    }
    end_page_writeback(pg);
    bio_put(b);
}

int swap_page_write(page *pg, writeback_control *wbc)
{
    // A page whose slot is no longer needed leaves the swap cache here, so no I/O is started for
    // it.
    if (swap_cache_try_drop(pg)) {
        unlock_page(pg);
        return 0;
    }
    return __swap_writepage(pg, wbc, swap_write_end_io);
}

// A file system that does its own swap I/O takes the page as one direct
// write at the slot's place in the file.
static int swap_write_through_fs(swap_info *sis, page *pg)
{
    static DEFINE_RATELIMIT_STATE(dio_errors, 5 * HZ, 10);
    file *swap_file = sis->swap_file;
    const bvec vec = {pg, PAGE_SIZE, 0};
    iov_iter from;
    iov_iter_bvec(&from, ITER_SOURCE, &vec, 1, PAGE_SIZE);
    kiocb iocb = {};
    iocb.ki_filp = swap_file;
    // The slot number is the page index in the file: slot 3 is written at byte 12288.
    iocb.ki_pos = (loff_t)__page_file_index(pg) << PAGE_SHIFT;
    iocb.ki_flags = iocb_direct | iocb_write;
    // Set before the unlock, so that nobody who takes the lock next finds the page neither locked
    // nor under writeback.
    set_page_writeback(pg);
    unlock_page(pg);
    ssize_t ret = swap_file->f_pagecache->a_ops->direct_IO(&iocb, &from);
    if (ret == (ssize_t)PAGE_SIZE) {
        count_vm_event(PSWPOUT);
        ret = 0;
    } else {
        // Kept, and written again later.
        set_page_dirty(pg);
        ClearPageFlag(pg, PG_reclaim);
        if (___ratelimit(&dio_errors, "__swap_writepage"))
            pr_err("Write error on dio swapfile (%llu)\n", (unsigned long long)iocb.ki_pos);
        // A short write counts as a failure as well, and its byte count must not reach the caller
        // as a result.
        if (ret >= 0)
            ret = -EIO;
    }
    end_page_writeback(pg);
    return (int)ret;
}

// Writes the page without asking whether the slot is still needed; end_io has to end the writeback
// and drop the bio.
int __swap_writepage(page *pg, writeback_control *wbc, void (*end_io)(bio *b))
{
    swap_info *sis = page_swap_area(pg);
    if (sis->flags & SWP_THROUGH_FS)
        return swap_write_through_fs(sis, pg);
    // GFP_NOIO keeps this allocation from starting more I/O to find memory while the page is still
    // locked.
    bio *b = swap_bio_make(GFP_NOIO, pg, end_io);
    if (!b) {
        // The page was not written, so it is made dirty again, or its contents could be taken for
        // saved.
        set_page_dirty(pg);
        unlock_page(pg);
        return -ENOMEM;
    }
    b->opf = req_op_write | op_swap;
    // Without a writeback control the write goes out with none of these hints.
    if (wbc && wbc->punt_to_cgroup)
        b->opf |= op_cgroup_punt;
    if (wbc && wbc->sync_mode == WB_SYNC_ALL)
        b->opf |= op_sync;
    else if (wbc && (wbc->for_kupdate || wbc->for_background))
        b->opf |= op_background;
    count_vm_event(PSWPOUT);
    set_page_writeback(pg);
    unlock_page(pg);
    (void)submit_bio(b);
    return 0;
}
