// Network name spaces: one separate instance of the networking stack each,
// with the per-name-space operations of every network subsystem, the two
// reference counts, deferred cleanup, peer ids and the cookie.
#pragma once
#include <morvu/refcount.h>
#include <morvu/mount.h>
#include <morvu/list.h>
#include <morvu/llist.h>
#include <morvu/idr.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>
#include <morvu/atomic64.h>
#include <morvu/uidgid.h>
#include <morvu/gfp.h>
#include <morvu/sysctl.h>
#include <morvu/notifier.h>
#include <net/netns_netfilter.h>

struct proc_dir_entry;
struct user_namespace;
struct ucount_entry;
struct bpf_prog;
struct key_domain_tag;
struct sock;

// Slot 0 the length, slots 1-2 the RCU head freeing a replaced array,
// slots 3 and up the private areas by slot id.
union net_private_array {
    struct {
        unsigned int len;
    } s;
    void *head[3];
};
constexpr unsigned int NET_PRIVATE_FIRST = 3;
// Every slot of the array, whatever its length.
inline void **net_private_slots(net_private_array *a) { return reinterpret_cast<void **>(a); }

struct net_namespace {
    refcount_t passive; // keeps the record's memory
    refcount_t count;   // users of the live name space; taken only while not zero
    u32 dev_base_seq;
    list_head list;
    list_head exit_list;
    llist_link cleanup_list;
    user_namespace *user_ns;
    ucount_entry *ucounts;
    idr netns_ids;
    ns_identity ns;
    u32 hash_mix;
    int somaxconn;
    int sysctl_tcp_timestamps; // TCP's setting; keyed timestamp offsets only when 1
    sleep_mutex ra_mutex;
    net_private_array *gen;
    atomic64_t cookie;
    spinlock_t nsid_lock;
    sysctl_set sysctls;                // this name space's view of /proc/sys/net
    sysctl_table_header *core_hdr;     // its "net/core" table
    proc_dir_entry *proc_net;
    proc_dir_entry *proc_net_stat;
    bpf_prog *flow_dissector_prog; // replaces the built-in flow dissector
    key_domain_tag *key_domain;    // tags the keys scoped to this name space
    int unix_max_dgram_qlen;           // receive-queue limit of new local sockets
    sysctl_table_header *unix_ctl;     // its "net/unix" table
    // Network devices: the list in registration order, the name and index
    // hashes, the last index handed out, the devices whose unregistration
    // has not completed and the name space's device-event chain.
    list_head dev_base_head;
    hlist_head *dev_name_head;
    hlist_head *dev_index_head;
    int ifindex;
    int dev_unreg_count;
    raw_notifier_head netdev_chain;
    sock *rtnl; // routing netlink's kernel socket
    struct uevent_socket_entry *uevent_sock; // its uevent socket
    struct net_device *loopback_dev; // "lo", index 1
    netfilter_ns_state nf;
};

extern net_namespace init_net;
extern list_head net_namespace_list;
extern rw_sem net_rwsem;
extern rw_sem pernet_ops_rwsem;

// Every callback may be absent. A record wanting a private area names a
// slot-id word and a size.
struct pernet_ops {
    list_head list = {nullptr, nullptr};
    int (*init)(net_namespace *ns) = nullptr;
    void (*pre_exit)(net_namespace *ns) = nullptr;
    void (*exit)(net_namespace *ns) = nullptr;
    void (*exit_batch)(list_head *net_exit_list) = nullptr;
    unsigned int *id = nullptr;
    size_t size = 0;
};

// Subsystem records run before device records on creation and after them
// on teardown.
[[nodiscard]] int register_pernet_subsys(pernet_ops *ops);
void unregister_pernet_subsys(pernet_ops *ops);
[[nodiscard]] int register_pernet_device(pernet_ops *ops);
void unregister_pernet_device(pernet_ops *ops);
void net_ns_barrier();

net_namespace *net_namespace_copy(unsigned long flags, user_namespace *user_ns, net_namespace *old);
void __put_net(net_namespace *ns);
void net_passive_put(net_namespace *ns);
void net_namespace_drop(net_namespace *ns);
u64 net_namespace_cookie(net_namespace *ns);

inline net_namespace *get_net(net_namespace *ns)
{
    refcount_inc(&ns->count);
    return ns;
}
// A counted reference while the name space is alive, else null.
inline net_namespace *maybe_get_net(net_namespace *ns)
{
    return refcount_inc_not_zero(&ns->count) ? ns : nullptr;
}
inline void put_net(net_namespace *ns)
{
    if (refcount_dec_and_test(&ns->count))
        __put_net(ns);
}
inline bool net_eq(const net_namespace *a, const net_namespace *b) { return a == b; }
inline bool check_net(const net_namespace *ns) { return refcount_read(&ns->count) != 0; }

inline void *net_generic(const net_namespace *ns, unsigned int id) { return net_private_slots(ns->gen)[id]; }

net_namespace *get_net_ns(ns_identity *ns);
net_namespace *get_net_ns_by_pid(int pid);
net_namespace *get_net_ns_by_fd(int fd);
void net_ns_get_ownership(const net_namespace *ns, kuid_t *uid, kgid_t *gid);

// Peer ids; -1 when none is assigned.
constexpr int NETNSA_NSID_NOT_ASSIGNED = -1;
int peernet2id(net_namespace *ns, net_namespace *peer);
bool peernet_id_exists(net_namespace *ns, net_namespace *peer);
int peernet2id_alloc(net_namespace *ns, net_namespace *peer, gfp_t gfp);
net_namespace *get_net_ns_by_nsid(net_namespace *ns, int id);

// /proc/sys/net per name space.
sysctl_table_header *register_net_sysctl(net_namespace *ns, const char *path, const sysctl_entry *table);
void unregister_net_sysctl_table(sysctl_table_header *header);
[[nodiscard]] int net_sysctl_init();
[[nodiscard]] int net_core_sysctl_init();

// Start-up.
void net_defaults_init();
void net_namespace_init();

// Slot bookkeeping seen by tests.
extern unsigned int pernet_slot_count;
struct workqueue;
extern workqueue *netns_wq;

