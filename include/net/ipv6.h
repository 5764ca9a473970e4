// IPv6 headers, address classification, the next-header handler tables,
// the address notifier chains and the small output and checksum helpers.
#pragma once
#include <morvu/types.h>
#include <morvu/byteorder.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/checksum.h>
#include <uapi/in6.h>

struct net_namespace;
struct sock;
struct dst;
struct notifier_entry;
struct net_offload;

struct ipv6hdr {
    u8 version_tclass; // version in the high nibble, traffic class high nibble in the low
    u8 flow_lbl[3];    // traffic class low nibble, then the 20-bit flow label
    __be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);

inline ipv6hdr *ipv6_hdr(const skbuff *skb) { return reinterpret_cast<ipv6hdr *>(skb_network_header(skb)); }
// Traffic class and flow label, as the header holds them.
inline u32 ip6_flowinfo(const ipv6hdr *h) { return get_unaligned<u32>(h) & cpu_to_be32(0x0fffffffu); }

// The common start of every extension header but the fragment header.
struct ipv6_opt_hdr {
    u8 nexthdr;
    u8 hdrlen; // in 8-byte units, not counting the first 8 bytes
};
static_assert(sizeof(struct ipv6_opt_hdr) == 2);
struct frag_hdr {
    u8 nexthdr;
    u8 reserved;
    __be16 frag_off;
    __be32 identification;
};
static_assert(sizeof(frag_hdr) == 8);
constexpr u16 IP6_MF = 0x0001;
constexpr u16 IP6_OFFSET = 0xfff8;

inline unsigned int ipv6_optlen(const struct ipv6_opt_hdr *h) { return (h->hdrlen + 1u) << 3; }
inline unsigned int ipv6_authlen(const struct ipv6_opt_hdr *h) { return (h->hdrlen + 2u) << 2; }

// Next-header numbers.
constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_TCP = 6;
constexpr u8 NEXTHDR_UDP = 17;
constexpr u8 NEXTHDR_IPV6 = 41;
constexpr u8 NEXTHDR_ROUTING = 43;
constexpr u8 NEXTHDR_FRAGMENT = 44;
constexpr u8 NEXTHDR_GRE = 47;
constexpr u8 NEXTHDR_ESP = 50;
constexpr u8 NEXTHDR_AUTH = 51;
constexpr u8 NEXTHDR_ICMP = 58;
constexpr u8 NEXTHDR_NONE = 59;
constexpr u8 NEXTHDR_DEST = 60;
constexpr u8 NEXTHDR_MOBILITY = 135;
constexpr u8 NEXTHDR_UDPLITE = 136;
constexpr unsigned int IPV6_MAXPLEN = 65535;
constexpr unsigned int IPV6_MIN_MTU = 1280;
// The largest packet without a jumbo payload option.
constexpr unsigned int IP6_MAX_MTU = IPV6_MAXPLEN + 40;

// Address type bits (the low half of the type word) and scopes (bits 16-19).
constexpr int IPV6_ADDR_ANY = 0x0000;
constexpr int IPV6_ADDR_UNICAST = 0x0001;
constexpr int IPV6_ADDR_MULTICAST = 0x0002;
constexpr int IPV6_ADDR_LOOPBACK = 0x0010;
constexpr int IPV6_ADDR_LINKLOCAL = 0x0020;
constexpr int IPV6_ADDR_SITELOCAL = 0x0040;
constexpr int IPV6_ADDR_COMPATv4 = 0x0080;
constexpr int IPV6_ADDR_SCOPE_MASK = 0x00f0;
constexpr int IPV6_ADDR_MAPPED = 0x1000;
constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01;
constexpr int IPV6_ADDR_SCOPE_LINKLOCAL = 0x02;
constexpr int IPV6_ADDR_SCOPE_SITELOCAL = 0x05;
constexpr int IPV6_ADDR_SCOPE_GLOBAL = 0x0e;

// The whole type word of a 16-byte address in network order.
unsigned int __ipv6_addr_type(const in6_addr *addr);
inline int ipv6_addr_type(const in6_addr *addr) { return (int)(__ipv6_addr_type(addr) & 0xffff); }
inline int ipv6_addr_scope(const in6_addr *addr) { return (int)((__ipv6_addr_type(addr) >> 16) & 0xf); }

