// Routes for packet filters: a new route for a locally generated packet
// whose addresses or mark a filter changed, and a route for a filter's own
// flow.
#pragma once
#include <morvu/types.h>

struct net_namespace;
struct sock;
struct skbuff;
struct dst;
struct ipv4_flow_key;

// addr_type: the route type of the packet's source, 0 to look it up.
[[nodiscard]] int ip_route_me_harder(net_namespace *net, const sock *sk, skbuff *skb, unsigned int addr_type);
[[nodiscard]] int nf_ip_route(net_namespace *net, dst **dst, ipv4_flow_key *fl, bool strict);
