// The disk and buffer hot paths in guest instructions, on a registered
// test disk in "memory" mode: a buffer found in the per-CPU LRU (at its
// front and in its last slot, less the caller's reference drop), a cached
// up-to-date block read, the partition of a sector through the disk's
// hint, and an open plus release of a disk that is already open.
#include <morvu/blkdev.h>
#include <morvu/buffer_head.h>
#include <morvu/byteorder.h>
#include <morvu/boot_calls.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/uaccess.h>
#include "ktest_blkdisk.h"
#include "ktest_files.h"
#include "ktest_mmu.h"
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_wq.h"
#include "ktest_scratch.h"

namespace {

constexpr unsigned rounds = 64, batches = 5;

template <typename Timed> unsigned long best_of(Timed timed) { return ktest::smallest_per_op(batches, rounds, timed); }

// The empty loop, taken off every figure.
unsigned long loop_cost()
{
    return best_of([] { asm volatile("" ::: "memory"); });
}

// A reference drop, the caller's share of the lookup figures.
unsigned long drop_cost()
{
    static atomic_t count;
    return best_of([] { atomic_dec(&count); });
}

} // namespace

KTEST(disks_bench, buffer_lookups_partition_hint_and_reopen)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 8192;
    c.unlogged = true;
    // One MS-DOS partition, p1 at 2048+2048.
    static u8 mbr[512];
    mbr[446 + 4] = 0x83;
    put_unaligned_le32(2048, mbr + 446 + 8);
    put_unaligned_le32(2048, mbr + 446 + 12);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    c.image = mbr;
    c.image_len = sizeof(mbr);
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT_EQ(set_blocksize(b, 1024), 0);
    // Sixteen buffers in the LRU: blocks 1 (the front) to 16 (the last slot).
    buffer_head *bhs[16];
    for (unsigned i = 0; i < 16; i++) {
        bhs[i] = __bread_gfp(b, 16 - i, 1024, 0);
        KT_REQUIRE(bhs[i]);
    }
    const unsigned long empty = loop_cost(), drop = drop_cost() - empty;
    buffer_head *found = nullptr;
    // Taking the last slot's block each time walks all sixteen slots and
    // moves the hit to the front: blocks 16, 15, ... 1 and round again.
    u64 next = 16;
    const unsigned long last = best_of([&] {
        found = __find_get_block(b, next, 1024);
        atomic_dec(&found->b_count);
        next = next == 1 ? 16 : next - 1;
    }) - empty - drop;
    KT_EXPECT(found && found->b_size == 1024);
    const unsigned long lru = best_of([&] {
        found = __find_get_block(b, 16, 1024);
        atomic_dec(&found->b_count);
    }) - empty - drop;
    KT_EXPECT(found == bhs[0]);
    const unsigned long bread = best_of([&] {
        found = __bread_gfp(b, 16, 1024, 0);
        atomic_dec(&found->b_count);
    }) - empty - drop;
    KT_EXPECT(found == bhs[0]);
    for (buffer_head *bh : bhs)
        KT_EXPECT_EQ(atomic_read(&bh->b_count), 2); // the case's and the LRU's
    gendisk *gd = d->gd;
    disk_part *p = disk_part_by_sector(gd, 3000);
    KT_EXPECT(p && p->partno == 1);
    disk_part_ref_put(p);
    const unsigned long hint = best_of([&] { p = disk_part_by_sector(gd, 3000); }) - empty;
    KT_EXPECT(p && p->partno == 1);
    for (unsigned n = 0; n < batches * rounds; n++)
        disk_part_ref_put(p);
    block_device *again = nullptr;
    const unsigned long reopen = best_of([&] {
        again = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
        blkdev_put(again, FMODE_READ);
    }) - empty;
    KT_EXPECT(again == b);
    printk("bench: disks __find_get_block LRU hit %lu instructions at the front, %lu in the last slot\n", lru, last);
    printk("bench: disks __bread_gfp of a cached up-to-date block %lu instructions\n", bread);
    printk("bench: disks disk_part_by_sector through the hint %lu instructions\n", hint);
    printk("bench: disks blkdev_get_by_dev+blkdev_put of an open disk %lu instructions\n", reopen);
    for (buffer_head *bh : bhs)
        brelse(bh);
    invalidate_bh_lrus();
    blkdev_put(b, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A cached 4 KiB read(2) of the whole-disk node, less the 4 KiB copy to
// user memory it makes, measured on its own.
KTEST(disks_bench, cached_read_of_the_disk_node)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 2048;
    c.unlogged = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->store[100] = 0x42;
    static constexpr char node[] = "/ktdbench";
    const dev_t devt = ktd::devt(d);
    (void)boot_unlink(node);
    KT_REQUIRE(boot_mknod(node, 0x6180, (MINOR(devt) & 0xff) | (MAJOR(devt) << 8) | ((MINOR(devt) & ~0xffu) << 12)) ==
               0);
    {
        ktest::own_table tbl;
        KT_REQUIRE(tbl.me->files);
        file *f = filp_open(node, 0 /* read only */, 0);
        KT_REQUIRE(!IS_ERR(f));
        const int fd = get_unused_fd_flags(0);
        KT_REQUIRE(fd >= 0);
        fd_install((unsigned)fd, f);
        ktest_user_page up;
        char __user *buf = up.user(0);
        long got = read_syscall((unsigned)fd, buf, 4096);
        KT_EXPECT_EQ(got, 4096l);
        KT_EXPECT_EQ(up.kernel(100)[0], 0x42);
        const unsigned long empty = loop_cost();
        const unsigned long read = best_of([&] {
            f->f_offset = 0;
            got = read_syscall((unsigned)fd, buf, 4096);
        }) - empty;
        KT_EXPECT_EQ(got, 4096l);
        KT_SCRATCH(u8, src, [4096]);
        unsigned long left = 0;
        const unsigned long copy = best_of([&] { left |= _copy_to_user(buf, src, 4096); }) - empty;
        KT_EXPECT_EQ(left, 0ul);
        printk("bench: disks 4 KiB cached read(2) of /dev/ktd0 %lu instructions beyond the 4 KiB user copy "
               "(read %lu, copy %lu)\n",
               read - copy, read, copy);
    }
    (void)boot_unlink(node);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}
