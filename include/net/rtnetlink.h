// What the socket layer and the name-space code use of routing netlink:
// the configuration mutex, handler registration, and sending to a group or
// one port.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/skbuff.h>
#include <net/netlink.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>

struct sleep_mutex;

struct net_namespace;
struct sock;

using nlmsghdr = nlmsg_header;

// A dump in progress is the netlink dump state.
using netlink_callback = netlink_dump_context;

using rtnl_doit_func = int (*)(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
using rtnl_dumpit_func = int (*)(skbuff *skb, netlink_callback *cb);

struct module;
struct dst;

// One (family, type) slot of the handler registry. Published whole and
// never changed afterwards; replaced records are freed after a grace period.
struct rtnl_handler_record {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    struct module *owner;
    u32 flags;
    rcu_callback_node rcu;
};
constexpr u32 RTNL_HANDLER_LOCKLESS = 1;
constexpr int RTNL_FAMILY_MAX = 129;
constexpr int RTM_BASE = 16;
constexpr int RTM_MAX = 115;
constexpr int RTM_NR_MSGTYPES = RTM_MAX - RTM_BASE + 1;
constexpr int RTNL_DUMP_DEFAULT_HINT = 3840;
constexpr unsigned int RTNLGRP_MAX = 33;
constexpr int RTAX_MAX = 17; // metric slots

inline int rtnl_request_kind(int type) { return (type - RTM_BASE) & 3; }
enum { RTNL_KIND_NEW, RTNL_KIND_DEL, RTNL_KIND_GET, RTNL_KIND_SET };

constexpr unsigned int RTNLGRP_NSID = 28;
constexpr int RTM_NEWNSID = 88;
constexpr int RTM_DELNSID = 89;
constexpr int RTM_GETNSID = 90;
constexpr unsigned int RTNL_FLAG_DOIT_UNLOCKED = 1;

constexpr int RTM_NEWLINK = 16;
constexpr int RTM_DELLINK = 17;
constexpr int RTM_GETLINK = 18;
constexpr int RTM_SETLINK = 19;
constexpr int RTM_GETADDR = 22;
constexpr int RTM_GETROUTE = 26;
constexpr int RTM_NEWNEIGH = 28;
constexpr int RTM_DELNEIGH = 29;
constexpr int RTM_GETNEIGH = 30;
constexpr int RTM_GETNETCONF = 82;
constexpr int RTM_NEWSTATS = 92;
constexpr int RTM_GETSTATS = 94;
constexpr int RTM_NEWLINKPROP = 108;
constexpr int RTM_DELLINKPROP = 109;
constexpr unsigned int RTNLGRP_LINK = 1;

// Header flags of new requests.
constexpr u16 NLM_F_REPLACE = 0x100;
constexpr u16 NLM_F_EXCL = 0x200;
constexpr u16 NLM_F_CREATE = 0x400;

struct net_device;
struct rtnl_link_kind;

extern sleep_mutex rtnl_config_mutex;
void rtnl_lock();
[[nodiscard]] int rtnl_lock_killable();
int rtnl_trylock();
bool rtnl_is_locked();
// True with the mutex held when the count reached zero.
[[nodiscard]] bool refcount_dec_and_rtnl_lock(refcount_t *r);
// Releases the mutex and completes pending device unregistrations.
void rtnl_unlock();
// Releases the mutex and frees the deferred buffers after the release;
// device unregistrations are left to the caller.
void rtnl_unlock_and_free_deferred();
// With the mutex held: head..tail are freed at the next release.
void rtnl_kfree_skbs(skbuff *head, skbuff *tail);
// A link message of type RTM_NEWLINK or RTM_DELLINK to the link group,
// for registered devices only.
void rtmsg_link_notify(int type, net_device *dev, unsigned int change, gfp_t flags);
void rtmsg_link_notify_moved(int type, net_device *dev, unsigned int change, gfp_t flags, int new_nsid,
                             int new_ifindex);
// Built now and sent later (a device being unregistered); null after the
// loss was reported to the group's listeners.
skbuff *rtmsg_link_build(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags,
                         const int *new_nsid, int new_ifindex);
void rtmsg_link_send(skbuff *skb, net_device *dev, gfp_t flags);
struct notifier_entry;
int rtnl_netdev_event(notifier_entry *nb, unsigned long event, void *ptr);
// What a dying name space does with a device its link kind made: true
// when the kind returns such devices to the initial name space, and true
// when the kind queued the device for deletion itself.
bool rtnl_link_kind_netns_refund(const rtnl_link_kind *kind);
bool rtnl_link_kind_dellink(const rtnl_link_kind *kind, net_device *dev, list_head *head);

// The handler registry. Families 0..129, types 16..115.
[[nodiscard]] int rtnl_register_module(struct module *owner, int family, int msgtype, rtnl_doit_func doit,
                                       rtnl_dumpit_func dumpit, unsigned int flags);
void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int family, int msgtype);
void rtnl_unregister_all(int family);
// The published record of (family, type), or null; read under RCU.
const rtnl_handler_record *rtnl_handler_lookup(int family, int msgtype);

