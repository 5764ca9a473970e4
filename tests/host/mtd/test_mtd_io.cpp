// The exported operations: range checks, ECC outcomes and their counters,
// partition offsets on the way to the master, erase failures, bad blocks,
// missing methods, OTP writes, writev and the sized buffer.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include <morvu/slab.h>
#include <morvu/uio.h>

namespace {

using namespace mtdtest;

// Calls the exported operations on RAM-backed devices whose fields inject failures and record what
// reached the chip. Comparing those records with the return codes separates a request refused
// early from one passed on to the driver. Tests with partitions call ready() first and hold the
// chip in a registered object, which unregisters it at the end of scope, so the chip must be
// declared before that object. Where one request breaks two rules, the expected code shows which
// check comes first.
TEST(mtd_io, read_outcome_follows_strength_and_threshold)
{
    struct row {
        u32 strength, threshold;
        int method, want;
    } rows[] = {
        {4, 3, 3, -EUCLEAN}, // at the threshold: move the data
        {4, 4, 3, 0},
        {0, 3, 3, 0},        // no ECC: flips mean nothing
        {4, 3, -EBADMSG, -EBADMSG},
        {4, 3, -EIO, -EIO},
    };
    for (const row &r : rows) {
        ram_mtd a(nor(1 << 20, 0x10000));
        a.mtd.ecc_strength = r.strength;
        a.mtd.bitflip_threshold = r.threshold;
        // A negative method value is the error the chip's read gives, and any other value is the
        // number of flips it reports.
        if (r.method < 0)
            a.read_error = r.method;
        else
            a.read_bitflips = r.method;
        u8 buf[16];
        size_t done = 99;
        EXPECT_EQ(mtd_read(&a.mtd, 0, sizeof(buf), &done, buf), r.want) << r.strength << "/" << r.threshold << "/" << r.method;
    }
}

TEST(mtd_io, ranges_are_checked_before_the_method)
{
    ram_mtd a(nor(1 << 20, 0x10000));
    u8 buf[8];
    size_t done;
    // The start must lie below the size even when no bytes are asked for.
    EXPECT_EQ(mtd_read(&a.mtd, 1 << 20, 0, &done, buf), -EINVAL) << "0 bytes at size";
    EXPECT_EQ(mtd_read(&a.mtd, -1, 1, &done, buf), -EINVAL);
    EXPECT_EQ(mtd_read(&a.mtd, (1 << 20) - 4, 8, &done, buf), -EINVAL);
    EXPECT_EQ(a.reads, 0);
    EXPECT_EQ(mtd_read(&a.mtd, 0, 0, &done, buf), 0);
    EXPECT_EQ(a.reads, 1) << "0 bytes at 0 reach the method";
    EXPECT_EQ(a.last_read_len, 0u);
    EXPECT_EQ(mtd_write(&a.mtd, 1 << 20, 1, &done, buf), -EINVAL);
    a.mtd.flags &= ~mtd_flag_writable;
    // The address is out of range as well, so -EROFS rather than -EINVAL settles the order of the
    // two checks.
    EXPECT_EQ(mtd_write(&a.mtd, 1 << 20, 1, &done, buf), -EROFS) << "writability is tested first";
    EXPECT_EQ(a.writes, 0);
}

TEST(mtd_io, oob_requests_need_an_oob_method_and_room)
{
    ram_mtd a(nor(1 << 20, 0x10000));
    u8 data[16], oob[16];
    mtd_oob_request req = {};
    req.oob_buf = oob;
    req.oob_len = 4;
    // With 16 bytes of room the 4-byte request would fit, so the refusal comes from the missing
    // method.
    a.mtd.oobsize = 16;
    EXPECT_EQ(mtd_read_oob(&a.mtd, 0, &req), -EOPNOTSUPP) << "read_fn serves data only";
    req = {};
    req.data_buf = data;
    req.data_len = sizeof(data);
    EXPECT_EQ(mtd_read_oob(&a.mtd, 0, &req), 0) << "a data-only request goes to read_fn";
    EXPECT_EQ(req.data_done, sizeof(data));

    // nand() sets oobavail to half of oobsize, so the room per page is 64 bytes in place mode and
    // 32 in auto mode.
    ram_mtd n(nand(1 << 20, 0x20000, 2048, 64));
    struct row {
        u32 mode, offset;
        size_t len;
        loff_t at;
        int want;
    } rows[] = {
        {mtd_oob_place, 64, 1, 0, -EINVAL},  // offset past the room
        {mtd_oob_auto, 32, 1, 0, -EINVAL},   // the free room is 32
        {mtd_oob_place, 0, 64, 0, 0},
        {mtd_oob_place, 1, 64 * 2 - 1, (1 << 20) - 4096, 0}, // two pages left
        {mtd_oob_place, 1, 64 * 2, (1 << 20) - 4096, -EINVAL},
    };
    std::vector<u8> big(256);
    // In the last two rows two pages of 2048 bytes remain, with 2 * 64 = 128 spare bytes. Starting
    // at offset 1 leaves 127, so a length of 127 passes and 128 is refused.
    for (const row &r : rows) {
        req = {};
        req.mode = r.mode;
        req.oob_offset = r.offset;
        req.oob_len = r.len;
        req.oob_buf = big.data();
        EXPECT_EQ(mtd_read_oob(&n.mtd, r.at, &req), r.want) << r.mode << " " << r.offset << " " << r.len;
    }
}

TEST(mtd_io, partitions_reach_the_chip_at_their_offset_and_erase_failures_come_back_relative)
{
    ready();
    ram_mtd chip(nor(4 << 20, 0x10000), "io-chip");
    // The append offset puts "high" right after "low", at 0x100000 on the chip, and its size
    // carries it to 0x300000.
    const mtd_partition_rec parts[] = {{"low", nullptr, 0x100000, 0, 0, 0, nullptr},
                                       {"high", nullptr, 0x200000, mtdpart_ofs_append, 0, 0, nullptr}};
    registered r(&chip.mtd, parts, 2);
    ASSERT_EQ(r.err, 0);
    mtd_device *high = by_name("high");
    ASSERT_NE(high, nullptr);
    mtd_erase_request e = {0, 0x20000, 0};
    ASSERT_EQ(mtd_erase(high, &e), 0);
    EXPECT_EQ(chip.last_erase.start, 0x100000u);
    EXPECT_EQ(chip.last_erase.length, 0x20000u);
    EXPECT_EQ(e.failed_at, mtd_fail_addr_unknown);
    // This arms the very next erase to fail at chip address 0x110000; less the partition's start
    // of 0x100000, the caller sees 0x10000.
    chip.fail_erase_nth = chip.erases + 1;
    chip.fail_erase_at = 0x110000;
    EXPECT_EQ(mtd_erase(high, &e), -EIO);
    EXPECT_EQ(e.failed_at, 0x10000u);
    const int before = chip.erases;
    e = {0x10000, 0, 0};
    EXPECT_EQ(mtd_erase(high, &e), 0) << "length 0";
    EXPECT_EQ(chip.erases, before) << "no call for nothing";
    // 0x1000 is no multiple of the 0x10000 erase size, yet the count rises by one, so the request
    // did get to the chip.
    e = {0x1000, 0x1000, 0};
    EXPECT_EQ(mtd_erase(high, &e), -EINVAL) << "alignment is the driver's to refuse";
    EXPECT_EQ(chip.erases, before + 1);
    // The start equals the size of "high"; the chip goes on to 4 MiB, so the limit applied is the
    // partition's own.
    e = {0x200000, 0x10000, 0};
    EXPECT_EQ(mtd_erase(high, &e), -EINVAL) << "past the partition";

    u8 buf[4] = {1, 2, 3, 4};
    size_t done;
    ASSERT_EQ(mtd_write(high, 0x10, 4, &done, buf), 0);
    EXPECT_EQ(chip.last_write_to, 0x100010u);
    EXPECT_EQ(chip.data[0x100012], 3);
    high->flags &= ~mtd_flag_writable;
    e = {0, 0, 0};
    EXPECT_EQ(mtd_erase(high, &e), -EROFS) << "read-only, even for nothing";
    high->flags |= mtd_flag_writable;
    chip.mtd.erasesize = 0;
    mtd_device *low = by_name("low");
    // The request still has length 0, so a zero erase size is refused before the early success for
    // empty requests.
    EXPECT_EQ(mtd_erase(&chip.mtd, &e), -ENOTSUPP);
    chip.mtd.erasesize = 0x10000;
    low->erasesize = 0;
    EXPECT_EQ(mtd_erase(low, &e), -ENOTSUPP) << "the device's own erase size counts";
    low->erasesize = 0x10000;
}

TEST(mtd_io, ecc_counts_and_bad_blocks_are_carried_to_the_partitions_on_the_way)
{
    ready();
    ram_mtd chip(nand(8 << 20, 0x20000, 2048, 64), "nand-io");
    const mtd_partition_rec parts[] = {{"outer", nullptr, 4 << 20, 0, 0, 0, nullptr}};
    registered r(&chip.mtd, parts, 1);
    ASSERT_EQ(r.err, 0);
    mtd_device *outer = by_name("outer");
    ASSERT_EQ(mtd_add_partition(outer, "inner", 0x100000, 0x100000), 0);
    mtd_device *inner = by_name("inner");
    ASSERT_NE(inner, nullptr);
    // inner starts at 0x100000 in outer, and outer at 0 on the chip, so this block is chip address
    // 0x120000, number 9 in units of 0x20000.
    EXPECT_EQ(mtd_block_markbad(inner, 0x20000), 0);
    EXPECT_EQ(inner->ecc_counters.bad_blocks, 1u);
    EXPECT_EQ(outer->ecc_counters.bad_blocks, 1u);
    EXPECT_EQ(chip.mtd.ecc_counters.bad_blocks, 0u) << "the chip counts for itself";
    EXPECT_TRUE(chip.bad.count((0x100000 + 0x20000) / 0x20000));
    EXPECT_EQ(mtd_block_isbad(inner, 0x20000), 1);
    EXPECT_EQ(mtd_block_isbad(outer, 0x120000), 1);
    EXPECT_EQ(mtd_block_isbad(inner, 0x100000), -EINVAL);

    chip.read_bitflips = 2;
    u8 page[2048];
    size_t done;
    // The read succeeds, yet the two corrected bits are still added to both partitions.
    EXPECT_EQ(mtd_read(inner, 0, sizeof(page), &done, page), 0);
    EXPECT_EQ(inner->ecc_counters.corrected_bits, 2u);
    EXPECT_EQ(outer->ecc_counters.corrected_bits, 2u);
    chip.read_error = -EBADMSG;
    EXPECT_EQ(mtd_read(inner, 0, sizeof(page), &done, page), -EBADMSG);
    EXPECT_EQ(inner->ecc_counters.ecc_failures, 1u);
    EXPECT_EQ(done, sizeof(page)) << "the data comes as read";

    inner->flags &= ~mtd_flag_writable;
    EXPECT_EQ(mtd_block_markbad(inner, 0), -EROFS);
    inner->flags |= mtd_flag_writable;
    ram_mtd nor_chip(nor(1 << 20, 0x10000));
    EXPECT_EQ(mtd_block_isbad(&nor_chip.mtd, 0), 0) << "no table: good";
    EXPECT_EQ(mtd_block_isreserved(&nor_chip.mtd, 0), 0);
    nor_chip.mtd.block_markbad_fn = nullptr;
    // The offset is the chip's size and so out of range too; the code returned shows that the
    // method is looked for before the range is checked.
    EXPECT_EQ(mtd_block_markbad(&nor_chip.mtd, 1 << 20), -EOPNOTSUPP) << "the missing method first";
}

int otp_wrote;
// Reports success with otp_wrote bytes whatever length is asked, which lets the test imitate an
// area with no room left.
int write_otp(mtd_device *, loff_t, size_t len, size_t *retlen, const u8 *)
{
    *retlen = (size_t)otp_wrote;
    (void)len;
    return 0;
}

TEST(mtd_io, missing_methods_and_the_full_otp_area)
{
    ram_mtd a(nor(1 << 20, 0x10000));
    // The nonzero starting values of done, virt and phys show that mtd_point clears all three even
    // when it refuses.
    size_t done = 7;
    void *virt = &a;
    resource_size_t phys = 5;
    EXPECT_EQ(mtd_point(&a.mtd, 0, 16, &done, &virt, &phys), -EOPNOTSUPP);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(virt, nullptr);
    EXPECT_EQ(phys, 0u);
    EXPECT_EQ(mtd_unpoint(&a.mtd, 0, 16), -EOPNOTSUPP);
    EXPECT_EQ(mtd_panic_write(&a.mtd, 0, 1, &done, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(mtd_read_fact_prot_reg(&a.mtd, 0, 4, &done, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(mtd_max_bad_blocks(&a.mtd, 0, 16), -EOPNOTSUPP);
    EXPECT_EQ(mtd_is_locked(&a.mtd, 0, 16), -EOPNOTSUPP);
    // 2 MiB is more than the 1 MiB device holds, so the range check refuses it before the lock
    // method is called.
    EXPECT_EQ(mtd_lock(&a.mtd, 0, 2 << 20), -EINVAL);
    EXPECT_EQ(mtd_lock(&a.mtd, 0, 0), 0);
    EXPECT_EQ(a.locks, 0) << "nothing to lock";
    EXPECT_EQ(mtd_lock(&a.mtd, 0x10000, 0x10000), 0);
    EXPECT_EQ(a.locks, 1);

    a.mtd.write_user_prot_reg_fn = write_otp;
    u8 b[4] = {};
    otp_wrote = 0;
    EXPECT_EQ(mtd_write_user_prot_reg(&a.mtd, 0, 4, &done, b), -ENOSPC) << "success with nothing written";
    otp_wrote = 4;
    EXPECT_EQ(mtd_write_user_prot_reg(&a.mtd, 0, 4, &done, b), 0);
    EXPECT_EQ(mtd_write_user_prot_reg(&a.mtd, 0, 0, &done, b), 0);
}

TEST(mtd_io, writev_without_the_method_writes_each_vector_at_the_running_offset)
{
    ram_mtd a(nor(1 << 20, 0x10000));
    u8 x[3] = {1, 2, 3}, y[2] = {4, 5};
    // The middle vector has a null base and no length. x fills 0x100 to 0x102, so y begins at
    // 0x103.
    const kvec v[] = {{x, 3}, {nullptr, 0}, {y, 2}};
    size_t done;
    ASSERT_EQ(mtd_writev(&a.mtd, v, 3, 0x100, &done), 0);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(a.writes, 2) << "the empty vector is skipped";
    EXPECT_EQ(a.data[0x103], 4);
    // The first call made writes 1 and 2, so the fourth is y in the second call: the 3 bytes of x
    // are in place and counted when the error comes.
    a.fail_write_nth = 4;
    EXPECT_EQ(mtd_writev(&a.mtd, v, 3, 0x200, &done), -EIO);
    EXPECT_EQ(done, 3u) << "stops at the first error";
    a.mtd.flags &= ~mtd_flag_writable;
    EXPECT_EQ(mtd_writev(&a.mtd, v, 3, 0x200, &done), -EROFS);
}

TEST(mtd_io, the_sized_buffer_halves_to_what_can_be_had)
{
    ram_mtd a(nand(8 << 20, 0x20000, 2048, 64));
    // With larger allocations failing, the 1 MiB request is halved to 512, 256 and then 128 KiB,
    // which is 131072 bytes. size carries the request in and the length obtained out. The limit is
    // lifted straight after the call so that it does not affect later allocations.
    seam_fail_allocations_above(128 << 10);
    size_t size = 1 << 20;
    void *p = mtd_kmalloc_up_to(&a.mtd, &size);
    seam_fail_allocations_above(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 131072u);
    kfree(p);
    size = 64 << 20;
    p = mtd_kmalloc_up_to(&a.mtd, &size);
    EXPECT_EQ(size, 4u << 20) << "at most 4 MiB";
    kfree(p);
    size = 100;
    p = mtd_kmalloc_up_to(&a.mtd, &size);
    EXPECT_EQ(size, 100u) << "small asks are given as they are";
    kfree(p);
}

} // namespace
