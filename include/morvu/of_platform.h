// Platform devices made from tree nodes: population of buses, creation
// and destruction of single devices, lookups by node.
#pragma once
#include <morvu/platform_device.h>
#include <morvu/of.h>

// Turns tree nodes into platform devices and removes them again. of_platform_populate works from a
// root node with a match table and optional auxdata, which supplies names and platform data for
// particular devices, while of_platform_device_create handles a single node. The depopulate calls
// take the parent device, so callers must keep the one they populated under.
struct of_platform_auxdata {
    const char *compatible;
    phys_addr_t phys_addr;
    const char *name;
    void *platform_data;
};

extern const of_match_entry of_default_bus_matches[];

platform_device *of_device_alloc(of_node *np, const char *bus_id, device *parent);
platform_device *of_platform_device_create_with_data(of_node *np, const char *bus_id, void *platform_data,
                                                     device *parent);
platform_device *of_platform_device_create(of_node *np, const char *bus_id, device *parent);
[[nodiscard]] int of_platform_bus_probe(of_node *root, const of_match_entry *matches, device *parent);
[[nodiscard]] int of_platform_populate(of_node *root, const of_match_entry *matches,
                                       const of_platform_auxdata *lookup, device *parent);
[[nodiscard]] int of_platform_default_populate(of_node *root, const of_platform_auxdata *lookup,
                                               device *parent);
void of_platform_depopulate(device *parent);
// The unused-looking data argument gives this the shape device_for_each_child expects of its
// callback.
int of_platform_device_destroy(device *dev, void *data);
[[nodiscard]] int devm_of_platform_populate(device *dev);
void devm_of_platform_depopulate(device *dev);
platform_device *of_find_device_by_node(of_node *np);
[[nodiscard]] int of_device_register(platform_device *ofdev);
[[nodiscard]] int of_device_add_to_core(platform_device *ofdev);
void of_device_unregister(platform_device *ofdev);
// Lets null through, so a failed lookup can be passed straight in; a non-null result must be
// balanced by of_dev_put.
inline device *of_dev_get(device *dev) { return dev ? get_device(dev) : nullptr; }
inline void of_dev_put(device *dev)
{
    if (dev)
        put_device(dev);
}
