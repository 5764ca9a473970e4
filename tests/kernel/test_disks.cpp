// Disks registered on the test disk: numbers and names, the partition scan
// of an MS-DOS table, partition operations, block-device opens and claims,
// block sizes, freezing, buffer heads over the device cache and the super
// blocks of a device-backed file system.
#include <morvu/blkdev.h>
#include <morvu/blk_ioctl.h>
#include <morvu/buffer_head.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/ktest.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/uio.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>
#include <morvu/writeback.h>
#include "ktest_blkdisk.h"
#include "ktest_files.h"
#include "../../block/genhd_internal.h"
#include "ktest_block.h"
#include "ktest_proc.h"
#include "ktest_sysfs.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include <morvu/boot_calls.h>
#include "ktest_uevent.h"
#include <morvu/bitops.h>
#include <morvu/workqueue.h>
#include "ktest_scratch.h"

using ktest_block::log_seq;

namespace {

// An MS-DOS table: id 0x12345678, p1 83 at 2048+2048, p2 extended at
// 4096 holding logicals of 1024 sectors each (83, then 82).
void put_entry(u8 *sec, int i, u8 id, u32 start, u32 size)
{
    // The partition table starts at byte 446 of the sector and an entry takes 16 bytes, so entry 1
    // starts at 462 and the four slots end at 510, where the signature goes. Bytes not set here,
    // such as the boot flag, stay as the zeroed store left them.
    u8 *e = sec + 446 + 16 * i;
    e[4] = id;
    // Entry 0's start field falls on byte 454, which is no multiple of four, so both numbers go
    // through the unaligned little-endian helper instead of a plain u32 store.
    put_unaligned_le32(start, e + 8);
    put_unaligned_le32(size, e + 12);
}

// Into a zeroed store of 8192 sectors.
void msdos_image(u8 *img)
{
    // The disk id becomes the first half of the partition uuids that the table test looks for, as
    // in "12345678-01".
    put_unaligned_le32(0x12345678, img + 440);
    put_entry(img, 0, 0x83, 2048, 2048);
    // The extended entry covers sectors 4096 to 8191, right up to the end of the 8192-sector
    // store. Both records written below have to stay inside that range.
    put_entry(img, 1, 0x05, 4096, 4096);
    img[510] = 0x55;
    img[511] = 0xaa;
    // First record at 4096: a logical at +2048 and a link to +3072.
    u8 *ebr = img + 4096 * 512;
    // A logical's start counts from the record that holds it: 4096 + 2048 = 6144, the start
    // expected for partition 5.
    put_entry(ebr, 0, 0x83, 2048, 1024);
    // A link's start counts from the start of the extended partition, not from this record: 4096 +
    // 3072 = 7168. At the first link both bases are 4096, so a further link would be needed to
    // tell them apart.
    put_entry(ebr, 1, 0x05, 3072, 1024);
    ebr[510] = 0x55;
    ebr[511] = 0xaa;
    u8 *ebr2 = img + (4096 + 3072) * 512;
    // Start 0 puts this logical on its own record's sector, so partition 6 is expected at 7168 + 0
    // and runs its 1024 sectors to the end of the disk.
    put_entry(ebr2, 0, 0x82, 0, 1024);
    ebr2[510] = 0x55;
    ebr2[511] = 0xaa;
}

// Creates a registered disk with the table above as its content. The size must stay at 8192
// sectors or more, since msdos_image writes as far as sector 7168 without a bounds check. The
// result can be null, and the caller hands it back to ktd::destroy.
ktd::disk *msdos_disk(const char *name)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 8192;
    c.name = name;
    c.fill = msdos_image;
    return ktd::create(c);
}

} // namespace

KTEST(disks, more_than_256_minors_are_cut_with_a_message)
{
    // The log position is taken before the call, so the count below covers just the messages that
    // this call produces. The other log checks work the same way, and taking the position later
    // would miss the message.
    const u64 seq = log_seq();
    gendisk *gd = __alloc_disk_node(300, -1);
    KT_REQUIRE(gd);
    // The request for 300 minors is cut, not refused: the disk is still allocated, with 256. It
    // was not registered, so dropping the reference is the whole clean-up.
    KT_EXPECT_EQ(gd->minors, 256);
    KT_EXPECT_EQ(ktest_log_count(seq, "block: can't allocate more than 256 partitions"), 1);
    put_disk(gd);
}

KTEST(disks, partition_names_follow_the_last_character_of_the_disk_name)
{
    gendisk gd = {};
    char buf[disk_name_len];
    strlcpy(gd.disk_name, "ktd0", sizeof(gd.disk_name));
    // A name that ends in a digit gets a "p" before the partition number, because "ktd01" could be
    // read as disk 1. One that ends in a letter takes the number directly, and partition 0 gives
    // the bare disk name.
    KT_EXPECT_STREQ(disk_part_name(&gd, 1, buf), "ktd0p1");
    KT_EXPECT_STREQ(disk_part_name(&gd, 0, buf), "ktd0");
    strlcpy(gd.disk_name, "ktda", sizeof(gd.disk_name));
    KT_EXPECT_STREQ(disk_part_name(&gd, 1, buf), "ktda1");
    // This name has 31 characters and ends in a digit, so "p12" would bring it to 34. The expected
    // length leaves just the terminator's place in buf.
    strlcpy(gd.disk_name, "a234567890123456789012345678901", sizeof(gd.disk_name));
    KT_EXPECT_EQ(strlen(disk_part_name(&gd, 12, buf)), disk_name_len - 1);
}

KTEST(disks, majors_are_chosen_downward_checked_and_share_chains)
{
    // Free chains from 254 down: the test takes what it needs and gives back.
    bool took254 = register_blkdev(254, "ktx254") == 0;
    // Each of the two registrations may fail because the number is already in use. Either way 254
    // and 253 are then occupied, which is what makes 252 the expected automatic choice. The flags
    // remember which ones belong to this test.
    bool took253 = register_blkdev(253, "ktx253") == 0;
    // Major 0 asks for a free number, which comes back as a positive result. A request for a given
    // number answers 0 on success, as the calls for 45 and 300 show.
    int got = register_blkdev(0, "ktx0");
    KT_EXPECT_EQ(got, 252);
    if (got > 0)
        unregister_blkdev((unsigned)got, "ktx0");
    // Only a number taken above is given back. Unregistering without the flag would be done on a
    // major that someone else holds.
    if (took253)
        unregister_blkdev(253, "ktx253");
    if (took254)
        unregister_blkdev(254, "ktx254");

    KT_EXPECT_EQ(register_blkdev(45, "ktx45"), 0);
    // 45 and 300 are 255 apart and serve as the pair that shares a chain. Both must register,
    // while a second claim on 300 itself is refused, so the conflict is decided by the number and
    // not by the chain.
    KT_EXPECT_EQ(register_blkdev(300, "ktx300"), 0);
    KT_EXPECT_EQ(register_blkdev(300, "ktx300b"), -EBUSY);
    KT_SCRATCH(char, text, [4096]);
    KT_EXPECT(ktest::proc_test_read("devices", text, sizeof text) > 0);
    // The file lists character devices as well, so the search starts at the block heading. That
    // heading ends in a newline, which lets the patterns below anchor on a full line even for the
    // first entry.
    const char *block = strstr(text, "Block devices:\n");
    KT_EXPECT(block && strstr(block, "\n 45 ktx45\n") && strstr(block, "\n300 ktx300\n"));
    unregister_blkdev(300, "ktx300");
    unregister_blkdev(45, "ktx45");

    const u64 seq = log_seq();
    // 512 is the smallest major past the maximum of 511, so this checks the limit at its edge. The
    // refusal must leave one message that names the number, the limit and the caller's name.
    KT_EXPECT_EQ(register_blkdev(512, "x"), -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "register_blkdev: major requested (512) is greater than the maximum (511) for x"),
                 1);
}

