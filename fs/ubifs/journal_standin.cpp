// Stand-ins for the commit and garbage-collection code.
#include "ubifs.h"

int ubifs_old_index_check_save(ubifs_fs_info *) { return 0; }

int ubifs_gc_idx_leb_take(ubifs_fs_info *) { return -ENOSPC; }

// Nothing is collected: no LEB is freed.
int ubifs_gc_run(ubifs_fs_info *, int) { return -ENOSPC; }

// No commit can make room yet.
int ubifs_commit_run(ubifs_fs_info *) { return -ENOSPC; }
