// Until /proc inodes exist no inode can point at a sysctl header, so a
// header's inode list is always empty when it is unregistered.
#include "sysctl_registry.h"
#include <morvu/bug.h>

void proc_invalidate_siblings(list_head *inodes) { WARN_ON(!list_empty(inodes)); }
