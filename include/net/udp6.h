// UDP and UDP-Lite over IPv6: the socket record, the IPv6 keys of the
// shared UDP tables, send, receive, errors, the two protocol records and
// their start-up steps.
#pragma once
#include <net/udp.h>
#include <net/ipv6_sock.h>
#include <net/ipv6.h>

struct net_namespace;
struct skbuff;
struct seq_file;
struct proto;

// The UDP record followed by the IPv6 part the family finds at its end.
struct udp6_socket {
    udp_socket udp;
    ipv6_sock_info inet6;
};
static_assert(offsetof(udp6_socket, udp) == 0);

// Lookup and hashing.
u32 udp6_portaddr_hash(const net_namespace *net, const in6_addr *addr, unsigned int port);
u32 udp6_reuse_hash(const net_namespace *net, const in6_addr *laddr, unsigned short lport, const in6_addr *faddr,
                    __be16 fport);
// The same with the two secrets given (udp6_reuse_hash draws its own once).
u32 udp6_reuse_hash_seeded(const net_namespace *net, const in6_addr *laddr, unsigned short lport,
                           const in6_addr *faddr, __be16 fport, u32 secret, u32 fsecret);
// One secondary slot scanned by score: a socket, null, or an error pointer.
sock *udp6_lookup_slot(const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
                       unsigned int hnum, int dif, int sdif, udp_hash_slot *hslot2, skbuff *skb);
sock *__udp6_lib_lookup(const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
                        __be16 dport, int dif, int sdif, struct udp_table *table, skbuff *skb);
sock *udp6_lib_lookup_skb(const skbuff *skb, __be16 sport, __be16 dport);
sock *udp6_lib_lookup(const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
                      __be16 dport, int dif);
int udp6_get_port(sock *sk, unsigned short snum);
void udp6_rehash(sock *sk);
void udp6_early_demux(skbuff *skb);
// The scoring of one socket (-1: not a receiver).
int udp6_score(const sock *sk, const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
               unsigned short hnum, int dif, int sdif);

// The counter tables of IPv6, by protocol.
void udp6_count(const net_namespace *net, int field, bool lite);
unsigned int udp6_count_read(const net_namespace *net, int field, bool lite);

// Send.
int udp6_sendmsg(sock *sk, msg_header *msg, size_t len);
int udp6_push_pending_frames(sock *sk);
int udp6_send_skb(skbuff *skb, ipv6_flow_key *fl6, ip_cork *cork);
int udplite6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// Receive and errors.
int udp6_rcv(skbuff *skb);
int udp6_rcv_common(skbuff *skb, struct udp_table *table, int proto);
int udp6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
int udp6_err_common(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info, struct udp_table *table);
int udp6_queue_rcv(sock *sk, skbuff *skb);
extern const inet6_protocol udpv6_protocol;

// Reading, life and options.
int udp6_recvmsg(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len);
int udp6_sock_init(sock *sk);
void udp6_destroy_sock(sock *sk);
int udp6_pre_connect(sock *sk, void *uaddr, int addr_len);
int udp6_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int udp6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void udp6_close(sock *sk, long timeout);
void udpv6_encap_enable();
extern atomic_t udpv6_encap_needed_key;
extern proto udpv6_prot;
extern proto udplitev6_prot;
extern seq_operations udp6_seq_ops;
// The /proc/net line of one socket (udp6 and udplite6).
int udp6_seq_show(seq_file *seq, void *v);
void udp6_seq_ops_fill();
int udp6_init();
void udp6_exit();
int udp6_proc_net_init(net_namespace *net);
void udp6_proc_net_exit(net_namespace *net);

// UDP-Lite.
int udplite6_rcv(skbuff *skb);
int udplite6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
int udplite6_init();
void udplite6_exit();
int udplite6_proc_subsys_init();
void udplite6_proc_exit();
