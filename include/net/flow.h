// The IPv6 flow description that route lookups, the transport protocols
// and the flow hash share.
#pragma once
#include <morvu/types.h>
#include <morvu/byteorder.h>

struct ipv6_flow_key {
    int flowi6_oif;
    int flowi6_iif;
    u32 flowi6_mark;
    u8 flowi6_tos;
    u8 flowi6_scope;
    u8 flowi6_proto;
    u8 flowi6_flags;
    u32 flowi6_secid;
    u32 flowi6_uid;
    u64 flowi6_tun_key;
    u32 flowi6_multipath_hash_common;
    u8 daddr[16];
    u8 saddr[16];
    u32 flowlabel; // network order: traffic class and flow label
    // The upper-layer selectors share one word.
    union {
        struct {
            u16 sport, dport; // network order
        } ports;
        u32 gre_key; // network order
    } uli;
    u32 mp_hash;
};

// The flow-label bits of the flow-label word, in network order.
inline u32 ipv6_flow_key_flowlabel(const ipv6_flow_key *fl6)
{
    return fl6->flowlabel & cpu_to_be32(0x000fffffu);
}
