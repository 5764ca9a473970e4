// The mount's geometry constants for tests that run UBIFS code without a
// mount: those known from UBI (before the superblock) and those that the
// superblock decides.
#pragma once
#include "fake_ubi.h"
#include "../../../../fs/ubifs/ubifs.h"

// Fills c from the volume as the mount does first; allocates the scan buffer.
void ubifs_test_early_geometry(ubifs_fs_info *c, fake_ubi_volume *v);
// The constants that follow the superblock (index node range, LPT geometry).
int ubifs_test_sb_geometry(ubifs_fs_info *c);
// Three journal heads with write-buffers, the GC head without a timer.
int ubifs_test_jheads_setup(ubifs_fs_info *c);
// Frees what the two calls above and the reads of the tests allocated.
void ubifs_test_release(ubifs_fs_info *c);
