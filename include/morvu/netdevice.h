// Network devices: the device record, its driver operations, the name and
// index registry, registration and teardown, device events, state changes,
// stacking, queues and statistics, offload features and address lists.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/device.h>
#include <morvu/notifier.h>
#include <morvu/rcupdate.h>
#include <morvu/timer.h>
#include <morvu/spinlock.h>
#include <morvu/rwsem.h>
#include <morvu/printk.h>
#include <morvu/dynamic_queue_limits.h>
#include <morvu/skbuff.h>
#include <morvu/netdev_features.h>
#include <net/xdp.h>

// Declared without their members because this header handles them by pointer or reference to an
// external object, which an incomplete type allows; even the extern noop_qdisc further down needs
// no more. Code that looks inside one includes its own header. The device object and the lists are
// different: they are embedded in net_device, so their full definitions are included above.
struct net_namespace;
struct net_device;
struct skbuff;
struct ethtool_ops;
struct netlink_ack_info;
struct neighbour;
struct neigh_parms;
struct ifmap;
struct sockaddr;
struct ifreq_record;
struct Qdisc;
struct rtnl_link_kind;
struct phy_device;
struct bpf_prog;

// The size counts the terminating zero, so a name has at most 15 characters.
#define IFNAMSIZ 16
#define IFALIASZ 256
// Sizes the address buffers in the device record and in the list entries. How many bytes count is
// given by the device's addr_len, 6 for Ethernet, so comparing or copying the full 32 would take
// in bytes that are no part of the address.
#define MAX_ADDR_LEN 32
#define MAX_PHYS_ITEM_ID_LEN 32
#define TC_MAX_QUEUE 16
// The mask for a priority used as an index: prio_tc_map has TC_BITMASK + 1 = 16 entries, so a
// masked priority stays inside it. Priority 18 gives 18 & 15 = 2.
#define TC_BITMASK 15
#define MAX_NEST_DEV 8

// Interface flags, as user space sees them.
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_DEBUG 0x4u
#define IFF_LOOPBACK 0x8u
#define IFF_POINTOPOINT 0x10u
#define IFF_NOTRAILERS 0x20u
#define IFF_RUNNING 0x40u
#define IFF_NOARP 0x80u
#define IFF_PROMISC 0x100u
#define IFF_ALLMULTI 0x200u
#define IFF_MASTER 0x400u
#define IFF_SLAVE 0x800u
#define IFF_MULTICAST 0x1000u
#define IFF_PORTSEL 0x2000u
#define IFF_AUTOMEDIA 0x4000u
#define IFF_DYNAMIC 0x8000u
#define IFF_LOWER_UP 0x10000u
#define IFF_DORMANT 0x20000u
#define IFF_ECHO 0x40000u
// The sum of DEBUG, NOTRAILERS, NOARP, MULTICAST, PORTSEL, AUTOMEDIA and DYNAMIC. UP, PROMISC and
// ALLMULTI are missing here, since changing those takes more than storing a bit.
#define IFF_USER_SETTABLE 0xF0A4u
// The exact complement of IFF_USER_SETTABLE within the 19 flags above: the two share no bit and
// together give 0x7FFFF. A new flag has to go into one of them to keep that split.
#define IFF_PRESERVED 0x70F5Bu
// IFF_PRESERVED without UP, PROMISC and ALLMULTI: 0x70F5B minus 0x301 is 0x70C5A. It contains
// RUNNING, LOWER_UP and DORMANT, which follow the link, and the flags that describe the kind or
// role of the device.
#define IFF_VOLATILE_BITS 0x70C5Au

// Private flags.
#define IFF_EBRIDGE 0x2u
// These belong in priv_flags and reuse values of the public flags: 0x200 is IFF_ALLMULTI in flags
// but IFF_BRIDGE_PORT in priv_flags. Testing the wrong field compiles and gives a meaningless
// answer.
#define IFF_XMIT_DST_RELEASE 0x20u
#define IFF_BRIDGE_PORT 0x200u
#define IFF_TX_SKB_SHARING 0x800u
#define IFF_UNICAST_FLT 0x1000u
#define IFF_XMIT_DST_RELEASE_PERM 0x20000u
#define IFF_NO_QUEUE 0x80000u
#define IFF_LIVE_ADDR_CHANGE 0x8000u
#define IFF_NO_RX_HANDLER 0x4000000u
#define IFF_LIVE_RENAME_OK 0x40000000u
// Receive buffers without the 2-byte IP alignment.
#define IFF_RXFH_CONFIGURED (1u << 23) // the user set the receive-hash table
// The alignment in question is the usual two bytes of padding that move the IP header behind a
// 14-byte Ethernet header to offset 16, a multiple of four. The unsigned suffix matters because
// this is the top bit of a 32-bit word.
#define IFF_NO_IP_ALIGN (1u << 31)

// State word bits.
enum : unsigned int {
    // Bit numbers in net_device::state, independent of one another, so several can be set
    // together. NOCARRIER has the opposite sense to the rest: a state word of zero reads as not
    // running and not present, yet with carrier.
    __LINK_STATE_START = 0,
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
    __LINK_STATE_LINKWATCH_PENDING = 3,
    __LINK_STATE_DORMANT = 4,
    __LINK_STATE_TESTING = 5,
};

// Registration states.
enum : u8 {
    // Kept in reg_state. Uninitialized is zero, so a zero-filled record reads as not registered.
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED = 1,
    NETREG_UNREGISTERING = 2,
    NETREG_UNREGISTERED = 3,
    NETREG_RELEASED = 4,
    NETREG_DUMMY = 5,
};

// Name assignment types.
enum : u8 {
    NET_NAME_UNKNOWN = 0,
    NET_NAME_ENUM = 1,
    NET_NAME_PREDICTABLE = 2,
    NET_NAME_USER = 3,
    NET_NAME_RENAMED = 4,
};
#define NET_ADDR_PERM 0
#define NET_ADDR_SET 3

// RFC 2863 operational states and link modes.
enum : u8 {
    // Kept in operstate, apart from the bits of the state word. The numbers are not those of the
    // ifOperStatus object in the RFC, where up is 1 and down is 2, so a value cannot be passed on
    // as an SNMP status without mapping it.
    IF_OPER_UNKNOWN = 0,
    IF_OPER_NOTPRESENT = 1,
    IF_OPER_DOWN = 2,
    IF_OPER_LOWERLAYERDOWN = 3,
    IF_OPER_TESTING = 4,
    IF_OPER_DORMANT = 5,
    IF_OPER_UP = 6,
};
enum : u8 { IF_LINK_MODE_DEFAULT = 0, IF_LINK_MODE_DORMANT = 1, IF_LINK_MODE_TESTING = 2 };

