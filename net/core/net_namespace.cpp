// Network name spaces: the registry of per-name-space operations and the
// order their callbacks run in, creation, deferred batched cleanup on the
// "netns" workqueue, the name-space files, peer ids and the cookie.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/key.h>
#include <morvu/nsfs.h>
#include <morvu/nsproxy.h>
#include <morvu/panic.h>
#include <morvu/pid.h>
#include <morvu/proc_fs.h>
#include <morvu/proc_ns.h>
#include <morvu/random.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/fs.h>

// Runs registered callback records over network name spaces to build them and tear them down, and
// hands out the ids by which one name space refers to another. setup_net walks pernet_list
// forwards; failure and cleanup walk it backwards through pre_exit, an RCU grace period, exit and
// the freeing of private areas. Two counts govern a name space: once count is gone __put_net
// queues it for net_cleanup_worker, and once passive is gone net_free releases its memory. Setup
// and cleanup hold pernet_ops_rwsem at least for reading and registry changes hold it for writing,
// so the record list stays still during a walk.
constexpr int CAP_SYS_ADMIN_NR = 21;

// From the entry before pos back to the head.
#define list_for_each_entry_continue_reverse(pos, head, member)                    \
    for (pos = list_entry((pos)->member.prev, __typeof__(*(pos)), member);          \
         &(pos)->member != (head); pos = list_entry((pos)->member.prev, __typeof__(*(pos)), member))

LIST_HEAD(net_namespace_list);
// Taken for writing around insertions into and removals from net_namespace_list. Where both locks
// are needed, pernet_ops_rwsem is taken first.
DECLARE_RWSEM(net_rwsem);
DECLARE_RWSEM(pernet_ops_rwsem);

static LIST_HEAD(pernet_list);
// Marks where device records begin. Subsystems are inserted before it and devices at the tail, so
// registering subsystem A, device D, then subsystem B gives A, B, D. Teardown runs in reverse, so
// devices go before the subsystems they may depend on.
static list_head *first_device = &pernet_list;
static DEFINE_IDA(pernet_ids);
// Length given to new private-area arrays. Registration raises it and nothing lowers it, so arrays
// already allocated may be shorter than this; net_assign_generic replaces them on demand.
unsigned int pernet_slot_count = 13;

static kmem_cache *net_cachep;
workqueue *netns_wq;
// Dead name spaces linked through cleanup_list, pushed by __put_net and taken as one batch by
// net_cleanup_worker.
static llist cleanup_queue;

static constinit key_domain_tag init_net_key_domain = {REFCOUNT_INIT(1), false};

// These values hold until setup_net fills in the live ones. gen stays null until
// net_namespace_init allocates the array, which must happen before a record with a private area is
// applied, because net_assign_generic reads its length.
constinit net_namespace init_net = {
    .passive = REFCOUNT_INIT(1),
    .count = REFCOUNT_INIT(1),
    .dev_base_seq = 0,
    .list = {nullptr, nullptr},
    .exit_list = {nullptr, nullptr},
    .cleanup_list = {nullptr},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .netns_ids = IDR_INIT_BASE(init_net.netns_ids, 0),
    .ns = {0, &net_ns_file_ops, 0},
    .hash_mix = 0,
    .somaxconn = 0,
    .sysctl_tcp_timestamps = 0,
    .ra_mutex = SLEEP_MUTEX_INITIALIZER(init_net.ra_mutex),
    .gen = nullptr,
    .cookie = {0},
    .nsid_lock = {0},
    .sysctls = {},
    .core_hdr = nullptr,
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .flow_dissector_prog = nullptr,
    .key_domain = &init_net_key_domain,
    .unix_max_dgram_qlen = 0,
    .unix_ctl = nullptr,
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_name_head = nullptr,
    .dev_index_head = nullptr,
    .ifindex = 0,
    .dev_unreg_count = 0,
    .netdev_chain = {nullptr},
    .rtnl = nullptr,
    .uevent_sock = nullptr,
    .loopback_dev = nullptr,
    .nf = {},
};

// Private-area arrays.

static net_private_array *net_alloc_generic()
{
    // Read once, so that the allocated size and the recorded length agree: net_namespace_copy
    // calls this before it holds pernet_ops_rwsem, and a registration may raise the count
    // meanwhile.
    unsigned int n = pernet_slot_count;
    auto *ng = static_cast<net_private_array *>(kzalloc(n * sizeof(void *), GFP_KERNEL));
    if (ng)
        ng->s.len = n;
    return ng;
}

// The callback head lies in slot 1 of the array, so stepping back by one pointer gives the start
// of the allocation, which is what kfree needs.
static void net_generic_free_rcu(rcu_callback_node *head)
{
    kfree(reinterpret_cast<void **>(head) - 1);
}

// Stores a private area in its slot and swaps in a longer array if the slot lies beyond the
// present one. With a length of 13, id 12 is stored in place, while id 13 fails the test 13 > 13
// and needs a new array.
static int net_assign_generic(net_namespace *ns, unsigned int id, void *data)
{
    // Lower slots hold the array's length and the space for its RCU head, so an id down there
    // would corrupt the array itself.
    BUG_ON(id < NET_PRIVATE_FIRST);
    net_private_array *old = ns->gen;
    if (old->s.len > id) {
        net_private_slots(old)[id] = data;
        return 0;
    }
    // The new array is long enough for id because register_pernet_operations raises
    // pernet_slot_count before it calls ops_init; id is not checked again here.
    net_private_array *ng = net_alloc_generic();
    if (!ng)
        return -ENOMEM;
    // Slots 1 and 2 are the old array's RCU head: only the areas move.
    memcpy(net_private_slots(ng) + NET_PRIVATE_FIRST, net_private_slots(old) + NET_PRIVATE_FIRST,
           (old->s.len - NET_PRIVATE_FIRST) * sizeof(void *));
    net_private_slots(ng)[id] = data;
    // Publish only after the old areas and the new one are in place, so a reader under RCU finds
    // either the complete old array or the complete new one. The old array is freed after a grace
    // period, since such readers may still hold it.
    rcu_assign_pointer(ns->gen, ng);
    static_assert(sizeof(rcu_callback_node) <= 2 * sizeof(void *));
    call_rcu(reinterpret_cast<rcu_callback_node *>(net_private_slots(old) + 1), net_generic_free_rcu);
    return 0;
}

