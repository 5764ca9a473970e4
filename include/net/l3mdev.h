// Layer-3 master devices. No driver of this kind is built, so no device is
// ever enslaved and every answer is "none".
#pragma once
#include <morvu/types.h>
#include <morvu/netdevice.h>

struct net_namespace;
struct ipv4_flow_key;
struct ipv6_flow_key;

constexpr unsigned int IFF_L3MDEV_MASTER_FLAG = 0x40000;
constexpr unsigned int IFF_L3MDEV_SLAVE_FLAG = 0x200000;
// Flag tests, in line: the routing paths ask them of every packet.
inline bool netif_is_l3_master(const net_device *dev) { return dev->priv_flags & IFF_L3MDEV_MASTER_FLAG; }
inline bool netif_is_l3_slave(const net_device *dev) { return dev->priv_flags & IFF_L3MDEV_SLAVE_FLAG; }
// Without a master driver no device carries either flag.
inline int l3mdev_master_ifindex_rcu(const net_device *dev)
{
    return dev && netif_is_l3_master(dev) ? dev->ifindex : 0;
}
u32 l3mdev_fib_table_rcu(const net_device *dev);
u32 l3mdev_fib_table_by_index(net_namespace *net, int ifindex);
void l3mdev_update_flow(net_namespace *net, ipv4_flow_key *fl4);
void l3mdev_update_flow(net_namespace *net, ipv6_flow_key *fl6);
