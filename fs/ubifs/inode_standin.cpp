// Stand-ins for the inode side: nothing is cached without inodes, and no
// inode can be read yet.
#include "ubifs.h"

void ubifs_xattr_inode_evict(ubifs_fs_info *, u32) {}

inode *ubifs_inode_get(super_block *, unsigned long) { return ERR_PTR<inode>(-EOPNOTSUPP); }
