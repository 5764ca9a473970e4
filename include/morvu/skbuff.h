// Packet buffers: a head record from a slab cache pointing at a data area
// whose last bytes hold the shared information (page fragments, the
// fragment list, segmentation and zero-copy state). Clones share the data
// area; header positions are 16-bit offsets from head, so they survive
// moving data and are shifted only when the data area itself moves.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/mm.h>
#include <morvu/rbtree.h>
#include <morvu/compiler.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/page_alloc.h>
#include <morvu/netdev_features.h>

struct net_device;
struct sock;
struct pipe_info;
struct dst;
struct kmem_cache;
struct napi_context;
struct sg_entry;
struct textsearch_config;
struct uid_accounting;
struct xfrm_state;

constexpr u32 skb_align32(u32 x) { return (x + 31u) & ~31u; }

#define MAX_SKB_FRAGS 17
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 2
#define SKB_CB_SIZE 48

// Allocation options of __alloc_skb.
enum : int {
    alloc_pair = 0x01, // head record from a clone pair
    alloc_rx = 0x02,   // receive buffer: may use the emergency reserves
};

// Checksum states.
enum : u8 {
    ip_summed_none = 0,
    ip_summed_unnecessary = 1,
    ip_summed_complete = 2,
    ip_summed_partial = 3,
};

// Clone-pair roles.
enum : u8 {
    SKB_FCLONE_NONE = 0,
    SKB_FCLONE_PRIMARY = 1,
    SKB_FCLONE_PARTNER = 2,
};

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5
#define PACKET_USER 6
#define PACKET_KERNEL 7

// Transmit flags (txflags).
#define SKBTX_HW_TSTAMP 0x01u
#define SKBTX_SW_TSTAMP 0x02u
#define SKBTX_IN_PROGRESS 0x04u
#define SKBTX_DEV_ZEROCOPY 0x08u
#define SKBTX_WIFI_STATUS 0x10u
#define SKBTX_SHARED_FRAG 0x20u
#define SKBTX_SCHED_TSTAMP 0x40u
#define SKBTX_ANY_TSTAMP (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)
#define SKBTX_ZEROCOPY_FRAG (SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG)

// Segmentation types (gso_type); type bit k is device feature bit NETIF_F_GSO_SHIFT + k.
#define SKB_GSO_TCPV4 0x01u
#define SKB_GSO_DODGY 0x02u
#define SKB_GSO_TCP_FIXEDID 0x08u
#define SKB_GSO_TCPV6 0x10u
#define SKB_GSO_GRE 0x40u
#define SKB_GSO_GRE_CSUM 0x80u
#define SKB_GSO_IPXIP4 0x100u
#define SKB_GSO_IPXIP6 0x200u
#define SKB_GSO_UDP_TUNNEL 0x400u
#define SKB_GSO_UDP_TUNNEL_CSUM 0x800u
#define SKB_GSO_PARTIAL 0x1000u
#define SKB_GSO_TUNNEL_REMCSUM 0x2000u
#define SKB_GSO_SCTP 0x4000u
#define SKB_GSO_UDP 0x10000u
#define SKB_GSO_UDP_L4 0x20000u
#define SKB_GSO_FRAGLIST 0x40000u
#define GSO_BY_FRAGS 0xFFFFu

