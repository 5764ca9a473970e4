// The IPv4 protocol-handler table until the IPv4 packet path brings it:
// one entry per IP protocol number, present when a handler serves it.
#pragma once

struct net_protocol;
constexpr int MAX_INET_PROTOS = 256;
extern const net_protocol *inet_protos[MAX_INET_PROTOS];
