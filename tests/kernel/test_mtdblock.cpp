// The MTD block devices over the test flash: the one-block write cache and
// when it reaches the chip, failed write-backs kept and reported, the
// disk's refusals, the devices that get no disk, removal of an open
// device, and the benches of a cached sector write and a 4 KiB read
// through the page cache.
#include <morvu/mtd/blktrans.h>
#include <morvu/blk-mq.h>
#include <morvu/blk_ioctl.h>
#include <morvu/blkdev.h>
#include <morvu/boot_calls.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/ktest.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include "ktest_blkdisk.h"
#include "ktest_block.h"
#include "ktest_ram_flash.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// A NOR-like chip of the suite's own, registered whole, with its mtdblock
// disk; unregistered at scope end.
struct chip {
    kt_flash *f = nullptr;
    int err = -ENOMEM;
    chip(const char *name, u64 size = 1 << 20, u8 type = mtd_type_nor)
    {
        kt_flash_geometry g;
        g.size = size;
        f = kt_flash_create(g, nullptr, name, true);
        if (!f)
            return;
        f->mtd.type = type;
        err = mtd_device_parse_register(&f->mtd, nullptr, nullptr, nullptr, 0);
    }
    ~chip()
    {
        if (f && !err)
            (void)mtd_device_unregister(&f->mtd);
        kt_flash_destroy(f);
    }
    dev_t devt() const { return MKDEV(mtd_block_major, (unsigned)f->mtd.index); }
    chip(const chip &) = delete;
    chip &operator=(const chip &) = delete;
};

constexpr u32 rw_mode = FMODE_READ | FMODE_WRITE;

int write_sector(block_device *b, u64 sector, u8 fill)
{
    static u8 buf[512];
    memset(buf, fill, sizeof(buf));
    return ktd::rw(b, req_op_write, sector, buf, sizeof(buf));
}

// The sector through the disk holds fill in every byte.
bool disk_sector_is(block_device *b, u64 sector, u8 fill)
{
    static u8 buf[512];
    memset(buf, ~fill, sizeof(buf));
    if (ktd::rw(b, req_op_read, sector, buf, sizeof(buf)))
        return false;
    for (u8 c : buf)
        if (c != fill)
            return false;
    return true;
}

bool flash_sector_is(const kt_flash *f, u64 sector, u8 fill)
{
    for (unsigned i = 0; i < 512; i++)
        if (f->mem[sector * 512 + i] != fill)
            return false;
    return true;
}

} // namespace

