// The IPv4 record of a network device, its addresses and its 32 settings.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/list.h>
#include <morvu/netdevice.h>
#include <morvu/byteorder.h>
#include <morvu/timer.h>
#include <morvu/spinlock.h>
#include <net/net_namespace.h>

// Ties a net_device to its IPv4 state: the device's ip_ptr leads to an in_device, which heads a
// linked list of in_ifaddr records and embeds its own settings array. The in_dev_conf readers take
// a setting from that array alone or combine it with the namespace's "all" record, reached through
// net_generic. Packet paths find the in_device under RCU and configuration code finds it under the
// rtnl lock. A holder that outlives either one counts a reference, and the last put destroys the
// record. The remaining declarations are the address, notifier, netlink, ioctl and sysctl entry
// points that work on these records.
struct sysctl_table_header;
struct neigh_parms;
struct igmp_group;

// Setting indexes (1-based as the records number them).
enum : int {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
    IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
    IPV4_DEVCONF_DROP_GRATUITOUS_ARP,
    IPV4_DEVCONF_BC_FORWARDING,
};
// Equals the last index above, because numbering starts at 1. It is also the bit width of
// in_device_conf::state, so a 33rd setting would need a wider state as well as a longer array.
constexpr int IPV4_DEVCONF_MAX = 32;

struct in_device_conf {
    sysctl_table_header *sysctl;
    // Setting i lives in slot i - 1; go through the accessors below rather than indexing with an
    // enumerator directly.
    int data[IPV4_DEVCONF_MAX];
    u32 state; // bit i - 1: setting i was written for this record
};

struct in_device {
    net_device *dev;
    refcount_t refcnt;
    int dead;
    struct in_ifaddr *ifa_list;
    // Group state, owned by the multicast code.
    igmp_group *mc_list;
    igmp_group **mc_hash;
    int mc_count;
    igmp_group *mc_tomb;
    spinlock_t mc_tomb_lock;
    u32 mr_v1_seen, mr_v2_seen, mr_maxdelay, mr_qi, mr_qri;
    u8 mr_qrv, mr_gq_running;
    u32 mr_ifc_count;
    wheel_timer mr_gq_timer;
    wheel_timer mr_ifc_timer;
    neigh_parms *arp_parms;
    // Embedded by value, so the settings live exactly as long as the in_device.
    in_device_conf cnf;
    rcu_callback_node rcu_head;
};

// Address flags.
constexpr u32 IFA_F_SECONDARY = 0x01;
constexpr u32 IFA_F_DEPRECATED = 0x20;
constexpr u32 IFA_F_PERMANENT = 0x80;
constexpr u32 IFA_F_NOPREFIXROUTE = 0x200;
constexpr u32 IFA_F_MCAUTOJOIN = 0x400;
constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFFu;

struct in_ifaddr {
    hlist_node hash;
    // Next address on the same device; the chain starts at in_device::ifa_list. The hash node
    // above is a separate link, so one record can sit on both structures at once.
    in_ifaddr *ifa_next;
    in_device *ifa_dev;
    rcu_callback_node rcu_head;
    __be32 ifa_local;
    // Subnet matching compares against this field, not ifa_local.
    __be32 ifa_address;
    __be32 ifa_mask;
    u32 ifa_rt_priority;
    __be32 ifa_broadcast;
    u8 ifa_scope;
    // The same fact as ifa_mask in another form, so code that changes one has to change the other.
    u8 ifa_prefixlen;
    u32 ifa_flags;
    char ifa_label[16];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;
    unsigned long ifa_tstamp;
};

// The single READ_ONCE load gives one consistent pointer while a writer may be replacing it. The
// result may be null, and it stays valid only inside the RCU read section unless a reference is
// taken.
inline in_device *__in_dev_get_rcu(const net_device *dev) { return static_cast<in_device *>(READ_ONCE(dev->ip_ptr)); }
// A plain load is enough because the rtnl lock keeps writers out.
inline in_device *__in_dev_get_rtnl(const net_device *dev) { return static_cast<in_device *>(dev->ip_ptr); }

// The index must be 1 to 32: 0 would read before the array and 33 past its end.
inline int ipv4_devconf_get(const in_device *in_dev, int index) { return in_dev->cnf.data[index - 1]; }

