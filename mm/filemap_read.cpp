// The read side of the page cache: the generic read-iterator operation of
// page-cache file systems, and reading one page through a filler.
#include <morvu/pagemap.h>
#include <morvu/backing-dev.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/swap.h>
#include <morvu/uio.h>
#include "filemap_deps.h"

// Open flag: reads leave the access time alone.
static constexpr u32 open_flag_noatime = 0x40000;
// The ordinary kernel allocation bits a page-cache insertion may use.
static constexpr gfp_t gfp_insert_mask = 0xcc0;

static void read_touch_atime(file *filp)
{
    if (!(filp->f_oflags & open_flag_noatime))
        touch_atime(&filp->f_location);
}

// Locks a page the read must fill or check: queued for an asynchronous
// request, killable otherwise. False ends the read with the page dropped;
// an asynchronous request that already copied something stops instead of
// queuing, with those bytes as its result.
static bool read_lock_page(kiocb *iocb, page *pg, ssize_t written, int *error)
{
    if (iocb->ki_flags & iocb_waitq) {
        if (written) {
            put_page(pg);
            *error = 0;
            return false;
        }
        *error = page_lock_async_wait(pg, static_cast<page_wait_entry *>(iocb->ki_waitq), true);
    } else {
        *error = __lock_page_killable(pg);
    }
    if (unlikely(*error)) {
        put_page(pg);
        return false;
    }
    return true;
}

// Where the read loop goes after each step.
enum class read_step { find, copy, not_uptodate, locked_not_uptodate, readpage, create, done };

