// Raw IPv6 sockets: the socket record (echo sockets share its layout),
// delivery of received packets and errors to them, the checksum the kernel
// keeps at the socket's offset, and the start-up steps.
#pragma once
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/raw.h>

struct raw6_socket {
    inet_sock inet;
    int checksum_on;
    int checksum_offset;
    // Bit (type mod 32) of word (type / 32): packets of that ICMPv6 type
    // are not delivered.
    u32 icmp_filter[8];
    // The IPv6 part, which the family finds at the record's end.
    ipv6_sock_info inet6;
};

inline raw6_socket *raw6_sk(const sock *sk) { return reinterpret_cast<raw6_socket *>(const_cast<sock *>(sk)); }

// Whether the filter of a protocol-58 socket drops the type.
inline bool raw6_icmp_filtered(const u32 *filter, u8 type) { return (filter[type >> 5] >> (type & 31)) & 1; }

struct sock_family_ops;
struct msg_header;
struct net_namespace;
struct skb_queue;
struct in6_addr;
// The socket operations of raw and echo sockets.
extern const sock_family_ops ipv6_raw_sock_ops;

extern raw_hashinfo raw_v6_hashinfo;
extern proto rawv6_prot;

// Option levels and names of raw sockets.
constexpr int SOL_ICMPV6_LEVEL = 58;
constexpr int ICMPV6_FILTER_OPT = 1;
constexpr int IPV6_HDRINCL = 36;
// A raw socket of this protocol may send any next header.
constexpr int IPPROTO_RAW6 = 255;

// What a raw send copies: the message, and the first payload bytes read
// ahead to route it (ICMPv6 type and code, the mobility header's type).
struct raw6_frag_source {
    msg_header *msg;
    int hlen;
    u8 c[4];
};

sock *__raw_v6_lookup(net_namespace *net, sock *sk, unsigned short num, const in6_addr *loc_addr,
                      const in6_addr *rmt_addr, int dif, int sdif);
int raw6_sock_rcv(sock *sk, skbuff *skb);
int raw6_backlog_rcv(sock *sk, skbuff *skb);
int raw6_sock_sendmsg(sock *sk, msg_header *msg, size_t len);

// The checksum option: a negative value turns it off, an even one places
// it; -EINVAL for an odd offset, or at level 41 on an ICMPv6 socket.
[[nodiscard]] int raw6_checksum_option_set(raw6_socket *rp, int protocol, int level, int val);
int raw6_checksum_option_get(const raw6_socket *rp);
// Fills the checksum at offset of the payload queued as a corked
// datagram (total_len bytes, after exthdr bytes kept for options): the
// buffers' running sums, less what the field held, over the pseudo-header.
[[nodiscard]] int raw6_checksum_place(skb_queue *queue, int total_len, int exthdr, int offset, u8 proto,
                                      const u8 *saddr, const u8 *daddr);
// Sends the corked datagram, with the checksum when the socket keeps one.
[[nodiscard]] int raw6_push_pending(sock *sk);

[[nodiscard]] int raw6_protosw_init();
void raw6_protosw_exit();
[[nodiscard]] int raw6_proc_subsys_init();
void raw6_proc_subsys_exit();

// Echo sockets.
extern proto pingv6_prot;
int ping6_sock_sendmsg(sock *sk, msg_header *msg, size_t len);
int ping6_proc_net_init(net_namespace *net);
void ping6_proc_net_exit(net_namespace *net);
[[nodiscard]] int pingv6_subsys_init();
void pingv6_subsys_exit();
