// Stand-ins for the inode side: nothing is cached without inodes.
#include "ubifs.h"

void ubifs_xattr_inode_evict(ubifs_fs_info *, u32) {}