// Device events.
enum : unsigned long {
    // Numbered upward from 1, so zero is no event, and the last one is 34. Inserting an event in
    // the middle renumbers those after it and breaks modules built with the old values; append new
    // ones. The type matches the val argument of the notifier calls.
    NETDEV_UP = 1,
    NETDEV_DOWN,
    NETDEV_REBOOT,
    NETDEV_CHANGE,
    NETDEV_REGISTER,
    NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU,
    NETDEV_CHANGEADDR,
    NETDEV_PRE_CHANGEADDR,
    NETDEV_GOING_DOWN,
    NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE,
    NETDEV_BONDING_FAILOVER,
    NETDEV_PRE_UP,
    NETDEV_PRE_TYPE_CHANGE,
    NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT,
    NETDEV_RELEASE,
    NETDEV_NOTIFY_PEERS,
    NETDEV_JOIN,
    NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP,
    NETDEV_PRECHANGEMTU,
    NETDEV_CHANGEINFODATA,
    NETDEV_BONDING_INFO,
    NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE,
    NETDEV_UDP_TUNNEL_PUSH_INFO,
    NETDEV_UDP_TUNNEL_DROP_INFO,
    NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO,
    NETDEV_CVLAN_FILTER_DROP_INFO,
    NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO,
};


// One link-layer address in one list.
struct hw_addr_entry {
    list_head list;
    unsigned char addr[MAX_ADDR_LEN];
    u8 type;
    bool global_use;
    int sync_cnt;
    int refcount;
    int synced;
    // Lets the entry be freed through an RCU callback after readers that may still be walking the
    // list have finished.
    rcu_callback_node rcu;
};
enum : u8 { NETDEV_HW_ADDR_T_LAN = 1, NETDEV_HW_ADDR_T_UNICAST = 3, NETDEV_HW_ADDR_T_MULTICAST = 4 };

struct hw_addr_list {
    list_head list;
    // Kept beside the list so that netdev_uc_count and netdev_mc_count answer without walking it.
    // Code that links or unlinks an entry must adjust it in the same locked step.
    int count;
};

// One name of a device in its name space's name hash.
struct device_name_node {
    hlist_node hlist;
    list_head list;
    net_device *dev;
    // A pointer, not a copy: the characters live elsewhere and must stay valid for as long as the
    // node can be found in the hash.
    const char *name;
};

// The text follows the record in the same allocation, so alias and callback node are freed
// together. sizeof does not include the text; its length has to be added when allocating.
// Replacing the whole record lets an RCU reader see either the old alias or the new one, not a
// mixture.
struct dev_alias_record {
    rcu_callback_node rcu;
    char text[];
};

// One direct stacking link.
struct netdev_adjacency {
    net_device *dev;
    bool master;
    bool ignore;
    u16 ref_nr;
    void *private_;
    list_head list;
    rcu_callback_node rcu;
};

struct netdev_phys_item_id {
    unsigned char id[MAX_PHYS_ITEM_ID_LEN];
    // How many bytes of id are meaningful. Two identifiers are equal only if the lengths agree and
    // that many bytes match; the bytes behind them say nothing.
    unsigned char id_len;
};

// Flow-offload forward paths: one hop a record, at most five.
struct net_device_path {
    u32 type; // 0 Ethernet, other kinds filled by their drivers
    const net_device *dev;
    u8 data[12];
};
// With 4-byte pointers the record is 4 + 4 + 12 = 20 bytes. The second condition switches the
// check off where pointers are wider, because there the pointer and its alignment make the record
// larger.
static_assert(sizeof(net_device_path) == 20 || sizeof(void *) != 4);
constexpr unsigned int NET_DEVICE_PATH_STACK_MAX = 5;
struct net_device_path_stack {
    // The number of valid entries in path, from 0 to NET_DEVICE_PATH_STACK_MAX. The array is
    // fixed, so code that appends a hop has to compare this with the limit first.
    int num_paths;
    net_device_path path[NET_DEVICE_PATH_STACK_MAX];
};
struct net_device_path_ctx {
    const net_device *dev;
    u8 daddr[6];
    // How many of the two vlan slots below are in use. It is a plain int, so code adding a tag
    // must check for 2 before it writes.
    int num_vlans;
    struct {
        u16 id;
        u16 proto;
    } vlan[2];
};

// Ties a notifier to one device through the device's net_notifier_list. That list is what lets
// move_netdevice_notifiers_dev_net find the notifiers that have to follow a device into another
// name space. The caller supplies the record, so it must stay in place until the notifier is
// unregistered.
struct netdev_notifier_binding {
    list_head list;
    notifier_entry *nb;
};

// Legacy statistics.
struct net_device_stats {
    // The width follows the machine word. With a 32-bit long, a byte counter wraps after 4 GiB,
    // which a fast link reaches within seconds or minutes; readers must expect it to jump back.
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
// Proves that there is no padding and that there are 23 counters. They stand in the same order as
// the first 23 of rtnl_link_stats64, so a converter can widen them word by word; changing the
// order in one record alone would mix up the counters.
static_assert(sizeof(net_device_stats) == 23 * sizeof(unsigned long));

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};
// 192 bytes whatever the word size. The 24th counter, rx_nohandler, has no partner in
// net_device_stats, so a conversion from there has to give it a value separately.
static_assert(sizeof(rtnl_link_stats64) == 24 * 8);

// Per-CPU software statistics of software devices.
struct pcpu_sw_netstats {
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    // A sequence count for the counters above. A 32-bit processor reads a u64 in two halves, and
    // an update in between could yield a value that never existed; a reader that finds the
    // sequence changed reads again.
    u32 syncp;
};

// The legacy interface map of the interface requests and boot options.
struct ifmap {
    // 32 bits wide, while the device record keeps mem_start as unsigned long, so on a 64-bit
    // machine a copy into this record can lose the upper half.
    u32 mem_start;
    u32 mem_end;
    u16 base_addr;
    u8 irq;
    u8 dma;
    u8 port;
    u8 pad[3];
};
// 4 + 4 + 2 + 1 + 1 + 1 + 3 bytes. The explicit pad keeps the tail visible, so no hidden bytes are
// left uncleared when the record is filled field by field and handed out.
static_assert(sizeof(ifmap) == 16);

struct netdev_queue {
    net_device *dev;
    Qdisc *qdisc_current;  // active: what the transmit path uses
    Qdisc *qdisc_sleeping; // configured: kept while the device is down
    net_device *sb_dev;
    int xmit_lock_owner;
    unsigned long state;
    // Jiffies wrap, so compare this with the wrap-aware time macros and not with a plain
    // less-than.
    unsigned long trans_timeout; // jiffies of the last transmit start
    unsigned long tx_timeout_count;
    // Embedded, so the queue's memory has to outlast the last reference to this kobject, and an
    // open sysfs file may hold one for a while after the queue was removed.
    kobject kobj;
    dql_state dql;
};
// A bit number for netdev_queue::state. The bit set means that the driver has stopped the queue,
// so a state of zero lets packets through.
enum : unsigned int { __QUEUE_STATE_DRV_XOFF = 0 };