KTEST(disks, an_msdos_table_gives_primaries_a_stub_and_logicals)
{
    const u64 seq = log_seq();
    ktd::disk *d = msdos_disk("ktd0");
    KT_REQUIRE(d);
    gendisk *gd = d->gd;
    // The scan prints one line for the table, with the logicals in angle brackets after the
    // extended partition that contains them.
    KT_EXPECT_EQ(ktest_log_count(seq, " ktd0: p1 p2 < p5 p6 >"), 1);
    // Expected partitions, in table order. The extended one is exposed as a stub of 2 sectors
    // although its entry says 4096, so its logicals do not lie inside a partition of that size. A
    // null uuid means that the uuid is not compared.
    struct {
        int partno;
        u64 start, sectors;
        const char *uuid;
    } want[] = {{1, 2048, 2048, "12345678-01"}, {2, 4096, 2, nullptr}, {5, 6144, 1024, "12345678-05"},
                {6, 7168, 1024, "12345678-06"}};
    for (const auto &w : want) {
        // disk_part_get hands out a reference, returned at the end of each pass. A missing
        // partition records a failure and moves on, so the other rows are still checked.
        disk_part *p = disk_part_get(gd, w.partno);
        KT_EXPECT(p);
        if (!p)
            continue;
        KT_EXPECT_EQ(p->start_sect, w.start);
        KT_EXPECT_EQ(p->nr_sects, w.sectors);
        if (w.uuid)
            KT_EXPECT(p->info && !strcmp(p->info->uuid, w.uuid));
        KT_EXPECT_EQ(part_devt(p), ktd::devt(d, w.partno));
        disk_part_put(p);
    }
    // Numbers 3 and 4 belong to the unused primary slots. Logicals start at 5 whatever number of
    // primaries exists, so the gap must stay empty.
    KT_EXPECT(!disk_part_peek(gd, 3));
    KT_EXPECT_EQ(disk_devt_by_name("ktd0", 5), ktd::devt(d, 5));
    // Partition number 0 stands for the whole disk, which must resolve to the number that
    // ktd::devt gives without a partition.
    KT_EXPECT_EQ(disk_devt_by_name("ktd0", 0), ktd::devt(d));
    static char text[2048];
    KT_EXPECT(ktest::proc_test_read("partitions", text, sizeof text) > 0);
    KT_EXPECT(!strncmp(text, "major minor  #blocks  name\n\n", 28));
    char line[64];
    // The size column counts blocks of 1 KiB, so the 1024 sectors of partition 5 show as 512 and
    // the 2-sector stub of partition 2 as 1.
    snprintf(line, sizeof line, " %3d        5        512 ktd0p5\n", ktd::major());
    KT_EXPECT(strstr(text, line));
    snprintf(line, sizeof line, " %3d        2          1 ktd0p2\n", ktd::major());
    KT_EXPECT(strstr(text, line));
    ktd::destroy(d);
    // Releases that the destroy leaves to RCU callbacks or to work items are run out here, so that
    // they do not reach into the next test. The other disk tests end with the same pair of calls.
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(disks, partition_operations_grow_the_table_and_refuse_overlaps_and_busy_ones)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    // The partition calls below act through the whole disk's block device, so it stays open until
    // the last of them is done.
    block_device *whole = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(whole));
    KT_EXPECT_EQ(blkpg_part_add(whole, 1, 100, 100), 0);
    KT_EXPECT_EQ(blkpg_part_add(whole, 2, 200, 100), 0); // touches p1 only at its end
    // The table's length is the highest partition number plus one, because slot 0 is the whole
    // disk. Partitions 1 and 2 give 3, and adding number 5 then stretches it to 6 with slots 3 and
    // 4 empty.
    KT_EXPECT_EQ(d->gd->part_table->len, 3);
    KT_EXPECT_EQ(blkpg_part_add(whole, 5, 1000, 100), 0);
    KT_EXPECT_EQ(d->gd->part_table->len, 6);
    // Two different conflicts answer -EBUSY. Here the number 5 is taken although sectors 2000 to
    // 2099 are free; in the next call number 6 is free but sectors 150 to 159 lie inside partition
    // 1, which covers 100 to 199.
    KT_EXPECT_EQ(blkpg_part_add(whole, 5, 2000, 100), -EBUSY);
    KT_EXPECT_EQ(blkpg_part_add(whole, 6, 150, 10), -EBUSY);
    KT_EXPECT_EQ(blkpg_part_add(whole, 17, 3000, 10), -EINVAL); // beyond 16 minors
    // A resize may change the length but not the start, so 101 against the real start of 100 is an
    // invalid argument and not a conflict.
    KT_EXPECT_EQ(blkpg_part_resize(whole, 1, 101, 50), -EINVAL);
    // Growing to 150 sectors would end at 249 and run into partition 2, which starts at 200.
    // Shrinking to 50 sectors leaves 100 to 149 and is accepted.
    KT_EXPECT_EQ(blkpg_part_resize(whole, 1, 100, 150), -EBUSY);
    KT_EXPECT_EQ(blkpg_part_resize(whole, 1, 100, 50), 0);
    block_device *p1 = blkdev_get_by_dev(ktd::devt(d, 1), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(p1));
    KT_EXPECT_EQ(p1->bd_inode->i_size, 50 * 512);
    // While p1 is open the delete is refused and the partition stays in the table. The put must
    // come before the next attempt, which then succeeds; a third finds no such number and answers
    // -ENXIO.
    KT_EXPECT_EQ(blkpg_part_del(whole, 1), -EBUSY);
    KT_EXPECT(disk_part_peek(d->gd, 1));
    blkdev_put(p1, FMODE_READ);
    KT_EXPECT_EQ(blkpg_part_del(whole, 1), 0);
    KT_EXPECT(!disk_part_peek(d->gd, 1));
    KT_EXPECT_EQ(blkpg_part_del(whole, 1), -ENXIO);
    blkdev_put(whole, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A sector's partition through the lookup hint: a live partition, which
// counts per CPU, is answered with a reference; a deleted one, its count
// killed, is not, and its sectors fall to the whole disk.
KTEST(disks, the_partition_hint_answers_by_its_reference_mode)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *whole = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(whole));
    gendisk *gd = d->gd;
    // No partition yet: every sector is the whole disk's, and no hint is left.
    static const u64 sectors[] = {0, 3000, 8191};
    // The first sector, one in the middle and the last one of the 8192 resolve to the whole disk.
    // A miss must not store a hint, as the next check shows.
    for (u64 sector : sectors)
        KT_EXPECT(disk_part_by_sector(gd, sector) == &gd->whole_part);
    KT_EXPECT(!gd->part_table->last_lookup);
    // Partition 1 covers sectors 2048 to 4095 and partition 2 covers 4096 to 5119. The lookups
    // below use 3000 for the first, 4500 for the second and 100 for the space before both.
    KT_EXPECT_EQ(blkpg_part_add(whole, 1, 2048, 2048), 0);
    KT_EXPECT_EQ(blkpg_part_add(whole, 2, 4096, 1024), 0);
    // This pointer comes from a peek, with no put to match it. After the delete further down it is
    // no longer followed; the deleted rounds look just at what the lookup returns.
    disk_part *p1 = disk_part_peek(gd, 1);
    KT_REQUIRE(p1);
    enum { percpu, deleted };
    // The order of the modes matters: the delete cannot be taken back, so the rounds on the live
    // partition have to come first.
    static const int modes[] = {percpu, deleted};
    for (int mode : modes) {
        if (mode == deleted) {
            KT_EXPECT_EQ(blkpg_part_del(whole, 1), 0);
        } else {
            // The first lookup walks the table and leaves p1 as the hint.
            disk_part *got = disk_part_by_sector(gd, 3000);
            KT_EXPECT(got == p1);
            disk_part_ref_put(got);
            KT_EXPECT(gd->part_table->last_lookup == p1);
        }
        // The low bits of percpu_count_ptr carry the mode flags. While they are clear the field is
        // a plain address, and the cast to a counter pointer further down depends on that.
        if (mode == percpu)
            KT_EXPECT(!(p1->ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD));
        // The lookup runs twice per mode. On the live partition both turns start with the hint set
        // and must leave it set; after the delete neither turn may answer with p1, whatever the
        // hint held before.
        for (int turn = 0; turn < 2; turn++) {
            disk_part *got;
            if (mode == deleted) {
                got = disk_part_by_sector(gd, 3000);
                KT_EXPECT(got == &gd->whole_part);
                continue;
            }
            // One CPU: the per-CPU count is one word, which the answer
            // raised by its reference.
            const unsigned long *count = reinterpret_cast<unsigned long *>(p1->ref.percpu_count_ptr);
            // The count is compared with its own earlier value instead of a fixed number, since a
            // per-CPU word says nothing by itself about the references the partition has in total.
            const unsigned long before = *count;
            got = disk_part_by_sector(gd, 3000);
            KT_EXPECT(got == p1);
            KT_EXPECT(gd->part_table->last_lookup == p1);
            KT_EXPECT_EQ(*count, before + 1);
            // The reference is returned only when the lookup gave p1. Any other answer has already
            // failed the check above, and a put on it could upset a count that this test did not
            // raise.
            if (got == p1)
                disk_part_ref_put(got);
            KT_EXPECT_EQ(*count, before);
        }
    }
    // The other partition and the space outside both still resolve.
    disk_part *p2 = disk_part_by_sector(gd, 4500);
    KT_EXPECT(p2 && p2->partno == 2);
    disk_part_ref_put(p2);
    KT_EXPECT(disk_part_by_sector(gd, 100) == &gd->whole_part);
    KT_EXPECT_EQ(blkpg_part_del(whole, 2), 0);
    // Both gone: the scan finds nothing and the whole disk answers.
    KT_EXPECT(disk_part_by_sector(gd, 4500) == &gd->whole_part);
    blkdev_put(whole, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(disks, extended_numbers_are_taken_past_the_minors_and_stop_resolving_when_deleted)
{
    ktd::config c;
    c.register_disk = true;
    c.disk_flags = disk_flag_ext_devt;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *whole = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(whole));
    // Number 17 is refused with -EINVAL on a disk with plain minors, as the partition operations
    // test shows. With the extended flag it is accepted and takes a number under blockext_major.
    KT_EXPECT_EQ(blkpg_part_add(whole, 17, 3000, 10), 0);
    disk_part *p = disk_part_get(d->gd, 17);
    KT_REQUIRE(p);
    // The number is copied out because it is looked up again after the partition has been deleted,
    // when p must not be read any more.
    const dev_t devt = part_devt(p);
    KT_EXPECT_EQ(MAJOR(devt), blockext_major);
    char buf[16];
    // 259 is 0x103, too large for two hex digits, so the long form with a colon and a five-digit
    // minor is used. Device 8:1 fits in two digits each and gives the short "0801".
    KT_EXPECT_STREQ(boot_list_devt(MKDEV(259, 0), buf, sizeof buf), "103:00000");
    KT_EXPECT_STREQ(boot_list_devt(MKDEV(8, 1), buf, sizeof buf), "0801");
    int partno = -1;
    // A successful lookup returns the disk with references on it and on its module, which
    // put_disk_and_module drops. The partition number comes back through the second argument.
    gendisk *found = disk_get_by_devt(devt, &partno);
    KT_EXPECT(found == d->gd && partno == 17);
    if (found)
        put_disk_and_module(found);
    disk_part_put(p);
    KT_EXPECT_EQ(blkpg_part_del(whole, 17), 0);
    // The disk is still registered and open at this point, so a null answer shows that the
    // partition's own number has been withdrawn.
    KT_EXPECT(disk_get_by_devt(devt, &partno) == nullptr);
    blkdev_put(whole, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(disks, read_only_and_capacity_changes)
{
    ktd::disk *d = msdos_disk("ktd0");
    KT_REQUIRE(d);
    gendisk *gd = d->gd;
    set_disk_ro(gd, 1);
    KT_EXPECT(disk_part_peek(gd, 5)->policy && gd->whole_part.policy);
    // One partition's flag is cleared behind the function's back. The repeated call finds the
    // disk's own flag already at 1, and stopping there would leave partition 5 writable.
    disk_part_peek(gd, 5)->policy = 0;
    set_disk_ro(gd, 1); // unchanged for the disk, still set on every partition
    KT_EXPECT(disk_part_peek(gd, 5)->policy);
    set_disk_ro(gd, 0);
    // The answer is true only in the one step between two different sizes that are both non-zero,
    // 8192 to 9000. An unchanged size, a drop to 0 and the rise from 0 back to 8192 answer false.
    KT_EXPECT_EQ(set_capacity_revalidate_and_notify(gd, 8192, false), false);
    KT_EXPECT_EQ(set_capacity_revalidate_and_notify(gd, 9000, false), true);
    KT_EXPECT_EQ(set_capacity_revalidate_and_notify(gd, 0, false), false);
    KT_EXPECT_EQ(set_capacity_revalidate_and_notify(gd, 8192, false), false);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(bdev, exclusive_claims_follow_partition_and_disk_holders)
{
    ktd::disk *d = msdos_disk("ktd0");
    KT_REQUIRE(d);
    // A holder is known by its address alone, so two chars without a value are enough to stand for
    // two claimants.
    char h1, h2;
    const u32 ex = FMODE_READ | FMODE_EXCL;
    block_device *p1 = blkdev_get_by_dev(ktd::devt(d, 1), ex, &h1);
    KT_REQUIRE(!IS_ERR(p1));
    // With h1 on partition 1, a second holder cannot claim that partition. The next line shows
    // that even h1 cannot claim the whole disk while a partition of it is held.
    KT_EXPECT(blkdev_get_by_dev(ktd::devt(d, 1), ex, &h2) == ERR_PTR(-EBUSY));
    KT_EXPECT(blkdev_get_by_dev(ktd::devt(d), ex, &h1) == ERR_PTR(-EBUSY));
    // Partition 5 goes to another holder while h1 keeps partition 1: claims on different
    // partitions of a disk do not exclude each other.
    block_device *p5 = blkdev_get_by_dev(ktd::devt(d, 5), ex, &h2);
    KT_EXPECT(!IS_ERR(p5));
    if (!IS_ERR(p5))
        blkdev_put(p5, ex);
    blkdev_put(p1, ex);
    block_device *whole = blkdev_get_by_dev(ktd::devt(d), ex, &h1);
    KT_REQUIRE(!IS_ERR(whole));
    // One claim on the whole disk shows as two holders, because the disk counts both as the device
    // claimed and as the disk that contains it. The put must take both counts back.
    KT_EXPECT_EQ(whole->bd_holders, 2);
    KT_EXPECT(whole->bd_holder == &h1);
    blkdev_put(whole, ex);
    KT_EXPECT_EQ(whole->bd_holders, 0);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(bdev, an_empty_partition_does_not_open_and_the_disk_count_stays)
{
    ktd::config c;
    c.register_disk = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *whole = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(whole));
    mutex_lock(&whole->bd_mutex);
    // The partition is added directly, with bd_mutex held around the call, and with a size of 0
    // sectors. It then exists in the table, so the open below fails for its size and not for a
    // missing number.
    disk_part *p = disk_part_add(d->gd, 3, 100, 0, 0, nullptr);
    mutex_unlock(&whole->bd_mutex);
    KT_EXPECT(!IS_ERR(p));
    const int openers = whole->bd_openers;
    // Opening a partition involves the whole disk as well. When the open fails, the disk's open
    // count and its count of open partitions must be back where they were, or the disk would look
    // busy for good.
    KT_EXPECT(blkdev_get_by_dev(ktd::devt(d, 3), FMODE_READ, nullptr) == ERR_PTR(-ENXIO));
    KT_EXPECT_EQ(whole->bd_openers, openers);
    KT_EXPECT_EQ(whole->bd_part_count, 0u);
    blkdev_put(whole, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// fsync of a disk's file: the write-back and a cache flush when the disk
// caches writes; a disk without a cache answers 0 with no request sent.
KTEST(bdev, fsync_flushes_a_caching_disk_and_passes_on_one_without)
{
    static constexpr char node[] = "/ktdfsync";
    static constexpr bool caching[] = {true, false};
    // Both kinds of disk go through the same steps, each with a fresh disk and node, so the number
    // of flushes is the one result that differs.
    for (const bool cache : caching) {
        ktd::config c;
        c.register_disk = true;
        c.write_cache = cache;
        ktd::disk *d = ktd::create(c);
        KT_REQUIRE(d);
        const dev_t devt = ktd::devt(d);
        (void)boot_unlink(node);
        // The node's device number is packed with the major above the low eight bits of the minor:
        // 8:1 would be 0x801. A minor of 256 or more would lose its upper bits in this form.
        KT_REQUIRE(boot_mknod(node, 0x6180, (MINOR(devt) & 0xff) | (MAJOR(devt) << 8)) == 0);
        {
            // The sync calls take a descriptor, so the task needs a file table. The inner block
            // ends the table's life before the node is removed and the disk destroyed.
            ktest::own_table tbl;
            KT_REQUIRE(tbl.me->files);
            file *f = filp_open(node, (int)open_read_write, 0);
            KT_REQUIRE(!IS_ERR(f));
            const int fd = get_unused_fd_flags(0);
            KT_REQUIRE(fd >= 0);
            // From here the descriptor table owns the file, which is why no fput follows in this
            // test.
            fd_install((unsigned)fd, f);
            static const char data[] = "fsync";
            loff_t pos = 4096;
            KT_EXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
            // Clearing the log after the write leaves just the requests of the two sync calls. The
            // write-back of the data is logged too, so the loop below counts flush operations and
            // not entries.
            ktd::log_clear(d);
            KT_EXPECT_EQ(fsync_syscall((unsigned)fd), 0l);
            KT_EXPECT_EQ(fdatasync_syscall((unsigned)fd), 0l);
            unsigned flushes = 0;
            for (unsigned i = 0; i < d->nlog; i++)
                flushes += op_code(d->log[i].op_flags) == req_op_flush;
            // fsync and fdatasync send one flush each to a disk that caches writes, hence 2.
            // Without a write cache there must be none, and both calls still answer 0.
            KT_EXPECT_EQ(flushes, cache ? 2u : 0u);
            KT_EXPECT_EQ(fsync_syscall((unsigned)fd + 1), -(long)EBADF);
        }
        (void)boot_unlink(node);
        ktd::destroy(d);
        ktest::rcu_flush();
        ktest::wq_flush();
    }
}

KTEST(bdev, block_sizes_lookups_freezes_and_capacity_shrinks)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 2048;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ | FMODE_WRITE, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    // A block size is kept as a power of two: 12 bits is 4096 bytes and 10 bits is 1024. 1536 has
    // no such form and is refused.
    KT_EXPECT_EQ(b->bd_inode->i_blkbits, 12);
    KT_EXPECT_EQ(set_blocksize(b, 1536), -EINVAL);
    KT_EXPECT_EQ(set_blocksize(b, 1024), 0);
    KT_EXPECT_EQ(b->bd_inode->i_blkbits, 10);
    KT_EXPECT_EQ(thaw_bdev(b, nullptr), -EINVAL);
    // Freezes nest, so two of them need two thaws, and after the first thaw the count must be 1.
    // Both calls give null because no file system is mounted on the device. The thaw before them
    // fails because nothing was frozen.
    KT_EXPECT(freeze_bdev(b) == nullptr);
    KT_EXPECT(freeze_bdev(b) == nullptr);
    KT_EXPECT_EQ(thaw_bdev(b, nullptr), 0);
    KT_EXPECT_EQ(b->bd_fsfreeze_count, 1);
    KT_EXPECT_EQ(thaw_bdev(b, nullptr), 0);
    KT_EXPECT(lookup_bdev("") == ERR_PTR(-EINVAL));
    KT_EXPECT(lookup_bdev(nullptr) == ERR_PTR(-EINVAL));
    const u64 seq = log_seq();
    // Halving 2048 sectors to 1024 takes the device from 1048576 to 524288 bytes. The revalidate
    // call carries the new capacity over to the block device's inode and logs the change.
    set_capacity(d->gd, 1024);
    revalidate_disk_size(d->gd, true);
    KT_EXPECT_EQ(ktest_log_count(seq, "ktd0: detected capacity change from 1048576 to 524288"), 1);
    KT_EXPECT_EQ(b->bd_inode->i_size, 524288);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    ktd::destroy(d);

    ktd::config c4;
    c4.register_disk = true;
    // A block may not be smaller than the disk's logical block. 2048 is a power of two, yet it is
    // refused on a disk that works in units of 4096.
    c4.logical_block_size = 4096;
    ktd::disk *d4 = ktd::create(c4);
    KT_REQUIRE(d4);
    b = blkdev_get_by_dev(ktd::devt(d4), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT_EQ(set_blocksize(b, 2048), -EINVAL);
    blkdev_put(b, FMODE_READ);
    ktd::destroy(d4);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(buffers, blocks_live_in_their_page_and_sizes_are_checked)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 2048;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    // Byte 5120 is the first of block 5 when blocks are 1024 bytes, so the marker shows that the
    // buffer points at the right part of its page.
    d->store[5 * 1024] = 0x5a;
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT_EQ(set_blocksize(b, 1024), 0);
    buffer_head *bh = __bread_gfp(b, 5, 1024, 0);
    KT_REQUIRE(bh);
    // Block 5 starts at byte 5120, which lies 1024 bytes into page 1. The page's first buffer is
    // therefore block 4, and its ring link must lead to block 5.
    KT_EXPECT_EQ(bh->b_page->index, 1ul);
    KT_EXPECT(page_buffers(bh->b_page)->b_this_page == bh);
    KT_EXPECT_EQ((u8)bh->b_data[0], 0x5a);
    KT_EXPECT(__find_get_block(b, 5, 1024) == bh);
    KT_EXPECT_EQ(atomic_read(&bh->b_count), 3); // two callers and the LRU
    brelse(bh);
    // Lookup hits age the page as any touch does: it goes active, and once
    // referenced again it stays both.
    for (int i = 0; i < 3; i++)
        brelse(__find_get_block(b, 5, 1024));
    KT_EXPECT(PageFlag(bh->b_page, PG_active));
    KT_EXPECT(PageFlag(bh->b_page, PG_referenced));
    brelse(bh);
    u64 seq = log_seq();
    // 256 is below the 512-byte logical block, 8192 is above the page size, and 1536 is a multiple
    // of 512 but no power of two. Each refusal logs two lines, one with the size and one with the
    // disk's logical block size.
    static constexpr unsigned bad_sizes[] = {256, 8192, 1536};
    for (unsigned size : bad_sizes)
        KT_EXPECT(__getblk_gfp(b, 0, size, 0) == nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "getblk(): invalid block size"), 3);
    KT_EXPECT_EQ(ktest_log_count(seq, "logical block size: 512"), 3);
    seq = log_seq();
    // The device holds 1024 blocks of 1024 bytes, so 1023 is the last valid number and 1024 is the
    // first one past the end.
    KT_EXPECT(__getblk_gfp(b, 1024, 1024, 0) == nullptr); // past the end, silently
    KT_EXPECT_EQ(ktest_log_count(seq, "getblk"), 0);
    // The seventeenth block pushes the oldest out and releases it.
    buffer_head *first = __getblk_gfp(b, 100, 1024, 0);
    KT_REQUIRE(first);
    brelse(first);
    // The caller's reference is gone, so the 1 that is left belongs to the LRU.
    KT_EXPECT_EQ(atomic_read(&first->b_count), 1);
    // Blocks 101 to 116 are sixteen more lookups. Together with block 100 that makes seventeen for
    // an LRU of sixteen, so block 100 is dropped and its count falls to 0.
    for (u64 blk = 101; blk < 117; blk++)
        brelse(__getblk_gfp(b, blk, 1024, 0));
    KT_EXPECT_EQ(atomic_read(&first->b_count), 0);
    seq = log_seq();
    // A release at count 0 must warn and leave the count alone. Going below zero would make the
    // buffer look referenced.
    __brelse(first);
    KT_EXPECT_EQ(ktest_log_count(seq, "VFS: brelse: Trying to free free buffer"), 1);
    KT_EXPECT_EQ(atomic_read(&first->b_count), 0);
    // The LRU still holds references on buffers of this device. They are dropped before the device
    // is put, so that its pages are not pinned when the disk goes away.
    invalidate_bh_lrus();
    blkdev_put(b, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// Direct I/O of a disk's file: 256 pages go as one bio, 257 as two (a
// request each, as the queue takes 1 MiB); a no-wait buffered write is
// refused while a no-wait direct one goes.
KTEST(bdev, direct_io_bios_and_no_wait_writes)
{
    static constexpr char node[] = "/ktddio";
    constexpr unsigned npages = 257;
    ktd::config c;
    c.register_disk = true;
    c.sectors = 4096;
    // 2048 sectors are 1 MiB, which is 256 pages of 4096 bytes. The transfer of 257 pages is thus
    // the smallest whole-page one that needs a second request, and the 2 MiB disk has room for it.
    c.max_hw_sectors = 2048;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    // The first byte of each sector is set to the low byte of its page number, so page 255 starts
    // with 255 and page 256 wraps to 0. The check after each read uses the same cast.
    for (unsigned i = 0; i < 4096 * 512; i += 512)
        d->store[i] = (u8)(i >> 12);
    const dev_t devt = ktd::devt(d);
    (void)boot_unlink(node);
    KT_REQUIRE(boot_mknod(node, 0x6180, (MINOR(devt) & 0xff) | (MAJOR(devt) << 8)) == 0);
    file *f = filp_open(node, (int)(open_read_write | open_direct), 0);
    KT_REQUIRE(!IS_ERR(f));
    auto *vecs = static_cast<bvec *>(kcalloc(npages, sizeof(bvec), GFP_KERNEL));
    KT_REQUIRE(vecs);
    bool pages_ok = true;
    for (unsigned i = 0; i < npages; i++) {
        vecs[i] = {alloc_page(GFP_KERNEL | __GFP_ZERO), (u32)PAGE_SIZE, 0};
        pages_ok = pages_ok && vecs[i].page;
    }
    // A failed allocation is recorded without leaving the test, so that the loop at the end can
    // free the pages that were obtained. pages_ok keeps the reads from using an incomplete vector.
    KT_EXPECT(pages_ok);
    static constexpr unsigned counts[] = {256, npages};
    for (unsigned n : counts) {
        if (!pages_ok)
            break;
        kiocb kio;
        kiocb_init_sync(&kio, f);
        iov_iter it;
        iov_iter_bvec(&it, rw_read, vecs, n, (size_t)n * PAGE_SIZE);
        ktd::log_clear(d);
        // read_iter is called directly with a fresh kiocb, so each pass reads from the start of
        // the disk and does not go on where the previous one ended.
        KT_EXPECT_EQ(f->f_ops->read_iter(&kio, &it), (ssize_t)(n * PAGE_SIZE));
        KT_EXPECT_EQ(d->nlog, n == 256 ? 1u : 2u);
        KT_EXPECT_EQ(d->log[0].len, 1u << 20);
        if (n == npages)
            KT_EXPECT_EQ(d->log[1].len, (u32)PAGE_SIZE);
        KT_EXPECT_EQ(static_cast<u8 *>(page_address(vecs[n - 1].page))[0], (u8)(n - 1));
    }
    // No-wait writes: the page cache could sleep, the direct path does not.
    static const char data[512] = "no wait";
    kvec kv = {const_cast<char *>(data), sizeof(data)};
    static constexpr bool directs[] = {false, true};
    for (const bool direct : directs) {
        kiocb kio;
        kiocb_init_sync(&kio, f);
        // The flags are assigned, not added to what the kiocb has: the file was opened for direct
        // I/O, and the buffered pass must not carry the direct flag over from it.
        kio.ki_flags = (direct ? iocb_direct : 0) | iocb_nowait;
        iov_iter it;
        if (direct) {
            memcpy(page_address(vecs[0].page), data, sizeof(data));
            // The vector is cut to one 512-byte sector to match the data. The page behind it is
            // unchanged, so the clean-up loop can still free it.
            vecs[0].len = sizeof(data);
            iov_iter_bvec(&it, rw_write, vecs, 1, sizeof(data));
        } else {
            iov_iter_kvec(&it, rw_write, &kv, 1, sizeof(data));
        }
        // The buffered pass must write nothing and answer -EOPNOTSUPP, the direct one writes its
        // 512 bytes. The comparison with the store afterwards confirms that those bytes reached
        // sector 0.
        KT_EXPECT_EQ(f->f_ops->write_iter(&kio, &it), direct ? (ssize_t)sizeof(data) : -(ssize_t)EOPNOTSUPP);
    }
    KT_EXPECT_EQ(memcmp(d->store, data, sizeof(data)), 0);
    for (unsigned i = 0; i < npages; i++)
        if (vecs[i].page)
            __free_page(vecs[i].page);
    kfree(vecs);
    fput(f);
    // The last put of a file can be deferred when a kernel thread makes it. Running the deferred
    // ones now closes the device before its node is removed and the disk destroyed.
    flush_delayed_fput();
    (void)boot_unlink(node);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A 4096-byte block of a page whose 1024-byte buffers another task holds:
// the lookup sleeps between tries, so the holder runs, lets go after three
// ticks and the lookup then returns the block.
namespace {

// Shared between the test and the holder thread. held goes from 0 to 1 when the buffer is taken,
// or to -1 when that failed, so the waiting test goes on in both cases. The structure lives on the
// test's stack, so the test may not return before done is set.
struct holder_args {
    block_device *bdev;
    int held;
    int done;
    unsigned long released_at;
};

int hold_small_buffer(void *arg)
{
    auto *a = static_cast<holder_args *>(arg);
    // Block 9 starts at byte 9216, inside page 2, which covers bytes 8192 to 12287. That is the
    // page the 4096-byte lookup of block 2 needs.
    buffer_head *bh = __getblk_gfp(a->bdev, 9, 1024, 0); // page 2
    WRITE_ONCE(a->held, bh ? 1 : -1);
    (void)schedule_timeout_uninterruptible(3);
    // The time is stored before the reference is dropped. The other way round, the lookup could
    // succeed and the test could read released_at while it was still 0.
    WRITE_ONCE(a->released_at, jiffies);
    brelse(bh);
    // This is the thread's last access to the shared structure, since the test may leave its stack
    // frame as soon as it sees the mark.
    ktest::mark_done(&a->done);
    do_exit(0);
}

} // namespace

KTEST(buffers, a_lookup_of_another_size_sleeps_until_the_held_buffers_go)
{
    ktd::config c;
    c.register_disk = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT_EQ(set_blocksize(b, 1024), 0);
    holder_args a = {.bdev = b, .held = 0, .done = 0, .released_at = 0};
    KT_REQUIRE(ktest::thread_start(hold_small_buffer, &a, "kt_bhhold"));
    // The lookup must not start until the holder has its reference, or it would find no foreign
    // buffer on the page and have nothing to wait for.
    while (!READ_ONCE(a.held))
        ktest::wait_step();
    KT_EXPECT_EQ(a.held, 1);
    // The device's block size moves on while the page keeps its buffers,
    // as when two users of the device disagree on the size.
    b->bd_inode->i_blkbits = 12;
    const u64 seq = log_seq();
    const unsigned long asked = jiffies;
    buffer_head *big = __getblk_gfp(b, 2, 4096, 0);
    KT_REQUIRE(big);
    KT_EXPECT_EQ(big->b_size, 4096u);
    KT_EXPECT(big->b_this_page == big); // the page's one buffer
    KT_EXPECT(a.released_at != 0 && time_after_eq(jiffies, a.released_at));
    // The holder sleeps three ticks, but its sleep may begin a little before asked is read. Two
    // ticks is the bound that still holds then.
    KT_EXPECT(time_after_eq(jiffies, asked + 2));
    // The page still has 1024-byte buffers, the first of them block 8 (8192 / 1024), while the
    // lookup asks for block 2 of 4096 bytes. The mismatch is logged once although the lookup tries
    // repeatedly.
    KT_EXPECT_EQ(ktest_log_count(seq, "__find_get_block_slow() failed. block=2, b_blocknr=8"), 1);
    brelse(big);
    // The holder may still be on its way from the release to its mark, so the test waits here
    // before the structure on its stack goes away.
    ktest::idle_until(&a.done, 1);
    invalidate_bh_lrus();
    blkdev_put(b, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A failing page read logs its block, at most ten times in 500 ticks.
KTEST(buffers, read_errors_are_logged_ten_times_per_window)
{
    ktd::config c;
    c.register_disk = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT_EQ(set_blocksize(b, 4096), 0);
    // With 4096-byte blocks, block 7 covers sectors 56 to 63, so the end of the failing range is
    // exclusive. Block 6, read at the end of the test, stops at sector 55 right before it.
    d->fail_start = 56; // block 7
    d->fail_end = 64;
    // Past any window an earlier error opened, the next one opens a new one.
    (void)schedule_timeout_uninterruptible(501);
    const u64 seq = log_seq();
    address_space *m = b->bd_inode->i_mapping;
    // Two reads more than the limit allows: all twelve must fail, but just ten may be logged. The
    // second count, without the block number, shows that no other buffer error slipped in.
    for (int i = 0; i < 12; i++) {
        page *pg = read_cache_page_gfp(m, 7, GFP_KERNEL);
        KT_EXPECT(IS_ERR(pg));
        if (!IS_ERR(pg))
            put_page(pg);
    }
    KT_EXPECT_EQ(ktest_log_count(seq, "Buffer I/O error on dev ktd0, logical block 7, async page read"), 10);
    KT_EXPECT_EQ(ktest_log_count(seq, "Buffer I/O error"), 10);
    // Other blocks read as before.
    page *pg = read_cache_page_gfp(m, 6, GFP_KERNEL);
    KT_EXPECT(!IS_ERR(pg));
    if (!IS_ERR(pg))
        put_page(pg);
    // An end below the start leaves the failing range empty, so nothing that happens during the
    // clean-up can fail.
    d->fail_end = 0;
    invalidate_bh_lrus();
    blkdev_put(b, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(bdev_ioctl, sizes_geometry_and_the_driver_command)
{
    ktd::disk *d = msdos_disk("ktd0");
    KT_REQUIRE(d);
    block_device *p5 = blkdev_get_by_dev(ktd::devt(d, 5), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(p5));
    // The block layer passes a command it does not handle to the driver. The test driver's record
    // and its answer of 0x66 show that the call got there and that its result came back unchanged.
    KT_EXPECT_EQ(blkdev_ioctl(p5, FMODE_READ, 0x20001266, 0), 0x66);
    KT_EXPECT_EQ(d->last_ioctl, 0x20001266u);
    // A rescan is refused because the device is a partition. The readahead and geometry calls fail
    // on their null argument.
    KT_EXPECT_EQ(blkdev_ioctl(p5, FMODE_READ, blkcmd_rescan_parts, 0), -EINVAL);
    KT_EXPECT_EQ(blkdev_ioctl(p5, FMODE_READ, blkcmd_get_readahead, 0), -EINVAL);
    KT_EXPECT_EQ(blkdev_ioctl(p5, FMODE_READ, blkcmd_get_geometry, 0), -EINVAL);
    // The device was opened for reading, and a discard needs write access. -EBADF shows that the
    // mode is tested before the null argument is looked at.
    KT_EXPECT_EQ(blkdev_ioctl(p5, FMODE_READ, blkcmd_discard, 0), -EBADF);
    blkdev_put(p5, FMODE_READ);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// Super blocks of a file system on the test disk, opened by a node's path.

namespace {

int ramfs_fill(super_block *sb, fs_context *fc) { return ktest::testfs_fill(sb, fc); }

constinit fs_type ramdev_type = {.name = "ktestblk", .fs_flags = FS_REQUIRES_DEV, .kill_sb = kill_block_super};
constexpr const char node_path[] = "/ktdsb";

// Mounts the test file system on the device behind node_path. On success get_tree_bdev returns
// with s_umount held for writing, so the lock is released here after the super block is marked
// born. On an error *root is left alone, which is why callers start with a null pointer.
int ramdev_get_tree(u32 flags, dentry **root)
{
    fs_context fc = {};
    fc.fs_type = &ramdev_type;
    fc.user_ns = &init_user_ns;
    fc.log_prefix = "ktestblk";
    fc.source = node_path;
    fc.sb_flags = flags;
    int err = get_tree_bdev(&fc, ramfs_fill);
    if (err)
        return err;
    super_block *sb = fc.root->d_sb;
    // Code that walks the super blocks passes over one that is not marked born, so the emergency
    // remount and thaw would not touch this file system without the flag.
    sb->s_flags |= SB_BORN;
    up_write(&sb->s_umount);
    *root = fc.root;
    return 0;
}

// The node's number in the 32-bit form mknod takes.
u32 old_devt(dev_t d) { return (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12); }

// Creates a disk and a node for it, and returns the block device with a reference that the caller
// drops with bdput. The device is not opened, so bd_openers starts at 0 and the tests can count
// the opens made by mounts.
block_device *node_disk(ktd::disk **out)
{
    ktd::config c;
    c.register_disk = true;
    *out = ktd::create(c);
    if (!*out)
        return nullptr;
    (void)boot_unlink(node_path);
    // old_devt splits the minor around the major: for 8:300 the low byte 0x2c stays at the bottom,
    // 8 gives 0x800 and the rest of the minor moves up to 0x100000, together 0x10082c.
    if (boot_mknod(node_path, 0x6180, old_devt(ktd::devt(*out))))
        return nullptr;
    return bdev_get_by_number(ktd::devt(*out));
}

} // namespace

KTEST(supers, two_mounts_of_one_device_share_a_super_block_and_keep_its_read_only_state)
{
    ktd::disk *d;
    block_device *bdev = node_disk(&d);
    KT_REQUIRE(bdev);
    dentry *r1 = nullptr, *r2 = nullptr, *r3 = nullptr;
    KT_EXPECT_EQ(ramdev_get_tree(SB_RDONLY, &r1), 0);
    KT_EXPECT_EQ(ramdev_get_tree(SB_RDONLY, &r2), 0);
    KT_EXPECT(r1 && r1 == r2);
    if (r1) {
        KT_EXPECT_EQ(r1->d_sb->s_bdev, bdev);
        KT_EXPECT_EQ(bdev->bd_super, r1->d_sb);
        KT_EXPECT_STREQ(r1->d_sb->s_id, "ktd0");
        KT_EXPECT_EQ(r1->d_sb->s_blocksize, 4096ul);
        // The two mounts hold one active reference each on the shared super block. The device
        // itself stays opened once, because the second mount gives its extra open back.
        KT_EXPECT_EQ(atomic_read(&r1->d_sb->s_active), 2);
    }
    KT_EXPECT_EQ(bdev->bd_openers, 1);
    // The shared super block is read-only, so a writable mount of the same device is refused
    // instead of changing the state under the existing mounts. The failed try must not leave an
    // open behind.
    KT_EXPECT_EQ(ramdev_get_tree(0, &r3), -EBUSY);
    KT_EXPECT_EQ(bdev->bd_openers, 1);
    if (r1) {
        ktest::testfs_umount(r2);
        ktest::testfs_umount(r1);
    }
    KT_EXPECT_EQ(bdev->bd_openers, 0);
    KT_EXPECT(bdev->bd_super == nullptr);
    // The count is set by hand to stand for a frozen device. The mount must be refused and its
    // open undone; the count is then cleared before the reference is dropped.
    bdev->bd_fsfreeze_count = 1;
    KT_EXPECT_EQ(ramdev_get_tree(0, &r3), -EBUSY);
    KT_EXPECT_EQ(bdev->bd_openers, 0);
    bdev->bd_fsfreeze_count = 0;
    bdput(bdev);
    (void)boot_unlink(node_path);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(supers, emergency_remount_forces_device_ones_read_only_and_thaw_undoes_every_freeze)
{
    ktd::disk *d;
    block_device *bdev = node_disk(&d);
    KT_REQUIRE(bdev);
    dentry *r = nullptr;
    KT_EXPECT_EQ(ramdev_get_tree(0, &r), 0);
    dentry *plain = ktest::testfs_mount();
    if (r && plain) {
        super_block *sb = r->d_sb;
        // The plain mount is marked born as well. Otherwise the remount would pass over it for
        // that reason, and its staying writable would say nothing about the missing device.
        plain->d_sb->s_flags |= SB_BORN;
        u64 seq = log_seq();
        start_emergency_remount();
        // The remount and the thaw run from a work queue, so their results may be read only after
        // this flush.
        ktest::wq_flush();
        KT_EXPECT(sb_rdonly(sb));
        KT_EXPECT(!sb_rdonly(plain->d_sb)); // no device behind it
        KT_EXPECT_EQ(ktest_log_count(seq, "Emergency Remount complete"), 1);
        KT_EXPECT_EQ(freeze_super(sb), 0);
        // The count is taken while the file system is frozen. The freeze holds an active reference
        // that the thaw returns, hence the expected value of one less.
        int active = atomic_read(&sb->s_active);
        // Together with freeze_super this imitates a device that was frozen twice. The thaw
        // repeats until the count is 0 and logs each round, which is why two lines naming the disk
        // are expected.
        bdev->bd_fsfreeze_count = 2;
        seq = log_seq();
        start_emergency_thaw();
        ktest::wq_flush();
        KT_EXPECT_EQ(bdev->bd_fsfreeze_count, 0);
        KT_EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
        KT_EXPECT_EQ(atomic_read(&sb->s_active), active - 1);
        KT_EXPECT_EQ(ktest_log_count(seq, "Emergency Thaw on ktd0"), 2);
        KT_EXPECT_EQ(ktest_log_count(seq, "Emergency Thaw complete"), 1);
    }
    if (plain)
        ktest::testfs_umount(plain);
    if (r)
        ktest::testfs_umount(r);
    bdput(bdev);
    (void)boot_unlink(node_path);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// Multi-page I/O through a block-mapped file of 1024-byte blocks on the
// test disk: page 0 is a hole, page 1 holds data then a hole, page 2 maps
// blocks that do not follow each other, page 3 starts with a hole, page 4
// is the last one and ends 1500 bytes in.

namespace {

// File block -> disk block (0: a hole).
constexpr u64 mpage_map[20] = {0, 0, 0, 0, 100, 101, 0, 0, 200, 300, 301, 302, 0, 400, 401, 402, 500, 501, 502, 503};
// The block-mapping callback has no argument for the device, so the test leaves it here before the
// first read.
constinit block_device *mpage_bdev;

int mpage_get_block(inode *, u64 block, buffer_head *bh, int)
{
    // A hole, or a block past the 20 in the map, leaves the buffer unmapped and still returns 0.
    // An error code would make the read fail instead of giving zeros.
    if (block < 20 && mpage_map[block])
        map_bh(bh, mpage_bdev, mpage_map[block], nullptr, 1024);
    return 0;
}

int mpage_test_writepage(page *pg, writeback_control *wbc) { return block_write_full_page(pg, mpage_get_block, wbc); }
constinit const address_space_operations mpage_test_aops = {.writepage = mpage_test_writepage};

// Reads page idx through mpage_readpage and waits for it.
page *mpage_read(address_space *m, unsigned long idx)
{
    page *pg = pagecache_get_page(m, idx, cache_get_lock | cache_get_create, GFP_KERNEL);
    if (!pg)
        return nullptr;
    (void)mpage_readpage(pg, mpage_get_block);
    // The page comes back locked from the cache and is unlocked when the read ends, so waiting for
    // the lock bit waits for the data. The result of the read is judged by the up-to-date flag,
    // and the caller owns the page reference.
    wait_on_page_bit(pg, PG_locked);
    return pg;
}

bool bytes_are(const u8 *p, unsigned n, u8 v)
{
    for (unsigned i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

} // namespace

KTEST(mpage, holes_runs_and_confused_pages_read_and_the_last_page_writes_zeroed)
{
    ktd::disk *d;
    block_device *bdev = node_disk(&d);
    KT_REQUIRE(bdev);
    // Each mapped disk block is filled with the low byte of its number: block 300 holds 44 and
    // block 402 holds 146. A block read from the wrong place thus shows in the page.
    for (u64 blk : mpage_map)
        if (blk)
            memset(d->store + blk * 1024, (int)(u8)blk, 1024);
    dentry *root = nullptr;
    KT_REQUIRE(ramdev_get_tree(0, &root) == 0);
    mpage_bdev = root->d_sb->s_bdev;
    inode *in = new_inode(root->d_sb);
    KT_REQUIRE(in);
    in->i_mode = S_IFREG | 0644;
    in->i_blkbits = 10;
    // The size is 17884 bytes: four full pages and 1500 bytes of page 4. That covers block 16 and
    // part of block 17, while blocks 18 and 19 are mapped but lie outside the file.
    in->i_size = 4 * 4096 + 1500;
    address_space *m = in->i_mapping;
    m->a_ops = &mpage_test_aops;

    // A page wholly in a hole: zeroed, no I/O.
    ktd::log_clear(d);
    page *p0 = mpage_read(m, 0);
    KT_REQUIRE(p0);
    KT_EXPECT(PageFlag(p0, PG_uptodate));
    KT_EXPECT(bytes_are(static_cast<u8 *>(page_address(p0)), 4096, 0));
    KT_EXPECT_EQ(d->nlog, 0u);
    KT_EXPECT(!page_has_buffers(p0));
    // Data, then a hole from the middle: one read of the two blocks.
    page *p1 = mpage_read(m, 1);
    KT_REQUIRE(p1);
    const u8 *b1 = static_cast<u8 *>(page_address(p1));
    KT_EXPECT(PageFlag(p1, PG_uptodate));
    KT_EXPECT(bytes_are(b1, 1024, 100) && bytes_are(b1 + 1024, 1024, 101) && bytes_are(b1 + 2048, 2048, 0));
    KT_EXPECT_EQ(d->nlog, 1u);
    // Sectors are 512 bytes, so disk block 100 starts at sector 200. Blocks 100 and 101 go in one
    // request of 2048 bytes, and the hole behind them costs no I/O.
    KT_EXPECT_EQ(d->log[0].sector, 200ull);
    KT_EXPECT_EQ(d->log[0].len, 2048u);
    KT_EXPECT(!page_has_buffers(p1));
    // Blocks that do not follow each other, and a hole before data: the
    // page is read buffer by buffer.
    page *p2 = mpage_read(m, 2);
    page *p3 = mpage_read(m, 3);
    KT_REQUIRE(p2 && p3);
    const u8 *b2 = static_cast<u8 *>(page_address(p2)), *b3 = static_cast<u8 *>(page_address(p3));
    KT_EXPECT(PageFlag(p2, PG_uptodate) && PageFlag(p3, PG_uptodate));
    // Attached buffers are the sign that the page took the buffer-by-buffer path. Pages 0 and 1
    // above have none.
    KT_EXPECT(page_has_buffers(p2) && page_has_buffers(p3));
    KT_EXPECT(bytes_are(b2, 1024, 200) && bytes_are(b2 + 1024, 1024, (u8)300) && bytes_are(b2 + 3072, 1024, (u8)302));
    KT_EXPECT(bytes_are(b3, 1024, 0) && bytes_are(b3 + 1024, 1024, (u8)400) && bytes_are(b3 + 3072, 1024, (u8)402));

    // A page whose buffers are not all dirty and mapped in a run cannot be
    // written as one bio: -EAGAIN, the page left locked and dirty.
    writeback_control wbc = {};
    wbc.nr_to_write = 1;
    wbc.sync_mode = WB_SYNC_ALL;
    lock_page(p2);
    SetPageFlag(p2, PG_dirty);
    ktd::log_clear(d);
    KT_EXPECT_EQ(mpage_writepage(p2, mpage_get_block, &wbc), -EAGAIN);
    KT_EXPECT(PageLocked(p2) && PageFlag(p2, PG_dirty) && !PageFlag(p2, PG_writeback));
    KT_EXPECT_EQ(d->nlog, 0u);
    // The refused write left the page dirty and locked. Both are undone by hand so that the page
    // can be dropped at the end without being written.
    ClearPageFlag(p2, PG_dirty);
    unlock_page(p2);

    // The last page: the bytes past the end are zeroed and only the blocks
    // inside the file are written.
    page *p4 = pagecache_get_page(m, 4, cache_get_lock | cache_get_create, GFP_KERNEL);
    KT_REQUIRE(p4);
    // The whole page is filled, also past the end of the file, so that the zeroing of the tail can
    // be seen both in memory and on the disk.
    memset(page_address(p4), 0xee, 4096);
    SetPageFlag(p4, PG_uptodate);
    KT_EXPECT_EQ(mpage_writepage(p4, mpage_get_block, &wbc), 0);
    wait_on_page_writeback(p4);
    const u8 *b4 = static_cast<u8 *>(page_address(p4));
    KT_EXPECT(bytes_are(b4, 1500, 0xee) && bytes_are(b4 + 1500, 4096 - 1500, 0));
    // The file ends inside the second block: 2048 - 1500 = 548 bytes of it must reach the disk as
    // zeros. Block 502 keeps its old filling.
    KT_EXPECT(bytes_are(d->store + 500 * 1024, 1500, 0xee) && bytes_are(d->store + 500 * 1024 + 1500, 548, 0));
    KT_EXPECT(bytes_are(d->store + 502 * 1024, 1024, (u8)502)); // past the end: not written
    KT_EXPECT_EQ(d->nlog, 1u);
    KT_EXPECT_EQ(d->log[0].len, 2048u);
    unlock_page(p4);

    page *const read_pages[] = {p0, p1, p2, p3, p4};
    for (page *pg : read_pages)
        put_page(pg);
    // The cached pages go first, then the inode and the mount, since each of them depends on the
    // next one still being there.
    truncate_inode_pages(m, 0);
    iput(in);
    ktest::testfs_umount(root);
    bdput(bdev);
    (void)boot_unlink(node_path);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(disks, a_bad_block_list_shows_in_its_file_and_only_when_present)
{
    ktd::config c;
    c.register_disk = true;
    c.name = "ktdbb";
    c.bad_blocks = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    KT_EXPECT_EQ(sysfs_test_write("block/ktdbb/badblocks", "100 8", 5), 5);
    KT_EXPECT_EQ(sysfs_test_read("block/ktdbb/badblocks", page), 6);
    KT_EXPECT_STREQ(page, "100 8\n");
    KT_EXPECT_EQ(d->bb->count, 1);
    u64 first = 0;
    int len = 0;
    // Sector 104 lies inside the recorded range of 100 to 107. The check reports the whole bad
    // range through its last two arguments, not just the sector that was asked for.
    KT_EXPECT_EQ(badblocks_check(d->bb, 104, 1, &first, &len), 1);
    KT_EXPECT(first == 100 && len == 8);
    // A range of length 0 is refused, and the entry count shows that the list did not change.
    KT_EXPECT_EQ(sysfs_test_write("block/ktdbb/badblocks", "200 0", 5), -EINVAL);
    KT_EXPECT_EQ(d->bb->count, 1);
    ktd::destroy(d);

    c.bad_blocks = false;
    d = ktd::create(c);
    KT_REQUIRE(d);
    // The size file proves that the disk's directory exists, so the missing badblocks file is not
    // simply the result of a missing directory.
    KT_EXPECT(sysfs_test_lookup("block/ktdbb/size") != nullptr);
    KT_EXPECT(sysfs_test_lookup("block/ktdbb/badblocks") == nullptr);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

namespace {

int flush_events_thread(void *done)
{
    flush_workqueue(system_freezable_power_efficient_wq);
    ktest::mark_done(static_cast<int *>(done));
    do_exit(0);
}

// Checks run on a kworker; the idle task cannot wait for them itself.
void flush_event_checks()
{
    // Any other task may sleep and flushes the queue directly. For the idle task a thread does the
    // flush, and done can live on this stack because idle_until does not return before the thread
    // has set it.
    if (!task_is_idle_thread(get_current())) {
        flush_workqueue(system_freezable_power_efficient_wq);
        return;
    }
    int done = 0;
    if (ktest::thread_start(flush_events_thread, &done, "ktest-events"))
        ktest::idle_until(&done, 1);
}

} // namespace

KTEST(disks, media_events_are_sent_once_and_cleared_at_open)
{
    ktd::config c;
    c.register_disk = true;
    c.name = "ktdev";
    c.disk_flags = disk_flag_removable;
    c.events = disk_event_media_change | disk_event_eject_request;
    c.event_flags = event_flag_uevent;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    flush_event_checks();
    KT_EXPECT(d->checks >= 1u); // the first check comes with the disk
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    KT_EXPECT_EQ(sysfs_test_read("block/ktdev/events", page), 27);
    KT_EXPECT_STREQ(page, "media_change eject_request\n");
    // The events file lists what the disk can report. The asynchronous list is empty because the
    // configuration sets no events of that kind.
    KT_EXPECT_EQ(sysfs_test_read("block/ktdev/events_async", page), 0);

    static ktest::uevent_listener heard;
    KT_REQUIRE(heard.open());
    d->report_events = disk_event_media_change;
    // The flush asks for a check, which runs on a work queue. The listener may be drained only
    // after flush_event_checks, or the uevent might not have been sent yet.
    disk_events_flush(d->gd, 0);
    flush_event_checks();
    KT_EXPECT_EQ(heard.drain(), 1u);
    KT_EXPECT(heard.last_has("DISK_MEDIA_CHANGE=1"));
    KT_EXPECT(!heard.last_has("DISK_EJECT_REQUEST=1"));
    // Reported again before anyone cleared it: not new, no second uevent.
    d->report_events = disk_event_media_change;
    disk_events_flush(d->gd, 0);
    flush_event_checks();
    KT_EXPECT_EQ(heard.drain(), 0u);
    heard.close();

    // The open clears it (the driver asks) and finds a change; the next not.
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT(d->media_changed_at_open);
    // The open asks the driver to clear both event types, not just the media change that was
    // reported. With the change consumed, the next check finds nothing.
    KT_EXPECT_EQ(d->last_clearing, disk_event_media_change | disk_event_eject_request);
    KT_EXPECT(!bdev_check_media_change(b));
    blkdev_put(b, FMODE_READ);

    // The poll interval file.
    KT_EXPECT_EQ(sysfs_test_read("block/ktdev/events_poll_msecs", page), 3);
    KT_EXPECT_STREQ(page, "-1\n");
    // The interval is accepted with a trailing newline and also without one, as the later write of
    // "-1" shows. -1 is the value the file starts with, anything below it is refused, and so is
    // text that is no number.
    KT_EXPECT_EQ(sysfs_test_write("block/ktdev/events_poll_msecs", "500\n", 4), 4);
    KT_EXPECT_EQ(sysfs_test_read("block/ktdev/events_poll_msecs", page), 4);
    KT_EXPECT_STREQ(page, "500\n");
    KT_EXPECT_EQ(sysfs_test_write("block/ktdev/events_poll_msecs", "-1", 2), 2);
    KT_EXPECT_EQ(sysfs_test_read("block/ktdev/events_poll_msecs", page), 3);
    KT_EXPECT_STREQ(page, "-1\n");
    // (An empty write never reaches the file: the write call answers 0.)
    static const char *const bad[] = {"-2", "x"};
    for (const char *b2 : bad)
        KT_EXPECT_EQ(sysfs_test_write("block/ktdev/events_poll_msecs", b2, strlen(b2)), -EINVAL);
    ktd::destroy(d);
    // A check may still be queued or running when the disk is destroyed, so the queue is emptied
    // before the test ends.
    flush_event_checks();
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(disks, a_disk_without_events_has_no_state_and_no_media_change)
{
    ktd::config c;
    c.register_disk = true;
    c.name = "ktdne";
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    KT_EXPECT_EQ(sysfs_test_read("block/ktdne/events", page), 0);
    KT_EXPECT_EQ(sysfs_test_read("block/ktdne/events_poll_msecs", page), 3);
    KT_EXPECT_STREQ(page, "-1\n");
    // Without events there is no state that could keep an interval. The file still reads as -1,
    // but a write answers -ENODEV.
    KT_EXPECT_EQ(sysfs_test_write("block/ktdne/events_poll_msecs", "100", 3), -ENODEV);
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT(!bdev_check_media_change(b));
    KT_EXPECT(!test_bit(disk_state_need_part_scan, &d->gd->state));
    blkdev_put(b, FMODE_READ);
    // Neither the registration nor the open may have asked the driver for events, so the count is
    // exactly 0 and not merely unchanged.
    KT_EXPECT_EQ(d->checks, 0u);
    ktd::destroy(d);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(disks, an_exclusive_write_open_blocks_event_checks_until_its_close)
{
    ktd::config c;
    c.register_disk = true;
    c.name = "ktdex";
    c.disk_flags = disk_flag_removable | disk_flag_block_events_on_excl_write;
    c.events = disk_event_media_change;
    c.event_flags = event_flag_uevent;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    flush_event_checks();
    static int holder;
    const u32 mode = FMODE_READ | FMODE_WRITE | FMODE_EXCL;
    block_device *b = blkdev_get_by_dev(ktd::devt(d), mode, &holder);
    KT_REQUIRE(!IS_ERR(b));
    flush_event_checks();
    // The count is read after the open and a flush, because checks from the creation or from the
    // open itself could otherwise still raise it.
    const unsigned checks = d->checks;
    disk_events_flush(d->gd, 0);
    flush_event_checks();
    KT_EXPECT_EQ(d->checks, checks); // held: no check runs
    // The mode must be the one used for the open, since its exclusive and write bits are what make
    // this close lift the block.
    blkdev_put(b, mode);
    flush_event_checks();
    KT_EXPECT(d->checks > checks); // the close unblocks and checks
    ktd::destroy(d);
    flush_event_checks();
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A store is the suite's biggest fixture: it comes from the reserved range
// where the tree gives one, zeroed each time; one that cannot be had fails
// the disk's creation, also one whose size the address space cannot hold.
KTEST(disks, a_store_comes_from_the_fixture_range_and_one_that_cannot_fit_fails)
{
    ktd::config c;
    c.name = "ktdhuge";
    c.sectors = (1ull << 23) + 8; // 4 GiB + 4 KiB: wraps to 4 KiB in 32 bits
    KT_EXPECT(ktd::create(c) == nullptr);
    // A size of 0 means that the tree gives no reserved range. The checks below need one, so the
    // test then ends after the failed creation.
    const unsigned long pool = ktd::fixture_pool_bytes();
    if (!pool)
        return;
    constexpr unsigned long MiB = 1ul << 20;
    u8 *a = static_cast<u8 *>(ktd::fixture_alloc(MiB));
    KT_REQUIRE(a);
    KT_EXPECT(ktd::fixture_in_pool(a) && ktd::fixture_in_pool(a + MiB - 1));
    // The memory is filled with a non-zero pattern before it is freed. If the next allocation gets
    // the same place, zeros at its start, middle and end show that it was cleared again.
    memset(a, 0xa5, MiB);
    ktd::fixture_free(a);
    u8 *b = static_cast<u8 *>(ktd::fixture_alloc(MiB));
    KT_REQUIRE(b);
    KT_EXPECT(ktd::fixture_in_pool(b));
    KT_EXPECT(b[0] == 0 && b[MiB / 2] == 0 && b[MiB - 1] == 0);
    // The rest of the range, then a fixture past it from vmalloc.
    void *rest = ktd::fixture_alloc(pool - MiB);
    KT_EXPECT(rest && ktd::fixture_in_pool(rest));
    // b and rest together use up the whole range, so even 64 KiB no longer fits and has to come
    // from elsewhere. fixture_free takes both kinds of memory.
    u8 *over = static_cast<u8 *>(ktd::fixture_alloc(64 << 10));
    KT_EXPECT(over && !ktd::fixture_in_pool(over) && over[0] == 0);
    ktd::fixture_free(over);
    ktd::fixture_free(rest);
    ktd::fixture_free(b);
    // Freed whole: the range takes a fixture of its full size again.
    void *all = ktd::fixture_alloc(pool);
    // A fixture of the full size fits only if the freed pieces have joined into one again, so this
    // would fail if a piece were lost or the range stayed split.
    KT_EXPECT(all && ktd::fixture_in_pool(all));
    ktd::fixture_free(all);
}
