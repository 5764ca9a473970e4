// IPv4 multicast: the groups of an interface with their combined source
// filters, the IGMP reports that announce them, the per-socket memberships
// and what received IGMP does to both.
#pragma once
#include <morvu/types.h>
#include <morvu/timer.h>
#include <morvu/spinlock.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/gfp.h>
#include <morvu/byteorder.h>
#include <morvu/uaccess.h>
#include <net/inetdevice.h>

struct in_device;
struct sock;
struct skbuff;
struct net_namespace;
struct pernet_ops;
struct notifier_entry;
struct net_protocol;

constexpr u32 MCAST_EXCLUDE = 0;
constexpr u32 MCAST_INCLUDE = 1;

// Message types of IP protocol 2.
constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u8 IGMP_DVMRP = 0x13;
constexpr u8 IGMP_PIM = 0x14;
constexpr u8 IGMP_TRACE = 0x15;
constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
constexpr u8 IGMP_MTRACE_RESP = 0x1e;
constexpr u8 IGMP_MTRACE = 0x1f;
constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;

// IGMPv3 group record types.
constexpr int IGMPV3_MODE_IS_INCLUDE = 1;
constexpr int IGMPV3_MODE_IS_EXCLUDE = 2;
constexpr int IGMPV3_CHANGE_TO_INCLUDE = 3;
constexpr int IGMPV3_CHANGE_TO_EXCLUDE = 4;
constexpr int IGMPV3_ALLOW_NEW_SOURCES = 5;
constexpr int IGMPV3_BLOCK_OLD_SOURCES = 6;

// Well-known groups, host order.
constexpr u32 IGMP_ALL_HOSTS = 0xe0000001u;
constexpr u32 IGMP_ALL_ROUTER = 0xe0000002u;
constexpr u32 IGMPV3_ALL_MCR = 0xe0000016u;

// Wire formats; multi-byte fields in network order.
struct igmphdr {
    u8 type;
    u8 code;
    __be16 csum;
    __be32 group;
};
static_assert(sizeof(igmphdr) == 8);

struct igmpv3_report {
    u8 type;
    u8 resv1;
    __be16 csum;
    __be16 resv2;
    __be16 ngrec;
};
static_assert(sizeof(igmpv3_report) == 8);

struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    __be16 grec_nsrcs;
    __be32 grec_mca;
};
static_assert(sizeof(igmpv3_grec) == 8);

struct igmpv3_query {
    u8 type;
    u8 code;
    __be16 csum;
    __be32 group;
    u8 qrv_s; // robustness in the low 3 bits
    u8 qqic;
    __be16 nsrcs;
};
static_assert(sizeof(igmpv3_query) == 12);

struct igmp_source {
    igmp_source *sf_next;
    unsigned long sf_count[2]; // indexed by filter mode
    __be32 sf_inaddr;
    u8 sf_gsresp;
    u8 sf_oldin;
    u8 sf_crcount;
    rcu_callback_node rcu;
};

struct igmp_group {
    in_device *interface;
    __be32 multiaddr;
    u32 sfmode;
    igmp_source *sources;
    igmp_source *tomb;
    unsigned long sfcount[2]; // indexed by filter mode
    igmp_group *next_rcu;
    igmp_group *next_hash;
    wheel_timer timer;
    int users;
    refcount_t refcnt;
    spinlock_t lock;
    char tm_running;
    char reporter;
    char unsolicit_count;
    char loaded;
    u8 gsquery;
    u8 crcount;
    rcu_callback_node rcu;
};

constexpr int IGMP_MC_HASH_SZ_LOG = 9;
constexpr u32 IGMP_MC_HASH_SIZE = 1u << IGMP_MC_HASH_SZ_LOG;
inline u32 igmp_mc_hash(__be32 group) { return ((u32)group * 0x61C88647u) >> (32 - IGMP_MC_HASH_SZ_LOG); }

inline bool igmp_addr_is_multicast(__be32 addr) { return (be32_to_cpu(addr) & 0xf0000000u) == 0xe0000000u; }
inline bool igmp_addr_is_link_local(__be32 addr) { return (be32_to_cpu(addr) & 0xffffff00u) == 0xe0000000u; }

// Interface-level membership; the configuration lock is held.
void igmp_group_join(in_device *in_dev, __be32 addr, u32 mode, gfp_t gfp);
void __ip_mc_inc_group(in_device *in_dev, __be32 addr, gfp_t gfp);
void ip_mc_inc_group(in_device *in_dev, __be32 addr);
void __ip_mc_dec_group(in_device *in_dev, __be32 addr, gfp_t gfp);
[[nodiscard]] int igmp_group_sources_add(in_device *in_dev, const __be32 *pmca, u32 sfmode, int sfcount,
                                         const __be32 *psfsrc, int delta);
void igmp_group_sources_del(in_device *in_dev, const __be32 *pmca, u32 sfmode, int sfcount, const __be32 *psfsrc,
                            int delta);

// Interface life cycle, called by the interface records.
void igmp_device_init(in_device *in_dev);
void igmp_device_up(in_device *in_dev);
void igmp_device_down(in_device *in_dev);
void igmp_device_destroy(in_device *in_dev);
void igmp_device_unmap(in_device *in_dev);
void igmp_device_remap(in_device *in_dev);
extern notifier_entry igmp_notifier;

