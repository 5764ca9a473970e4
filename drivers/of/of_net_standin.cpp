// Stand-in for the network layer's reader of a device's "mac-address"
// cell until its owner exists: no device has one.
#include <morvu/of_net_standin.h>
#include <morvu/errno.h>

int nvmem_get_mac_address(device *, void *) { return -ENOENT; }
