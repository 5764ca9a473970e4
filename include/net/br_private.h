// The Ethernet bridge: the bridge and port records, the forwarding
// database and the operations the bridge's files share. Configuration runs
// under rtnl_lock; the packet path reads ports and entries under RCU.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/netdevice.h>
#include <morvu/rhashtable.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include <morvu/rcupdate.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include <morvu/byteorder.h>
#include <uapi/in6.h>
#include <net/br_private_mcast.h>
#include <net/route.h>

struct skbuff;
struct netlink_ack_info;
struct net_namespace;
struct rtnl_link_kind;

constexpr unsigned int BR_MAX_PORTS = 1024;
constexpr u16 BR_DEFAULT_PRIORITY = 0x8000;
constexpr u8 BR_PORT_DEFAULT_PRIORITY = 32;
constexpr unsigned long BR_HZ = 100; // one jiffy is one 10 ms clock tick
// Dynamic entries the learner creates at most (about 1 MiB of entries):
// past it a station sending random source addresses is flooded, not learnt.
constexpr unsigned int BR_FDB_DYNAMIC_MAX = 16384;

// Port states.
enum : u8 {
    BR_STATE_DISABLED = 0,
    BR_STATE_LISTENING = 1,
    BR_STATE_LEARNING = 2,
    BR_STATE_FORWARDING = 3,
    BR_STATE_BLOCKING = 4,
};

// Option bits of bridge_priv::options.
enum : unsigned int {
    BROPT_VLAN_ENABLED = 0,
    BROPT_VLAN_STATS_ENABLED = 1,
    BROPT_NF_CALL_IPTABLES = 2,
    BROPT_NF_CALL_IP6TABLES = 3,
    BROPT_NF_CALL_ARPTABLES = 4,
    BROPT_GROUP_ADDR_SET = 5,
    BROPT_MULTICAST_ENABLED = 6,
    BROPT_MULTICAST_QUERIER = 7,
    BROPT_MULTICAST_QUERY_USE_IFADDR = 8,
    BROPT_MULTICAST_STATS_ENABLED = 9,
    BROPT_HAS_IPV6_ADDR = 10,
    BROPT_NEIGH_SUPPRESS_ENABLED = 11,
    BROPT_MTU_SET_BY_USER = 12,
    BROPT_VLAN_STATS_PER_PORT = 13,
    BROPT_NO_LL_LEARN = 14,
    BROPT_VLAN_BRIDGE_BINDING = 15,
};

// Port flags, named as the port's sysfs files name them.
constexpr u32 BR_HAIRPIN_MODE = 1u << 0;
constexpr u32 BR_BPDU_GUARD = 1u << 1;
constexpr u32 BR_ROOT_BLOCK = 1u << 2;
constexpr u32 BR_MULTICAST_FAST_LEAVE = 1u << 3;
constexpr u32 BR_ADMIN_COST = 1u << 4;
constexpr u32 BR_LEARNING = 1u << 5;
constexpr u32 BR_FLOOD = 1u << 6;
constexpr u32 BR_PROMISC = 1u << 7;
constexpr u32 BR_PROXYARP = 1u << 8;
constexpr u32 BR_LEARNING_SYNC = 1u << 9;
constexpr u32 BR_PROXYARP_WIFI = 1u << 10;
constexpr u32 BR_MCAST_FLOOD = 1u << 11;
constexpr u32 BR_MULTICAST_TO_UNICAST = 1u << 12;
constexpr u32 BR_VLAN_TUNNEL = 1u << 13;
constexpr u32 BR_BCAST_FLOOD = 1u << 14;
constexpr u32 BR_NEIGH_SUPPRESS = 1u << 15;
constexpr u32 BR_ISOLATED = 1u << 16;
constexpr u32 BR_BPDU_FILTER = 1u << 20;
constexpr u32 BR_OFFLOAD = 1u << 21;
constexpr u32 BR_PORT_DEFAULT_FLAGS = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD | BR_OFFLOAD;
constexpr u32 BR_AUTO_MASK = BR_FLOOD | BR_LEARNING;
static_assert(BR_PORT_DEFAULT_FLAGS == 0x204860);
static_assert(BR_AUTO_MASK == 0x60);

// FDB entry flag bits.
enum : unsigned int {
    BR_FDB_LOCAL = 0,
    BR_FDB_STATIC = 1,
    BR_FDB_STICKY = 2,
    BR_FDB_ADDED_BY_USER = 3,
    BR_FDB_ADDED_BY_EXT_LEARN = 4,
    BR_FDB_OFFLOADED = 5,
    BR_FDB_NOTIFY = 6,
    BR_FDB_NOTIFY_INACTIVE = 7,
    // Internal: the entry counts against the learner's limit. Flags change
    // after creation, so deletion must not guess from them.
    BR_FDB_COUNTED = 8,
};

// Attribute 14 of a forwarding entry's neighbour message (nested): its
// attributes, and the activity-notification bits of the first.
enum : int {
    NFEA_ACTIVITY_NOTIFY = 1,
    NFEA_DONT_REFRESH = 2,
    NFEA_MAX = 2,
};
constexpr u8 FDB_NOTIFY_BIT = 1;
constexpr u8 FDB_NOTIFY_INACTIVE_BIT = 2;

struct bridge_id {
    u8 prio[2];
    u8 addr[6];
};
static_assert(sizeof(bridge_id) == 8);

// Word aligned: the table hashes and compares keys as two words.
struct alignas(4) bridge_fdb_key {
    u8 addr[6];
    u16 vlan_id;
};
static_assert(sizeof(bridge_fdb_key) == 8);

struct bridge_port;
struct bridge_priv;
struct bridge_vlan_group;
struct bridge_vlan;

