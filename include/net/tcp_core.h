// What TCP over IPv6 needs of the TCP core: the connection, request and
// time-wait records as far as the IPv6 side reads and writes them, the
// shared connection tables, the per-segment control block, the operation
// tables that carry the family-specific steps, and the core's operations.
// The core itself is not built: until it is, nothing registers TCP.
#pragma once
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/request_sock.h>
#include <net/ipv6.h>
#include <morvu/list.h>

struct dst;
struct ipv6_flow_key;
struct ipv6_opt_set;
struct ipv6_sock_info;
struct sockaddr;

// Connection states beside CLOSE and LISTEN.
constexpr u8 TCP_ESTABLISHED = 1;
constexpr u8 TCP_SYN_SENT = 2;
constexpr u8 TCP_SYN_RECV = 3;
constexpr u8 TCP_TIME_WAIT = 6;
constexpr u8 TCP_CLOSE = 7;
constexpr u8 TCP_NEW_SYN_RECV = 12;

// Header flag byte.
constexpr u8 TCPHDR_FIN = 0x01;
constexpr u8 TCPHDR_SYN = 0x02;
constexpr u8 TCPHDR_RST = 0x04;
constexpr u8 TCPHDR_PSH = 0x08;
constexpr u8 TCPHDR_ACK = 0x10;

struct tcphdr {
    __be16 source;
    __be16 dest;
    __be32 seq;
    __be32 ack_seq;
    u8 doff_res;  // data offset in the high nibble
    u8 flags;
    __be16 window;
    u16 check;
    __be16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);
inline unsigned int tcp_doff(const tcphdr *th) { return th->doff_res >> 4; }
inline tcphdr *tcp_hdr(const skbuff *skb) { return reinterpret_cast<tcphdr *>(skb_transport_header(skb)); }

// The control block as TCP over IPv6 fills it; the IPv6 parameters are
// moved behind the TCP fields so that both survive.
struct tcp_skb_cb {
    u32 seq;
    u32 end_seq;
    u32 tcp_tw_isn;
    u8 tcp_flags;
    u8 sacked;
    u8 ip_dsfield;
    u8 has_rxtstamp : 1, unused_bits : 7;
    u32 ack_seq;
    ip6_skb_parm h6;
};
static_assert(sizeof(tcp_skb_cb) <= SKB_CB_SIZE);
inline tcp_skb_cb *TCP_SKB_CB(const skbuff *skb)
{
    return reinterpret_cast<tcp_skb_cb *>(const_cast<u8 *>(skb->control_block));
}

// A chain of the established table ends in a marker: the bucket index
// shifted left once, with bit 0 set.
inline hlist_node *ehash_nulls_marker(u32 slot) { return reinterpret_cast<hlist_node *>(((uintptr_t)slot << 1) | 1); }
inline bool ehash_is_marker(const hlist_node *n) { return (uintptr_t)n & 1; }
inline u32 ehash_marker_slot(const hlist_node *n) { return (u32)((uintptr_t)n >> 1); }

struct inet_ehash_bucket {
    hlist_node *first; // sockets linked through sk_node, ended by a marker
};
struct inet_listen_hashbucket {
    hlist_head head; // listeners linked through their listen node
    u32 count;
};

// TCP's connection tables, shared by both families.
struct inet_hash_tables {
    inet_ehash_bucket *ehash;
    u32 ehash_mask;
    inet_listen_hashbucket *lhash2;
    u32 lhash2_mask;
};
extern inet_hash_tables tcp_hashinfo;

// A namespace's time-wait control.
struct inet_timewait_death_row {
    inet_hash_tables *hashinfo;
    int tw_count;
    int sysctl_max_tw_buckets;
};