// A 16-byte address copy. The compiler takes addresses to lie on bytes and
// copies them byte by byte; in packets and records they nearly always lie
// on words, which one test finds.
[[gnu::always_inline]] inline void ipv6_addr_copy(void *dst, const void *src) { mem_copy_aligned(dst, src, 16); }
// A record of fixed size cleared or copied in word moves: over 32 bytes
// the compiler calls memset and memcpy (about 60 and 85 instructions for a
// flow key); in pieces of 32 it expands each inline.
template <typename T> [[gnu::always_inline]] inline void ipv6_record_clear(T *r)
{
    static_assert(alignof(T) >= 4);
    u8 *p = static_cast<u8 *>(__builtin_assume_aligned(static_cast<void *>(r), alignof(T) >= 8 ? 8 : 4));
    size_t i = 0;
    for (; i + 32 <= sizeof(T); i += 32)
        __builtin_memset(p + i, 0, 32);
    if (sizeof(T) - i)
        __builtin_memset(p + i, 0, sizeof(T) - i);
}
template <typename T> [[gnu::always_inline]] inline void ipv6_record_copy(T *d, const T *s)
{
    static_assert(alignof(T) >= 4);
    u8 *p = static_cast<u8 *>(__builtin_assume_aligned(static_cast<void *>(d), alignof(T) >= 8 ? 8 : 4));
    const u8 *q =
        static_cast<const u8 *>(__builtin_assume_aligned(static_cast<const void *>(s), alignof(T) >= 8 ? 8 : 4));
    size_t i = 0;
    for (; i + 32 <= sizeof(T); i += 32)
        __builtin_memcpy(p + i, q + i, 32);
    if (sizeof(T) - i)
        __builtin_memcpy(p + i, q + i, sizeof(T) - i);
}
inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b) { return mem_equal(a, b, 16); }
// An address held as 16 bytes, seen as the record the helpers take.
inline const in6_addr *as_in6(const u8 *a) { return reinterpret_cast<const in6_addr *>(a); }
inline bool ipv6_addr_any(const in6_addr *a) { return mem_is_zero(a, 16); }
inline bool ipv6_addr_loopback(const in6_addr *a) { return mem_is_zero(a, 15) && a->s6_addr[15] == 1; }
inline bool ipv6_addr_is_multicast(const in6_addr *a) { return a->s6_addr[0] == 0xff; }
inline bool ipv6_addr_v4mapped(const in6_addr *a)
{
    static constexpr u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return mem_equal(a->s6_addr, prefix, 12);
}
// The all-nodes group of the link, ff02::1.
inline bool ipv6_addr_is_ll_all_nodes(const in6_addr *a)
{
    static constexpr u8 all[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return mem_equal(a->s6_addr, all, 16);
}
// The first plen bits of a and b agree.
inline bool ipv6_prefix_equal(const in6_addr *a, const in6_addr *b, unsigned int plen)
{
    const unsigned int bytes = plen >> 3, bits = plen & 7;
    if (bytes && memcmp(a->s6_addr, b->s6_addr, bytes))
        return false;
    if (bits && ((a->s6_addr[bytes] ^ b->s6_addr[bytes]) & (0xff00 >> bits)))
        return false;
    return true;
}

// The IPv6 control block at the start of a packet's control area.
struct ip6_skb_parm {
    s32 iif;
    __be16 ra;
    u16 dst0;
    u16 srcrt;
    u16 dst1;
    u16 lastopt;
    u16 nhoff;
    u16 flags;
    u16 frag_max_size;
};
inline ip6_skb_parm *IP6CB(const skbuff *skb)
{
    return reinterpret_cast<ip6_skb_parm *>(const_cast<u8 *>(skb->control_block));
}
constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x01;
constexpr u16 IP6SKB_FORWARDED = 0x02;
constexpr u16 IP6SKB_REROUTED = 0x04;
constexpr u16 IP6SKB_ROUTERALERT = 0x08;
constexpr u16 IP6SKB_FRAGMENTED = 0x10;
constexpr u16 IP6SKB_HOPBYHOP = 0x20;
constexpr u16 IP6SKB_L3SLAVE = 0x40;
constexpr u16 IP6SKB_JUMBOGRAM = 0x80;

// One next-header number's receive record. Extension headers return 1
// to go on at the control block's next-header offset, -1 when they took
// the packet; upper layers return 0.
struct inet6_protocol {
    int (*handler)(skbuff *skb);
    int (*err_handler)(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
    u32 flags;
};
constexpr u32 INET6_PROTO_NOPOLICY = 0x1;
constexpr u32 INET6_PROTO_FINAL = 0x2;

constexpr int MAX_INET6_PROTOS = 256;
// The two tables lie one after the other: handlers, then offloads.
struct inet6_protocol_tables {
    const inet6_protocol *protos[MAX_INET6_PROTOS];
    const net_offload *offloads[MAX_INET6_PROTOS];
};
extern inet6_protocol_tables inet6_tables;
extern const inet6_protocol *(&inet6_protos)[MAX_INET6_PROTOS];
extern const net_offload *(&inet6_offloads)[MAX_INET6_PROTOS];

// 0, or -1 when the slot holds a record (it is left as it was).
int inet6_add_protocol(const inet6_protocol *prot, unsigned char protocol);
// 0 when the slot held prot, else -1; returns once no reader can see it.
int inet6_del_protocol(const inet6_protocol *prot, unsigned char protocol);
int inet6_add_offload(const net_offload *prot, unsigned char protocol);
int inet6_del_offload(const net_offload *prot, unsigned char protocol);

// Address additions and removals (atomic chain), and the vetting of an
// address before it is added (blocking chain).
int register_inet6addr_notifier(notifier_entry *nb);
int unregister_inet6addr_notifier(notifier_entry *nb);
int inet6addr_notifier_call_chain(unsigned long event, void *data);
int register_inet6addr_validator_notifier(notifier_entry *nb);
int unregister_inet6addr_validator_notifier(notifier_entry *nb);
int inet6addr_validator_notifier_call_chain(unsigned long event, void *data);

// Option types inside hop-by-hop and destination options headers.
constexpr u8 IPV6_TLV_PAD1 = 0;
constexpr u8 IPV6_TLV_PADN = 1;
constexpr u8 IPV6_TLV_ROUTERALERT = 5;
constexpr u8 IPV6_TLV_CALIPSO = 7;
constexpr u8 IPV6_TLV_JUMBO = 0xc2;

// Extension-header walkers: they only read the packet.
inline bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}
// Offset of the first non-extension header (its number in *nexthdrp), or
// -1; *frag_offp is the raw field of a fragment header passed, else 0.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
constexpr int IP6_FH_F_FRAG = 1;
constexpr int IP6_FH_F_AUTH = 2;
constexpr int IP6_FH_F_SKIP_RH = 4;
// The number of the header found (target, or the upper layer when target
// is negative) with its offset, -ENOENT or -EBADMSG.
int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);
// Offset of the first option of the type in the options header at offset
// (both from the network header), or -1.
int ipv6_find_tlv(const skbuff *skb, int offset, int type);

