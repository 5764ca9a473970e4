// Flow-dissector programs: a namespace's program in place of the built-in
// parser, the record of keys it fills and its context.
#pragma once
#include <morvu/types.h>

struct bpf_prog;
struct bpf_cmd_attr;
struct skbuff;
struct flow_dissector_desc;

struct bpf_flow_keys {
    u16 nhoff;
    u16 thoff;
    u16 addr_proto; // network order: which addresses were found
    u8 is_frag;
    u8 is_first_frag;
    u8 is_encap;
    u8 ip_proto;
    __be16 n_proto;
    __be16 sport;
    __be16 dport;
    union {
        struct {
            __be32 ipv4_src;
            __be32 ipv4_dst;
        };
        struct {
            u32 ipv6_src[4];
            u32 ipv6_dst[4];
        };
    };
    u32 flags;
    __be32 flow_label;
};
static_assert(sizeof(bpf_flow_keys) == 56);

// What the program's context points at.
struct bpf_flow_dissector {
    bpf_flow_keys *flow_keys;
    const skbuff *skb;
    const void *data;
    const void *data_end;
};

// Runs prog over the byte range: keys set up from proto, nhoff and flags,
// the offsets it leaves clamped to the range. True when the program
// passed (returned 0).
bool bpf_flow_dissect(const bpf_prog *prog, bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
                      unsigned int flags);
// The program's keys into the caller's target as the description wants.
void bpf_flow_keys_to_target(const bpf_flow_keys *keys, const flow_dissector_desc *fd, void *target);
