// The flash stack over the test flash (tests/kernel/test_ram_flash.cpp) in
// the kernel: partition operations down to the chip with its faults, ECC
// thresholds against its read reports, super blocks over MTD devices by
// name, number, mtdblock path and other path, and the mtd_read bench.
#include <morvu/mtd/partitions.h>
#include <morvu/bitops.h>
#include <morvu/boot_calls.h>
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/kdev_t.h>
#include <morvu/log_ring.h>
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include "ktest_blkdisk.h"
#include "ktest_block.h"
#include "ktest_ram_flash.h"
#include "ktest_testfs.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// A chip of the suite's own, cut by a table, unregistered at scope end.
struct chip {
    kt_flash *f = nullptr;
    int err = -ENOMEM;
    chip(const kt_flash_geometry &geo, const char *name, const mtd_partition_rec *parts, int n)
    {
        f = kt_flash_create(geo, nullptr, name, true);
        if (f)
            err = mtd_device_parse_register(&f->mtd, nullptr, nullptr, parts, n);
    }
    ~chip()
    {
        if (f && !err)
            (void)mtd_device_unregister(&f->mtd);
        kt_flash_destroy(f);
    }
    chip(const chip &) = delete;
    chip &operator=(const chip &) = delete;
};

mtd_device *named(const char *name)
{
    for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1))
        if (!strcmp(m->name, name))
            return m;
    return nullptr;
}

kt_flash_geometry nor(u64 size)
{
    kt_flash_geometry g;
    g.size = size;
    return g;
}

const mtd_partition_rec two_parts[] = {
    {"kt_low", nullptr, 0x100000, 0, 0, 0, nullptr},
    {"kt_high", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr},
};

} // namespace

KTEST(mtd, partition_erases_reach_the_chip_and_failures_come_back_relative)
{
    chip c(nor(2 << 20), "kt_erase", two_parts, 2);
    KT_REQUIRE(c.err == 0);
    mtd_device *high = named("kt_high");
    KT_REQUIRE(high);
    KT_EXPECT_EQ(high->part_offset, 0x100000ull);
    mtd_erase_request e = {};
    e.start = 0;
    e.length = 0x20000;
    KT_EXPECT_EQ(mtd_erase(high, &e), 0);
    KT_EXPECT_EQ(c.f->last_erase_start, 0x100000ull);
    KT_EXPECT_EQ(c.f->last_erase_len, 0x20000ull);
    // The chip refuses block 0x11: the failure is reported in the
    // partition's own addresses.
    set_bit(0x11, c.f->bad);
    e = {};
    e.start = 0;
    e.length = 0x20000;
    KT_EXPECT_EQ(mtd_erase(high, &e), -EIO);
    KT_EXPECT_EQ(e.failed_at, 0x10000ull);
    clear_bit(0x11, c.f->bad);
    // Past the end of the partition nothing reaches the chip.
    const u32 erases = c.f->erases;
    e = {};
    e.start = 0xf0000;
    e.length = 0x20000;
    KT_EXPECT_EQ(mtd_erase(high, &e), -EINVAL);
    KT_EXPECT_EQ(c.f->erases, erases);
}

KTEST(mtd, nor_programming_only_clears_bits_and_reads_stop_at_the_end)
{
    chip c(nor(1 << 20), "kt_nor", nullptr, 0);
    KT_REQUIRE(c.err == 0);
    mtd_device *m = &c.f->mtd;
    size_t len = 0;
    const u8 a[2] = {0xf0, 0x3c}, b[2] = {0x0f, 0xff};
    u8 back[2] = {};
    KT_EXPECT_EQ(mtd_write(m, 0x200, 2, &len, a), 0);
    KT_EXPECT_EQ(mtd_write(m, 0x200, 2, &len, b), 0);
    KT_EXPECT_EQ(mtd_read(m, 0x200, 2, &len, back), 0);
    KT_EXPECT_EQ(back[0], 0x00);
    KT_EXPECT_EQ(back[1], 0x3c);
    KT_EXPECT_EQ(mtd_read(m, (loff_t)m->size, 0, &len, back), -EINVAL);
    KT_EXPECT_EQ(mtd_read(m, (loff_t)m->size - 1, 2, &len, back), -EINVAL);
}

