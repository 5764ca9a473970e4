// The test image's RAM disks: one registered test disk per tree node
// "morvu,test-ramdisk", its data the reserved range the node names, which
// the emulator fills with an image file before the kernel starts. The
// product image has no such node, so the user programs find no disk there.
#include "ktest_blkdisk.h"
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/memremap.h>
#include <morvu/of.h>
#include <morvu/of_platform.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

constinit int ramdisks;
// Disk names outlive the probe: the disk keeps the pointer.
char names[8][disk_name_len];

int ramdisk_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    of_node *mem = of_parse_phandle(np, "memory-region", 0);
    reserved_mem_region *rmem = mem ? of_reserved_mem_lookup(mem) : nullptr;
    if (!rmem || !rmem->size || ramdisks == 8) {
        dev_err(&pdev->dev, "no memory region for the disk\n");
        return -ENODEV;
    }
    u8 *data = static_cast<u8 *>(memremap(rmem->base, rmem->size, memremap_wb));
    if (!data)
        return -ENOMEM;
    ktd::config c;
    c.how = ktd::mode::memory;
    c.register_disk = true;
    c.parent = &pdev->dev;
    c.backing = data;
    u32 lbs = 512;
    (void)of_property_read_u32(np, "logical-block-size", &lbs);
    if (lbs != 512 && lbs != 1024 && lbs != 2048 && lbs != 4096)
        lbs = 512;
    c.logical_block_size = lbs;
    c.sectors = rmem->size >> 9;
    c.read_only = of_property_present(np, "read-only");
    c.scsi = of_property_present(np, "scsi-passthrough");
    c.nonrotational = of_property_present(np, "nonrotational");
    c.poll = of_property_present(np, "poll-queues");
    // "again-at" = <sector count ...>: reads there answered "try again".
    const int pairs = of_property_count_elems_of_size(np, "again-at", 8);
    for (int i = 0; i < pairs && i < 4; i++) {
        u32 sector = 0, count = 0;
        if (of_property_read_u32_index(np, "again-at", 2 * i, &sector) ||
            of_property_read_u32_index(np, "again-at", 2 * i + 1, &count))
            break;
        c.again[i] = {sector, count};
    }
    if (of_property_present(np, "discard")) {
        c.discard = true;
        c.discard_granularity = lbs;
        c.max_discard_sectors = (u32)c.sectors;
    }
    const char *label = nullptr;
    char *name = names[ramdisks];
    if (!of_property_read_string(np, "label", &label) && label[0])
        strlcpy(name, label, disk_name_len);
    else
        snprintf(name, disk_name_len, "ktd%d", ramdisks);
    c.name = name;
    ktd::disk *d = ktd::create(c);
    if (!d) {
        memunmap(data);
        return -ENOMEM;
    }
    ramdisks++;
    platform_set_drvdata(pdev, d);
    return 0;
}

const of_match_entry ramdisk_ids[] = {{"", "", "morvu,test-ramdisk", nullptr}, {"", "", "", nullptr}};
platform_driver ramdisk_driver = {.probe = ramdisk_probe,
                                  .driver = {.name = "ktest-ramdisk", .of_match_table = ramdisk_ids}};

// The nodes sit at the root of the tree, which the platform code does not
// populate: their devices are made here.
int __init ramdisk_init()
{
    int ret = platform_driver_register(&ramdisk_driver);
    if (ret)
        return ret;
    for (of_node *np = of_find_compatible_node(nullptr, nullptr, "morvu,test-ramdisk"); np;
         np = of_find_compatible_node(np, nullptr, "morvu,test-ramdisk"))
        if (!of_platform_device_create(np, nullptr, nullptr))
            pr_err("ktest-ramdisk: no device for %pOF\n", np);
    return 0;
}

} // namespace

device_startup_call(ramdisk_init);
