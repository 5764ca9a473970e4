// What IPv6 routing calls in the IPv6 core (addresses, neighbour discovery,
// input and output). The per-interface IPv6 record stays opaque here: one
// accessor per setting that routing reads.
#pragma once
#include <morvu/types.h>
#include <net/ip.h>

struct net_namespace;
struct net_device;
struct inet6_dev;
struct neigh_table;
struct skbuff;
struct sock;

// The neighbour-discovery table: keys are 16-byte addresses with a device.
extern neigh_table nd_tbl;

// The device's IPv6 record or null; read under RCU, no reference taken.
inet6_dev *__in6_dev_get(const net_device *dev);
// Whether routes through the device are ignored while its link is down
// ("ignore_routes_with_linkdown" of the device or of all devices).
bool ip6_ignore_linkdown(const net_device *dev);

// References on a record; its device.
void in6_dev_hold(inet6_dev *idev);
void in6_dev_put(inet6_dev *idev);
net_device *inet6_dev_device(const inet6_dev *idev);
// The record's "mtu" setting.
u32 inet6_dev_mtu(const inet6_dev *idev);

// Type and scope bits of an address: 0x0001 unicast, 0x0002 multicast,
// 0x0010 loopback, 0x0020 link-local, 0x1000 IPv4-mapped; 0 unspecified.
int __ipv6_addr_type(const u8 *addr);

// The handlers route copies point at.
int ip6_input(skbuff *skb);
int ip6_mc_input(skbuff *skb);
int ip6_forward(skbuff *skb);
int ip6_output(net_namespace *net, sock *sk, skbuff *skb);
int __ip6_local_out(net_namespace *net, sock *sk, skbuff *skb);

// An ICMPv6 error about a packet (rate limited).
void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const u8 *force_saddr, const void *parm);

// IPv6 statistics (the IPSTATS_MIB_* fields of net/ip.h), counted in the
// namespace and, with a record, on the interface.
void ipv6_stats_inc(net_namespace *net, inet6_dev *idev, int field);

// Whether addr is a usable local address: on dev, or on any device when
// skip_dev_check; addresses with any of banned_flags do not count.
int ipv6_chk_addr_and_flags(net_namespace *net, const u8 *addr, const net_device *dev, bool skip_dev_check,
                            int strict, u32 banned_flags);
// The record's "disable_ipv6" setting.
bool inet6_dev_disable_ipv6(const inet6_dev *idev);

// The all-interfaces "forwarding" setting of the namespace.
int ipv6_devconf_all_forwarding(const net_namespace *net);

// Non-zero when addr is a usable local address (on dev when strict).
int ipv6_chk_addr(net_namespace *net, const u8 *addr, const net_device *dev, int strict);
