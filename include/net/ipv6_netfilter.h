// IPv6 services for packet filters: routing a packet again after a rule
// changed it, routes for a filter's flows, the reroute of a packet back
// from the user-space queue, and fragmenting a bridge-reassembled packet.
#pragma once
#include <morvu/types.h>

struct net_namespace;
struct sock;
struct skbuff;
struct dst;
struct ipv6_flow_key;
struct nf_queue_entry;

// 0, or the error of the new route (the packet keeps its old one), or
// -ENOMEM when the head could not grow. The packet stays the caller's.
[[nodiscard]] int ip6_route_me_harder(net_namespace *net, sock *sk, skbuff *skb);
// 0 and a counted route in *d, or the route's error.
[[nodiscard]] int __nf_ip6_route(net_namespace *net, dst **d, ipv6_flow_key *fl, bool strict);
// A packet the local-output hook queued is routed again when its
// addresses or mark changed meanwhile.
[[nodiscard]] int ip6_queue_reroute(skbuff *skb, const nf_queue_entry *entry);

// Sends a bridge-reassembled packet as fragments of its largest received
// size, each through output; the packet is always consumed. 0, the first
// error of output, -EMSGSIZE (sizes), -EINVAL (header chain) or -ENOMEM.
using br_ip6_output_fn = int (*)(net_namespace *net, sock *sk, const void *data, skbuff *skb);
[[nodiscard]] int br_ip6_fragment(net_namespace *net, sock *sk, skbuff *skb, const void *data,
                                  br_ip6_output_fn output);

[[nodiscard]] int ip6_netfilter_subsys_init();
void ip6_netfilter_subsys_exit();

// Output routes (IPv6 output): a counted route whose error field is set on
// failure.
dst *ip6_route_output_flags(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags);
