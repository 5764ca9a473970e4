// "tplink-fw": the vendor header cut into "kernel" and "rootfs", the search
// for a root the header misplaces, and headers that lie.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include "mtd/mtd_images.h"

namespace {

using namespace mtdtest;

struct fw_part : ram_mtd {
    explicit fw_part(const std::vector<u8> &img, u64 size = 8 << 20) : ram_mtd(nor(size, 0x10000), "firmware")
    {
        std::copy(img.begin(), img.begin() + (long)std::min<size_t>(img.size(), size), data.begin());
    }
};

TEST(mtdsplit_tplink, version_headers_give_kernel_and_rootfs)
{
    const std::vector<u8> &root = mtdimg::squashfs();
    for (int version : {1, 2, 3}) {
        fw_part fw(mtdimg::firmware(root, "--version " + std::to_string(version)));
        const mtd_partition_rec *parts = nullptr;
        ASSERT_EQ(split_parse_tplink(&fw.mtd, &parts, nullptr), 2) << version;
        EXPECT_STREQ(parts[0].name, "kernel");
        EXPECT_EQ(parts[0].offset, 0u);
        EXPECT_EQ(parts[0].size, 0x20000u) << "header and padded kernel run up to the root";
        EXPECT_STREQ(parts[1].name, "rootfs");
        EXPECT_EQ(parts[1].offset, 0x20000u);
        EXPECT_EQ(parts[1].size, (8u << 20) - 0x20000);
        mtd_parser_free_parts(parts, 2);
    }
}

TEST(mtdsplit_tplink, a_misplaced_root_is_searched_from_512_kib)
{
    const std::vector<u8> &root = mtdimg::squashfs();
    // The root sits at 0xa0000, the header says 0x20000 (inside the kernel).
    fw_part fw(mtdimg::firmware(root, "--root-offset 0xa0000"));
    // Point the header back into the kernel blob: 0x00020000.
    fw.data[136] = 0;
    fw.data[137] = 0x02;
    fw.data[138] = 0;
    fw.data[139] = 0;
    const mtd_partition_rec *parts = nullptr;
    ASSERT_EQ(split_parse_tplink(&fw.mtd, &parts, nullptr), 2);
    EXPECT_EQ(parts[1].offset, 0xa0000u);
    mtd_parser_free_parts(parts, 2);
    // No root anywhere: no split.
    std::fill(fw.data.begin() + 0xa0000, fw.data.begin() + 0xa0004, 0);
    EXPECT_EQ(split_parse_tplink(&fw.mtd, &parts, nullptr), -ENODEV);
}

TEST(mtdsplit_tplink, lying_and_short_headers_are_refused)
{
    const std::vector<u8> &root = mtdimg::squashfs();
    struct row {
        const char *args;
        u64 size;
        int want;
    } rows[] = {
        {"--version 4", 8 << 20, -EINVAL},
        {"--version 0", 8 << 20, -EINVAL},
        {"--kernel-offset 0x400", 8 << 20, -EINVAL},
        {"--version 2 --kernel-offset 0", 8 << 20, -EINVAL},
        {"--kernel-length 0x800000", 8 << 20, -EINVAL}, // longer than the partition
        {"--root-offset 0x900000", 8 << 20, -ENODEV},   // past the end, nothing found
        {"", 0x100, -EINVAL},                             // a partition shorter than the header
    };
    for (const row &r : rows) {
        fw_part fw(mtdimg::firmware(root, r.args), r.size);
        const mtd_partition_rec *parts = nullptr;
        EXPECT_EQ(split_parse_tplink(&fw.mtd, &parts, nullptr), r.want) << r.args;
    }
}

TEST(mtdsplit_tplink, a_firmware_partition_without_a_compatible_is_split_by_its_name)
{
    ready();
    const std::vector<u8> &root = mtdimg::squashfs();
    const std::vector<u8> img = mtdimg::firmware(root, "");
    ram_mtd chip(nor(16 << 20, 0x10000), "fw-chip");
    std::copy(img.begin(), img.end(), chip.data.begin() + 0x40000);
    const bool was_done = rootfs_split_done;
    rootfs_split_done = false;
    // Without a tree node the name alone asks for the firmware splitters.
    const mtd_partition_rec parts[] = {{"u-boot", nullptr, 0x40000, 0, 0, 0, nullptr},
                                       {"firmware", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr}};
    seam_log_clear();
    registered r(&chip.mtd, parts, 2);
    ASSERT_EQ(r.err, 0);
    EXPECT_TRUE(logged("2 tplink-fw partitions found on MTD device firmware"));
    EXPECT_TRUE(logged("1 squashfs-split partitions found on MTD device rootfs"));
    EXPECT_EQ(names(), (std::vector<std::string>{"0:u-boot", "1:firmware", "2:kernel", "3:rootfs", "4:rootfs_data"}));
    EXPECT_EQ(by_name("rootfs")->part_offset, 0x60000u) << "siblings of firmware, at chip offsets";
    EXPECT_EQ(by_name("kernel")->parent, &chip.mtd);
    rootfs_split_done = was_done;
}

} // namespace