struct netdev_rx_queue {
    kobject kobj;
    net_device *dev;
    xdp_rxq_info xdp_rxq;
};

// A run of neighbouring transmit queues: count 4 with offset 8 means queues 8 to 11.
// netdev_set_tc_queue takes the two in this same order, and swapping them compiles.
struct netdev_tc_txq {
    u16 count;
    u16 offset;
};

// The driver operations, in their fixed order; every slot may be absent.
struct netdev_ops {
    // The defaults let a driver name just the operations it has and leave the rest null. The core
    // therefore has to test a slot before calling through it.
    int (*ndo_init)(net_device *dev) = nullptr;
    void (*ndo_uninit)(net_device *dev) = nullptr;
    int (*ndo_open)(net_device *dev) = nullptr;
    int (*ndo_stop)(net_device *dev) = nullptr;
    int (*ndo_start_xmit)(skbuff *skb, net_device *dev) = nullptr;
    netdev_features_t (*ndo_features_check)(skbuff *skb, net_device *dev, netdev_features_t features) = nullptr;
    u16 (*ndo_select_queue)(net_device *dev, skbuff *skb, net_device *sb_dev) = nullptr;
    void (*ndo_change_rx_flags)(net_device *dev, int flags) = nullptr;
    void (*ndo_set_rx_mode)(net_device *dev) = nullptr;
    int (*ndo_set_mac_address)(net_device *dev, void *addr) = nullptr;
    int (*ndo_validate_addr)(net_device *dev) = nullptr;
    int (*ndo_do_ioctl)(net_device *dev, ifreq_record *ifr, int cmd) = nullptr;
    int (*ndo_set_config)(net_device *dev, ifmap *map) = nullptr;
    int (*ndo_change_mtu)(net_device *dev, int new_mtu) = nullptr;
    int (*ndo_neigh_setup)(net_device *dev, neigh_parms *parms) = nullptr;
    void (*ndo_tx_timeout)(net_device *dev, unsigned int txqueue) = nullptr;
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *storage) = nullptr;
    // Note the argument order: this takes the device first, while the getter after it takes the
    // attribute first.
    bool (*ndo_has_offload_stats)(const net_device *dev, int attr_id) = nullptr;
    int (*ndo_get_offload_stats)(int attr_id, const net_device *dev, void *attr_data) = nullptr;
    // The older way to report statistics: it returns a block of unsigned long counters, which
    // netdev_stats_to_stats64 widens. ndo_get_stats64 instead fills storage that the caller
    // supplies.
    net_device_stats *(*ndo_get_stats)(net_device *dev) = nullptr;
    int (*ndo_vlan_rx_add_vid)(net_device *dev, u16 proto, u16 vid) = nullptr;
    int (*ndo_vlan_rx_kill_vid)(net_device *dev, u16 proto, u16 vid) = nullptr;
    void (*ndo_poll_controller)(net_device *dev) = nullptr;
    int (*ndo_netpoll_setup)(net_device *dev, void *info) = nullptr;
    void (*ndo_netpoll_cleanup)(net_device *dev) = nullptr;
    int (*ndo_set_vf_mac)(net_device *dev, int queue, u8 *mac) = nullptr;
    int (*ndo_set_vf_vlan)(net_device *dev, int vf, u16 vlan, u8 qos, u16 proto) = nullptr;
    int (*ndo_set_vf_rate)(net_device *dev, int vf, int min_rate, int max_rate) = nullptr;
    int (*ndo_set_vf_spoofchk)(net_device *dev, int vf, bool setting) = nullptr;
    int (*ndo_set_vf_trust)(net_device *dev, int vf, bool setting) = nullptr;
    int (*ndo_get_vf_config)(net_device *dev, int vf, void *ivf) = nullptr;
    int (*ndo_set_vf_link_state)(net_device *dev, int vf, int link_state) = nullptr;
    int (*ndo_get_vf_stats)(net_device *dev, int vf, void *vf_stats) = nullptr;
    int (*ndo_set_vf_port)(net_device *dev, int vf, void *port[]) = nullptr;
    int (*ndo_get_vf_port)(net_device *dev, int vf, skbuff *skb) = nullptr;
    int (*ndo_get_vf_guid)(net_device *dev, int vf, void *node_guid, void *port_guid) = nullptr;
    int (*ndo_set_vf_guid)(net_device *dev, int vf, u64 guid, int guid_type) = nullptr;
    int (*ndo_set_vf_rss_query_en)(net_device *dev, int vf, bool setting) = nullptr;
    int (*ndo_setup_tc)(net_device *dev, int type, void *type_data) = nullptr;
    int (*ndo_add_slave)(net_device *dev, net_device *slave_dev, netlink_ack_info *extack) = nullptr;
    int (*ndo_del_slave)(net_device *dev, net_device *slave_dev) = nullptr;
    net_device *(*ndo_get_xmit_slave)(net_device *dev, skbuff *skb, bool all_slaves) = nullptr;
    // Takes a proposed feature set and returns an adjusted one, without a way to report failure.
    // Switching the hardware is the job of ndo_set_features, which can fail.
    netdev_features_t (*ndo_fix_features)(net_device *dev, netdev_features_t features) = nullptr;
    int (*ndo_set_features)(net_device *dev, netdev_features_t features) = nullptr;
    int (*ndo_neigh_construct)(net_device *dev, neighbour *n) = nullptr;
    void (*ndo_neigh_destroy)(net_device *dev, neighbour *n) = nullptr;
    int (*ndo_fdb_add)(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags,
                       netlink_ack_info *extack) = nullptr;
    int (*ndo_fdb_del)(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid) = nullptr;
    int (*ndo_fdb_dump)(skbuff *skb, void *cb, net_device *dev, net_device *filter_dev, int *idx) = nullptr;
    int (*ndo_fdb_get)(skbuff *skb, void *tb[], net_device *dev, const unsigned char *addr, u16 vid, u32 portid,
                       u32 seq, netlink_ack_info *extack) = nullptr;
    int (*ndo_bridge_setlink)(net_device *dev, void *nlh, u16 flags, netlink_ack_info *extack) = nullptr;
    int (*ndo_bridge_getlink)(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) = nullptr;
    int (*ndo_bridge_dellink)(net_device *dev, void *nlh, u16 flags) = nullptr;
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier) = nullptr;
    int (*ndo_get_phys_port_id)(net_device *dev, netdev_phys_item_id *ppid) = nullptr;
    int (*ndo_get_port_parent_id)(net_device *dev, netdev_phys_item_id *ppid) = nullptr;
    int (*ndo_get_phys_port_name)(net_device *dev, char *name, size_t len) = nullptr;
    void (*ndo_udp_tunnel_add)(net_device *dev, void *ti) = nullptr;
    void (*ndo_udp_tunnel_del)(net_device *dev, void *ti) = nullptr;
    // The returned pointer is the driver's own handle for the station; the matching
    // ndo_dfwd_del_station gets it back as priv.
    void *(*ndo_dfwd_add_station)(net_device *pdev, net_device *dev) = nullptr;
    void (*ndo_dfwd_del_station)(net_device *pdev, void *priv) = nullptr;
    int (*ndo_set_tx_maxrate)(net_device *dev, int queue_index, u32 maxrate) = nullptr;
    int (*ndo_get_iflink)(const net_device *dev) = nullptr;
    int (*ndo_change_proto_down)(net_device *dev, bool proto_down) = nullptr;
    int (*ndo_fill_metadata_dst)(net_device *dev, skbuff *skb) = nullptr;
    void (*ndo_set_rx_headroom)(net_device *dev, int needed_headroom) = nullptr;
    int (*ndo_bpf)(net_device *dev, void *bpf) = nullptr;
    int (*ndo_xdp_xmit)(net_device *dev, int n, void **xdp, u32 flags) = nullptr;
    int (*ndo_xsk_wakeup)(net_device *dev, u32 queue_id, u32 flags) = nullptr;
    void *(*ndo_get_devlink_port)(net_device *dev) = nullptr;
    int (*ndo_tunnel_ctl)(net_device *dev, void *p, int cmd) = nullptr;
    net_device *(*ndo_get_peer_dev)(net_device *dev) = nullptr;
    int (*ndo_fill_forward_path)(struct net_device_path_ctx *ctx, struct net_device_path *path) = nullptr;
};
// Catches an operation added or removed without updating the number, which would shift the later
// slots for drivers built separately. Two slots exchanged keep the size, so this check does not
// notice them.
static_assert(sizeof(netdev_ops) == 73 * sizeof(void *));

