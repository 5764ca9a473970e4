// The IPv4 header and control block, parsed options, the per-namespace
// counter set and output settings, and the output, corking and
// fragmentation calls every IPv4 sender shares.
#pragma once
#include <morvu/types.h>
#include <morvu/byteorder.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/rcupdate.h>
#include <morvu/atomic64.h>
#include <morvu/atomic.h>
#include <morvu/irqflags.h>
#include <morvu/seqlock.h>
#include <net/socket.h>
#include <net/ip_options.h>
#include <net/net_namespace.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>

struct net_namespace;
struct net_device;
struct sock;
struct dst;
struct ipv4_flow_key;
struct msghdr;
struct page_frag;

// Wire header; multi-byte fields are in network order.
struct iphdr {
    u8 version_ihl; // version in the high nibble, header length in words in the low
    u8 tos;
    __be16 tot_len;
    __be16 id;
    __be16 frag_off;
    u8 ttl;
    u8 protocol;
    __be16 check;
    __be32 saddr;
    __be32 daddr;
};
static_assert(sizeof(iphdr) == 20);

// Fragment word bits (host order).
constexpr u16 IP_CE = 0x8000;
constexpr u16 IP_DF = 0x4000;
constexpr u16 IP_MF = 0x2000;
constexpr u16 IP_OFFSET = 0x1fff;

constexpr unsigned int IPV4_MIN_MTU = 68;
constexpr unsigned int IP_MAX_MTU = 0xFFFF;
constexpr unsigned int MAX_IP_OPTIONS = 40;

inline iphdr *ip_hdr(const skbuff *skb) { return reinterpret_cast<iphdr *>(skb_network_header(skb)); }
inline unsigned int ip_hdr_ihl(const iphdr *iph) { return iph->version_ihl & 0x0f; }
inline unsigned int ip_hdrlen(const skbuff *skb) { return ip_hdr_ihl(ip_hdr(skb)) * 4; }
inline u16 ip_frag_word(const iphdr *iph) { return be16_to_cpu(iph->frag_off); }
inline bool ip_is_fragment(const iphdr *iph) { return ip_frag_word(iph) & (IP_MF | IP_OFFSET); }

// Zeroes the checksum field, then stores the complemented sum of the header.
void ip_send_check(iphdr *iph);

// The one's-complement sum, end-around carry taken, of a header's first
// words (at least five) as big-endian values: the five fixed words in one
// carry chain, options word by word. The header is word-aligned, as every
// reader of iphdr assumes.
inline u32 ip_header_word_sum(const iphdr *iph, unsigned int words)
{
    using header_word = u32 __attribute__((may_alias));
    const header_word *w = reinterpret_cast<const header_word *>(iph);
    u32 s;
#ifdef __powerpc__
    // Each word is loaded as the chain takes it: two registers and the
    // pointer, not all five words at once.
    u32 t;
    asm("lwz %0,0(%2)\n\t"
        "lwz %1,4(%2)\n\t"
        "addc %0,%0,%1\n\t"
        "lwz %1,8(%2)\n\t"
        "adde %0,%0,%1\n\t"
        "lwz %1,12(%2)\n\t"
        "adde %0,%0,%1\n\t"
        "lwz %1,16(%2)\n\t"
        "adde %0,%0,%1\n\t"
        "addze %0,%0"
        : "=&r"(s), "=&r"(t)
        : "b"(w), "m"(*reinterpret_cast<const header_word(*)[5]>(w))
        : "xer");
#else
    const u64 wide = (u64)be32_to_cpu(w[0]) + be32_to_cpu(w[1]) + be32_to_cpu(w[2]) + be32_to_cpu(w[3]) +
                     be32_to_cpu(w[4]);
    s = (u32)wide + (u32)(wide >> 32);
    s += s < (u32)(wide >> 32);
#endif
    for (unsigned int i = 5; unlikely(i < words); i++) {
        const u32 v = be32_to_cpu(w[i]);
        s += v;
        s += s < v;
    }
    return s;
}

