// Raw IPv4 sockets: whole datagrams of one protocol, delivered as copies
// and sent under a built header or one of the sender's own; and the
// datagram connect every IPv4 datagram socket shares.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <net/inet_sock.h>

struct proto;
struct skbuff;
struct net_namespace;

constexpr int RAW_HTABLE_SIZE = 256;
struct raw_hashinfo {
    spinlock_t lock;
    hlist_head ht[RAW_HTABLE_SIZE];
};
extern raw_hashinfo raw_v4_hashinfo;

struct raw_sock {
    inet_sock inet;
    u32 raw_icmp_filter; // bit n set: drop ICMP type n
    u32 ipmr_table;      // multicast routing table the socket's options address (0: 253)
};
inline raw_sock *raw_sk(const sock *sk) { return reinterpret_cast<raw_sock *>(const_cast<sock *>(sk)); }

extern proto raw_protocol;

constexpr int SOL_RAW_LEVEL = 255;
constexpr int ICMP_FILTER_OPT = 1;

sock *__raw_v4_lookup(net_namespace *net, sock *sk, unsigned short num, __be32 raddr, __be32 laddr, int dif,
                      int sdif);
int raw_deliver_local(skbuff *skb, int protocol);
void raw_icmp_error_deliver(skbuff *skb, int protocol, u32 info);
int raw_socket_rcv(sock *sk, skbuff *skb);
int raw_hash_sk(sock *sk);
void raw_unhash_sk(sock *sk);
int raw_abort(sock *sk, int err);

int __ip4_datagram_connect(sock *sk, void *uaddr, int addr_len);
int ip4_datagram_connect(sock *sk, void *uaddr, int addr_len);
void ip4_datagram_release_cb(sock *sk);

void raw_subsys_init();
int raw_proc_register();
void raw_proc_unregister();
