// The IPv6 part of an inet socket: what sends, receives and socket options
// over IPv6 keep per socket. The inet part points at it; a socket of the
// IPv4 family has none.
#pragma once
#include <net/inet_sock.h>
#include <net/ipv6_opt.h>
#include <uapi/in6.h>

struct skbuff;
struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;

struct ipv6_sock_info {
    in6_addr saddr;
    // Flow label (and traffic class) to send, network order.
    __be32 flow_label;
    // Flow information of the last datagram received.
    __be32 rcv_flowinfo;
    // Hop limits, -1 for the route's or the namespace's default.
    s16 hop_limit;
    s16 mcast_hops;
    int ucast_oif;
    int mcast_oif;
    int sticky_pktinfo_ifindex;
    // Receive-option bits: which ancillary data a reader asked for.
    u16 rxopt;
    u8 tclass;
    u8 pmtudisc;
    u8 srcprefs;
    u8 sndflow : 1, recverr : 1, recverr_rfc4884 : 1, repflow : 1, dontfrag : 1, mc_loop : 1,
        mcast_all : 1, autoflowlabel : 1;
    u8 autoflowlabel_set : 1;
    // Sticky options, and the ones of the datagram being corked.
    ipv6_opt_set *opt;
    ipv6_opt_set *cork_opt;
    u32 dst_cookie;
    u32 rx_dst_cookie;
    // A path-MTU notice kept for IPV6_PATHMTU readers.
    skbuff *rxpmtu;
    // The latched packet whose options IPV6_PKTOPTIONS reads back.
    skbuff *pktoptions;
    ipv6_fl_socklist *ipv6_fl_list;
    ipv6_mc_socklist *mcast_memberships;
    ipv6_ac_socklist *ipv6_ac_list;
};

inline ipv6_sock_info *inet6_sk(const sock *sk) { return inet_sk(sk)->pinet6; }