// A record may ask for an id without a size. It then gets a number but no allocation, and its slot
// is neither filled nor freed here.
static bool ops_has_area(const pernet_ops *ops) { return ops->id && ops->size; }

// Applies one record to one name space and leaves nothing of that record behind on failure.
// Callers rely on this: they undo the records or name spaces before the failing one and skip the
// failing one.
static int ops_init(const pernet_ops *ops, net_namespace *ns)
{
    void *data = nullptr;
    if (ops_has_area(ops)) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        // The area is attached before init runs, so the callback can already look it up by id. If
        // attaching fails, no slot refers to the area and freeing it is enough.
        int err = net_assign_generic(ns, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    if (ops->init) {
        int err = ops->init(ns);
        if (err) {
            if (ops_has_area(ops)) {
                // Clear the slot before freeing, so that it never points at freed memory. An array
                // that grew for this record stays in use.
                net_private_slots(ns->gen)[*ops->id] = nullptr;
                kfree(data);
            }
            return err;
        }
    }
    return 0;
}

// First teardown stage. Callers follow it with synchronize_rcu, so readers that were running
// during pre_exit are finished before ops_exit_list starts.
static void ops_pre_exit_list(const pernet_ops *ops, list_head *net_exit_list)
{
    if (!ops->pre_exit)
        return;
    net_namespace *ns;
    list_for_each_entry(ns, net_exit_list, exit_list)
        ops->pre_exit(ns);
}

// Second teardown stage: exit is called for one name space after another, then exit_batch once
// with the whole list. A record may supply either, both or neither.
static void ops_exit_list(const pernet_ops *ops, list_head *net_exit_list)
{
    if (ops->exit) {
        net_namespace *ns;
        list_for_each_entry(ns, net_exit_list, exit_list) {
            ops->exit(ns);
            cond_resched();
        }
    }
    if (ops->exit_batch)
        ops->exit_batch(net_exit_list);
}

// Last stage, run after the exit callbacks because they may still use their private area. A slot
// that is already null is harmless, as kfree accepts null.
static void ops_free_list(const pernet_ops *ops, list_head *net_exit_list)
{
    if (!ops_has_area(ops))
        return;
    net_namespace *ns;
    list_for_each_entry(ns, net_exit_list, exit_list) {
        kfree(net_private_slots(ns->gen)[*ops->id]);
        net_private_slots(ns->gen)[*ops->id] = nullptr;
    }
}

// Setup with pernet_ops_rwsem held; on failure the records before the
// failing one are undone in reverse, the failing one undid itself.
static int setup_net(net_namespace *ns, user_namespace *user_ns)
{
    // The count starts at one, which is the reference the creator receives. The passive count is a
    // separate one that keeps the memory itself alive.
    refcount_set(&ns->count, 1);
    refcount_set(&ns->passive, 1);
    ns->hash_mix = get_random_u32();
    ns->dev_base_seq = 1;
    ns->user_ns = user_ns;
    idr_init(&ns->netns_ids);
    spin_lock_init(&ns->nsid_lock);
    __mutex_init(&ns->ra_mutex, "&net->ipv4.ra_mutex");

    const pernet_ops *ops;
    int err = 0;
    list_for_each_entry(ops, &pernet_list, list) {
        err = ops_init(ops, ns);
        if (err)
            break;
    }
    // The name space joins the global list only after every record has succeeded, so walkers of
    // that list do not meet a half-built one.
    if (!err) {
        down_write(&net_rwsem);
        // Readers cannot be preempted inside a walk: a plain insertion is safe.
        list_add_tail(&ns->list, &net_namespace_list);
        up_write(&net_rwsem);
        return 0;
    }

    // A list of one lets the failure path use the same helpers as batched cleanup.
    LIST_HEAD(net_exit_list);
    list_add(&ns->exit_list, &net_exit_list);
    // Each backward pass moves the cursor, so the failing record is remembered and restored before
    // the next pass. If records A, B and C are registered and C fails, each pass visits B, then A;
    // if A fails, the passes visit nothing.
    const pernet_ops *failed = ops;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_pre_exit_list(ops, &net_exit_list);
    synchronize_rcu();
    ops = failed;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_exit_list(ops, &net_exit_list);
    ops = failed;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list)
        ops_free_list(ops, &net_exit_list);
    // Wait for RCU callbacks already queued, by the exit handlers for instance, because the caller
    // goes on to drop the name space they may refer to.
    rcu_barrier();
    return err;
}

static void net_free(net_namespace *ns)
{
    kfree(ns->gen);
    kmem_cache_free(net_cachep, ns);
}

// Drops a reference to the memory only. The name space may have been torn down long before, while
// a holder still keeps the structure readable.
void net_passive_put(net_namespace *ns)
{
    if (refcount_dec_and_test(&ns->passive))
        net_free(ns);
}

void net_namespace_drop(net_namespace *ns)
{
    if (ns)
        net_passive_put(ns);
}

