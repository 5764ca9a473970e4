// 802.1Q VLAN devices: the per-lower-device id list and device table, the
// VLAN device's private record with its priority maps, the legacy ioctl
// record and the entry points the receive core, the bridge and netlink use.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>

#define __user

struct proc_dir_entry;
struct net_namespace;
struct netlink_ack_info;
struct rtnl_link_kind;

constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr u16 VLAN_PRIO_MASK = 0xe000;
constexpr unsigned int VLAN_PRIO_SHIFT = 13;
constexpr u16 VLAN_N_VID = 4096;
constexpr unsigned int VLAN_PROTO_NUM = 2;
constexpr unsigned int VLAN_GROUP_ARRAY_SPLIT_PARTS = 8;
constexpr unsigned int VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;

// Private-flag bits the VLAN code reads or sets.
constexpr unsigned int IFF_802_1Q_VLAN = 0x1u;
constexpr unsigned int IFF_MACVLAN_PORT = 0x2000u;
constexpr unsigned int IFF_VLAN_REDUCED_MTU = 1u << 25;

// The tag control word of a frame's first in-band tag.
struct vlan_hdr {
    u16 h_vlan_TCI;                // network order
    u16 h_vlan_encapsulated_proto; // network order
};
static_assert(sizeof(vlan_hdr) == VLAN_HLEN);

inline void __vlan_hwaccel_put_tag(skbuff *skb, u16 vlan_proto, u16 vlan_tci)
{
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = vlan_tci;
    skb->vlan_tag_present = 1;
}
inline void __vlan_hwaccel_clear_tag(skbuff *skb)
{
    skb->vlan_tag_present = 0;
    skb->vlan_tci = 0;
}

// ---------------------------------------------------------------------------
// Id lists and device tables of lower devices (net/8021q/vlan_core.cpp).

struct vlan_vid_entry {
    list_head list;
    u16 proto; // network order
    u16 vid;
    int refcount; // changed under rtnl_lock only
};

struct vlan_real_info {
    net_device *real_dev;
    u32 vlan_dev_count;
    // Per protocol index, 8 parts of 512 device pointers, made on demand.
    net_device **vlan_devices[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
    list_head id_list; // newest first
    u32 id_count;
    rcu_callback_node rcu;
};

// 0 for 802.1Q, 1 for 802.1ad, -1 (after a warning) for anything else.
int vlan_proto_idx(u16 proto);
inline vlan_real_info *vlan_info_of(const net_device *dev) { return static_cast<vlan_real_info *>(dev->vlan_info); }
net_device *vlan_group_get_device(const vlan_real_info *info, u16 proto, u16 vid);
void vlan_group_set_device(vlan_real_info *info, u16 proto, u16 vid, net_device *dev);
// Makes the part array of (proto, vid) present: 0 or -ENOBUFS.
[[nodiscard]] int vlan_group_prealloc_vid(vlan_real_info *info, u16 proto, u16 vid);
// Whether dev filters ids of this protocol in hardware.
bool vlan_hw_filter_capable(const net_device *dev, u16 proto);

[[nodiscard]] int vlan_vid_add(net_device *dev, u16 proto, u16 vid);
void vlan_vid_del(net_device *dev, u16 proto, u16 vid);
[[nodiscard]] int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev);
void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev);
[[nodiscard]] int vlan_filter_push_vids(vlan_real_info *info, u16 proto);
void vlan_filter_drop_vids(vlan_real_info *info, u16 proto);
int vlan_for_each(net_device *dev, int (*action)(net_device *dev, int vid, void *arg), void *arg);
bool vlan_uses_dev(const net_device *dev);
net_device *__vlan_find_dev_deep_rcu(net_device *dev, u16 proto, u16 vid);
net_device *vlan_dev_real_dev(const net_device *dev);
u16 vlan_dev_vlan_id(const net_device *dev);
u16 vlan_dev_vlan_proto(const net_device *dev);
// The receive core's step for a packet with a tag held out of band: true
// when the packet now belongs to its VLAN device; false with *pskb null
// when it was freed.
bool vlan_rx_deliver(skbuff **pskb);
// Receive offload of 802.1Q and 802.1ad frames (at the "fs" start-up level).
int vlan_gro_register();

// ---------------------------------------------------------------------------
// The VLAN device (net/8021q/vlan_dev.cpp).

constexpr u16 VLAN_FLAG_REORDER_HDR = 0x1;
constexpr u16 VLAN_FLAG_GVRP = 0x2;
constexpr u16 VLAN_FLAG_LOOSE_BINDING = 0x4;
constexpr u16 VLAN_FLAG_MVRP = 0x8;
constexpr u16 VLAN_FLAG_BRIDGE_BINDING = 0x10;
constexpr u32 VLAN_FLAGS_ALL = 0x1f;

struct vlan_egress_mapping {
    u32 priority;
    u16 tci_bits; // PCP already in bits 13..15
    vlan_egress_mapping *next;
};

struct vlan_dev_counters {
    u64 rx_packets;
    u64 rx_bytes;
    u64 rx_multicast;
    u64 tx_packets;
    u64 tx_bytes;
    u32 rx_errors;
    u32 tx_dropped;
};
static_assert(sizeof(vlan_dev_counters) == 48);

