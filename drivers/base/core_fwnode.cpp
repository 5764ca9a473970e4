// Firmware-node setters of a device: the primary node with its secondary,
// and the tree node behind a handle.
#include <morvu/device.h>
#include <morvu/of.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {
// Keeps the primary and secondary firmware nodes of a device chained through the secondary
// pointer, where an error pointer in that field marks a node as itself secondary.
bool fwnode_is_primary(const fwnode_handle *fwnode) { return fwnode && !IS_ERR(fwnode->secondary); }
} // namespace

void set_primary_fwnode(device *dev, fwnode_handle *fwnode)
{
    device *parent = dev->parent;
    fwnode_handle *fn = dev->fwnode;
    if (fwnode) {
        // The new primary inherits the old primary's secondary node, so replacing one does not
        // lose the other.
        if (fwnode_is_primary(fn))
            fn = fn->secondary;
        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }
        dev->fwnode = fwnode;
    } else {
        if (fwnode_is_primary(fn)) {
            dev->fwnode = fn->secondary;
            // A parent sharing this primary node still needs the link to the secondary, so it is
            // cut only when the parent uses another node.
            if (!(parent && fn == parent->fwnode))
                fn->secondary = nullptr;
        } else {
            dev->fwnode = nullptr;
        }
    }
}

void set_secondary_fwnode(device *dev, fwnode_handle *fwnode)
{
    if (fwnode)
        fwnode->secondary = ERR_PTR<fwnode_handle>(-ENODEV);
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = fwnode;
    else
        dev->fwnode = fwnode;
}

void device_set_node(device *dev, fwnode_handle *fwnode)
{
    dev->fwnode = fwnode;
    dev->of_node = IS_ERR_OR_NULL(fwnode) ? nullptr : to_of_node(fwnode);
}

void device_set_of_node_from_dev(device *dev, const device *dev2)
{
    dev->of_node = dev2->of_node;
    dev->of_node_reused = 1;
}