// The fast-path flow cache of frames received on one port. The table
// lives as long as the port; enabled follows forwarding and the flag.
struct bridge_port_offload {
    rhashtable table;
    work_item gc_work;
    hlist_head flows; // the table's flows, under the flow cache's lock
    bool enabled;
};

struct bridge_port {
    bridge_priv *br;
    net_device *dev;
    list_head list;
    unsigned long flags; // atomic bit operations on the packet path
    struct bridge_vlan_group *vlan_group; // RCU
    bridge_port *backup_port; // RCU
    u8 priority;
    u8 state;
    u16 port_no;
    u8 change_ack;
    u8 config_pending;
    u16 port_id;
    u16 designated_port;
    bridge_id designated_root;
    bridge_id designated_bridge;
    u32 path_cost;
    u32 designated_cost;
    unsigned long designated_age;
    wheel_timer forward_delay_timer;
    wheel_timer hold_timer;
    wheel_timer message_age_timer;
    kobject kobj;
    rcu_callback_node rcu;
    char link_name[IFNAMSIZ];
    void *np;
    u16 group_fwd_mask;
    u16 backup_user_count;
    u64 stp_counters[6];
    bridge_port_offload offload;
    br_mcast_port mc;
};

struct pcpu_br_stats {
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
};

struct bridge_priv {
    list_head port_list;
    net_device *dev;
    pcpu_br_stats *stats;
    unsigned long options;
    u16 vlan_proto; // network order
    u16 default_pvid;
    struct bridge_vlan_group *vlan_group; // RCU
    rhashtable fdb_table;
    spinlock_t lock;      // STP state and timers
    spinlock_t hash_lock; // creation and deletion of FDB entries
    u16 group_fwd_mask;
    u16 required_fwd_mask;
    bridge_id root_id;
    bridge_id bridge_id_;
    u8 topology_change;
    u8 topology_change_detected;
    u16 root_port;
    unsigned long max_age, hello_time, forward_delay, ageing_time;
    unsigned long bridge_max_age, bridge_hello_time, bridge_forward_delay, bridge_ageing_time;
    u32 root_path_cost;
    u8 group_addr[6];
    u32 stp_state;
    wheel_timer hello_timer;
    wheel_timer tcn_timer;
    wheel_timer topology_change_timer;
    delayed_work_item gc_timer;
    kobject *brif_dir;
    u32 auto_port_count;
    unsigned long offload_cache_size;
    unsigned long offload_cache_reserved;
    hlist_head fdb_list;
    unsigned int fdb_dynamic_count; // under hash_lock
    ipv4_route fake_rtable; // placeholder for bridge filtering; never routed
    br_mcast_bridge mc;
};

enum : u32 { BR_NO_STP = 0, BR_KERNEL_STP = 1, BR_USER_STP = 2 };

struct bridge_fdb_entry {
    rhash_link rhnode;
    bridge_port *dst; // RCU; none for the bridge's own addresses
    bridge_fdb_key key;
    hlist_node fdb_node;
    unsigned long flags;
    unsigned long updated;
    unsigned long used;
    union {
        struct {
            hlist_head offload_in;
            hlist_head offload_out;
        };
        rcu_callback_node rcu;
    };
};

// The legacy table record the FDB ioctl copies out.
struct bridge_fdb_legacy {
    u8 mac_addr[6];
    u8 port_no;
    u8 is_local;
    u32 ageing_timer_value;
    u8 port_hi;
    u8 pad0;
    u16 unused;
};
static_assert(sizeof(bridge_fdb_legacy) == 16);

// Option and flag helpers.
inline bool br_opt_get(const bridge_priv *br, unsigned int bit) { return __atomic_load_n(&br->options, __ATOMIC_RELAXED) & (1ul << bit); }

// Whether a querier serves proto's groups (ours, or another one heard),
// past the start-up delay; and whether the bridge is a multicast router.
// In line: the frame path asks them of every group's frame.
inline bool br_mcast_querier_exists(bridge_priv *br, u16 proto)
{
    const br_other_querier *oq;
    bool own = br_opt_get(br, BROPT_MULTICAST_QUERIER);
    if (proto == BR_MC_ETH_P_IP) {
        oq = &br->mc.other_querier4;
    } else if (proto == BR_MC_ETH_P_IPV6) {
        oq = &br->mc.other_querier6;
        own = own && br_opt_get(br, BROPT_HAS_IPV6_ADDR);
    } else {
        return false;
    }
    return time_is_before_jiffies(oq->delay_time) && (own || timer_pending(&oq->timer));
}
inline bool br_mcast_is_router(bridge_priv *br)
{
    return br->mc.router == 2 || (br->mc.router == 1 && timer_pending(&br->mc.router_timer));
}
inline void br_opt_toggle(bridge_priv *br, unsigned int bit, bool on)
{
    if (on)
        __atomic_fetch_or(&br->options, 1ul << bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&br->options, ~(1ul << bit), __ATOMIC_RELAXED);
}
inline bool fdb_test(const bridge_fdb_entry *f, unsigned int bit) { return __atomic_load_n(&f->flags, __ATOMIC_RELAXED) & (1ul << bit); }
inline void fdb_set(bridge_fdb_entry *f, unsigned int bit) { __atomic_fetch_or(&f->flags, 1ul << bit, __ATOMIC_RELAXED); }
inline void fdb_clear(bridge_fdb_entry *f, unsigned int bit) { __atomic_fetch_and(&f->flags, ~(1ul << bit), __ATOMIC_RELAXED); }
inline bool fdb_test_and_set(bridge_fdb_entry *f, unsigned int bit)
{
    return __atomic_fetch_or(&f->flags, 1ul << bit, __ATOMIC_RELAXED) & (1ul << bit);
}
inline bool fdb_test_and_clear(bridge_fdb_entry *f, unsigned int bit)
{
    return __atomic_fetch_and(&f->flags, ~(1ul << bit), __ATOMIC_RELAXED) & (1ul << bit);
}
inline bool br_port_has(const bridge_port *p, u32 flag) { return __atomic_load_n(&p->flags, __ATOMIC_RELAXED) & flag; }

