// The block ioctls' user records over a hand-built disk: what each command
// reads and writes, and its errors.
#include <cstring>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_sched.h"
#include "support/blk_ioctl_disk.h"

namespace {

// Open mode used by default. The write bit matters to discard and zero-out, which answer -EBADF
// without it.
constexpr u32 rw = FMODE_READ | FMODE_WRITE;

// Each test gets a new fixture, so changes to the disk, its queue and the user window end with
// that test. The capability switch is a global and has to be put back by hand.
struct BlkIoctl : ::testing::Test {
    blk_ioctl_disk d;
    blk_user_window user{4096};
    void SetUp() override
    {
        seam_capable = true;
        memset(user.base, 0xa5, user.size);
    }
    // Runs even when an ASSERT leaves a test early, so a switched-off capability does not leak
    // into the next test.
    void TearDown() override { seam_capable = true; }
    // The argument is a plain number because some commands take a user address and others, such as
    // setting the read-ahead, take the value itself. A null device means the whole disk.
    int ioctl(unsigned cmd, unsigned long arg, u32 mode = rw, block_device *b = nullptr)
    {
        return blkdev_ioctl(b ? b : &d.whole, mode, cmd, arg);
    }
    template <typename T> T read(size_t off = 0)
    {
        T v;
        // Copied bytewise, so a record can be read at any offset whatever its alignment.
        memcpy(&v, user.base + off, sizeof(v));
        return v;
    }
    // A partition request at offset 64 pointed to by the request at 0.
    int blkpg(int op, int pno, s64 start, s64 length, block_device *b = nullptr)
    {
        blkpg_partition p{};
        p.start = start;
        p.length = length;
        p.pno = pno;
        memcpy(user.base + 64, &p, sizeof(p));
        // The inner pointer travels in a 32-bit field, so the window has to lie at an address that
        // fits in 32 bits, or the cast would cut it.
        blkpg_ioctl_arg a{op, 0, (s32)sizeof(p), (u32)user.at(64)};
        memcpy(user.base, &a, sizeof(a));
        return ioctl(blkcmd_partition, user.at(0), rw, b);
    }
    // Bytes of the window other than [off, off + n) still hold the fill.
    bool untouched_outside(size_t off, size_t n)
    {
        // With n equal to 0 no byte is exempt, and the whole window has to hold the fill.
        for (size_t i = 0; i < user.size; i++)
            if ((i < off || i >= off + n) && user.base[i] != 0xa5)
                return false;
        return true;
    }
};

// Each getter writes exactly its record, and faults on a bad pointer.
TEST_F(BlkIoctl, GettersWriteTheirRecordOnly)
{
    d.q.limits.io_min = 4096;
    // Larger than the 16-bit record can hold. The expected answer is the ceiling of 65535, not the
    // low bits, which would give 100000 - 65536 = 34464.
    d.q.limits.max_sectors = 100000;
    struct row {
        unsigned cmd;
        size_t size;
        u64 want;
    } rows[] = {
        {blkcmd_get_bytes, 8, 16384ull << 9},
        {blkcmd_get_sectors32, 4, 16384},
        {blkcmd_get_logical_block_size, 4, 512},
        {blkcmd_get_physical_block_size, 4, 512},
        {blkcmd_get_block_size, 4, 512},
        {blkcmd_get_io_min, 4, 4096},
        {blkcmd_get_ro, 4, 0},
        {blkcmd_get_readahead, 4, 256},
        {blkcmd_get_fs_readahead, 4, 256},
        {blkcmd_get_max_sectors, 2, 65535},
        {blkcmd_get_rotational, 2, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd);
        // Filled again for each command, because the record of the previous one is still at offset
        // 16 and could hide a write that is too short or too long.
        memset(user.base, 0xa5, user.size);
        ASSERT_EQ(ioctl(r.cmd, user.at(16)), 0);
        // Read at the record's own width and then widened, so the fill bytes behind a 2- or 4-byte
        // record do not get into the comparison.
        u64 got = 0;
        if (r.size == 8)
            got = read<u64>(16);
        else if (r.size == 4)
            got = read<u32>(16);
        else
            got = read<u16>(16);
        EXPECT_EQ(got, r.want);
        EXPECT_TRUE(untouched_outside(16, r.size));
        EXPECT_EQ(ioctl(r.cmd, user.fault()), -EFAULT);
    }
}

TEST_F(BlkIoctl, SizesOfAPartitionAndOfAHugeDisk)
{
    // A partition reports its own 2048 sectors, not the 16384 of the disk it lies on.
    ASSERT_EQ(ioctl(blkcmd_get_bytes, user.at(0), rw, &d.part1), 0);
    EXPECT_EQ(read<u64>(), 2048ull << 9);
    // 2^32 sectors do not fit the 32-bit count; the byte count works.
    d.whole_inode.i_size = (loff_t)(1ull << 41);
    EXPECT_EQ(ioctl(blkcmd_get_sectors32, user.at(0)), -EFBIG);
    ASSERT_EQ(ioctl(blkcmd_get_bytes, user.at(0)), 0);
    EXPECT_EQ(read<u64>(), 1ull << 41);
    // The helper is tied to the fixture's disk, so this second disk is called directly. The user
    // window is shared by both.
    blk_ioctl_disk big(16384, 4096);
    ASSERT_EQ(blkdev_ioctl(&big.whole, rw, blkcmd_get_logical_block_size, user.at(0)), 0);
    EXPECT_EQ(read<u32>(), 4096u);
}

TEST_F(BlkIoctl, ReadOnlyFlag)
{
    int one = 1;
    memcpy(user.base, &one, 4);
    seam_capable = false;
    EXPECT_EQ(ioctl(blkcmd_set_ro, user.at(0)), -EACCES);
    // The refused call must not have changed the flag before it looked at the capability.
    EXPECT_EQ(d.disk.whole_part.policy, 0);
    seam_capable = true;
    EXPECT_EQ(ioctl(blkcmd_set_ro, user.fault()), -EFAULT);
    ASSERT_EQ(ioctl(blkcmd_set_ro, user.at(0)), 0);
    // Answered at offset 8, away from the 1 written at offset 0, so the input cannot be mistaken
    // for the result.
    ASSERT_EQ(ioctl(blkcmd_get_ro, user.at(8)), 0);
    EXPECT_EQ(read<int>(8), 1);
    // The partition keeps its own flag.
    ASSERT_EQ(ioctl(blkcmd_get_ro, user.at(8), rw, &d.part1), 0);
    EXPECT_EQ(read<int>(8), 0);
    EXPECT_EQ(ioctl(blkcmd_get_ro, user.fault()), -EFAULT);
    // The driver was asked first and declined.
    EXPECT_GT(d.driver_calls, 0);
}

TEST_F(BlkIoctl, ReadAhead)
{
    // A null pointer gives -EINVAL here, while other unreadable addresses give -EFAULT.
    EXPECT_EQ(ioctl(blkcmd_get_readahead, 0), -EINVAL);
    seam_capable = false;
    EXPECT_EQ(ioctl(blkcmd_set_readahead, 1024), -EACCES);
    seam_capable = true;
    ASSERT_EQ(ioctl(blkcmd_set_readahead, 1024), 0);
    // The argument counts 512-byte sectors and is stored in pages: with 4096-byte pages, 1024
    // sectors become 128 pages. The getter converts back to 1024.
    EXPECT_EQ(d.bdi.readahead_pages, 1024u * 512 / PAGE_SIZE);
    ASSERT_EQ(ioctl(blkcmd_get_fs_readahead, user.at(0)), 0);
    EXPECT_EQ(read<u32>(), 1024u);
}

TEST_F(BlkIoctl, Geometry)
{
    EXPECT_EQ(ioctl(blkcmd_get_geometry, 0), -EINVAL);
    // Asked through the partition, the answer mixes two views: 128 cylinders of 4 heads and 32
    // sectors make 16384, the whole disk, while start is the partition's own 2048.
    ASSERT_EQ(ioctl(blkcmd_get_geometry, user.at(8), rw, &d.part1), 0);
    hd_geometry g = read<hd_geometry>(8);
    EXPECT_EQ(g.heads, 4);
    EXPECT_EQ(g.sectors, 32);
    EXPECT_EQ(g.cylinders, 128);
    EXPECT_EQ(g.start, 2048u);
    EXPECT_TRUE(untouched_outside(8, sizeof(hd_geometry)));
    EXPECT_EQ(ioctl(blkcmd_get_geometry, user.fault()), -EFAULT);
    // With an empty operations table there is no driver to give a geometry, which turns the answer
    // into -ENOTTY.
    d.ops = {};
    EXPECT_EQ(ioctl(blkcmd_get_geometry, user.at(8)), -ENOTTY);
}

TEST_F(BlkIoctl, PartitionRequests)
{
    // The rows run in order on one table and build on each other. Partition 1 holds sectors 2048
    // to 4095. Partition 2 is added at 4096 with 1024 sectors, grown to 4096 sectors, which ends
    // it before 8192, and then deleted, so the second delete finds nothing. Growing partition 1 to
    // 4096 sectors would reach 6143 and run into partition 2.
    struct row {
        int op, pno;
        s64 start, length;
        int want;
    } rows[] = {
        {blkpg_add_partition, 0, 0, 4096, -EINVAL},          // number 0
        {blkpg_add_partition, 2, 0, 0, -EINVAL},             // no length
        {blkpg_add_partition, 2, -512, 4096, -EINVAL},       // negative start
        {blkpg_add_partition, 2, 100, 4096, -EINVAL},        // unaligned start
        {blkpg_add_partition, 2, 0x7fffffffffffff00ll, 0x200, -EINVAL}, // wraps
        {blkpg_add_partition, 2, 2048 * 512, 512, -EBUSY},   // inside p1
        {blkpg_add_partition, 1, 8192ll * 512, 512, -EBUSY}, // number taken
        {blkpg_add_partition, 2, 4096ll * 512, 1024 * 512, 0}, // touches p1's end
        {blkpg_add_partition, 9, 0, 4096, -EINVAL},          // bad op below
        {blkpg_resize_partition, 2, 4097ll * 512, 512, -EINVAL}, // other start
        {blkpg_resize_partition, 2, 4096ll * 512, 4096ll * 512, 0},
        {blkpg_resize_partition, 1, 2048ll * 512, 4096ll * 512, -EBUSY}, // into p2
        {blkpg_resize_partition, 5, 0, 512, -ENXIO},
        {blkpg_del_partition, 5, 0, 0, -ENXIO},
        {blkpg_del_partition, 2, 0, 0, 0},
        {blkpg_del_partition, 2, 0, 0, -ENXIO},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.op << " p" << r.pno << " " << r.start << "+" << r.length);
        // Number 9 is a marker and is not sent. That row goes out as operation 7 for partition 3
        // with an aligned range in free space, so the operation is the one thing left to refuse.
        const int op = r.pno == 9 ? 7 : r.op;
        EXPECT_EQ(blkpg(op, r.pno == 9 ? 3 : r.pno, r.start, r.length), r.want);
        if (r.op == blkpg_resize_partition && r.want == 0) {
            // A missing partition stops the test here, before the next lines read through the
            // pointer.
            ASSERT_NE(d.table()->part[2], nullptr);
            EXPECT_EQ(d.table()->part[2]->start_sect, 4096u);
            EXPECT_EQ(d.table()->part[2]->nr_sects, 4096u);
        }
    }
    // The refused resize must have left partition 1 at its old length.
    EXPECT_EQ(d.table()->part[1]->nr_sects, 2048u);
    EXPECT_EQ(d.table()->part[2], nullptr);
}

