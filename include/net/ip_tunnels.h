// The IP tunnel core: tunnel metadata helpers, the path-MTU check with its
// locally built packet-too-big reply, and the IP and IPv6 encapsulation
// kinds that attach tunnel metadata to routes.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>

struct skbuff;
struct sock;
struct ipv4_route;
struct metadata_dst;

// Tunnel flags (host order; the record holds them in network order).
constexpr u16 TUNNEL_GENEVE_OPT = 0x0800;
constexpr u16 TUNNEL_VXLAN_OPT = 0x1000;
constexpr u16 TUNNEL_ERSPAN_OPT = 0x4000;

// Encapsulation attributes of both kinds.
enum : int {
    LWTUNNEL_IP_UNSPEC,
    LWTUNNEL_IP_ID,
    LWTUNNEL_IP_DST,
    LWTUNNEL_IP_SRC,
    LWTUNNEL_IP_TTL,
    LWTUNNEL_IP_TOS,
    LWTUNNEL_IP_FLAGS,
    LWTUNNEL_IP_PAD,
    LWTUNNEL_IP_OPTS,
};
constexpr int LWTUNNEL_IP_MAX = LWTUNNEL_IP_OPTS;
// IPv6: hop limit and traffic class sit where TTL and TOS do.
enum : int {
    LWTUNNEL_IP_OPTS_UNSPEC,
    LWTUNNEL_IP_OPTS_GENEVE,
    LWTUNNEL_IP_OPTS_VXLAN,
    LWTUNNEL_IP_OPTS_ERSPAN,
};
constexpr int LWTUNNEL_IP_OPTS_MAX = LWTUNNEL_IP_OPTS_ERSPAN;
enum : int { LWTUNNEL_IP_OPT_GENEVE_CLASS = 1, LWTUNNEL_IP_OPT_GENEVE_TYPE, LWTUNNEL_IP_OPT_GENEVE_DATA };
constexpr int LWTUNNEL_IP_OPT_GENEVE_MAX = LWTUNNEL_IP_OPT_GENEVE_DATA;
enum : int { LWTUNNEL_IP_OPT_VXLAN_GBP = 1 };
constexpr int LWTUNNEL_IP_OPT_VXLAN_MAX = LWTUNNEL_IP_OPT_VXLAN_GBP;
enum : int {
    LWTUNNEL_IP_OPT_ERSPAN_VER = 1,
    LWTUNNEL_IP_OPT_ERSPAN_INDEX,
    LWTUNNEL_IP_OPT_ERSPAN_DIR,
    LWTUNNEL_IP_OPT_ERSPAN_HWID,
};
constexpr int LWTUNNEL_IP_OPT_ERSPAN_MAX = LWTUNNEL_IP_OPT_ERSPAN_HWID;

// Option formats inside the options area.
struct geneve_opt {
    u16 opt_class; // network order
    u8 type;
    u8 length; // low 5 bits: data length in 4-byte words
    u8 opt_data[];
};
static_assert(sizeof(geneve_opt) == 4);
// Data of one Geneve option: at most 31 words fit its length field.
constexpr int GENEVE_OPT_DATA_MAX = 124;

struct vxlan_metadata {
    u32 gbp;
};
// Don't-learn, policy-applied and the 16-bit group id.
constexpr u32 VXLAN_GBP_MASK = 0x0048FFFF;

struct erspan_metadata {
    s32 version;
    union {
        u32 index; // network order
        struct {
            u32 timestamp;
            u16 sgt;
            u16 dir_hwid; // direction in bit 3, hardware id in bits 4 to 9
        } md2;
    } u;
};
static_assert(sizeof(erspan_metadata) == 12);

inline tunnel_info_record *lwt_tun_info(lwtunnel_state *lws) { return reinterpret_cast<tunnel_info_record *>(lws->data); }
inline u8 *tunnel_info_opts_rw(tunnel_info_record *info) { return reinterpret_cast<u8 *>(info + 1); }