// ip_send_check's usual case, in line where a loop sums many headers: a
// header of at least five words summed; false, nothing written, for a
// shorter one, which ip_send_check sums the general way.
inline bool ip_send_check_words(iphdr *iph)
{
    const unsigned int words = ip_hdr_ihl(iph);
    if (unlikely(words < 5))
        return false;
    iph->check = 0;
    iph->check = cpu_to_be16(csum_fold(ip_header_word_sum(iph, words)));
    return true;
}

// Forwarding's TTL step: the checksum is patched by RFC 1624's rule rather
// than recomputed over the header.
inline void ip_decrease_ttl(iphdr *iph)
{
    u32 check = (u32)be16_to_cpu(iph->check) + 0x0100;
    // One more from 0xFFFF up: the carry out of check + 1.
    check += (check + 1) >> 16;
    iph->check = cpu_to_be16((u16)check);
    iph->ttl--;
}

// The control block while a packet is in IPv4.
struct ipv4_skb_cb {
    s32 iif;
    ip_options opt;
    u16 flags;
    u16 frag_max_size;
};
// The error-queue record keeps its first 24 bytes for this block.
static_assert(sizeof(ipv4_skb_cb) <= sizeof(skb_err_record::net_area));
inline ipv4_skb_cb *IPCB(const skbuff *skb)
{
    return reinterpret_cast<ipv4_skb_cb *>(const_cast<u8 *>(skb->control_block));
}
constexpr u16 IPSKB_FORWARDED = 0x001;
constexpr u16 IPSKB_XFRM_TRANSFORMED = 0x004;
constexpr u16 IPSKB_FRAG_COMPLETE = 0x008;
constexpr u16 IPSKB_REROUTED = 0x010;
constexpr u16 IPSKB_DOREDIRECT = 0x020;
constexpr u16 IPSKB_FRAG_PMTU = 0x040;
constexpr u16 IPSKB_NOPOLICY = 0x100;
constexpr u16 IPSKB_MULTIPATH = 0x200;

// The IP counter set, by slot.
enum : int {
    IPSTATS_MIB_NUM = 0,
    IPSTATS_MIB_INPKTS,            // InReceives
    IPSTATS_MIB_INOCTETS,          // InOctets
    IPSTATS_MIB_INDELIVERS,        // InDelivers
    IPSTATS_MIB_OUTFORWDATAGRAMS,  // ForwDatagrams
    IPSTATS_MIB_OUTPKTS,           // OutRequests
    IPSTATS_MIB_OUTOCTETS,         // OutOctets
    IPSTATS_MIB_INHDRERRORS,       // InHdrErrors
    IPSTATS_MIB_INTOOBIGERRORS,    // not shown
    IPSTATS_MIB_INNOROUTES,        // InNoRoutes
    IPSTATS_MIB_INADDRERRORS,      // InAddrErrors
    IPSTATS_MIB_INUNKNOWNPROTOS,   // InUnknownProtos
    IPSTATS_MIB_INTRUNCATEDPKTS,   // InTruncatedPkts
    IPSTATS_MIB_INDISCARDS,        // InDiscards
    IPSTATS_MIB_OUTDISCARDS,       // OutDiscards
    IPSTATS_MIB_OUTNOROUTES,       // OutNoRoutes
    IPSTATS_MIB_REASMTIMEOUT,      // ReasmTimeout
    IPSTATS_MIB_REASMREQDS,        // ReasmReqds
    IPSTATS_MIB_REASMOKS,          // ReasmOKs
    IPSTATS_MIB_REASMFAILS,        // ReasmFails
    IPSTATS_MIB_FRAGOKS,           // FragOKs
    IPSTATS_MIB_FRAGFAILS,         // FragFails
    IPSTATS_MIB_FRAGCREATES,       // FragCreates
    IPSTATS_MIB_INMCASTPKTS,       // InMcastPkts
    IPSTATS_MIB_OUTMCASTPKTS,      // OutMcastPkts
    IPSTATS_MIB_INBCASTPKTS,       // InBcastPkts
    IPSTATS_MIB_OUTBCASTPKTS,      // OutBcastPkts
    IPSTATS_MIB_INMCASTOCTETS,     // InMcastOctets
    IPSTATS_MIB_OUTMCASTOCTETS,    // OutMcastOctets
    IPSTATS_MIB_INBCASTOCTETS,     // InBcastOctets
    IPSTATS_MIB_OUTBCASTOCTETS,    // OutBcastOctets
    IPSTATS_MIB_CSUMERRORS,        // InCsumErrors
    IPSTATS_MIB_NOECTPKTS,         // InNoECTPkts
    IPSTATS_MIB_ECT1PKTS,          // InECT1Pkts
    IPSTATS_MIB_ECT0PKTS,          // InECT0Pkts
    IPSTATS_MIB_CEPKTS,            // InCEPkts
    IPSTATS_MIB_REASM_OVERLAPS,    // ReasmOverlaps
    IPSTATS_MIB_MAX,
};
static_assert(IPSTATS_MIB_MAX == 37);