TEST_F(BlkIoctl, PartitionRequestRefusals)
{
    // Only on the whole disk, by an administrator, with records that read.
    EXPECT_EQ(blkpg(blkpg_add_partition, 3, 8192ll * 512, 512, &d.part1), -EINVAL);
    seam_capable = false;
    EXPECT_EQ(blkpg(blkpg_add_partition, 3, 8192ll * 512, 512), -EACCES);
    seam_capable = true;
    EXPECT_EQ(ioctl(blkcmd_partition, user.fault()), -EFAULT);
    // The outer record reads well and the pointer inside it faults, which reaches the second copy
    // from user memory.
    blkpg_ioctl_arg a{blkpg_add_partition, 0, 152, (u32)user.fault()};
    memcpy(user.base, &a, sizeof(a));
    EXPECT_EQ(ioctl(blkcmd_partition, user.at(0)), -EFAULT);
    // An open partition stays.
    d.seam.open_parts = 1u << 1;
    // open_parts has bit 1 set, and partition 1 is reported as busy.
    EXPECT_EQ(blkpg(blkpg_del_partition, 1, 0, 0), -EBUSY);
    EXPECT_NE(d.table()->part[1], nullptr);
    // On a 4096-byte disk starts and lengths go by 4096 bytes.
    blk_ioctl_disk big(16384, 4096);
    blkpg_partition p{};
    // 512 is a multiple of the usual sector but not of this disk's 4096-byte block. Further down,
    // 8192 * 512 is a multiple of both and is taken.
    p.start = 512;
    p.length = 4096;
    p.pno = 2;
    memcpy(user.base + 64, &p, sizeof(p));
    blkpg_ioctl_arg b{blkpg_add_partition, 0, 152, (u32)user.at(64)};
    memcpy(user.base, &b, sizeof(b));
    EXPECT_EQ(blkdev_ioctl(&big.whole, rw, blkcmd_partition, user.at(0)), -EINVAL);
    p.start = 8192ll * 512;
    memcpy(user.base + 64, &p, sizeof(p));
    EXPECT_EQ(blkdev_ioctl(&big.whole, rw, blkcmd_partition, user.at(0)), 0);
    EXPECT_EQ(big.table()->part[2]->start_sect, 8192u);
    // The table counts 512-byte sectors whatever the block size, so 4096 bytes are 8.
    EXPECT_EQ(big.table()->part[2]->nr_sects, 8u);
}

