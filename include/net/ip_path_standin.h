// The headers the packet path shares; the output calls are in net/ip.h.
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