// Slots of the extended counter set that code counts into, each named after
// the statistic /proc/net/netstat prints for it (net/ipv4/proc_ipv4.cpp).
enum net_mib : int {
    NET_MIB_SYNCOOKIES_RECV = 2,         // SyncookiesRecv
    NET_MIB_SYNCOOKIES_FAILED = 3,       // SyncookiesFailed
    NET_MIB_OUT_OF_WINDOW_ICMPS = 8,     // OutOfWindowIcmps
    NET_MIB_LOCK_DROPPED_ICMPS = 9,      // LockDroppedIcmps
    NET_MIB_TW_RECYCLED = 12,            // TWRecycled
    NET_MIB_LISTEN_OVERFLOWS = 19,       // ListenOverflows
    NET_MIB_LISTEN_DROPS = 20,           // ListenDrops
    NET_MIB_TCP_MIN_TTL_DROP = 70,       // TCPMinTTLDrop
    NET_MIB_IP_REVERSE_PATH_FILTER = 72, // IPReversePathFilter
    NET_MIB_MAX = 124,
};

// The IPv4 state of a namespace that the packet path reads: the IP counter
// set and the output settings.
struct ipv4_net_state {
    atomic64_t ip_statistics[IPSTATS_MIB_MAX];
    int sysctl_ip_default_ttl;
    u8 sysctl_ip_fwd_use_pmtu;
    u8 sysctl_fwmark_reflect;
    struct ip_ra_chain *ra_chain; // under the namespace's ra_mutex; read under RCU
    // The namespace's "all" device settings, null while they do not exist:
    // whichever of the two states starts second sets it, their stop clears it.
    const struct in_device_conf *devconf_all;
    // The other counter sets; one copy on this single-processor build.
    atomic_t tcp_statistics[16];
    atomic_t net_statistics[NET_MIB_MAX];
    atomic_t udp_statistics[9];
    atomic_t udplite_statistics[9];
    atomic_t icmp_statistics[28];
    atomic_t *icmpmsg_statistics; // 256 in, then 256 out
    // The family's defaults.
    int ip_local_port_range[2];
    seqcount_t ip_local_ports_seq; // writers of the range hold it odd
    unsigned long *sysctl_local_reserved_ports; // 65536 bits, or null
    int sysctl_udp_l3mdev_accept;
    int sysctl_udp_rmem_min;
    int sysctl_udp_wmem_min;
    u32 ping_group_range[2];
    int sysctl_ip_dynaddr;
    u8 sysctl_ip_early_demux;
    int sysctl_tcp_early_demux;
    int sysctl_udp_early_demux;
    u8 sysctl_ip_fwd_update_priority;
    u8 sysctl_nexthop_compat_mode;
    int sysctl_ip_prot_sock;
    int sysctl_igmp_max_memberships;
    int sysctl_igmp_max_msf;
    int sysctl_igmp_llm_reports;
    int sysctl_igmp_qrv;
    u8 sysctl_ip_nonlocal_bind;
    u8 sysctl_ip_no_pmtu_disc;
    u8 sysctl_raw_l3mdev_accept;
    seqcount_t ping_group_range_seq; // writers of the range hold it odd
    bool ip_local_port_range_parity_warned;
    u8 sysctl_ip_autobind_reuse;
};
// TCP's fixed entries.
enum : int { TCP_MIB_RTOALGORITHM = 1, TCP_MIB_RTOMIN, TCP_MIB_RTOMAX, TCP_MIB_MAXCONN };
// The name space's IPv4 state, in line: the packet path reads it several
// times a packet.
extern unsigned int ipv4_mib_id;
inline ipv4_net_state *ipv4_net(const net_namespace *net)
{
    return static_cast<ipv4_net_state *>(net_generic(net, ipv4_mib_id));
}
// Null while the state is not yet registered (devices replayed early at start-up).
ipv4_net_state *ipv4_net_if_ready(const net_namespace *net);
inline void NET_INC_STATS(const net_namespace *net, int field) { atomic_inc(&ipv4_net(net)->net_statistics[field]); }
inline unsigned int net_stats_read(const net_namespace *net, int field)
{
    return (unsigned int)atomic_read(&ipv4_net(net)->net_statistics[field]);
}
struct pernet_ops;
extern pernet_ops ipv4_mib_ops;