TEST_F(BlkIoctl, Rescan)
{
    EXPECT_EQ(ioctl(blkcmd_rescan_parts, 0, rw, &d.part1), -EINVAL);
    // A non-zero count of open partitions blocks the rescan, since rereading the table would pull
    // them from under their users.
    d.whole.bd_part_count = 1;
    EXPECT_EQ(ioctl(blkcmd_rescan_parts, 0), -EBUSY);
    d.whole.bd_part_count = 0;
    seam_capable = false;
    EXPECT_EQ(ioctl(blkcmd_rescan_parts, 0), -EACCES);
    seam_capable = true;
    ASSERT_EQ(ioctl(blkcmd_rescan_parts, 0), 0);
    // One open in total: the refused calls before must not have opened the device.
    EXPECT_EQ(d.seam.opens, 1);
    // With a single minor the disk has no room for partitions, and the request is refused without
    // another open.
    d.disk.minors = 1;
    EXPECT_EQ(ioctl(blkcmd_rescan_parts, 0), -EINVAL);
    EXPECT_EQ(d.seam.opens, 1);
}

TEST_F(BlkIoctl, DiscardAndZeroout)
{
    blk_range r{4096, 4096};
    memcpy(user.base, &r, sizeof(r));
    // A read-only open is refused before the queue is looked at.
    EXPECT_EQ(ioctl(blkcmd_discard, user.at(0), FMODE_READ), -EBADF);
    EXPECT_EQ(ioctl(blkcmd_zero_out, user.at(0), FMODE_READ), -EBADF);
    EXPECT_EQ(ioctl(blkcmd_discard, user.at(0)), -EOPNOTSUPP);
    // Until this flag is set, discard stops at -EOPNOTSUPP, and the range rows below would not be
    // reached.
    blk_queue_flag_set(qflag_discard, &d.q);
    struct row {
        u64 start, len;
        int want;
    } rows[] = {
        {100, 512, -EINVAL},
        {0, 100, -EINVAL},
        {(16384ull << 9) - 512, 1024, -EINVAL}, // past the last byte
        {~0ull & ~511ull, 1024, -EINVAL},       // wraps
    };
    // Both commands share these range rules. The disk ends at byte 8388608, and 8388096 + 1024
    // passes it by 512. In the last row, 2^64 - 512 + 1024 wraps to 512, which would look inside
    // if the sum alone were compared.
    for (const row &w : rows) {
        SCOPED_TRACE(w.start);
        blk_range b{w.start, w.len};
        memcpy(user.base, &b, sizeof(b));
        EXPECT_EQ(ioctl(blkcmd_discard, user.at(0)), w.want);
        EXPECT_EQ(ioctl(blkcmd_zero_out, user.at(0)), w.want);
    }
    blk_range z{4096, 0};
    memcpy(user.base, &z, sizeof(z));
    EXPECT_EQ(ioctl(blkcmd_zero_out, user.at(0)), -EINVAL);
    EXPECT_EQ(ioctl(blkcmd_zero_out, user.fault()), -EFAULT);
    EXPECT_EQ(ioctl(blkcmd_discard, user.fault()), -EFAULT);
    // No refused range may have dropped cached pages, because dirty data would be lost for a
    // request that does nothing.
    EXPECT_EQ(d.seam.truncates, 0);
    // A range that passes drops the cached pages, then a read-only
    // partition refuses the write before any bio.
    d.pool[1].policy = 1;
    blk_range ok{0, 4096};
    memcpy(user.base, &ok, sizeof(ok));
    EXPECT_EQ(ioctl(blkcmd_zero_out, user.at(0), rw, &d.part1), -EPERM);
    EXPECT_EQ(d.seam.truncates, 1);
    // The last sector of the disk is inside.
    d.disk.whole_part.policy = 1;
    // Starts at 8388096 and ends exactly at 8388608, so the end is compared as inclusive of the
    // disk's size.
    blk_range last{(16384ull << 9) - 512, 512};
    memcpy(user.base, &last, sizeof(last));
    EXPECT_EQ(ioctl(blkcmd_zero_out, user.at(0)), -EPERM);
    EXPECT_EQ(ioctl(blkcmd_discard, user.at(0)), -EPERM);
    // One truncation from the partition and one from each of the two calls on the whole disk.
    EXPECT_EQ(d.seam.truncates, 3);
}