// The namespace's "all" and "default" records, null before the settings
// exist.
struct ipv4_devconf_net_head {
    // The namespace's data is read through this struct, so this pointer has to stay at its very
    // start.
    in_device_conf *devconf_all;
};
extern unsigned int ipv4_devconf_net_id;
inline in_device_conf *ipv4_devconf_all(const net_namespace *net)
{
    // An id of 0 means the settings are not registered yet, so net_generic must not be asked.
    if (!ipv4_devconf_net_id)
        return nullptr;
    const auto *ex = static_cast<const ipv4_devconf_net_head *>(net_generic(net, ipv4_devconf_net_id));
    return ex ? ex->devconf_all : nullptr;
}
in_device_conf *ipv4_devconf_dflt(const net_namespace *net);

// Read as the device's value alone, or combined with "all".
inline int in_dev_conf(const in_device *in_dev, int index) { return ipv4_devconf_get(in_dev, index); }
inline int in_dev_conf_all(const in_device *in_dev, int index)
{
    const in_device_conf *all = ipv4_devconf_all(in_dev->dev->nd_net);
    // A missing "all" record reads as 0. The combined readers below then behave as if "all" were
    // off: the or-form follows the device alone, and the and-form is false whatever the device
    // says.
    return all ? all->data[index - 1] : 0;
}
inline bool in_dev_conf_or(const in_device *in_dev, int index)
{
    return in_dev_conf_all(in_dev, index) || in_dev_conf(in_dev, index);
}
inline bool in_dev_conf_and(const in_device *in_dev, int index)
{
    return in_dev_conf_all(in_dev, index) && in_dev_conf(in_dev, index);
}
inline int in_dev_conf_max(const in_device *in_dev, int index)
{
    // The larger value wins, so "all" can raise a device's setting but not lower it: all 1 with
    // device 2 gives 2, and all 2 with device 0 also gives 2.
    int a = in_dev_conf_all(in_dev, index), d = in_dev_conf(in_dev, index);
    return a > d ? a : d;
}

