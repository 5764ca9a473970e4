// Keyed initial sequence numbers, timestamp offsets and ephemeral-port
// search offsets. Addresses and ports are in network order and hashed raw.
#pragma once
#include <morvu/types.h>

struct net_namespace;

u32 secure_tcp_seq(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_tcpv6_seq(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport);
u32 secure_tcpv4_ts_off(const net_namespace *net, u32 saddr, u32 daddr);
u32 secure_tcpv6_ts_off(const net_namespace *net, const u32 *saddr, const u32 *daddr);
u64 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u64 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport);
