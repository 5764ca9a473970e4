// Neighbour tables: protocol address on a device -> link-layer address,
// resolution state and the packets waiting for it; proxy entries.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/seqlock.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include <morvu/skbuff.h>
#include <net/ethernet.h>
#include <net/netlink.h>
#include <morvu/netdevice.h>
#include <morvu/jiffies.h>

struct net_namespace;
struct net_device;
struct neigh_table;
struct neighbour;
struct proc_dir_entry;

// Values of a parameter set, by index.
enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_MCAST_REPROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_DATA_MAX,
};

struct neigh_parms {
    net_namespace *net;
    net_device *dev;
    list_head list;
    int (*neigh_setup)(neighbour *n);
    neigh_table *tbl;
    void *sysctl_table;
    int dead;
    refcount_t refcnt;
    rcu_callback_node rcu_head;
    int reachable_time; // ticks
    int data[NEIGH_VAR_DATA_MAX];
    unsigned long data_state; // which values were set for this set
};

#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])
inline void neigh_var_set(neigh_parms *p, int index, int val)
{
    p->data_state |= 1ul << index;
    p->data[index] = val;
}
#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)

struct neigh_statistics {
    unsigned long allocs;
    unsigned long destroys;
    unsigned long hash_grows;
    unsigned long res_failed;
    unsigned long lookups;
    unsigned long hits;
    unsigned long rcv_probes_mcast;
    unsigned long rcv_probes_ucast;
    unsigned long periodic_gc_runs;
    unsigned long forced_gc_runs;
    unsigned long unres_discards;
    unsigned long table_fulls;
};
#define NEIGH_CACHE_STAT_INC(tbl, field) ((tbl)->stats->field++)

// Resolution states.
constexpr u8 NUD_NONE = 0x00;
constexpr u8 NUD_INCOMPLETE = 0x01;
constexpr u8 NUD_REACHABLE = 0x02;
constexpr u8 NUD_STALE = 0x04;
constexpr u8 NUD_DELAY = 0x08;
constexpr u8 NUD_PROBE = 0x10;
constexpr u8 NUD_FAILED = 0x20;
constexpr u8 NUD_NOARP = 0x40;
constexpr u8 NUD_PERMANENT = 0x80;
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;

// Entry flags (shown as the message flags).
constexpr u8 NTF_USE = 0x01;
constexpr u8 NTF_PROXY = 0x08;
constexpr u8 NTF_EXT_LEARNED = 0x10;
constexpr u8 NTF_ROUTER = 0x80;
constexpr u8 NTF_SELF = 0x02;
constexpr u8 NTF_MASTER = 0x04;
// Bridge forwarding entries only.
constexpr u8 NTF_OFFLOADED = 0x20;
constexpr u8 NTF_STICKY = 0x40;