// Without CLONE_NEWNET the caller shares old and gets another reference to it. Otherwise the
// result is a new name space with one reference or an error pointer, never null.
net_namespace *net_namespace_copy(unsigned long flags, user_namespace *user_ns, net_namespace *old)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old);

    // Charge the user's limit before allocating. Every later failure has to give the charge back;
    // on success ns->ucounts keeps it until net_cleanup_worker returns it.
    ucount_entry *uc = ucount_charge(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
    if (!uc)
        return ERR_PTR<net_namespace>(-ENOSPC);

    net_private_array *ng = net_alloc_generic();
    auto *tag = static_cast<key_domain_tag *>(kzalloc(sizeof(key_domain_tag), GFP_KERNEL));
    // The structure is allocated only if both smaller allocations worked, so one test covers all
    // three and the failure path can free whichever exist.
    auto *ns = ng && tag ? static_cast<net_namespace *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL)) : nullptr;
    if (!ns) {
        kfree(tag);
        kfree(ng);
        ucount_uncharge(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net_namespace>(-ENOMEM);
    }
    ns->gen = ng;
    refcount_set(&tag->usage, 1);
    ns->key_domain = tag;
    // Set here as well as in setup_net, because a killed wait for the lock skips setup_net and the
    // failure path still drops this count.
    refcount_set(&ns->passive, 1);
    ns->ucounts = uc;
    get_user_ns(user_ns);

    // Waiting can be broken off by a fatal signal. The lock is then not held, which is why the
    // unlock sits inside the success branch.
    int err = down_read_killable(&pernet_ops_rwsem);
    if (!err) {
        err = setup_net(ns, user_ns);
        up_read(&pernet_ops_rwsem);
    }
    if (err) {
        // The tag goes before net_passive_put, which frees ns and its array. uc is a local copy,
        // so it can still be uncharged after that.
        key_domain_tag_put(ns->key_domain);
        put_user_ns(user_ns);
        net_passive_put(ns);
        ucount_uncharge(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net_namespace>(err);
    }
    return ns;
}

// Peer ids.

static int net_peer_match(int id, void *peer, void *data)
{
    // A walk stops at the first non-zero result, so id 0 comes back as -1.
    return peer == data ? (id ? id : -1) : 0;
}

// With the id lock held or under RCU.
static int __peernet2id(const net_namespace *ns, net_namespace *peer)
{
    // The walk returns 0 when nothing matches, so a match on id 0 needs its own signal. A peer
    // stored under 7 yields 7, one stored under 0 yields -1 and is turned back into 0, and no
    // match yields NETNSA_NSID_NOT_ASSIGNED.
    int id = idr_for_each(&ns->netns_ids, net_peer_match, peer);
    if (id == -1)
        return 0;
    return id > 0 ? id : NETNSA_NSID_NOT_ASSIGNED;
}

// Looks up without assigning. The id can be removed as soon as the lock is released, so the result
// is a snapshot.
int peernet2id(net_namespace *ns, net_namespace *peer)
{
    local_bh_disable();
    spin_lock(&ns->nsid_lock);
    int id = __peernet2id(ns, peer);
    spin_unlock(&ns->nsid_lock);
    local_bh_enable();
    return id;
}

bool peernet_id_exists(net_namespace *ns, net_namespace *peer)
{
    return peernet2id(ns, peer) >= 0;
}

// Namespace-id messages: the netlink header, a 4-byte family header of
// family 0, then attribute 1 (the id) and, when asked, 5 (the current id).
enum {
    NETNSA_NSID = 1,
    NETNSA_PID = 2,
    NETNSA_FD = 3,
    NETNSA_TARGET_NSID = 4,
    NETNSA_CURRENT_NSID = 5,
    NETNSA_MAX = NETNSA_CURRENT_NSID,
};
constexpr int RTGENMSG_LEN = 4;
// Room for the largest message: 16 bytes of netlink header, 4 of family header and two attributes
// of 8 bytes each (4 header, 4 value), 36 in all. Without the current id a message takes 28.
constexpr unsigned int NSID_MSG_SIZE = NLMSG_HDRLEN + RTGENMSG_LEN + 8 + 8;

// Indexed by attribute number, so the entries must keep the order of the enum above.
static const nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    {},
    {NLA_TYPE_S32, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_U32, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_U32, NLA_CHECK_NONE, 0, {}},
    {NLA_TYPE_S32, NLA_CHECK_NONE, 0, {}},
    {},
};

// Values for one message. ref_nsid is read only when add_ref is set, and a dump reuses one
// instance, changing only the ids between messages.
struct net_nsid_fill_args {
    u32 portid;
    u32 seq;
    int flags;
    int cmd;
    int nsid;
    bool add_ref;
    int ref_nsid;
};

// Appends one complete message or nothing. Dumps put several messages in one buffer, so a message
// that does not fit must not leave a fragment behind the earlier ones.
static int net_nsid_fill(skbuff *skb, const net_nsid_fill_args *args)
{
    unsigned int mark = skb->len;
    if (skb_tailroom(skb) < (unsigned int)(NLMSG_HDRLEN + RTGENMSG_LEN))
        return -EMSGSIZE;
    nlmsghdr *nlh = __nlmsg_put(skb, args->portid, args->seq, args->cmd, RTGENMSG_LEN, args->flags);
    static_cast<u8 *>(nlmsg_data(nlh))[0] = 0;
    if (nla_put(skb, NETNSA_NSID, 4, &args->nsid) ||
        (args->add_ref && nla_put(skb, NETNSA_CURRENT_NSID, 4, &args->ref_nsid))) {
        skb_trim(skb, mark);
        return -EMSGSIZE;
    }
    // The length is set last because the attributes were added after the header was written.
    // Subtracting mark leaves out earlier messages in the same buffer.
    nlh->nlmsg_len = skb->len - mark;
    return 0;
}

