// "squashfs-split": "rootfs_data" from the first chip erase block after the
// image to the end of the root partition, made beside it.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include "mtd/mtd_images.h"

namespace {

using namespace mtdtest;

// Follows the split of a squashfs root twice: through a full chip registration, where registering
// "rootfs" runs the splitter and adds "rootfs_data", and by calling the parser directly on a
// hand-made header. The first way works in chip offsets, the second in offsets from the start of
// the device parsed. rootfs_split_done is global and allows one split, so the first test clears it
// and later puts the old value back.
TEST(mtdsplit_squashfs, rootfs_data_starts_on_the_next_block_of_the_chip)
{
    ready();
    const std::vector<u8> &img = mtdimg::squashfs();
    ASSERT_NE(img.size() % 0x10000, 0u) << "the fixture must end part-way into a block";
    ram_mtd chip(nor(8 << 20, 0x10000), "split-chip");
    std::copy(img.begin(), img.end(), chip.data.begin() + 0x200000);
    const bool was_done = rootfs_split_done;
    rootfs_split_done = false;
    const mtd_partition_rec parts[] = {{"boot", nullptr, 0x200000, 0, 0, 0, nullptr},
                                       {"rootfs", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr}};
    seam_log_clear();
    registered r(&chip.mtd, parts, 2);
    ASSERT_EQ(r.err, 0);
    EXPECT_TRUE(rootfs_split_done);
    EXPECT_TRUE(logged("1 squashfs-split partitions found on MTD device rootfs"));
    mtd_device *data = by_name("rootfs_data");
    ASSERT_NE(data, nullptr);
    // Adding 0xffff and clearing the low 16 bits rounds the image's end up to the next 0x10000
    // block.
    const u64 end = (0x200000 + img.size() + 0xffff) & ~0xffffull;
    EXPECT_EQ(data->part_offset, end) << "a sibling of rootfs, on the chip";
    EXPECT_EQ(data->parent, &chip.mtd);
    EXPECT_EQ(data->size, (8u << 20) - end);
    EXPECT_TRUE(data->flags & mtd_flag_writable);
    EXPECT_EQ(names(), (std::vector<std::string>{"0:boot", "1:rootfs", "2:rootfs_data"}));

    // The one split is done: a second root partition stays whole.
    ASSERT_EQ(mtd_add_partition(&chip.mtd, "rootfs", 0x200000, 0x200000), 0);
    EXPECT_EQ(names().size(), 4u);
    rootfs_split_done = was_done;
}

TEST(mtdsplit_squashfs, an_image_of_whole_blocks_leaves_no_gap_and_a_bad_head_no_split)
{
    ready();
    ram_mtd m(nor(4 << 20, 0x10000), "whole");
    const u8 head[48] = {0x68, 0x73, 0x71, 0x73};
    std::copy(head, head + 48, m.data.begin());
    m.data[40] = 0x00;
    m.data[41] = 0x00;
    // Bytes 40 to 42 read 0x020000, exactly two blocks, so rounding up adds nothing and the data
    // starts right at 0x20000.
    m.data[42] = 0x02; // 0x20000 bytes used
    const mtd_partition_rec *parts = nullptr;
    ASSERT_EQ(split_parse_squashfs(&m.mtd, &parts, nullptr), 1);
    EXPECT_STREQ(parts[0].name, "rootfs_data");
    EXPECT_EQ(parts[0].offset, 0x20000u);
    EXPECT_EQ(parts[0].size, (4u << 20) - 0x20000);
    // The caller owns the table after a successful parse and has to release it.
    mtd_parser_free_parts(parts, 1);
    m.data[42] = 0;
    seam_log_clear();
    EXPECT_EQ(split_parse_squashfs(&m.mtd, &parts, nullptr), -ENODEV);
    EXPECT_TRUE(logged("mtdsplit: squashfs is empty in \"whole\""));
}

} // namespace