TEST_F(BlkIoctl, BlockSize)
{
    int n = 1024;
    memcpy(user.base, &n, 4);
    ASSERT_EQ(ioctl(blkcmd_set_block_size, user.at(0)), 0);
    ASSERT_EQ(ioctl(blkcmd_get_block_size, user.at(8)), 0);
    EXPECT_EQ(read<u32>(8), 1024u);
    // Not a power of two, so it cannot be stored as a shift. The size 2048 further down is kept as
    // i_blkbits 11.
    n = 1000;
    memcpy(user.base, &n, 4);
    EXPECT_EQ(ioctl(blkcmd_set_block_size, user.at(0)), -EINVAL);
    EXPECT_EQ(ioctl(blkcmd_set_block_size, 0), -EINVAL);
    // Claimed by someone else: the exclusive open fails.
    n = 2048;
    memcpy(user.base, &n, 4);
    d.seam.claimed = true;
    EXPECT_EQ(ioctl(blkcmd_set_block_size, user.at(0)), -EBUSY);
    // The exclusive mode says that the caller already holds the claim, so no second claim is
    // attempted and the size is changed.
    EXPECT_EQ(ioctl(blkcmd_set_block_size, user.at(0), rw | FMODE_EXCL), 0);
    EXPECT_EQ(d.whole_inode.i_blkbits, 11);
}

