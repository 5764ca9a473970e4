// Stand-ins for the extended attributes: none can be created yet, so no
// attribute inode is cached and a host has none to purge beyond what its
// deletion removes.
#include "ubifs.h"

void ubifs_xattr_inode_evict(ubifs_fs_info *, u32) {}

int ubifs_xattr_purge_all(ubifs_fs_info *, inode *) { return 0; }
