// UDP and UDP-Lite over IPv4: the socket record, the two socket tables,
// the wire header, the counter slots and the calls the family, IPv4
// receive and ICMP make.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/hardirq.h>
#include <morvu/skbuff.h>
#include <net/inet_sock.h>
#include <net/proc_net.h>
#include <net/net_namespace.h>
#include <morvu/rhashtable.h>

struct net_namespace;
struct seq_file;
struct poll_request;
struct file;
struct socket;

// Wire header; every field in network order.
struct udphdr {
    __be16 source;
    __be16 dest;
    __be16 len;
    __be16 check;
};
static_assert(sizeof(udphdr) == 8);
inline udphdr *udp_hdr(const skbuff *skb) { return reinterpret_cast<udphdr *>(skb_transport_header(skb)); }

constexpr u8 IPPROTO_UDP_PROTO = 17;
constexpr u8 IPPROTO_UDPLITE_PROTO = 136;

// Socket options at level 17 (and 136 for UDP-Lite).
constexpr int SOL_UDP_LEVEL = 17;
constexpr int SOL_UDPLITE_LEVEL = 136;
constexpr int UDP_CORK = 1;
constexpr int UDPLITE_SEND_CSCOV = 10;
constexpr int UDPLITE_RECV_CSCOV = 11;
constexpr int UDP_ENCAP = 100;
constexpr int UDP_NO_CHECK6_TX = 101;
constexpr int UDP_NO_CHECK6_RX = 102;
constexpr int UDP_SEGMENT = 103;
constexpr int UDP_GRO = 104;
constexpr int UDP_ENCAP_L2TPINUDP = 3;
constexpr unsigned int UDP_MAX_SEGMENTS = 64;

// UDP-Lite flag bits.
constexpr u8 UDPLITE_BIT = 1;
constexpr u8 UDPLITE_SEND_CC = 2;
constexpr u8 UDPLITE_RECV_CC = 4;

// Counter slots of the UDP and UDP-Lite sets.
enum : int {
    UDP_MIB_NUM = 0,
    UDP_MIB_INDATAGRAMS,  // InDatagrams
    UDP_MIB_NOPORTS,      // NoPorts
    UDP_MIB_INERRORS,     // InErrors
    UDP_MIB_OUTDATAGRAMS, // OutDatagrams
    UDP_MIB_RCVBUFERRORS, // RcvbufErrors
    UDP_MIB_SNDBUFERRORS, // SndbufErrors
    UDP_MIB_CSUMERRORS,   // InCsumErrors
    UDP_MIB_IGNOREDMULTI, // IgnoredMulti
    UDP_MIB_MAX,
};
static_assert(UDP_MIB_MAX == 9);

// On one processor a slot's lock is bottom halves off: only the softirq
// side could race a change, and readers walk under RCU.
struct udp_hash_slot {
    hlist_head head;
    s32 count;
};
static_assert(sizeof(void *) != 4 || sizeof(udp_hash_slot) == 8, "one primary plus one secondary per 16 bytes");

// Chain changes run with bottom halves off; the address chain's lock nests
// inside the port chain's.
inline void udp_slot_lock(udp_hash_slot *) { local_bh_disable(); }
inline void udp_slot_unlock(udp_hash_slot *) { local_bh_enable(); }

struct udp_table {
    udp_hash_slot *hash;
    udp_hash_slot *hash2;
    u32 mask;
    u32 log;
};
extern struct udp_table udp_table;
extern struct udp_table udplite_table;

