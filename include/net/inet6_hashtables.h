// IPv6 sockets in TCP's connection tables: the keyed four-tuple hash, the
// established and listener lookups, port sharing, hashing and the local
// port choice of an outgoing connection.
#pragma once
#include <net/tcp_core.h>

u32 inet6_ehashfn(const net_namespace *net, const in6_addr *laddr, u16 lport, const in6_addr *faddr, __be16 fport);
// The listener-table hash of (namespace, bound address, port), before the mask.
u32 inet6_lhash(const net_namespace *net, const in6_addr *addr, u16 port);
sock *__inet6_lookup_established(net_namespace *net, inet_hash_tables *hashinfo, const in6_addr *saddr,
                                 __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif);
sock *inet6_lookup_listener(net_namespace *net, inet_hash_tables *hashinfo, skbuff *skb, int doff,
                            const in6_addr *saddr, __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif);
sock *inet6_lookup_reuseport(net_namespace *net, sock *sk, skbuff *skb, int doff, const in6_addr *saddr,
                             __be16 sport, const in6_addr *daddr, u16 hnum,
                             u32 (*ehashfn)(const net_namespace *, const in6_addr *, u16, const in6_addr *, __be16));
sock *inet6_lookup(net_namespace *net, inet_hash_tables *hashinfo, skbuff *skb, int doff, const in6_addr *saddr,
                   __be16 sport, const in6_addr *daddr, __be16 dport, int dif);
[[nodiscard]] int inet6_hash(sock *sk);
[[nodiscard]] int inet6_hash_connect(inet_timewait_death_row *death_row, sock *sk);
[[nodiscard]] int inet6_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp);