// The kernel socket's receive path.
void rtnl_socket_input(skbuff *skb);
[[nodiscard]] int rtnl_dispatch_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_dump_every_family(skbuff *skb, netlink_callback *cb);
int rtnl_dump_buffer_hint(net_namespace *ns, const nlmsghdr *nlh);
int rtnl_socket_net_init(net_namespace *ns);
void rtnl_socket_net_exit(net_namespace *ns);
int rtnl_socket_group_bind(net_namespace *ns, int group);

void rtnl_notify(skbuff *skb, net_namespace *ns, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags);
[[nodiscard]] int rtnl_unicast(skbuff *skb, net_namespace *ns, u32 pid);
void rtnl_set_sk_err(net_namespace *ns, u32 group, int error);
int rtnl_group_send(skbuff *skb, net_namespace *ns, u32 pid, u32 group, int echo);
net_namespace *rtnl_get_net_ns_capable(sock *sk, int netnsid);

// Attribute 12 of route messages: the cache information of a route entry.
[[nodiscard]] int rtnl_put_cacheinfo(skbuff *skb, dst *d, u32 id, long expires, u32 error);
// Nested attribute 8 from RTAX_MAX metric slots.
int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics);

void rtnetlink_init();

// ---------------------------------------------------------------------------
// Link messages.

