// What the route layer asks of IPsec until it exists.
#pragma once

struct net_namespace;
struct dst;
struct sock;
struct ipv4_flow_key;

// The route to use for the flow, possibly a bundle; releases the route
// and returns an error pointer on failure.
dst *xfrm_lookup_route(net_namespace *net, dst *dst_orig, const ipv4_flow_key *fl, const sock *sk, int flags);
