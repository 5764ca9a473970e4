// Route messages as user space lays them out: message types, the 12-byte
// route header, its attribute types, route types, scopes and next-hop flags.
#pragma once
#include <morvu/types.h>
#include <uapi/in.h>

constexpr int RTM_NEWADDR = 20;
constexpr int RTM_DELADDR = 21;
constexpr int RTM_NEWROUTE = 24;
constexpr int RTM_DELROUTE = 25;
constexpr int RTM_NEWRULE = 32;
constexpr int RTM_DELRULE = 33;
constexpr int RTM_NEWNETCONF = 80;
constexpr int RTM_DELNETCONF = 81;

constexpr u16 NLM_F_APPEND = 0x800;

constexpr unsigned int RTNLGRP_IPV4_IFADDR = 5;
constexpr unsigned int RTNLGRP_IPV4_ROUTE = 7;
constexpr unsigned int RTNLGRP_IPV4_RULE = 8;
constexpr unsigned int RTNLGRP_IPV4_NETCONF = 24;

struct rtmsg {
    u8 rtm_family;
    u8 rtm_dst_len;
    u8 rtm_src_len;
    u8 rtm_tos;
    u8 rtm_table;
    u8 rtm_protocol;
    u8 rtm_scope;
    u8 rtm_type;
    u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);

// Route types.
enum : u8 {
    RTN_UNSPEC,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
    RTN_POLICY_FAILED,
};
constexpr u8 RTN_MAX = RTN_POLICY_FAILED;

// Scopes: a larger number is narrower.
constexpr u8 RT_SCOPE_UNIVERSE = 0;
constexpr u8 RT_SCOPE_SITE = 200;
constexpr u8 RT_SCOPE_LINK = 253;
constexpr u8 RT_SCOPE_HOST = 254;
constexpr u8 RT_SCOPE_NOWHERE = 255;

constexpr u32 RT_TABLE_UNSPEC = 0;
constexpr u32 RT_TABLE_COMPAT = 252;
constexpr u32 RT_TABLE_DEFAULT = 253;
constexpr u32 RT_TABLE_MAIN = 254;
constexpr u32 RT_TABLE_LOCAL = 255;

constexpr u8 RTPROT_UNSPEC = 0;
constexpr u8 RTPROT_KERNEL = 2;
constexpr u8 RTPROT_BOOT = 3;

// Route message flags beyond the next-hop byte.
constexpr u32 RTM_F_CLONED = 0x200;
constexpr u32 RTM_F_PREFIX = 0x800;
constexpr u32 RTM_F_OFFLOAD = 0x4000;
constexpr u32 RTM_F_TRAP = 0x8000;

// Next-hop flags.
constexpr u8 RTNH_F_DEAD = 0x01;
constexpr u8 RTNH_F_PERVASIVE = 0x02;
constexpr u8 RTNH_F_ONLINK = 0x04;
constexpr u8 RTNH_F_OFFLOAD = 0x08;
constexpr u8 RTNH_F_LINKDOWN = 0x10;
// Flags that do not tell two otherwise equal next hops apart.
constexpr u32 RTNH_COMPARE_MASK = ~(u32)(RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD);

// Route attribute types.
enum : u16 {
    RTA_UNSPEC,
    RTA_DST,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
    RTA_SESSION,
    RTA_MP_ALGO,
    RTA_TABLE,
    RTA_MARK,
    RTA_MFC_STATS,
    RTA_VIA,
    RTA_NEWDST,
    RTA_PREF,
    RTA_ENCAP_TYPE,
    RTA_ENCAP,
    RTA_EXPIRES,
    RTA_PAD,
    RTA_UID,
    RTA_TTL_PROPAGATE,
    RTA_IP_PROTO,
    RTA_SPORT,
    RTA_DPORT,
    RTA_NH_ID,
};
constexpr int RTA_ROUTE_MAX = RTA_NH_ID;

// One element of the multipath attribute; nested attributes follow.
struct route_nexthop_entry {
    u16 rtnh_len;
    u8 rtnh_flags;
    u8 rtnh_hops;
    s32 rtnh_ifindex;
};
static_assert(sizeof(route_nexthop_entry) == 8);
constexpr int RTNH_ALIGN(int len) { return (len + 3) & ~3; }

// Metric numbers (slot = number - 1); RTAX_LOCK's bits lock the others.
constexpr int RTAX_LOCK = 1;
constexpr int RTAX_MTU = 2;
constexpr int RTAX_WINDOW = 3;
constexpr int RTAX_RTT = 4;
constexpr int RTAX_ADVMSS = 8;
constexpr int RTAX_HOPLIMIT = 10;
constexpr int RTAX_FEATURES = 12;
constexpr int RTAX_CC_ALGO = 16;
constexpr u32 RTAX_FEATURE_ALLOWED = 0x0f;
constexpr u32 DST_FEATURE_ECN_CA = 1u << 31;

// A legacy route entry, 32-bit layout.
struct rtentry_legacy {
    u32 rt_pad1;
    sockaddr_in rt_dst;
    sockaddr_in rt_gateway;
    sockaddr_in rt_genmask;
    u16 rt_flags;
    s16 rt_pad2;
    u32 rt_pad3;
    u32 rt_pad4;
    s16 rt_metric;
    u32 rt_dev; // user pointer
    u32 rt_mtu;
    u32 rt_window;
    u16 rt_irtt;
};
static_assert(sizeof(rtentry_legacy) == 84);

