// Allocated-byte accounting of inodes and the generic status filler.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/file_stat.h>

namespace {

// The steps share one inode, so each row starts from the totals the previous row left. After three
// additions the total is 1624 = 3 * 512 + 88; taking 100 from a remainder of 88 borrows a block
// and leaves 2 * 512 + 500.
TEST(InodeBytes, remainders_carry_and_borrow_whole_blocks)
{
    inode in{};
    struct {
        bool add;
        loff_t bytes;
        u64 blocks;
        unsigned rem;
    } const steps[] = {
        {true, 300, 0, 300}, {true, 300, 1, 88}, {true, 1024, 3, 88},
        {false, 100, 2, 500}, {false, 500, 2, 0}, {false, 512, 1, 0}, {false, 100, 0, 412},
    };
    for (const auto &s : steps) {
        if (s.add)
            inode_add_bytes(&in, s.bytes);
        else
            inode_sub_bytes(&in, s.bytes);
        EXPECT_EQ(in.i_blocks, s.blocks) << s.bytes;
        EXPECT_EQ(in.i_bytes, s.rem) << s.bytes;
        // The getter must join both fields back into the same total.
        EXPECT_EQ(inode_get_bytes(&in), (loff_t)s.blocks * 512 + s.rem);
    }
    // Setting replaces the 412 bytes left by the steps: 1025 = 2 * 512 + 1.
    inode_set_bytes(&in, 1025);
    EXPECT_EQ(in.i_blocks, 2u);
    EXPECT_EQ(in.i_bytes, 1u);
}

TEST(GetAttr, generic_filler_and_the_masks_around_it)
{
    super_block sb{};
    sb.s_dev = (8u << 20) | 3;
    inode in{};
    in.i_sb = &sb;
    in.i_ino = 77;
    in.i_mode = S_IFREG | 0600;
    in.i_nlink = 2;
    in.i_size = 1234;
    in.i_blkbits = 12;
    in.i_blocks = 8;
    in.i_mtime.tv_sec = 99;
    in.i_mtime.tv_nsec = 5;
    // An operations table with no entries leaves vfs_getattr to use the generic filler.
    const inode_operations none = {};
    in.i_op = &none;
    dentry d{};
    d.d_inode = &in;
    path p = {nullptr, &d};
    stat_record st;
    // A stale number is planted so that the 77 expected below proves the field was overwritten.
    st.ino = 1;
    ASSERT_EQ(vfs_getattr(&p, &st, 0, 0x6000 | 0x100), 0);
    EXPECT_EQ(st.result_mask, statx_basic_stats);
    EXPECT_EQ(st.attributes_mask, statx_attr_automount | statx_attr_dax);
    EXPECT_EQ(st.dev, sb.s_dev);
    EXPECT_EQ(st.ino, 77u);
    // The block size is derived from i_blkbits: 1 << 12 = 4096.
    EXPECT_EQ(st.blksize, 4096u);
    EXPECT_EQ(st.blocks, 8u);
    EXPECT_EQ(st.mtime.sec, 99);
    EXPECT_EQ(st.mtime.nsec, 5u);
    EXPECT_EQ(st.btime.sec, 0);
    // With this flag on the superblock, the second call must drop the atime bit from the result
    // mask and keep the other basic bits.
    sb.s_flags |= SB_NOATIME;
    ASSERT_EQ(vfs_getattr(&p, &st, 0, 0), 0);
    EXPECT_EQ(st.result_mask, statx_basic_stats & ~statx_atime);
}

} // namespace
