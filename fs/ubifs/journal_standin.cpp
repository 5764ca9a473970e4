// Stand-in for the old-index self-check's record of the committed root.
#include "ubifs.h"

int ubifs_old_index_check_save(ubifs_fs_info *) { return 0; }
