// Stand-ins for the owners of block devices, locks, leases and ACLs:
// opening a block-device inode fails until its layer exists; no inode
// carries locks, leases or real ACLs yet.
#include <morvu/fs.h>
#include <morvu/pagecache_standin.h>

static int special_open_unavailable(inode *, file *) { return -ENXIO; }

constinit const file_operations blkdev_default_fops = {.open = special_open_unavailable};

void locks_free_lock_context(inode *in) { in->i_flctx = nullptr; }
void posix_acl_release_cached(inode *) {}
void bd_forget(inode *in) { in->i_bdev = nullptr; }
int __break_lease(inode *, unsigned int, unsigned int) { return 0; }
