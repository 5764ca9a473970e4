// Stand-in for the block layer's disks and partitions: there are none yet.
#include <morvu/genhd_standin.h>

dev_t block_devt_lookup(const char *, int) { return 0; }
device *block_class_find_device(const void *, int (*)(device *, const void *)) { return nullptr; }
void block_device_put(device *) {}
dev_t block_device_devt(device *) { return 0; }
int block_device_partno(device *) { return 0; }
const partition_meta *block_device_meta(device *) { return nullptr; }
device *disk_partition_get(device *, int) { return nullptr; }
void partitions_print_all() {}
