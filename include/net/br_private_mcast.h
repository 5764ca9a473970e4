// Multicast snooping of the bridge: the group database, its records and
// the operations the snooping files share. Everything changes under the
// bridge's multicast lock; the data path reads groups and member lists
// under RCU without it.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rhashtable.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include <morvu/rcupdate.h>
#include <morvu/byteorder.h>
#include <morvu/string.h>

struct skbuff;
struct bridge_priv;
struct bridge_port;
struct net_device;

constexpr u16 BR_MC_ETH_P_IP = 0x0800;
constexpr u16 BR_MC_ETH_P_IPV6 = 0x86dd;
constexpr unsigned int BR_MCAST_MAX_SOURCES = 32;

// 36 bytes compared and hashed as a whole, so zero-filled before use.
struct br_group_key {
    u8 src[16]; // all zero: any source
    u8 dst[16];
    __be16 proto;
    u16 vid;
};
static_assert(sizeof(br_group_key) == 36);

// Tested by words where the key lies word aligned, as in the group records.
inline bool br_group_key_is_star(const br_group_key *k) { return mem_is_zero(k->src, sizeof(k->src)); }
// A key copy in words (halfwords when one end is only halfword aligned):
// the compiler makes a call of a 36-byte structure copy.
inline void br_group_key_copy(br_group_key *dst, const br_group_key *src)
{
    if (!((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 3)) {
        auto *to = reinterpret_cast<mem_word_alias *>(dst);
        auto *from = reinterpret_cast<const mem_word_alias *>(src);
        for (unsigned int i = 0; i < sizeof(br_group_key) / 4; i++)
            to[i] = from[i];
        return;
    }
    auto *to = reinterpret_cast<mem_half_alias *>(dst);
    auto *from = reinterpret_cast<const mem_half_alias *>(src);
    for (unsigned int i = 0; i < sizeof(br_group_key) / 2; i++)
        to[i] = from[i];
}

inline unsigned int br_group_addr_len(const br_group_key *k) { return k->proto == cpu_to_be16(BR_MC_ETH_P_IP) ? 4 : 16; }

struct br_mdb_member;
struct br_mdb_group;
struct br_group_source;

struct br_mcast_gc_node {
    list_head node;
    void (*destroy)(br_mcast_gc_node *gc);
};

// Member flags.
constexpr u8 MDB_PG_PERMANENT = 0x01;
constexpr u8 MDB_PG_OFFLOAD = 0x02;
constexpr u8 MDB_PG_FAST_LEAVE = 0x04;
constexpr u8 MDB_PG_STAR_EXCL = 0x08;
constexpr u8 MDB_PG_BLOCKED = 0x10;
// Filter modes.
constexpr u8 BR_MCAST_EXCLUDE = 0;
constexpr u8 BR_MCAST_INCLUDE = 1;
// Origins.
constexpr u8 BR_RTPROT_KERNEL = 2;
constexpr u8 BR_RTPROT_STATIC = 4;
// Source flags.
constexpr u8 BR_SGRP_F_DELETE = 0x1;
constexpr u8 BR_SGRP_F_SEND = 0x2;
constexpr u8 BR_SGRP_F_INSTALLED = 0x4;

struct br_mdb_group {
    rhash_link rhnode;
    bridge_priv *br;
    br_mdb_member *members; // RCU, descending port record address
    br_group_key key;
    bool host_joined;
    wheel_timer timer;
    list_head mdb_node;
    br_mcast_gc_node gc;
    rcu_callback_node rcu;
};

// The 40-byte key of member_table: the port and the group key.
struct br_member_key {
    bridge_port *port;
    br_group_key key;
};

struct br_mdb_member {
    br_mdb_member *next; // RCU
    br_member_key mk;
    u8 eth_addr[6];
    u8 flags;
    u8 filter_mode;
    u8 grp_rexmit_count;
    u8 rt_protocol;
    list_head sources;
    u32 src_count;
    wheel_timer timer;
    wheel_timer rexmit_timer;
    list_head port_node;
    rhash_link rhnode;
    br_mcast_gc_node gc;
    rcu_callback_node rcu;
};

struct br_group_source {
    list_head node;
    br_group_key addr; // protocol and source only
    br_mdb_member *pg;
    u8 flags;
    u8 src_rexmit_count;
    wheel_timer timer;
    bridge_priv *br;
    br_mcast_gc_node gc;
    rcu_callback_node rcu;
};

// Counter indexes of br_mcast_counters (direction 0 received, 1 sent).
enum : unsigned int {
    BR_MC_IGMP_V1Q = 0,
    BR_MC_IGMP_V2Q = 2,
    BR_MC_IGMP_V3Q = 4,
    BR_MC_IGMP_LEAVE = 6,
    BR_MC_IGMP_V1R = 8,
    BR_MC_IGMP_V2R = 10,
    BR_MC_IGMP_V3R = 12,
    BR_MC_IGMP_PARSE_ERR = 14,
    BR_MC_MLD_V1Q = 15,
    BR_MC_MLD_V2Q = 17,
    BR_MC_MLD_LEAVE = 19,
    BR_MC_MLD_V1R = 21,
    BR_MC_MLD_V2R = 23,
    BR_MC_MLD_PARSE_ERR = 25,
    BR_MC_BYTES = 26,
    BR_MC_PACKETS = 28,
    BR_MC_COUNTERS = 30,
};
struct br_mcast_counters {
    u64 c[BR_MC_COUNTERS];
};
static_assert(sizeof(br_mcast_counters) == 240);

struct br_own_query {
    wheel_timer timer;
    u32 startup_sent;
};
struct br_other_querier {
    wheel_timer timer;
    u32 delay_time;
};
struct br_querier_info {
    u8 addr[16];
    bridge_port *port; // read without the lock
};

// The multicast fields of a bridge.
struct br_mcast_bridge {
    u32 hash_max;
    u32 last_member_count;
    u32 startup_query_count;
    u8 igmp_version;
    u8 router;
    u8 mld_version;
    u32 last_member_interval;
    u32 membership_interval;
    u32 querier_interval;
    u32 query_interval;
    u32 query_response_interval;
    u32 startup_query_interval;
    rhashtable mdb_table;
    rhashtable member_table;
    list_head gc_list;
    list_head mdb_groups;
    list_head router_ports;
    wheel_timer router_timer;
    br_other_querier other_querier4;
    br_own_query own_query4;
    br_querier_info querier4;
    br_mcast_counters *counters;
    br_other_querier other_querier6;
    br_own_query own_query6;
    br_querier_info querier6;
    work_item gc_work;
    spinlock_t lock;
    bool tables_ready;
};

// The multicast fields of a port.
struct br_mcast_port {
    u8 router;
    br_own_query own_query4;
    br_own_query own_query6;
    wheel_timer router_timer;
    list_head memberships;
    list_head router_node; // self-linked while not a router port
    br_mcast_counters *counters;
};

// A group a neighbouring port is member of (br_multicast_list_adjacent).
struct br_adjacent_group {
    list_head list;
    br_group_key addr;
};

// For other parts of the system: the device is a bridge port.
int br_multicast_list_adjacent(net_device *dev, list_head *groups);
bool br_multicast_has_querier_anywhere(const net_device *dev, u16 proto);
bool br_multicast_has_querier_adjacent(const net_device *dev, u16 proto);
// The device is a bridge.
bool br_multicast_router(const net_device *dev);
// Snooping is on: false for any device that is not a bridge.
bool br_multicast_enabled(const net_device *dev);

// Lock helpers.
void br_mcast_lock_bh(bridge_priv *br);
void br_mcast_unlock_bh(bridge_priv *br);

// Database (br_multicast.cpp).
void br_mcast_bridge_setup(bridge_priv *br);
[[nodiscard]] int br_mdb_tables_init(bridge_priv *br);
void br_mdb_tables_destroy(bridge_priv *br);
[[nodiscard]] int br_mcast_counters_alloc(bridge_priv *br);
void br_mcast_counters_free(bridge_priv *br);
void br_mcast_bridge_teardown(bridge_priv *br);
// The port's state without its counters, then with them.
void br_mcast_port_init(bridge_port *p);
[[nodiscard]] int br_mcast_port_setup(bridge_port *p);
void br_mcast_port_teardown(bridge_port *p);
int br_mcast_set_snooping(bridge_priv *br, unsigned long value);
br_mdb_group *br_mdb_lookup(bridge_priv *br, const br_group_key *key);
br_mdb_group *br_mdb_lookup_frame(bridge_priv *br, skbuff *skb, u16 vid);
br_mdb_member *br_mdb_member_lookup(bridge_priv *br, bridge_port *p, const br_group_key *key);
// The same for a key record the caller built (padding, if any, zeroed).
br_mdb_member *br_mdb_member_lookup_key(bridge_priv *br, const br_member_key *mk);
// The member of pg's port in the (S, G) entry of pg's source src.
br_mdb_member *br_mdb_member_lookup_sg(bridge_priv *br, const br_mdb_member *pg, const br_group_source *src);
// The entry or an error pointer.
br_mdb_group *br_mdb_group_obtain(bridge_priv *br, const br_group_key *key);
br_mdb_member *br_mdb_member_create(bridge_port *p, const br_group_key *key, br_mdb_member *next, u8 flags,
                                    const u8 *src, u8 filter_mode, u8 rt_protocol);
// The member, none, or an error pointer; with a member, its group in
// *group.
br_mdb_member *br_mcast_join_port_group(bridge_priv *br, bridge_port *p, const br_group_key *key, const u8 *src,
                                        u8 filter_mode, bool compat, bool blocked, br_mdb_group **group);
inline br_mdb_member *br_mcast_join_port(bridge_priv *br, bridge_port *p, const br_group_key *key, const u8 *src,
                                         u8 filter_mode, bool compat, bool blocked)
{
    br_mdb_group *mp;
    return br_mcast_join_port_group(br, p, key, src, filter_mode, compat, blocked, &mp);
}
void br_mdb_member_link(br_mdb_group *mp, br_mdb_member **pp, br_mdb_member *pg);
void br_mdb_member_remove(br_mdb_group *mp, br_mdb_member *pg, br_mdb_member **pp);
void br_mdb_member_find_remove(bridge_priv *br, br_mdb_member *pg);
void br_mdb_group_remove(bridge_priv *br, br_mdb_group *mp);
void br_mdb_host_join(br_mdb_group *mp, bool notify);
void br_mdb_host_leave(br_mdb_group *mp, bool notify);
br_group_source *br_group_source_find(br_mdb_member *pg, const u8 *addr, unsigned int len);
br_group_source *br_group_source_create(br_mdb_member *pg, const u8 *addr, unsigned int len);
void br_group_source_remove(br_group_source *src);
void br_mcast_gc_run(bridge_priv *br);
void br_mcast_count_typed(bridge_priv *br, const bridge_port *p, const skbuff *skb, u8 type, unsigned int dir);
// Only snooped messages are counted: a data frame (type 0) costs no call.
inline void br_mcast_count_message(bridge_priv *br, const bridge_port *p, const skbuff *skb, u8 type, unsigned int dir)
{
    if (type)
        br_mcast_count_typed(br, p, skb, type, dir);
}
void br_mcast_count_parse_error(bridge_priv *br, const bridge_port *p, u16 proto);
void br_mcast_counters_read(const br_mcast_counters *src, br_mcast_counters *dst);
bool br_mcast_sf_enabled(const bridge_priv *br, u16 proto);
// 224.0.0.0/24; in line for the snooping check of every frame.
inline bool br_mcast_ipv4_local(__be32 addr) { return (be32_to_cpu(addr) & 0xffffff00u) == 0xe0000000u; }
// Set the timer to t unless it would fire sooner.
void br_mcast_timer_lower(wheel_timer *t, u32 when);

// Receive (br_mcast_rx.cpp).
void br_mdb_member_expired(wheel_timer *t);
void br_group_source_expired(wheel_timer *t);
bool br_mcast_rec_include_allow(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen);
bool br_mcast_rec_is_exclude(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen);
bool br_mcast_rec_to_exclude(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen);
bool br_mcast_rec_to_include(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen);
bool br_mcast_rec_block(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen);

// Source-specific entries (br_mcast_sg.cpp).
void br_group_source_forward_update(br_group_source *src);
void br_group_source_uninstall(br_group_source *src);
void br_mdb_sg_copy_exclude_ports(br_mdb_group *star, br_mdb_member *sg);
void br_mdb_star_mode_apply(br_mdb_member *pg, u8 mode);
void br_mdb_star_host_propagate(br_mdb_group *star);

// Querier and router ports (br_mcast_querier.cpp).
void br_mcast_querier_setup(bridge_priv *br);
void br_mcast_port_querier_setup(bridge_port *p);
void br_mcast_router_refresh(bridge_priv *br, bridge_port *p);
void br_mcast_router_port_unlink(bridge_priv *br, bridge_port *p);
[[nodiscard]] int br_mcast_query_rcv(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid);
// br_mcast_querier_exists and br_mcast_is_router: in line, in br_private.h.
void br_mcast_source_query_send(br_mdb_member *pg);
void br_mcast_group_query_rexmit(br_mdb_member *pg);
void br_mcast_bridge_open(bridge_priv *br);
void br_mcast_bridge_stop(bridge_priv *br);
// The snooper groups on the bridge device (224.0.0.106, ff02::6a).
void br_mcast_snoopers_join(bridge_priv *br);
void br_mcast_snoopers_leave(bridge_priv *br);
[[nodiscard]] int br_mcast_set_bridge_router(bridge_priv *br, unsigned long value);
[[nodiscard]] int br_mcast_set_port_router(bridge_port *p, unsigned long value);
int br_mcast_set_querier(bridge_priv *br, unsigned long value);
[[nodiscard]] int br_mcast_set_igmp_version(bridge_priv *br, unsigned long value);
[[nodiscard]] int br_mcast_set_mld_version(bridge_priv *br, unsigned long value);
void br_mdb_member_rexmit_expired(wheel_timer *t);

// Query messages (br_mcast_query.cpp). dst and group carry the IP
// destination and the queried group in their dst fields.
void br_mcast_query_send(bridge_priv *br, bridge_port *p, br_mdb_member *pg, const br_group_key *dst,
                         const br_group_key *group, bool with_srcs, u8 sflag, bool *need_rexmit);

// Notifications (br_mdb.cpp).
constexpr int RTM_NEWMDB = 84;
constexpr int RTM_DELMDB = 85;
constexpr int RTM_GETMDB = 86;
void br_mdb_announce(bridge_priv *br, const br_mdb_group *mp, const br_mdb_member *pg, int type);
void br_mdb_router_announce(bridge_priv *br, const bridge_port *p, int type);
void br_mdb_netlink_register();
void br_mdb_netlink_unregister();
struct nlmsg_header;
struct netlink_ack_info;
// An add (84) or delete (85) request.
[[nodiscard]] int br_mdb_request(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);
[[nodiscard]] int br_mdb_entry_fill(skbuff *skb, bridge_priv *br, const br_mdb_group *mp, const br_mdb_member *pg);

// Group delivery (br_forward.cpp).
void br_mdb_flood(br_mdb_group *mdst, skbuff *skb, bool local_rcv, bool local_orig);
