// The socket ioctls an IPv6 socket answers itself: interface addresses
// with the 24-byte in6_ifreq, and routes with the 72-byte legacy record.
#pragma once
#include <morvu/types.h>
#include <uapi/in6.h>

#ifndef __user
#define __user
#endif

struct net_namespace;

struct in6_ifreq {
    in6_addr ifr6_addr;
    u32 ifr6_prefixlen;
    int ifr6_ifindex;
};
static_assert(sizeof(in6_ifreq) == 24);

struct in6_rtmsg_legacy {
    in6_addr rtmsg_dst;
    in6_addr rtmsg_src;
    in6_addr rtmsg_gateway;
    u32 rtmsg_type;
    u16 rtmsg_dst_len;
    u16 rtmsg_src_len;
    u32 rtmsg_metric;
    u32 rtmsg_info; // expiry, clock ticks
    u32 rtmsg_flags;
    int rtmsg_ifindex;
};
static_assert(sizeof(in6_rtmsg_legacy) == 72);

// Address requests (network administration needed): add a permanent
// address, delete one of that prefix length, set a tunnel's peer.
int addrconf_add_ifaddr(net_namespace *net, void __user *arg);
int addrconf_del_ifaddr(net_namespace *net, void __user *arg);
int addrconf_set_dstaddr(net_namespace *net, void __user *arg);
// Route add (0x890B) or delete (0x890C) from a legacy record.
int ipv6_route_ioctl_apply(net_namespace *net, unsigned int cmd, const in6_rtmsg_legacy *rtmsg);
