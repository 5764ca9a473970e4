// Stand-in for the network layer's reader of a device's "mac-address"
// cell until its owner exists.
#pragma once
#include <morvu/types.h>

struct device;

int nvmem_get_mac_address(device *dev, void *addrbuf);