struct udp_socket {
    inet_sock inet;
    s32 pending;
    s32 corkflag;
    u8 encap_type;
    u8 no_check6_tx : 1, no_check6_rx : 1, encap_enabled : 1, gro_enabled : 1, accept_udp_l4 : 1,
        accept_udp_fraglist : 1;
    u16 len;
    u16 gso_size;
    u16 pcslen;
    u16 pcrlen;
    u8 pcflag;
    int (*encap_rcv)(sock *sk, skbuff *skb);
    int (*encap_err_lookup)(sock *sk, skbuff *skb);
    void (*encap_destroy)(sock *sk);
    skbuff *(*gro_receive)(sock *sk, list_head *head, skbuff *skb);
    int (*gro_complete)(sock *sk, skbuff *skb, int nhoff);
    skb_queue reader_queue;
    s32 forward_deficit;
};
static_assert(offsetof(udp_socket, inet) == 0);
static_assert(offsetof(udp_socket, pending) == sizeof(inet_sock));
inline udp_socket *udp_sk(const sock *sk) { return reinterpret_cast<udp_socket *>(const_cast<sock *>(sk)); }
inline bool udp_is_lite(const sock *sk) { return udp_sk(sk)->pcflag != 0; }

// Per received datagram, in the control block after the IPv4 block.
struct udp_skb_cb {
    ipv4_skb_cb ip;
    u16 cscov;
    u8 partial_cov;
};
static_assert(sizeof(udp_skb_cb) <= SKB_CB_SIZE - sizeof(u32), "the drop count keeps the last word");
inline udp_skb_cb *UDP_SKB_CB(const skbuff *skb)
{
    return reinterpret_cast<udp_skb_cb *>(const_cast<u8 *>(skb->control_block));
}

// The counter sets of a namespace, by the socket's kind.
void udp_count(const net_namespace *net, int field, bool lite);
unsigned int udp_count_read(const net_namespace *net, int field, bool lite);

