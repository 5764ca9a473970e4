// Layer-3 master device lookups over the device flags.
#include <net/l3mdev.h>
#include <morvu/netdevice.h>

// A master's table id would come from its driver.
u32 l3mdev_fib_table_rcu(const net_device *) { return 0; }
u32 l3mdev_fib_table_by_index(net_namespace *, int) { return 0; }
void l3mdev_update_flow(net_namespace *, ipv4_flow_key *) {}
void l3mdev_update_flow(net_namespace *, ipv6_flow_key *) {}
