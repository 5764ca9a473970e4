// What the firmware splitters share: root images by their first word, the
// length of a squashfs image, and the search for a root image on erase-block
// starts.
#include <morvu/mtd/partitions.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/squashfs_fs.h>
#include <morvu/string.h>

int mtd_check_rootfs_magic(mtd_device *mtd, size_t offset, rootfs_magic_kind *kind)
{
    __be32 magic;
    size_t retlen = 0;
    const int ret = mtd_read(mtd, (loff_t)offset, sizeof(magic), &retlen, reinterpret_cast<u8 *>(&magic));
    if (ret)
        return ret;
    if (retlen != sizeof(magic))
        return -EIO;
    rootfs_magic_kind k;
    switch (be32_to_cpu(magic)) {
    case 0x68737173: // squashfs, stored little-endian
        k = rootfs_magic_squashfs;
        break;
    case 0x19852003: // a JFFS2 node
        k = rootfs_magic_jffs2;
        break;
    case 0x55424923: // a UBI erase-counter header
        k = rootfs_magic_ubi;
        break;
    default:
        return -EINVAL;
    }
    if (kind)
        *kind = k;
    return 0;
}

int mtd_get_squashfs_len(mtd_device *mtd, size_t offset, size_t *squashfs_len)
{
    // Only the head up to bytes_used is read.
    constexpr size_t head = 48;
    static_assert(__builtin_offsetof(squashfs_super_block, bytes_used) + 8 == head);
    squashfs_super_block sb = {};
    size_t retlen = 0;
    const int ret = mtd_read(mtd, (loff_t)offset, head, &retlen, reinterpret_cast<u8 *>(&sb));
    if (ret || retlen != head) {
        pr_alert("mtdsplit: error occured while reading from \"%s\"\n", mtd->name);
        return -EIO;
    }
    if (le32_to_cpu(sb.s_magic) != SQUASHFS_MAGIC) {
        pr_alert("mtdsplit: no squashfs found in \"%s\"\n", mtd->name);
        return -EINVAL;
    }
    const u32 used = (u32)le64_to_cpu(sb.bytes_used);
    if (!used) {
        pr_alert("mtdsplit: squashfs is empty in \"%s\"\n", mtd->name);
        return -ENODEV;
    }
    if ((u64)offset + used > mtd->size) {
        pr_alert("mtdsplit: squashfs has invalid size in \"%s\"\n", mtd->name);
        return -EINVAL;
    }
    *squashfs_len = used;
    return 0;
}

int mtd_find_rootfs_from(mtd_device *mtd, size_t from, size_t limit, size_t *ret_offset, rootfs_magic_kind *kind)
{
    for (u64 offset = from; offset < limit;
         offset = mtd_div_by_eb(offset, mtd) * mtd->erasesize + mtd->erasesize) {
        if (!mtd_check_rootfs_magic(mtd, (size_t)offset, kind)) {
            *ret_offset = (size_t)offset;
            return 0;
        }
        if (!mtd->erasesize)
            break;
    }
    return -ENODEV;
}
