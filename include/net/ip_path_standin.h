// What the route layer asks of multicast forwarding, ICMP and next-hop
// exceptions until they exist; the output calls are in net/ip.h.
#pragma once
#include <morvu/types.h>
#include <morvu/skbuff.h>
#include <net/ip.h>

struct skbuff;
struct sock;
struct net_namespace;
struct dst;
struct ip_options;

// Multicast forwarding input.
int ip_mr_input(skbuff *skb);
void __icmp_send(skbuff *skb_in, int type, int code, __be32 info, const ip_options *opt);

// Exceptions: path MTU and redirect slots, and the answer of error routes.
void ipv4_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void ipv4_route_redirect(dst *d, sock *sk, skbuff *skb);
int ip_route_error_input(skbuff *skb);
