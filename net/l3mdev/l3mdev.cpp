// Layer-3 master device lookups over the device flags.
#include <net/l3mdev.h>
#include <morvu/netdevice.h>

namespace {
constexpr unsigned int IFF_L3MDEV_MASTER_FLAG = 0x40000;
constexpr unsigned int IFF_L3MDEV_SLAVE_FLAG = 0x200000;
} // namespace

bool netif_is_l3_master(const net_device *dev) { return dev->priv_flags & IFF_L3MDEV_MASTER_FLAG; }
bool netif_is_l3_slave(const net_device *dev) { return dev->priv_flags & IFF_L3MDEV_SLAVE_FLAG; }

// Without a master driver no device carries either flag, and a master's
// table id would come from its driver.
int l3mdev_master_ifindex_rcu(const net_device *dev)
{
    if (dev && netif_is_l3_master(dev))
        return dev->ifindex;
    return 0;
}

u32 l3mdev_fib_table_rcu(const net_device *) { return 0; }
u32 l3mdev_fib_table_by_index(net_namespace *, int) { return 0; }
void l3mdev_update_flow(net_namespace *, ipv4_flow_key *) {}
void l3mdev_update_flow(net_namespace *, ipv6_flow_key *) {}