// Tells listeners about a new or removed id. There is no error result: if the message cannot be
// built, the error is recorded for the group's listeners instead. nlh is null when no request
// caused the change, and the sequence number is then 0.
static void nsid_notify(net_namespace *ns, int cmd, int id, u32 portid, const nlmsghdr *nlh, gfp_t gfp)
{
    net_nsid_fill_args args = {portid, nlh ? nlh->nlmsg_seq : 0, 0, cmd, id, false, 0};
    skbuff *msg = alloc_skb(NSID_MSG_SIZE, gfp);
    int err = -ENOMEM;
    if (msg) {
        err = net_nsid_fill(msg, &args);
        if (!err) {
            rtnl_notify(msg, ns, portid, RTNLGRP_NSID, nlh, gfp);
            return;
        }
        kfree_skb(msg);
    }
    rtnl_set_sk_err(ns, RTNLGRP_NSID, err);
}

// Returns the existing id or assigns the lowest free one. Lookup and insertion share one hold of
// nsid_lock, otherwise two callers could give the same peer two ids.
int peernet2id_alloc(net_namespace *ns, net_namespace *peer, gfp_t gfp)
{
    if (!check_net(ns))
        return NETNSA_NSID_NOT_ASSIGNED;
    local_bh_disable();
    spin_lock(&ns->nsid_lock);
    int id = __peernet2id(ns, peer);
    if (id >= 0) {
        spin_unlock(&ns->nsid_lock);
        local_bh_enable();
        return id;
    }
    // A dying peer is never hashed back after its cleanup removed it.
    if (!maybe_get_net(peer)) {
        spin_unlock(&ns->nsid_lock);
        local_bh_enable();
        return NETNSA_NSID_NOT_ASSIGNED;
    }
    // The reference just taken keeps peer's cleanup from starting before the entry exists; if
    // put_net below drops the last one, unhash_nsid will find the entry and remove it. GFP_ATOMIC
    // is needed because a spinlock is held.
    id = idr_alloc(&ns->netns_ids, peer, 0, 0, GFP_ATOMIC);
    spin_unlock(&ns->nsid_lock);
    local_bh_enable();
    put_net(peer);
    if (id < 0)
        return NETNSA_NSID_NOT_ASSIGNED;
    // Sent after the lock is released, since gfp may allow sleeping.
    nsid_notify(ns, RTM_NEWNSID, id, 0, nullptr, gfp);
    return id;
}

// Returns the peer with a reference, or null if the id is negative, unknown or belongs to a name
// space whose count is already zero. RCU keeps the structure readable between the lookup and
// maybe_get_net.
net_namespace *get_net_ns_by_nsid(net_namespace *ns, int id)
{
    if (id < 0)
        return nullptr;
    rcu_read_lock();
    auto *peer = static_cast<net_namespace *>(idr_find(&ns->netns_ids, (unsigned long)id));
    if (peer)
        peer = maybe_get_net(peer);
    rcu_read_unlock();
    return peer;
}


// Namespace-id requests.

static const netlink_attribute *nsid_attrs(const nlmsghdr *nlh, int *len)
{
    // Attributes start behind the family header padded to 4 bytes.
    int off = NLMSG_HDRLEN + nlmsg_align(RTGENMSG_LEN);
    *len = (int)nlh->nlmsg_len > off ? (int)nlh->nlmsg_len - off : 0;
    // With a 16-byte netlink header the attributes begin at byte 20. A 28-byte message leaves 8
    // bytes to parse; one of 17 to 20 bytes leaves 0, so the parser is not given a negative
    // length.
    return reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const u8 *>(nlh) + off);
}

static net_namespace *nsid_peer(const netlink_attribute **tb, const netlink_attribute **bad, bool by_id,
                                net_namespace *ns)
{
    // A process id wins over a descriptor, and a descriptor over an id. bad tells the outcomes
    // apart: null means no reference was supplied, otherwise it names the attribute used, and the
    // result is a held peer or an error pointer.
    if (tb[NETNSA_PID]) {
        *bad = tb[NETNSA_PID];
        return get_net_ns_by_pid((int)nla_get_u32(tb[NETNSA_PID]));
    }
    if (tb[NETNSA_FD]) {
        *bad = tb[NETNSA_FD];
        return get_net_ns_by_fd((int)nla_get_u32(tb[NETNSA_FD]));
    }
    if (by_id && tb[NETNSA_NSID]) {
        *bad = tb[NETNSA_NSID];
        net_namespace *peer = get_net_ns_by_nsid(ns, nla_get_s32(tb[NETNSA_NSID]));
        return peer ?: ERR_PTR<net_namespace>(-ENOENT);
    }
    *bad = nullptr;
    return nullptr;
}

