// The library's device-level start-up call; it has nothing to set up.
#include <morvu/init.h>

static int __init lib_empty_startup() { return 0; }
device_startup_call(lib_empty_startup);