static_assert(((netdev_features_t)SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT) == NETIF_F_TSO);
static_assert(((netdev_features_t)SKB_GSO_DODGY << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_ROBUST);
static_assert(((netdev_features_t)SKB_GSO_TCP_FIXEDID << NETIF_F_GSO_SHIFT) == NETIF_F_TSO_MANGLEID);
static_assert(((netdev_features_t)SKB_GSO_TCPV6 << NETIF_F_GSO_SHIFT) == NETIF_F_TSO6);
static_assert(((netdev_features_t)SKB_GSO_GRE << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_GRE);
static_assert(((netdev_features_t)SKB_GSO_GRE_CSUM << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_GRE_CSUM);
static_assert(((netdev_features_t)SKB_GSO_IPXIP4 << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_IPXIP4);
static_assert(((netdev_features_t)SKB_GSO_IPXIP6 << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_IPXIP6);
static_assert(((netdev_features_t)SKB_GSO_UDP_TUNNEL << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_UDP_TUNNEL);
static_assert(((netdev_features_t)SKB_GSO_UDP_TUNNEL_CSUM << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_UDP_TUNNEL_CSUM);
static_assert(((netdev_features_t)SKB_GSO_PARTIAL << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_PARTIAL);
static_assert(((netdev_features_t)SKB_GSO_TUNNEL_REMCSUM << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_TUNNEL_REMCSUM);
static_assert(((netdev_features_t)SKB_GSO_SCTP << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_SCTP);
static_assert(((netdev_features_t)SKB_GSO_UDP_L4 << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_UDP_L4);
static_assert(((netdev_features_t)SKB_GSO_FRAGLIST << NETIF_F_GSO_SHIFT) == NETIF_F_GSO_FRAGLIST);

// EtherTypes (host order) used by the packet-buffer code.
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_RARP 0x8035
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848
#define ETH_P_PPP_SES 0x8864
#define ETH_P_8021AD 0x88A8
#define ETH_P_TIPC 0x88CA
#define ETH_P_FCOE 0x8906
#define ETH_P_BATMAN 0x4305
#define ETH_P_TEB 0x6558
#define ETH_P_PPP 0x880B
#define ETH_P_802_3_MIN 0x0600
#define ETH_ALEN 6
#define ETH_HLEN 14
#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18
#define MPLS_HLEN 4

#define IPPROTO_IP 0
#define IPPROTO_HOPOPTS 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_DCCP 33
#define IPPROTO_IPV6 41
#define IPPROTO_ROUTING 43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_ICMPV6 58
#define IPPROTO_DSTOPTS 60
#define IPPROTO_SCTP 132
#define IPPROTO_UDPLITE 136
#define IPPROTO_MPLS 137

struct skb_frag {
    struct page *page; // reference held on the compound head
    u32 size;
    u32 offset;
};

struct skbuff;

// Shared information at the end of every data area.
struct skb_shinfo {
    u8 metadata_len;
    u8 nr_frags;
    u8 txflags;
    u8 shinfo_pad;
    u16 gso_size;
    u16 gso_segs;
    skbuff *fraglist;
    u64 hwtstamp;
    u32 gso_type;
    u32 ts_key;
    atomic_t data_refs; // low 16 bits every holder, high 16 payload-only holders
    void *zerocopy_arg; // zerocopy_info, or a value with bit 0 set
    skb_frag frags[MAX_SKB_FRAGS];
};

// The flag byte of the head record, declared once for the record and for
// the clone's masks of it.
#define SKB_FLAG_BYTE                                                                                             \
    u8 shares_data : 1, payload_only : 1, fclone : 2, was_peeked : 1, head_is_frag : 1, pfmemalloc : 1,         \
        flag_unused : 1

struct skbuff {
    union {
        struct {
            skbuff *next;
            skbuff *prev;
            net_device *dev;
        };
        rb_node rbnode; // while in a transport protocol's ordered tree
    };
    sock *sk;
    u64 tstamp;
    alignas(8) u8 control_block[SKB_CB_SIZE];
    unsigned long dst_ref; // bit 0: borrowed, no reference held
    void (*destructor)(skbuff *skb);
    unsigned long conntrack_ref; // entry above the low 3 bits (tracking state)
    u32 len;
    u32 paged_len;
    u16 link_hdr_len;
    u16 writable_hdr_len;
    // The flag word: the clone sets its flags on the word it copies.
    union {
        u32 flag_word;
        struct {
            u16 queue_index;
            SKB_FLAG_BYTE;
            u8 ext_active;
        };
    };

    // The header block: copied as one unit by skb_copy_header_fields.
    union {
        u32 hdr_block;
        struct {
            u8 pkttype : 3, df_ignore : 1, trace_flag : 1, ip_summed : 2, gro_no_merge : 1;
            u8 hash_l4 : 1, hash_sw : 1, tx_ack_valid : 1, tx_acked : 1, ooo_okay : 1, encapsulation : 1,
                csum_not_inet : 1, csum_valid : 1;
            // redirected: reinjected by a traffic-control action; generic XDP
            // lets such a packet pass, the receive core clears the mark.
            // tc_skip_classify: the next action run lets the packet through
            // untouched, once.
            u8 vlan_tag_present : 1, csum_complete_sw : 1, csum_level : 2, redirected : 1, tc_skip_classify : 1,
                hdr_bits3 : 2;
            u8 virtual_server_flag : 1, inner_is_ipproto : 1, remote_csum_offload : 1, encap_hdr_csum : 1, hdr_bits4 : 4;
        };
    };
    u32 hdr_layer_word;
    union {
        u32 csum;
        struct {
            u16 csum_start;  // from head
            u16 csum_offset; // from csum_start
        };
    };
    u32 priority;
    s32 iif;
    u32 hash;
    u16 vlan_proto; // network order
    u16 vlan_tci;
    u32 napi_id;
    u32 mark;
    u16 inner_protocol;
    u16 inner_trans_hdr;
    u16 inner_net_hdr;
    u16 inner_mac_hdr;
    u16 protocol; // network order
    u16 trans_hdr;
    u16 net_hdr;
    u16 mac_hdr;
    // End of the header block.

    u8 *tail;
    u8 *end;
    u8 *head;
    u8 *data;
    u32 charged_size;
    refcount_t users;
    struct skb_ext *ext;
};

// The charges are the record sizes rounded up to 32.
#define SKB_HEAD_CHARGE skb_align32(sizeof(skbuff))
#define SKB_SHINFO_ROOM skb_align32(sizeof(skb_shinfo))
static_assert(offsetof(skbuff, control_block) % 8 == 0);
static_assert(sizeof(long) != 4 || (SKB_HEAD_CHARGE == 192 && SKB_SHINFO_ROOM == 256),
              "the 32-bit build charges 192 and 256");
// The bytes a data area of n usable bytes costs with its head record.
#define SKB_TRUESIZE(n) ((n) + SKB_HEAD_CHARGE + SKB_SHINFO_ROOM)

#define SKB_HDR_UNSET 0xFFFFu

struct skb_fclone_pair {
    skbuff primary;
    skbuff partner;
    refcount_t pair_refs;
};

// A queue of buffers linked circularly through next and prev; the head
// closes the ring. Changes mask interrupts.
struct skb_queue {
    skbuff *next;
    skbuff *prev;
    u32 qlen;
};

// The ring links as seen by the queue code, for queue heads and buffers
// alike.
struct __attribute__((may_alias)) skb_links {
    skbuff *next;
    skbuff *prev;
};
static_assert(offsetof(skb_queue, next) == 0 && offsetof(skb_queue, prev) == sizeof(void *));

// Extensions: one shared block of 8-byte chunks, the first the header.
enum : int {
    skb_ext_bridge = 0,
    skb_ext_sec_path = 1,
    SKB_EXT_NUM = 2,
};
#define SKB_EXT_ALIGN 8
#define SKB_EXT_BYTES 104

struct skb_ext {
    refcount_t refs;
    u8 offsets[SKB_EXT_NUM]; // in chunks from the block start; 0 absent
    u8 chunks;               // in use, the header chunk included
    alignas(8) char data[];
};
static_assert(sizeof(skb_ext) == 8);

// The IPsec layer's security path, as the extension block holds it.
#define SEC_PATH_STATES ((64 - 3 * sizeof(int)) / sizeof(void *))
struct sec_path {
    int len;
    int olen;
    int verified_cnt;
    xfrm_state *xvec[SEC_PATH_STATES];
};
static_assert(sizeof(sec_path) <= 64);

// Zero-copy completion record, in a carrier buffer's control block.
struct zerocopy_info {
    void (*callback)(zerocopy_info *uarg, bool success);
    u32 id;
    u16 count;
    u16 zerocopy_ok : 1, zc_unused : 15;
    u32 byte_count;
    refcount_t refs;
    struct {
        uid_accounting *user;
        u32 num_pg;
    } pinned;
};
static_assert(sizeof(zerocopy_info) <= SKB_CB_SIZE);

// What the application reads from the error queue.
struct sock_err_info {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
};
static_assert(sizeof(sock_err_info) == 16);

#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4
#define SO_EE_ORIGIN_ZEROCOPY 5
#define SO_EE_CODE_ZEROCOPY_COPIED 1

// The error record written over the control block of an error-queue buffer.
struct skb_err_record {
    union {
        u8 net_area[24];
        s32 iif_word; // receiving or sending interface index
    };
    sock_err_info ee;
    u16 addr_offset;
    u16 port; // network order
    u8 opt_stats : 1, err_unused : 7;
};
static_assert(sizeof(skb_err_record) <= SKB_CB_SIZE);

// Segmentation area: the last 16 bytes of the control block.
struct skb_gso_cb {
    s32 offset;
    s32 encap_level;
    u32 csum;
    u16 csum_start;
};
#define SKB_GSO_CB_OFFSET 32
static_assert(SKB_GSO_CB_OFFSET + sizeof(skb_gso_cb) <= SKB_CB_SIZE);

inline skb_gso_cb *skb_gso_area(skbuff *skb)
{
    return reinterpret_cast<skb_gso_cb *>(skb->control_block + SKB_GSO_CB_OFFSET);
}
inline skb_err_record *skb_err(skbuff *skb) { return reinterpret_cast<skb_err_record *>(skb->control_block); }
inline zerocopy_info *skb_zerocopy_record(skbuff *skb)
{
    return reinterpret_cast<zerocopy_info *>(skb->control_block);
}
inline skbuff *skb_of_zerocopy(zerocopy_info *uarg)
{
    return reinterpret_cast<skbuff *>(reinterpret_cast<u8 *>(uarg) - offsetof(skbuff, control_block));
}

// Per-processor allocation caches (one processor here).
#define SKB_NAPI_CACHE_SLOTS 64
struct skb_napi_cache_state {
    frag_cache page;
    u32 skb_count;
    void *skb_cache[SKB_NAPI_CACHE_SLOTS];
};
extern skb_napi_cache_state skb_napi_cache;
extern frag_cache skb_netdev_frag_cache;

extern kmem_cache *skbuff_head_cache;
extern kmem_cache *skbuff_fclone_cache;
extern kmem_cache *skbuff_ext_cache;
extern int sysctl_max_skb_frags;
extern int sysctl_tstamp_allow_data;

// ---------------------------------------------------------------------------
// Derived state

inline skb_shinfo *skb_sinfo(const skbuff *skb) { return reinterpret_cast<skb_shinfo *>(skb->end); }
inline unsigned int skb_headlen(const skbuff *skb) { return skb->len - skb->paged_len; }
inline bool skb_is_nonlinear(const skbuff *skb) { return skb->paged_len != 0; }
inline unsigned int skb_headroom(const skbuff *skb) { return (unsigned int)(skb->data - skb->head); }
inline unsigned int skb_tailroom(const skbuff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (unsigned int)(skb->end - skb->tail);
}
inline unsigned int skb_end_offset(const skbuff *skb) { return (unsigned int)(skb->end - skb->head); }
inline bool skb_shared(const skbuff *skb) { return refcount_read(&skb->users) != 1; }
inline bool skb_data_shared(const skbuff *skb)
{
    return skb->shares_data && (atomic_read(&skb_sinfo(skb)->data_refs) & 0xFFFF) != 1;
}
inline bool skb_hdr_shared(const skbuff *skb)
{
    if (!skb->shares_data)
        return false;
    int refs = atomic_read(&skb_sinfo(skb)->data_refs);
    return (refs & 0xFFFF) - (refs >> 16) != 1;
}
inline bool skb_has_frag_list(const skbuff *skb) { return skb_sinfo(skb)->fraglist != nullptr; }
inline bool skb_is_gso(const skbuff *skb) { return skb_sinfo(skb)->gso_size != 0; }
inline bool skb_zcopy(const skbuff *skb) { return skb_sinfo(skb)->txflags & SKBTX_DEV_ZEROCOPY; }
inline zerocopy_info *skb_zcopy_arg(const skbuff *skb)
{
    return skb_zcopy(skb) ? static_cast<zerocopy_info *>(skb_sinfo(skb)->zerocopy_arg) : nullptr;
}
inline bool skb_has_shared_frag(const skbuff *skb)
{
    return skb_is_nonlinear(skb) && (skb_sinfo(skb)->txflags & SKBTX_SHARED_FRAG);
}
inline skbuff *skb_get(skbuff *skb)
{
    refcount_inc(&skb->users);
    return skb;
}

inline unsigned int skb_frag_size(const skb_frag *f) { return f->size; }
inline void *skb_frag_address(const skb_frag *f) { return static_cast<u8 *>(page_address(f->page)) + f->offset; }
inline void skb_frag_ref(skb_frag *f) { get_page(f->page); }
void skb_frag_unref(skb_frag *f);
inline void skb_fill_frag(skbuff *skb, int i, struct page *p, u32 off, u32 size)
{
    skb_frag *f = &skb_sinfo(skb)->frags[i];
    f->page = p;
    f->offset = off;
    f->size = size;
}

inline unsigned char *skb_mac_header(const skbuff *skb) { return skb->head + skb->mac_hdr; }
inline unsigned char *skb_network_header(const skbuff *skb) { return skb->head + skb->net_hdr; }
inline unsigned char *skb_transport_header(const skbuff *skb) { return skb->head + skb->trans_hdr; }
inline bool skb_mac_header_was_set(const skbuff *skb) { return skb->mac_hdr != SKB_HDR_UNSET; }
inline bool skb_transport_header_was_set(const skbuff *skb) { return skb->trans_hdr != SKB_HDR_UNSET; }
inline void skb_reset_mac_header(skbuff *skb) { skb->mac_hdr = (u16)(skb->data - skb->head); }
inline void skb_reset_network_header(skbuff *skb) { skb->net_hdr = (u16)(skb->data - skb->head); }
inline void skb_reset_transport_header(skbuff *skb) { skb->trans_hdr = (u16)(skb->data - skb->head); }
inline void skb_set_network_header(skbuff *skb, int off) { skb->net_hdr = (u16)(skb->data - skb->head + off); }
inline void skb_set_transport_header(skbuff *skb, int off) { skb->trans_hdr = (u16)(skb->data - skb->head + off); }
inline int skb_network_offset(const skbuff *skb) { return (int)(skb_network_header(skb) - skb->data); }
inline int skb_transport_offset(const skbuff *skb) { return (int)(skb_transport_header(skb) - skb->data); }
inline int skb_mac_offset(const skbuff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
inline void skb_reset_mac_len(skbuff *skb) { skb->link_hdr_len = (u16)(skb->net_hdr - skb->mac_hdr); }
// A tunnel packet's outer headers become the inner ones' record.
inline void skb_reset_inner_headers(skbuff *skb)
{
    skb->inner_mac_hdr = skb->mac_hdr;
    skb->inner_net_hdr = skb->net_hdr;
    skb->inner_trans_hdr = skb->trans_hdr;
}
inline int skb_checksum_start_offset(const skbuff *skb) { return (int)skb->csum_start - (int)skb_headroom(skb); }
inline unsigned char *skb_checksum_start(const skbuff *skb) { return skb->head + skb->csum_start; }

inline dst *skb_dst(const skbuff *skb) { return reinterpret_cast<dst *>(skb->dst_ref & ~1ul); }

// Reserving headroom on an empty buffer.
inline void skb_reserve(skbuff *skb, int n)
{
    skb->data += n;
    skb->tail += n;
}

// ---------------------------------------------------------------------------
// Allocation and release

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
inline skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
inline skbuff *alloc_skb_fclone(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, alloc_pair, -1); }
skbuff *build_skb(void *data, unsigned int frag_size);
skbuff *build_skb_around(skbuff *skb, void *data, unsigned int frag_size);
void *netdev_alloc_frag(unsigned int size);
void *napi_alloc_frag(unsigned int size);
skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int len, gfp_t gfp);
skbuff *__napi_alloc_skb(napi_context *napi, unsigned int len, gfp_t gfp);
skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                             int *errcode, gfp_t gfp);
skbuff *alloc_skb_for_msg(skbuff *first);

void kfree_skb(skbuff *skb);
void __kfree_skb(skbuff *skb);
void kfree_skb_list(skbuff *segs);
void kfree_skb_partial(skbuff *skb, bool head_stolen);
inline void consume_skb(skbuff *skb) { kfree_skb(skb); }
void napi_consume_skb(skbuff *skb, int budget);
void skb_napi_free_cache_flush();
void skb_napi_free_deferred(skbuff *skb);
void skb_free_stateless(skbuff *skb);
unsigned int skb_rbtree_free_all(rb_root *root);
void skb_release_head_refs(skbuff *skb);
void skb_release_data_area(skbuff *skb);

// Data boundaries.
void *skb_put(skbuff *skb, unsigned int len);
void *pskb_put(skbuff *skb, skbuff *tail, int len);
void *skb_push(skbuff *skb, unsigned int len);
void *skb_pull(skbuff *skb, unsigned int len);
void skb_trim(skbuff *skb, unsigned int len);
inline void *skb_put_zero(skbuff *skb, unsigned int len)
{
    void *p = skb_put(skb, len);
    memset(p, 0, len);
    return p;
}
inline void *skb_put_data(skbuff *skb, const void *src, unsigned int len)
{
    void *p = skb_put(skb, len);
    memcpy(p, src, len);
    return p;
}
// Pulling without checks, for callers that know the bytes are linear.
inline void *__skb_pull(skbuff *skb, unsigned int len)
{
    skb->len -= len;
    BUG_ON(skb->len < skb->paged_len);
    return skb->data += len;
}
inline void *__skb_push(skbuff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
inline void __skb_set_length_linear(skbuff *skb, unsigned int len)
{
    skb->len = len;
    skb->tail = skb->data + len;
}
[[noreturn]] void skb_panic_report(skbuff *skb, unsigned int sz, void *addr, const char *msg);

// Fragments.
void skb_add_rx_frag(skbuff *skb, int i, struct page *p, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize);
[[nodiscard]] int skb_append_pagefrags(skbuff *skb, struct page *p, int offset, size_t size);

// Queues.
inline void skb_queue_head_init(skb_queue *list)
{
    list->next = list->prev = reinterpret_cast<skbuff *>(list);
    list->qlen = 0;
}
inline bool skb_queue_empty(const skb_queue *list) { return list->next == reinterpret_cast<const skbuff *>(list); }
inline u32 skb_queue_len(const skb_queue *list) { return list->qlen; }
inline skbuff *skb_peek(const skb_queue *list)
{
    skbuff *skb = list->next;
    return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
inline skbuff *skb_peek_tail(const skb_queue *list)
{
    skbuff *skb = list->prev;
    return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
void skb_queue_head(skb_queue *list, skbuff *newsk);
void skb_queue_tail(skb_queue *list, skbuff *newsk);
void skb_append(skbuff *old, skbuff *newsk, skb_queue *list);
void skb_unlink(skbuff *skb, skb_queue *list);
skbuff *skb_dequeue(skb_queue *list);
skbuff *skb_dequeue_tail(skb_queue *list);
void skb_queue_purge(skb_queue *list);
// The forms without the lock, for callers that hold it.
void __skb_queue_tail(skb_queue *list, skbuff *newsk);
void __skb_unlink(skbuff *skb, skb_queue *list);
skbuff *__skb_dequeue(skb_queue *list);

// ---------------------------------------------------------------------------
// Clone, copy and reshaping

void skb_copy_header_fields(skbuff *to, const skbuff *from);
void skb_copy_header(skbuff *to, const skbuff *from);
skbuff *skb_clone(skbuff *skb, gfp_t gfp);
skbuff *skb_clone_sk(skbuff *skb);
skbuff *skb_morph(skbuff *dst, skbuff *src);
// What skb_clone(skb), skb_morph(skb, from) and the free of from leave,
// with from's record as the clone: skb takes from's state, from takes
// skb's; counts and references move with their fields. The first three
// words (the links, or a tree node) stay the caller's. False, nothing
// changed, for a state the exchange cannot carry: a destructor, a
// payload-only holder, zero-copy data on skb, a pair member, another holder
// of from.
[[nodiscard]] bool skb_exchange_heads(skbuff *skb, skbuff *from);
skbuff *skb_copy(const skbuff *skb, gfp_t gfp);
// skb_copy's copy holding no route, for a caller that sets its own, and
// carrying what a clone made writable keeps besides: the link header
// length, the reserve mark, the time-stamp flags, stamp and key.
skbuff *skb_copy_unrouted(const skbuff *skb, gfp_t gfp);
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp);
skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone);
skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom);
[[nodiscard]] int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp);
void skb_headers_offset_update(skbuff *skb, int off);
void *__pskb_pull_tail(skbuff *skb, int delta);
[[nodiscard]] int skb_ensure_writable(skbuff *skb, int write_len);
[[nodiscard]] int ___pskb_trim(skbuff *skb, unsigned int len);
void skb_shrink_to_linear(skbuff *skb);
[[nodiscard]] int __skb_pad(skbuff *skb, int pad, bool free_on_error);
[[nodiscard]] int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer);
skbuff *pskb_extract(skbuff *skb, int off, int to_copy, gfp_t gfp);
bool skb_may_pull(skbuff *skb, unsigned int len);
[[nodiscard]] int skb_make_private(skbuff *skb, gfp_t gfp);
[[nodiscard]] int skb_cow_head_room(skbuff *skb, unsigned int headroom);
void skb_fraglist_get_all(skbuff *skb);
// Trimming in general: nothing when len is not below the length.
[[nodiscard]] int pskb_trim(skbuff *skb, unsigned int len);
[[nodiscard]] int skb_linearize(skbuff *skb);
inline void *pskb_pull(skbuff *skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
        return nullptr;
    return __skb_pull(skb, len);
}

// ---------------------------------------------------------------------------
// Checksums and data copy

struct skb_csum_ops {
    u32 (*update)(const void *mem, int len, u32 wsum);
    u32 (*combine)(u32 csum, u32 csum2, int offset, int len);
};
extern const skb_csum_ops *crc32c_csum_stub;
u32 skb_csum_update_default(const void *mem, int len, u32 wsum);
u32 skb_csum_combine_default(u32 csum, u32 csum2, int offset, int len);

[[nodiscard]] int skb_copy_bits(const skbuff *skb, int offset, void *to, int len);
[[nodiscard]] int skb_store_bits(skbuff *skb, int offset, const void *from, int len);
u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 csum, const skb_csum_ops *ops);
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);
u16 __skb_checksum_complete(skbuff *skb);
u16 __skb_checksum_complete_head(skbuff *skb, int len);
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);
void *skb_pull_rcsum(skbuff *skb, unsigned int len);
[[nodiscard]] int pskb_trim_rcsum_slow(skbuff *skb, unsigned int len);
// Most packets are no longer than len: the test in line, the trim's call
// only for one that is.
[[nodiscard]] inline int pskb_trim_rcsum(skbuff *skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    return pskb_trim_rcsum_slow(skb, len);
}
[[nodiscard]] int skb_checksum_setup(skbuff *skb, bool recalculate);
skbuff *skb_checksum_trimmed(skbuff *skb, unsigned int transport_len, u16 (*skb_chkf)(skbuff *skb));
// Keeping a complete checksum through pushes, pulls and field rewrites.
void skb_postpush_rcsum(skbuff *skb, const void *start, unsigned int len);
void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned int len);
// Writes newv over the field, adjusting a complete checksum by position.
void skb_csum_replace_field(skbuff *skb, void *field, const void *newv, unsigned int len);

// ---------------------------------------------------------------------------
// Segmentation

skbuff *skb_segment(skbuff *head_skb, u64 features);
skbuff *skb_segment_list(skbuff *skb, u64 features, unsigned int offset);
unsigned int skb_gso_l4_seglen(const skbuff *skb);
bool skb_gso_validate_network_len(const skbuff *skb, unsigned int mtu);
bool skb_gso_validate_mac_len(const skbuff *skb, unsigned int len);
void __skb_warn_lro_forwarding(const skbuff *skb);
inline int skb_tnl_header_len(skbuff *skb) { return (int)skb->mac_hdr - skb_gso_area(skb)->offset; }

// ---------------------------------------------------------------------------
// Zero-copy

zerocopy_info *sock_zerocopy_alloc(sock *sk, size_t size);
zerocopy_info *sock_zerocopy_realloc(sock *sk, size_t size, zerocopy_info *uarg);
void sock_zerocopy_callback(zerocopy_info *uarg, bool success);
void sock_zerocopy_put(zerocopy_info *uarg);
void sock_zerocopy_put_abort(zerocopy_info *uarg, bool have_uref);
void skb_tx_error(skbuff *skb);
[[nodiscard]] int mm_account_pinned_pages(decltype(zerocopy_info::pinned) *mmp, size_t size);
void mm_unaccount_pinned_pages(decltype(zerocopy_info::pinned) *mmp);
[[nodiscard]] int skb_copy_ubufs(skbuff *skb, gfp_t gfp);
[[nodiscard]] int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen);
unsigned int skb_zerocopy_headlen(const skbuff *from);
void skb_zerocopy_end(skbuff *skb, bool success);
[[nodiscard]] int skb_own_frags(skbuff *skb, gfp_t gfp);
[[nodiscard]] int skb_zerocopy_share(skbuff *nskb, skbuff *orig, gfp_t gfp);
struct msghdr;
int skb_zerocopy_iter_dgram(skbuff *skb, msghdr *msg, int len);
int skb_zerocopy_iter_stream(sock *sk, skbuff *skb, msghdr *msg, int len, zerocopy_info *uarg);

// ---------------------------------------------------------------------------
// Tags

skbuff *skb_vlan_untag(skbuff *skb);
[[nodiscard]] int skb_vlan_push(skbuff *skb, u16 vlan_proto, u16 vlan_tci);
[[nodiscard]] int skb_vlan_pop(skbuff *skb);
[[nodiscard]] int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci);
[[nodiscard]] int skb_mpls_push(skbuff *skb, u32 mpls_lse, u16 mpls_proto, u16 mac_len, bool ethernet);
[[nodiscard]] int skb_mpls_pop(skbuff *skb, u16 next_proto, u16 mac_len, bool ethernet);
[[nodiscard]] int skb_mpls_update_lse(skbuff *skb, u32 mpls_lse);
[[nodiscard]] int skb_mpls_dec_ttl(skbuff *skb);
[[nodiscard]] int skb_eth_push(skbuff *skb, const u8 *dst, const u8 *src);
[[nodiscard]] int skb_eth_pop(skbuff *skb);
inline bool eth_type_vlan(u16 ethertype_be)
{
    return ethertype_be == cpu_to_be16(ETH_P_8021Q) || ethertype_be == cpu_to_be16(ETH_P_8021AD);
}
inline bool eth_p_mpls(u16 ethertype_be)
{
    return ethertype_be == cpu_to_be16(ETH_P_MPLS_UC) || ethertype_be == cpu_to_be16(ETH_P_MPLS_MC);
}

// ---------------------------------------------------------------------------
// Merging, splitting and shifting

bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize);
void skb_split(skbuff *skb, skbuff *skb1, u32 len);
int skb_shift_frags(skbuff *tgt, skbuff *skb, int shiftlen);
[[nodiscard]] int skb_gro_merge(skbuff *p, skbuff *skb);
[[nodiscard]] int skb_gro_merge_list(skbuff *p, skbuff *skb);