inline bridge_port *br_port_get_rcu(const net_device *dev)
{
    return static_cast<bridge_port *>(rcu_dereference(dev->rx_handler_data));
}
bridge_port *br_port_get_rtnl(const net_device *dev);

// Forwarding database (br_fdb.cpp).
[[nodiscard]] int br_fdb_cache_init();
void br_fdb_cache_fini();
[[nodiscard]] int br_fdb_table_init(bridge_priv *br);
void br_fdb_table_fini(bridge_priv *br);
unsigned long br_fdb_hold_time(const bridge_priv *br);
bool br_fdb_has_expired(const bridge_priv *br, const bridge_fdb_entry *f);
u8 br_fdb_nud_state(const bridge_priv *br, const bridge_fdb_entry *f);
bridge_fdb_entry *br_fdb_lookup(bridge_priv *br, const u8 *addr, u16 vid);
net_device *br_fdb_find_port(const net_device *br_dev, const u8 *addr, u16 vid);
void br_fdb_learn(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid, unsigned long flags);
// br_fdb_learn, returning the entry it refreshed or created (none for the
// bridge's own addresses or when nothing is learnt).
bridge_fdb_entry *br_fdb_learn_entry(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid,
                                     unsigned long flags);
// The frame whose control block carries the normal path's entries, during
// its synchronous pass only: a frame queued by a hook and reinjected later
// looks its entries up again.
extern const skbuff *br_fdb_carried_skb;
[[nodiscard]] int br_fdb_external_learn(bridge_priv *br, bridge_port *p, const u8 *addr, u16 vid, bool from_user);
[[nodiscard]] int br_fdb_local_insert(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid);
[[nodiscard]] int br_fdb_local_insert_locked(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid);
void br_fdb_drop_local_of_port(bridge_priv *br, bridge_port *p, const u8 *addr, u16 vid);
// The hash lock held by the callers of these four (a learner in softirq
// takes it itself).
bridge_fdb_entry *br_fdb_find_locked(bridge_priv *br, const u8 *addr, u16 vid);
// Flags as the entry's first ones; entries without bits 0, 1, 3 and 4
// count against BR_FDB_DYNAMIC_MAX. None at the limit or on failure.
bridge_fdb_entry *br_fdb_create(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid, unsigned long flags);
void br_fdb_delete_entry(bridge_priv *br, bridge_fdb_entry *f, bool notify);
// A static address in or out of the unicast filters of the ports that
// filter (RTNL held).
void br_fdb_add_hw_addr(bridge_priv *br, const u8 *addr);
void br_fdb_del_hw_addr(bridge_priv *br, const u8 *addr);
void br_fdb_flush_dynamic(bridge_priv *br);
void br_fdb_remove_port_entries(bridge_priv *br, const bridge_port *p, u16 vid, bool all);
void br_fdb_delete_bridge_own(bridge_priv *br);
void br_fdb_clear_offload(const net_device *dev, u16 vid);
[[nodiscard]] int br_fdb_port_static_sync(bridge_priv *br, bridge_port *p);
void br_fdb_port_static_unsync(bridge_priv *br, bridge_port *p);
// One ageing pass; the delay until the next one is due.
unsigned long br_fdb_age_pass(bridge_priv *br);
void br_fdb_age_sweep(work_item *work);
int br_fdb_copy_entries(bridge_priv *br, void *buf, unsigned long maxnum, unsigned long skip);
[[nodiscard]] int br_fdb_fill_info(skbuff *skb, const bridge_priv *br, const bridge_fdb_entry *f, u32 portid, u32 seq,
                                   int type, unsigned int flags);
void br_fdb_notify(bridge_priv *br, const bridge_fdb_entry *f, int type);
unsigned int br_fdb_count(bridge_priv *br);

// Flow cache (br_offload.cpp).
[[nodiscard]] int br_offload_cache_init();
void br_offload_cache_fini();
[[nodiscard]] int br_offload_port_init(bridge_port *p);
// Process context, after the port stopped receiving.
void br_offload_port_fini(bridge_port *p);
// True when the frame was consumed (sent or freed). For frames to a
// unicast address: the receive handler keeps group frames from it.
bool br_offload_rx_fast(bridge_port *p, skbuff *skb);
void br_offload_learn_output(skbuff *skb);
// Drops the flows built on the entry; before each of its notifications.
void br_offload_fdb_flush(bridge_fdb_entry *f);
// Drops every flow received on or leaving through the port.
void br_offload_port_flush(bridge_port *p);
int br_flow_cache_set_size(bridge_priv *br, unsigned long value);
int br_flow_cache_set_reserved(bridge_priv *br, unsigned long value);

// Ports and records (br_if.cpp).
int br_port_no_pick(const unsigned long *used, unsigned int nbits);
[[nodiscard]] int br_port_number_find(bridge_priv *br);
u32 br_port_cost_for_speed(u32 speed_mbps, const char *name);

