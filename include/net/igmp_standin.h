// What interface records ask of IPv4 multicast until it exists.
#pragma once
#include <morvu/types.h>

struct in_device;
struct pernet_ops;
struct notifier_entry;

void igmp_device_init(in_device *in_dev);
void igmp_device_up(in_device *in_dev);
void igmp_device_down(in_device *in_dev);
void igmp_device_destroy(in_device *in_dev);
void igmp_device_unmap(in_device *in_dev);
void igmp_device_remap(in_device *in_dev);
// Joins or leaves a group on an interface for the address code.
[[nodiscard]] int ip_mc_join_group(__be32 group, int ifindex);
[[nodiscard]] int ip_mc_leave_group(__be32 group, int ifindex);
// Whether the interface is a member of the group for this source.
bool ip_mc_group_joined_for(in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);

// Socket memberships: none can exist yet.
struct sock;
struct net_namespace;
void ip_mc_socket_drop_all(sock *sk);
// Whether a socket may see a packet to loc_addr from rmt_addr under its
// source filters: 1 for non-multicast groups, else its all-multicast flag.
int ip_mc_source_filter_allows(sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif);
// IGMP's per-namespace operations and device listener, registered by the
// IPv4 layer's start-up.
extern pernet_ops igmp_net_ops;
extern notifier_entry igmp_notifier;