inline void IP_ADD_STATS(const net_namespace *net, int field, u64 val)
{
    atomic64_add((s64)val, &ipv4_net(net)->ip_statistics[field]);
}
inline void IP_INC_STATS(const net_namespace *net, int field) { IP_ADD_STATS(net, field, 1); }
// The octet counter of a packet counter: not always the next slot.
constexpr int ip_octets_field(int pkts_field)
{
    switch (pkts_field) {
    case IPSTATS_MIB_INPKTS:
        return IPSTATS_MIB_INOCTETS;
    case IPSTATS_MIB_OUTPKTS:
        return IPSTATS_MIB_OUTOCTETS;
    case IPSTATS_MIB_INMCASTPKTS:
        return IPSTATS_MIB_INMCASTOCTETS;
    case IPSTATS_MIB_OUTMCASTPKTS:
        return IPSTATS_MIB_OUTMCASTOCTETS;
    case IPSTATS_MIB_INBCASTPKTS:
        return IPSTATS_MIB_INBCASTOCTETS;
    case IPSTATS_MIB_OUTBCASTPKTS:
        return IPSTATS_MIB_OUTBCASTOCTETS;
    default:
        return pkts_field + 1;
    }
}
// A 32-bit amount into one 64-bit counter, interrupts masked by the
// caller: the high word moves only on a carry out of the low one, so the
// common case loads, adds and stores one word.
inline void ip_stat_add_masked(atomic64_t *c, u32 v)
{
    using counter_word = u32 __attribute__((may_alias));
    counter_word *w = reinterpret_cast<counter_word *>(&c->counter);
    constexpr unsigned lo_at = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0;
    const u32 lo = w[lo_at] + v;
    w[lo_at] = lo;
    if (unlikely(lo < v))
        w[1 - lo_at]++;
}
// Two counters of one set bumped under a single interrupt mask: what the
// packet path counts together per packet.
inline void ip_stats_add2(ipv4_net_state *st, int f1, u32 v1, int f2, u32 v2)
{
    irq_save_guard guard;
    ip_stat_add_masked(&st->ip_statistics[f1], v1);
    ip_stat_add_masked(&st->ip_statistics[f2], v2);
}
inline void IP_UPD_PO_STATS(const net_namespace *net, int field, u32 bytes)
{
    ip_stats_add2(ipv4_net(net), field, 1, ip_octets_field(field), bytes);
}
inline void ip_stats_add1(ipv4_net_state *st, int field, u32 val)
{
    irq_save_guard guard;
    ip_stat_add_masked(&st->ip_statistics[field], val);
}
inline u64 ip_stats_read(const net_namespace *net, int field)
{
    return (u64)atomic64_read(&ipv4_net(net)->ip_statistics[field]);
}

// A raw socket on the namespace's chain of router-alert receivers.
struct ip_ra_chain {
    ip_ra_chain *next;
    sock *sk;
    // After removal the slot holds the socket the grace period releases.
    union {
        void (*destructor)(sock *sk);
        sock *saved_sk;
    };
    rcu_callback_node rcu;
};