// The bridge's view of a packet buffer's control area, cleared on entry.
enum br_pkt_type : u8 { BR_PKT_UNICAST = 0, BR_PKT_MULTICAST = 1, BR_PKT_BROADCAST = 2 };
struct bridge_skb_cb {
    net_device *brdev;
    u16 frag_max_size;
    u8 igmp;
    u8 mrouters_only : 1, proxyarp_replied : 1, src_port_isolated : 1, vlan_filtered : 1, br_netfilter_broute : 1,
        offload : 1, input_vlan_present : 1, spare : 1;
    u16 input_vlan_tag;
    s32 input_ifindex;
    // The input port and the source's and destination's entries the normal
    // path found, for flow learning; valid only while br_fdb_carried_skb
    // names this frame.
    bridge_port *input_port;
    bridge_fdb_entry *fdb_src;
    bridge_fdb_entry *fdb_dst;
};
static_assert(sizeof(bridge_skb_cb) == 28 || sizeof(void *) != 4);
static_assert(sizeof(bridge_skb_cb) <= SKB_CB_SIZE);
inline bridge_skb_cb *BR_INPUT_SKB_CB(skbuff *skb) { return reinterpret_cast<bridge_skb_cb *>(skb->control_block); }

// Receive path (br_input.cpp).
int br_rx_handler(skbuff **pskb);
using rx_handler_func_t = int (*)(skbuff **);
rx_handler_func_t br_rx_handler_get();
int br_handle_frame_finish(net_namespace *net, void *sk, skbuff *skb);
void br_deliver_local(skbuff *skb);

// Forwarding and flooding (br_forward.cpp).
void br_forward(const bridge_port *to, skbuff *skb, bool local_rcv, bool local_orig);
void br_flood_frame(bridge_priv *br, skbuff *skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig);
int br_forward_finish(net_namespace *net, void *sk, skbuff *skb);
int br_dev_queue_push_xmit(net_namespace *net, void *sk, skbuff *skb);

// The port's netpoll client while the bridge has netpoll (br_device.cpp).
[[nodiscard]] int br_netpoll_enable(bridge_port *p);
void br_netpoll_disable(bridge_port *p);

// The placeholder route (br_nf_core.cpp).
void br_fake_route_init(bridge_priv *br);
const dst_family_ops *br_fake_dst_ops();
void br_nf_core_init();
void br_nf_core_fini();

// ARP and neighbour-discovery proxy (br_arp_nd_proxy.cpp).
struct neighbour;
constexpr u8 BR_NDISC_NEIGHBOUR_SOLICITATION = 135;
constexpr u8 BR_NDISC_NEIGHBOUR_ADVERTISEMENT = 136;
// The neighbour message behind the IPv6 header; options follow it.
struct br_nd_msg {
    u8 type;
    u8 code;
    u8 checksum[2];
    u8 flags[4]; // router, solicited, override from the top bit down
    in6_addr target;
};
static_assert(sizeof(br_nd_msg) == 24);
void br_arp_proxy_suppress(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p);
const br_nd_msg *br_nd_msg_check(skbuff *skb, br_nd_msg *scratch);
void br_nd_suppress(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p, const br_nd_msg *msg);
void br_nd_reply_send(bridge_priv *br, bridge_port *p, const skbuff *req, const neighbour *n, u16 vid,
                      const br_nd_msg *ns);
void br_neigh_suppress_recalc(bridge_priv *br);
// Either of the above by the frame's protocol; data at the network header.
// The protocol test is in line: other frames make no call.
void br_neigh_frame_of(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p);
inline void br_neigh_frame(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p)
{
    const u16 proto = be16_to_cpu(skb->protocol);
    if (proto == ETH_P_ARP || proto == ETH_P_RARP || proto == ETH_P_IPV6)
        br_neigh_frame_of(skb, br, vid, p);
}

// VLAN filtering (br_vlan.cpp) and multicast snooping, as far as these
// paths ask them.
bool br_vlan_enabled(const net_device *br_dev);
// False when the frame was refused and freed (*pskb is then null). In
// line: a bridge without filtering only marks the frame.
bool br_vlan_ingress_filter(bridge_priv *br, bridge_vlan_group *vg, skbuff **pskb, u16 *vid, u8 *state);
inline bool br_vlan_ingress_check(bridge_priv *br, bridge_port *, bridge_vlan_group *vg, skbuff **pskb, u16 *vid,
                                  u8 *state)
{
    if (!br_opt_get(br, BROPT_VLAN_ENABLED)) {
        BR_INPUT_SKB_CB(*pskb)->vlan_filtered = 0;
        return true;
    }
    return br_vlan_ingress_filter(br, vg, pskb, vid, state);
}
bool br_vlan_egress_allowed(const bridge_vlan_group *vg, const skbuff *skb);
// The same check of a filtered frame: the entry that lets it out, or null
// when it may not leave, for br_vlan_egress_tag_entry.
bridge_vlan *br_vlan_egress_entry(const bridge_vlan_group *vg, const skbuff *skb);
// The copy ready to send, or null after freeing it.
skbuff *br_vlan_egress_tag(bridge_priv *br, const bridge_port *p, bridge_vlan_group *vg, skbuff *skb);
// br_vlan_egress_tag of a filtered frame whose egress check on p found v.
skbuff *br_vlan_egress_tag_entry(bridge_priv *br, const bridge_port *p, bridge_vlan *v, skbuff *skb);
bool br_vlan_learn_allowed(const bridge_priv *br, const bridge_vlan_group *vg, const skbuff *skb, u16 *vid);
[[nodiscard]] int br_mcast_snoop_frame(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid);
// The same without the plain routed datagram's shortcut.
[[nodiscard]] int br_mcast_snoop_frame_full(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid);

// The bridge lock from process context, soft interrupts held off.
void br_lock_bh(bridge_priv *br);
void br_unlock_bh(bridge_priv *br);