// ---------------------------------------------------------------------------
// Byte ranges

struct skb_seq_cursor {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    skbuff *root_skb;
    skbuff *cur_skb;
    u8 *frag_data;
};
void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_cursor *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_cursor *st);
void skb_abort_seq_read(skb_seq_cursor *st);
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, textsearch_config *config);
[[nodiscard]] int skb_to_sgvec(skbuff *skb, sg_entry *sg, int offset, int len);
[[nodiscard]] int skb_to_sgvec_nomark(skbuff *skb, sg_entry *sg, int offset, int len);
int skb_send_sock_locked(sock *sk, skbuff *skb, int offset, int len);
// Moves up to len bytes from offset into the pipe as page references: the
// bytes queued, 0 when nothing could be, or the pipe's error.
int skb_splice_bits(skbuff *skb, sock *sk, unsigned int offset, pipe_info *pipe, unsigned int len,
                    unsigned int flags);

// ---------------------------------------------------------------------------
// Error queue and transmit timestamps

[[nodiscard]] int sock_queue_err_skb(sock *sk, skbuff *skb);
skbuff *sock_dequeue_err_skb(sock *sk);
void __skb_tstamp_tx(skbuff *orig_skb, const u64 *hwtstamp, sock *sk, int tstype);
void skb_tstamp_tx(skbuff *orig_skb, const u64 *hwtstamp);
void skb_complete_tx_timestamp(skbuff *skb, const u64 *hwtstamp);
void skb_complete_wifi_ack(skbuff *skb, bool acked);

// ---------------------------------------------------------------------------
// Extensions, scrubbing, the dump

void *skb_ext_add(skbuff *skb, int id);
void __skb_ext_put(skb_ext *ext);
void __skb_ext_del(skbuff *skb, int id);
inline void *skb_ext_find(const skbuff *skb, int id)
{
    if (!(skb->ext_active & (1u << id)))
        return nullptr;
    return reinterpret_cast<char *>(skb->ext) + SKB_EXT_ALIGN * skb->ext->offsets[id];
}
inline void skb_ext_reset(skbuff *skb)
{
    if (skb->ext_active) {
        __skb_ext_put(skb->ext);
        skb->ext_active = 0;
    }
}
void skb_scrub_packet(skbuff *skb, bool xnet);
void skb_dump(const char *level, const skbuff *skb, bool full_pkt);

// Start-up of the packet-buffer caches.
void skb_caches_init();