KTEST(mtd, corrected_flips_at_the_threshold_report_euclean)
{
    kt_flash_geometry g;
    g.type = mtd_type_nand;
    g.size = 1 << 20;
    g.erasesize = 0x20000;
    g.writesize = 2048;
    g.write_buffer_size = 2048;
    g.oobsize = 64;
    g.ecc_strength = 4;
    chip c(g, "kt_ecc", nullptr, 0);
    KT_REQUIRE(c.err == 0);
    mtd_device *m = &c.f->mtd;
    static u8 page[2048];
    size_t len = 0;
    c.f->faults.read_error_block = 1;
    c.f->faults.read_flips = 3;
    m->bitflip_threshold = 3;
    KT_EXPECT_EQ(mtd_read(m, 0x20000, sizeof(page), &len, page), -EUCLEAN);
    KT_EXPECT_EQ(len, sizeof(page));
    m->bitflip_threshold = 4;
    KT_EXPECT_EQ(mtd_read(m, 0x20000, sizeof(page), &len, page), 0);
    c.f->faults.read_flips = 4;
    KT_EXPECT_EQ(mtd_read(m, 0x20000, sizeof(page), &len, page), -EUCLEAN);
    // Other blocks read clean; an uncorrectable page reports -EBADMSG.
    KT_EXPECT_EQ(mtd_read(m, 0, sizeof(page), &len, page), 0);
    c.f->faults.read_fail = 2;
    KT_EXPECT_EQ(mtd_read(m, 0x20000, sizeof(page), &len, page), -EBADMSG);
}

namespace {

int mtdfs_fill(super_block *sb, fs_context *fc) { return ktest::testfs_fill(sb, fc); }

constinit fs_type mtdfs_type = {.name = "ktmtdfs", .kill_sb = kill_mtd_super};

// A mount over the source as the get-tree step leaves it, or the error.
int mtdfs_mount(const char *source, dentry **root)
{
    fs_context fc = {};
    fc.fs_type = &mtdfs_type;
    fc.user_ns = &init_user_ns;
    fc.log_prefix = "ktmtdfs";
    // Read-only: nothing here writes, and unmount has nothing to sync.
    fc.sb_flags = SB_RDONLY;
    fc.source = const_cast<char *>(source);
    const int err = get_tree_mtd(&fc, mtdfs_fill);
    if (err)
        return err;
    super_block *sb = fc.root->d_sb;
    sb->s_flags |= SB_BORN;
    up_write(&sb->s_umount);
    *root = fc.root;
    return 0;
}

} // namespace

