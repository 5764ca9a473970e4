// The generic block extent walk over a fake block map: merged runs, holes,
// the last flag, ranges shorter than the file, a full array and errors.
#include <gtest/gtest.h>
#include <cerrno>
#include <vector>
#include "seam/host_names.h"
#include <morvu/buffer_head.h>
#include <morvu/fs.h>
#include <morvu/ioctl.h>
#include <morvu/rwsem.h>

namespace {

constexpr unsigned bits = 10; // 1 KB blocks
constexpr u64 K = 1024;
constexpr u32 merged = 0x1000, last = 0x1;

struct run {
    u64 first, count, device;
};

// File blocks 0-2 at device 100, 3-4 at 200 (reported as a run of their
// own though adjacent), a hole at 5-6, 7-9 at 300; the file is 10 KB.
const run file_runs[] = {{0, 3, 100}, {3, 2, 200}, {7, 3, 300}};

struct extent {
    u64 logical, physical, length, reserved64[2];
    u32 flags, reserved[3];
};
static_assert(sizeof(extent) == 56);

struct Fiemap : ::testing::Test {
    super_block sb{};
    inode in{};
    extent out[8]{};
    fiemap_extent_info info{};
    static inline std::vector<std::pair<u64, u32>> asked; // (block, size wanted)
    static inline int fail_at = -1;
    static inline bool no_blocks = false;

    void SetUp() override
    {
        sb.s_maxbytes = 0x7fffffffffffffffll;
        in.i_sb = &sb;
        in.i_blkbits = bits;
        in.i_size = 10 * K;
        init_rwsem(&in.i_rwsem);
        asked.clear();
        fail_at = -1;
        no_blocks = false;
        use_array(8);
    }
    void use_array(u32 n) { info = {0, 0, n, reinterpret_cast<u8 __user *>(out)}; }

    // Maps at most the bytes asked for, never past the end of a run.
    static int get_block(inode *, u64 block, buffer_head *bh, int create)
    {
        EXPECT_EQ(create, 0);
        asked.emplace_back(block, bh->b_size);
        if ((int)block == fail_at)
            return -EIO;
        for (const run &r : file_runs) {
            if (no_blocks)
                break;
            if (block < r.first || block >= r.first + r.count)
                continue;
            const u64 want = bh->b_size >> bits ? bh->b_size >> bits : 1;
            const u64 avail = r.first + r.count - block;
            bh->b_state |= 1u << bh_mapped;
            bh->b_blocknr = r.device + (block - r.first);
            bh->b_size = (u32)((want < avail ? want : avail) << bits);
            return 0;
        }
        return 0;
    }
    int walk(u64 start, u64 len) { return generic_block_fiemap(&in, &info, start, len, get_block); }
    void expect_extent(unsigned i, u64 logical, u64 physical, u64 length, u32 flags)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].logical, logical);
        EXPECT_EQ(out[i].physical, physical);
        EXPECT_EQ(out[i].length, length);
        EXPECT_EQ(out[i].flags, flags);
    }
};

TEST_F(Fiemap, whole_file_reports_each_run_and_marks_the_last)
{
    ASSERT_EQ(walk(0, ~0ull), 0);
    ASSERT_EQ(info.fi_extents_mapped, 3u);
    expect_extent(0, 0, 100 * K, 3 * K, merged);
    expect_extent(1, 3 * K, 200 * K, 2 * K, merged);
    expect_extent(2, 7 * K, 300 * K, 3 * K, merged | last);
    // Each ask is for the bytes left of the (whole-file) range.
    EXPECT_EQ(asked.front(), (std::pair<u64, u32>(0, 10 * K)));
    EXPECT_EQ(asked[1], (std::pair<u64, u32>(3, 7 * K)));
}

TEST_F(Fiemap, a_range_inside_the_file_stops_past_its_last_block)
{
    // Blocks 3-5: the run 3-4, then the hole ends the walk without "last".
    ASSERT_EQ(walk(3 * K + 10, 2 * K), 0);
    ASSERT_EQ(info.fi_extents_mapped, 1u);
    expect_extent(0, 3 * K, 200 * K, 2 * K, merged);

    // One byte: one block is asked for, and the mapped block after it ends
    // the walk with the pending extent.
    use_array(8);
    asked.clear();
    ASSERT_EQ(walk(0, 1), 0);
    ASSERT_EQ(info.fi_extents_mapped, 1u);
    expect_extent(0, 0, 100 * K, K, merged);
    EXPECT_EQ(asked.front().second, K);
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(Fiemap, a_range_in_a_hole_then_data_reports_the_data)
{
    ASSERT_EQ(walk(5 * K, 3 * K), 0); // blocks 5-7
    ASSERT_EQ(info.fi_extents_mapped, 1u);
    expect_extent(0, 7 * K, 300 * K, K, merged);
}

TEST_F(Fiemap, a_full_array_or_a_count_only_call_succeeds)
{
    use_array(1);
    ASSERT_EQ(walk(0, ~0ull), 0);
    EXPECT_EQ(info.fi_extents_mapped, 1u);
    expect_extent(0, 0, 100 * K, 3 * K, merged);
    EXPECT_EQ(out[1].length, 0u);

    use_array(0);
    ASSERT_EQ(walk(0, ~0ull), 0);
    EXPECT_EQ(info.fi_extents_mapped, 3u);
}

TEST_F(Fiemap, refusals_and_errors)
{
    EXPECT_EQ(walk(0, 0), -EINVAL);
    EXPECT_TRUE(asked.empty());

    info.fi_flags = 0x4 | 0x1;
    EXPECT_EQ(walk(0, K), -EBADR);
    EXPECT_EQ(info.fi_flags, 0x4u); // the unsupported bits are handed back
    EXPECT_TRUE(asked.empty());

    // A callback error ends the walk with what was reported so far kept.
    use_array(8);
    fail_at = 7;
    EXPECT_EQ(walk(0, ~0ull), -EIO);
    EXPECT_EQ(info.fi_extents_mapped, 2u);
    expect_extent(1, 3 * K, 200 * K, 2 * K, merged);
}

TEST_F(Fiemap, an_empty_file_has_no_extents)
{
    in.i_size = 0;
    no_blocks = true;
    ASSERT_EQ(walk(0, ~0ull), 0);
    EXPECT_EQ(info.fi_extents_mapped, 0u);
    EXPECT_EQ(asked.size(), 1u);
}

} // namespace
