// Stand-in for platform-bus probing of device-tree nodes: no platform
// devices exist yet.
#include <morvu/of.h>

int of_platform_bus_probe(of_node *root, const of_match_entry *matches, void *parent);
int of_platform_bus_probe(of_node *, const of_match_entry *, void *) { return 0; }