struct vlan_dev_info {
    u32 ingress_map_count;
    u32 ingress_map[8];
    u32 egress_map_count;
    vlan_egress_mapping *egress_map[16];
    u16 vlan_proto; // network order
    u16 vlan_id;
    u16 flags;
    net_device *real_dev;
    u8 lower_addr[6];
    proc_dir_entry *proc_entry;
    vlan_dev_counters *counters; // one set: a single processor
    void *netpoll;
};
static_assert(sizeof(vlan_dev_info) == 136 || sizeof(void *) != 4);

inline vlan_dev_info *vlan_dev_priv(const net_device *dev) { return static_cast<vlan_dev_info *>(netdev_priv(dev)); }
inline bool is_vlan_dev(const net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

// The PCP bits (in tag position) of a packet priority.
inline u16 vlan_dev_get_egress_qos_mask(const net_device *dev, u32 skprio)
{
    for (const vlan_egress_mapping *mp = READ_ONCE(vlan_dev_priv(dev)->egress_map[skprio & 0xf]); mp;
         mp = READ_ONCE(mp->next))
        if (mp->priority == skprio)
            return mp->tci_bits;
    return 0;
}

void vlan_dev_setup(net_device *dev);
void vlan_dev_set_ingress_map(net_device *dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_set_egress_map(net_device *dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_set_flags(net_device *dev, u32 flags, u32 mask);
void vlan_dev_realdev_name(const net_device *dev, char *result);
bool vlan_dev_take_lower_address(net_device *dev, net_device *lower);
// The encapsulation features a VLAN device takes from its lower device.
netdev_features_t vlan_tnl_features(const net_device *real_dev);

// ---------------------------------------------------------------------------
// Management, ioctl and start-up (net/8021q/vlan.cpp).

enum : u16 {
    VLAN_NAME_TYPE_PLUS_VID = 0,
    VLAN_NAME_TYPE_RAW_PLUS_VID = 1,
    VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2,
    VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3,
    VLAN_NAME_TYPE_HIGHEST = 4,
};

struct vlan_net_state {
    proc_dir_entry *proc_dir;
    proc_dir_entry *proc_config;
    u16 name_type;
};
static_assert(sizeof(vlan_net_state) == 12 || sizeof(void *) != 4);
vlan_net_state *vlan_net_of(const net_namespace *net);

enum : s32 {
    ADD_VLAN_CMD = 0,
    DEL_VLAN_CMD = 1,
    SET_VLAN_INGRESS_PRIORITY_CMD = 2,
    SET_VLAN_EGRESS_PRIORITY_CMD = 3,
    GET_VLAN_INGRESS_PRIORITY_CMD = 4,
    GET_VLAN_EGRESS_PRIORITY_CMD = 5,
    SET_VLAN_NAME_TYPE_CMD = 6,
    SET_VLAN_FLAG_CMD = 7,
    GET_VLAN_REALDEV_NAME_CMD = 8,
    GET_VLAN_VID_CMD = 9,
};

struct vlan_ioctl_request {
    s32 command;
    char device_name[24];
    union {
        char lower_name[24];
        s32 value; // id, priority, naming scheme or flag word
    } argument;
    u16 qos;
    u16 pad;
};
static_assert(sizeof(vlan_ioctl_request) == 56);
static_assert(__builtin_offsetof(vlan_ioctl_request, argument) == 28);
static_assert(__builtin_offsetof(vlan_ioctl_request, qos) == 52);

// The name an ioctl creation gives (lower, id) under a scheme.
void vlan_format_name(char *out, u16 name_type, const char *lower, u16 vid);
int vlan_ioctl_dispatch(net_namespace *net, void __user *arg);
[[nodiscard]] int vlan_dev_register(net_device *dev, netlink_ack_info *extack);
void vlan_dev_unregister(net_device *dev, list_head *head);
[[nodiscard]] int vlan_real_dev_check(const net_device *real_dev, u16 protocol, u16 vlan_id,
                                      netlink_ack_info *extack);
int vlan_module_start();

// ---------------------------------------------------------------------------
// Netlink kind and /proc/net/vlan (net/8021q/vlan_netlink.cpp, vlan_proc.cpp).

enum {
    IFLA_VLAN_UNSPEC,
    IFLA_VLAN_ID,
    IFLA_VLAN_FLAGS,
    IFLA_VLAN_EGRESS_QOS,
    IFLA_VLAN_INGRESS_QOS,
    IFLA_VLAN_PROTOCOL,
    IFLA_VLAN_MAX = IFLA_VLAN_PROTOCOL,
};
enum { IFLA_VLAN_QOS_UNSPEC, IFLA_VLAN_QOS_MAPPING, IFLA_VLAN_QOS_MAX = IFLA_VLAN_QOS_MAPPING };

struct ifla_vlan_flags {
    u32 flags;
    u32 mask;
};
struct ifla_vlan_qos_mapping {
    u32 from;
    u32 to;
};

extern rtnl_link_kind vlan_link_kind;
[[nodiscard]] int vlan_proc_add_device(net_device *dev);
void vlan_proc_remove_device(net_device *dev);
[[nodiscard]] int vlan_net_init(net_namespace *net);
void vlan_net_exit(net_namespace *net);
