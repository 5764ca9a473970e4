// Raw IPv6 sockets: the socket record (echo sockets share its layout),
// delivery of received packets and errors to them.
#pragma once
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>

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
// The socket operations of raw and echo sockets.
extern const sock_family_ops ipv6_raw_sock_ops;

// Echo sockets.
extern proto pingv6_prot;
int ping6_sock_sendmsg(sock *sk, msg_header *msg, size_t len);
int ping6_proc_net_init(net_namespace *net);
void ping6_proc_net_exit(net_namespace *net);
[[nodiscard]] int pingv6_subsys_init();
void pingv6_subsys_exit();