// The driver's private area follows this record in the same allocation, at the offset netdev_priv
// computes. A net_device placed on its own, as a static object for instance, has no such area.
struct net_device {
    char name[IFNAMSIZ];
    device_name_node *name_node;
    dev_alias_record *ifalias;
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    int irq;
    unsigned long state;
    list_head dev_list;
    list_head napi_list;
    // This node and close_list are separate from dev_list so that a device can sit in a batch
    // being closed or unregistered while it is still linked in the registry. One node can be in
    // one list at a time.
    list_head unreg_list;
    list_head close_list;
    list_head ptype_all;
    list_head ptype_specific;
    struct {
        list_head upper;
        list_head lower;
    } adj_list;
    netdev_features_t features;
    netdev_features_t hw_features;
    // What has been asked for, as opposed to features, which is in force, and hw_features, which
    // can be switched. Keeping the wish lets a feature return by itself once whatever blocked it
    // is gone.
    netdev_features_t wanted_features;
    netdev_features_t vlan_features;
    netdev_features_t hw_enc_features;
    netdev_features_t mpls_features;
    netdev_features_t gso_partial_features;
    int ifindex;
    int group;
    net_device_stats stats;
    atomic_t rx_dropped;
    atomic_t tx_dropped;
    atomic_t rx_nohandler;
    atomic_t carrier_up_count;
    atomic_t carrier_down_count;
    const void *wireless_handlers;
    void *wireless_data;
    const netdev_ops *dev_ops;
    const ethtool_ops *ethtool_table;
    const void *l3mdev_ops;
    const void *ndisc_ops;
    void (*rx_mangle)(net_device *dev, skbuff *skb);
    // Replaces the packet; nullptr when it consumed it.
    skbuff *(*tx_mangle)(net_device *dev, skbuff *skb);
    const void *header_ops;
    unsigned int flags;
    unsigned int priv_flags;
    unsigned short gflags;
    unsigned short needed_alignment;
    u8 operstate;
    u8 link_mode;
    u8 if_port;
    u8 dma;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned short hard_header_len;
    u8 min_header_len;
    u8 name_assign_type;
    unsigned short needed_headroom;
    unsigned short needed_tailroom;
    unsigned char perm_addr[MAX_ADDR_LEN];
    u8 addr_assign_type;
    u8 addr_len;
    u8 upper_level;
    u8 lower_level;
    unsigned short neigh_priv_len;
    unsigned short dev_id;
    unsigned short dev_port;
    hw_addr_list uc;
    hw_addr_list mc;
    hw_addr_list dev_addrs;
    unsigned char local_addr_mask[MAX_ADDR_LEN];
    kset *queues_kset;
    // A count, not a flag, as is allmulti: dev_set_promiscuity adds inc to it. Two users adding 1
    // each and one of them taking 1 back leave 1, so the device stays promiscuous for the other.
    unsigned int promiscuity;
    unsigned int allmulti;
    bool uc_promisc;
    void *vlan_info;
    void *ip_ptr;
    void *ip6_ptr;
    void *ieee80211_ptr;
    // A pointer, so sizeof gives the pointer's size and not the address length; use addr_len.
    unsigned char *dev_addr;
    netdev_rx_queue *_rx;
    unsigned int num_rx_queues;
    // Queues in use, at most num_rx_queues, which is how many _rx has room for. The transmit side
    // has the same pair. Loops over active queues end here; loops that set up or tear down memory
    // must cover the allocated number.
    unsigned int real_num_rx_queues;
    bpf_prog *xdp_prog;
    unsigned long gro_flush_timeout;
    int napi_defer_hard_irqs;
    int (*rx_handler)(skbuff **pskb);
    void *rx_handler_data;
    void *miniq_ingress;
    netdev_queue *ingress_queue;
    struct nf_hook_entries *nf_hooks_ingress;
    unsigned char broadcast[MAX_ADDR_LEN];
    hlist_node index_hlist;
    netdev_queue *_tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    Qdisc *root_qdisc;
    unsigned int tx_queue_len;
    void *xdp_bulkq;
    void *miniq_egress;
    hlist_head qdisc_hash[16];
    // Embedded, so it must be stopped for good before the record is freed, or the timer wheel
    // would be left with a node in released memory.
    wheel_timer watchdog_timer;
    int watchdog_timeo;
    u32 proto_down_reason;
    list_head todo_list;
    // Points to a single int shared by the processors, despite the name: dev_ref_take and
    // dev_ref_drop hand this pointer straight to dev_ref_add without adding a per-CPU offset.
    int *pcpu_refcnt;
    list_head link_watch_list;
    u8 reg_state;
    bool dismantle;
    u16 rtnl_link_state;
    bool needs_free_netdev;
    void (*priv_destructor)(net_device *dev);
    void *npinfo;
    net_namespace *nd_net;
    void *ml_priv;
    // The driver-model object, embedded by value so that to_net_dev can get back to the record.
    // References to this object keep the whole record alive, apart from the count behind
    // pcpu_refcnt.
    device dev;
    const attribute_group *sysfs_groups[4]; // driver group, "statistics", "wireless", end
    const attribute_group *sysfs_rx_queue_group;
    const rtnl_link_kind *rtnl_link_ops;
    unsigned int gso_max_size;
    u16 gso_max_segs;
    s16 num_tc;
    netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
    // First step from a packet's priority to its queues. If entry 5 is 1 and tc_to_txq[1] has
    // count 4 and offset 4, priority 5 goes out on queues 4 to 7.
    u8 prio_tc_map[TC_BITMASK + 1];
    phy_device *phydev;
    bool proto_down;
    // Shares a storage unit with wol_enabled. Writing one rewrites the other, so both must be
    // changed under the same lock.
    unsigned threaded : 1;
    unsigned wol_enabled : 1; // set by the ethtool wake-on-LAN writes
    void *sfp_bus;            // plug-in module cage; none on these boards
    const struct udp_tunnel_port_info *udp_tunnel_nic_info;
    list_head net_notifier_list;
    struct {
        bpf_prog *prog;
        void *link;
    } xdp_state[3];
};

