// Firmware-node handles: the common header of device-tree nodes and of the
// handles that interrupt controllers without a node make for themselves.
#pragma once
#include <morvu/types.h>

struct device;

// A node provider's operations. Interrupt domains only compare the table's
// address to tell tree nodes from controller handles; the property slots
// come with the firmware-node property interface.
struct fwnode_operations {};

struct fwnode_handle {
    fwnode_handle *secondary;
    const fwnode_operations *ops;
    device *dev;
};
