// The IPv4 protocol-handler table until the IPv4 packet path brings it:
// one entry per IP protocol number, present when a handler serves it.
#pragma once
#include <morvu/types.h>

struct skbuff;

// The receive record of a transport protocol over IPv4.
struct net_protocol {
    int (*handler)(skbuff *skb);
    int (*err_handler)(skbuff *skb, u32 info);
    unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

constexpr int MAX_INET_PROTOS = 256;
extern const net_protocol *inet_protos[MAX_INET_PROTOS];
// 0, -1 when the slot is taken.
int inet_add_protocol(const net_protocol *prot, unsigned char protocol);