// Per-send parameters of a datagram.
struct ip_send_params {
    u64 transmit_time;
    u32 mark;
    u16 tsflags;
    __be32 addr;
    int oif;
    ip_options_record *opt;
    u8 protocol;
    u8 ttl;
    s16 tos;
    s8 priority;
    u16 gso_size;
};
// Field by field: zeroing the record first is a memset call.
inline void ipcm_init(ip_send_params *ipc)
{
    ipc->transmit_time = 0;
    ipc->mark = 0;
    ipc->tsflags = 0;
    ipc->addr = 0;
    ipc->oif = 0;
    ipc->opt = nullptr;
    ipc->protocol = 0;
    ipc->ttl = 0;
    ipc->tos = -1;
    ipc->priority = 0;
    ipc->gso_size = 0;
}

// The state of a corked datagram.
struct ip_cork {
    u32 flags; // IPCORK_OPT: the options copy is valid
    __be32 addr;
    ip_options *opt;
    u32 fragsize;
    s32 length;
    dst *route;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    s8 priority;
    u16 gso_size;
    u64 transmit_time;
    u32 mark;
};
constexpr u32 IPCORK_OPT = 1;

// A one-off reply's parameters.
struct ip_reply_params {
    const void *data;
    size_t len;
    int flags; // IP_REPLY_ARG_NOSRCCHECK
    u32 csum;  // partial sum of the data
    int csumoffset; // 16-bit words from the transport header; negative: none
    int bound_dev_if;
    u8 tos;
    u32 uid;
};
constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;

// Copies len bytes of from at offset into to, adding them to skb's running
// checksum; odd is to's byte position within the data.
using ip_getfrag_fn = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// Send flags the corking code reads.
constexpr unsigned int MSG_PROBE_FLAG = 0x10;
constexpr unsigned int MSG_CONFIRM_FLAG = 0x800;
constexpr unsigned int MSG_MORE_FLAG = 0x8000;
constexpr unsigned int MSG_ZEROCOPY_FLAG = 0x4000000;

// Output.
int ip_local_out(net_namespace *net, sock *sk, skbuff *skb);
int ip_local_out_prepare(net_namespace *net, sock *sk, skbuff *skb);
int ipv4_dst_output(net_namespace *net, sock *sk, skbuff *skb);
int ip_output_packet(net_namespace *net, sock *sk, skbuff *skb);
int ip_mc_output_packet(net_namespace *net, sock *sk, skbuff *skb);
// ip_mc_output_packet of a forwarded datagram without options, the
// forward's counters (datagrams and octets) counted with the output's
// under one interrupt mask.
int ip_mc_output_forwarded(net_namespace *net, sock *sk, skbuff *skb);
int ip_finish_neigh_output(net_namespace *net, sock *sk, skbuff *skb);
[[nodiscard]] int ip_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *fl4);
[[nodiscard]] int __ip_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *fl4, u8 tos);
int ip_build_and_send_pkt(skbuff *skb, sock *sk, __be32 saddr, __be32 daddr, ip_options_record *opt, u8 tos);
void ip_unicast_reply_send(sock *sk, skbuff *skb, const ip_options *sopt, __be32 daddr, __be32 saddr,
                           const ip_reply_params *arg, unsigned int len, u64 transmit_time);
unsigned int ip_skb_path_mtu(const sock *sk, const skbuff *skb);
// The unicast TTL rule and the DF rule every sender applies.
int ip_select_ttl(const sock *sk, const dst *d);
bool ip_dont_fragment(const sock *sk, const dst *d);
// The identifier rule: the socket's counter when connected, 0 for DF
// datagrams, else the shared generator.
void ip_select_ident_segs(net_namespace *net, skbuff *skb, sock *sk, int segs);
int ip_reply_copy_csum(void *dptr, char *to, int offset, int len, int odd, skbuff *skb);

// Corking.
[[nodiscard]] int ip_cork_setup(sock *sk, ip_cork *cork, ip_send_params *ipc, dst **rtp);
struct page_frag;
// One step of datagram building shared by both families: up to copy bytes
// into the socket's page fragment; the bytes copied or a negative error.
[[nodiscard]] int ip_append_page_frag(sock *sk, page_frag *pfrag, skbuff *skb, ip_getfrag_fn getfrag, void *from,
                                      int offset, int copy);