// The tunnel information a packet's route carries: its metadata route's,
// or that of an IP or IPv6 encapsulation; null without.
inline const tunnel_info_record *skb_tunnel_info(const skbuff *skb)
{
    dst *d = skb_dst(skb);
    if (!d)
        return nullptr;
    if (d->flags & DST_METADATA) {
        const auto *md = container_of(d, metadata_dst, dst);
        return md->type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
    }
    if (d->lwtstate && (d->lwtstate->type == LWTUNNEL_ENCAP_IP || d->lwtstate->type == LWTUNNEL_ENCAP_IP6))
        return lwt_tun_info(d->lwtstate);
    return nullptr;
}

// Users that need tunnel metadata collected on receive.
extern atomic_t ip_tunnel_metadata_cnt;
void ip_tunnel_need_metadata();
void ip_tunnel_unneed_metadata();

// 0x0800 for an IPv4 network header, 0x86dd for IPv6, 0 otherwise (network
// order).
u16 ip_tunnel_parse_protocol(const skbuff *skb);

metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags);

// A tunnel device keeps its software transmit and receive counters in a
// pcpu_sw_netstats record at ml_priv (one processor: one record).
inline pcpu_sw_netstats *ip_tunnel_tstats(const net_device *dev)
{
    return static_cast<pcpu_sw_netstats *>(dev->ml_priv);
}

// Sends the packet inside a new IPv4 header through local output; the
// caller's reference to the route moves to the packet. With skb->dev set,
// the result is counted on that device.
void iptunnel_xmit(sock *sk, ipv4_route *rt, skbuff *skb, __be32 saddr, __be32 daddr, u8 proto, u8 tos, u8 ttl,
                   __be16 df, bool xnet);
void ip_tunnel_get_stats64(net_device *dev, rtnl_link_stats64 *tot);
extern const link_header_ops ip_tunnel_header_ops;

// Strips a received tunnel header of hdr_len bytes; the packet's protocol
// becomes inner_proto (network order), or for transparent Ethernet the
// inner frame's type. 0 or a negative error.
int __iptunnel_pull_header(skbuff *skb, int hdr_len, u16 inner_proto, bool raw_proto, bool xnet);
// Marks a packet about to be encapsulated, adding segmentation types.
int iptunnel_handle_offloads(skbuff *skb, u32 gso_type_mask);

// 0 when the packet fits (or no reply is due), the length of the reply
// built in the packet, or a negative error.
int skb_tunnel_check_pmtu(skbuff *skb, dst *encap_dst, int headroom, bool reply);

// The options attribute: its total length, or a negative error; with a
// record, the options are written into it too.
int ip_tun_opts_parse(const netlink_attribute *attr, tunnel_info_record *info, netlink_ack_info *extack);

// The operations of the IP (2) and IPv6 (4) encapsulation kinds.
int ip_tun_encap_build(net_namespace *net, netlink_attribute *attr, unsigned int family, const void *cfg,
                       lwtunnel_state **ts, netlink_ack_info *extack);
void ip_tun_encap_destroy(lwtunnel_state *lws);
int ip_tun_encap_fill(skbuff *skb, lwtunnel_state *lws);
int ip_tun_encap_attr_size(lwtunnel_state *lws);
int ip_tun_encap_compare(lwtunnel_state *a, lwtunnel_state *b);
int ip6_tun_encap_build(net_namespace *net, netlink_attribute *attr, unsigned int family, const void *cfg,
                        lwtunnel_state **ts, netlink_ack_info *extack);
int ip6_tun_encap_fill(skbuff *skb, lwtunnel_state *lws);
int ip6_tun_encap_attr_size(lwtunnel_state *lws);
extern const lwtunnel_encap_kind ip_tun_lwt_ops;
extern const lwtunnel_encap_kind ip6_tun_lwt_ops;

// Start-up: enters the two kinds.
int ip_tunnel_encap_register();
