// The forwarding-table lookup of packet and XDP programs, on the record
// programs exchange with it.
#pragma once
#include <morvu/types.h>
#include <morvu/bpf_vchecks.h>

struct skbuff;
struct xdp_buffer;

struct bpf_fib_lookup {
    u8 family;
    u8 l4_protocol;
    __be16 sport;
    __be16 dport;
    u16 tot_len; // in: the packet's length (0: no MTU check); out: the MTU when too long
    u32 ifindex; // in: input (or output) device; out: output device
    union {
        u8 tos;
        __be32 flowinfo;
        u32 rt_metric; // out
    };
    union {
        __be32 ipv4_src;
        u32 ipv6_src[4];
    };
    union {
        __be32 ipv4_dst; // out: the gateway when there is one
        u32 ipv6_dst[4];
    };
    __be16 h_vlan_proto;
    __be16 h_vlan_TCI;
    u8 smac[6];
    u8 dmac[6];
};
static_assert(sizeof(bpf_fib_lookup) == 64);

constexpr u64 BPF_FIB_LOOKUP_DIRECT = 1, BPF_FIB_LOOKUP_OUTPUT = 2;
enum {
    BPF_FIB_LKUP_RET_SUCCESS,
    BPF_FIB_LKUP_RET_BLACKHOLE,
    BPF_FIB_LKUP_RET_UNREACHABLE,
    BPF_FIB_LKUP_RET_PROHIBIT,
    BPF_FIB_LKUP_RET_NOT_FWDED,
    BPF_FIB_LKUP_RET_FWD_DISABLED,
    BPF_FIB_LKUP_RET_UNSUPP_LWT,
    BPF_FIB_LKUP_RET_NO_NEIGH,
    BPF_FIB_LKUP_RET_FRAG_NEEDED,
};

// A result code, or a negative error for a record that cannot be looked up.
long bpf_skb_fib_lookup(skbuff *skb, bpf_fib_lookup *params, u32 plen, u64 flags);
long bpf_xdp_fib_lookup(const xdp_buffer *xdp, bpf_fib_lookup *params, u32 plen, u64 flags);

extern const bpf_helper_proto bpf_skb_fib_lookup_proto, bpf_xdp_fib_lookup_proto;
