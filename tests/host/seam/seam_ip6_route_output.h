// Host hook on the IPv6 output route lookup (linked with --wrap).
#pragma once
#include <net/ipv6_netfilter.h>

// Called in place of the lookup when set.
extern dst *(*seam_ip6_route_output_hook)(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags);