// The family-specific steps of a connection socket.
struct inet_csk_af_ops {
    int (*queue_xmit)(sock *sk, skbuff *skb, void *fl);
    void (*send_check)(sock *sk, skbuff *skb);
    int (*rebuild_header)(sock *sk);
    void (*sk_rx_dst_set)(sock *sk, const skbuff *skb);
    int (*conn_request)(sock *sk, skbuff *skb);
    sock *(*syn_recv_sock)(const sock *sk, skbuff *skb, request_sock *req, dst *d, request_sock *req_unhash,
                           bool *own_req);
    u16 net_header_len;
    u16 net_frag_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
    int (*getsockopt)(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
    void (*addr2sockaddr)(sock *sk, sockaddr *uaddr);
    void (*mtu_reduced)(sock *sk);
};

struct tcp_request_af_ops;

// A TCP socket as far as the IPv6 side reaches into it.
struct tcp_sock {
    inet_sock inet;
    // Connection-socket part.
    const inet_csk_af_ops *icsk_af_ops;
    u16 icsk_ext_hdr_len;
    u8 icsk_retransmits;
    u8 icsk_pending; // ICSK_TIME_*
    u8 icsk_probes_out;
    u32 icsk_pmtu_cookie; // MTU of the last MSS sync
    u32 icsk_timeout;     // jiffies, of the pending event
    u32 icsk_rto;
    u32 icsk_ack_ato;
    u8 icsk_ack_quick;
    u8 icsk_ack_pingpong;
    hlist_node icsk_listen_node; // in the listener table
    request_sock *fastopen_rsk;
    u32 fastopenq_max_qlen;
    // TCP part.
    u32 snd_una;
    u32 snd_nxt;
    u32 write_seq;
    u32 rcv_nxt;
    u32 copied_seq;
    u32 snd_cwnd;
    u32 snd_ssthresh;
    u32 mss_cache;
    u16 user_mss;
    u16 advmss;
    u16 mss_clamp;
    u32 notsent_lowat;
    u32 tsoffset;
    u32 rx_opt_ts_recent;
    u32 rx_opt_ts_recent_stamp;
    u32 window_clamp;
    u32 mtu_info; // from the last packet-too-big
    u32 segs_in;
    u32 data_segs_in;
    u32 tsq_flags_unused;
    bool repair;
    u32 tcp_tx_delay; // microseconds
    u8 min_hopcount;  // IPV6_MINHOPCOUNT: lower hop limits are dropped
    void *saved_syn;  // TCP_SAVE_SYN: the SYN's headers, from the request
    ipv6_sock_info inet6; // the socket's own IPv6 part
};
inline tcp_sock *tcp_sk(const sock *sk) { return reinterpret_cast<tcp_sock *>(const_cast<sock *>(sk)); }
inline const inet_csk_af_ops *inet_csk_af(const sock *sk) { return tcp_sk(sk)->icsk_af_ops; }

// Pending-event kinds of icsk_pending.
constexpr u8 ICSK_TIME_RETRANS = 1;
constexpr u8 ICSK_TIME_PROBE0 = 3;
constexpr u8 ICSK_TIME_LOSS_PROBE = 5;
constexpr u8 ICSK_TIME_REO_TIMEOUT = 6;
// Deferred-work bit of sk_tsq_flags: the owner applies a lowered MTU.
constexpr unsigned int TCP_MTU_REDUCED_DEFERRED = 5;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;

// A pending connection request: a common socket block (so that the
// established chains and the reference count are shared), then the
// request proper and the addresses and handshake state.
struct tcp_request_sock {
    sock req_common;
    request_sock req;
    __be16 ir_rmt_port;
    u16 ir_num;
    int ir_iif;
    u32 ir_mark;
    skbuff *pktopts; // the kept SYN, holding a reference
    ipv6_opt_set *ipv6_opt;
    u8 syn_tos;
    u8 num_timeout;
    u8 rcv_wscale : 4, snd_wscale : 4;
    u8 wscale_ok : 1, sack_ok : 1, tstamp_ok : 1, ecn_ok : 1, tfo : 1;
    u32 snt_isn;
    u32 rcv_isn;
    u32 rcv_nxt;
    u32 rsk_rcv_wnd;
    u32 ts_off;
    u32 ts_recent;
    u32 snt_synack;
    u32 mss;
    u32 txhash;
    u32 rsk_window_clamp;
    u32 timer_expires; // jiffies
    const tcp_request_af_ops *af_specific;
};
inline tcp_request_sock *tcp_rsk(const sock *sk)
{
    return reinterpret_cast<tcp_request_sock *>(const_cast<sock *>(sk));
}
inline tcp_request_sock *tcp_rsk(const request_sock *req)
{
    return container_of(const_cast<request_sock *>(req), tcp_request_sock, req);
}
inline sock *req_to_sk(request_sock *req) { return &tcp_rsk(req)->req_common; }

// A connection in TIME-WAIT: the common block and what replies need.
struct tcp_timewait_sock {
    sock tw_common;
    u8 tw_substate;
    u8 tw_rcv_wscale;
    u8 tw_tclass;
    __be32 tw_flowlabel; // low 20 bits
    u32 tw_priority;
    u32 tw_mark;
    u32 tw_txhash;
    u32 tw_tx_delay;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    u32 tw_timer_expires; // jiffies
    inet_timewait_death_row *tw_dr;
};
inline tcp_timewait_sock *tcp_twsk(const sock *sk)
{
    return reinterpret_cast<tcp_timewait_sock *>(const_cast<sock *>(sk));
}
inline bool sk_fullsock(const sock *sk) { return sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV; }

// Request steps of a family.
struct tcp_request_af_ops {
    u16 mss_clamp;
    void (*init_req)(request_sock *req, const sock *sk_listener, skbuff *skb);
    u32 (*cookie_init_seq)(const skbuff *skb, u16 *mss);
    dst *(*route_req)(const sock *sk, ipv6_flow_key *fl, const request_sock *req);
    u32 (*init_seq)(const skbuff *skb);
    u32 (*init_ts_off)(const net_namespace *net, const skbuff *skb);
    int (*send_synack)(const sock *sk, dst *d, ipv6_flow_key *fl, request_sock *req, void *foc, int synack_type,
                       skbuff *syn_skb);
};

// Request-socket operations of TCP (the generic registry reads the head).
struct tcp_request_sock_ops {
    request_sock_ops base;
    int (*rtx_syn_ack)(const sock *sk, request_sock *req);
    void (*send_ack)(const sock *sk, skbuff *skb, request_sock *req);
    void (*send_reset)(const sock *sk, skbuff *skb);
    void (*syn_ack_timeout)(const request_sock *req);
};

// Time-wait operations of TCP.
struct tw_sock_ops {
    timewait_record_ops base;
    int (*twsk_unique)(sock *sk, sock *sktw, void *twp);
    void (*twsk_destructor)(sock *sk);
};

// Parsed TCP options of a segment.
struct tcp_options_received {
    u32 ts_recent_stamp;
    u32 ts_recent;
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u8 saw_tstamp : 1, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1;
    u8 snd_wscale;
    u16 mss_clamp;
};

// Results of tcp_timewait_state_process.
enum tcp_tw_status : int { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };

// The TCP core's operations that the IPv6 side calls.
int __inet_hash(sock *sk, sock *osk);
int tcp_port_hash_connect(inet_timewait_death_row *death_row, sock *sk, u64 port_offset,
                          int (*check_established)(inet_timewait_death_row *, sock *, u16, sock **));
int tcp_twsk_unique(sock *sk, sock *sktw, void *twp);
void inet_twsk_put(sock *tw);
void inet_twsk_deschedule_put(sock *tw);
void inet_twsk_purge(inet_hash_tables *hashinfo, int family);
void sock_gen_put(sock *sk);
inet_timewait_death_row *tcp_death_row(const net_namespace *net);

int tcp_v4_do_rcv(sock *sk, skbuff *skb);
int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len);
int tcp_v4_conn_request(sock *sk, skbuff *skb);
sock *tcp_v4_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst *d, request_sock *req_unhash,
                           bool *own_req);