// Assigns an id to the peer named by process id or descriptor. The id attribute is mandatory; a
// negative value asks for any free id.
static int net_nsid_new_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *ns = sock_net(skb->sk);
    if (nlh->nlmsg_len <= (u32)NLMSG_HDRLEN) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    // Assigning ids changes what every peer is told: an administrator's
    // request only.
    if (!ns_capable(ns->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    const netlink_attribute *tb[NETNSA_MAX + 1] = {};
    int len;
    const netlink_attribute *head = nsid_attrs(nlh, &len);
    int err = nla_parse_deprecated(tb, NETNSA_MAX, head, len, rtnl_net_policy, ack);
    if (err < 0)
        return err;
    if (!tb[NETNSA_NSID]) {
        ack->msg = "nsid is missing";
        return -EINVAL;
    }
    int nsid = nla_get_s32(tb[NETNSA_NSID]);
    const netlink_attribute *bad;
    // by_id is false because here NETNSA_NSID is the id to assign and does not name the peer.
    net_namespace *peer = nsid_peer(tb, &bad, false, ns);
    if (!bad) {
        ack->msg = "Peer netns reference is missing";
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        ack->bad_attr = bad;
        ack->msg = "Peer netns reference is invalid";
        return (int)PTR_ERR(peer);
    }

    local_bh_disable();
    spin_lock(&ns->nsid_lock);
    // A peer has at most one id in a name space, so a second request fails even if it asks for the
    // same number.
    if (__peernet2id(ns, peer) >= 0) {
        spin_unlock(&ns->nsid_lock);
        local_bh_enable();
        ack->bad_attr = bad;
        ack->msg = "Peer netns already has a nsid assigned";
        put_net(peer);
        return -EEXIST;
    }
    // A requested 5 searches the range from 5 up to but not including 6, so the call gives exactly
    // that id or -ENOSPC. A negative request takes the lowest free id.
    err = nsid >= 0 ? idr_alloc(&ns->netns_ids, peer, nsid, nsid + 1, GFP_ATOMIC)
                    : idr_alloc(&ns->netns_ids, peer, 0, 0, GFP_ATOMIC);
    spin_unlock(&ns->nsid_lock);
    local_bh_enable();
    if (err >= 0) {
        nsid_notify(ns, RTM_NEWNSID, err, netlink_cb(skb)->portid, nlh, GFP_KERNEL);
        err = 0;
    } else if (err == -ENOSPC && nsid >= 0) {
        // With a one-id range, a full range means the id is taken, so the caller is told it exists
        // rather than that space ran out.
        err = -EEXIST;
        ack->bad_attr = tb[NETNSA_NSID];
        ack->msg = "The specified nsid is already used";
    }
    put_net(peer);
    return err;
}

// Answers which id a peer has, without assigning one. A peer without an id is not an error: the
// reply carries NETNSA_NSID_NOT_ASSIGNED as its value.
static int net_nsid_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *ns = sock_net(skb->sk);
    if (nlh->nlmsg_len <= (u32)NLMSG_HDRLEN) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    const netlink_attribute *tb[NETNSA_MAX + 1] = {};
    int len;
    const netlink_attribute *head = nsid_attrs(nlh, &len);
    bool strict = netlink_strict_get_check(skb);
    // Strict: trailing bytes and unknown types are errors; a known but
    // unsupported attribute gets its own message below.
    int err = __nla_parse(tb, NETNSA_MAX, head, len, rtnl_net_policy, strict ? NLV_TRAILING | NLV_MAXTYPE : 0, ack);
    if (err < 0)
        return err;
    if (strict && tb[NETNSA_CURRENT_NSID]) {
        ack->bad_attr = tb[NETNSA_CURRENT_NSID];
        ack->msg = "Unsupported attribute in peer netns getid request";
        return -EINVAL;
    }
    const netlink_attribute *bad;
    net_namespace *peer = nsid_peer(tb, &bad, true, ns);
    if (!bad) {
        ack->msg = "Peer netns reference is missing";
        return -EINVAL;
    }
    if (IS_ERR(peer)) {
        ack->bad_attr = bad;
        ack->msg = "Peer netns reference is invalid";
        return (int)PTR_ERR(peer);
    }

    net_nsid_fill_args args = {netlink_cb(skb)->portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, 0, false, 0};
    net_namespace *target = nullptr;
    if (tb[NETNSA_TARGET_NSID]) {
        target = rtnl_get_net_ns_capable(skb->sk, nla_get_s32(tb[NETNSA_TARGET_NSID]));
        if (IS_ERR(target)) {
            ack->bad_attr = tb[NETNSA_TARGET_NSID];
            ack->msg = "Target netns reference is invalid";
            put_net(peer);
            return (int)PTR_ERR(target);
        }
        // With a target, the reply holds two views of the peer: its id in the target, and as the
        // current id the one in the requester's own name space.
        args.add_ref = true;
        args.ref_nsid = peernet2id(ns, peer);
    }
    args.nsid = peernet2id(target ? target : ns, peer);
    skbuff *msg = alloc_skb(NSID_MSG_SIZE, GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
    } else if (net_nsid_fill(msg, &args)) {
        kfree_skb(msg);
        err = -EMSGSIZE;
    } else {
        err = rtnl_unicast(msg, ns, netlink_cb(skb)->portid);
    }
    // target and peer are both held by now, and the success and failure branches above meet here
    // so that both are released.
    if (target)
        put_net(target);
    put_net(peer);
    return err;
}

// State carried through one round of a dump: tgt owns the table being listed, and ref is where the
// current ids are looked up.
struct nsid_dump_state {
    net_namespace *tgt;
    net_namespace *ref;
    skbuff *skb;
    net_nsid_fill_args fill;
    // idx counts entries passed in this round and s_idx is the number handled in earlier rounds.
    // Both are positions in the walk, not ids.
    int idx;
    int s_idx;
};

// If three entries fit and the fourth does not, idx stops at 3. The next round starts with s_idx
// 3, skips positions 0 to 2 and begins with the entry that failed.
static int net_nsid_dump_one(int id, void *peer, void *data)
{
    auto *st = static_cast<nsid_dump_state *>(data);
    if (st->idx >= st->s_idx) {
        st->fill.nsid = id;
        // No id lock is taken for this lookup; the RCU section opened by net_nsid_dump_request
        // covers it.
        if (st->fill.add_ref)
            st->fill.ref_nsid = __peernet2id(st->ref, static_cast<net_namespace *>(peer));
        if (net_nsid_fill(st->skb, &st->fill) < 0)
            return -EMSGSIZE; // a full buffer ends the walk
    }
    st->idx++;
    return 0;
}

