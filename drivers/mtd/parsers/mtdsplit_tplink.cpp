// "tplink-fw": a firmware partition that starts with the vendor's 512-byte
// image header is cut into "kernel" (header and kernel data) and "rootfs".
#include <morvu/mtd/partitions.h>
#include <morvu/byteorder.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/slab.h>

namespace {

// Only the version word and the kernel and root fields are read.
struct tplink_fw_header {
    // The header mixes byte orders: this word is little-endian, while the offsets and lengths that
    // are read after it are big-endian.
    __le32 version;
    u8 unread0[112];
    __be32 v2_kernel_ofs;
    __be32 v2_kernel_len;
    __be32 v2_rootfs_ofs;
    __be32 v1_kernel_ofs;
    __be32 v1_kernel_len;
    __be32 v1_rootfs_ofs;
    u8 unread1[372];
};
// The struct is filled straight from flash bytes, so padding or a resized gap would shift the
// fields. The 4-byte version and 112 skipped bytes put v2_kernel_ofs at 116, and three 4-byte
// words later v1_kernel_ofs is at 128.
static_assert(sizeof(tplink_fw_header) == 512);
static_assert(__builtin_offsetof(tplink_fw_header, v2_kernel_ofs) == 116);
static_assert(__builtin_offsetof(tplink_fw_header, v1_kernel_ofs) == 128);
static_assert(__builtin_offsetof(tplink_fw_header, v1_rootfs_ofs) == 136);

constexpr u32 kernel_data_ofs = sizeof(tplink_fw_header);

constexpr of_match_entry tplink_fw_match[] = {
    {"", "", "tplink,firmware", nullptr},
    {},
};

} // namespace

int split_parse_tplink(mtd_device *mtd, const mtd_partition_rec **pparts, void *)
{
    tplink_fw_header hdr;
    size_t retlen = 0;
    const int err = mtd_read(mtd, 0, sizeof(hdr), &retlen, reinterpret_cast<u8 *>(&hdr));
    if (err)
        return err;
    // A short read that reports no error would leave the tail of hdr unset, so it counts as an I/O
    // failure.
    if (retlen != sizeof(hdr))
        return -EIO;
    u32 kernel_len, rootfs_ofs;
    switch (le32_to_cpu(hdr.version)) {
    case 1:
        // Kernel data has to start right behind the header, because kernel_size below is computed
        // as header plus kernel_len.
        if (be32_to_cpu(hdr.v1_kernel_ofs) != kernel_data_ofs)
            return -EINVAL;
        kernel_len = be32_to_cpu(hdr.v1_kernel_len);
        rootfs_ofs = be32_to_cpu(hdr.v1_rootfs_ofs);
        break;
    case 2:
    case 3:
        if (be32_to_cpu(hdr.v2_kernel_ofs) != kernel_data_ofs)
            return -EINVAL;
        kernel_len = be32_to_cpu(hdr.v2_kernel_len);
        rootfs_ofs = be32_to_cpu(hdr.v2_rootfs_ofs);
        break;
    default:
        return -EINVAL;
    }
    // The sum is done in 64 bits: in 32 bits a length of 0xFFFFFFFF would wrap to 511 and pass the
    // size check.
    const u64 kernel_size = (u64)kernel_data_ofs + kernel_len;
    if (kernel_size > mtd->size)
        return -EINVAL;
    size_t root = rootfs_ofs;
    // A non-zero result means the header's offset holds no root filesystem magic. The search from
    // 0x80000 to the device end then replaces root.
    if (mtd_check_rootfs_magic(mtd, root, nullptr)) {
        const int ret = mtd_find_rootfs_from(mtd, 0x80000, (size_t)mtd->size, &root, nullptr);
        if (ret)
            return ret;
    }
    auto *parts = static_cast<mtd_partition_rec *>(kcalloc(2, sizeof(mtd_partition_rec), GFP_KERNEL));
    if (!parts)
        return -ENOMEM;
    parts[0].name = "kernel";
    parts[0].offset = 0;
    parts[0].size = kernel_size;
    parts[1].name = "rootfs";
    parts[1].offset = root;
    parts[1].size = mtd->size - root;
    *pparts = parts;
    return 2;
}

constinit mtd_part_parser_rec split_tplink_parser = {
    .link = {nullptr, nullptr},
    .owner = nullptr,
    .name = "tplink-fw",
    .match_table = tplink_fw_match,
    .parse = split_parse_tplink,
    .cleanup = nullptr,
    .split_type = split_type_firmware,
};

int __init split_tplink_init()
{
    (void)register_mtd_parser(&split_tplink_parser);
    return 0;
}
subsys_startup_call(split_tplink_init);