// Whether the interface takes a multicast packet for its groups; RCU reader.
int ip_mc_group_joined_for(in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
// ip_mc_group_joined_for's answer once the group's record im is found;
// under RCU.
int ip_mc_group_record_allows(igmp_group *im, __be32 src_addr, u8 proto);

// The interface's record of group mc_addr, or null; under RCU. Without
// one, ip_mc_group_joined_for answers 0 for every source and protocol:
// callers on the packet path look it up in line and ask
// ip_mc_group_record_allows of a record found.
inline igmp_group *ip_mc_group_find_rcu(const in_device *in_dev, __be32 mc_addr)
{
    igmp_group *im;
    igmp_group **mc_hash = rcu_dereference(in_dev->mc_hash);
    if (mc_hash) {
        for (im = rcu_dereference(mc_hash[igmp_mc_hash(mc_addr)]); im; im = rcu_dereference(im->next_hash))
            if (im->multiaddr == mc_addr)
                break;
    } else {
        for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
            if (im->multiaddr == mc_addr)
                break;
    }
    return im;
}

// Reports and timers.
void igmp_report_send(in_device *in_dev, igmp_group *pmc, int type);
void igmpv3_current_state_report(in_device *in_dev, igmp_group *pmc);
void igmp_group_timer_expire(wheel_timer *t);
void igmp_general_query_timer_expire(wheel_timer *t);
void igmp_change_timer_expire(wheel_timer *t);
void igmp_group_timer_start(igmp_group *im, int max_delay);
void igmp_group_timer_stop(igmp_group *im);
void igmpv3_deleted_records_clear(in_device *in_dev);
// Whether a source goes into a record of the type (gdel: group deleted,
// sdel: from the deleted-source list).
bool igmpv3_source_in_record(const igmp_group *pmc, int type, bool gdel, bool sdel, const igmp_source *psf);
// The querier versions in force on the interface, read fresh.
bool igmp_v1_mode(const in_device *in_dev);
bool igmp_v2_mode(const in_device *in_dev);

// Per-socket memberships.
struct ip_mc_request {
    __be32 imr_multiaddr;
    __be32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(ip_mc_request) == 12);

// While the list is live its RCU head's first word holds a summary of
// the sources: bit 0 set marks it valid, and each source sets the bit its
// address's low five bits name. A clear bit proves a source unlisted.
// Released, the word holds a pointer (bit 0 clear): readers still on the
// list then scan it whole.
struct ip_mc_source_list {
    u32 sl_max;
    u32 sl_count;
    union {
        rcu_callback_node rcu;
        u32 sl_summary;
    };
    __be32 sl_addr[1]; // sl_max entries
};
static_assert(sizeof(void *) == 4 || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the summary must share its word with a pointer's low bits");

struct ip_mc_membership {
    ip_mc_membership *next_rcu;
    ip_mc_request multi;
    u32 sfmode;
    ip_mc_source_list *sflist;
    rcu_callback_node rcu;
};
// Option memory is charged with these sizes: 32 bytes a membership, 16 plus
// 4 a place for a source list, on this 32-bit machine.
static_assert(sizeof(void *) != 4 || sizeof(ip_mc_membership) == 32);
static_assert(sizeof(void *) != 4 || offsetof(ip_mc_source_list, sl_addr) == 16);

// Source request of the source options: group, interface address, source.
struct ip_mc_source_request {
    __be32 imr_multiaddr;
    __be32 imr_interface;
    __be32 imr_sourceaddr;
};
static_assert(sizeof(ip_mc_source_request) == 12);

// Full-state filter record; imsf_slist holds imsf_numsrc entries.
struct ip_msfilter_record {
    __be32 imsf_multiaddr;
    __be32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
    __be32 imsf_slist[1];
};
inline constexpr unsigned int ip_msfilter_size(u32 count) { return 16 + 4 * count; }
constexpr unsigned int IP_MSFILTER_HDR = 16;

// Protocol-independent group filter record header (140 bytes on this ABI),
// followed by 128-byte socket-address storages.
constexpr unsigned int GROUP_FILTER_HDR = 140;
constexpr unsigned int GROUP_FILTER_SLIST_OFFSET = 140;
constexpr unsigned int SOCKADDR_STORAGE_SIZE = 128;
struct group_filter_record {
    u32 gf_interface;
    u8 gf_group[SOCKADDR_STORAGE_SIZE];
    u32 gf_fmode;
    u32 gf_numsrc;
};
static_assert(sizeof(group_filter_record) == GROUP_FILTER_HDR);

[[nodiscard]] in_device *ip_mc_device_find(net_namespace *net, ip_mc_request *imr);
[[nodiscard]] int ip_mc_join_group(sock *sk, ip_mc_request *imr);
[[nodiscard]] int ip_mc_join_group_mode(sock *sk, ip_mc_request *imr, u32 mode);
[[nodiscard]] int ip_mc_leave_group(sock *sk, ip_mc_request *imr);
[[nodiscard]] int ip_mc_socket_source_change(int add, u32 omode, sock *sk, const ip_mc_source_request *mreqs,
                                             int ifindex);
[[nodiscard]] int ip_mc_socket_filter_set(sock *sk, const ip_msfilter_record *msf, int ifindex);
[[nodiscard]] int ip_mc_socket_filter_get(sock *sk, ip_msfilter_record *msf, void __user *optval,
                                          int __user *optlen);
[[nodiscard]] int ip_mc_socket_group_filter_get(sock *sk, group_filter_record *gsf, void __user *optval,
                                                unsigned int ss_offset);
int ip_mc_source_filter_allows(sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif);
void ip_mc_socket_drop_all(sock *sk);
extern pernet_ops igmp_net_ops;
// The namespace's kernel socket that address autojoin uses.
sock *igmp_autojoin_socket(net_namespace *net);

// Receive.
int igmp_receive(skbuff *skb);
[[nodiscard]] int ip_mc_check_igmp(skbuff *skb);
u16 igmp_checksum_validate(skbuff *skb);
extern const net_protocol igmp_protocol;
// A time code of a query: a response code in tenths of a second or an
// interval code in seconds.
u32 igmpv3_time_code(u8 code);