// Lists the ids of the requester's name space, or of a target named in a strict request.
// cb->args[0] carries the position from one round to the next.
static int net_nsid_dump_request(skbuff *skb, netlink_callback *cb)
{
    net_namespace *ns = sock_net(skb->sk);
    nsid_dump_state st = {ns, ns, skb,
                          {netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, 0, false, 0},
                          0, (int)cb->args[0]};
    // Records that st.tgt was replaced by a name space holding a reference of its own. Without a
    // target, st.tgt is the socket's name space and must not be put here.
    bool took = false;
    if (cb->strict_check) {
        if (cb->nlh->nlmsg_len <= (u32)NLMSG_HDRLEN) {
            cb->extack->msg = "Invalid header length";
            return -EINVAL;
        }
        const netlink_attribute *tb[NETNSA_MAX + 1] = {};
        int len;
        const netlink_attribute *head = nsid_attrs(cb->nlh, &len);
        int err = __nla_parse(tb, NETNSA_MAX, head, len, rtnl_net_policy, NLV_TRAILING | NLV_MAXTYPE, cb->extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= NETNSA_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != NETNSA_TARGET_NSID) {
                cb->extack->bad_attr = tb[i];
                cb->extack->msg = "Unsupported attribute in dump request";
                return -EINVAL;
            }
            net_namespace *t = rtnl_get_net_ns_capable(cb->skb->sk, nla_get_s32(tb[i]));
            if (IS_ERR(t)) {
                cb->extack->bad_attr = tb[i];
                cb->extack->msg = "Invalid target network namespace id";
                return (int)PTR_ERR(t);
            }
            st.tgt = t;
            st.ref = ns;
            st.fill.add_ref = true;
            took = true;
        }
    }
    rcu_read_lock();
    idr_for_each(&st.tgt->netns_ids, net_nsid_dump_one, &st);
    rcu_read_unlock();
    // When the walk is complete, this equals the number of entries, so the next round skips them
    // all and adds no message, which ends the dump.
    cb->args[0] = st.idx;
    if (took)
        put_net(st.tgt);
    return (int)skb->len;
}

// Cleanup.

static void unhash_nsid(net_namespace *ns, net_namespace *last)
{
    // A name space added behind last needs no visit: ns already has a zero count, and
    // peernet2id_alloc refuses such a peer.
    net_namespace *tmp;
    // Only this worker removes entries, so the walk needs no net_rwsem; it
    // stops at the namespace that was last when the batch was unlinked.
    list_for_each_entry(tmp, &net_namespace_list, list) {
        local_bh_disable();
        spin_lock(&tmp->nsid_lock);
        int id = __peernet2id(tmp, ns);
        if (id >= 0)
            idr_remove(&tmp->netns_ids, (unsigned long)id);
        spin_unlock(&tmp->nsid_lock);
        local_bh_enable();
        // Sent outside the lock because GFP_KERNEL may sleep.
        if (id >= 0)
            nsid_notify(tmp, RTM_DELNSID, id, 0, nullptr, GFP_KERNEL);
        if (tmp == last)
            break;
    }
    // Then drop the table of ns itself. Its entries hold no references on the peers, so nothing
    // has to be put.
    local_bh_disable();
    spin_lock(&ns->nsid_lock);
    idr_destroy(&ns->netns_ids);
    spin_unlock(&ns->nsid_lock);
    local_bh_enable();
}

// Tears down every name space queued so far in one pass, so the costly grace periods are shared by
// the batch.
static void net_cleanup_worker(work_item *)
{
    llist_link *batch = llist_del_all(&cleanup_queue);
    LIST_HEAD(net_exit_list);

    down_read(&pernet_ops_rwsem);
    // Unlink the whole batch before any id is removed, so unhash_nsid walks only name spaces that
    // are not part of it.
    down_write(&net_rwsem);
    for (llist_link *n = batch; n; n = n->next)
        list_del_init(&container_of(n, net_namespace, cleanup_list)->list);
    net_namespace *last = list_empty(&net_namespace_list)
                              ? nullptr
                              : list_last_entry(&net_namespace_list, net_namespace, list);
    up_write(&net_rwsem);

    for (llist_link *n = batch; n;) {
        net_namespace *ns = container_of(n, net_namespace, cleanup_list);
        // Fetch the next link before the current name space is processed and moved to the exit
        // list.
        n = n->next;
        if (last)
            unhash_nsid(ns, last);
        else
            idr_destroy(&ns->netns_ids);
        list_add_tail(&ns->exit_list, &net_exit_list);
    }

    // Reverse registration order, so a record is torn down before those it was set up after. Each
    // stage finishes for all records before the next begins.
    const pernet_ops *ops;
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_pre_exit_list(ops, &net_exit_list);
    synchronize_rcu();
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_exit_list(ops, &net_exit_list);
    list_for_each_entry_reverse(ops, &pernet_list, list)
        ops_free_list(ops, &net_exit_list);
    up_read(&pernet_ops_rwsem);
    // Let queued RCU callbacks finish before the name spaces they may use are released below.
    rcu_barrier();

    net_namespace *ns, *tmp;
    // The safe form is needed because net_passive_put may free ns, and with it the link to the
    // next entry. The tag, the charge and the user name space are released first, as they are
    // reached through ns.
    list_for_each_entry_safe(ns, tmp, &net_exit_list, exit_list) {
        list_del_init(&ns->exit_list);
        key_domain_tag_remove(ns->key_domain);
        ucount_uncharge(ns->ucounts, UCOUNT_NET_NAMESPACES);
        put_user_ns(ns->user_ns);
        net_passive_put(ns);
    }
}

static work_item net_cleanup_job = WORK_ITEM_INIT(net_cleanup_job, net_cleanup_worker);

void __put_net(net_namespace *ns)
{
    // Only the push that finds the queue empty queues the work.
    if (llist_add(&ns->cleanup_list, &cleanup_queue))
        queue_work(netns_wq, &net_cleanup_job);
}

// Registry.