KTEST(mtdblock, partial_writes_wait_in_the_cache_until_another_block_or_a_flush)
{
    chip c("kt_blk_cache");
    KT_REQUIRE(c.err == 0);
    kt_flash *f = c.f;
    block_device *b = blkdev_get_by_dev(c.devt(), rw_mode, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    char name[disk_name_len];
    snprintf(name, sizeof(name), "mtdblock%d", f->mtd.index);
    KT_EXPECT(!strcmp(b->bd_disk->disk_name, name));
    KT_EXPECT_EQ(get_capacity(b->bd_disk), (u64)(1 << 20) / 512);

    // Sector 3 of block 0: the chip sees nothing, the disk the new bytes.
    const u32 erases = f->erases, writes = f->writes;
    KT_EXPECT_EQ(write_sector(b, 3, 0x5a), 0);
    KT_EXPECT_EQ(f->erases, erases);
    KT_EXPECT_EQ(f->writes, writes);
    KT_EXPECT(flash_sector_is(f, 3, 0xff));
    KT_EXPECT(disk_sector_is(b, 3, 0x5a));
    KT_EXPECT(disk_sector_is(b, 2, 0xff));

    // Sector 130 is block 1: block 0 is erased and rewritten first.
    KT_EXPECT_EQ(write_sector(b, 130, 0xa5), 0);
    KT_EXPECT_EQ(f->erases, erases + 1);
    KT_EXPECT_EQ(f->last_erase_start, 0ull);
    KT_EXPECT_EQ(f->last_erase_len, 0x10000ull);
    KT_EXPECT(flash_sector_is(f, 3, 0x5a));
    KT_EXPECT(flash_sector_is(f, 2, 0xff));
    KT_EXPECT(flash_sector_is(f, 130, 0xff));
    KT_EXPECT(disk_sector_is(b, 130, 0xa5));

    // The flush-buffers command writes the cached block back.
    KT_EXPECT_EQ(blkdev_ioctl(b, rw_mode, blkcmd_flush_buffers, 0), 0);
    KT_EXPECT_EQ(f->last_erase_start, 0x10000ull);
    KT_EXPECT(flash_sector_is(f, 130, 0xa5));
    // So does a flush request of the block layer; a clean cache writes
    // nothing.
    KT_EXPECT_EQ(write_sector(b, 131, 0x3c), 0);
    KT_EXPECT(flash_sector_is(f, 131, 0xff));
    KT_EXPECT_EQ(blkdev_issue_flush(b, GFP_KERNEL), 0);
    KT_EXPECT(flash_sector_is(f, 131, 0x3c));
    const u32 after_flush = f->erases;
    KT_EXPECT_EQ(blkdev_issue_flush(b, GFP_KERNEL), 0);
    KT_EXPECT_EQ(f->erases, after_flush);

    // One partition per disk: no table to read again.
    KT_EXPECT_EQ(blkdev_ioctl(b, rw_mode, blkcmd_rescan_parts, 0), -EINVAL);
    // A request past the end fails without reaching the chip.
    static u8 buf[512];
    const u32 reads = f->reads;
    KT_EXPECT(ktd::rw(b, req_op_read, (1 << 20) / 512, buf, sizeof(buf)) != 0);
    KT_EXPECT_EQ(f->reads, reads);

    // The last close of a write open writes back and syncs the chip.
    KT_EXPECT_EQ(write_sector(b, 300, 0x11), 0);
    const u32 syncs = f->syncs;
    blkdev_put(b, rw_mode);
    KT_EXPECT(flash_sector_is(f, 300, 0x11));
    KT_EXPECT_EQ(f->syncs, syncs + 1);
    // A read-only open's does not sync.
    b = blkdev_get_by_dev(c.devt(), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT(disk_sector_is(b, 300, 0x11));
    blkdev_put(b, FMODE_READ);
    KT_EXPECT_EQ(f->syncs, syncs + 1);
    KT_EXPECT_EQ(f->mtd.use_count, 0);
}

KTEST(mtdblock, a_failed_write_back_keeps_the_block_and_says_so)
{
    chip c("kt_blk_fail");
    KT_REQUIRE(c.err == 0);
    kt_flash *f = c.f;
    block_device *b = blkdev_get_by_dev(c.devt(), rw_mode, nullptr);
    KT_REQUIRE(!IS_ERR(b));

    // The write after the erase fails: the flush says so, the data stays
    // readable, and the next flush writes it.
    KT_EXPECT_EQ(write_sector(b, 3, 0x77), 0);
    f->faults.fail_write = 1;
    KT_EXPECT_EQ(blkdev_ioctl(b, rw_mode, blkcmd_flush_buffers, 0), -EIO);
    KT_EXPECT(flash_sector_is(f, 3, 0xff));
    KT_EXPECT(disk_sector_is(b, 3, 0x77));
    KT_EXPECT_EQ(blkdev_ioctl(b, rw_mode, blkcmd_flush_buffers, 0), 0);
    KT_EXPECT(flash_sector_is(f, 3, 0x77));

    // A failed erase is named; a write to another block then fails too,
    // rather than dropping the block.
    KT_EXPECT_EQ(write_sector(b, 4, 0x66), 0);
    u64 seq = log_seq();
    f->faults.fail_erase = 1;
    KT_EXPECT(write_sector(b, 200, 0x55) != 0);
    char msg[96];
    snprintf(msg, sizeof(msg), "mtdblock: erase of region [0x0, 0x10000] on \"%s\" failed", f->mtd.name);
    KT_EXPECT_EQ(ktest_log_count(seq, msg), 1);
    KT_EXPECT(disk_sector_is(b, 4, 0x66));
    KT_EXPECT(disk_sector_is(b, 200, 0xff));

    // The flush request fails with the write-back; the block, erased on
    // the chip now, lives on in the cache.
    f->faults.fail_write = 1;
    KT_EXPECT(blkdev_issue_flush(b, GFP_KERNEL) != 0);
    KT_EXPECT(flash_sector_is(f, 4, 0xff));
    KT_EXPECT(disk_sector_is(b, 4, 0x66));

    // At the last close a block that cannot be written is named.
    seq = log_seq();
    f->faults.fail_write = 1;
    blkdev_put(b, rw_mode);
    snprintf(msg, sizeof(msg), "mtdblock: write-back of block 0x0 on \"%s\" failed: -5", f->mtd.name);
    KT_EXPECT_EQ(ktest_log_count(seq, msg), 1);
    KT_EXPECT_EQ(f->mtd.use_count, 0);
}

KTEST(mtdblock, ubi_volumes_get_no_disk_and_numbers_follow_the_mtd_index)
{
    chip a("kt_blk_a", 1 << 20);
    chip v("kt_blk_ubi", 1 << 20, mtd_type_ubi);
    KT_REQUIRE(a.err == 0 && v.err == 0);
    block_device *b = blkdev_get_by_dev(v.devt(), FMODE_READ, nullptr);
    KT_EXPECT(IS_ERR(b));
    if (!IS_ERR(b))
        blkdev_put(b, FMODE_READ);
    b = blkdev_get_by_dev(a.devt(), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    auto *tdev = static_cast<mtd_translation_dev *>(b->bd_disk->private_data);
    KT_EXPECT_EQ(tdev->dev_number, a.f->mtd.index);
    KT_EXPECT(tdev->mtd == &a.f->mtd);
    blkdev_put(b, FMODE_READ);
}

KTEST(mtdblock, removing_the_device_under_an_open_disk_fails_later_reads)
{
    chip c("kt_blk_gone");
    KT_REQUIRE(c.err == 0);
    const dev_t devt = c.devt();
    block_device *b = blkdev_get_by_dev(devt, FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT(disk_sector_is(b, 0, 0xff));
    KT_EXPECT_EQ(c.f->mtd.use_count, 1);
    // The disk gives its use of the device up: the device goes.
    KT_EXPECT_EQ(mtd_device_unregister(&c.f->mtd), 0);
    KT_EXPECT(!mtd_device_registered(&c.f->mtd));
    static u8 buf[512];
    KT_EXPECT(ktd::rw(b, req_op_read, 0, buf, sizeof(buf)) != 0);
    blkdev_put(b, FMODE_READ);
    b = blkdev_get_by_dev(devt, FMODE_READ, nullptr);
    KT_EXPECT(IS_ERR(b));
    if (!IS_ERR(b))
        blkdev_put(b, FMODE_READ);
}

// A sector write into the block the cache holds, and a 4 KiB read of the
// disk's file through the page cache (a page not cached yet each time, no
// read-ahead), with the eight sector reads of it alone.
KTEST(mtdblock, bench_cached_sector_write_and_a_4k_read)
{
    chip c("kt_blk_bench", 2 << 20);
    KT_REQUIRE(c.err == 0);
    block_device *b = blkdev_get_by_dev(c.devt(), rw_mode, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    auto *tdev = static_cast<mtd_translation_dev *>(b->bd_disk->private_data);
    constexpr unsigned rounds = 32, batches = 5;
    auto best = [&](auto op) { return ktest::smallest_per_op(batches, rounds, op); };
    KT_SCRATCH(u8, buf, [4096]);
    KT_EXPECT_EQ(write_sector(b, 4, 0x42), 0);
    mutex_lock(&tdev->lock);
    int err = 0;
    const unsigned long write = best([&] { err |= tdev->ops->write_sector(tdev, 5, buf); });
    unsigned long block = 64;
    const unsigned long sectors = best([&] {
        for (unsigned i = 0; i < 8; i++)
            err |= tdev->ops->read_sector(tdev, block++, buf);
    });
    mutex_unlock(&tdev->lock);
    KT_EXPECT_EQ(err, 0);
    blkdev_put(b, rw_mode);

    char path[32];
    snprintf(path, sizeof(path), "/ktmtdblock%d", c.f->mtd.index);
    KT_REQUIRE(boot_mknod(path, S_IFBLK | 0600, new_encode_dev(c.devt())) == 0);
    file *fl = filp_open(path, O_RDONLY, 0);
    KT_REQUIRE(!IS_ERR(fl));
    fl->f_ra.ra_pages = 0;
    loff_t pos = 0;
    ssize_t got = 4096;
    const unsigned long read = best([&] {
        if (kernel_read(fl, buf, sizeof(buf), &pos) != 4096)
            got = -1;
    });
    KT_EXPECT_EQ(got, 4096);
    KT_EXPECT_EQ(pos, (loff_t)batches * rounds * 4096);
    // The disk's record lives until its last close: done now, so that
    // the next chip of this index gets its disk.
    (void)filp_close(fl, nullptr);
    flush_delayed_fput();
    (void)boot_unlink(path);
    printk("bench: mtdblock_write_sector 512 bytes %lu instructions\n", write);
    printk("bench: mtdblock 4 KiB user read %lu instructions: eight read_sector %lu\n", read, sectors);
}

namespace {

// A read-only translation of the cases' own: fixed numbers (the MTD index
// counted from the case's first chip) except for a device named
// "kt_tr_any", none for "kt_tr_skip"; its sector reads are logged and the
// n-th fails.
struct kt_tr_log {
    unsigned long blocks[16];
    unsigned n, fail_nth;
} tr_log;

int kt_tr_read(mtd_translation_dev *, unsigned long block, u8 *buf)
{
    if (tr_log.n < 16)
        tr_log.blocks[tr_log.n] = block;
    memset(buf, (int)(block & 0xff), 512);
    return ++tr_log.n == tr_log.fail_nth ? -EIO : 0;
}

// The flash devices the boot already has leave no gap below the first chip.
constinit int tr_first_index;

void kt_tr_add(mtd_translation_ops *tr, mtd_device *mtd)
{
    if (strncmp(mtd->name, "kt_tr", 5) || !strcmp(mtd->name, "kt_tr_skip"))
        return;
    auto *dev = static_cast<mtd_translation_dev *>(kzalloc(sizeof(mtd_translation_dev), GFP_KERNEL));
    if (!dev)
        return;
    dev->ops = tr;
    dev->mtd = mtd;
    dev->dev_number = strcmp(mtd->name, "kt_tr_any") ? mtd->index - tr_first_index : -1;
    dev->size = (unsigned long)(mtd->size >> 9);
    if (add_mtd_blktrans_dev(dev))
        kfree(dev);
}

void kt_tr_remove(mtd_translation_dev *dev) { (void)del_mtd_blktrans_dev(dev); }

constinit mtd_translation_ops kt_tr = {
    .name = "kttrans",
    .major = 0,
    .minor_bits = 0,
    .sector_size = 512,
    .sector_shift = 0,
    .read_sector = kt_tr_read,
    .write_sector = nullptr,
    .discard_sectors = nullptr,
    .background_work = nullptr,
    .get_geometry = nullptr,
    .flush_cache = nullptr,
    .open_dev = nullptr,
    .release_dev = nullptr,
    .add_device = kt_tr_add,
    .remove_device = kt_tr_remove,
    .devices = {},
    .link = {},
    .owner = nullptr,
};

mtd_translation_dev *tr_dev_of(const chip &c)
{
    mtd_translation_dev *dev;
    list_for_each_entry(dev, &kt_tr.devices, link)
        if (dev->mtd == &c.f->mtd)
            return dev;
    return nullptr;
}

} // namespace

KTEST(mtdblock, translation_numbers_segments_and_refusals)
{
    chip c0("kt_tr0"), c1("kt_tr1"), skip("kt_tr_skip"), c3("kt_tr3");
    KT_REQUIRE(!c0.err && !c1.err && !skip.err && !c3.err);
    const int base = c0.f->mtd.index;
    KT_REQUIRE(c1.f->mtd.index == base + 1 && skip.f->mtd.index == base + 2 && c3.f->mtd.index == base + 3);
    tr_first_index = base;
    KT_REQUIRE(register_mtd_blktrans(&kt_tr) == 0);
    KT_EXPECT(kt_tr.major > 0);
    {
        // Registered later, numbered into the first gap.
        chip any("kt_tr_any");
        KT_REQUIRE(!any.err);
        mtd_translation_dev *d0 = tr_dev_of(c0), *d1 = tr_dev_of(c1), *d3 = tr_dev_of(c3), *da = tr_dev_of(any);
        KT_REQUIRE(d0 && d1 && d3 && da && !tr_dev_of(skip));
        KT_EXPECT_EQ(d0->dev_number, 0);
        KT_EXPECT_EQ(d1->dev_number, 1);
        KT_EXPECT_EQ(d3->dev_number, 3);
        KT_EXPECT_EQ(da->dev_number, 2);
        KT_EXPECT(da->read_only && d0->read_only);

        block_device *b = blkdev_get_by_dev(MKDEV((unsigned)kt_tr.major, (unsigned)da->dev_number), FMODE_READ,
                                            nullptr);
        KT_REQUIRE(!IS_ERR(b));
        KT_EXPECT(bdev_read_only(b));
        // One 4 KiB segment: eight sector reads in order.
        KT_SCRATCH(u8, buf, [4096]);
        tr_log = {};
        KT_EXPECT_EQ(ktd::rw(b, req_op_read, 8, buf, sizeof(buf)), 0);
        KT_EXPECT_EQ(tr_log.n, 8u);
        for (unsigned i = 0; i < 8 && i < tr_log.n; i++)
            KT_EXPECT_EQ(tr_log.blocks[i], 8ul + i);
        KT_EXPECT(buf[512 * 7] == 15);
        // The fifth fails the segment.
        tr_log = {};
        tr_log.fail_nth = 5;
        KT_EXPECT(ktd::rw(b, req_op_read, 8, buf, sizeof(buf)) != 0);
        KT_EXPECT_EQ(tr_log.n, 5u);
        // No write_sector: writes fail; no flush_cache: flushing is 0.
        tr_log = {};
        KT_EXPECT(ktd::rw(b, req_op_write, 0, buf, 512) != 0);
        KT_EXPECT_EQ(blkdev_ioctl(b, FMODE_READ, blkcmd_flush_buffers, 0), 0);
        KT_EXPECT_EQ(blkdev_ioctl(b, FMODE_READ, blkcmd_get_geometry, (unsigned long)buf), -ENOTTY);
        blkdev_put(b, FMODE_READ);
    }
    KT_EXPECT_EQ(deregister_mtd_blktrans(&kt_tr), 0);
    KT_EXPECT(list_empty(&kt_tr.devices));
    kt_tr.major = 0;
}