TEST_F(BlkIoctl, ReservationsAndTheRest)
{
    // Reservations need the capability, then a driver that has them.
    seam_capable = false;
    EXPECT_EQ(ioctl(blkcmd_pr_register, user.at(0)), -EPERM);
    EXPECT_EQ(ioctl(blkcmd_pr_clear, user.at(0)), -EPERM);
    seam_capable = true;
    // With the capability given, the error changes from -EPERM to -EOPNOTSUPP, which shows that
    // the privilege is tested before the driver's support.
    for (unsigned c : {blkcmd_pr_register, blkcmd_pr_reserve, blkcmd_pr_release, blkcmd_pr_preempt,
                       blkcmd_pr_preempt_abort, blkcmd_pr_clear})
        EXPECT_EQ(ioctl(c, user.at(0)), -EOPNOTSUPP) << c;
    EXPECT_EQ(ioctl(blkcmd_zone_report, user.at(0)), -ENOTTY);
    EXPECT_EQ(ioctl(blkcmd_trace_setup, user.at(0)), -ENOTTY);
    // Unknown commands reach the driver: its own answer, or -ENOTTY.
    const int before = d.driver_calls;
    // The driver's 7 comes back unchanged, although it is neither zero nor an error.
    EXPECT_EQ(ioctl(0x20001266, 0), 7);
    EXPECT_EQ(ioctl(0x12345678, 0), -ENOTTY);
    // Counted from the snapshot, so each of the two unknown commands reached the driver exactly
    // once.
    EXPECT_EQ(d.driver_calls, before + 2);
    d.ops = {};
    EXPECT_EQ(ioctl(0x20001266, 0), -ENOTTY);
    EXPECT_TRUE(untouched_outside(0, 0));
}

} // namespace