static int register_pernet_operations(list_head *at, pernet_ops *ops)
{
    int err;
    if (ops->id) {
        // Ids start behind the reserved slots. The slot count must rise before ops_init below:
        // with a count of 13, id 13 raises it to 14, and arrays allocated from then on have that
        // slot.
        err = ida_alloc_min(&pernet_ids, NET_PRIVATE_FIRST, GFP_KERNEL);
        if (err < 0)
            return err;
        *ops->id = (unsigned int)err;
        if (pernet_slot_count < *ops->id + 1)
            pernet_slot_count = *ops->id + 1;
    }
    // On the list before the walk, so name spaces created later pick the record up in setup_net.
    // The walk applies it to those that exist already; the write lock held by the callers keeps
    // creation and cleanup out meanwhile.
    list_add_tail(&ops->list, at);
    err = 0;
    if (ops->init || ops_has_area(ops)) {
        LIST_HEAD(net_exit_list);
        net_namespace *ns;
        list_for_each_entry(ns, &net_namespace_list, list) {
            err = ops_init(ops, ns);
            if (err)
                break;
            // Added only after success, so the list holds exactly the name spaces to undo if a
            // later one fails.
            list_add_tail(&ns->exit_list, &net_exit_list);
        }
        if (err) {
            list_del(&ops->list);
            ops_pre_exit_list(ops, &net_exit_list);
            synchronize_rcu();
            ops_exit_list(ops, &net_exit_list);
            ops_free_list(ops, &net_exit_list);
            rcu_barrier();
            if (ops->id) {
                ida_free(&pernet_ids, *ops->id);
                *ops->id = 0;
            }
            return err;
        }
    }
    return 0;
}

// Takes the record off the list and undoes it in the name spaces still on the global list. The
// write lock waits for a running cleanup, so those already unlinked have been through this
// record's exit handlers.
static void unregister_pernet_operations(pernet_ops *ops)
{
    list_del(&ops->list);
    LIST_HEAD(net_exit_list);
    net_namespace *ns;
    list_for_each_entry(ns, &net_namespace_list, list)
        list_add_tail(&ns->exit_list, &net_exit_list);
    ops_pre_exit_list(ops, &net_exit_list);
    synchronize_rcu();
    ops_exit_list(ops, &net_exit_list);
    ops_free_list(ops, &net_exit_list);
    rcu_barrier();
    // Readers test the id for "registered": a freed id can be handed to
    // the next subsystem, whose area a stale one would read.
    if (ops->id) {
        ida_free(&pernet_ids, *ops->id);
        *ops->id = 0;
    }
}

int register_pernet_subsys(pernet_ops *ops)
{
    down_write(&pernet_ops_rwsem);
    int err = register_pernet_operations(first_device, ops);
    up_write(&pernet_ops_rwsem);
    return err;
}