[[nodiscard]] int ip_append_data_sock(sock *sk, ipv4_flow_key *fl4, ip_getfrag_fn getfrag, void *from, int length,
                                      int transhdrlen, ip_send_params *ipc, dst **rtp, unsigned int flags);
[[nodiscard]] int ip_append_data_core(sock *sk, ipv4_flow_key *fl4, skb_queue *queue, ip_cork *cork,
                                      page_frag *pfrag, ip_getfrag_fn getfrag, void *from, int length,
                                      int transhdrlen, unsigned int flags);
[[nodiscard]] int ip_append_page_sock(sock *sk, ipv4_flow_key *fl4, struct page *page, int offset, size_t size,
                                      unsigned int flags);
skbuff *ip_make_skb_from_queue(sock *sk, ipv4_flow_key *fl4, skb_queue *queue, ip_cork *cork);
skbuff *ip_make_skb_oneshot(sock *sk, ipv4_flow_key *fl4, ip_getfrag_fn getfrag, void *from, int length,
                            int transhdrlen, ip_send_params *ipc, dst **rtp, ip_cork *cork, unsigned int flags);
[[nodiscard]] int ip_send_skb_out(net_namespace *net, skbuff *skb);
[[nodiscard]] int ip_push_pending(sock *sk, ipv4_flow_key *fl4);
void ip_flush_pending(sock *sk);
void ip_cork_flush_queue(sock *sk, skb_queue *queue, ip_cork *cork);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// Fragmentation.
struct ip_frag_walk {
    bool DF;
    u32 hlen;
    u32 ll_rs;
    u32 mtu;
    u32 left;
    s32 offset;
    s32 ptr;
    __be16 not_last_frag;
};
struct ip_fraglist_walk {
    skbuff *frag;
    iphdr *iph;
    int offset;
    unsigned int hlen;
};
using ip_frag_output_fn = int (*)(net_namespace *net, sock *sk, skbuff *skb);
int ip_do_fragment(net_namespace *net, sock *sk, skbuff *skb, ip_frag_output_fn output);
void ip_frag_init(skbuff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
                  ip_frag_walk *state);
skbuff *ip_frag_next(skbuff *skb, ip_frag_walk *state);
void ip_fraglist_init(skbuff *skb, iphdr *iph, unsigned int hlen, ip_fraglist_walk *iter);
void ip_fraglist_prepare(skbuff *skb, ip_fraglist_walk *iter);
void ip_frag_copy_metadata(skbuff *to, skbuff *from);

