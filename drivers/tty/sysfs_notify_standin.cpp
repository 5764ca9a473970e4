// Stand-in for sysfs change notification until sysfs is built: nobody can
// poll an attribute yet, so there is nobody to wake.
#include <morvu/kobject.h>

void sysfs_notify(kobject *, const char *, const char *) {}
