// What IPv6 datagram sockets share: connect, the receive-side ancillary
// data and the error queue.
#pragma once
#include <morvu/types.h>
#include <uapi/in6.h>

struct sock;
struct skbuff;
struct msg_header;
struct seq_file;
struct net_namespace;
struct ipv6_flow_key;
struct ipcm6_cookie;

// Connects an IPv6-only socket (raw and echo sockets); under the socket lock.
int ip6_datagram_connect_v6_only(sock *sk, void *uaddr, int addr_len);
int __ip6_datagram_connect(sock *sk, void *uaddr, int addr_len);


// Reads one record of the error queue: its data, the offender as the
// name and a level-41 IPV6_RECVERR message.
int ipv6_recv_error(sock *sk, msg_header *msg, int len, int *addr_len);
// An ICMPv6 error about a datagram of sk (skb at the quoted IPv6 header,
// payload the quoted upper-layer bytes), queued when sk asked for them.
void ipv6_sock_icmp_error_queue(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
// A locally detected error with the destination and the info (an MTU).
void ipv6_sock_local_error_queue(sock *sk, int err, const u8 *daddr, u32 info);

// The receive ancillary data the socket asked for: the common part
// (packet information, hop limit, traffic class, flow information) and
// what depends on the packet's own headers.
void ip6_dgram_recv_ctl_common(sock *sk, msg_header *msg, skbuff *skb);
void ip6_dgram_recv_ctl_specific(sock *sk, msg_header *msg, skbuff *skb);

// The header line of /proc/net/raw6 and icmp6.
#define IP6_DGRAM_PROC_HEADER                                                                                     \
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr " \
    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"

// One /proc row of an IPv6 datagram socket; a negative receive-queue size
// shows the receive memory in use.
void ip6_dgram_proc_row_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int bucket, int rqueue = -1);

struct net_namespace;
struct ipv6_flow_key;
struct ipcm6_cookie;
// Connects a UDP or UDP-Lite socket, IPv4 and mapped peers by IPv4.
int ip6_datagram_connect(sock *sk, void *uaddr, int addr_len);
// Routes the connected peer again and keeps the route; with fix_source an
// unset source and bound address take the route's source.
int ip6_datagram_route_refresh(sock *sk, bool fix_source);
void ip6_datagram_release_cb(sock *sk);
// The level-1 and level-41 messages of one send into the flow, the
// parameters and ipc6->opt (whose headers point into the message).
int ip6_datagram_send_ctl(net_namespace *net, sock *sk, msg_header *msg, ipv6_flow_key *fl6, ipcm6_cookie *ipc6);
// Both halves of the receive ancillary data, common first.
void ip6_datagram_recv_ctl(sock *sk, msg_header *msg, skbuff *skb);
// The path-MTU notice of IPV6_RECVPATHMTU: kept (the newest only) and read.
void ipv6_note_local_rxpmtu(sock *sk, const ipv6_flow_key *fl6, u32 mtu);
int ipv6_sock_recv_pmtu_notice(sock *sk, msg_header *msg, int len, int *addr_len);
