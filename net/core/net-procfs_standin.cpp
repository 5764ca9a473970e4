// Stand-in for the /proc/net device files until they exist: nothing is
// created.
#include <morvu/netdevice.h>

int dev_proc_setup() { return 0; }
