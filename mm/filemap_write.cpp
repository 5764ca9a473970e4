// The write side of the page cache: copying into pages through the file
// system's write_begin and write_end, and starting and waiting for the
// writeback of a mapping's byte range with the error rules of each caller.
#include <morvu/pagemap.h>
#include <morvu/backing-dev.h>
#include <morvu/errno.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/sched.h>
#include <morvu/swap.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>
#include "filemap_deps.h"
#include "filemap_write.h"

// Takes a write into a file either through the page cache or straight to the device, and supplies
// the flush and wait steps for both. A direct write first writes out and drops the cached pages of
// its range, calls direct_IO, and passes what is left to the buffered loop, whose pages are then
// written out and dropped too. The waiting functions share mapping_fdatawait_range and differ in
// the check that follows: one clears the mapping's error, one keeps it, and one compares against
// the file's own place in the error sequence. Errors are negative errno values, and ki_pos moves
// only past bytes reported as written.
ssize_t generic_perform_write(file *filp, iov_iter *i, loff_t pos)
{
    const address_space_operations *a_ops = filp->f_pagecache->a_ops;
    return perform_write_with(
        filp, i, pos,
        [a_ops](file *f, address_space *m, loff_t at, unsigned len, unsigned flags, page **pagep, void **fsdata) {
            return a_ops->write_begin(f, m, at, len, flags, pagep, fsdata);
        },
        [a_ops](file *f, address_space *m, loff_t at, unsigned len, unsigned copied, page *pg, void *fsdata) {
            return a_ops->write_end(f, m, at, len, copied, pg, fsdata);
        });
}

// Only starts writeback, for the bytes from start to end inclusive. A mapping with no dirty tag,
// or whose device has no writeback, returns 0 at once.
int mapping_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
    writeback_control wbc = {};
    wbc.nr_to_write = 0x7fffffff;
    wbc.range_start = start;
    wbc.range_end = end;
    wbc.sync_mode = (writeback_sync_modes)sync_mode;
    if (!bdi_cap_writeback(mapping_backing_dev(mapping)) || !xa_marked(&mapping->i_pages, cache_tag_dirty))
        return 0;
    return mapping_do_writepages(mapping, &wbc);
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
    return mapping_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(address_space *mapping) { return filemap_fdatawrite_range(mapping, 0, LLONG_MAX_BYTES); }

// WB_SYNC_NONE makes this a best-effort start, so it is no substitute for filemap_fdatawrite where
// the data must reach the device.
int filemap_flush(address_space *mapping) { return mapping_fdatawrite_range(mapping, 0, LLONG_MAX_BYTES, WB_SYNC_NONE); }

void mapping_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
    // An empty range has end one below start. Without this test 4100 to 4099 would still wait on
    // the page that holds both.
    if (end < start)
        return;
    // Both ends are inclusive: with 4096-byte pages, bytes 5000 to 9000 give pages 1 to 2.
    unsigned long index = (unsigned long)(start >> PAGE_SHIFT);
    const unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
    pagevec pvec;
    pagevec_init(&pvec);
    while (index <= last) {
        // The lookup moves index past the pages it returns, which is how the loop ends.
        if (!pagevec_lookup_range_tag(&pvec, mapping, &index, last, cache_tag_writeback))
            break;
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *pg = pvec.pages[i];
            wait_on_page_writeback(pg);
            // The mapping reports the error, not the page.
            ClearPageFlag(pg, PG_error);
        }
        // Drops the references the lookup took and empties the vector for the next round.
        pagevec_release(&pvec);
        cond_resched();
    }
}

int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
    mapping_fdatawait_range(mapping, start, end);
    return filemap_check_errors(mapping);
}

// Leaves the stored error in place, so a later sync of the mapping can still report it.
int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start, loff_t end)
{
    mapping_fdatawait_range(mapping, start, end);
    return mapping_error_keep_check(mapping);
}

int filemap_fdatawait_keep_errors(address_space *mapping)
{
    return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX_BYTES);
}

int file_fdatawait_range(file *filp, loff_t start, loff_t end)
{
    mapping_fdatawait_range(filp->f_pagecache, start, end);
    return file_check_and_advance_wb_err(filp);
}

int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end)
{
    // Without cached pages there is nothing to write, but an error from pages already evicted may
    // still be waiting to be reported.
    if (!mapping->nrpages)
        return filemap_check_errors(mapping);
    int err = filemap_fdatawrite_range(mapping, start, end);
    if (err == -EIO) {
        // The device may be gone: do not wait, only clear what is stored.
        (void)filemap_check_errors(mapping);
        return err;
    }
    // Errors other than -EIO still wait, as part of the range may have been submitted. The first
    // error wins over the one found here.
    const int err2 = filemap_fdatawait_range(mapping, start, end);
    return err ? err : err2;
}