// The 16-byte link header behind the netlink header.
struct ifinfomsg {
    u8 ifi_family;
    u8 ifi_pad;
    u16 ifi_type;
    s32 ifi_index;
    u32 ifi_flags;
    u32 ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

enum {
    IFLA_UNSPEC, IFLA_ADDRESS, IFLA_BROADCAST, IFLA_IFNAME, IFLA_MTU, IFLA_LINK, IFLA_QDISC, IFLA_STATS,
    IFLA_COST, IFLA_PRIORITY, IFLA_MASTER, IFLA_WIRELESS, IFLA_PROTINFO, IFLA_TXQLEN, IFLA_MAP, IFLA_WEIGHT,
    IFLA_OPERSTATE, IFLA_LINKMODE, IFLA_LINKINFO, IFLA_NET_NS_PID, IFLA_IFALIAS, IFLA_NUM_VF, IFLA_VFINFO_LIST,
    IFLA_STATS64, IFLA_VF_PORTS, IFLA_PORT_SELF, IFLA_AF_SPEC, IFLA_GROUP, IFLA_NET_NS_FD, IFLA_EXT_MASK,
    IFLA_PROMISCUITY, IFLA_NUM_TX_QUEUES, IFLA_NUM_RX_QUEUES, IFLA_CARRIER, IFLA_PHYS_PORT_ID,
    IFLA_CARRIER_CHANGES, IFLA_PHYS_SWITCH_ID, IFLA_LINK_NETNSID, IFLA_PHYS_PORT_NAME, IFLA_PROTO_DOWN,
    IFLA_GSO_MAX_SEGS, IFLA_GSO_MAX_SIZE, IFLA_PAD, IFLA_XDP, IFLA_EVENT, IFLA_NEW_NETNSID, IFLA_TARGET_NETNSID,
    IFLA_CARRIER_UP_COUNT, IFLA_CARRIER_DOWN_COUNT, IFLA_NEW_IFINDEX, IFLA_MIN_MTU, IFLA_MAX_MTU,
    IFLA_PROP_LIST, IFLA_ALT_IFNAME, IFLA_PERM_ADDRESS, IFLA_PROTO_DOWN_REASON,
    IFLA_MAX = IFLA_PROTO_DOWN_REASON,
};
static_assert(IFLA_MAX == 55);

// Link-kind block (attribute 18).
enum { IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS, IFLA_INFO_SLAVE_KIND,
       IFLA_INFO_SLAVE_DATA, IFLA_INFO_MAX = IFLA_INFO_SLAVE_DATA };
// XDP block (attribute 43).
enum { IFLA_XDP_UNSPEC, IFLA_XDP_FD, IFLA_XDP_ATTACHED, IFLA_XDP_FLAGS, IFLA_XDP_PROG_ID, IFLA_XDP_DRV_PROG_ID,
       IFLA_XDP_SKB_PROG_ID, IFLA_XDP_HW_PROG_ID, IFLA_XDP_EXPECTED_FD, IFLA_XDP_MAX = IFLA_XDP_EXPECTED_FD };
enum { IFLA_PROTO_DOWN_REASON_UNSPEC, IFLA_PROTO_DOWN_REASON_MASK, IFLA_PROTO_DOWN_REASON_VALUE,
       IFLA_PROTO_DOWN_REASON_MAX = IFLA_PROTO_DOWN_REASON_VALUE };

// Extended filter mask bits.
constexpr u32 RTEXT_FILTER_VF = 1;
constexpr u32 RTEXT_FILTER_SKIP_STATS = 8;
constexpr u16 NLM_F_DUMP_FILTERED = 0x20;

// A kind of virtual link created by name.
struct rtnl_link_kind {
    list_head list = {nullptr, nullptr};
    const char *kind = nullptr;
    size_t priv_size = 0;
    void (*setup)(net_device *dev) = nullptr;
    bool netns_refund = false;
    unsigned int maxtype = 0;
    const nla_policy *policy = nullptr;
    int (*validate)(const netlink_attribute *tb[], const netlink_attribute *data[], netlink_ack_info *ack) = nullptr;
    int (*newlink)(net_namespace *src_net, net_device *dev, const netlink_attribute *tb[],
                   const netlink_attribute *data[], netlink_ack_info *ack) = nullptr;
    int (*changelink)(net_device *dev, const netlink_attribute *tb[], const netlink_attribute *data[],
                      netlink_ack_info *ack) = nullptr;
    void (*dellink)(net_device *dev, list_head *head) = nullptr;
    size_t (*get_size)(const net_device *dev) = nullptr;
    int (*fill_info)(skbuff *skb, const net_device *dev) = nullptr;
    size_t (*get_xstats_size)(const net_device *dev) = nullptr;
    int (*fill_xstats)(skbuff *skb, const net_device *dev) = nullptr;
    unsigned int (*get_num_tx_queues)() = nullptr;
    unsigned int (*get_num_rx_queues)() = nullptr;
    unsigned int slave_maxtype = 0;
    const nla_policy *slave_policy = nullptr;
    int (*slave_changelink)(net_device *dev, net_device *slave_dev, const netlink_attribute *tb[],
                            const netlink_attribute *data[], netlink_ack_info *ack) = nullptr;
    size_t (*get_slave_size)(const net_device *dev, const net_device *slave_dev) = nullptr;
    int (*fill_slave_info)(skbuff *skb, const net_device *dev, const net_device *slave_dev) = nullptr;
    net_namespace *(*get_link_net)(const net_device *dev) = nullptr;
    size_t (*get_linkxstats_size)(const net_device *dev, int attr) = nullptr;
    int (*fill_linkxstats)(skbuff *skb, const net_device *dev, int *prividx, int attr) = nullptr;
};

// The per-address-family part of link messages.
struct rtnl_af_record {
    list_head list = {nullptr, nullptr};
    int family = 0;
    int (*fill_link_af)(skbuff *skb, const net_device *dev, u32 ext_filter_mask) = nullptr;
    size_t (*get_link_af_size)(const net_device *dev, u32 ext_filter_mask) = nullptr;
    int (*validate_link_af)(const net_device *dev, const netlink_attribute *attr) = nullptr;
    int (*set_link_af)(net_device *dev, const netlink_attribute *attr) = nullptr;
    int (*fill_stats_af)(skbuff *skb, const net_device *dev) = nullptr;
    size_t (*get_stats_af_size)(const net_device *dev) = nullptr;
};

// Registered kinds and address-family parts, under the mutex.
extern list_head rtnl_link_kinds;
extern list_head rtnl_af_records;

extern const nla_policy rtnl_link_policy[IFLA_MAX + 1];
extern const nla_policy rtnl_link_info_policy[IFLA_INFO_MAX + 1];

[[nodiscard]] int rtnl_fill_link_msg(skbuff *skb, net_device *dev, net_namespace *src_net, int type, u32 pid,
                                     u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask, u32 event,
                                     const int *new_nsid, int new_ifindex, int tgt_netnsid, gfp_t gfp);
size_t rtnl_link_msg_size(const net_device *dev, u32 ext_filter_mask);
int rtnl_link_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_link_dump_request(skbuff *skb, netlink_callback *cb);
net_device *rtnl_find_dev_by_name(net_namespace *ns, const netlink_attribute *ifname,
                                  const netlink_attribute *altifname, const char *name);
// One VF as the device reports it (the get-VF-configuration operation).
struct rtnl_vf_config {
    u32 vf;
    u8 mac[32];
    u32 vlan;
    u32 qos;
    u16 vlan_proto;
    u32 spoofchk;
    u32 linkstate;
    u32 min_tx_rate;
    u32 max_tx_rate;
    u32 rss_query_en;
    u32 trusted;
};

// Set link and what new link shares of it.
constexpr u32 RTNL_CHANGE_MODIFIED = 1;
constexpr u32 RTNL_CHANGE_NOTIFY = 3;
int rtnl_link_set_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
[[nodiscard]] int rtnl_apply_link_changes(const skbuff *skb, net_device *dev, const ifinfomsg *ifm,
                                          netlink_ack_info *ack, const netlink_attribute **tb, const char *ifname,
                                          u32 status);
void rtnl_set_operstate_transition(net_device *dev, u8 transition);
[[nodiscard]] int rtnl_change_master(net_device *dev, int ifindex, netlink_ack_info *ack);
// The flags a link header asks for, given the device's current ones.
unsigned int rtnl_combined_flags(const net_device *dev, const ifinfomsg *ifm);

constexpr unsigned int RTNL_MAX_TYPE = 50;
constexpr unsigned int RTNL_SLAVE_MAX_TYPE = 37;
// Registration of kinds (the double-underscore forms with the mutex held
// and without the type limits) and of address-family parts.
[[nodiscard]] int rtnl_link_register(rtnl_link_kind *kind);
[[nodiscard]] int __rtnl_link_register(rtnl_link_kind *kind);
void rtnl_link_unregister(rtnl_link_kind *kind);
void __rtnl_link_unregister(rtnl_link_kind *kind);
void rtnl_af_register(rtnl_af_record *ops);
void rtnl_af_unregister(rtnl_af_record *ops);
// Deletes the device through its kind: 0 or -EOPNOTSUPP.
[[nodiscard]] int rtnl_delete_link(net_device *dev);
[[nodiscard]] int rtnl_check_one_namespace_attr(const netlink_attribute *tb[], netlink_ack_info *ack);
int rtnl_link_delete_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_link_property_add(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_link_property_remove(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
[[nodiscard]] int rtnl_check_link_attrs(const net_device *dev, const netlink_attribute *tb[]);
const rtnl_af_record *rtnl_af_lookup(int family);
// The name space a request names (by process, file or id), counted, once
// the sender proved the capability there.
net_namespace *rtnl_resolve_target_net(const skbuff *skb, net_namespace *src_net, const netlink_attribute *tb[],
                                       int cap);
// New link: an unregistered device of the kind with the request's
// attributes applied, or an error pointer; then, once registered, the
// header's flags applied and the device announced.
net_device *rtnl_create_link(net_namespace *net, const char *ifname, unsigned char name_assign_type,
                             const rtnl_link_kind *kind, const netlink_attribute *tb[], netlink_ack_info *ack);
[[nodiscard]] int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm);
int rtnl_link_new_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
// The kind registered under this name, or null; under the mutex.
const rtnl_link_kind *rtnl_link_kind_find(const char *kind);


// ---------------------------------------------------------------------------
// Link statistics messages.

struct if_stats_msg {
    u8 family;
    u8 pad1;
    u16 pad2;
    u32 ifindex;
    u32 filter_mask;
};
static_assert(sizeof(if_stats_msg) == 12);

// One message of type 92; the cursors let a dump resume inside it.
[[nodiscard]] int rtnl_fill_stats_msg(skbuff *skb, net_device *dev, u32 pid, u32 seq, unsigned int flags, u32 mask,
                                      int *idxattr, int *prividx);
[[nodiscard]] int rtnl_stats_check_request(const nlmsghdr *nlh, bool strict, bool dump, netlink_ack_info *ack);
int rtnl_stats_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_stats_dump_request(skbuff *skb, netlink_callback *cb);


// ---------------------------------------------------------------------------
// Forwarding-database and bridge-link messages (family 7). The neighbour
// header and attribute table reach the device operations untyped, as the
// operation slots take them.

int rtnl_fdb_add_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_fdb_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_fdb_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_fdb_dump_request(skbuff *skb, netlink_callback *cb);
int rtnl_bridge_dump_request(skbuff *skb, netlink_callback *cb);
int rtnl_bridge_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
int rtnl_bridge_set_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
// The defaults of devices without FDB operations: the unicast and
// multicast address lists.
[[nodiscard]] int ndo_dflt_fdb_add(void *ndm, void **tb, net_device *dev, const unsigned char *addr, u16 vid,
                                   u16 flags);
[[nodiscard]] int ndo_dflt_fdb_del(void *ndm, void **tb, net_device *dev, const unsigned char *addr, u16 vid);
[[nodiscard]] int ndo_dflt_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *filter_dev,
                                    int *idx);
// One neighbour message for an FDB entry; -EMSGSIZE leaves nothing behind.
[[nodiscard]] int rtnl_fdb_fill_entry(skbuff *skb, net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq,
                                      int type, int nlflags, u16 ndm_state);
[[nodiscard]] int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags,
                                          u32 mask, int nlflags, u32 filter_mask,
                                          int (*vlan_fill)(skbuff *skb, net_device *dev, u32 filter_mask));
// Announcements: an FDB entry to group 3, a device's bridge link to group 1.
void rtnl_fdb_notify_change(net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state);
int rtnl_bridge_notify_change(net_device *dev);
