// What the route layer asks of multicast forwarding and next-hop
// exceptions until they exist; the output calls are in net/ip.h.
#pragma once
#include <morvu/types.h>
#include <morvu/skbuff.h>
#include <net/ip.h>
#include <net/icmp.h>

struct skbuff;
struct sock;
struct net_namespace;
struct dst;
struct ip_options;

// Multicast forwarding input.
int ip_mr_input(skbuff *skb);

// Exceptions: path MTU and redirect slots, and the answer of error routes.
void ipv4_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void ipv4_route_redirect(dst *d, sock *sk, skbuff *skb);
int ip_route_error_input(skbuff *skb);
// Learning from ICMP errors: with no socket, and for datagram sockets.
void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u8 protocol);
void ipv4_redirect(skbuff *skb, net_namespace *net, int oif, u8 protocol);
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
