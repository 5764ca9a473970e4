// Stand-in for system subsystems: accepted without sysfs.
#include <morvu/syscore_standin.h>

int subsys_system_register(bus_type *, const void *) { return 0; }
