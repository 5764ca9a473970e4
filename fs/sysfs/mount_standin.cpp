// Until kernfs has its super blocks the "sysfs" type is not registered:
// the tree is reachable from the kernel only.
#include "sysfs.h"

int sysfs_fs_register() { return 0; }