KTEST(mtd, super_blocks_by_name_number_and_path_hold_one_use)
{
    chip c(nor(2 << 20), "kt_mount", two_parts, 2);
    KT_REQUIRE(c.err == 0);
    mtd_device *high = named("kt_high");
    KT_REQUIRE(high);
    dentry *r1 = nullptr, *r2 = nullptr, *r3 = nullptr;
    KT_EXPECT_EQ(mtdfs_mount("mtd:kt_high", &r1), 0);
    KT_EXPECT_EQ(mtdfs_mount("mtd:kt_high", &r2), 0);
    KT_EXPECT(r1 && r1 == r2);
    KT_EXPECT_EQ(high->use_count, 1);
    if (r1)
        KT_EXPECT_EQ(r1->d_sb->s_mtd, high);
    char byno[16];
    snprintf(byno, sizeof(byno), "mtd%d", high->index);
    KT_EXPECT_EQ(mtdfs_mount(byno, &r3), 0);
    KT_EXPECT(r3 == r1);
    KT_EXPECT_EQ(high->use_count, 1);
    dentry *roots[] = {r1, r2, r3};
    for (dentry *r : roots)
        if (r)
            ktest::testfs_umount(r);
    KT_EXPECT_EQ(high->use_count, 0);

    u64 seq = log_seq();
    dentry *none = nullptr;
    KT_EXPECT(mtdfs_mount("mtd:kt_absent", &none) < 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "MTD: MTD device with name \"kt_absent\" not found"), 1);
    // A number with more behind it is taken for a path.
    snprintf(byno, sizeof(byno), "mtd%dx", high->index);
    char msg[48];
    snprintf(msg, sizeof(msg), "MTD: Couldn't look up '%s'", byno);
    KT_EXPECT(mtdfs_mount(byno, &none) < 0);
    KT_EXPECT_EQ(ktest_log_count(seq, msg), 1);

    // The node of the partition's mtdblock disk names the partition.
    char node[24];
    snprintf(node, sizeof(node), "/ktmtdblock%d", high->index);
    KT_EXPECT_EQ(boot_mknod(node, S_IFBLK | 0600, new_encode_dev(MKDEV(mtd_block_major, (unsigned)high->index))), 0);
    dentry *r4 = nullptr;
    KT_EXPECT_EQ(mtdfs_mount(node, &r4), 0);
    if (r4) {
        KT_EXPECT_EQ(r4->d_sb->s_mtd, high);
        KT_EXPECT_EQ(r4->d_sb->s_dev, MKDEV(mtd_block_major, (unsigned)high->index));
        KT_EXPECT_EQ(high->use_count, 1);
        ktest::testfs_umount(r4);
    }
    KT_EXPECT_EQ(high->use_count, 0);
    (void)boot_unlink(node);

    // A block device of another major is no MTD device.
    ktd::config dc;
    dc.register_disk = true;
    dc.sectors = 8;
    dc.name = "ktnotmtd";
    ktd::disk *d = ktd::create(dc);
    KT_REQUIRE(d);
    KT_EXPECT_EQ(boot_mknod("/ktnotmtd", S_IFBLK | 0600, new_encode_dev(ktd::devt(d))), 0);
    seq = log_seq();
    KT_EXPECT_EQ(mtdfs_mount("/ktnotmtd", &none), -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "MTD: Attempt to mount non-MTD device \"/ktnotmtd\""), 1);
    (void)boot_unlink("/ktnotmtd");
    ktd::destroy(d);
    KT_EXPECT_EQ(mtdfs_mount(nullptr, &none), -EINVAL);
}

// mtd_read of 4 KiB through a partition: the whole call, the driver's
// method alone (its copy included) and the copy alone.
KTEST(mtd, bench_a_4k_read_through_a_partition)
{
    chip c(nor(2 << 20), "kt_bench", two_parts, 2);
    KT_REQUIRE(c.err == 0);
    mtd_device *high = named("kt_high");
    KT_REQUIRE(high && high->size == 0x100000);
    KT_SCRATCH(u8, buf, [4096]);
    constexpr unsigned rounds = 32, batches = 5;
    size_t len = 0;
    auto best = [&](auto op) { return ktest::smallest_per_op(batches, rounds, op); };
    const unsigned long total = best([&] { (void)mtd_read(high, 0x1000, sizeof(buf), &len, buf); });
    KT_EXPECT_EQ(len, sizeof(buf));
    mtd_device *master = &c.f->mtd;
    const unsigned long driver =
        best([&] { (void)master->read_fn(master, 0x101000, sizeof(buf), &len, buf); });
    const u8 *src = c.f->mem + 0x101000;
    const unsigned long copy = best([&] { memcpy(buf, src, sizeof(buf)); });
    printk("bench: mtd_read 4 KiB through a partition %lu instructions: checks and ECC %ld, driver %ld, "
           "copy %lu\n",
           total, (long)total - (long)driver, (long)driver - (long)copy, copy);
}