// Spanning-tree engine (br_stp.cpp). Everything holds the bridge lock
// except the four time setters, which take it.
bool br_is_root(const bridge_priv *br);
bool br_is_designated_port(const bridge_port *p);
bridge_port *br_port_by_number(bridge_priv *br, u16 port_no);
void br_set_port_state(bridge_port *p, u8 state);
void br_make_designated_port(bridge_port *p);
void br_update_configuration(bridge_priv *br);
void br_select_port_states(bridge_priv *br);
void br_send_config_on_port(bridge_port *p);
void br_send_config_on_designated_ports(bridge_priv *br);
void br_send_tcn_to_root(bridge_priv *br);
void br_detect_topology_change(bridge_priv *br);
void br_set_topology_change(bridge_priv *br, u8 value);
void br_become_root(bridge_priv *br);
struct config_bpdu_info;
void br_handle_config_bpdu(bridge_port *p, const config_bpdu_info *info);
void br_handle_tcn_bpdu(bridge_port *p);
[[nodiscard]] int br_set_hello_time(bridge_priv *br, unsigned long ticks);
[[nodiscard]] int br_set_max_age(bridge_priv *br, unsigned long ticks);
[[nodiscard]] int br_set_forward_delay(bridge_priv *br, unsigned long ticks);
int br_set_ageing_time(bridge_priv *br, unsigned long ticks);
void br_apply_forward_delay(bridge_priv *br, unsigned long j);
const char *br_port_state_name(u8 state);

// Spanning-tree timers (br_stp_timer.cpp).
void br_stp_init_bridge_timers(bridge_priv *br);
void br_stp_init_port_timers(bridge_port *p);
unsigned long br_timer_remaining(const wheel_timer *timer);

// Spanning-tree control (br_stp_if.cpp). Port-level calls hold the bridge
// lock; set_mode holds rtnl_lock and may sleep.
int br_stp_set_mode(bridge_priv *br, unsigned long value, netlink_ack_info *extack);
void br_stp_init_port(bridge_port *p);
void br_stp_port_up(bridge_port *p);
void br_stp_port_down(bridge_port *p);
void br_stp_bridge_up(bridge_priv *br);
void br_stp_bridge_down(bridge_priv *br);
bool br_recompute_bridge_address(bridge_priv *br);
void br_change_bridge_address(bridge_priv *br, const u8 *addr);
void br_set_bridge_priority(bridge_priv *br, u16 priority);
[[nodiscard]] int br_set_port_priority(bridge_port *p, unsigned long priority);
[[nodiscard]] int br_set_port_path_cost(bridge_port *p, unsigned long cost);
int br_format_bridge_id(char *buf, const bridge_id *id);
void br_fdb_bridge_addr_changed(bridge_priv *br, const u8 *newaddr);

// BPDUs on the wire (br_stp_bpdu.cpp), sent with the bridge lock held.
struct stp_proto;
void br_send_config_bpdu(bridge_port *p, const config_bpdu_info *info);
void br_send_tcn_bpdu(bridge_port *p);
void br_send_bpdu(bridge_port *p, const u8 *body, unsigned int length);
void br_stp_receive(const stp_proto *proto, skbuff *skb, net_device *dev);
extern const stp_proto br_stp_proto;

// Counters of bridge_port::stp_counters.
enum : unsigned int {
    BR_STP_BLOCKING_ENTRIES,
    BR_STP_FORWARDING_ENTRIES,
    BR_STP_CONFIG_RX,
    BR_STP_CONFIG_TX,
    BR_STP_TCN_RX,
    BR_STP_TCN_TX,
};

// Bridge-family link messages, multicast snooping and the flow cache as
// the spanning tree tells them of port changes.
void br_link_notify(int event, bridge_priv *br, bridge_port *p);
void br_mcast_port_activate(bridge_port *p);
void br_mcast_port_deactivate(bridge_port *p);
void br_offload_port_update(bridge_port *p);

// The bridge device (br_device.cpp).
void br_dev_setup(net_device *dev);
int br_dev_start_xmit(skbuff *skb, net_device *dev);
bool netif_is_bridge_master(const net_device *dev);

// Ports (br_if.cpp).
[[nodiscard]] int br_bridge_create(net_namespace *net, const char *name);
[[nodiscard]] int br_bridge_delete_by_name(net_namespace *net, const char *name);
void br_bridge_destroy(net_device *dev, list_head *head);
[[nodiscard]] int br_port_enslave(bridge_priv *br, net_device *dev, netlink_ack_info *extack);
[[nodiscard]] int br_port_release(bridge_priv *br, net_device *dev);
void br_port_flags_changed(bridge_port *p, u32 mask);
void br_port_carrier_update(bridge_port *p, bool *notified);
[[nodiscard]] int br_port_set_backup(bridge_port *p, net_device *backup_dev);
void br_mtu_auto_set(bridge_priv *br);
netdev_features_t br_features_merge(bridge_priv *br, netdev_features_t features);
void br_update_port_promisc(bridge_priv *br);
bool br_port_flag_is_set(const net_device *dev, unsigned long flag);
u32 br_port_cost_for_link(const net_device *dev);

// Legacy ioctls (br_ioctl.cpp), under rtnl_lock except the device-less
// handler, which takes it where it needs it.
struct ifreq_record;
int br_deviceless_ioctl(net_namespace *net, unsigned int cmd, void *uarg); // uarg: user memory
int br_dev_ioctl_entry(net_device *dev, ifreq_record *ifr, int cmd);
[[nodiscard]] int br_ioctl_add_del_port(bridge_priv *br, int ifindex, bool add);

// Start-up (br.cpp).
extern rtnl_link_kind br_link_kind;

