// What the disk files share among themselves: the disk-link directory,
// statistics formatting, the region map and the media-event calls of
// their owner.
#pragma once
#include <morvu/blkdev.h>

struct dev_attribute;

extern kobject *block_depr;

void disk_stats_sum(disk_part *part, part_io_stats *out);
unsigned part_in_flight(disk_part *part);
void part_in_flight_rw(disk_part *part, unsigned inflight[2]);
int part_stat_format(disk_part *part, char *buf, size_t size);
ssize_t part_stat_show(device *dev, dev_attribute *attr, char *buf);
ssize_t part_inflight_show(device *dev, dev_attribute *attr, char *buf);
ssize_t part_size_show(device *dev, dev_attribute *attr, char *buf);
ssize_t part_ro_show(device *dev, dev_attribute *attr, char *buf);
// The boot list's number text: "%02x%02x" or "%03x:%05x".
char *boot_list_devt(dev_t devt, char *buf, size_t size);

void blk_region_map_init();

// Media events of a disk: made, added, removed and released with it.
void disk_events_alloc(gendisk *disk);
void disk_events_add(gendisk *disk);
void disk_events_del(gendisk *disk);
void disk_events_release(gendisk *disk);

// start <= sector < start + count, in one unsigned comparison of the
// offset with the count. Their high words are the same (nought) for any
// partition under 2 TiB, so that their test comes first and the low words
// settle the usual case.
inline bool part_covers(const disk_part *p, u64 sector)
{
    const u64 off = sector - p->start_sect, count = p->nr_sects;
    const u32 off_hi = (u32)(off >> 32), count_hi = (u32)(count >> 32);
    return (likely(off_hi == count_hi) && (u32)off < (u32)count) || unlikely(off_hi < count_hi);
}