void unregister_pernet_subsys(pernet_ops *ops)
{
    down_write(&pernet_ops_rwsem);
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

int register_pernet_device(pernet_ops *ops)
{
    // The boundary moves only if registration succeeded and this is the first device record; a
    // failed record is off the list again and must not become the boundary.
    down_write(&pernet_ops_rwsem);
    int err = register_pernet_operations(&pernet_list, ops);
    if (!err && first_device == &pernet_list)
        first_device = &ops->list;
    up_write(&pernet_ops_rwsem);
    return err;
}

void unregister_pernet_device(pernet_ops *ops)
{
    down_write(&pernet_ops_rwsem);
    // Move the boundary on before the record leaves the list. If it was the last device, next is
    // the list head, which again means there are none.
    if (&ops->list == first_device)
        first_device = first_device->next;
    unregister_pernet_operations(ops);
    up_write(&pernet_ops_rwsem);
}

// Taking the lock for writing waits until setups and cleanups that hold it for reading have
// finished. Nothing is changed while it is held.
void net_ns_barrier()
{
    down_write(&pernet_ops_rwsem);
    up_write(&pernet_ops_rwsem);
}

// Cookie: ascending per-processor values, and values counting down from -1
// for a call nested in an interrupt, so the two never meet.
static struct {
    int nesting;
    u64 last;
} cookie_gen;
static atomic64_t cookie_reverse;

// Zero means no cookie yet. The exchange stores a value only over zero and the loop then reads
// back what was stored, so a caller that loses the race returns the winner's cookie and its own
// value is left unused.
u64 net_namespace_cookie(net_namespace *ns)
{
    for (;;) {
        u64 cookie = (u64)atomic64_read(&ns->cookie);
        if (cookie)
            return cookie;
        u64 v;
        {
            irq_save_guard irq;
            if (++cookie_gen.nesting == 1)
                v = ++cookie_gen.last;
            else
                v = (u64)atomic64_dec_return(&cookie_reverse);
            cookie_gen.nesting--;
        }
        atomic64_cmpxchg(&ns->cookie, 0, (s64)v);
    }
}

// Lookups.

net_namespace *get_net_ns(ns_identity *ns)
{
    // The identity is embedded in the name space. A count that has reached zero must not be
    // revived, so that case becomes -EINVAL.
    net_namespace *n = container_of(ns, net_namespace, ns);
    return maybe_get_net(n) ?: ERR_PTR<net_namespace>(-EINVAL);
}

// Returns a held name space, or -ESRCH both for an unknown process and for one that no longer has
// ns_proxy, as when it is exiting.
net_namespace *get_net_ns_by_pid(int pid)
{
    net_namespace *ns = ERR_PTR<net_namespace>(-ESRCH);
    rcu_read_lock();
    task_struct *t = pid_task(find_vpid(pid), PIDTYPE_PID);
    if (t) {
        irq_save_guard irq;
        if (t->ns_proxy)
            ns = get_net(t->ns_proxy->net_ns);
    }
    rcu_read_unlock();
    return ns;
}

net_namespace *get_net_ns_by_fd(int fd)
{
    file *f = ns_file_get_by_fd((unsigned)fd);
    if (IS_ERR(f))
        return ERR_CAST<net_namespace>(f);
    auto *ns = static_cast<ns_identity *>(file_inode(f)->i_private);
    // Other kinds of name space share this file type, so the operations table must match before
    // container_of is valid. The reference is taken before fput, which may drop the file that
    // keeps the name space alive.
    net_namespace *n = ns->ops == &net_ns_file_ops ? get_net(container_of(ns, net_namespace, ns))
                                                   : ERR_PTR<net_namespace>(-EINVAL);
    fput(f);
    return n;
}

void net_ns_get_ownership(const net_namespace *ns, kuid_t *uid, kgid_t *gid)
{
    if (!ns) {
        *uid = GLOBAL_ROOT_UID;
        *gid = GLOBAL_ROOT_GID;
        return;
    }
    // Looks up who user and group 0 of the owning user name space are globally. An id without a
    // mapping leaves the output untouched, so callers must set defaults first.
    kuid_t u = make_kuid(ns->user_ns, 0);
    kgid_t g = make_kgid(ns->user_ns, 0);
    if (u != INVALID_UID)
        *uid = u;
    if (g != INVALID_GID)
        *gid = g;
}

// The task-set side.

net_namespace *net_ns_copy(unsigned long flags, user_namespace *user_ns, net_namespace *old)
{
    return net_namespace_copy(flags, user_ns, old);
}

void net_ns_put(net_namespace *ns) { put_net(ns); }

int net_ns_install(nsset_stage *set, net_namespace *ns)
{
    // The caller needs the capability both over the owner of the target name space and in the user
    // name space of the credentials being prepared.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN_NR) || !ns_capable(set->cred->user_ns, CAP_SYS_ADMIN_NR))
        return -EPERM;
    // The set's old reference is exchanged for a new one. The caller must hold ns itself, because
    // ns may be the very name space being put.
    put_net(set->nsproxy->net_ns);
    set->nsproxy->net_ns = get_net(ns);
    return 0;
}

namespace {

// Returns the embedded identity with a reference on its name space, which net_ns_file_put later
// drops, or null if the task has none.
ns_identity *net_ns_file_get(task_struct *task)
{
    net_namespace *ns = nullptr;
    {
        irq_save_guard irq;
        if (task->ns_proxy && task->ns_proxy->net_ns)
            ns = get_net(task->ns_proxy->net_ns);
    }
    return ns ? &ns->ns : nullptr;
}

void net_ns_file_put(ns_identity *ns) { put_net(container_of(ns, net_namespace, ns)); }
user_namespace *net_ns_file_owner(ns_identity *ns) { return container_of(ns, net_namespace, ns)->user_ns; }
int net_ns_file_install(void *set, ns_identity *ns)
{
    return net_ns_install(static_cast<nsset_stage *>(set), container_of(ns, net_namespace, ns));
}

} // namespace

constinit const ns_operations net_ns_file_ops = {
    .name = "net",
    .type = (int)CLONE_NEWNET,
    .get = net_ns_file_get,
    .put = net_ns_file_put,
    .install = net_ns_file_install,
    .owner = net_ns_file_owner,
};

// Start-up records.

static int net_ns_inum_init(net_namespace *ns)
{
    // Resets the identity for a new name space, whose memory comes zeroed and so has no operations
    // table until this runs.
    ns->ns.stashed = 0;
    ns->ns.ops = &net_ns_file_ops;
    return proc_inum_alloc(&ns->ns.inum);
}

static void net_ns_inum_exit(net_namespace *ns) { proc_inum_free(ns->ns.inum); }

static pernet_ops net_ns_inum_ops = {.init = net_ns_inum_init, .exit = net_ns_inum_exit};

static int net_namespace_defaults_init(net_namespace *ns)
{
    ns->somaxconn = 4096;
    return 0;
}

static pernet_ops net_defaults_ops = {.init = net_namespace_defaults_init};

void net_defaults_init()
{
    // No name space is listed yet, so this only queues the record; init_net gets its somaxconn of
    // 4096 when setup_net walks the list.
    if (register_pernet_subsys(&net_defaults_ops))
        panic("Cannot initialize net default settings");
}

void net_namespace_init()
{
    INIT_LIST_HEAD(&init_net.exit_list);
    net_cachep = kmem_cache_create("net_namespace", sizeof(net_namespace), 32, SLAB_PANIC | SLAB_ACCOUNT,
                                   nullptr);
    // An ordered queue runs one job at a time, which gives unhash_nsid the single remover its
    // unlocked walk depends on.
    netns_wq = alloc_ordered_workqueue("netns", WQ_MEM_RECLAIM);
    if (!netns_wq)
        panic("Could not create netns workq");
    // setup_net expects the array to exist, as it does for name spaces made by net_namespace_copy.
    init_net.gen = net_alloc_generic();
    if (!init_net.gen)
        panic("Could not allocate generic netns");
    net_namespace_cookie(&init_net);

    down_write(&pernet_ops_rwsem);
    if (setup_net(&init_net, &init_user_ns))
        panic("Could not setup the initial network namespace");
    refcount_set(&init_net.passive, 1);
    up_write(&pernet_ops_rwsem);

    // init_net is on the global list by now, so registration itself gives it its inode number;
    // later name spaces get theirs in setup_net.
    if (register_pernet_subsys(&net_ns_inum_ops))
        panic("Could not register network namespace subsystems");
    // The handlers run without the rtnl lock, so the id tables depend on nsid_lock and RCU alone.
    rtnl_register_builtin(0, RTM_NEWNSID, net_nsid_new_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(0, RTM_GETNSID, net_nsid_get_request, net_nsid_dump_request, RTNL_FLAG_DOIT_UNLOCKED);
}

// The defaults record must be on the list before init_net is set up.
static int __init net_ns_startup()
{
    net_defaults_init();
    net_namespace_init();
    return 0;
}
pure_startup_call(net_ns_startup);