// Initialized is the zero value, so a device whose creator does not touch rtnl_link_state counts
// as ready; code that sets a device up in stages has to mark it as initializing itself.
enum : u16 { RTNL_LINK_INITIALIZED = 0, RTNL_LINK_INITIALIZING = 1 };

inline net_namespace *dev_net(const net_device *dev) { return dev->nd_net; }
inline void *netdev_priv(const net_device *dev)
{
    // Rounds the record size up to a multiple of 32: a size of 1000 gives (1000 + 31) & ~31 =
    // 1024. The allocator has to reserve space by the same rule, so a change to the alignment
    // belongs in both places. The cast also drops const, so the private area is writable even
    // through a const device.
    return (char *)dev + ((sizeof(net_device) + 31) & ~(size_t)31);
}
// Plain pointer arithmetic without a type check. The argument must be the dev member of a
// net_device; another device object, such as the parent, yields a wild pointer.
inline net_device *to_net_dev(device *d) { return container_of(d, net_device, dev); }
inline bool netif_running(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_START); }
inline bool netif_device_present(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_PRESENT); }
// Negated because the bit records the absence of carrier.
inline bool netif_carrier_ok(const net_device *dev) { return !(dev->state & (1ul << __LINK_STATE_NOCARRIER)); }
inline bool netif_dormant(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_DORMANT); }
inline bool netif_testing(const net_device *dev) { return dev->state & (1ul << __LINK_STATE_TESTING); }
inline bool netif_oper_up(const net_device *dev)
{
    // Unknown counts as up because a driver that does not report its operational state stays
    // there, and its device would otherwise look unusable.
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
// No range check: i must be below num_tx_queues.
inline netdev_queue *netdev_get_tx_queue(const net_device *dev, unsigned int i) { return &dev->_tx[i]; }
// Judged by the allocated queues, not the active ones: a device made with 8 queues that currently
// uses 1 is still multiqueue.
inline bool netif_is_multiqueue(const net_device *dev) { return dev->num_tx_queues > 1; }
// The text registration messages append to the name.
const char *netdev_reg_state(const net_device *dev);
// The name, or "(unnamed net_device)" while it is still a pattern.
const char *netdev_name(const net_device *dev);

// Configuration lock check; warns once per call site.
bool rtnl_is_locked();
// Reports and carries on, so it does not protect the code after it. The do-while wrapper makes it
// a single statement, which keeps an else after an unbraced if attached correctly, and printk_once
// keeps its marker per expansion.
#define ASSERT_RTNL()                                                              \
    do {                                                                           \
        if (unlikely(!rtnl_is_locked()))                                           \
            printk_once(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
    } while (0)

// Records and registry (net/core/dev.cpp).
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
// The short form with one transmit and one receive queue. The type argument is the name assignment
// type, a NET_NAME_ value, not the hardware type in net_device::type.
inline net_device *alloc_netdev(int sizeof_priv, const char *name, unsigned char type, void (*setup)(net_device *))
{
    return alloc_netdev_mqs(sizeof_priv, name, type, setup, 1, 1);
}
void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops);
int init_dummy_netdev(net_device *dev);
bool dev_valid_name(const char *name);
[[nodiscard]] int dev_alloc_name(net_device *dev, const char *name);
[[nodiscard]] int dev_alloc_name_in_ns(net_namespace *net, net_device *dev, const char *name);
[[nodiscard]] int dev_check_and_set_name(net_namespace *net, net_device *dev, const char *name);
[[nodiscard]] int netdev_name_node_alt_create(net_device *dev, const char *name);
[[nodiscard]] int netdev_name_node_alt_destroy(net_device *dev, const char *name);
// The lookups come in three forms, by the usual kernel convention. Those with leading underscores
// rely on the caller holding a lock that keeps the device in place. The _rcu ones are valid inside
// an RCU read section. The plain ones return the device with a reference, which the caller gives
// back with dev_put. The lookups by index follow the same pattern.
net_device *__dev_get_by_name(net_namespace *net, const char *name);
net_device *dev_get_by_name_rcu(net_namespace *net, const char *name);
net_device *dev_get_by_name(net_namespace *net, const char *name);
net_device *__dev_get_by_index(net_namespace *net, int ifindex);
net_device *dev_get_by_index_rcu(net_namespace *net, int ifindex);
net_device *dev_get_by_index(net_namespace *net, int ifindex);
net_device *dev_getbyhwaddr_rcu(net_namespace *net, unsigned short type, const char *ha);
net_device *__dev_getfirstbyhwtype(net_namespace *net, unsigned short type);
net_device *dev_getfirstbyhwtype(net_namespace *net, unsigned short type);
net_device *__dev_get_by_flags(net_namespace *net, unsigned short flags, unsigned short mask);
int dev_get_iflink(const net_device *dev);
[[nodiscard]] int dev_name_by_index(net_namespace *net, char *name, int ifindex);
int netdev_next_ifindex(net_namespace *net);
void netdev_list_add(net_device *dev);
void netdev_list_remove(net_device *dev);
[[nodiscard]] int dev_set_alias(net_device *dev, const char *alias, size_t len);
int dev_read_alias(const net_device *dev, char *name, size_t len);
[[nodiscard]] int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid);
[[nodiscard]] int dev_get_phys_port_name(net_device *dev, char *name, size_t len);
[[nodiscard]] int dev_get_port_parent_id(net_device *dev, netdev_phys_item_id *ppid, bool recurse);
bool netdev_port_same_parent_id(net_device *a, net_device *b);
// The attribute makes the compiler check the arguments against the format string, here the third
// parameter with values from the fourth; the level helpers below have one parameter fewer.
__printf(3, 4) void netdev_printk(const char *level, const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_emerg(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_alert(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_crit(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_err(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_warn(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_notice(const net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_info(const net_device *dev, const char *fmt, ...);
// A dynamic debug site (module code only, see dynamic_debug.h).
#define netdev_dbg(dev, fmt, ...) dynamic_netdev_dbg(dev, fmt, ##__VA_ARGS__)
const char *netdev_parent_driver_name(const net_device *dev);
// Bottom halves must be off because a softirq that wants the lock on the same processor would spin
// on the writer it had just interrupted.
extern spinlock_t dev_base_lock; // writers hold it with bottom halves off
extern rw_sem devnet_rename_sem;
extern rw_sem dev_addr_sem;

// Registration and teardown.
extern bool dev_boot_phase;
// Expects the caller to hold the configuration lock, while register_netdev takes it itself;
// calling the latter with the lock held would deadlock. unregister_netdevice and unregister_netdev
// differ in the same way.
[[nodiscard]] int register_netdevice(net_device *dev);
[[nodiscard]] int register_netdev(net_device *dev);
// With a list head the device is queued for a later unregister_netdevice_many, so a batch can
// share the costly waits. A null head, as unregister_netdevice passes, handles this device at
// once.
void unregister_netdevice_queue(net_device *dev, list_head *head);
void unregister_netdevice_many(list_head *head);
inline void unregister_netdevice(net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdev(net_device *dev);
// Registers a device allocated by devm_alloc_etherdev*() on the same
// parent; unbinding unregisters it before the allocation is freed.
[[nodiscard]] int devm_register_netdev(device *dev, net_device *ndev);
void netdev_process_todo();
void free_netdev(net_device *dev);
void netdev_free_record(net_device *dev);
int netdev_refcnt_read(const net_device *dev);
// Interrupt handlers take references too (link watch): the update is one
// indivisible read-modify-write, as masking interrupts around it would be.
// The reservation loop names only the count it changes, so the compiler
// keeps the count's address in a register across takes and drops; the
// atomic builtins make it read the device again after each.
template <int Delta> inline void dev_ref_add(int *count)
{
#ifdef __powerpc__
    // The b constraint keeps the temporary out of register 0, which addi would read as the number
    // zero. The early-clobber mark keeps it apart from the address register, which stwcx. still
    // needs after it was written. If another processor or an interrupt took the reservation, the
    // store fails and the loop starts over. There is no barrier in it, so the update is atomic but
    // orders nothing else.
    int t;
    asm volatile("1:\tlwarx %0,0,%2\n\t"
                 "addi %0,%0,%3\n\t"
                 "stwcx. %0,0,%2\n\t"
                 "bne- 1b"
                 : "=&b"(t), "+m"(*count)
                 : "r"(count), "i"(Delta)
                 : "cr0");
#else
    // Relaxed order is enough for a bare count, but it also means that a drop does not by itself
    // make the dropper's earlier writes visible to whoever reads the count.
    __atomic_fetch_add(count, Delta, __ATOMIC_RELAXED);
#endif
}
inline void dev_ref_take(net_device *dev) { dev_ref_add<1>(dev->pcpu_refcnt); }
// Lowers the count and does nothing more, even at zero: no release hangs on it. The teardown path
// has to watch the count itself, so a forgotten drop shows up as an unregister that keeps waiting.
inline void dev_ref_drop(net_device *dev) { dev_ref_add<-1>(dev->pcpu_refcnt); }
// Accepts null, as dev_put does, so the result of a failed lookup can be passed on unchecked.
// dev_ref_take and dev_ref_drop read through the pointer and need a real device.
inline void dev_hold(net_device *dev) { if (dev) dev_ref_take(dev); }
inline void dev_put(net_device *dev) { if (dev) dev_ref_drop(dev); }
void synchronize_net();
[[nodiscard]] int dev_change_net_namespace(net_device *dev, net_namespace *net, const char *pat);
// The unregister wait's clock and sleep, replaceable by tests.
extern void (*netdev_wait_sleep)(unsigned int ms);
extern unsigned long (*netdev_wait_now)();

// Events (net/core/dev_notify.cpp).
struct netdev_notifier_info {
    // The common head of the event records below. It has to be their first member, because a
    // notifier receives a void pointer and reads the device through this type whatever the event.
    net_device *dev;
    netlink_ack_info *extack;
};
struct netdev_notifier_change_info {
    netdev_notifier_info info;
    unsigned int flags_changed;
};
struct netdev_notifier_changeupper_info {
    netdev_notifier_info info;
    // The device above; the one below is info.dev. With linking true the link is being made, with
    // false it is being removed, and one record serves both directions.
    net_device *upper_dev;
    bool master;
    bool linking;
    void *upper_info;
};
struct netdev_notifier_changelowerstate_info {
    netdev_notifier_info info;
    void *lower_state_info;
};
struct netdev_notifier_pre_changeaddr_info {
    netdev_notifier_info info;
    // The proposed address. The event comes before the change, so the device still has its old one
    // and a listener can refuse.
    const unsigned char *dev_addr;
};
struct netdev_notifier_info_ext {
    netdev_notifier_info info;
    union {
        // Set by call_netdevice_notifiers_mtu from its arg. Listeners must know from the event
        // that this member applies, as the record carries no tag.
        u32 mtu;
    } ext;
};
struct netdev_notifier_bonding_info {
    netdev_notifier_info info;
    u8 bonding_info[40];
};
inline net_device *netdev_notifier_info_to_dev(const void *info)
{
    // Valid because the info member sits at offset zero in the extended records, so a pointer to
    // one of them is also a pointer to its head.
    return static_cast<const netdev_notifier_info *>(info)->dev;
}
// A raw chain has no locking of its own: registering, unregistering and calling must be serialised
// by the callers.
extern raw_notifier_head netdev_chain;
int call_netdevice_notifiers(unsigned long val, net_device *dev);
int call_netdevice_notifiers_record(unsigned long val, netdev_notifier_info *info);
int call_netdevice_notifiers_extack(unsigned long val, net_device *dev, netlink_ack_info *extack);
int call_netdevice_notifiers_mtu(unsigned long val, net_device *dev, u32 arg);
void netdev_features_change(net_device *dev);
void netdev_state_change(net_device *dev);
void netdev_notify_peers(net_device *dev);
void netdev_bonding_info_change(net_device *dev, const void *bonding_info);
void netdev_lower_state_changed(net_device *lower_dev, void *lower_state_info);
[[nodiscard]] int dev_pre_changeaddr_notify(net_device *dev, const char *addr, netlink_ack_info *extack);
[[nodiscard]] int register_netdevice_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_netdevice_notifier(notifier_entry *nb);
[[nodiscard]] int register_netdevice_notifier_net(net_namespace *net, notifier_entry *nb);
[[nodiscard]] int unregister_netdevice_notifier_net(net_namespace *net, notifier_entry *nb);
[[nodiscard]] int register_netdevice_notifier_dev_net(net_device *dev, notifier_entry *nb, netdev_notifier_binding *nn);
[[nodiscard]] int unregister_netdevice_notifier_dev_net(net_device *dev, notifier_entry *nb, netdev_notifier_binding *nn);
void move_netdevice_notifiers_dev_net(net_device *dev, net_namespace *net);
const char *netdev_cmd_to_name(unsigned long cmd);

// State changes.
unsigned int dev_get_flags(const net_device *dev);
[[nodiscard]] int dev_open(net_device *dev, netlink_ack_info *extack);
void dev_close(net_device *dev);
// Takes a list of devices, so several can go down together and share the waits that closing needs.
// dev_close is the form for a single device.
void dev_close_many(list_head *head, bool unlink);
[[nodiscard]] int dev_change_flags(net_device *dev, unsigned int flags, netlink_ack_info *extack);
// Takes a change to the count, not a new value: 1 to request promiscuous mode and -1 to give up
// one's own request. A caller whose request failed must not take it back.
[[nodiscard]] int dev_set_promiscuity(net_device *dev, int inc);
[[nodiscard]] int dev_set_allmulti(net_device *dev, int inc);
void dev_apply_rx_mode(net_device *dev);
[[nodiscard]] int __dev_set_mtu(net_device *dev, int new_mtu);
[[nodiscard]] int dev_check_mtu_bounds(const net_device *dev, int new_mtu, netlink_ack_info *extack);
[[nodiscard]] int dev_set_mtu_checked(net_device *dev, int new_mtu, netlink_ack_info *extack);
[[nodiscard]] int dev_set_mtu(net_device *dev, int new_mtu);
[[nodiscard]] int dev_set_tx_queue_length(net_device *dev, unsigned long new_len);
void dev_set_group(net_device *dev, int new_group);
[[nodiscard]] int dev_set_mac_address(net_device *dev, sockaddr *sa, netlink_ack_info *extack);
[[nodiscard]] int dev_set_mac_address_user(net_device *dev, sockaddr *sa, netlink_ack_info *extack);
[[nodiscard]] int dev_get_mac_address(sockaddr *sa, net_namespace *net, char *dev_name);
[[nodiscard]] int dev_change_carrier(net_device *dev, bool new_carrier);
[[nodiscard]] int dev_change_proto_down(net_device *dev, bool proto_down);
void dev_change_proto_down_generic(net_device *dev, bool proto_down);
void dev_change_proto_down_reason(net_device *dev, unsigned long mask, u32 value);
[[nodiscard]] int dev_rename(net_device *dev, const char *newname);
void netif_device_detach(net_device *dev);
void netif_device_attach(net_device *dev);
void netif_tx_stop_all_queues(net_device *dev);
void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev);

// Stacking (net/core/dev_adjacency.cpp).
[[nodiscard]] int netdev_upper_dev_link(net_device *dev, net_device *upper_dev, netlink_ack_info *extack);
[[nodiscard]] int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev, void *upper_priv,
                                               void *upper_info, netlink_ack_info *extack);
void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev);
bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev);
bool netdev_has_any_upper_dev(net_device *dev);
bool netdev_has_any_lower_dev(net_device *dev);
net_device *netdev_master_upper_dev_get(net_device *dev);
// The position is kept in the caller's iter, which has to be set up before the first call. Since
// the device holds no cursor, walks can be nested.
net_device *netdev_lower_get_next(net_device *dev, list_head **iter);
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter);
int netdev_walk_all_lower_dev(net_device *dev, int (*fn)(net_device *lower, void *priv), void *priv);
int netdev_walk_all_upper_dev_rcu(net_device *dev, int (*fn)(net_device *upper, void *priv), void *priv);
int netdev_walk_all_lower_dev_rcu(net_device *dev, int (*fn)(net_device *lower, void *priv), void *priv);
bool netdev_has_upper_dev_all_rcu(net_device *dev, net_device *upper_dev);
net_device *netdev_master_upper_dev_get_rcu(net_device *dev);
net_device *netdev_next_lower_dev_rcu(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter);
void *netdev_lower_get_first_private_rcu(net_device *dev);
void *netdev_adjacent_get_private(list_head *adj_list);
void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev);
net_device *netdev_get_xmit_slave(net_device *dev, skbuff *skb, bool all_slaves);
// First of three steps. Only this one can fail; commit and abort return nothing, so whatever may
// go wrong has to happen here. A successful prepare is followed by either commit or abort, with
// the same three devices.
[[nodiscard]] int netdev_adjacent_change_prepare(net_device *old_dev, net_device *new_dev, net_device *dev,
                                                 netlink_ack_info *extack);
void netdev_adjacent_change_commit(net_device *old_dev, net_device *new_dev, net_device *dev);
void netdev_adjacent_change_abort(net_device *old_dev, net_device *new_dev, net_device *dev);
int dev_fill_forward_path(const net_device *dev, const u8 *daddr, net_device_path_stack *stack);
void netdev_adjacent_rename_links(net_device *dev, const char *oldname);
void netdev_adjacent_del_links(net_device *dev);
void netdev_adjacent_add_links(net_device *dev);
void dev_addr_mask_recompute(net_device *dev);
bool netdev_is_rx_handler_busy(net_device *dev);
// The record has room for one handler and its data, so a second user, such as a bridge and a bond
// on the same port, has to be turned away. netdev_is_rx_handler_busy tells beforehand.
[[nodiscard]] int netdev_rx_handler_register(net_device *dev, int (*rx_handler)(skbuff **), void *data);
void netdev_rx_handler_unregister(net_device *dev);

// Queues and statistics (net/core/dev_queues.cpp).
[[nodiscard]] int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq);
[[nodiscard]] int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq);
int netif_get_num_default_rss_queues();
[[nodiscard]] int netdev_set_num_tc(net_device *dev, u8 num_tc);
void netdev_reset_tc(net_device *dev);
[[nodiscard]] int netdev_set_tc_queue(net_device *dev, u8 tc, u16 count, u16 offset);
int netdev_txq_to_tc(net_device *dev, unsigned int txq);
[[nodiscard]] int netdev_set_sb_channel(net_device *dev, u16 channel);
[[nodiscard]] int netdev_bind_sb_channel_queue(net_device *dev, net_device *sb_dev, u8 tc, u16 count, u16 offset);
void netdev_unbind_sb_channel(net_device *dev, net_device *sb_dev);
netdev_queue *netdev_ingress_queue_get_or_create(net_device *dev);
rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *netdev_stats);
void dev_fetch_sw_netstats(rtnl_link_stats64 *s, const pcpu_sw_netstats *netstats);
inline int netdev_get_num_tc(const net_device *dev) { return dev->num_tc; }

