// The host's IPv6 multicast memberships: sockets' memberships with their
// source filters, each interface's groups with the merged filter, and the
// MLD state that reports them.
#pragma once
#include <morvu/types.h>
#include <morvu/timer.h>
#include <morvu/spinlock.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/uaccess.h>
#include <uapi/in6.h>

struct sock;
struct skbuff;
struct net_device;
struct net_namespace;
struct inet6_dev;
struct notifier_entry;

constexpr u32 MLD_MODE_EXCLUDE = 0;
constexpr u32 MLD_MODE_INCLUDE = 1;

// A socket's source list: 8 + 16 * capacity bytes of option memory.
struct ipv6_sock_src_list {
    u32 capacity;
    u32 count;
    in6_addr addrs[];
};
static_assert(sizeof(ipv6_sock_src_list) == 8);
constexpr unsigned int ipv6_sock_src_list_size(u32 capacity) { return 8 + 16 * capacity; }
constexpr u32 IPV6_SOCK_SRC_GROW = 10;

// One membership of a socket, newest first from mcast_memberships; read
// under RCU by the delivery check, freed after a grace period.
struct ipv6_mc_socklist {
    in6_addr group;
    s32 ifindex;
    u32 filter_mode;
    ipv6_mc_socklist *next;
    ipv6_sock_src_list *sources; // null: empty list
    spinlock_t source_lock;
    rcu_callback_node rcu;
};
using ipv6_sock_mc_entry = ipv6_mc_socklist;

// A source of an interface group's merged filter.
struct ipv6_mc_source {
    ipv6_mc_source *next;
    in6_addr source;
    unsigned long count[2]; // users by mode
    u8 query_named;
    u8 was_in;
    u8 change_reports;
};

// Group flags
constexpr u32 MLD_F_TIMER = 1;
constexpr u32 MLD_F_LAST_REPORTER = 2;
constexpr u32 MLD_F_LOADED = 4;
constexpr u32 MLD_F_NOREPORT = 8;
constexpr u32 MLD_F_GSQUERY = 16;

// One joined group of an interface; also the shape of a leaving group.
struct ipv6_mc_group {
    in6_addr group;
    inet6_dev *idev; // counted
    ipv6_mc_group *next;
    ipv6_mc_source *sources;
    ipv6_mc_source *leaving_sources;
    u32 filter_mode;
    u8 change_reports;
    unsigned long mode_count[2];
    wheel_timer timer; // holds a reference while armed
    u32 flags;
    s32 users;
    refcount_t refs;
    spinlock_t lock;
    u32 created;
    u32 changed;
    rcu_callback_node rcu;
};

// RFC 3678 requests: 128-byte address storages, the address at byte 8.
constexpr unsigned int MLD_SS_SIZE = 128;
constexpr unsigned int MLD_SS_ADDR = 8;
struct group_source_req_record {
    u32 gsr_interface;
    u8 gsr_group[MLD_SS_SIZE];
    u8 gsr_source[MLD_SS_SIZE];
};
static_assert(sizeof(group_source_req_record) == 260);
struct group_filter_record;

// "net/ipv6/mld_max_msf" and "net/ipv6/mld_qrv".
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;

// Socket operations: under the configuration lock and the socket's lock
// (get-filter under the socket's lock only).
[[nodiscard]] int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *group);
[[nodiscard]] int ipv6_sock_mc_join_mode(sock *sk, int ifindex, const in6_addr *group, u32 mode);
[[nodiscard]] int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *group);
void ipv6_sock_mc_drop_all(sock *sk);
void ipv6_sock_mc_release(sock *sk);
[[nodiscard]] int ipv6_sock_mc_source(int add, u32 mode, sock *sk, const group_source_req_record *req);
[[nodiscard]] int ipv6_sock_mc_set_filter(sock *sk, const group_filter_record *filter, const u8 *sources);
[[nodiscard]] int ipv6_sock_mc_get_filter(sock *sk, group_filter_record *filter, void __user *user_sources);
bool ipv6_sock_mc_allows(sock *sk, const in6_addr *group, const in6_addr *source);