void tcp_v4_send_check(sock *sk, skbuff *skb);
void tcp_v4_mtu_reduced(sock *sk);

int tcp_conn_request(const tcp_request_sock_ops *rsk_ops, const tcp_request_af_ops *af_ops, sock *sk, skbuff *skb);
sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen, bool *req_stolen);
int tcp_child_process(sock *parent, sock *child, skbuff *skb);
int tcp_filter(sock *sk, skbuff *skb);
bool tcp_add_backlog(sock *sk, skbuff *skb);
void tcp_rcv_established(sock *sk, skbuff *skb);
int tcp_rcv_state_process(sock *sk, skbuff *skb);
tcp_tw_status tcp_timewait_state_process(sock *tw, skbuff *skb, const tcphdr *th);
void inet_csk_reqsk_queue_drop_and_put(sock *sk, request_sock *req);
void reqsk_put_sk(sock *req_sk);
void tcp_done(sock *sk);
void tcp_set_state(sock *sk, int state);

u16 tcp_get_syncookie_mss(const tcp_request_sock_ops *rsk_ops, const tcp_request_af_ops *af_ops, sock *sk,
                          tcphdr *th);
request_sock *cookie_tcp_reqsk_alloc(const tcp_request_sock_ops *ops, const tcp_request_af_ops *af_ops, sock *sk,
                                     skbuff *skb);
sock *tcp_get_cookie_sock(sock *sk, skbuff *skb, request_sock *req, dst *d, u32 tsoff);
bool cookie_timestamp_decode(const net_namespace *net, tcp_options_received *opt);
bool cookie_ecn_ok(const tcp_options_received *opt, const net_namespace *net, const dst *d);
void tcp_parse_options(const net_namespace *net, const skbuff *skb, tcp_options_received *opt_rx, int estab);
void tcp_select_initial_window(const sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd);

