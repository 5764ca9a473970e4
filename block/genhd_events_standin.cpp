// Stand-in for media events until disks report them: no disk here has a
// check_events operation, so there is no state to make, block or flush,
// and no media change is ever pending.
#include <morvu/blkdev.h>
#include "genhd_internal.h"

void disk_events_alloc(gendisk *) {}
void disk_events_add(gendisk *) {}
void disk_events_del(gendisk *) {}
void disk_events_release(gendisk *) {}
void disk_events_block(gendisk *) {}
void disk_events_unblock(gendisk *) {}
void disk_events_flush(gendisk *, unsigned) {}
bool bdev_check_media_change(block_device *) { return false; }