// Device joins and leaves, under the configuration lock.
[[nodiscard]] int ipv6_dev_mc_inc(net_device *dev, const in6_addr *group);
int ipv6_dev_mc_dec(net_device *dev, const in6_addr *group);
int ipv6_idev_mc_dec(inet6_dev *idev, const in6_addr *group);
void mld_group_put(ipv6_mc_group *mc);
// Empties a group's merged filter: both lists freed, mode exclude.
void mld_group_clear_filter(ipv6_mc_group *mc);
// The lock of every interface's group and leaving lists.
extern spinlock_t mld_lists_lock;

// The merged filter.
[[nodiscard]] int mld_src_add(inet6_dev *idev, const in6_addr *group, u32 mode, int count, const in6_addr *sources,
                              int delta);
int mld_src_del(inet6_dev *idev, const in6_addr *group, u32 mode, int count, const in6_addr *sources, int delta);
void mld_tomb_take(inet6_dev *idev, ipv6_mc_group *mc);
void mld_tomb_clear(inet6_dev *idev);
bool ipv6_mc_listening(const net_device *dev, const in6_addr *group, const in6_addr *source);
// Whether the source is in the merged filter (lock held).
bool mld_src_in_filter(const ipv6_mc_group *mc, const ipv6_mc_source *s);

// Reports, queries and timers.
int mld_query_rcv(skbuff *skb);
int mld_report_rcv(skbuff *skb);
void mld_group_added(ipv6_mc_group *mc);
void mld_group_dropped(ipv6_mc_group *mc);
void mld_change_event(inet6_dev *idev);
void mld_report_current(inet6_dev *idev, ipv6_mc_group *mc);
void mld_report_initial(inet6_dev *idev);
void mld_v1_join_report(ipv6_mc_group *mc);
bool mld_in_v1_mode(const inet6_dev *idev);
u32 mld_unsolicited_interval(const inet6_dev *idev);
bool mld_src_in_record(const ipv6_mc_group *mc, const ipv6_mc_source *s, int type, bool gdeleted, bool sdeleted);
void mld_group_timer_fire(wheel_timer *t);
void mld_query_timer_fire(wheel_timer *t);
void mld_change_timer_fire(wheel_timer *t);
void mld_dad_timer_fire(wheel_timer *t);
// Arms an interface timer at now + 2 + random % interval.
void mld_idev_timer_arm(inet6_dev *idev, wheel_timer *t, u32 interval);

// Routes one finished MLD packet (IPv6 header at data) out of the
// interface and counts it; the packet is always taken.
void mld_xmit(inet6_dev *idev, skbuff *skb, u8 type);

// Interface life cycle, namespaces and /proc.
void ipv6_mc_init_idev(inet6_dev *idev);
void ipv6_mc_up_dev(inet6_dev *idev);
void ipv6_mc_down_dev(inet6_dev *idev);
void ipv6_mc_remap_dev(inet6_dev *idev);
void ipv6_mc_unmap_dev(inet6_dev *idev);
void ipv6_mc_destroy_idev(inet6_dev *idev);
void ipv6_mc_dad_done(inet6_dev *idev);
int mld_netdev_event(notifier_entry *nb, unsigned long event, void *ptr);
int mld_subsys_init();
void mld_subsys_exit();
int mld_notifier_init();
void mld_notifier_exit();

// The request records of the membership options, as user space lays them out.
struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    int ipv6mr_ifindex;
};

struct sockaddr_storage_record {
    u16 ss_family;
    u8 data[126];
};
static_assert(sizeof(sockaddr_storage_record) == 128);

struct group_req {
    u32 gr_interface;
    sockaddr_storage_record gr_group;
};

struct group_source_req {
    u32 gsr_interface;
    sockaddr_storage_record gsr_group;
    sockaddr_storage_record gsr_source;
};

// The fixed head of a source-filter request; gf_numsrc sources follow.
struct group_filter {
    u32 gf_interface;
    sockaddr_storage_record gf_group;
    u32 gf_fmode;
    u32 gf_numsrc;
    sockaddr_storage_record gf_slist[1];
};
// The socket options' records share the layout of the ones above.
static_assert(sizeof(group_source_req) == sizeof(group_source_req_record));
static_assert(offsetof(group_filter, gf_slist) == 140);
