// Stand-ins for the garbage collector and the old-index self-check.
#include "ubifs.h"

int ubifs_old_index_check_save(ubifs_fs_info *) { return 0; }

// Nothing is collected: no LEB is freed.
int ubifs_gc_run(ubifs_fs_info *, int) { return -ENOSPC; }