ssize_t generic_file_buffered_read(kiocb *iocb, iov_iter *iter, ssize_t written)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_pagecache;
    inode *in = mapping->host;
    file_ra_state *ra = &filp->f_ra;
    const loff_t maxbytes = in->i_sb->s_maxbytes;
    loff_t *ppos = &iocb->ki_pos;
    int error = 0;

    if (unlikely(*ppos >= maxbytes))
        return 0;
    const size_t trimmed = min((u64)iov_iter_count(iter), (u64)(maxbytes - *ppos));
    iter->count = trimmed;

    unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));
    const unsigned long last_index = (unsigned long)((*ppos + (loff_t)iov_iter_count(iter) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long prev_index = (unsigned long)((u64)ra->prev_pos >> PAGE_SHIFT);
    unsigned long prev_offset = (unsigned long)(ra->prev_pos & (PAGE_SIZE - 1));

    // An asynchronous request that made progress must not be queued again.
    if (written && (iocb->ki_flags & iocb_waitq))
        iocb->ki_flags |= iocb_nowait;

    page *pg = nullptr;
    read_step step = read_step::find;
    bool resched = true;
    while (step != read_step::done) {
        switch (step) {
        case read_step::find: {
            if (resched)
                cond_resched();
            resched = true;
            if (fatal_signal_pending(get_current())) {
                error = -EINTR;
                step = read_step::done;
                break;
            }
            pg = find_get_page(mapping, index);
            if (!pg) {
                if (iocb->ki_flags & iocb_no_io) {
                    error = -EAGAIN;
                    step = read_step::done;
                    break;
                }
                readahead_request rac = {filp, mapping, index, 0, 0};
                page_cache_sync_ra(&rac, ra, last_index - index);
                pg = find_get_page(mapping, index);
                if (!pg) {
                    step = read_step::create;
                    break;
                }
            }
            if (PageFlag(pg, PG_reclaim) && !PageFlag(pg, PG_writeback)) {
                if (iocb->ki_flags & iocb_no_io) {
                    put_page(pg);
                    step = read_step::done;
                    break;
                }
                readahead_request rac = {filp, mapping, index, 0, 0};
                page_cache_async_ra(&rac, ra, pg, last_index - index);
            }
            if (PageFlag(pg, PG_uptodate)) {
                step = read_step::copy;
                break;
            }
            // Wait for the page's read to finish without taking the lock.
            if (iocb->ki_flags & iocb_waitq) {
                if (written) {
                    put_page(pg);
                    step = read_step::done;
                    break;
                }
                error = page_lock_async_wait(pg, static_cast<page_wait_entry *>(iocb->ki_waitq), false);
            } else if (iocb->ki_flags & iocb_nowait) {
                put_page(pg);
                error = -EAGAIN;
                step = read_step::done;
                break;
            } else {
                error = wait_on_page_bit_killable(pg, PG_locked);
            }
            if (unlikely(error)) {
                put_page(pg);
                step = read_step::done;
                break;
            }
            if (PageFlag(pg, PG_uptodate)) {
                step = read_step::copy;
                break;
            }
            const bool partial = in->i_blkbits < PAGE_SHIFT && mapping->a_ops->is_partially_uptodate &&
                                 !iov_iter_is_pipe(iter);
            if (partial && trylock_page(pg)) {
                if (!pg->mapping) {
                    step = read_step::locked_not_uptodate;
                    break;
                }
                if (mapping->a_ops->is_partially_uptodate(pg, offset, iov_iter_count(iter))) {
                    unlock_page(pg);
                    step = read_step::copy;
                    break;
                }
                step = read_step::locked_not_uptodate;
                break;
            }
            step = read_step::not_uptodate;
            break;
        }
        case read_step::copy: {
            const loff_t isize = i_size_read(in);
            const unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
            if (unlikely(!isize || index > end_index)) {
                put_page(pg);
                step = read_step::done;
                break;
            }
            unsigned long nr = PAGE_SIZE;
            if (index == end_index) {
                nr = (unsigned long)(((isize - 1) & (PAGE_SIZE - 1)) + 1);
                if (nr <= offset) {
                    put_page(pg);
                    step = read_step::done;
                    break;
                }
            }
            nr -= offset;
            // User space may have written through another address.
            if (atomic_read(&mapping->i_mmap_writable) > 0)
                flush_dcache_page(pg);
            // A sequential reader coming back to the same page is not a new touch.
            if (prev_index != index || offset != prev_offset)
                mark_page_accessed(pg);
            prev_index = index;
            const size_t copied = copy_page_to_iter(pg, offset, nr, iter);
            offset += copied;
            index += offset >> PAGE_SHIFT;
            offset &= PAGE_SIZE - 1;
            prev_offset = offset;
            put_page(pg);
            written += (ssize_t)copied;
            if (!iov_iter_count(iter)) {
                step = read_step::done;
                break;
            }
            if (copied < nr) {
                error = -EFAULT;
                step = read_step::done;
                break;
            }
            step = read_step::find;
            break;
        }
        case read_step::not_uptodate:
            step = read_lock_page(iocb, pg, written, &error) ? read_step::locked_not_uptodate : read_step::done;
            break;
        case read_step::locked_not_uptodate:
            if (!pg->mapping) {
                // Truncated while we waited: look again.
                unlock_page(pg);
                put_page(pg);
                step = read_step::find;
                break;
            }
            if (PageFlag(pg, PG_uptodate)) {
                unlock_page(pg);
                step = read_step::copy;
                break;
            }
            step = read_step::readpage;
            break;
        case read_step::readpage: {
            if (iocb->ki_flags & (iocb_no_io | iocb_nowait)) {
                unlock_page(pg);
                put_page(pg);
                error = -EAGAIN;
                step = read_step::done;
                break;
            }
            // A previous error may have been transient.
            ClearPageFlag(pg, PG_error);
            error = mapping->a_ops->readpage(filp, pg);
            if (unlikely(error)) {
                put_page(pg);
                if (error == readpage_truncated) {
                    error = 0;
                    resched = false;
                    step = read_step::find;
                } else {
                    step = read_step::done;
                }
                break;
            }
            if (!PageFlag(pg, PG_uptodate)) {
                if (!read_lock_page(iocb, pg, written, &error)) {
                    step = read_step::done;
                    break;
                }
                if (!PageFlag(pg, PG_uptodate)) {
                    if (!pg->mapping) {
                        // Invalidated meanwhile.
                        unlock_page(pg);
                        put_page(pg);
                        step = read_step::find;
                        break;
                    }
                    unlock_page(pg);
                    ra->ra_pages /= 4;
                    error = -EIO;
                    put_page(pg);
                    step = read_step::done;
                    break;
                }
                unlock_page(pg);
            }
            step = read_step::copy;
            break;
        }
        case read_step::create: {
            pg = alloc_page(mapping->gfp_mask);
            if (!pg) {
                error = -ENOMEM;
                step = read_step::done;
                break;
            }
            error = add_to_page_cache_lru(pg, mapping, index, mapping->gfp_mask & gfp_insert_mask);
            if (error) {
                put_page(pg);
                if (error == -EEXIST) {
                    error = 0;
                    step = read_step::find;
                } else {
                    step = read_step::done;
                }
                break;
            }
            step = read_step::readpage;
            break;
        }
        case read_step::done:
            break;
        }
    }

    ra->prev_pos = ((loff_t)prev_index << PAGE_SHIFT) | (loff_t)prev_offset;
    *ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
    read_touch_atime(filp);
    return written ? written : error;
}

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    size_t count = iov_iter_count(iter);
    if (!count)
        return 0;
    ssize_t retval = 0;
    if (iocb->ki_flags & iocb_direct) {
        file *filp = iocb->ki_filp;
        address_space *mapping = filp->f_pagecache;
        inode *in = mapping->host;
        const loff_t size = i_size_read(in);
        const loff_t end = iocb->ki_pos + (loff_t)count - 1;
        if (iocb->ki_flags & iocb_nowait) {
            if (filemap_range_has_page(mapping, iocb->ki_pos, end))
                return -EAGAIN;
        } else {
            retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, end);
            if (retval < 0)
                return retval;
        }
        read_touch_atime(filp);
        retval = mapping->a_ops->direct_IO(iocb, iter);
        if (retval >= 0) {
            iocb->ki_pos += retval;
            count -= (size_t)retval;
        }
        // The direct path may have moved the iterator past what it moved.
        iov_iter_revert(iter, count - iov_iter_count(iter));
        if (retval < 0 || !count || iocb->ki_pos >= size)
            return retval;
    }
    return generic_file_buffered_read(iocb, iter, retval);
}