// Whether routes through the device are unusable while its link is down.
inline bool ip_ignore_linkdown(const net_device *dev)
{
    // A device without IPv4 state yields false below.
    const in_device *in_dev = __in_dev_get_rcu(dev);
    return in_dev && in_dev_conf(in_dev, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

// XOR leaves the differing bits and the mask drops those of the host part. Under a 24-bit prefix,
// last bytes 9 and 1 differ only by a masked-out 8, so they match. Every operand is in network
// order, so no swap is needed, and a zero mask matches any address.
inline bool inet_ifa_match(__be32 addr, const in_ifaddr *ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
// The mask of a prefix length, in network order.
inline __be32 inet_make_mask(int logmask) { return logmask ? cpu_to_be32(~((1u << (32 - logmask)) - 1)) : 0; }
inline int inet_mask_len(__be32 mask)
{
    u32 hmask = be32_to_cpu(mask);
    // Counts the zeros below the lowest set bit: 0xFFFFFF00 has 8, giving 24. Zero is handled
    // apart because __builtin_ctz(0) is undefined. A mask with holes is not noticed: 0xFF00FF00
    // also gives 24.
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
// True when the mask is not a run of ones from the top.
inline bool bad_mask(__be32 mask, __be32 addr)
{
    u32 hmask;
    // The assignment inverts mask for the rest of the function. An addr with bits outside the
    // original mask is also reported as bad; pass 0 to test the mask alone.
    if (addr & (mask = ~mask))
        return true;
    hmask = be32_to_cpu(mask);
    // An inverted good mask is a run of ones from the bottom, so adding 1 shares no bit with it:
    // 0xFF & 0x100 is 0. Mask 0xFFFF00FF inverts to 0xFF00, and 0xFF00 & 0xFF01 is nonzero. A zero
    // mask inverts to all ones, wraps to 0 and passes.
    return hmask & (hmask + 1);
}

in_device *inetdev_by_index(net_namespace *net, int ifindex);
__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope);

// The caller must already be sure the record is alive, since a count that has reached zero cannot
// be revived.
inline void in_dev_hold(in_device *in_dev) { refcount_inc(&in_dev->refcnt); }
void in_dev_finish_destroy(in_device *idev);
inline void in_dev_put(in_device *in_dev)
{
    // Only the put that takes the count to zero destroys the record; after any put the caller must
    // not use its pointer again.
    if (refcount_dec_and_test(&in_dev->refcnt))
        in_dev_finish_destroy(in_dev);
}
void in_device_put_rcu(rcu_callback_node *head);
void inet_ifaddr_free_rcu(rcu_callback_node *head);

// What address validators see of an address about to be added.
struct netlink_ack_info;
struct inet_addr_validator_info {
    __be32 ivi_addr;
    in_device *ivi_dev;
    netlink_ack_info *extack;
};

struct notifier_entry;
int register_inetaddr_notifier(notifier_entry *nb);
int unregister_inetaddr_notifier(notifier_entry *nb);
int register_inetaddr_validator_notifier(notifier_entry *nb);
int unregister_inetaddr_validator_notifier(notifier_entry *nb);

struct nlmsg_header;
[[nodiscard]] int inet_ifaddr_insert(in_ifaddr *ifa, const nlmsg_header *nlh, u32 portid, netlink_ack_info *extack);
// Takes the address of the link that points at the entry, not the entry itself, so the entry can
// be unlinked from a singly linked list.
void inet_ifaddr_delete(in_device *in_dev, in_ifaddr **ifap, int destroy, const nlmsg_header *nlh, u32 portid);
in_ifaddr *inet_ifaddr_find_prefix(in_device *in_dev, __be32 prefix, __be32 mask);
in_ifaddr *inet_ifaddr_alloc();
// Frees a record that was never listed (after a grace period).
void inet_ifaddr_free(in_ifaddr *ifa);
__be32 inet_confirm_addr(net_namespace *net, in_device *in_dev, __be32 dst, __be32 local, int scope);
net_device *__ip_dev_find(net_namespace *net, __be32 addr, bool devref);
in_ifaddr *inet_ifaddr_hash_lookup(net_namespace *net, __be32 addr);
int inet_ifaddr_subnet_match(in_device *in_dev, __be32 a, __be32 b);
extern notifier_entry in_device_netdev_event;

// Address messages.
struct skbuff;
struct inet_fill_args {
    u32 portid;
    u32 seq;
    int event;
    unsigned int flags;
    int netnsid;
    int ifindex;
};
[[nodiscard]] int inet_ifaddr_fill(skbuff *skb, const in_ifaddr *ifa, const inet_fill_args *args);
void inet_ifaddr_notify(int event, in_ifaddr *ifa, const nlmsg_header *nlh, u32 portid);
void inet_ifaddr_set_lifetime(in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
// Cancels the lifetime work and runs it at once.
void inet_ifaddr_lifetime_kick();
int inet_ifaddr_autojoin(net_namespace *net, bool join, in_ifaddr *ifa);
struct ifreq_record;
[[nodiscard]] int inet_ifaddr_ioctl(net_namespace *net, unsigned int cmd, ifreq_record *ifr);
int inet_ifconf_fill(net_device *dev, char *buf, int len, int size);
[[nodiscard]] int inet_ifaddr_subsys_init();
int inet_addr_new_request(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);
int inet_addr_del_request(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);
struct netlink_dump_context;
int inet_addr_dump_request(skbuff *skb, netlink_dump_context *cb);

// Settings: a record's registered directory is this table.
#include <morvu/sysctl.h>
struct ipv4_devconf_sysctl_table {
    sysctl_table_header *sysctl_header;
    // One entry more than there are settings, leaving room for the empty one that ends a sysctl
    // table.
    sysctl_entry devinet_vars[IPV4_DEVCONF_MAX + 1];
};
[[nodiscard]] int in_device_sysctl_register(in_device *idev);
void in_device_sysctl_unregister(in_device *idev);
// Takes a bare settings record with a name and index instead of an in_device, so a record that
// belongs to no device can be registered too.
[[nodiscard]] int ipv4_devconf_sysctl_register(net_namespace *net, const char *dev_name, int ifindex,
                                               in_device_conf *p);
void ipv4_netconf_notify(net_namespace *net, int event, int type, int ifindex, const in_device_conf *devconf);
[[nodiscard]] int ipv4_netconf_fill(skbuff *skb, int ifindex, const in_device_conf *devconf, u32 portid, u32 seq,
                                    int event, unsigned int flags, int type);
int ipv4_netconf_get(skbuff *in_skb, nlmsg_header *nlh, netlink_ack_info *extack);
int ipv4_netconf_dump(skbuff *skb, netlink_dump_context *cb);
[[nodiscard]] int ipv4_devconf_subsys_init();
struct pernet_ops;
struct rtnl_af_record;
// The settings' per-namespace operations and link-message part.
extern pernet_ops ipv4_devconf_ops;
extern rtnl_af_record inet_af_ops;
