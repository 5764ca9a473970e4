// The connection-table helpers that datagram sockets share with TCP: the
// bound-address conflict rule, the reuse-port choice and the ephemeral
// port range.
#pragma once
#include <morvu/types.h>

struct sock;
struct skbuff;
struct net_namespace;

// Whether two bound addresses clash; with match_wildcard an unbound one
// clashes with any.
bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard);
bool inet_sk_bound_any(const sock *sk);
// The group's member for this flow when sk has reuse-port set, else null.
sock *inet_lookup_reuseport(net_namespace *net, sock *sk, skbuff *skb, int doff, __be32 saddr, __be16 sport,
                            __be32 daddr, unsigned short hnum,
                            u32 (*ehashfn)(const net_namespace *, __be32, unsigned short, __be32, __be16));
void inet_get_local_port_range(const net_namespace *net, int *low, int *high);
