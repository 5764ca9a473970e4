// Activating a swap file of an extent-mapped file system: every extent must
// be allocated, committed, unshared and on the swap area's device; runs
// that continue on the disk are joined before being cut to whole pages.
#include <morvu/iomap.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/swapfile.h>

namespace {

struct swapfile_ctx {
    iomap_mapping acc; // the extent being accumulated; length 0: none
    swap_info *sis;
    u64 lowest_ppage;
    u64 highest_ppage;
    u64 nr_pages;
    int nr_extents;
};

int swapfile_add_extent(swapfile_ctx *c)
{
    const iomap_mapping *m = &c->acc;
    const u64 first_ppage = (m->addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const u64 next_ppage = (m->addr + m->length) >> PAGE_SHIFT;
    if (first_ppage >= next_ppage)
        return 0; // shorter than a page once aligned
    u64 nr = next_ppage - first_ppage;
    // The count map has a byte for each slot the header names, no more.
    if (c->nr_pages >= c->sis->max)
        return 0;
    if (nr > c->sis->max - c->nr_pages)
        nr = c->sis->max - c->nr_pages;
    u64 first_reported = first_ppage;
    // The first page of the file holds the swap header.
    if (m->offset == 0)
        first_reported++;
    if (c->lowest_ppage > first_reported)
        c->lowest_ppage = first_reported;
    if (c->highest_ppage < first_ppage + nr - 1)
        c->highest_ppage = first_ppage + nr - 1;
    const int err = add_swap_extent(c->sis, (u32)c->nr_pages, (u32)nr, first_ppage);
    if (err < 0)
        return err;
    c->nr_extents += err;
    c->nr_pages += nr;
    return 0;
}

int swapfile_fail(const char *why)
{
    pr_err("swapon: %s\n", why);
    return -EINVAL;
}

loff_t swapfile_actor(inode *, loff_t, loff_t count, void *data, iomap_mapping *m, iomap_mapping *)
{
    auto *c = static_cast<swapfile_ctx *>(data);
    switch (m->type) {
    case IOMAP_MAPPED:
    case IOMAP_UNWRITTEN:
        break;
    case IOMAP_INLINE:
        return swapfile_fail("file is inline");
    default:
        return swapfile_fail("file has unallocated extents");
    }
    if (m->flags & IOMAP_F_DIRTY)
        return swapfile_fail("file is not committed");
    if (m->flags & IOMAP_F_SHARED)
        return swapfile_fail("file has shared extents");
    if (m->bdev != c->sis->bdev)
        return swapfile_fail("file is on multiple devices");
    if (c->acc.length == 0) {
        c->acc = *m;
    } else if (c->acc.addr + c->acc.length == m->addr) {
        c->acc.length += m->length;
    } else {
        const int err = swapfile_add_extent(c);
        if (err)
            return err;
        c->acc = *m;
    }
    return count;
}

} // namespace

int iomap_swapfile_activate(swap_info *sis, file *swap_file, u64 *pagespan, const iomap_fs_ops *ops)
{
    inode *in = swap_file->f_pagecache->host;
    loff_t pos = 0;
    loff_t len = in->i_size & ~(loff_t)(PAGE_SIZE - 1);
    swapfile_ctx c = {};
    c.sis = sis;
    c.lowest_ppage = ~0ull;
    // No extent may stay marked dirty: its metadata must be on the disk.
    int err = vfs_fsync(swap_file, 1);
    if (err)
        return err;
    while (len > 0) {
        const loff_t ret = iomap_apply(in, pos, len, IOMAP_REPORT, ops, &c, swapfile_actor);
        if (ret < 0)
            return (int)ret;
        if (ret == 0)
            break;
        pos += ret;
        len -= ret;
    }
    if (c.acc.length) {
        err = swapfile_add_extent(&c);
        if (err)
            return err;
    }
    if (c.nr_pages == 0) {
        pr_warn("swapon: Cannot find a single usable page in file.\n");
        return -EINVAL;
    }
    *pagespan = 1 + c.highest_ppage - c.lowest_ppage;
    sis->max = (u32)c.nr_pages;
    sis->pages = (u32)(c.nr_pages - 1);
    sis->highest_bit = (u32)(c.nr_pages - 1);
    return c.nr_extents;
}
