// What IPv6 routing calls in the IPv6 core (addresses, neighbour discovery,
// input and output). The per-interface IPv6 record stays opaque here: one
// accessor per setting that routing reads.
#pragma once
#include <morvu/types.h>

struct net_namespace;
struct net_device;
struct inet6_dev;
struct neigh_table;

// The neighbour-discovery table: keys are 16-byte addresses with a device.
extern neigh_table nd_tbl;

// The device's IPv6 record or null; read under RCU, no reference taken.
inet6_dev *__in6_dev_get(const net_device *dev);
// Whether routes through the device are ignored while its link is down
// ("ignore_routes_with_linkdown" of the device or of all devices).
bool ip6_ignore_linkdown(const net_device *dev);