// Features (net/core/dev_features.cpp).
int netdev_recompute_features(net_device *dev);
void netdev_update_features(net_device *dev);
void netdev_change_features(net_device *dev);
// Folds one lower device into the set gathered so far, so a stacked device calls it once per lower
// device and passes each result on as all. NETIF_F_ONE_FOR_ALL and NETIF_F_ALL_FOR_ALL describe
// how the bits combine.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void dev_disable_lro(net_device *dev);

// Address lists (net/core/dev_addr_lists.cpp).
void __hw_addr_init(hw_addr_list *list);
void dev_uc_init(net_device *dev);
void dev_mc_init(net_device *dev);
[[nodiscard]] int dev_addr_init(net_device *dev);
[[nodiscard]] int dev_addr_add(net_device *dev, const unsigned char *addr, unsigned char addr_type);
[[nodiscard]] int dev_addr_del(net_device *dev, const unsigned char *addr, unsigned char addr_type);
void dev_addr_flush(net_device *dev);
[[nodiscard]] int dev_uc_add(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_uc_add_excl(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_uc_del(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_mc_add(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_mc_add_global(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_mc_add_excl(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_mc_del(net_device *dev, const unsigned char *addr);
[[nodiscard]] int dev_mc_del_global(net_device *dev, const unsigned char *addr);
// The destination comes first, as with memcpy. Both arguments have the same type, so the compiler
// does not notice them swapped. An address list synced this way is taken back with dev_uc_unsync
// and the same pair.
[[nodiscard]] int dev_uc_sync(net_device *to, net_device *from);
[[nodiscard]] int dev_uc_sync_multiple(net_device *to, net_device *from);
void dev_uc_unsync(net_device *to, net_device *from);
[[nodiscard]] int dev_mc_sync(net_device *to, net_device *from);
[[nodiscard]] int dev_mc_sync_multiple(net_device *to, net_device *from);
void dev_mc_unsync(net_device *to, net_device *from);
void dev_uc_flush(net_device *dev);
void dev_mc_flush(net_device *dev);
[[nodiscard]] int __hw_addr_sync(hw_addr_list *to, hw_addr_list *from, int addr_len);
void __hw_addr_unsync(hw_addr_list *to, hw_addr_list *from, int addr_len);
using hw_addr_sync_fn = int (*)(net_device *dev, const unsigned char *addr);
using hw_addr_ref_sync_fn = int (*)(net_device *dev, const unsigned char *addr, int count);
// Passes list changes to the hardware through the callbacks, one address a call. A sync callback
// can fail, so the result has to be checked. The ref variants also hand the callback a count.
[[nodiscard]] int __hw_addr_sync_dev(hw_addr_list *list, net_device *dev, hw_addr_sync_fn sync, hw_addr_sync_fn unsync);
void __hw_addr_unsync_dev(hw_addr_list *list, net_device *dev, hw_addr_sync_fn unsync);
[[nodiscard]] int __hw_addr_ref_sync_dev(hw_addr_list *list, net_device *dev, hw_addr_ref_sync_fn sync,
                                         hw_addr_ref_sync_fn unsync);
void __hw_addr_ref_unsync_dev(hw_addr_list *list, net_device *dev, hw_addr_ref_sync_fn unsync);
inline int netdev_uc_count(const net_device *dev) { return dev->uc.count; }
inline int netdev_mc_count(const net_device *dev) { return dev->mc.count; }

// Link watch (net/core/link_watch.cpp).
void linkwatch_fire_event(net_device *dev);
void linkwatch_apply_initial(net_device *dev);
void linkwatch_drop_dev(net_device *dev);
void linkwatch_flush_events();
void linkwatch_run_queue();
// How a pass gets scheduled and what time it is; replaceable by tests.
extern void (*linkwatch_schedule_hook)(unsigned long delay, bool now);
extern unsigned long (*linkwatch_now)();
void netif_carrier_on(net_device *dev);
// Has to set the NOCARRIER bit, since netif_carrier_ok reads carrier as that bit being clear;
// netif_carrier_on is the one that clears it.
void netif_carrier_off(net_device *dev);
void netif_dormant_on(net_device *dev);
void netif_dormant_off(net_device *dev);
void netif_testing_on(net_device *dev);
void netif_testing_off(net_device *dev);

// Sysfs objects (net/core/net-sysfs.cpp).
[[nodiscard]] int netdev_sysfs_add(net_device *dev);
void netdev_sysfs_remove(net_device *dev);
[[nodiscard]] int netdev_sysfs_chown(net_device *dev, const net_namespace *old_net, const net_namespace *new_net);
[[nodiscard]] int tx_queue_objects_resize(net_device *dev, int old_num, int new_num);
[[nodiscard]] int rx_queue_objects_resize(net_device *dev, int old_num, int new_num);
[[nodiscard]] int netdev_kobject_setup();
struct class_attribute;
[[nodiscard]] int netdev_class_create_file_ns(const class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(const class_attribute *class_attr, const void *ns);
// The first device made from the node or from a descendant's ancestor; the
// caller drops the device-object reference it carries.
net_device *of_find_net_device_by_node(struct of_node *np);
[[nodiscard]] int dev_proc_setup();
// The per-processor receive counters /proc/net/softnet_stat shows.
struct softnet_counters {
    u32 processed;
    u32 dropped;
    u32 time_squeeze;
    u32 received_rps;
    // A current length that goes up and down, unlike the running totals above it, so a difference
    // between two readings is no rate.
    u32 backlog_len;
};
void softnet_counters_read(unsigned int cpu, softnet_counters *out);
struct seq_operations;
extern const seq_operations dev_seq_ops, dev_mc_seq_ops, softnet_seq_ops;

// Boot options and start-up (net/core/dev_ioctl.cpp).
[[nodiscard]] int netdev_boot_setup_check(net_device *dev);
unsigned long netdev_boot_preset_base(const char *prefix, int unit);
int netdev_boot_option(char *str);
void dev_load(net_namespace *net, const char *name);
[[nodiscard]] int netdev_core_start();

// Queueing-discipline entry points the device core calls.
extern Qdisc noop_qdisc;
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
// The list form lets several devices going down share the wait for transmitters still running.
void dev_deactivate_list(list_head *head);
void dev_qdisc_init_noop(net_device *dev);
void dev_qdisc_shutdown(net_device *dev);
[[nodiscard]] int dev_qdisc_tx_queue_len_changed(net_device *dev);
void dev_qdisc_real_num_tx_changed(net_device *dev, unsigned int new_real_tx);
void qdisc_reset(Qdisc *q);
void __netdev_watchdog_up(net_device *dev);
void __netif_schedule(Qdisc *q);
unsigned long dev_trans_start(net_device *dev);