// Tables and binding.
extern unsigned long udp_hash_entries_option;
void udp_table_setup(struct udp_table *table, const char *name);
inline udp_hash_slot *udp_hashslot(struct udp_table *t, const net_namespace *net, unsigned int num);
inline udp_hash_slot *udp_hashslot2(struct udp_table *t, unsigned int hash) { return &t->hash2[hash & t->mask]; }
int udp_lib_get_port(sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp4_bind_port(sock *sk, unsigned short snum);
void udp_lib_rehash(sock *sk, u16 newhash);
void udp4_rehash(sock *sk);
void udp_lib_unhash(sock *sk);
int udp_hash_forbidden(sock *sk);
sock *__udp4_lib_lookup(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
                        int sdif, struct udp_table *table, skbuff *skb);
sock *udp4_lib_lookup_skb(const skbuff *skb, __be16 sport, __be16 dport);
sock *udp4_lib_lookup(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);
int udp4_early_socket_demux(skbuff *skb);

// Segmentation and receive coalescing; the generic halves serve IPv6 too.
skbuff *udp4_segment_offload(skbuff *skb, u64 features);
skbuff *__udp_gso_segment(skbuff *gso_skb, u64 features, bool is_ipv6);
skbuff *skb_udp_tunnel_segment(skbuff *skb, u64 features, bool is_ipv6);
skbuff *udp4_gro_collect(list_head *head, skbuff *skb);
skbuff *udp_gro_receive(list_head *head, skbuff *skb, udphdr *uh, sock *sk);
int udp4_gro_finish(skbuff *skb, int nhoff);
int udp_gro_complete(skbuff *skb, int nhoff, sock *(*lookup)(const skbuff *, __be16, __be16));
void udp4_gso_fix_csum(skbuff *seg, __be32 *oldip, const __be32 *newip, __be16 *oldport, const __be16 *newport);
[[nodiscard]] int udp4_offload_register();
u32 udp_flow_hashrnd();
// The multicast delivery test shared by receive and early demultiplexing.
bool udp4_mcast_sock_match(const net_namespace *net, const sock *sk, __be16 loc_port, __be32 loc_addr,
                           __be16 rmt_port, __be32 rmt_addr, int dif, int sdif, unsigned short hnum);

// Send.
int udp_sendmsg(sock *sk, msg_header *msg, size_t len);
int udp_send_page(sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_push_pending_frames(sock *sk);
void udp_flush_pending_frames(sock *sk);
int udp_cmsg_send(sock *sk, msg_header *msg, u16 *gso_size);
int udp4_send_datagram(skbuff *skb, ipv4_flow_key *fl4, ip_cork *cork);
void udp4_hwcsum(skbuff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, skbuff *skb, __be32 saddr, __be32 daddr, int len);
int udplite_append_copy(void *from, char *to, int offset, int len, int odd, skbuff *skb);
// The checksum field value of a datagram summing to sum: 0 goes out as all ones.
inline u16 udp_csum_field(u16 folded) { return folded ? folded : 0xFFFF; }
// The UDP-Lite coverage of a datagram of len bytes under the socket's send setting.
int udplite_send_coverage(const sock *sk, int len);

// Receive.
int udp4_protocol_rcv(skbuff *skb);
int udp4_receive(skbuff *skb, struct udp_table *table, int proto);
int udp4_icmp_error(skbuff *skb, u32 info);
int udp4_handle_icmp_error(skbuff *skb, u32 info, struct udp_table *table);
int __udp_enqueue_schedule_skb(sock *sk, skbuff *skb);
skbuff *__skb_recv_udp(sock *sk, unsigned int flags, int noblock, int *off, int *err);
int udp_recv_datagram(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len);
void skb_consume_udp(sock *sk, skbuff *skb, int len);
void udp_skb_destructor(sock *sk, skbuff *skb);
int udp_first_packet_length(sock *sk);
void udp_rmem_uncharge(sock *sk, int size, bool partial, bool rx_queue_lock_held);
// The checksum check of a datagram whose sum is still open: 0 when good.
bool udp_lib_checksum_complete(skbuff *skb);

// Life cycle, options and start-up.
extern proto udp_prot;
extern proto udplite_prot;
extern atomic_t udp_memory_allocated;
// A namespace's udp_rmem_min and udp_wmem_min (4096 before IPv4 starts).
int udp_rmem_min_of(const net_namespace *net);
int udp_wmem_min_of(const net_namespace *net);
extern long sysctl_udp_mem[3];
extern atomic_t udp_encap_needed_key;
int udp_sock_init(sock *sk);
int udplite_sock_init(sock *sk);
int udp_pre_connect(sock *sk, void *uaddr, int addr_len);
int udp_disconnect(sock *sk, int flags);
int __udp_disconnect(sock *sk, int flags);
int udp_abort(sock *sk, int err);
void udp_sock_destroy(sock *sk);
void udp_destruct_common(sock *sk);
int udp_lib_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen,
                       int (*push_pending_frames)(sock *sk));
int udp_lib_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp4_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int udp4_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_ioctl(sock *sk, int cmd, unsigned long arg);
unsigned int udp_poll(file *filp, socket *sock, poll_request *wait);
// The encapsulation switch may be counted once the start-up has run this.
void udp_encap_init();
void udp_encap_enable();
void udp_encap_disable();
int udp_start();
int udp4_proc_register();
void udp4_proc_unregister();
// The /proc line of one socket, padded to 127 characters.
void udp4_format_sock(sock *sp, seq_file *f, int bucket);
extern const struct seq_operations udp_seq_ops;
struct udp_seq_state {
    net_seq_private_area p;
    int bucket;
};
struct udp_seq_family_info {
    u16 family;
    struct udp_table *udp_table;
};

// The "udp" iterator target (udp_iter.cpp); a failure is only reported.
void udp_bpf_iter_register();

// UDP-Lite.
int udplite4_protocol_rcv(skbuff *skb);
int udplite4_icmp_error(skbuff *skb, u32 info);
int udplite4_register();

// The per-namespace hash mix of both keys.
inline u32 udp_net_mix(const net_namespace *net) { return net->hash_mix; }
// The address chain's key: lookup3 of the address, the port folded in.
inline u32 udp_secondary_hash(const net_namespace *net, __be32 addr, unsigned int port)
{
    return rht_one_word_hash(&addr, 4, udp_net_mix(net)) ^ port;
}
inline udp_hash_slot *udp_hashslot(struct udp_table *t, const net_namespace *net, unsigned int num)
{
    return &t->hash[(num + udp_net_mix(net)) & t->mask];
}
