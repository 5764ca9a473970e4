// IPv6 interface addresses: the address record, its flags, the address
// hash, source-address selection and the link-local identifier.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/timer.h>
#include <morvu/spinlock.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ipv6.h>

struct net_namespace;
struct net_device;
struct fib6_info;

// Address flags beyond those IPv4 shares.
constexpr u32 IFA_F_NODAD = 0x02;
constexpr u32 IFA_F_OPTIMISTIC = 0x04;
constexpr u32 IFA_F_DADFAILED = 0x08;
constexpr u32 IFA_F_HOMEADDRESS = 0x10;
constexpr u32 IFA_F_TENTATIVE = 0x40;

// Routes the addresses add: connected prefixes at 256, local /128 at 0.
constexpr u32 IP6_RT_PRIO_ADDRCONF = 256;

struct inet6_ifaddr {
    in6_addr addr;
    u32 prefix_len;
    u32 rt_priority;
    u32 valid_lft;
    u32 prefered_lft;
    refcount_t refcnt;
    u32 flags;
    int scope; // the address type's scope bits (IPV6_ADDR_LINKLOCAL ...)
    bool dead;
    bool anycast_joined; // its subnet-router anycast address
    inet6_dev *idev; // holds a reference
    fib6_info *rt;   // the local /128 route, with a reference
    list_head if_list;
    hlist_node addr_lst;
    unsigned long cstamp;
    unsigned long tstamp;
    wheel_timer dad_timer;
    u8 dad_probes;
    rcu_callback_node rcu;
};

void in6_ifa_put(inet6_ifaddr *ifp);
inline void in6_ifa_hold(inet6_ifaddr *ifp) { refcount_inc(&ifp->refcnt); }

// The usable (not tentative) address on dev, or on any device when
// strict is 0; with a reference, or null.
inet6_ifaddr *ipv6_get_ifaddr(net_namespace *net, const in6_addr *addr, net_device *dev, int strict);
// The same, tentative addresses included; used by neighbour discovery.
inet6_ifaddr *ipv6_get_ifaddr_any(net_namespace *net, const in6_addr *addr, net_device *dev);

// Source-address selection for dst on dev (or any device when null).
int ipv6_dev_get_saddr(net_namespace *net, const net_device *dev, const in6_addr *daddr, unsigned int prefs,
                       in6_addr *saddr);
int ipv6_dev_lladdr_get(net_device *dev, in6_addr *addr, u32 banned_flags);
int ipv6_idev_lladdr_get(inet6_dev *idev, in6_addr *addr, u32 banned_flags);

// The record of dev, made when missing (configuration lock held), or an
// error pointer.
inet6_dev *ipv6_find_idev(net_device *dev);

// Adds or removes an address of dev with its routes (configuration
// lock held); flags as in address messages (IFA_F_NODAD skips detection).
int inet6_addr_add(net_device *dev, const in6_addr *pfx, unsigned int plen, u32 ifa_flags);
int inet6_addr_del(net_device *dev, const in6_addr *pfx, unsigned int plen);

// Duplicate-address detection heard another node use the address.
void addrconf_dad_failure(inet6_ifaddr *ifp);

// Whether the solicited-node or all-nodes group of dev covers addr.
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group);

// The 64-bit interface identifier of a 6-byte MAC (U/L bit inverted);
// -1 when the device has no such address.
int ipv6_eui64_from_mac(u8 *eui, const u8 *mac, unsigned int addr_len);
// Leading bits shared by a and b (0..128).
int ipv6_addr_common_prefix(const in6_addr *a, const in6_addr *b);
// The default policy label of an address, and the rows of that table.
int ipv6_addr_label_default(const in6_addr *addr);
int ipv6_addr_label_default_count();
void ipv6_addr_label_default_row(int i, in6_addr *prefix, int *plen, int *label);
// The solicited-node group of addr, ff02::1:ffXX:XXXX.
void addrconf_addr_solict_mult(const in6_addr *addr, in6_addr *solicited);

// One candidate source as selection scores it.
struct ipv6_saddr_candidate {
    in6_addr addr;
    int scope;  // scope number (1 node, 2 link, 5 site, 14 global)
    u32 flags;  // address flags
    int prefix_len;
    bool on_out_dev; // on the output device
    s64 label = -1;  // from the label table; -1: the default table's
};
struct ipv6_saddr_target {
    in6_addr addr;
    int scope;
    s64 label;
};
// Whether a is preferred to b as the source for d by the selection rules
// (same address, scope, not deprecated, output device, label, longest
// match).
bool ipv6_saddr_better(const ipv6_saddr_candidate *a, const ipv6_saddr_candidate *b, const ipv6_saddr_target *d);
// The scope number of an address for selection.
int ipv6_saddr_scope(const in6_addr *addr);

// An anycast address of a device, counted by its users.
struct ipv6_anycast {
    in6_addr addr;
    ipv6_anycast *next; // the device's list
    hlist_node hash;    // the global hash
    inet6_dev *idev;    // not counted: the device's list goes first
    fib6_info *rt;      // its local route, with a reference
    int users;
    unsigned long cstamp;
    unsigned long tstamp;
    rcu_callback_node rcu;
};
// Guards every device's anycast list and the anycast hash.
extern spinlock_t ipv6_anycast_lock;
// Joins or leaves an anycast address of dev (configuration lock held).
int ipv6_dev_ac_inc(net_device *dev, const in6_addr *addr);
int ipv6_dev_ac_dec(net_device *dev, const in6_addr *addr);
// Whether addr is an anycast address of dev, or of any device when null.
bool ipv6_chk_acast_addr(net_namespace *net, const net_device *dev, const in6_addr *addr);
// Drops every anycast address of a device going away.
void ipv6_ac_destroy_dev(inet6_dev *idev);
[[nodiscard]] int ipv6_anycast_hash_init();
void ipv6_anycast_cleanup();
[[nodiscard]] int ac6_proc_net_init(net_namespace *net);
void ac6_proc_net_exit(net_namespace *net);
[[nodiscard]] int if6_proc_subsys_init();
void if6_proc_subsys_exit();

// The "net/ipv6/conf" tables of a device, and of a namespace's "all" and
// "default" settings.
[[nodiscard]] int addrconf_sysctl_register(inet6_dev *idev);
void addrconf_sysctl_unregister(inet6_dev *idev);
[[nodiscard]] int addrconf_sysctl_net_init(net_namespace *net);
void addrconf_sysctl_net_exit(net_namespace *net);
// What a changed "forwarding" or "disable_ipv6" of a device does
// (configuration lock held).
void addrconf_forward_change(inet6_dev *idev);
void addrconf_disable_change(inet6_dev *idev);
// Netconf messages of family 10 and the handlers of type 82.
struct skbuff;
struct ipv6_devconf;
[[nodiscard]] int inet6_netconf_fill(skbuff *skb, int ifindex, const ipv6_devconf *devconf, u32 portid, u32 seq,
                                     int event, unsigned int flags, int type);
void inet6_netconf_notify(net_namespace *net, int event, int type, int ifindex, const ipv6_devconf *devconf);
void inet6_netconf_register();

// Looks at the address lifetimes now (they changed).
void addrconf_verify_soon();

[[nodiscard]] int addrconf_init();
void addrconf_cleanup();