// Link and port attributes (br_netlink.cpp).
struct nla_policy;
struct netlink_attribute;
constexpr unsigned int BR_LINK_MAXTYPE = 46;
constexpr unsigned int BR_PORT_MAXTYPE = 37;
extern const nla_policy br_link_policy[BR_LINK_MAXTYPE + 1];
extern const nla_policy br_port_policy[BR_PORT_MAXTYPE + 1];
[[nodiscard]] int br_link_validate(const netlink_attribute *tb[], const netlink_attribute *data[],
                                   netlink_ack_info *extack);
[[nodiscard]] int br_link_newlink(net_namespace *net, net_device *dev, const netlink_attribute *tb[],
                                  const netlink_attribute *data[], netlink_ack_info *extack);
[[nodiscard]] int br_link_changelink(net_device *dev, const netlink_attribute *tb[], const netlink_attribute *data[],
                       netlink_ack_info *extack);
size_t br_link_get_size(const net_device *dev);
[[nodiscard]] int br_link_fill(skbuff *skb, const net_device *dev);
[[nodiscard]] int br_port_changelink(net_device *br_dev, net_device *dev, const netlink_attribute *tb[],
                       const netlink_attribute *data[], netlink_ack_info *extack);
// Bridge lock held.
[[nodiscard]] int br_port_apply_attrs(bridge_port *p, const netlink_attribute *tb[], netlink_ack_info *extack);
[[nodiscard]] int br_port_state_request(bridge_port *p, u8 state);
[[nodiscard]] int br_port_fill_attrs(skbuff *skb, const bridge_port *p);
size_t br_port_get_slave_size(const net_device *br_dev, const net_device *port_dev);
[[nodiscard]] int br_port_fill_slave_info(skbuff *skb, const net_device *br_dev, const net_device *port_dev);
// which: 2 the bridge itself, 3 one of its ports.
size_t br_link_xstats_size(const net_device *dev, int which);
[[nodiscard]] int br_link_xstats_fill(skbuff *skb, const net_device *dev, int *prividx, int which);

// Boolean options (br.cpp): id 0 is no_linklocal_learn.
constexpr unsigned int BR_BOOLOPT_NO_LL_LEARN = 0;
constexpr unsigned int BR_BOOLOPT_MAX = 1;
struct br_boolopt_multi {
    u32 optval;
    u32 optmask;
};
static_assert(sizeof(br_boolopt_multi) == 8);
int br_boolopt_set_one(bridge_priv *br, unsigned int id, bool on, netlink_ack_info *extack);
int br_boolopt_get_one(const bridge_priv *br, unsigned int id);
int br_boolopt_set_multi(bridge_priv *br, const br_boolopt_multi *bm, netlink_ack_info *extack);
void br_boolopt_get_all(const bridge_priv *br, br_boolopt_multi *bm);

// Bridge-family link messages (br_netlink_af.cpp).
[[nodiscard]] int br_fill_link_msg(skbuff *skb, const bridge_port *p, u32 pid, u32 seq, int event,
                                   unsigned int flags, u32 filter_mask, const net_device *dev);
[[nodiscard]] int br_link_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);

// Forwarding-database netlink (br_fdb_netlink.cpp): the bridge device's
// FDB operations, under rtnl_lock. dev is the bridge itself (entries of no
// port) or one of its ports; ndm a neighbour header, tb its attributes.
[[nodiscard]] int br_fdb_netlink_add(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid,
                                     u16 nlh_flags, netlink_ack_info *extack);
[[nodiscard]] int br_fdb_netlink_del(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid);
int br_fdb_netlink_dump(skbuff *skb, void *cb, net_device *dev, net_device *filter_dev, int *idx);
[[nodiscard]] int br_fdb_netlink_get(skbuff *skb, void *tb[], net_device *dev, const unsigned char *addr, u16 vid,
                                     u32 portid, u32 seq, netlink_ack_info *extack);
// One entry of an add for one VLAN: ndm_state, ndm_flags, the netlink
// header flags and the parsed attribute 14 (null entries when absent).
[[nodiscard]] int br_fdb_user_add_one(bridge_priv *br, bridge_port *p, const u8 *addr, u16 state, u8 ntf_flags,
                                      u16 nlh_flags, u16 vid, const netlink_attribute *const *nfea_tb,
                                      netlink_ack_info *extack);

// A configuration BPDU's contents (br_stp_bpdu.cpp); times in jiffies.
struct config_bpdu_info {
    bool topology_change;
    bool topology_change_ack;
    bridge_id root;
    u32 root_path_cost;
    bridge_id bridge_id_;
    u16 port_id;
    unsigned long message_age;
    unsigned long max_age;
    unsigned long hello_time;
    unsigned long forward_delay;
};
constexpr unsigned int BPDU_CONFIG_LEN = 35;
constexpr unsigned int BPDU_TCN_LEN = 4;
constexpr u8 BPDU_TYPE_CONFIG = 0x00;
constexpr u8 BPDU_TYPE_TCN = 0x80;
// Wire times are 1/256 s.
u16 br_set_ticks(unsigned long j);
unsigned long br_get_ticks(u16 units);
void br_bpdu_encode_config(u8 *buf, const config_bpdu_info *info);
// body starts at the type byte (after the protocol identifier and
// version); false when it is too short for a configuration BPDU.
bool br_bpdu_decode_config(const u8 *body, size_t len, config_bpdu_info *info);

// ---------------------------------------------------------------------------
// VLAN memberships of the bridge and its ports (br_vlan*.cpp). Changes run
// under rtnl_lock; the frame rules read groups and entries under RCU.

struct metadata_dst;

#ifndef rtnl_dereference
#define rtnl_dereference(p) rcu_dereference_protected(p, true)
#endif

