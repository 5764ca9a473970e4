// ICMPv6 messages and the rules for sending errors: which packets may be
// answered, the two rate limits, and errors as socket error numbers.
#pragma once
#include <morvu/types.h>
#include <net/ipv6.h>

struct net_namespace;
struct sysctl_entry;

struct icmp6hdr {
    u8 icmp6_type;
    u8 icmp6_code;
    __be16 icmp6_cksum;
    __be32 icmp6_data; // pointer, MTU, or identifier and sequence
};
static_assert(sizeof(icmp6hdr) == 8);

constexpr u8 ICMPV6_DEST_UNREACH = 1;
constexpr u8 ICMPV6_PKT_TOOBIG = 2;
constexpr u8 ICMPV6_TIME_EXCEED = 3;
constexpr u8 ICMPV6_PARAMPROB = 4;
constexpr u8 ICMPV6_INFOMSG_MASK = 0x80;
constexpr u8 ICMPV6_ECHO_REQUEST = 128;
constexpr u8 ICMPV6_ECHO_REPLY = 129;

// Destination unreachable codes.
constexpr u8 ICMPV6_NOROUTE = 0;
constexpr u8 ICMPV6_ADM_PROHIBITED = 1;
constexpr u8 ICMPV6_NOT_NEIGHBOUR = 2;
constexpr u8 ICMPV6_ADDR_UNREACH = 3;
constexpr u8 ICMPV6_PORT_UNREACH = 4;
constexpr u8 ICMPV6_POLICY_FAIL = 5;
constexpr u8 ICMPV6_REJECT_ROUTE = 6;
// Parameter problem codes.
constexpr u8 ICMPV6_HDR_FIELD = 0;
constexpr u8 ICMPV6_UNK_NEXTHDR = 1;
constexpr u8 ICMPV6_UNK_OPTION = 2;

// The largest quote: an error never exceeds the minimum MTU.
constexpr unsigned int ICMPV6_MAX_QUOTE = IPV6_MIN_MTU - sizeof(ipv6hdr) - sizeof(icmp6hdr);

// An error about the packet, after the rules above.
void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr, const ip6_skb_parm *parm);
// icmp6_send for transmit paths, with an empty control block.
void icmpv6_ndo_send(skbuff *skb, u8 type, u8 code, u32 info);
// An IPv4 ICMP error of type type about a tunnelled IPv6 packet whose
// header is nhs bytes into skb's data (the quoted IPv4 packet), as an
// ICMPv6 error to the IPv6 sender; data_len is the error's RFC 4884
// quoted length. 0 when the error went to icmp6_send, 1 when none was made.
int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned int data_len);
// A parameter problem pointing pos bytes from the IPv6 header; frees skb.
void icmpv6_send_param_problem(skbuff *skb, u8 code, int pos);

// A received error, data at the quoted IPv6 header: to the quoted
// protocol's error handler and to its raw sockets.
void icmpv6_deliver_error(skbuff *skb, u8 type, u8 code, __be32 info);
// The raw sockets' copy of a received error.
void raw6_deliver_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
// Copies of a received packet to the raw sockets of nexthdr; true when
// one took a copy.
bool raw6_deliver_local(skbuff *skb, int nexthdr);

struct sock;
struct ipv6_flow_key;
// Writes the echo header (8 bytes at hdr) with its checksum over the
// corked datagram (wcheck: the sum of its payload) and sends it; len is
// the ICMPv6 length.
int icmpv6_finish_and_push(sock *sk, const ipv6_flow_key *fl6, const u8 *hdr, u32 wcheck, int len);

// The error number for a received error; 1 when it is fatal.
int icmpv6_err_convert(u8 type, u8 code, int *err);

// A packet to a multicast group or not to this host at the link layer may
// only be answered by "packet too big" or a problem with an option whose
// type asks for one even then.
bool icmpv6_dest_permits(const skbuff *skb, u8 type, u8 code, u32 info);
// No error about an ICMPv6 error.
bool icmpv6_is_ineligible(const skbuff *skb);
// A source that names no single node gets no error.
bool icmpv6_source_permits(const in6_addr *saddr);

// The type is in "ratemask".
bool icmpv6_mask_allow(const net_namespace *net, int type);
// The system-wide limit, passed by every type outside the mask and on the
// loopback device.
bool icmpv6_global_allow(const net_namespace *net, int type, bool loopback);
// The per-destination interval for a route of prefix length plen.
int icmpv6_rate_interval(const net_namespace *net, int plen);
// The per-destination limit once the route is known.
bool icmpv6_peer_allow(net_namespace *net, int type, const in6_addr *daddr, int plen, bool via_loopback);

// The handler of next header 58: data at the ICMPv6 header.
int icmpv6_receive(skbuff *skb);
[[nodiscard]] int icmpv6_subsys_init();
void icmpv6_subsys_exit();

// The five "net/ipv6/icmp" entries pointing at the namespace's values.
sysctl_entry *ipv6_icmp_sysctl_table_make(net_namespace *net);
