// The flow dissector: a walk over a packet's headers from a network
// protocol and offset that writes the keys a description asks for into
// the caller's record; and the symmetric keyed flow hash built on it.
#pragma once
#include <morvu/types.h>
#include <morvu/siphash.h>
#include <morvu/kernel.h>

struct skbuff;
struct net_namespace;
struct bpf_prog;
struct ipv6_flow_key;

enum flow_dissector_key_id : int {
    FLOW_DISSECTOR_KEY_CONTROL,
    FLOW_DISSECTOR_KEY_BASIC,
    FLOW_DISSECTOR_KEY_IPV4_ADDRS,
    FLOW_DISSECTOR_KEY_IPV6_ADDRS,
    FLOW_DISSECTOR_KEY_PORTS,
    FLOW_DISSECTOR_KEY_PORTS_RANGE,
    FLOW_DISSECTOR_KEY_ICMP,
    FLOW_DISSECTOR_KEY_ETH_ADDRS,
    FLOW_DISSECTOR_KEY_TIPC,
    FLOW_DISSECTOR_KEY_ARP,
    FLOW_DISSECTOR_KEY_VLAN,
    FLOW_DISSECTOR_KEY_FLOW_LABEL,
    FLOW_DISSECTOR_KEY_GRE_KEYID,
    FLOW_DISSECTOR_KEY_MPLS_ENTROPY,
    FLOW_DISSECTOR_KEY_ENC_KEYID,
    FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS,
    FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS,
    FLOW_DISSECTOR_KEY_ENC_CONTROL,
    FLOW_DISSECTOR_KEY_ENC_PORTS,
    FLOW_DISSECTOR_KEY_MPLS,
    FLOW_DISSECTOR_KEY_TCP,
    FLOW_DISSECTOR_KEY_IP,
    FLOW_DISSECTOR_KEY_CVLAN,
    FLOW_DISSECTOR_KEY_ENC_IP,
    FLOW_DISSECTOR_KEY_ENC_OPTS,
    FLOW_DISSECTOR_KEY_META,
    FLOW_DISSECTOR_KEY_CT,
    FLOW_DISSECTOR_KEY_HASH,
    FLOW_DISSECTOR_KEY_MAX,
};
static_assert(FLOW_DISSECTOR_KEY_MAX == 28);

// Control flags.
#define FLOW_DIS_IS_FRAGMENT 1u
#define FLOW_DIS_FIRST_FRAG 2u
#define FLOW_DIS_ENCAPSULATION 4u

// Dissect flags.
#define FLOW_DISSECTOR_F_PARSE_1ST_FRAG 1u
#define FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL 2u
#define FLOW_DISSECTOR_F_STOP_AT_ENCAP 4u

struct flow_dissector_key_control {
    u16 thoff;
    u16 addr_type; // the key kind of the addresses found
    u32 flags;
};

struct flow_dissector_key_basic {
    u16 n_proto; // network order
    u8 ip_proto;
    u8 padding;
};

struct flow_dissector_key_tags {
    u32 flow_label;
};

struct flow_dissector_key_vlan {
    u16 vlan_id : 12, vlan_dei : 1, vlan_priority : 3;
    u16 vlan_tpid;     // network order
    u16 vlan_eth_type; // network order
    u16 padding;
};

struct flow_dissector_key_keyid {
    u32 keyid; // as in the packet
};

struct flow_dissector_key_ports {
    union {
        u32 ports; // as in the packet
        struct {
            u16 src, dst;
        };
    };
};

struct flow_dissector_key_icmp {
    u8 type;
    u8 code;
    u16 id;
};

struct flow_dissector_key_ipv4_addrs {
    u32 src, dst; // network order
};

struct flow_dissector_key_ipv6_addrs {
    u8 src[16], dst[16];
};

struct flow_dissector_key_tipc {
    u32 key;
};

struct flow_dissector_key_addrs {
    union {
        flow_dissector_key_ipv4_addrs v4addrs;
        flow_dissector_key_ipv6_addrs v6addrs;
        flow_dissector_key_tipc tipckey;
    };
};

struct flow_dissector_key_eth_addrs {
    u8 dst[6], src[6];
};

struct flow_dissector_key_arp {
    u32 sip, tip;
    u8 op;
    u8 sha[6];
    u8 tha[6];
};

