// A fake block layer for root-name tests: disks and partitions from a table.
#pragma once
#include <morvu/kdev_t.h>

struct seam_block_part {
    const char *disk; // block name, "!" for "/"
    int partno;       // 0: the whole disk
    dev_t devt;
    const char *uuid; // null with volname null: no metadata
    const char *volname;
};
// The table stays the caller's; null and 0 empties it.
void seam_block_set(const seam_block_part *parts, unsigned n);
// References taken by the class search and the partition lookup, not yet
// dropped.
extern int seam_block_refs;
