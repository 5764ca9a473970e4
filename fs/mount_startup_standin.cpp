// Stand-ins for the neighbours' start-up steps the mount start-up calls:
// the sysfs tree here is static.
#include <morvu/fs_internal.h>

int kernfs_caches_init() { return 0; }
int sysfs_boot_init() { return 0; }
