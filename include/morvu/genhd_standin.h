// Stand-in for what root preparation asks of the block layer until block
// devices exist: disks by name, the block class search and partition
// metadata. Every answer here is "none".
#pragma once
#include <morvu/kdev_t.h>

struct device;

// What a partition's table says of it; either text may be null.
struct partition_meta {
    const char *uuid;
    const char *volname;
};

// The number of partition `partno` of the disk named `name`, or 0.
dev_t block_devt_lookup(const char *name, int partno);
// The first block device `match` accepts, with a reference; null when none.
device *block_class_find_device(const void *data, int (*match)(device *dev, const void *data));
void block_device_put(device *dev);
dev_t block_device_devt(device *dev);
int block_device_partno(device *dev);
// Null when the device carries no partition metadata.
const partition_meta *block_device_meta(device *dev);
// Partition `partno` of the disk that holds `part`, with a reference, or null.
device *disk_partition_get(device *part, int partno);
void partitions_print_all();
