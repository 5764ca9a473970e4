// What IPv6 routing calls in the IPv6 core beyond its records: addresses,
// neighbour discovery, input and output.
#pragma once
#include <morvu/types.h>
#include <net/ip.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>

struct net_namespace;
struct net_device;
struct neigh_table;
struct skbuff;
struct sock;

// The neighbour-discovery table: keys are 16-byte addresses with a device.
extern neigh_table nd_tbl;

// Whether routes through the device are ignored while its link is down
// ("ignore_routes_with_linkdown" of the device or of all devices).
inline bool ip6_ignore_linkdown(const net_device *dev)
{
    const inet6_dev *idev = __in6_dev_get(dev);
    if (idev && idev->settings.ignore_routes_with_linkdown)
        return true;
    const ipv6_net_state *st = ipv6_net_if_ready(dev_net(dev));
    return st && st->devconf_all.ignore_routes_with_linkdown;
}

// The all-interfaces "forwarding" setting of the namespace.
inline int ipv6_devconf_all_forwarding(const net_namespace *net)
{
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    return st ? st->devconf_all.forwarding : 0;
}

// The handlers route copies point at.
int ip6_input(skbuff *skb);
int ip6_mc_input(skbuff *skb);
int ip6_forward(skbuff *skb);
int ip6_output(net_namespace *net, sock *sk, skbuff *skb);

struct dst;
struct ipv6_flow_key;
struct ptype_handler;
// The packet type of 0x86DD frames.
extern ptype_handler ipv6_packet_type;
// Sets the packet's input route from its header.
void ip6_route_input(skbuff *skb);
// Hands the packet to the handler of its next header again.
void ip6_deliver_to_protocol(net_namespace *net, skbuff *skb, int nexthdr, bool have_final);
// Output routes: a counted route (its error field set on failure).
dst *ip6_route_output_flags(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags);
// Routes the flow and fills an unset source; 0 or a negative error.
int ip6_dst_lookup(net_namespace *net, const sock *sk, dst **dstp, ipv6_flow_key *fl6);
dst *ip6_dst_lookup_flow(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, const in6_addr *final_dst);
// Puts the IPv6 header in front of skb (its route set) and sends it;
// a negative hop limit takes the route's.
int ip6_xmit(const sock *sk, skbuff *skb, ipv6_flow_key *fl6, u32 mark, u8 tclass, int hlimit);

// Whether addr is a usable local address: on dev, or on any device when
// skip_dev_check; addresses with any of banned_flags do not count.
int ipv6_chk_addr_and_flags(net_namespace *net, const u8 *addr, const net_device *dev, bool skip_dev_check,
                            int strict, u32 banned_flags);

// Non-zero when addr is a usable local address (on dev when strict).
int ipv6_chk_addr(net_namespace *net, const u8 *addr, const net_device *dev, int strict);
// Non-zero when any of the count addresses is one of this node's, in
// whatever state: a source route through it would loop.
int ipv6_rpl_loop_check(net_namespace *net, const in6_addr *addrs, unsigned int count);