struct flow_dissector_mpls_lse {
    u32 mpls_ttl : 8, mpls_bos : 1, mpls_tc : 3, mpls_label : 20;
};
#define FLOW_DIS_MPLS_MAX 7
struct flow_dissector_key_mpls {
    flow_dissector_mpls_lse ls[FLOW_DIS_MPLS_MAX];
    u8 used_lses;
};

struct flow_dissector_key_tcp {
    u16 flags; // host order
};

struct flow_dissector_key_ip {
    u8 tos;
    u8 ttl;
};

struct flow_dissector_key_meta {
    int ingress_ifindex;
};

struct flow_dissector_key_hash {
    u32 hash;
};

struct flow_dissector_key_ct {
    u16 ct_state;
    u16 ct_zone;
    u32 ct_mark;
    u32 ct_labels[4];
};

struct flow_dissector_key_enc_opts {
    u8 data[255];
    u8 len;
    u16 dst_opt_type; // the options-present tunnel flags, network order
};

// A description: which key kinds are wanted and where they go.
struct flow_dissector_desc {
    u32 used_keys;
    u16 offset[FLOW_DISSECTOR_KEY_MAX];
};

struct flow_dissector_key {
    int key_id;
    unsigned int offset;
};

// The standard record of dissected keys.
struct flow_key_set {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_tags tags;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_keyid keyid;
    flow_dissector_key_ports ports;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_addrs addrs;
} __attribute__((aligned(8)));
static_assert(sizeof(flow_key_set) % 8 == 0);

struct flow_key_digest {
    u8 data[16];
};

extern flow_dissector_desc flow_keys_dissector;
extern flow_dissector_desc flow_keys_symmetric_dissector;
extern flow_dissector_desc flow_keys_basic_dissector;

inline bool dissector_uses_key(const flow_dissector_desc *fd, int key_id) { return fd->used_keys & (1u << key_id); }
inline void *skb_flow_dissector_target(const flow_dissector_desc *fd, int key_id, void *target)
{
    return static_cast<char *>(target) + fd->offset[key_id];
}

void skb_flow_dissector_init(flow_dissector_desc *fd, const flow_dissector_key *key, unsigned int key_count);
// Sets up the three standard descriptions; network start-up runs it.
void flow_dissector_descs_init();

bool __skb_flow_dissect(const net_namespace *ns, const skbuff *skb, const flow_dissector_desc *fd, void *target,
                        const void *data, u16 proto, int nhoff, int hlen, unsigned int flags);
u32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
void skb_flow_get_icmp_tci(const skbuff *skb, flow_dissector_key_icmp *key_icmp, const void *data, int thoff,
                           int hlen);
void skb_flow_dissect_meta(const skbuff *skb, const flow_dissector_desc *fd, void *target);
void skb_flow_dissect_hash(const skbuff *skb, const flow_dissector_desc *fd, void *target);
// State through ctinfo_map when the tracking info is below mapsize.
void skb_flow_dissect_ct(const skbuff *skb, const flow_dissector_desc *fd, void *target, const u16 *ctinfo_map,
                         size_t mapsize);
void skb_flow_dissect_tunnel_info(const skbuff *skb, const flow_dissector_desc *fd, void *target);

u32 flow_hash_from_keys(flow_key_set *keys);
void __skb_get_hash(skbuff *skb);
u32 __skb_get_hash_symmetric(const skbuff *skb);
u32 skb_get_hash_perturb(const skbuff *skb, const siphash_key *perturb);
u32 skb_get_hash(skbuff *skb);
u32 __get_hash_from_flowi6(const ipv6_flow_key *fl6, flow_key_set *keys);
u32 flow_get_u32_src(const flow_key_set *keys);
u32 flow_get_u32_dst(const flow_key_set *keys);
void make_flow_keys_digest(flow_key_digest *digest, const flow_key_set *flow);
u32 skb_payload_offset(const skbuff *skb);
// What a transport header adds before the payload, by protocol; TCP's
// needs its data offset byte (null when out of reach: nothing added).
u32 flow_transport_hlen(u8 ip_proto, const u8 *tcp_doff);

// The per-namespace program slot; the initial namespace's overrides all.
bpf_prog *flow_dissector_prog(const net_namespace *ns);
[[nodiscard]] int flow_dissector_prog_conflict_check(const net_namespace *ns);
// Fills or empties a namespace's slot once the check passed.
void flow_dissector_prog_set(net_namespace *ns, bpf_prog *prog);