// The fixed header of neighbour messages (also the FDB's).
struct ndmsg {
    u8 ndm_family;
    u8 ndm_pad1;
    u16 ndm_pad2;
    s32 ndm_ifindex;
    u16 ndm_state;
    u8 ndm_flags;
    u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

// Neighbour message attributes.
enum {
    NDA_UNSPEC,
    NDA_DST,
    NDA_LLADDR,
    NDA_CACHEINFO,
    NDA_PROBES,
    NDA_VLAN,
    NDA_PORT,
    NDA_VNI,
    NDA_IFINDEX,
    NDA_MASTER,
    NDA_LINK_NETNSID,
    NDA_SRC_VNI,
    NDA_PROTOCOL,
    NDA_NH_ID,
    NDA_FDB_EXT_ATTRS,
    NDA_MAX = NDA_FDB_EXT_ATTRS,
};
// What neighbour requests, and FDB get and dump requests, are checked against.
extern const nla_policy nda_policy[NDA_MAX + 1];

// Update flags.
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x00000001;
constexpr u32 NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x00000002;
constexpr u32 NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x00000004;
constexpr u32 NEIGH_UPDATE_F_USE = 0x10000000;
constexpr u32 NEIGH_UPDATE_F_EXT_LEARNED = 0x20000000;
constexpr u32 NEIGH_UPDATE_F_ISROUTER = 0x40000000;
constexpr u32 NEIGH_UPDATE_F_ADMIN = 0x80000000;

constexpr int MAX_ADDR_BYTES = 32;

struct neigh_output_ops {
    int family;
    void (*solicit)(neighbour *n, skbuff *skb);
    void (*error_report)(neighbour *n, skbuff *skb);
    int (*output)(neighbour *n, skbuff *skb);
    int (*connected_output)(neighbour *n, skbuff *skb);
};

// A cached link header; the header ends on a 16-byte boundary.
constexpr unsigned int HH_DATA_AREA = 128;
inline unsigned int hh_data_align(unsigned int len) { return (len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1); }

struct neighbour {
    neighbour *next;
    neigh_table *tbl;
    neigh_parms *parms;
    u32 confirmed;
    u32 updated;
    spinlock_t lock;
    refcount_t refcnt;
    unsigned int arp_queue_len_bytes;
    skb_queue arp_queue;
    wheel_timer timer;
    u32 used;
    atomic_t probes;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;
    u8 protocol;
    seqcount_t ha_lock;
    alignas(8) unsigned char ha[MAX_ADDR_BYTES];
    header_cache_entry hh;
    int (*output)(neighbour *n, skbuff *skb);
    const neigh_output_ops *ops;
    list_head gc_list;
    rcu_callback_node rcu;
    net_device *dev;
    alignas(8) u8 primary_key[];
};

struct pneigh_record {
    pneigh_record *next;
    net_namespace *net;
    net_device *dev;
    u8 flags;
    u8 protocol;
    u8 key[];
};

struct neigh_hash_table {
    neighbour **hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd[4];
    rcu_callback_node rcu;
};

constexpr int PNEIGH_HASHMASK = 0xF;

struct neigh_table {
    int family;
    unsigned int entry_size;
    unsigned int key_len;
    u16 protocol; // network order
    u32 (*hash)(const void *pkey, const net_device *dev, const u32 *hash_rnd);
    bool (*key_eq)(const neighbour *n, const void *pkey);
    int (*constructor)(neighbour *n);
    int (*pconstructor)(pneigh_record *p);
    void (*pdestructor)(pneigh_record *p);
    void (*proxy_redo)(skbuff *skb);
    int (*is_multicast)(const void *pkey);
    bool (*allow_add)(const net_device *dev, netlink_ack_info *extack);
    const char *id;
    neigh_parms parms;
    list_head parms_list;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    u32 last_flush;
    delayed_work_item gc_work;
    wheel_timer proxy_timer;
    skb_queue proxy_queue;
    spinlock_t proxy_queue_lock;
    atomic_t entries;
    atomic_t gc_entries;
    list_head gc_list;
    spinlock_t lock;
    u32 last_rand;
    neigh_statistics *stats;
    neigh_hash_table *nht;
    pneigh_record **phash_buckets;
};

// Table indexes.
enum { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_DN_TABLE = 2, NEIGH_NR_TABLES, NEIGH_LINK_TABLE = NEIGH_NR_TABLES };

// The control block of a proxied packet.
struct neighbour_cb {
    u32 sched_next;
    unsigned int flags;
};
constexpr unsigned int LOCALLY_ENQUEUED = 0x1;
inline neighbour_cb *NEIGH_CB(skbuff *skb) { return reinterpret_cast<neighbour_cb *>(skb->control_block); }

inline void *neighbour_priv(const neighbour *n) { return const_cast<u8 *>(n->primary_key) + n->tbl->key_len; }
inline bool neigh_key_eq32(const neighbour *n, const void *pkey)
{
    // The entry's key read as the aligned word it is: a copy of the array
    // would go byte by byte.
    using word = u32 __attribute__((may_alias));
    u32 b;
    __builtin_memcpy(&b, pkey, 4);
    return *reinterpret_cast<const word *>(n->primary_key) == b;
}

// Tables.
neigh_table *neigh_table_get(int index);
extern neigh_table *neigh_tables[NEIGH_NR_TABLES];
// The same for a reader under RCU with an index in range, in line: what
// it reads through the table depends on the pointer, which orders it
// after the table's release store.
inline neigh_table *neigh_table_get_rcu(int index) { return rcu_dereference(neigh_tables[index]); }
void neigh_table_init(int index, neigh_table *tbl);
int neigh_table_clear(int index, neigh_table *tbl);
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
int neigh_rand_reach_time(int base);
inline neigh_parms *neigh_parms_clone(neigh_parms *p)
{
    refcount_inc(&p->refcnt);
    return p;
}
void neigh_parms_put(neigh_parms *p);

// Entries.
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *__neigh_lookup_noref(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref);
// The general creation: message flags and exemption from forced collection.
neighbour *___neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, u8 flags, bool exempt_from_gc,
                           bool want_ref);
