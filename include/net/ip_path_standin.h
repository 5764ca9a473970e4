// What the route layer asks of multicast forwarding until it exists; the
// output calls are in net/ip.h.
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