int file_write_and_wait_range(file *filp, loff_t start, loff_t end)
{
    address_space *mapping = filp->f_pagecache;
    int err = 0;
    if (mapping->nrpages) {
        err = filemap_fdatawrite_range(mapping, start, end);
        if (err != -EIO)
            mapping_fdatawait_range(mapping, start, end);
    }
    // Runs on every path, even with no pages or after -EIO, so that the file's place in the error
    // sequence moves forward.
    const int err2 = file_check_and_advance_wb_err(filp);
    return err ? err : err2;
}

// --- The write-iterator operation ---

void dio_warn_stale_pagecache(file *filp)
{
    // At most ten warnings in a day; the error mark below is set regardless.
    static DEFINE_RATELIMIT_STATE(dio_warn_stale_pagecache_rs, 86400 * HZ, 10);
    // Later fsync callers learn that cached data may be stale.
    (void)errseq_set(&file_inode(filp)->i_mapping->wb_err, -EIO);
    if (___ratelimit(&dio_warn_stale_pagecache_rs, "dio_warn_stale_pagecache")) {
        task_struct *t = get_current();
        printk(KERN_CRIT "Page cache invalidation failure on direct I/O.  Possible data corruption due to "
                         "collision with buffered I/O!\n");
        printk(KERN_CRIT "File: %s PID: %d Comm: %.20s\n", "(unknown)", task_pid_nr(t), t->comm);
    }
}

ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_pagecache;
    inode *in = mapping->host;
    loff_t pos = iocb->ki_pos;
    size_t write_len = iov_iter_count(from);
    // The page of the last byte, not one past it: pos 4000 with 200 bytes ends at byte 4199, which
    // is page 1.
    const unsigned long end = (unsigned long)((pos + (loff_t)write_len - 1) >> PAGE_SHIFT);

    // A nowait caller cannot sit through writeback, so one cached page in the range is enough to
    // send it away.
    if (iocb->ki_flags & iocb_nowait) {
        if (filemap_range_has_page(mapping, pos, pos + (loff_t)write_len - 1))
            return -EAGAIN;
    } else {
        const int err = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
        if (err)
            return err;
    }
    // Cached copies have to go before the device is written, or buffered reads would keep
    // returning the old data.
    int err = invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), end);
    if (err) {
        // A page that stayed makes the caller write through the cache instead.
        return err == -EBUSY ? 0 : err;
    }
    ssize_t written = mapping->a_ops->direct_IO(iocb, from);
    // Read-ahead or a mapping of the file may have brought pages back.
    if (written > 0 && mapping->nrpages &&
        invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT), end))
        dio_warn_stale_pagecache(filp);
    if (written > 0) {
        pos += written;
        write_len -= (size_t)written;
        // The size only grows here, and a block device's size is not set by writing to it.
        if (pos > i_size_read(in) && !S_ISBLK(in->i_mode)) {
            in->i_size = pos;
            __mark_inode_dirty(in, (int)ISTATE_DIRTY_ALL & ~(int)ISTATE_DIRTY_TIME);
        }
        iocb->ki_pos = pos;
    }
    // write_len is now what should remain. If 4096 of 8192 bytes were written but the iterator was
    // used up, it steps back 4096; after a failure it steps back over all that was consumed.
    iov_iter_revert(from, write_len - iov_iter_count(from));
    return written;
}

ssize_t file_write_direct_then_buffered(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_pagecache;
    ssize_t written = generic_file_direct_write(iocb, from);
    if (written < 0 || !iov_iter_count(from))
        return written;
    // The file system stopped short (a hole, say): the rest goes through the cache.
    const loff_t pos = iocb->ki_pos;
    const ssize_t status = generic_perform_write(filp, from, pos);
    // Bytes already on the device outweigh the error, which is returned only if the direct part
    // wrote nothing.
    if (unlikely(status < 0))
        return written ? written : status;
    const loff_t endbyte = pos + status - 1;
    // The buffered rest is written out before it is counted, so a failure here leaves ki_pos and
    // the result at the direct part.
    const int err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err == 0) {
        iocb->ki_pos = endbyte + 1;
        written += status;
        // Later buffered reads must see what the direct path wrote.
        (void)invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                       (unsigned long)(endbyte >> PAGE_SHIFT));
    }
    return written ? written : err;
}

// Takes no inode lock, whereas file_write_iter_with runs the same steps under it; callers must
// hold it, since the size may change below.
ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    ssize_t err = file_remove_privs(filp);
    if (err)
        return err;
    err = file_update_time(filp);
    if (err)
        return err;
    if (iocb->ki_flags & iocb_direct)
        return file_write_direct_then_buffered(iocb, from);
    const ssize_t written = generic_perform_write(filp, from, iocb->ki_pos);
    if (likely(written > 0))
        iocb->ki_pos += written;
    return written;
}

// Leaves Buffered at false, so the direct flag is still tested at run time.
ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    return file_write_iter_with(iocb, from, generic_perform_write);
}