// VLAN-info flag bits, as the netlink record carries them.
constexpr u16 BRIDGE_VLAN_INFO_MASTER = 0x1;
constexpr u16 BRIDGE_VLAN_INFO_PVID = 0x2;
constexpr u16 BRIDGE_VLAN_INFO_UNTAGGED = 0x4;
constexpr u16 BRIDGE_VLAN_INFO_RANGE_BEGIN = 0x8;
constexpr u16 BRIDGE_VLAN_INFO_RANGE_END = 0x10;
constexpr u16 BRIDGE_VLAN_INFO_BRENTRY = 0x20;
constexpr u16 BRIDGE_VLAN_INFO_ONLY_OPTS = 0x40;

struct bridge_vlan_info {
    u16 flags;
    u16 vid;
};
static_assert(sizeof(bridge_vlan_info) == 4);

struct bridge_vlan_counters {
    u64 rx_bytes;
    u64 rx_packets;
    u64 tx_bytes;
    u64 tx_packets;
};
static_assert(sizeof(bridge_vlan_counters) == 32);

constexpr u16 BR_VLFLAG_PER_PORT_STATS = 0x1;

struct bridge_vlan {
    rhash_link vlan_node;
    rhash_link tunnel_node;
    u16 vid;
    u16 flags;
    u16 own_flags;
    u8 state;
    bridge_vlan_counters *counters;
    void *owner; // bridge_priv for a bridge entry, bridge_port for a port entry
    union {
        u32 master_refs; // bridge entry
        bridge_vlan *master; // port entry
    };
    u64 tunnel_key; // network order; 0 = unmapped
    metadata_dst *tunnel_meta;
    list_head list;
    rcu_callback_node rcu;
};
static_assert(sizeof(bridge_vlan) == 64 || sizeof(void *) != 4);

struct bridge_vlan_group {
    rhashtable vlan_table;
    rhashtable tunnel_table;
    list_head sorted_list;
    u16 usable_count;
    u16 pvid;
    u8 pvid_stp_state;
};

inline bool br_vlan_is_master(const bridge_vlan *v) { return v->flags & BRIDGE_VLAN_INFO_MASTER; }
inline bool br_vlan_is_brentry(const bridge_vlan *v) { return v->flags & BRIDGE_VLAN_INFO_BRENTRY; }
// Port entries and bridge entries the bridge itself is a member of.
inline bool br_vlan_should_use(const bridge_vlan *v)
{
    return !br_vlan_is_master(v) || br_vlan_is_brentry(v);
}
inline bool br_vlan_state_allowed(u8 state, bool learn_allow)
{
    return state == BR_STATE_FORWARDING || (learn_allow && state == BR_STATE_LEARNING);
}
inline bridge_vlan_group *br_vlan_group(const bridge_priv *br) { return rcu_dereference(br->vlan_group); }
inline bridge_vlan_group *nbp_vlan_group(const bridge_port *p) { return rcu_dereference(p->vlan_group); }
inline u16 br_get_pvid(const bridge_vlan_group *vg) { return vg ? READ_ONCE(vg->pvid) : 0; }

[[nodiscard]] int br_vlan_bridge_init(bridge_priv *br);
[[nodiscard]] int br_vlan_port_init(bridge_port *p, netlink_ack_info *extack);
void br_vlan_bridge_flush(bridge_priv *br);
void br_vlan_port_flush(bridge_port *p);
[[nodiscard]] int br_vlan_bridge_add(bridge_priv *br, u16 vid, u16 flags, bool *changed, netlink_ack_info *extack);
[[nodiscard]] int br_vlan_port_add(bridge_port *p, u16 vid, u16 flags, bool *changed, netlink_ack_info *extack);
[[nodiscard]] int br_vlan_bridge_delete(bridge_priv *br, u16 vid);
[[nodiscard]] int br_vlan_port_delete(bridge_port *p, u16 vid);
bridge_vlan *br_vlan_find_entry(bridge_vlan_group *vg, u16 vid);
int br_vlan_filter_set(bridge_priv *br, unsigned long value);
[[nodiscard]] int br_vlan_proto_set(bridge_priv *br, u16 proto);
[[nodiscard]] int br_vlan_stats_set(bridge_priv *br, unsigned long value);
[[nodiscard]] int br_vlan_stats_per_port_set(bridge_priv *br, unsigned long value);
[[nodiscard]] int br_vlan_default_pvid_set(bridge_priv *br, u16 pvid, netlink_ack_info *extack);
[[nodiscard]] int br_vlan_default_pvid_store(bridge_priv *br, unsigned long value, netlink_ack_info *extack);
void br_vlan_fwd_mask_update(bridge_priv *br);
void br_vlan_counters_read(const bridge_vlan *v, bridge_vlan_counters *out);
[[nodiscard]] int br_vlan_bridge_event_handler(net_device *br_dev, unsigned long event, void *info);

// Queries for other drivers.
[[nodiscard]] int br_vlan_get_proto(const net_device *dev, u16 *proto);
[[nodiscard]] int br_vlan_get_pvid(const net_device *dev, u16 *pvid);
[[nodiscard]] int br_vlan_get_pvid_rcu(const net_device *dev, u16 *pvid);
[[nodiscard]] int br_vlan_get_info(const net_device *dev, u16 vid, bridge_vlan_info *info);

// Options (br_vlan_options.cpp).
enum : int {
    BRIDGE_VLANDB_ENTRY_INFO = 1,
    BRIDGE_VLANDB_ENTRY_RANGE = 2,
    BRIDGE_VLANDB_ENTRY_STATE = 3,
    BRIDGE_VLANDB_ENTRY_TUNNEL_INFO = 4,
    BRIDGE_VLANDB_ENTRY_STATS = 5,
    BRIDGE_VLANDB_ENTRY_MAX = 5,
};
enum : int {
    BRIDGE_VLANDB_TINFO_ID = 1,
    BRIDGE_VLANDB_TINFO_CMD = 2,
    BRIDGE_VLANDB_TINFO_MAX = 2,
};
[[nodiscard]] int br_vlan_options_apply(bridge_priv *br, bridge_port *p, bridge_vlan *range_start,
                                        bridge_vlan *range_end, const netlink_attribute **tb,
                                        netlink_ack_info *extack);
