// "squashfs-split": a root partition holding a squashfs image gets a
// "rootfs_data" partition from the first erase block after the image to the
// end of the partition.
#include <morvu/mtd/partitions.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

int split_parse_squashfs(mtd_device *mtd, const mtd_partition_rec **pparts, void *)
{
    size_t squashfs_len;
    const int err = mtd_get_squashfs_len(mtd, 0, &squashfs_len);
    if (err)
        return err;
    const u64 base = mtd_is_partition(mtd) ? mtd->part_offset : 0;
    mtd_device *master = mtd_get_master(mtd);
    auto *part = static_cast<mtd_partition_rec *>(kzalloc(sizeof(mtd_partition_rec), GFP_KERNEL));
    if (!part) {
        pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n", "rootfs_data");
        return -ENOMEM;
    }
    // The split partition starts on an erase block of the chip.
    const u64 end = roundup(base + squashfs_len, (u64)master->erasesize);
    part->name = "rootfs_data";
    part->offset = end - base;
    part->size = mtd->size - part->offset;
    part->size -= mtd_mod_by_eb(part->size, mtd);
    *pparts = part;
    return 1;
}

constinit mtd_part_parser_rec split_squashfs_parser = {
    .link = {nullptr, nullptr},
    .owner = nullptr,
    .name = "squashfs-split",
    .match_table = nullptr,
    .parse = split_parse_squashfs,
    .cleanup = nullptr,
    .split_type = split_type_rootfs,
};

int __init split_squashfs_init()
{
    (void)register_mtd_parser(&split_squashfs_parser);
    return 0;
}
subsys_startup_call(split_squashfs_init);
