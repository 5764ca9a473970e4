// BPF helpers that read and set the tunnel metadata of a packet, and their
// prototype records for the packet program types.
#pragma once
#include <morvu/types.h>
#include <morvu/bpf_vchecks.h>

struct skbuff;
struct metadata_dst;
struct tunnel_info_record;

// The tunnel key record programs exchange: id, remote address (IPv4 in
// the first word, host order), TOS, TTL, an extension that must be 0 and
// the IPv6 flow label.
struct bpf_tunnel_key {
    u32 tunnel_id;
    u32 remote_ipv6[4];
    u8 tunnel_tos;
    u8 tunnel_ttl;
    u16 tunnel_ext;
    u32 tunnel_label;
};
static_assert(sizeof(bpf_tunnel_key) == 28);

// Makes the shared transmit record once; false when it cannot be had.
bool bpf_tunnel_metadata_prepare();
metadata_dst *bpf_tunnel_shared_metadata();

long bpf_skb_get_tunnel_key(const skbuff *skb, void *to, u32 size, u64 flags);
long bpf_skb_set_tunnel_key(skbuff *skb, const void *from, u32 size, u64 flags);
long bpf_skb_get_tunnel_opt(const skbuff *skb, void *to, u32 size);
long bpf_skb_set_tunnel_opt(skbuff *skb, const void *from, u32 size);

extern const bpf_helper_proto bpf_skb_get_tunnel_key_proto, bpf_skb_set_tunnel_key_proto,
    bpf_skb_get_tunnel_opt_proto, bpf_skb_set_tunnel_opt_proto;
// The records of helpers 20, 21, 29 and 30, or null.
const bpf_helper_proto *bpf_tunnel_func_proto(u32 id);
