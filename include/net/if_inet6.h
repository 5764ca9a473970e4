// The IPv6 record of a network device: its addresses, MLD state, settings
// and counters, with the reference pair every user takes inline.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/list.h>
#include <morvu/timer.h>
#include <morvu/atomic.h>
#include <morvu/netdevice.h>
#include <uapi/in6.h>
#include <net/ip.h>

struct sysctl_table_header;
struct neigh_parms;
struct proc_dir_entry;
struct ipv6_mc_group;
struct ipv6_anycast;

// The per-interface settings, in the order "net/ipv6/conf/<dev>" lists
// them; the first three are forwarding, hop limit and MTU.
struct ipv6_devconf {
    s32 forwarding;
    s32 hop_limit;
    s32 mtu6;
    s32 accept_ra;
    s32 accept_redirects;
    s32 autoconf;
    s32 dad_transmits;
    s32 rtr_solicits;
    s32 rtr_solicit_interval;
    s32 rtr_solicit_delay;
    s32 force_mld_version;
    s32 mldv1_unsolicited_report_interval;
    s32 mldv2_unsolicited_report_interval;
    s32 disable_ipv6;
    s32 accept_dad;
    s32 seg6_enabled;
    s32 rpl_seg_enabled;
    s32 ignore_routes_with_linkdown;
    sysctl_table_header *sysctl_header;
};

// The IPv6 counters share the IP counter slots of net/ip.h.

enum : int {
    ICMP6_MIB_NUM = 0,
    ICMP6_MIB_INMSGS,
    ICMP6_MIB_INERRORS,
    ICMP6_MIB_OUTMSGS,
    ICMP6_MIB_OUTERRORS,
    ICMP6_MIB_CSUMERRORS,
    ICMP6_MIB_MAX
};
constexpr int ICMP6MSG_MIB_MAX = 512;


struct inet6_dev {
    net_device *ifdev;
    list_head addresses;
    ipv6_mc_group *mcast_groups;
    ipv6_mc_group *mcast_leaving;
    u8 mld_robustness;
    u8 mld_general_query_pending;
    u8 mld_change_reports_left;
    u8 mld_dad_reports_left;
    u32 mld_v1_until;
    u32 mld_query_interval;
    u32 mld_response_interval;
    u32 mld_max_delay;
    wheel_timer mld_general_query_timer;
    wheel_timer mld_change_timer;
    wheel_timer mld_dad_timer;
    ipv6_anycast *anycast_addresses;
    refcount_t refs;
    u32 iface_flags;
    int dead;
    u32 privacy_desync;
    list_head temp_addresses;
    in6_addr iid_token;
    neigh_parms *ndisc_params;
    ipv6_devconf settings;
    proc_dir_entry *stats_proc_entry;
    u64 *ip_stats;
    atomic_t *icmp_stats;
    atomic_t *icmp_type_stats;
    wheel_timer router_solicit_timer;
    s32 router_solicit_interval;
    u8 router_solicits_sent;
    u32 changed_at;
    rcu_callback_node free_rcu;
};
// Field order matters to the record's readers in other files.
static_assert(__builtin_offsetof(inet6_dev, ifdev) == 0);
static_assert(__builtin_offsetof(inet6_dev, addresses) < __builtin_offsetof(inet6_dev, mcast_groups));
static_assert(__builtin_offsetof(inet6_dev, mld_max_delay) < __builtin_offsetof(inet6_dev, mld_general_query_timer));
static_assert(__builtin_offsetof(inet6_dev, anycast_addresses) < __builtin_offsetof(inet6_dev, refs));
static_assert(__builtin_offsetof(inet6_dev, dead) < __builtin_offsetof(inet6_dev, privacy_desync));
static_assert(__builtin_offsetof(inet6_dev, ndisc_params) < __builtin_offsetof(inet6_dev, settings));
static_assert(__builtin_offsetof(inet6_dev, icmp_type_stats) < __builtin_offsetof(inet6_dev, router_solicit_timer));
static_assert(__builtin_offsetof(inet6_dev, changed_at) < __builtin_offsetof(inet6_dev, free_rcu));

// iface_flags
constexpr u32 IF_RA_OTHERCONF = 0x80;
constexpr u32 IF_RA_MANAGED = 0x40;
constexpr u32 IF_RA_RCVD = 0x20;
constexpr u32 IF_RS_SENT = 0x10;
constexpr u32 IF_READY = 0x80000000u;

// The last drop's step: the record is released after a grace period, or
// kept (with its device reference) when it was never marked dead.
void in6_dev_finish_destroy(inet6_dev *idev);

inline void in6_dev_hold(inet6_dev *idev) { refcount_inc(&idev->refs); }
inline void in6_dev_put(inet6_dev *idev)
{
    if (refcount_dec_and_test(&idev->refs))
        in6_dev_finish_destroy(idev);
}
// The device's record under RCU or the configuration lock; may be null.
inline inet6_dev *__in6_dev_get(const net_device *dev)
{
    return static_cast<inet6_dev *>(__atomic_load_n(&dev->ip6_ptr, __ATOMIC_CONSUME));
}
// The same with a reference taken, or null.
inline inet6_dev *in6_dev_get(const net_device *dev)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        in6_dev_hold(idev);
    return idev;
}
