// Layer-3 master devices. No driver of this kind is built, so no device is
// ever enslaved and every answer is "none".
#pragma once
#include <morvu/types.h>

struct net_device;
struct net_namespace;
struct ipv4_flow_key;
struct ipv6_flow_key;

int l3mdev_master_ifindex_rcu(const net_device *dev);
u32 l3mdev_fib_table_rcu(const net_device *dev);
u32 l3mdev_fib_table_by_index(net_namespace *net, int ifindex);
void l3mdev_update_flow(net_namespace *net, ipv4_flow_key *fl4);
void l3mdev_update_flow(net_namespace *net, ipv6_flow_key *fl6);
bool netif_is_l3_master(const net_device *dev);
bool netif_is_l3_slave(const net_device *dev);
