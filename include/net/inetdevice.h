// The IPv4 record of a network device, its addresses and its 32 settings.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/list.h>
#include <morvu/netdevice.h>
#include <morvu/byteorder.h>

struct sysctl_table_header;
struct neigh_parms;
struct ip_mc_list;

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
constexpr int IPV4_DEVCONF_MAX = 32;

struct in_device_conf {
    sysctl_table_header *sysctl;
    int data[IPV4_DEVCONF_MAX];
    u32 state; // bit i - 1: setting i was written for this record
};

struct in_device {
    net_device *dev;
    refcount_t refcnt;
    int dead;
    struct in_ifaddr *ifa_list;
    // Group state, owned by the multicast code.
    ip_mc_list *mc_list;
    ip_mc_list **mc_hash;
    int mc_count;
    ip_mc_list *mc_tomb;
    unsigned long mr_v1_seen, mr_v2_seen, mr_maxdelay, mr_qi, mr_qri;
    u8 mr_qrv, mr_gq_running;
    u32 mr_ifc_count;
    neigh_parms *arp_parms;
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
    in_ifaddr *ifa_next;
    in_device *ifa_dev;
    rcu_callback_node rcu_head;
    __be32 ifa_local;
    __be32 ifa_address;
    __be32 ifa_mask;
    u32 ifa_rt_priority;
    __be32 ifa_broadcast;
    u8 ifa_scope;
    u8 ifa_prefixlen;
    u32 ifa_flags;
    char ifa_label[16];
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;
    unsigned long ifa_tstamp;
};

inline in_device *__in_dev_get_rcu(const net_device *dev) { return static_cast<in_device *>(READ_ONCE(dev->ip_ptr)); }
inline in_device *__in_dev_get_rtnl(const net_device *dev) { return static_cast<in_device *>(dev->ip_ptr); }

inline int ipv4_devconf_get(const in_device *in_dev, int index) { return in_dev->cnf.data[index - 1]; }

// The namespace's "all" record, null before the settings exist.
const in_device_conf *ipv4_devconf_all(const net_namespace *net);

// Read as the device's value alone, or combined with "all".
inline int in_dev_conf(const in_device *in_dev, int index) { return ipv4_devconf_get(in_dev, index); }
inline int in_dev_conf_all(const in_device *in_dev, int index)
{
    const in_device_conf *all = ipv4_devconf_all(in_dev->dev->nd_net);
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
    int a = in_dev_conf_all(in_dev, index), d = in_dev_conf(in_dev, index);
    return a > d ? a : d;
}

// Whether routes through the device are unusable while its link is down.
inline bool ip_ignore_linkdown(const net_device *dev)
{
    const in_device *in_dev = __in_dev_get_rcu(dev);
    return in_dev && in_dev_conf(in_dev, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

inline bool inet_ifa_match(__be32 addr, const in_ifaddr *ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
// The mask of a prefix length, in network order.
inline __be32 inet_make_mask(int logmask) { return logmask ? cpu_to_be32(~((1u << (32 - logmask)) - 1)) : 0; }
inline int inet_mask_len(__be32 mask)
{
    u32 hmask = be32_to_cpu(mask);
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
// True when the mask is not a run of ones from the top.
inline bool bad_mask(__be32 mask, __be32 addr)
{
    u32 hmask;
    if (addr & (mask = ~mask))
        return true;
    hmask = be32_to_cpu(mask);
    return hmask & (hmask + 1);
}

in_device *inetdev_by_index(net_namespace *net, int ifindex);
__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope);