inline neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}
void neigh_destroy(neighbour *n);
inline void neigh_release(neighbour *n)
{
    if (refcount_dec_and_test(&n->refcnt))
        neigh_destroy(n);
}
inline neighbour *neigh_clone(neighbour *n)
{
    if (n)
        refcount_inc(&n->refcnt);
    return n;
}
inline void neigh_hold(neighbour *n) { refcount_inc(&n->refcnt); }
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie);
// Table lock held by the caller.
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *));
int neigh_ifdown(neigh_table *tbl, net_device *dev);
int neigh_carrier_down(neigh_table *tbl, net_device *dev);
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
// Removes the entry when the hash chain holds its only reference; the
// table lock is held by the caller.
bool neigh_remove_one(neighbour *ndel, neigh_table *tbl);
int neigh_forced_gc(neigh_table *tbl);

// Resolution and output.
int __neigh_event_send(neighbour *n, skbuff *skb);
inline int neigh_event_send(neighbour *n, skbuff *skb)
{
    n->used = jiffies;
    if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(n, skb);
    return 0;
}
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
int __neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid,
                   netlink_ack_info *extack);
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev);
void __neigh_set_probe_once(neighbour *n);
int neigh_resolve_output(neighbour *n, skbuff *skb);
int neigh_connected_output(neighbour *n, skbuff *skb);
int neigh_direct_output(neighbour *n, skbuff *skb);
int neigh_blackhole_output(neighbour *n, skbuff *skb);
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb);
void neigh_app_ns(neighbour *n);
inline int neigh_output(neighbour *n, skbuff *skb) { return n->output(n, skb); }
inline void neigh_ha_snapshot(char *dst, const neighbour *n, const net_device *dev)
{
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&n->ha_lock);
        __builtin_memcpy(dst, n->ha, dev->addr_len);
    } while (read_seqcount_retry(&n->ha_lock, seq));
}
// Announcements: network event 1 and a routing message to the group.
void neigh_notify_change(neighbour *n, int type, u32 flags, u32 pid);

// Proxy entries.
pneigh_record *__pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *pkey, net_device *dev);
pneigh_record *pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *pkey, net_device *dev, int creat);
int pneigh_delete(neigh_table *tbl, net_namespace *net, const void *pkey, net_device *dev);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);

// Netlink messages (neighbour_netlink.cpp).
[[nodiscard]] int neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned int flags);
constexpr size_t NEIGH_NLMSG_SIZE = 136;
constexpr size_t PNEIGH_NLMSG_SIZE = 72;
void neigh_netlink_init();
// /proc/net/stat/<id> (neighbour_sysctl.cpp).
// The entry listings' iterator (/proc/net/arp): the private part of the
// reader, header token at position 0, then entries, then proxy entries.
constexpr unsigned int NEIGH_SEQ_NEIGH_ONLY = 0x1;
constexpr unsigned int NEIGH_SEQ_IS_PNEIGH = 0x2;
constexpr unsigned int NEIGH_SEQ_SKIP_NOARP = 0x4;
struct neigh_seq_state {
    net_namespace *net; // first, as every per-namespace reader's
    neigh_table *tbl;
    neigh_hash_table *nht;
    void *(*neigh_sub_iter)(neigh_seq_state *state, neighbour *n, loff_t *pos);
    unsigned int bucket;
    unsigned int flags;
};
struct seq_file;
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(seq_file *seq, void *v);
[[nodiscard]] int neigh_stat_proc_create(neigh_table *tbl);
void neigh_stat_proc_remove(neigh_table *tbl);
// Parameter files of a set; handler (or none) serves the time files.
struct sysctl_entry;
using neigh_sysctl_handler = int (*)(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int neigh_sysctl_register(net_device *dev, neigh_parms *p, neigh_sysctl_handler handler);
void neigh_sysctl_unregister(neigh_parms *p);
int neigh_proc_dointvec(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