// The link-layer headroom a device needs, rounded for the cached headers.
inline unsigned int ip_ll_reserved_space(const net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

// The error queue: a local error for the socket's reader.
void ip_error_queue_local(sock *sk, int err, __be32 daddr, __be16 port, u32 info);
// An ICMP error about a sent packet, its payload at payload.
void ip_error_queue_icmp(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
// The next queued error into msg: bytes copied or a negative error.
int ip_error_queue_read(sock *sk, msg_header *msg, int len, int *addr_len);
// Receive: the packet-info fields of the control block before queueing,
// and the receive control messages of the socket's set.
void ip_receive_pktinfo_prepare(const sock *sk, skbuff *skb);
void ip_cmsg_recv_offset(msg_header *msg, sock *sk, skbuff *skb, int tlen, int offset);

// Level 0 options and control-message types.
constexpr int SOL_IP_LEVEL = 0;
constexpr int SOL_IPV6_LEVEL = 41;
constexpr int IPV6_PKTINFO_TYPE = 50;
constexpr int IP_TOS = 1;
constexpr int IP_TTL = 2;
constexpr int IP_HDRINCL = 3;
constexpr int IP_OPTIONS = 4;
constexpr int IP_ROUTER_ALERT = 5;
constexpr int IP_RECVOPTS = 6;
constexpr int IP_RETOPTS = 7;
constexpr int IP_PKTINFO = 8;
constexpr int IP_MTU_DISCOVER = 10;
constexpr int IP_RECVERR = 11;
constexpr int IP_RECVTTL = 12;
constexpr int IP_RECVTOS = 13;
constexpr int IP_MTU = 14;
constexpr int IP_FREEBIND = 15;
constexpr int IP_IPSEC_POLICY = 16;
constexpr int IP_XFRM_POLICY = 17;
constexpr int IP_PASSSEC = 18;
constexpr int IP_TRANSPARENT = 19;
constexpr int IP_RECVORIGDSTADDR = 20;
constexpr int IP_MINTTL = 21;
constexpr int IP_NODEFRAG = 22;
constexpr int IP_CHECKSUM = 23;
constexpr int IP_BIND_ADDRESS_NO_PORT = 24;
constexpr int IP_RECVFRAGSIZE = 25;
constexpr int IP_RECVERR_RFC4884 = 26;
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_MULTICAST_TTL = 33;
constexpr int IP_MULTICAST_LOOP = 34;
constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_DROP_MEMBERSHIP = 36;
constexpr int IP_UNBLOCK_SOURCE = 37;
constexpr int IP_BLOCK_SOURCE = 38;
constexpr int IP_ADD_SOURCE_MEMBERSHIP = 39;
constexpr int IP_DROP_SOURCE_MEMBERSHIP = 40;
constexpr int IP_MSFILTER = 41;
constexpr int MCAST_JOIN_GROUP = 42;
constexpr int MCAST_BLOCK_SOURCE = 43;
constexpr int MCAST_UNBLOCK_SOURCE = 44;
constexpr int MCAST_LEAVE_GROUP = 45;
constexpr int MCAST_JOIN_SOURCE_GROUP = 46;
constexpr int MCAST_LEAVE_SOURCE_GROUP = 47;
constexpr int MCAST_MSFILTER = 48;
constexpr int IP_MULTICAST_ALL = 49;
constexpr int IP_UNICAST_IF = 50;
constexpr int IP_PROTOCOL = 52;
constexpr u16 STREAM_SOCKET_TYPE = 1;
constexpr u16 DGRAM_SOCKET_TYPE = 2;
constexpr u16 RAW_SOCKET_TYPE = 3;
constexpr u16 IPPROTO_RAW_PROTO = 255;
constexpr int INET_ECN_MASK_BITS = 3;

struct sock_option_pointer;
[[nodiscard]] int ip_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
[[nodiscard]] int ip_setsockopt_core(sock *sk, int level, int optname, sock_option_pointer optval,
                                     unsigned int optlen);
[[nodiscard]] int ip_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
[[nodiscard]] int ip_getsockopt_core(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void ip_sock_set_tos_locked(sock *sk, int val);
// The same writes for kernel callers, each under the socket's lock.
void ip_sock_set_tos(sock *sk, int val);
void ip_sock_set_freebind(sock *sk);
void ip_sock_set_recverr(sock *sk);
void ip_sock_set_pktinfo(sock *sk);
// -EINVAL for a mode above 5 (IP_PMTUDISC_OMIT).
[[nodiscard]] int ip_sock_set_mtu_discover(sock *sk, int val);
// Joins or leaves the namespace's chain of raw sockets that see router
// alerts; destructor runs with the socket when it leaves.
[[nodiscard]] int ip_router_alert_ctl(sock *sk, bool on, void (*destructor)(sock *sk));

// The send's IPv4 control messages into ipc; 0 or a negative error.
[[nodiscard]] int ip_cmsg_send_parse(sock *sk, msg_header *msg, ip_send_params *ipc, bool allow_ipv6);
// Socket priority by TOS bits 1..4.
extern const u8 ip_tos2prio[16];

// ICMP's count of sent message types.
void icmp_count_out(net_namespace *net, u8 type);

// Milliseconds since midnight UTC in network order: the clock of the
// timestamp option and of ICMP timestamps.
__be32 inet_current_timestamp();

// Forwarding: the input operation of forwarding routes and its output step.
int ip_forward_packet(skbuff *skb);
int ip_forward_output(net_namespace *net, sock *sk, skbuff *skb);
