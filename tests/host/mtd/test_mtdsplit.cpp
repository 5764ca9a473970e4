// What the splitters share: root kinds by their first word, the squashfs
// length checks with their alerts, and the search on erase-block starts.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include "mtd/mtd_images.h"

namespace {

using namespace mtdtest;

// Checks the helpers that recognise a root image and measure it, on chips that are never
// registered, as the helpers need only the MTD record. The tests write straight into the chip's
// memory and then let a helper read it back through that record. Kind words are written high byte
// first with put_be32 and the squashfs length low byte first with put_le32, so mixing the two up
// would test a different image.
void put_be32(ram_mtd &m, size_t at, u32 v)
{
    for (int i = 0; i < 4; i++)
        m.data[at + i] = (u8)(v >> (24 - 8 * i));
}

void put_le32(ram_mtd &m, size_t at, u32 v)
{
    // The low byte goes first: 0x20000 is stored as 00 00 02 00.
    for (int i = 0; i < 4; i++)
        m.data[at + i] = (u8)(v >> (8 * i));
}

TEST(mtdsplit, root_kinds_by_their_first_word)
{
    ram_mtd m(nor(1 << 20, 0x10000), "kinds");
    struct row {
        u32 word;
        int err;
        rootfs_magic_kind kind;
    } rows[] = {
        {0x68737173, 0, rootfs_magic_squashfs},
        {0x19852003, 0, rootfs_magic_jffs2},
        {0x55424923, 0, rootfs_magic_ubi},
        {0x73717368, -EINVAL, rootfs_magic_unknown}, // squashfs read the wrong way round
        {0xffffffff, -EINVAL, rootfs_magic_unknown},
    };
    for (const row &r : rows) {
        put_be32(m, 0x100, r.word);
        // Reset for each row, or a refused word would still show the kind found in the row before.
        rootfs_magic_kind k = rootfs_magic_unknown;
        EXPECT_EQ(mtd_check_rootfs_magic(&m.mtd, 0x100, &k), r.err) << std::hex << r.word;
        EXPECT_EQ(k, r.kind) << std::hex << r.word;
    }
    // The kind pointer may be null when only the answer matters. The last row's unknown word is
    // still in place here.
    EXPECT_EQ(mtd_check_rootfs_magic(&m.mtd, 0x100, nullptr), -EINVAL);
    m.read_error = -EUCLEAN;
    EXPECT_EQ(mtd_check_rootfs_magic(&m.mtd, 0x100, nullptr), -EUCLEAN) << "a worn read is an answer too";
    m.read_error = 0;
    // Only two of the word's four bytes are left on the chip.
    EXPECT_EQ(mtd_check_rootfs_magic(&m.mtd, (1 << 20) - 2, nullptr), -EINVAL) << "past the end";
}

TEST(mtdsplit, squashfs_length_from_a_real_image_and_from_damaged_heads)
{
    const std::vector<u8> &img = mtdimg::squashfs();
    ASSERT_GT(img.size(), 96u);
    ram_mtd m(nor(1 << 20, 0x10000), "sqfs");
    std::copy(img.begin(), img.end(), m.data.begin() + 0x10000);
    size_t len = 0;
    ASSERT_EQ(mtd_get_squashfs_len(&m.mtd, 0x10000, &len), 0);
    // The superblock stores the bytes used at offset 40, low byte first. The lower four bytes are
    // enough for a small image.
    const size_t used = img[40] | img[41] << 8 | img[42] << 16 | (size_t)img[43] << 24;
    EXPECT_EQ(len, used);
    EXPECT_LT(len, img.size()) << "mksquashfs pads the file: bytes used, not the file's length";

    seam_log_clear();
    EXPECT_EQ(mtd_get_squashfs_len(&m.mtd, 0, &len), -EINVAL);
    EXPECT_TRUE(logged("mtdsplit: no squashfs found in \"sqfs\""));
    put_le32(m, 0x10000 + 40, 0);
    EXPECT_EQ(mtd_get_squashfs_len(&m.mtd, 0x10000, &len), -ENODEV);
    EXPECT_TRUE(logged("mtdsplit: squashfs is empty in \"sqfs\""));
    // From 0x10000 to the end there are 0xf0000 bytes, so this length is one byte too long and the
    // next one fits exactly.
    put_le32(m, 0x10000 + 40, (1 << 20) - 0x10000 + 1);
    EXPECT_EQ(mtd_get_squashfs_len(&m.mtd, 0x10000, &len), -EINVAL);
    EXPECT_TRUE(logged("mtdsplit: squashfs has invalid size in \"sqfs\""));
    put_le32(m, 0x10000 + 40, (1 << 20) - 0x10000);
    EXPECT_EQ(mtd_get_squashfs_len(&m.mtd, 0x10000, &len), 0) << "up to the very end";
    // Only 40 bytes remain here, fewer than the 96 of a superblock, so the read itself fails.
    EXPECT_EQ(mtd_get_squashfs_len(&m.mtd, (1 << 20) - 40, &len), -EIO);
    EXPECT_TRUE(logged("mtdsplit: error occured while reading from \"sqfs\""));
}

TEST(mtdsplit, the_search_tries_the_start_then_every_later_block)
{
    ram_mtd m(nor(1 << 20, 0x10000), "search");
    size_t at = 0;
    rootfs_magic_kind k = rootfs_magic_unknown;
    EXPECT_EQ(mtd_find_rootfs_from(&m.mtd, 0x1234, 1 << 20, &at, &k), -ENODEV);
    put_be32(m, 0x1234, 0x55424923);
    ASSERT_EQ(mtd_find_rootfs_from(&m.mtd, 0x1234, 1 << 20, &at, &k), 0);
    EXPECT_EQ(at, 0x1234u) << "the start itself first";
    put_be32(m, 0x30000, 0x19852003);
    // Starting one byte later skips the word at 0x1234. The search then tries 0x10000, 0x20000 and
    // 0x30000, where the jffs2 word is.
    ASSERT_EQ(mtd_find_rootfs_from(&m.mtd, 0x1235, 1 << 20, &at, &k), 0);
    EXPECT_EQ(at, 0x30000u) << "then block starts";
    EXPECT_EQ(k, rootfs_magic_jffs2);
    // The limit is exclusive, so a root starting exactly on it is not found.
    EXPECT_EQ(mtd_find_rootfs_from(&m.mtd, 0x1235, 0x30000, &at, &k), -ENODEV) << "below the limit only";
}

} // namespace
