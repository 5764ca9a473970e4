// BPF helpers that read or set what travels with a packet rather than its
// bytes: class ids, realms and cgroups of its socket, checksum state, the
// IPsec path and the ECN mark, and the redirect of a copy.
#pragma once
#include <morvu/types.h>
#include <morvu/bpf_vchecks.h>

struct skbuff;
struct bpf_map;

// Sends a clone of skb to the device ifindex (BPF_F_INGRESS: into its
// receive path) after giving skb a private head; the send's result.
long bpf_clone_redirect(skbuff *skb, u32 ifindex, u64 flags);
u32 bpf_get_route_realm(const skbuff *skb);
// 1 when the packet's full socket is in the cgroup of the array slot or
// below it, 0 when not, else a negative error.
long bpf_skb_under_cgroup(const skbuff *skb, bpf_map *map, u32 index);
long bpf_csum_update(skbuff *skb, u32 csum);
long bpf_csum_level(skbuff *skb, u64 level);
// The IPsec record of the packet's index-th transform state.
struct bpf_xfrm_state_rec {
    u32 reqid;
    __be32 spi;
    u16 family;
    u16 ext;
    u8 remote[16];
};
static_assert(sizeof(bpf_xfrm_state_rec) == 28);
long bpf_skb_get_xfrm_state(const skbuff *skb, u32 index, void *to, u32 size, u64 flags);
u64 bpf_skb_cgroup_id(const skbuff *skb);
u64 bpf_skb_ancestor_cgroup_id(const skbuff *skb, int level);
// 1 when the IPv4 or IPv6 header now carries congestion experienced.
long bpf_skb_ecn_set_ce(skbuff *skb);
u32 bpf_skb_cgroup_classid(const skbuff *skb);

extern const bpf_helper_proto bpf_clone_redirect_proto, bpf_get_cgroup_classid_proto, bpf_get_route_realm_proto,
    bpf_skb_under_cgroup_proto, bpf_csum_update_proto, bpf_skb_get_xfrm_state_proto, bpf_skb_cgroup_id_proto,
    bpf_skb_ancestor_cgroup_id_proto, bpf_skb_ecn_set_ce_proto, bpf_csum_level_proto, bpf_skb_cgroup_classid_proto;
