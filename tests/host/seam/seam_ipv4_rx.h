// Host controls over what the IPv4 receive and forwarding paths ask of
// ICMP, raw sockets and input routing, linked through --wrap
// (tests/host/portable/ipv4.cmake): each call is recorded, and a test may
// answer in place of the real call.
#pragma once
#include <morvu/types.h>

struct skbuff;
struct sock;

struct seam_icmp_request {
    int type, code;
    u32 info; // network order
    u32 saddr, daddr; // of the offending packet's header, network order
    u8 ttl;
};
constexpr int SEAM_ICMP_SLOTS = 16;
extern seam_icmp_request seam_icmp_sent[SEAM_ICMP_SLOTS];
extern int seam_icmp_count; // all requests, also past the slots
// While set, requests are only recorded, not passed to ICMP.
extern bool seam_icmp_swallow;

// Raw delivery: when seam_raw_answer >= 0 it is the answer and the real
// call is skipped; the protocols asked are recorded.
extern int seam_raw_answer;
extern int seam_raw_protocols[SEAM_ICMP_SLOTS];
extern int seam_raw_count;
// Raw socket receive: while set, the socket and packet are recorded and
// the packet freed in place of the real receive.
extern bool seam_raw_rcv_record;
extern sock *seam_raw_rcv_socks[SEAM_ICMP_SLOTS];
extern int seam_raw_rcv_count;

// Slow input route lookups made (ip_route_input_noref).
extern int seam_route_input_lookups;

void seam_ipv4_rx_reset();
