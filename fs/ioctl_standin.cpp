// Stand-ins for range cloning and deduplication until they exist: no file
// system of this system shares extents.
#include <morvu/ioctl.h>
#include <morvu/errno.h>

loff_t vfs_clone_file_range(file *, loff_t, file *, loff_t, loff_t, unsigned) { return -EOPNOTSUPP; }

int vfs_dedupe_file_range(file *, void *) { return -EOPNOTSUPP; }
