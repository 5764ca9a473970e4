// Stand-ins for the workqueue bus until the device core exists: no device
// is registered, so every workqueue is hidden from sysfs.
#include "workqueue_internal.h"

int workqueue_sysfs_bus_init() { return 0; }
int workqueue_sysfs_add(workqueue *) { return 0; }
void workqueue_sysfs_remove(workqueue *) {}