// Routing header start.
struct ipv6_rt_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
};
static_assert(sizeof(ipv6_rt_hdr) == 4);
// Receive of hop-by-hop options (data at the network header), destination
// options and routing headers (data at the header): 1 to go on at the
// control block's next-header offset, -1 when the packet was taken.
int ipv6_hopopts_receive(skbuff *skb);
int ipv6_destopt_receive(skbuff *skb);
int ipv6_rthdr_receive(skbuff *skb);
int ipv6_nonext_receive(skbuff *skb);
[[nodiscard]] int ipv6_exthdrs_subsys_init();
void ipv6_exthdrs_subsys_exit();

// Local output: 1 when the caller must now call the route's output.
int __ip6_local_out(net_namespace *net, sock *sk, skbuff *skb);
int ip6_local_out(net_namespace *net, sock *sk, skbuff *skb);
int ip6_out_via_route(net_namespace *net, sock *sk, skbuff *skb);
// Fragment identifications, in network order and never 0.
__be32 ipv6_select_ident(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr);
__be32 ipv6_proxy_select_ident(net_namespace *net, skbuff *skb);
// Offset from the IPv6 header where a fragment header goes; *nexthdr
// points at the byte that must then name it. -EINVAL for a bad chain.
int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr);
int ip6_dst_hoplimit(dst *d);

struct udphdr;
int udp6_csum_init(skbuff *skb, udphdr *uh, int proto);
void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len);
// The pseudo-header sum, folded but not complemented.
inline u32 csum_ipv6_pseudo(const in6_addr *saddr, const in6_addr *daddr, u32 len, u32 proto)
{
    return (u16)~csum_ipv6_magic(saddr, daddr, len, proto, 0);
}

// Output fragmentation.
struct ip6_fraglist_iter {
    ipv6hdr *tmp_hdr; // a copy of the unfragmentable part
    skbuff *frag;     // the next list member to send
    int offset;
    unsigned int hlen;
    __be32 frag_id;
    u8 nexthdr;
};
struct ip6_frag_state {
    u8 *prevhdr;
    unsigned int hlen;
    unsigned int mtu; // payload room of one fragment
    unsigned int left;
    int offset;
    int ptr;
    int hroom;
    int troom;
    __be32 frag_id;
    u8 nexthdr;
};
// The fast path: the buffers of skb's fragment list become the fragments.
int ip6_fraglist_init(skbuff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
                      ip6_fraglist_iter *iter);
void ip6_fraglist_prepare(skbuff *skb, ip6_fraglist_iter *iter);
// The slow path: one new buffer per fragment.
void ip6_frag_init(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room,
                   u8 *prevhdr, u8 nexthdr, __be32 frag_id, ip6_frag_state *state);
skbuff *ip6_frag_next(skbuff *skb, ip6_frag_state *state);
using ip6_frag_output_fn = int (*)(net_namespace *net, sock *sk, skbuff *skb);
// Sends skb (data at its IPv6 header) as fragments through output.
int ip6_output_fragment(net_namespace *net, sock *sk, skbuff *skb, ip6_frag_output_fn output);
