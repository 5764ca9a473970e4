// The IPv4 part of every IPv4 socket: it follows the generic sock, whose
// common block holds the destination, bound address and ports.
#pragma once
#include <net/sock.h>
#include <net/ip.h>
#include <net/route.h>

struct ipv6_sock_info;
struct ip_mc_membership;

// Path-MTU modes.
constexpr u8 IP_PMTUDISC_DONT = 0;
constexpr u8 IP_PMTUDISC_WANT = 1;
constexpr u8 IP_PMTUDISC_DO = 2;
constexpr u8 IP_PMTUDISC_PROBE = 3;
constexpr u8 IP_PMTUDISC_INTERFACE = 4;
constexpr u8 IP_PMTUDISC_OMIT = 5;

// Receive control-message set.
constexpr u16 IP_CMSG_PKTINFO = 0x001;
constexpr u16 IP_CMSG_TTL = 0x002;
constexpr u16 IP_CMSG_TOS = 0x004;
constexpr u16 IP_CMSG_RECVOPTS = 0x008;
constexpr u16 IP_CMSG_RETOPTS = 0x010;
constexpr u16 IP_CMSG_PASSSEC = 0x020;
constexpr u16 IP_CMSG_ORIGDSTADDR = 0x040;
constexpr u16 IP_CMSG_CHECKSUM = 0x080;
constexpr u16 IP_CMSG_RECVFRAGSIZE = 0x100;

// A socket's cork with the flow key of the datagram it builds.
struct inet_cork_full {
    ip_cork base;
    ipv4_flow_key fl4;
};

struct inet_sock {
    sock sk;
    ipv6_sock_info *pinet6;
    __be32 inet_saddr;
    s16 uc_ttl;
    u16 cmsg_flags;
    __be16 inet_sport;
    u16 inet_id;
    ip_options_record *inet_opt;
    int rx_dst_ifindex;
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc;
    u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
        nodefrag : 1;
    u8 bind_address_no_port : 1, recverr_rfc4884 : 1, defer_connect : 1;
    u8 rcv_tos;
    u8 convert_csum;
    int uc_index;
    int mc_index;
    __be32 mc_addr;
    ip_mc_membership *mc_list;
    inet_cork_full cork;
};

inline inet_sock *inet_sk(const sock *sk) { return reinterpret_cast<inet_sock *>(const_cast<sock *>(sk)); }
// The common block's fields under the family's names.
inline __be32 inet_daddr(const sock *sk) { return sk->skc_daddr; }
inline __be32 inet_rcv_saddr(const sock *sk) { return sk->skc_rcv_saddr; }
inline __be16 inet_dport(const sock *sk) { return sk->skc_dport; }
// Sockets whose datagrams may be fragmented whatever the path MTU says.
inline bool ip_sk_ignore_df(const sock *sk)
{
    const u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
    return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}
