// Access advice: what a file's reader says about its future reads changes
// the read-ahead maximum and mode, reads ahead now, or drops clean pages.
#include <morvu/pagemap.h>
#include <morvu/backing-dev.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/swap.h>
#include <morvu/writeback.h>
#include <morvu/fdtable.h>
#include "filemap_deps.h"

// Turns advice about a file range into new read-ahead settings, an immediate read or the dropping
// of cached pages. The system call entries join register pairs, the descriptor forms hold the file
// between __fdget and fdput, and vfs_fadvise lets a file's own hook replace generic_fadvise. The
// readahead calls take the same path as POSIX_FADV_WILLNEED. A FIFO gives -ESPIPE, and a negative
// length or a file without a page cache -EINVAL, before the advice itself is looked at.
int generic_fadvise(file *filp, loff_t offset, loff_t len, int advice)
{
    inode *in = file_inode(filp);
    if (S_ISFIFO(in->i_mode))
        return -ESPIPE;
    address_space *mapping = filp->f_pagecache;
    if (!mapping || len < 0)
        return -EINVAL;
    backing_dev_info *bdi = inode_backing_dev(mapping->host);
    // Here the advice has no effect, but an unknown value must still fail.
    if (bdi == &noop_backing_dev_info)
        return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;

    // Inclusive last byte; a zero or overflowing length means the whole rest.
    u64 endbyte = (u64)offset + (u64)len;
    if (!len || endbyte < (u64)len)
        endbyte = ~0ull;
    else
        endbyte--;

    switch (advice) {
    case POSIX_FADV_NORMAL:
        filp->f_ra.ra_pages = (unsigned)bdi->readahead_pages;
        filp->f_modebits &= ~FMODE_RANDOM;
        break;
    case POSIX_FADV_RANDOM:
        filp->f_modebits |= FMODE_RANDOM;
        break;
    case POSIX_FADV_SEQUENTIAL:
        // Doubles the device's figure, not the file's current one, so repeated advice does not
        // keep growing the window.
        filp->f_ra.ra_pages = (unsigned)bdi->readahead_pages * 2;
        filp->f_modebits &= ~FMODE_RANDOM;
        break;
    case POSIX_FADV_WILLNEED: {
        const unsigned long start_index = (unsigned long)((u64)offset >> PAGE_SHIFT);
        const unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
        unsigned long nrpages = end_index - start_index + 1;
        // A range that covers every page index makes the count wrap to zero.
        if (!nrpages)
            nrpages = ~0ul;
        readahead_request rac = {filp, mapping, start_index, 0, 0};
        readahead_forced(&rac, &filp->f_ra, nrpages);
        break;
    }
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED: {
        // Dirty pages cannot be dropped, so their writeback is started first; WB_SYNC_NONE does
        // not wait for it to finish.
        if (!inode_congested(mapping->host, 1))
            (void)mapping_fdatawrite_range(mapping, offset, (loff_t)endbyte, WB_SYNC_NONE);
        // Only whole pages go; a partial last page stays unless it ends the file.
        const unsigned long start_index = (unsigned long)(((u64)offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
        unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
        // With 4096-byte pages, offset 100 gives start_index 1. An end byte of 5999 lies in page
        // 1, so end_index falls to 0, unless the file is exactly 6000 bytes long. An end_index of
        // 0 must not be lowered, as it would wrap to the largest index.
        if ((endbyte & (PAGE_SIZE - 1)) != PAGE_SIZE - 1 && endbyte != (u64)i_size_read(in) - 1) {
            if (end_index == 0)
                break;
            end_index--;
        }
        if (end_index >= start_index) {
            unsigned long nr_pagevec = 0;
            // Pages waiting in a batch carry an extra reference that blocks their removal.
            // Draining the other processors costs more, so it waits until the first pass has
            // counted such pages.
            lru_drain_local();
            (void)invalidate_mapping_pages_counted(mapping, start_index, end_index, &nr_pagevec);
            // Pages still in another processor's batch could not be dropped.
            if (nr_pagevec) {
                lru_drain_all_cpus();
                (void)invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        break;
    }
    default:
        return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(file *filp, loff_t offset, loff_t len, int advice)
{
    if (filp->f_ops && filp->f_ops->fadvise)
        return filp->f_ops->fadvise(filp, offset, len, advice);
    return generic_fadvise(filp, offset, len, advice);
}

// Needs a file open for reading, and refuses types other than regular files and block devices
// before passing the range on.
long readahead_file(file *filp, loff_t offset, size_t count)
{
    if (!filp || !(filp->f_modebits & fm_read))
        return -EBADF;
    if (!filp->f_pagecache || !filp->f_pagecache->a_ops)
        return -EINVAL;
    const umode_t mode = file_inode(filp)->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode))
        return -EINVAL;
    return vfs_fadvise(filp, offset, (loff_t)count, POSIX_FADV_WILLNEED);
}

int fadvise_fd(int fd, loff_t offset, loff_t len, int advice)
{
    const unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    const int ret = vfs_fadvise(f, offset, len, advice);
    fdput(w);
    return ret;
}

long readahead_fd(int fd, loff_t offset, size_t count)
{
    const unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    const long ret = readahead_file(f, offset, count);
    fdput(w);
    return ret;
}

// The 32-bit calls take 64-bit values as register pairs, high word first;
// readahead and fadvise64 start theirs on an odd register, so a pad word
// follows the descriptor.
namespace {
// The casts to u32 keep stray upper bits out: high 1 and low 0x1000 give 0x100001000.
loff_t fadvise_pair(unsigned long hi, unsigned long lo) { return (loff_t)(((u64)(u32)hi << 32) | (u32)lo); }
} // namespace

long readahead_syscall(int fd, unsigned long, unsigned long off_hi, unsigned long off_lo, size_t count)
{
    return readahead_fd(fd, fadvise_pair(off_hi, off_lo), count);
}

long fadvise64_syscall(int fd, unsigned long, unsigned long off_hi, unsigned long off_lo, size_t len, int advice)
{
    return fadvise_fd(fd, fadvise_pair(off_hi, off_lo), (loff_t)len, advice);
}

// No pad word here: the advice comes second and fills that register.
long ppc_fadvise64_64(int fd, int advice, unsigned long off_hi, unsigned long off_lo, unsigned long len_hi,
                      unsigned long len_lo)
{
    return fadvise_fd(fd, fadvise_pair(off_hi, off_lo), fadvise_pair(len_hi, len_lo), advice);
}