void tcp_req_err(sock *req_sk, u32 seq, bool abort);
void tcp_ld_RTO_revert(sock *sk, u32 seq);
int tcp_mtu_to_mss(sock *sk, int pmtu);
unsigned int tcp_sync_mss(sock *sk, u32 pmtu);
void tcp_simple_retransmit(sock *sk);

// Socket-lookup programs (not built yet: null). A result below 0 refuses,
// 0 passes without a selection, above 0 selects *selected; *no_reuseport
// asks to skip port sharing.
struct inet6_sk_lookup_ctx {
    const in6_addr *saddr;
    __be16 sport;
    const in6_addr *daddr;
    u16 hnum;
};
extern int (*inet6_sk_lookup_run)(net_namespace *net, const inet6_sk_lookup_ctx *ctx, sock **selected,
                                  bool *no_reuseport);

// Counter slots of the TCP set (the extended set's are in net/ip.h).
constexpr int TCP_MIB_INSEGS = 10;
constexpr int TCP_MIB_OUTSEGS = 11;
constexpr int TCP_MIB_INERRS = 13;
constexpr int TCP_MIB_OUTRSTS = 14;
constexpr int TCP_MIB_CSUMERRORS = 15;
inline void TCP_ADD_STATS(const net_namespace *net, int field, int n)
{
    atomic_add(n, &ipv4_net(net)->tcp_statistics[field]);
}
inline void TCP_INC_STATS(const net_namespace *net, int field) { TCP_ADD_STATS(net, field, 1); }

// The shared /proc/net iterator over one family's sockets.
struct seq_file;
struct tcp_seq_afinfo {
    int family;
};
struct tcp_iter_state {
    void *net_private; // the name space, as every /proc/net file's state starts
    int bucket;
    int num; // running number of the row shown
};
void *tcp_seq_start(seq_file *seq, loff_t *pos);
void *tcp_seq_next(seq_file *seq, void *v, loff_t *pos);
void tcp_seq_stop(seq_file *seq, void *v);

// Socket and namespace settings beside tcp_net_settings.
constexpr unsigned int FLOWLABEL_REFLECT_TCP_RESET = 2;

// Generic TCP socket, request and time-wait operations that the IPv6
// records take over unchanged.
struct msg_header;
struct page;
void tcp_close(sock *sk, long timeout);
int tcp_disconnect(sock *sk, int flags);
sock *inet_csk_accept(sock *sk, int flags, int *err, bool kern);
int tcp_ioctl(sock *sk, int cmd, unsigned long arg);
void tcp_v4_destroy_sock(sock *sk);
void tcp_shutdown(sock *sk, int how);
int tcp_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int tcp_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *option);
void tcp_set_keepalive(sock *sk, int val);
int tcp_sendmsg(sock *sk, msg_header *msg, size_t len);
int tcp_recvmsg(sock *sk, msg_header *msg, size_t len, int nonblock, int flags, int *addr_len);
int tcp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags);
bool tcp_bpf_bypass_getsockopt(int level, int optname);
void tcp_release_cb(sock *sk);
void inet_unhash(sock *sk);
int inet_csk_get_port(sock *sk, unsigned short snum);
void tcp_enter_memory_pressure(sock *sk);
void tcp_leave_memory_pressure(sock *sk);
int tcp_abort(sock *sk, int err);
int tcp_rtx_synack(const sock *sk, request_sock *req);
void tcp_syn_ack_timeout(const request_sock *req);
void tcp_twsk_destructor(sock *sk);
extern atomic_t tcp_memory_allocated;
extern atomic_t tcp_sockets_allocated;
extern unsigned long tcp_memory_pressure;
extern atomic_t tcp_orphan_count;
int inet_sk_rebuild_header(sock *sk);
void inet_sk_rx_dst_set(sock *sk, const skbuff *skb);
int tcp_v4_queue_xmit(sock *sk, skbuff *skb, void *fl);
void tcp_init_sock(sock *sk);
int tcp_connect(sock *sk);
bool tcp_fastopen_defer_connect(sock *sk, int *err);
skbuff *tcp_make_synack(const sock *sk, dst *d, request_sock *req, void *foc, int synack_type, skbuff *syn_skb);

// Child creation steps.
sock *tcp_create_openreq_child(const sock *sk, request_sock *req, skbuff *skb);
void tcp_ca_openreq_child(sock *sk, const dst *d);
void tcp_initialize_rcv_mss(sock *sk);
int __inet_inherit_port(const sock *sk, sock *child);
bool inet_ehash_nolisten(sock *sk, sock *osk, bool *found_dup_sk);
void inet_csk_prepare_forced_close(sock *sk);