bool br_vlan_options_fill(skbuff *skb, const bridge_vlan *v);
constexpr size_t br_vlan_options_size() { return 8 + 4 + 8; }
bool br_vlan_options_equal(const bridge_vlan *v, const bridge_vlan *range_end);

// VLAN-to-tunnel mapping (br_vlan_tunnel.cpp).
[[nodiscard]] int br_vlan_tunnel_table_init(bridge_vlan_group *vg);
void br_vlan_tunnel_table_destroy(bridge_vlan_group *vg);
[[nodiscard]] int br_vlan_tunnel_map_add(bridge_port *p, u16 vid, u32 tun_id);
[[nodiscard]] int br_vlan_tunnel_map_delete(bridge_port *p, u16 vid);
void br_vlan_tunnel_unmap(bridge_vlan_group *vg, bridge_vlan *v);
void br_vlan_tunnel_map_flush(bridge_port *p);
int br_vlan_tunnel_ingress(skbuff *skb, bridge_port *p, bridge_vlan_group *vg);
[[nodiscard]] int br_vlan_tunnel_egress(skbuff *skb, bridge_vlan *v);
inline u32 br_vlan_tunnel_id(const bridge_vlan *v) { return (u32)be64_to_cpu(v->tunnel_key); }

// Bridge VLAN messages (br_vlan_netlink.cpp).
constexpr int RTM_NEWVLAN = 112;
constexpr int RTM_DELVLAN = 113;
constexpr int RTM_GETVLAN = 114;
constexpr unsigned int RTNLGRP_BRVLAN = 33;
void br_vlan_rtm_register();
void br_vlan_send_notify(bridge_priv *br, bridge_port *p, u16 vid, u16 vid_range, int cmd);
bool br_vlan_fill_entry(skbuff *skb, u16 vid, u16 vid_range, const bridge_vlan *v, u16 flags, bool dump_stats);
bool br_vlan_range_mergeable(const bridge_vlan_group *vg, const bridge_vlan *v, const bridge_vlan *range_end);
[[nodiscard]] int br_link_setlink(net_device *dev, void *nlh, u16 flags, netlink_ack_info *extack);
[[nodiscard]] int br_link_dellink(net_device *dev, void *nlh, u16 flags);
size_t br_link_af_size(const net_device *dev, u32 filter_mask);

// Bridge family VLAN lists and their changes (br_netlink_af.cpp).
[[nodiscard]] int br_vlan_range_step(bridge_priv *br, bridge_port *p, int cmd, const bridge_vlan_info *vinfo,
                                     const bridge_vlan_info **vinfo_last, bool *changed, netlink_ack_info *extack);
[[nodiscard]] int br_vlan_tunnel_apply(bridge_port *p, int cmd, u16 vid, u32 tun_id, bool *changed);

// The bridge's step of a flow's device path: its VLAN, kept in the step's
// data as (id, protocol in network order, mode).
constexpr u32 BR_DEV_PATH_BRIDGE = 2;
enum : u8 { BR_PATH_VLAN_KEEP = 0, BR_PATH_VLAN_TAG = 1, BR_PATH_VLAN_UNTAG = 2, BR_PATH_VLAN_UNTAG_HW = 3 };
struct br_path_vlan {
    u16 id;
    u16 proto;
    u8 mode;
};
static_assert(sizeof(br_path_vlan) <= sizeof(net_device_path::data));
inline br_path_vlan *br_path_vlan_of(net_device_path *path) { return reinterpret_cast<br_path_vlan *>(path->data); }
void br_vlan_path_pvid(const bridge_priv *br, const net_device_path_ctx *ctx, net_device_path *path);
[[nodiscard]] int br_vlan_path_mode(const bridge_priv *br, const bridge_port *dst, net_device_path *path);
int br_dev_forward_path(net_device_path_ctx *ctx, net_device_path *path);

// sysfs (br_sysfs_if.cpp, br_sysfs_br.cpp). Port files show one value and
// take a number or, for the backup port, text.
struct brport_attribute {
    attribute attr;
    ssize_t (*show)(bridge_port *p, char *buf);
    int (*store)(bridge_port *p, unsigned long v);
    int (*store_raw)(bridge_port *p, char *text);
};
extern const kobject_type_ops brport_ktype;
const brport_attribute *br_port_sysfs_files(size_t *n);
[[nodiscard]] int br_sysfs_port_add(bridge_port *p);
[[nodiscard]] int br_sysfs_port_rename(bridge_port *p);
struct dev_attribute;
const dev_attribute *br_bridge_sysfs_files(size_t *n);
ssize_t br_sysfs_read_fdb(net_device *dev, char *buf, loff_t off, size_t count);
[[nodiscard]] int br_sysfs_addbr(net_device *dev);
void br_sysfs_bridge_remove(net_device *dev);


// Bridge-bound VLAN devices (br_vlan_bind.cpp).
bool br_vlan_is_binding_dev(const net_device *dev);
void br_vlan_bind_dev_carrier(bridge_priv *br, net_device *vlan_dev);
void br_vlan_port_bind_update(bridge_port *p, u16 vid);
void br_vlan_port_event_handler(bridge_port *p, unsigned long event);
void br_vlan_bind_bridge_event(bridge_priv *br, unsigned long event, void *info);
