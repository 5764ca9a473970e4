// Stand-ins for the journal, commit and recovery code.
#include "ubifs.h"

int ubifs_master_recover(ubifs_fs_info *c)
{
    ubifs_err(c, "failed to recover master node");
    return -EINVAL;
}

int ubifs_old_index_check_save(ubifs_fs_info *) { return 0; }

int ubifs_gc_idx_leb_take(ubifs_fs_info *) { return -ENOSPC; }