// --- One page through a filler ---

static page *read_cache_page_common(address_space *mapping, unsigned long index, int (*filler)(void *, page *),
                                    void *data, gfp_t gfp)
{
    for (;;) {
        page *pg = find_get_page(mapping, index);
        if (!pg) {
            pg = alloc_page(gfp);
            if (!pg)
                return static_cast<page *>(ERR_PTR(-ENOMEM));
            int err = add_to_page_cache_lru(pg, mapping, index, gfp);
            if (unlikely(err)) {
                put_page(pg);
                if (err == -EEXIST)
                    continue;
                return static_cast<page *>(ERR_PTR(err));
            }
        } else {
            if (PageFlag(pg, PG_uptodate))
                goto out;
            // Wait for a read in flight, then take the lock to start our own.
            wait_on_page_bit(pg, PG_locked);
            if (PageFlag(pg, PG_uptodate))
                goto out;
            lock_page(pg);
            if (!pg->mapping) {
                unlock_page(pg);
                put_page(pg);
                continue;
            }
            if (PageFlag(pg, PG_uptodate)) {
                unlock_page(pg);
                goto out;
            }
            ClearPageFlag(pg, PG_error);
        }
        // Filling: the page is locked here and the filler unlocks it.
        {
            int err = filler ? filler(data, pg) : mapping->a_ops->readpage(static_cast<file *>(data), pg);
            if (err < 0) {
                put_page(pg);
                return static_cast<page *>(ERR_PTR(err));
            }
            wait_on_page_bit(pg, PG_locked);
            if (!PageFlag(pg, PG_uptodate)) {
                put_page(pg);
                return static_cast<page *>(ERR_PTR(-EIO));
            }
        }
    out:
        mark_page_accessed(pg);
        return pg;
    }
}

page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(void *, page *), void *data)
{
    return read_cache_page_common(mapping, index, filler, data, mapping->gfp_mask);
}

page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
    return read_cache_page_common(mapping, index, nullptr, nullptr, gfp);
}
