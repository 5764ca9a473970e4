// TCP over IPv6: receive and demultiplexing, connect, requests and child
// sockets, SYN cookies, replies, ICMPv6 errors and the operation tables.
// Nothing registers it while the TCP core is missing.
#pragma once
#include <net/tcp_core.h>

struct seq_file;
struct sockaddr;
struct ipv6_flow_key;

extern proto tcpv6_prot;
extern const inet_csk_af_ops tcpv6_af_ops;
extern const inet_csk_af_ops tcpv6_mapped_af_ops;
extern const tcp_request_af_ops tcpv6_request_af_ops;
extern tcp_request_sock_ops tcpv6_request_sock_ops;
extern tw_sock_ops tcpv6_tw_sock_ops;
extern const inet6_protocol tcpv6_protocol;

// Receive.
int tcp_v6_rcv(skbuff *skb);
int tcp_v6_do_rcv(sock *sk, skbuff *skb);
void tcp_v6_early_socket_demux(skbuff *skb);
void tcp_v6_fill_cb(skbuff *skb, const ipv6hdr *hdr, const tcphdr *th);

// Replies.
void tcp_v6_send_response(const sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                          int rst, u8 tclass, __be32 label, u32 priority);
void tcp_v6_send_reset(const sock *sk, skbuff *skb);
void tcp_v6_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req);
void tcp_v6_timewait_ack(sock *sk, skbuff *skb);
void tcp_v6_csum_fill(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr);
void tcp_v6_send_check(sock *sk, skbuff *skb);

// ICMPv6 errors.
int tcp_v6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
void tcp_v6_mtu_reduced(sock *sk);

// SYN cookies.
u32 cookie_v6_hash(const in6_addr *saddr, const in6_addr *daddr, __be16 sport, __be16 dport, u32 count, int c);
u32 __cookie_v6_init_sequence(const ipv6hdr *iph, const tcphdr *th, u16 *mssp);
int __cookie_v6_check(const ipv6hdr *iph, const tcphdr *th, u32 cookie);
u32 cookie_v6_init_sequence(const skbuff *skb, u16 *mssp);
sock *cookie_v6_check(sock *sk, skbuff *skb);

// /proc/net/tcp6 and the stream memory rule.
int tcp6_seq_show(seq_file *seq, void *v);
[[nodiscard]] int tcp6_proc_init(net_namespace *net);
void tcp6_proc_exit(net_namespace *net);
bool tcp_v6_stream_memory_free(const sock *sk, int wake);

// Connect, requests and child sockets.
int tcp_v6_pre_connect(sock *sk, void *uaddr, int addr_len);
int tcp_v6_connect(sock *sk, void *uaddr, int addr_len);
int tcp_v6_init_sock(sock *sk);
int tcp_v6_conn_request(sock *sk, skbuff *skb);
void tcp_v6_init_req(request_sock *req, const sock *sk_listener, skbuff *skb);
dst *tcp_v6_route_req(const sock *sk, ipv6_flow_key *fl, const request_sock *req);
u32 tcp_v6_init_seq(const skbuff *skb);
u32 tcp_v6_init_ts_off(const net_namespace *net, const skbuff *skb);
int tcp_v6_send_synack(const sock *sk, dst *d, ipv6_flow_key *fl6, request_sock *req, void *foc, int synack_type,
                       skbuff *syn_skb);
sock *tcp_v6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst *d, request_sock *req_unhash,
                           bool *own_req);
void inet6_sk_rx_dst_set(sock *sk, const skbuff *skb);
void tcp_v6_reqsk_destructor(request_sock *req);
// The MSS of a cookie made for the SYN into *cookie, 0 when none is made.
u16 tcp_v6_syncookie_make(sock *sk, const ipv6hdr *iph, tcphdr *th, u32 *cookie);

// Start-up (IPv6 start-up calls these once the TCP core exists).
[[nodiscard]] int tcpv6_subsys_init();
void tcpv6_subsys_exit();
