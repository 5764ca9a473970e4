// The IPv4 flow key of route lookups, and the route-cache generation that
// table changes bump.
#pragma once
#include <morvu/types.h>

struct net_namespace;

struct ipv4_flow_key {
    int flowi4_oif;
    int flowi4_iif;
    u32 flowi4_mark;
    u8 flowi4_tos;
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 flowi4_secid;
    u32 flowi4_uid;
    u32 flowi4_multipath_hash;
    u64 flowi4_tun_key;
    __be32 saddr;
    __be32 daddr;
    // Destination port then source port, or ICMP type and code, or a key.
    union {
        struct {
            __be16 dport, sport;
        } ports;
        struct {
            u8 type, code;
        } icmpt;
        __be32 spi;
        __be32 gre_key;
    } uli;
};
static_assert(sizeof(ipv4_flow_key::flowi4_oif) == 4 && sizeof(ipv4_flow_key::flowi4_iif) == 4);
static_assert(sizeof(ipv4_flow_key::flowi4_tos) == 1 && sizeof(ipv4_flow_key::flowi4_scope) == 1);
static_assert(sizeof(ipv4_flow_key::flowi4_proto) == 1 && sizeof(ipv4_flow_key::flowi4_flags) == 1);
static_assert(sizeof(ipv4_flow_key::flowi4_tun_key) == 8 && sizeof(ipv4_flow_key::uli) == 4);

constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;
constexpr u8 FLOWI_FLAG_SKIP_NH_OIF = 0x04;

// Makes every cached IPv4 route fail its next check.
void rt_cache_invalidate_all(net_namespace *net);
// The generation a cached route must still carry.
int rt_genid_ipv4(const net_namespace *net);

struct net_device;
// Moves the uncached routes of a vanishing device to the blackhole device.
void rtable_uncached_flush_dev(net_device *dev);
