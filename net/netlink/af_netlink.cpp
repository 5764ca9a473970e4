// The netlink socket family: the per-protocol table, port ids, multicast
// membership, the socket options, sending and receiving, kernel sockets and
// delivery by unicast and broadcast, /proc/net/netlink and start-up.
#include <net/netlink_sock.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/scm.h>
#include <net/sock_filter.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/notifier.h>
#include <morvu/panic.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// One entry per protocol number, MAX_LINKS in all, allocated by netlink_proto_init. Each entry
// holds the port hash, the list of subscribed sockets, the union of their groups and the
// registration that kernel sockets leave for user sockets to pick up. The port hash is read under
// RCU. Membership and registration change between netlink_table_grab and netlink_table_ungrab,
// while netlink_lock_table keeps such a change out without itself holding a lock.
netlink_table_entry *nl_table;

namespace {

spinlock_t nl_table_lock;
// The interrupt state saved by the current exclusive holder. It is written and read with
// nl_table_lock held, so one variable serves all holders.
unsigned long nl_table_flags;
// Number of shared sections now open. netlink_table_grab waits until it is zero.
int nl_table_users;
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
// Called with NETLINK_URELEASE when a socket bound to a nonzero port is released.
BLOCKING_NOTIFIER_HEAD(netlink_chain);

// Built at compile time. The loop copies the terminating null as well, and obj_size makes sk_alloc
// reserve the whole netlink_socket_record, not just the sock that nlk_sk starts from.
constinit proto netlink_proto = [] {
    proto p{};
    const char name[] = "NETLINK";
    for (unsigned int i = 0; i < sizeof name; i++)
        p.name[i] = name[i];
    p.obj_size = sizeof(netlink_socket_record);
    return p;
}();

// The hash key is the name space and port id pair held in the record, so the same port number can
// exist once in each name space. The null functions leave hashing and comparing to the rhashtable
// defaults over key_len bytes.
constexpr rhashtable_config netlink_port_params = {
    .nelem_hint = 0,
    .key_len = NETLINK_PORT_KEY_LEN,
    .key_offset = offsetof(netlink_socket_record, key),
    .head_offset = offsetof(netlink_socket_record, node),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

constexpr int CAP_NET_BROADCAST = 11;
constexpr short SOCK_RAW_TYPE = 3;

void listener_mask_free_rcu(rcu_callback_node *head) { kfree(container_of(head, netlink_listener_mask, rcu)); }

// Lock-free readers may still hold the old mask.
void listener_mask_free_deferred(netlink_listener_mask *l)
{
    if (l)
        call_rcu(&l->rcu, listener_mask_free_rcu);
}

// Rounds up to whole 32-bit words: 0 groups need 0 words, 32 need 1 and 33 need 2.
unsigned int mask_words(unsigned int groups) { return (groups + 31) / 32; }

// Bits count from 0 while group numbers count from 1, so callers pass group - 1. Group 33 is bit
// 32, which is bit 0 of word 1.
bool nl_test_bit(const u32 *words, unsigned int bit) { return (words[bit / 32] >> (bit % 32)) & 1; }
void nl_set_bit(u32 *words, unsigned int bit) { words[bit / 32] |= 1u << (bit % 32); }
void nl_clear_bit(u32 *words, unsigned int bit) { words[bit / 32] &= ~(1u << (bit % 32)); }

bool nlk_congested(const netlink_socket_record *nlk) { return (nlk->state >> NETLINK_S_CONGESTED) & 1; }
// Returns the earlier state, which lets netlink_overrun report an error once per congested spell.
bool nlk_test_and_set_congested(netlink_socket_record *nlk)
{
    const bool was = nlk_congested(nlk);
    nlk->state |= 1ul << NETLINK_S_CONGESTED;
    return was;
}
void nlk_clear_congested(netlink_socket_record *nlk) { nlk->state &= ~(1ul << NETLINK_S_CONGESTED); }

// True if the protocol's registration opens this use to everyone through the flag, or if the
// caller has CAP_NET_ADMIN in the user name space that owns the socket's network name space.
bool netlink_allowed(const socket *so, u32 flag)
{
    return (nl_table[so->sk->sk_protocol].flags & flag) ||
           ns_capable(sock_net(so->sk)->user_ns, CAP_NET_ADMIN);
}

} // namespace

// ---------------------------------------------------------------------------
// Table sections

void netlink_table_grab()
{
    unsigned long flags;
    spin_lock_irqsave(&nl_table_lock, flags);
    while (nl_table_users) {
        wait_entry wait;
        init_wait_entry(&wait, 0);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        // The entry is queued before the lock is dropped. If the last shared user leaves in
        // between, its wake-up finds this waiter and is not lost.
        prepare_to_wait_exclusive(&nl_table_wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&nl_table_lock, flags);
        // If the count has already reached zero there may be no further wake-up to wait for, so
        // the sleep is skipped. The loop condition tests again under the lock.
        if (nl_table_users)
            schedule();
        finish_wait(&nl_table_wait, &wait);
        spin_lock_irqsave(&nl_table_lock, flags);
    }
    // Stored once the lock is held for good, because a waiting task must not overwrite the state
    // of the present holder.
    nl_table_flags = flags;
}

void netlink_table_ungrab()
{
    spin_unlock_irqrestore(&nl_table_lock, nl_table_flags);
    // Another task may be waiting for its own exclusive section, and no shared user need exist to
    // wake it.
    wake_up(&nl_table_wait);
}

// Opens a shared section, which is just a raised count. The lock is not kept, so the holder may
// sleep or copy to user memory, and sections may overlap. Taking the exclusive section inside one
// would wait for itself.
void netlink_lock_table()
{
    unsigned long flags;
    spin_lock_irqsave(&nl_table_lock, flags);
    nl_table_users++;
    spin_unlock_irqrestore(&nl_table_lock, flags);
}

void netlink_unlock_table()
{
    unsigned long flags;
    spin_lock_irqsave(&nl_table_lock, flags);
    const bool last = --nl_table_users == 0;
    spin_unlock_irqrestore(&nl_table_lock, flags);
    // The result was taken under the lock, so just the call that brings the count to zero wakes
    // the waiting writers.
    if (last)
        wake_up(&nl_table_wait);
}

// ---------------------------------------------------------------------------
// Ports

sock *netlink_port_lookup(netlink_table_entry *table, u32 portid, net_namespace *net)
{
    netlink_port_key key{};
    key.net = net;
    key.portid = portid;
    void *obj = rhashtable_lookup_fast(&table->hash, &key);
    return obj ? &static_cast<netlink_socket_record *>(obj)->sk : nullptr;
}

namespace {

sock *netlink_lookup(int protocol, net_namespace *net, u32 portid)
{
    rcu_read_lock();
    sock *sk = netlink_port_lookup(&nl_table[protocol], portid, net);
    // The lookup may find a socket whose last reference has just gone, as RCU keeps its memory but
    // not its life. Such a socket counts as absent.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}

} // namespace

// Binds the socket to a port and enters it in the hash. A socket already bound gives 0 for its own
// port and -EBUSY for another; a port held by another socket in the same name space gives
// -EADDRINUSE. netlink_assign_port relies on telling these apart.
int netlink_port_insert(sock *sk, u32 portid)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    lock_sock(sk);
    int err = nlk->key.portid == portid ? 0 : -EBUSY;
    if (nlk->bound)
        goto out;
    nlk->key.net = sock_net(sk);
    nlk->key.portid = portid;
    // This reference belongs to the hash table. netlink_port_remove drops it, or the error path
    // below when the insert fails.
    sock_hold(sk);
    err = rhashtable_lookup_insert_fast(&nl_table[sk->sk_protocol].hash, &nlk->node);
    if (err) {
        // -EEXIST means the port is taken. The table's own -EBUSY becomes -EOVERFLOW, so that it
        // is not mistaken for a socket that is already bound.
        if (err == -EEXIST)
            err = -EADDRINUSE;
        else if (err == -EBUSY)
            err = -EOVERFLOW;
        __sock_put(sk);
        goto out;
    }
    // Port 0 belongs to kernel sockets, which are hashed but do not count as bound.
    nlk->bound = portid != 0;
out:
    release_sock(sk);
    return err;
}

// Tries the process id of the caller first, then walks down through negative numbers until one is
// free. The lookup is a hint; the insert decides, and losing the port to another socket in between
// starts the search again.
int netlink_assign_port(socket *so)
{
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    netlink_table_entry *table = &nl_table[sk->sk_protocol];
    s32 portid = task_tgid_vnr(get_current());
    // Shared by all protocols and callers, so successive searches continue from where the last one
    // stopped. The value -4096 means that no start has been drawn yet.
    static s32 rover = -4096;
    int err;
retry:
    cond_resched();
    rcu_read_lock();
    while (netlink_port_lookup(table, (u32)portid, net)) {
        // A random start the first time, then downwards from there.
        if (rover == -4096)
            rover = (s32)(-2147483648LL + (s32)(((u64)get_random_u32() * (0x80000000u - 4096)) >> 32));
        else if (rover >= -4096)
            rover = -4097;
        portid = rover--;
    }
    rcu_read_unlock();
    err = netlink_port_insert(sk, (u32)portid);
    if (err == -EADDRINUSE)
        goto retry;
    // Another thread bound this socket meanwhile. It has a port, which is all the caller asked
    // for.
    if (err == -EBUSY)
        err = 0;
    return err;
}

namespace {

void netlink_port_remove(sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    netlink_table_entry *table = &nl_table[sk->sk_protocol];
    // A socket that was not hashed makes the removal fail, and then there is no table reference to
    // drop.
    if (!rhashtable_remove_fast(&table->hash, &nlk->node)) {
        // The table's reference must not be the last one, since the caller still uses the socket.
        WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Membership (exclusive section)

void netlink_update_membership(sock *sk, unsigned int subscriptions)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        list_del_init(&nlk->member_node);
    else if (!nlk->subscriptions && subscriptions)
        list_add_tail(&nlk->member_node, &nl_table[sk->sk_protocol].members);
    nlk->subscriptions = subscriptions;
}

// Rebuilds the protocol's listener mask as the union of its members' groups, so that
// netlink_has_listeners need not walk the list. It must follow each change to group bits or
// membership, within the same exclusive section.
void netlink_recompute_listeners(sock *sk)
{
    netlink_table_entry *tbl = &nl_table[sk->sk_protocol];
    netlink_listener_mask *l = tbl->listeners;
    if (!l)
        return;
    const unsigned int words = mask_words(tbl->groups);
    memset(l->masks, 0, words * sizeof(u32));
    netlink_socket_record *nlk;
    list_for_each_entry(nlk, &tbl->members, member_node) {
        // A member's bitmap can be shorter than the mask when the protocol gained groups after
        // that member last grew, so both lengths bound the loop.
        for (unsigned int i = 0; i < words && i < mask_words(nlk->ngroups); i++)
            l->masks[i] |= nlk->groups[i];
    }
}

// Brings the socket's group bitmap up to the protocol's present group count; it does not shrink
// it. Fails with -ENOENT if nobody has the protocol registered any more. Callers run it before
// they test a group number against ngroups.
int netlink_grow_membership(sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    int err = 0;
    netlink_table_grab();
    const unsigned int groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
        goto out;
    }
    if (nlk->ngroups >= groups)
        goto out;
    {
        const unsigned int words = mask_words(groups), old = mask_words(nlk->ngroups);
        // The spin lock is held here, hence GFP_ATOMIC. On failure the old bitmap stays in place
        // and valid.
        auto *n = static_cast<u32 *>(krealloc(nlk->groups, words * sizeof(u32), GFP_ATOMIC));
        if (!n) {
            err = -ENOMEM;
            goto out;
        }
        // krealloc does not clear the added space, and stray bits would read as subscriptions.
        // Growing from 32 to 40 groups keeps word 0 and clears word 1.
        memset(n + old, 0, (words - old) * sizeof(u32));
        nlk->groups = n;
        nlk->ngroups = groups;
    }
out:
    netlink_table_ungrab();
    return err;
}

namespace {

// Sets or clears one group, counted from 1. The caller holds the exclusive section and has checked
// that the group lies within ngroups.
void netlink_update_subscriptions_group(sock *sk, unsigned int group, bool set)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    const bool old = nl_test_bit(nlk->groups, group - 1);
    // Counts the change and not the request: joining a group already held gives -1 + 1, and
    // leaving one not held gives -0 + 0, so repeats leave the count right.
    unsigned int subs = nlk->subscriptions - old + set;
    if (set)
        nl_set_bit(nlk->groups, group - 1);
    else
        nl_clear_bit(nlk->groups, group - 1);
    netlink_update_membership(sk, subs);
    netlink_recompute_listeners(sk);
}

// Calls the unbind callback for the requested groups whose bit index is below group. With groups
// 0b1011 and a failure at index 3, groups 1 and 2 are undone and the failed group 4 is not.
// Passing 32 undoes them all.
void netlink_undo_bind(int group, u32 groups, sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind)
        return;
    for (int undo = 0; undo < group; undo++)
        if (groups & (1u << undo))
            nlk->netlink_unbind(sock_net(sk), undo + 1);
}

// ---------------------------------------------------------------------------
// Socket operations

int netlink_release(socket *so);

void netlink_sock_destruct(sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    // The socket went away in the middle of a dump, so the dump's resources are released here: its
    // done function runs first, while its module and request buffer are still held.
    if (nlk->cb_running) {
        if (nlk->cb.done)
            nlk->cb.done(&nlk->cb);
        module_put(nlk->cb.module);
        kfree_skb(nlk->cb.skb);
        nlk->cb_running = false;
    }
    // Freeing the queued buffers runs their destructor, which returns their charge. That is why
    // sk_rmem_alloc must be zero below.
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    // deferred_put_nlk_sk frees the bitmap before it drops its reference.
    WARN_ON(nlk->groups);
}

// Allocates and sets up the record for user and kernel sockets alike. With no cb_mutex given, the
// socket uses the one in its own record; otherwise it shares the protocol's.
int __netlink_create(net_namespace *net, socket *so, sleep_mutex *cb_mutex, int protocol, int kern)
{
    sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
    if (!sk)
        return -ENOMEM;
    sock_init_data(so, sk);
    netlink_socket_record *nlk = nlk_sk(sk);
    // The record past the sock is ours to set up.
    memset(reinterpret_cast<u8 *>(nlk) + sizeof(sock), 0, sizeof(*nlk) - sizeof(sock));
    INIT_LIST_HEAD(&nlk->member_node);
    if (cb_mutex) {
        nlk->cb_mutex = cb_mutex;
    } else {
        nlk->cb_mutex = &nlk->cb_def_mutex;
        mutex_init(nlk->cb_mutex);
    }
    init_waitqueue_head(&nlk->wait);
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = (u16)protocol;
    return 0;
}

} // namespace

extern const sock_family_ops netlink_ops;

namespace {

int netlink_create(net_namespace *net, socket *so, int protocol, int kern)
{
    so->state = SS_UNCONNECTED_STATE;
    if (so->type != SOCK_RAW_TYPE && so->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;
    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        // The section must be closed during the module load. A module that registers the protocol
        // goes through netlink_table_grab, which would wait for this very count to drop.
        netlink_unlock_table();
        (void)request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
        netlink_lock_table();
    }
    module *mod = nullptr;
    sleep_mutex *cb_mutex = nullptr;
    int (*bind)(net_namespace *, int) = nullptr;
    void (*unbind)(net_namespace *, int) = nullptr;
    int err = 0;
    // Tested again after the load, which may have failed. The module reference keeps the callbacks
    // copied below callable for the socket's life, and netlink_release gives it back.
    if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
        mod = nl_table[protocol].module;
    else
        err = -EPROTONOSUPPORT;
    cb_mutex = nl_table[protocol].cb_mutex;
    bind = nl_table[protocol].bind;
    unbind = nl_table[protocol].unbind;
    netlink_unlock_table();
    if (err)
        return err;
    so->ops = &netlink_ops;
    err = __netlink_create(net, so, cb_mutex, protocol, kern);
    if (err) {
        module_put(mod);
        return err;
    }
    sock_prot_inuse_add(net, &netlink_proto, 1);
    netlink_socket_record *nlk = nlk_sk(so->sk);
    nlk->module = mod;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    return 0;
}

void netlink_sock_destruct_work(work_item *work)
{
    sock_put(&container_of(work, netlink_socket_record, work)->sk);
}

// Runs in the RCU softirq: a dump's done function may sleep, so the last
// reference of a socket with one still to run goes from a work item.
void deferred_put_nlk_sk(rcu_callback_node *head)
{
    sock *sk = container_of(head, sock, sk_rcu);
    netlink_socket_record *nlk = nlk_sk(sk);
    // A grace period has passed since the release, so no RCU reader that found the socket earlier
    // can still be using it or its bitmap.
    kfree(nlk->groups);
    nlk->groups = nullptr;
    // Drops the creation reference unless it is the last one. If it is, the count stays at 1 for
    // the work item or the sock_put below to drop.
    if (refcount_dec_not_one(&sk->sk_refcnt))
        return; // not the last reference
    if (nlk->cb_running && nlk->cb.done) {
        INIT_WORK(&nlk->work, netlink_sock_destruct_work);
        queue_work(system_wq, &nlk->work);
        return;
    }
    sock_put(sk);
}

// Takes the socket apart in stages: out of the hash so that no new sender finds it, out of the
// member list, marked dead, unbound from its groups, announced, and finally handed to RCU. The
// groups bitmap outlives the list entry because the unbind calls still read it.
int netlink_release(socket *so)
{
    sock *sk = so->sk;
    if (!sk)
        return 0;
    netlink_socket_record *nlk = nlk_sk(sk);
    netlink_port_remove(sk);

    netlink_table_grab();
    if (nlk->subscriptions) {
        netlink_update_membership(sk, 0);
        nlk->subscriptions = 0;
        netlink_recompute_listeners(sk);
    }
    // Generic netlink is told of the teardown inside the exclusive section and told of its end
    // after the unbind calls, so the pair spans the time in which those callbacks may still run.
    const bool generic = sk->sk_protocol == NETLINK_GENERIC;
    if (generic)
        genl_sock_destroy_begin();
    netlink_table_ungrab();

    spin_lock(&sk->sk_callback_lock);
    // netlink_attach_wait tests this flag before sleeping, so a sender that arrives late does not
    // wait for a receiver that is gone.
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock(&sk->sk_callback_lock);
    // Called outside the exclusive section, where a callback is free to sleep.
    if (nlk->netlink_unbind && nlk->groups)
        for (unsigned int i = 0; i < nlk->ngroups; i++)
            if (nl_test_bit(nlk->groups, i))
                nlk->netlink_unbind(sock_net(sk), (int)i + 1);
    if (generic)
        genl_sock_destroy_end();
    so->sk = nullptr;
    // Senders waiting for room wake, look the port up again and get -ECONNREFUSED. This comes
    // after SOCK_DEAD is set, or a sender could go back to sleep.
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);

    // Kernel sockets sit on port 0 and unbound sockets have no port, so neither is announced.
    if (nlk->key.portid && nlk->bound) {
        netlink_release_notice n = {sock_net(sk), nlk->key.portid, sk->sk_protocol};
        blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    module_put(nlk->module);
    // Each kernel socket holds one count of the protocol's registration. The last one clears what
    // user sockets would copy, and the mask is freed after a grace period because
    // netlink_has_listeners reads it under RCU.
    if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
        netlink_table_grab();
        netlink_table_entry *t = &nl_table[sk->sk_protocol];
        WARN_ON(!t->registered);
        if (t->registered && --t->registered == 0) {
            listener_mask_free_deferred(t->listeners);
            t->listeners = nullptr;
            t->module = nullptr;
            t->bind = nullptr;
            t->unbind = nullptr;
            t->flags = 0;
        }
        netlink_table_ungrab();
    }
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    // netlink_lookup may be reading the record at this moment without a reference, so the creation
    // reference is dropped after a grace period.
    call_rcu(&sk->sk_rcu, deferred_put_nlk_sk);
    return 0;
}

// Sets the port and the first 32 groups. The order is callbacks, port, then membership, and a
// failure undoes the callbacks already made. Groups above 32 are out of reach of the address and
// keep their state.
int netlink_bind(socket *so, void *addr, int addr_len)
{
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    netlink_socket_record *nlk = nlk_sk(sk);
    auto *nladdr = static_cast<sockaddr_netlink *>(addr);
    if (addr_len < (int)sizeof(sockaddr_netlink) || nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    u32 groups = nladdr->nl_groups;
    int err;
    if (groups) {
        if (!netlink_allowed(so, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_grow_membership(sk);
        if (err)
            return err;
    }
    // Drops bits beyond the socket's bitmap. A shift by 32 would be undefined, hence the test;
    // with ngroups 0 the mask is 0.
    if (nlk->ngroups < 32)
        groups &= (1u << nlk->ngroups) - 1;
    const bool bound = nlk->bound;
    // A bound socket may bind again to change its groups, but must repeat its own port. A port of
    // 0 is refused here too.
    if (bound && nladdr->nl_pid != nlk->key.portid)
        return -EINVAL;
    if (nlk->netlink_bind && groups) {
        for (int group = 0; group < 32; group++) {
            if (!(groups & (1u << group)))
                continue;
            err = nlk->netlink_bind(net, group + 1);
            if (!err)
                continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }
    netlink_lock_table();
    if (!bound) {
        err = nladdr->nl_pid ? netlink_port_insert(sk, nladdr->nl_pid) : netlink_assign_port(so);
        if (err) {
            netlink_undo_bind(32, groups, sk);
            netlink_unlock_table();
            return err;
        }
    }
    // No groups are asked for and none of the first 32 are set, so membership stays as it is. Past
    // this point groups[0] exists: either the bitmap was grown above or it was there already.
    if (!groups && (nlk->groups == nullptr || !nlk->groups[0])) {
        netlink_unlock_table();
        return 0;
    }
    netlink_unlock_table();
    netlink_table_grab();
    // Replaces the first word's share of the count. With 3 subscriptions, two of them in the first
    // word, binding to one group gives 3 + 1 - 2 = 2, and the group above 32 stays counted.
    netlink_update_membership(sk, nlk->subscriptions + __builtin_popcount(groups) -
                                      __builtin_popcount(nlk->groups[0]));
    nlk->groups[0] = groups;
    netlink_recompute_listeners(sk);
    netlink_table_ungrab();
    return 0;
}

int netlink_connect(socket *so, void *addr, int alen, int)
{
    sock *sk = so->sk;
    netlink_socket_record *nlk = nlk_sk(sk);
    auto *nladdr = static_cast<sockaddr_netlink *>(addr);
    if (alen < (int)sizeof(u16))
        return -EINVAL;
    // Family 0 dissolves the connection, and needs no more than the two bytes checked above.
    if (nladdr->nl_family == 0) {
        sk->sk_state = 0;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (nladdr->nl_family != AF_NETLINK || alen < (int)sizeof(sockaddr_netlink))
        return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(so, NL_CFG_F_NONROOT_SEND))
        return -EPERM;
    int err = 0;
    // Replies and the peer test in netlink_getsockbyportid go by port id, so an unbound socket
    // gets one now.
    if (!nlk->bound)
        err = netlink_assign_port(so);
    if (err)
        return err;
    // State 1 makes netlink_getsockbyportid refuse senders other than dst_portid.
    sk->sk_state = 1;
    nlk->dst_portid = nladdr->nl_pid;
    // One destination group is kept, the lowest set bit: a mask of 0b1100 gives 2 + 1 = group 3.
    nlk->dst_group = nladdr->nl_groups ? (u32)__builtin_ctz(nladdr->nl_groups) + 1 : 0;
    return 0;
}

int netlink_getname(socket *so, void *addr, int peer)
{
    netlink_socket_record *nlk = nlk_sk(so->sk);
    auto *nladdr = static_cast<sockaddr_netlink *>(addr);
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        nladdr->nl_groups = nl_group_bit(nlk->dst_group);
    } else {
        nladdr->nl_pid = nlk->key.portid;
        // netlink_grow_membership may move the bitmap, and the shared section holds that off while
        // it is read.
        netlink_lock_table();
        nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
        netlink_unlock_table();
    }
    return (int)sizeof(*nladdr);
}

int netlink_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

int netlink_setsockopt(socket *so, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    sock *sk = so->sk;
    netlink_socket_record *nlk = nlk_sk(sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    // An option shorter than an int leaves val at 0, which switches a flag off and is refused as a
    // group number.
    unsigned int val = 0;
    if (optlen >= sizeof(int) && sockopt_copy_in(&val, optval, sizeof(val)))
        return -EFAULT;
    u32 flag;
    switch (optname) {
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(so, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        int err = netlink_grow_membership(sk);
        if (err)
            return err;
        // Group 0 is refused first. The bitmap has just been grown, so ngroups reflects the
        // protocol's count.
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        // Joining asks the protocol before the bit is set, so a refusal leaves nothing to undo.
        // Leaving tells the protocol after the bit is cleared.
        if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
            err = nlk->netlink_bind(sock_net(sk), (int)val);
            if (err)
                return err;
        }
        netlink_table_grab();
        netlink_update_subscriptions_group(sk, val, optname == NETLINK_ADD_MEMBERSHIP);
        netlink_table_ungrab();
        if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
            nlk->netlink_unbind(sock_net(sk), (int)val);
        return 0;
    }
    case NETLINK_PKTINFO:
        flag = NETLINK_F_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        flag = NETLINK_F_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        flag = NETLINK_F_RECV_NO_ENOBUFS;
        if (val) {
            // With this option on, netlink_overrun no longer marks the socket congested. An old
            // mark is removed and waiting senders are let through.
            nlk_clear_congested(nlk);
            wake_up_interruptible(&nlk->wait);
        }
        break;
    case NETLINK_LISTEN_ALL_NSID:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
            return -EPERM;
        flag = NETLINK_F_LISTEN_ALL_NSID;
        break;
    case NETLINK_CAP_ACK:
        flag = NETLINK_F_CAP_ACK;
        break;
    case NETLINK_EXT_ACK:
        flag = NETLINK_F_EXT_ACK;
        break;
    case NETLINK_GET_STRICT_CHK:
        flag = NETLINK_F_STRICT_CHK;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (val)
        nlk->flags |= flag;
    else
        nlk->flags &= ~flag;
    return 0;
}

int netlink_getsockopt(socket *so, int level, int optname, char __user *optval, int __user *optlen)
{
    netlink_socket_record *nlk = nlk_sk(so->sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    u32 flag;
    switch (optname) {
    case NETLINK_PKTINFO:
        flag = NETLINK_F_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        flag = NETLINK_F_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        flag = NETLINK_F_RECV_NO_ENOBUFS;
        break;
    case NETLINK_CAP_ACK:
        flag = NETLINK_F_CAP_ACK;
        break;
    case NETLINK_EXT_ACK:
        flag = NETLINK_F_EXT_ACK;
        break;
    case NETLINK_GET_STRICT_CHK:
        flag = NETLINK_F_STRICT_CHK;
        break;
    case NETLINK_LIST_MEMBERSHIPS: {
        int err = 0;
        netlink_lock_table();
        // Bytes for the whole bitmap, rounded up to 4: 40 groups give 5 bytes, then 8. It is
        // reported even when the buffer was smaller, so the caller can tell how much room to
        // bring.
        const int need = nlk->groups ? (int)((((nlk->ngroups + 7) / 8) + 3) & ~3u) : 0;
        // Copies whole words that fit. A buffer of 6 bytes receives one word.
        for (unsigned int pos = 0; len >= 4 && pos * 32 < nlk->ngroups && (int)((pos + 1) * 4) <= len; pos++) {
            if (_copy_to_user(optval + pos * 4, &nlk->groups[pos], 4)) {
                err = -EFAULT;
                break;
            }
        }
        netlink_unlock_table();
        if (_copy_to_user(optlen, &need, sizeof(need)))
            err = -EFAULT;
        return err;
    }
    default:
        return -ENOPROTOOPT;
    }
    if (len < (int)sizeof(int))
        return -EINVAL;
    len = sizeof(int);
    const int val = (nlk->flags & flag) ? 1 : 0;
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

// Builds one buffer from the caller's message and sends it to a group, if one is given, and then
// to a port. The return value is that of the unicast; the outcome of the broadcast is not
// reported.
int netlink_sendmsg(socket *so, msg_header *msg, size_t len)
{
    sock *sk = so->sk;
    netlink_socket_record *nlk = nlk_sk(sk);
    if (msg->msg_flags & MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    if (len == 0) {
        pr_warn_once("Zero length message leads to an empty skb\n");
        return -ENODATA;
    }
    scm_record scm{};
    scm.creds.pid = task_tgid_vnr(get_current());
    scm.creds.uid = current_uid();
    scm.creds.gid = current_gid();
    int err = __scm_send(so, msg, &scm);
    if (err < 0)
        return err;
    u32 dst_portid, dst_group, flags = 0;
    if (msg->msg_namelen) {
        auto *addr = static_cast<sockaddr_netlink *>(msg->msg_name);
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(sockaddr_netlink) || addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        dst_group = addr->nl_groups ? (u32)__builtin_ctz(addr->nl_groups) + 1 : 0;
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(so, NL_CFG_F_NONROOT_SEND))
            goto out;
        // Records that the destination was named in this call. __netlink_ns_capable then does not
        // ask for the capability of whoever opened the socket.
        flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    if (!nlk->bound) {
        err = netlink_assign_port(so);
        if (err)
            goto out;
    }
    err = -EMSGSIZE;
    if (len > (size_t)(sk->sk_sndbuf - 32))
        goto out;
    {
        err = -ENOBUFS;
        skbuff *skb = alloc_skb((unsigned int)len, GFP_KERNEL);
        if (!skb)
            goto out;
        netlink_buffer_params *cb = netlink_cb(skb);
        *cb = {};
        cb->portid = nlk->key.portid;
        cb->dst_group = dst_group;
        cb->creds.pid = scm.creds.pid;
        // Ids go into the buffer as seen from the initial user name space, a form that does not
        // depend on the sender's own.
        cb->creds.uid = from_kuid(&init_user_ns, scm.creds.uid);
        cb->creds.gid = from_kgid(&init_user_ns, scm.creds.gid);
        cb->flags = flags;
        skb_put(skb, (unsigned int)len);
        if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len)) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out;
        }
        if (dst_group) {
            // netlink_broadcast and netlink_unicast each use up one reference. The extra one also
            // makes the buffer shared, so the broadcast clones it and leaves the original for the
            // unicast. The broadcast skips dst_portid, which would otherwise get the message
            // twice.
            refcount_inc(&skb->users);
            (void)netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
        }
        err = netlink_unicast(sk, skb, dst_portid, (msg->msg_flags & MSG_DONTWAIT_FLAG) != 0);
    }
out:
    scm_release(&scm);
    return err;
}

// Congestion ends when the queue has been read empty, not as soon as there is some room. Until
// then waiting senders are left asleep.
void netlink_rcv_wake(sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    if (skb_queue_empty(&sk->sk_receive_queue))
        nlk_clear_congested(nlk);
    if (!nlk_congested(nlk))
        wake_up_interruptible(&nlk->wait);
}

// Hands over one message per call, then carries a running dump forward if the queue has room. What
// does not fit the caller's buffer is lost with the message.
int netlink_recvmsg(socket *so, msg_header *msg, size_t len, int flags)
{
    sock *sk = so->sk;
    netlink_socket_record *nlk = nlk_sk(sk);
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    int err = 0;
    size_t copied = 0;
    skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, (flags & (int)MSG_DONTWAIT_FLAG) != 0, &err);
    if (!skb)
        goto out;
    {
        // Remembers the largest read size seen so far, capped at NETLINK_MAX_RECVMSG_LEN.
        u32 max = nlk->max_recvmsg_len > len ? nlk->max_recvmsg_len : (u32)(len > 0xffffffffu ? 0xffffffffu : len);
        nlk->max_recvmsg_len = max < NETLINK_MAX_RECVMSG_LEN ? max : NETLINK_MAX_RECVMSG_LEN;
        copied = skb->len;
        if (len < copied) {
            msg->msg_flags |= MSG_TRUNC_FLAG;
            copied = len;
        }
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
        if (msg->msg_name) {
            auto *addr = static_cast<sockaddr_netlink *>(msg->msg_name);
            addr->nl_family = AF_NETLINK;
            addr->nl_pad = 0;
            addr->nl_pid = netlink_cb(skb)->portid;
            addr->nl_groups = nl_group_bit(netlink_cb(skb)->dst_group);
            msg->msg_namelen = (int)sizeof(*addr);
        }
        if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
            u32 group = netlink_cb(skb)->dst_group;
            (void)put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
        }
        if ((nlk->flags & NETLINK_F_LISTEN_ALL_NSID) && netlink_cb(skb)->nsid_is_set) {
            s32 nsid = netlink_cb(skb)->nsid;
            (void)put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(nsid), &nsid);
        }
        if (so->flags & (1ul << SOCK_PASSCRED)) {
            s32 creds[3] = {netlink_cb(skb)->creds.pid, (s32)netlink_cb(skb)->creds.uid,
                            (s32)netlink_cb(skb)->creds.gid};
            (void)put_cmsg(msg, SOL_SOCKET_LEVEL, SCM_CREDENTIALS, sizeof creds, creds);
        }
        // A caller that passes this flag gets the true length. For a 100-byte message and a
        // 40-byte buffer the result is 100 with the flag and 40 without it.
        if (flags & (int)MSG_TRUNC_FLAG)
            copied = skb->len;
        skb_free_datagram(sk, skb);
        // Tested after the message is freed, so its charge no longer counts. The dump goes on once
        // at most half of the receive buffer is in use.
        if (nlk->cb_running && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
            int ret = netlink_dump_step(sk);
            if (ret) {
                // This call still returns the message already copied; the dump's error is left on
                // the socket.
                sk->sk_err = -ret;
                sk->sk_error_report(sk);
            }
        }
    }
out:
    netlink_rcv_wake(sk);
    return err ? err : (int)copied;
}

} // namespace

const sock_family_ops netlink_ops = {
    .family = AF_NETLINK,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = netlink_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

// ---------------------------------------------------------------------------
// Delivery

sock *netlink_getsockbyportid(sock *ssk, u32 portid)
{
    sock *sock = netlink_lookup(ssk->sk_protocol, sock_net(ssk), portid);
    if (!sock)
        return nullptr;
    netlink_socket_record *nlk = nlk_sk(sock);
    // A connected socket hears only its peer.
    if (sock->sk_state == 1 && nlk->dst_portid != nlk_sk(ssk)->key.portid) {
        sock_put(sock);
        return nullptr;
    }
    return sock;
}

namespace {

void netlink_buffer_release(skbuff *skb) { sock_rfree(skb); }

// Notes a lost message. ENOBUFS is raised on the first loss only, until netlink_rcv_wake clears
// the mark, while sk_drops counts every loss. With NETLINK_F_RECV_NO_ENOBUFS just the counter
// moves.
void netlink_overrun(sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
        if (!nlk_test_and_set_congested(nlk)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

skbuff *netlink_trim(skbuff *skb, gfp_t)
{
    // Buffers here are sized to their message at allocation.
    return skb;
}

// A kernel socket's messages go straight to its netlink_rcv, so nothing should be queued to it.
void netlink_kernel_data_ready(sock *) { WARN_ON(1); }

} // namespace

// Makes sk the owner of the buffer and adds its size to the receive memory, which the destructor
// returns on free. The buffer must have no owner yet, or the earlier charge would be lost.
void netlink_charge_receiver(skbuff *skb, sock *sk)
{
    WARN_ON(skb->sk != nullptr);
    skb->sk = sk;
    skb->destructor = netlink_buffer_release;
    atomic_add((int)skb->charged_size, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->charged_size);
}

int netlink_queue_to_socket(sock *sk, skbuff *skb)
{
    // Read before queueing, since a reader may take and free the buffer as soon as it is on the
    // queue.
    const int len = (int)skb->len;
    netlink_mirror_to_taps(skb);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return len;
}

int netlink_deliver_and_put(sock *sk, skbuff *skb)
{
    const int len = netlink_queue_to_socket(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_detach_buffer(sock *sk, skbuff *skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

// Waits for room at the receiver. On 0 the buffer is charged and the caller keeps both references.
// On 1 the socket reference is gone but the buffer remains, and the caller must look the port up
// again. On a negative value both have been released.
int netlink_attach_wait(sock *sk, skbuff *skb, long *timeo, sock *ssk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    // The test does not add the new message, so one may overshoot: with a limit of 1000 and 1000
    // in use, a 500-byte charge is still accepted.
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || nlk_congested(nlk)) {
        if (!*timeo) {
            // A user space sender learns of the failure from -EAGAIN. For a kernel sender the loss
            // is recorded on the receiver instead.
            if (!ssk || (nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET))
                netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        wait_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
        // Tested again after joining the queue, because room may have appeared, or the socket
        // died, before a wake-up could reach this task. The remaining time is written back, so
        // retries share one time limit.
        if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || nlk_congested(nlk)) && !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        // The queue head lives in the socket, so the entry must be off it before the reference is
        // dropped.
        finish_wait(&nlk->wait, &wait);
        sock_put(sk);
        if (signal_pending(get_current())) {
            kfree_skb(skb);
            return sock_intr_errno(*timeo);
        }
        return 1;
    }
    netlink_charge_receiver(skb, sk);
    return 0;
}

// Delivers to one port and uses up the buffer on every path. Returns the length on success. A
// kernel socket handles the message at once in the sender's context; a user socket gets it queued.
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock)
{
    skb = netlink_trim(skb, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    long timeo = nonblock ? 0 : ssk->sk_sndtimeo;
    for (;;) {
        // Looked up anew on each turn, since waiting drops the reference and the receiver may have
        // closed in the meantime.
        sock *sk = netlink_getsockbyportid(ssk, portid);
        if (!sk) {
            kfree_skb(skb);
            return -ECONNREFUSED;
        }
        netlink_socket_record *nlk = nlk_sk(sk);
        if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
            int ret = -ECONNREFUSED;
            if (nlk->netlink_rcv) {
                ret = (int)skb->len;
                // The charge also sets skb->sk, from which netlink_net_capable takes the name
                // space while the handler runs.
                netlink_charge_receiver(skb, sk);
                // The sending socket, for the handler's capability and strict checking tests.
                netlink_cb(skb)->sk = ssk;
                if (!(nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET))
                    netlink_mirror_to_taps(skb);
                nlk->netlink_rcv(skb);
                consume_skb(skb);
            } else {
                kfree_skb(skb);
            }
            sock_put(sk);
            return ret;
        }
        // A message rejected by the receiver's filter still counts as sent, so the sender sees the
        // full length.
        if (sk_filter_trim_cap(sk, skb, 0)) {
            const int ret = (int)skb->len;
            kfree_skb(skb);
            sock_put(sk);
            return ret;
        }
        int err = netlink_attach_wait(sk, skb, &timeo, ssk);
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_deliver_and_put(sk, skb);
    }
}

bool netlink_has_listeners(sock *sk, unsigned int group)
{
    WARN_ON(!(nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET));
    bool res = false;
    rcu_read_lock();
    const netlink_table_entry *t = &nl_table[sk->sk_protocol];
    const netlink_listener_mask *l = rcu_dereference(t->listeners);
    // Group 0 wraps round to the largest unsigned value, fails the range test and has no
    // listeners.
    if (l && group - 1 < t->groups)
        res = nl_test_bit(l->masks, group - 1);
    rcu_read_unlock();
    return res;
}

bool netlink_strict_get_check(skbuff *skb)
{
    sock *sk = netlink_cb(skb)->sk;
    return sk && (nlk_sk(sk)->flags & NETLINK_F_STRICT_CHK);
}

namespace {

// State carried from one member to the next during a broadcast.
struct broadcast_walk {
    sock *exclude_sk;
    net_namespace *net;
    u32 portid;
    u32 group;
    // Set when no copy could be made. The remaining matching members are then marked overrun
    // without another attempt.
    bool failure;
    // Set when a member that asked for NETLINK_F_BROADCAST_SEND_ERROR missed the message; the
    // sender then gets -ENOBUFS.
    bool delivery_failure;
    bool congested;
    bool delivered;
    gfp_t allocation;
    // skb is the original. skb2 is the copy meant for the next receiver, null once it has been
    // queued or rejected, and kept for the following member when a full receiver could not take
    // it.
    skbuff *skb, *skb2;
    int (*filter)(sock *, skbuff *, void *);
    void *filter_data;
};

void do_one_broadcast(sock *sk, broadcast_walk *p)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    if (p->exclude_sk == sk)
        return;
    // Skips the port given by the sender. A member whose bitmap has not grown as far as this group
    // cannot have joined it.
    if (nlk->key.portid == p->portid || p->group - 1 >= nlk->ngroups || !nl_test_bit(nlk->groups, p->group - 1))
        return;
    // A member in another name space must have asked for foreign messages, must have an id for the
    // sender's name space, and must have been opened with CAP_NET_BROADCAST over it.
    if (!net_eq(sock_net(sk), p->net)) {
        if (!(nlk->flags & NETLINK_F_LISTEN_ALL_NSID))
            return;
        if (!peernet_id_exists(sock_net(sk), p->net))
            return;
        if (!sk->sk_socket || !sk->sk_socket->file ||
            !file_ns_capable(sk->sk_socket->file, p->net->user_ns, CAP_NET_BROADCAST))
            return;
    }
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (!p->skb2) {
        // The first receiver can use an unshared original with an extra reference, cut loose from
        // its former owner. That reference makes it shared, so later receivers get clones.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        netlink_overrun(sk);
        p->failure = true;
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
            p->delivery_failure = true;
        goto out;
    }
    if (p->filter && p->filter(sk, p->skb2, p->filter_data)) {
        // The rejected copy is dropped, and the next member starts from a fresh one made from the
        // original.
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    if (sk_filter_trim_cap(sk, p->skb2, 0)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    // The id by which this receiver knows the sender's name space. It is set for each member
    // because a copy left over from a full receiver carries that receiver's id; -1 means that
    // there is none.
    netlink_cb(p->skb2)->nsid = peernet2id(sock_net(sk), p->net);
    netlink_cb(p->skb2)->nsid_is_set = netlink_cb(p->skb2)->nsid != -1;
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !nlk_congested(nlk)) {
        netlink_charge_receiver(p->skb2, sk);
        netlink_queue_to_socket(sk, p->skb2);
        // Past half of its buffer, a receiver is falling behind, and the sender gives up the
        // processor afterwards if it may sleep.
        p->congested |= atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
        p->delivered = true;
        p->skb2 = nullptr;
    } else {
        netlink_overrun(sk);
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
            p->delivery_failure = true;
    }
out:
    sock_put(sk);
}

} // namespace

// Sends to all matching members and uses up the buffer. Returns -ENOBUFS if a member that wanted
// to be heard missed it, even when others got it; otherwise 0 if at least one received it and
// -ESRCH if none did.
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data)
{
    skb = netlink_trim(skb, allocation);
    broadcast_walk info{};
    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.filter = filter;
    info.filter_data = filter_data;
    netlink_lock_table();
    netlink_socket_record *nlk;
    list_for_each_entry(nlk, &nl_table[ssk->sk_protocol].members, member_node)
        do_one_broadcast(&nlk->sk, &info);
    netlink_unlock_table();
    consume_skb(skb);
    if (info.delivery_failure) {
        // A copy can be left over when the last receiver tried was full.
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        if (info.congested && (allocation & __GFP_DIRECT_RECLAIM))
            cond_resched();
        return 0;
    }
    return -ESRCH;
}

int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Raises an error on each member of the group in the caller's name space. The code is given as a
// negative number and stored as a positive one. The result counts members passed over because they
// declined ENOBUFS.
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code)
{
    int left = 0;
    unsigned long flags = arch_local_irq_save();
    netlink_socket_record *nlk;
    list_for_each_entry(nlk, &nl_table[ssk->sk_protocol].members, member_node) {
        sock *sk = &nlk->sk;
        if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->key.portid == portid ||
            group - 1 >= nlk->ngroups || !nl_test_bit(nlk->groups, group - 1))
            continue;
        if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
            left++;
            continue;
        }
        sk->sk_err = -code;
        sk->sk_error_report(sk);
    }
    arch_local_irq_restore(flags);
    return left;
}

// The calling task must hold the capability. Unless the message named its destination, the opener
// of the sending socket must have held it too, so a socket handed to a privileged program does not
// gain its rights.
bool __netlink_ns_capable(const netlink_buffer_params *nsp, user_namespace *user_ns, int cap)
{
    const bool named = nsp->flags & NETLINK_SKB_DST;
    // Sockets the kernel made have no file: no opener to vouch for them.
    const bool opener = nsp->sk && nsp->sk->sk_socket && nsp->sk->sk_socket->file &&
                        file_ns_capable(nsp->sk->sk_socket->file, user_ns, cap);
    return (named || opener) && ns_capable(user_ns, cap);
}

bool netlink_ns_capable(skbuff *skb, user_namespace *ns, int cap)
{
    return __netlink_ns_capable(netlink_cb(skb), ns, cap);
}

bool netlink_capable(skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// Needs skb->sk to be set, as it is inside a netlink_rcv handler, where it is the receiving kernel
// socket.
bool netlink_net_capable(skbuff *skb, int cap)
{
    return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}

sock *netlink_socket_from_file(file *filp)
{
    int err;
    socket *so = sock_from_file(filp, &err);
    if (!so)
        return ERR_PTR<sock>(-ENOTSOCK);
    sock *sk = so->sk;
    if (sk->sk_family != AF_NETLINK)
        return ERR_PTR<sock>(-EINVAL);
    // The caller owns this reference and must drop it with sock_put.
    sock_hold(sk);
    return sk;
}

// ---------------------------------------------------------------------------
// Kernel sockets

sock *__netlink_kernel_create(net_namespace *net, int unit, module *module, const netlink_kernel_config *cfg)
{
    BUG_ON(!nl_table);
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    socket *so;
    if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &so))
        return nullptr;
    so->ops = &netlink_ops;
    if (__netlink_create(net, so, cfg ? cfg->cb_mutex : nullptr, unit, 1) < 0) {
        sock_release(so);
        return nullptr;
    }
    sock *sk = so->sk;
    sock_prot_inuse_add(net, &netlink_proto, 1);
    unsigned int groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
    // Allocated before the exclusive section, where sleeping is not allowed. It is freed again
    // below if the protocol turns out to be registered already.
    auto *listeners = static_cast<netlink_listener_mask *>(
        kzalloc(sizeof(netlink_listener_mask) + mask_words(groups) * sizeof(u32), GFP_KERNEL));
    if (!listeners)
        goto out_release;
    sk->sk_data_ready = netlink_kernel_data_ready;
    if (cfg)
        nlk_sk(sk)->netlink_rcv = cfg->input;
    if (netlink_port_insert(sk, 0)) {
        kfree(listeners);
        goto out_release;
    }
    nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;
    netlink_table_grab();
    if (!nl_table[unit].registered) {
        nl_table[unit].groups = groups;
        rcu_assign_pointer(nl_table[unit].listeners, listeners);
        // The mutex differs from the socket's own only if cfg supplied one, so cfg is not null
        // when it is read. Null here makes each user socket use its own.
        nl_table[unit].cb_mutex = nlk_sk(sk)->cb_mutex == &nlk_sk(sk)->cb_def_mutex ? nullptr : cfg->cb_mutex;
        nl_table[unit].module = module;
        if (cfg) {
            nl_table[unit].bind = cfg->bind;
            nl_table[unit].unbind = cfg->unbind;
            nl_table[unit].flags = cfg->flags;
        }
        nl_table[unit].registered = 1;
    } else {
        kfree(listeners);
        nl_table[unit].registered++;
    }
    netlink_table_ungrab();
    return sk;
out_release:
    // Not yet a kernel socket: release does not touch the registration.
    sock_release(so);
    return nullptr;
}

void netlink_kernel_release(sock *sk)
{
    if (!sk || !sk->sk_socket)
        return;
    sock_release(sk->sk_socket);
}

// Changes the protocol's group count within the caller's exclusive section. The mask is replaced
// when more words are needed: 32 to 40 groups goes from one word to two, while 40 to 50 changes
// the count alone. On -ENOMEM nothing has changed.
int netlink_set_group_count_locked(sock *sk, unsigned int groups)
{
    netlink_table_entry *tbl = &nl_table[sk->sk_protocol];
    if (groups < 32)
        groups = 32;
    if (mask_words(groups) > mask_words(tbl->groups)) {
        auto *n = static_cast<netlink_listener_mask *>(
            kzalloc(sizeof(netlink_listener_mask) + mask_words(groups) * sizeof(u32), GFP_ATOMIC));
        if (!n)
            return -ENOMEM;
        netlink_listener_mask *old = tbl->listeners;
        if (old)
            memcpy(n->masks, old->masks, mask_words(tbl->groups) * sizeof(u32));
        // Published after the old bits are copied in, so a lock-free reader finds a complete mask
        // whichever one it sees.
        rcu_assign_pointer(tbl->listeners, n);
        listener_mask_free_deferred(old);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_set_group_count(sock *sk, unsigned int groups)
{
    netlink_table_grab();
    int err = netlink_set_group_count_locked(sk, groups);
    netlink_table_ungrab();
    return err;
}

// Removes all members from one group, inside the caller's exclusive section. The unbind callback
// is not called.
void netlink_clear_group_members(sock *ksk, unsigned int group)
{
    netlink_socket_record *nlk, *tmp;
    // The safe form is needed because a member that loses its last subscription is unlinked during
    // the walk.
    list_for_each_entry_safe(nlk, tmp, &nl_table[ksk->sk_protocol].members, member_node) {
        if (group - 1 < nlk->ngroups && nl_test_bit(nlk->groups, group - 1))
            netlink_update_subscriptions_group(&nlk->sk, group, false);
    }
}

int netlink_register_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }

int netlink_unregister_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&netlink_chain, nb);
}

// ---------------------------------------------------------------------------
// /proc/net/netlink

namespace {

struct nl_seq_state {
    net_seq_private_area p;
    int link;
};

net_namespace *nl_seq_net(seq_file *m) { return static_cast<nl_seq_state *>(m->private_data)->p.net; }

// The pos-th socket (1-based) of the reader's name space, protocols in turn.
sock *nl_seq_at(seq_file *m, loff_t pos)
{
    net_namespace *net = nl_seq_net(m);
    loff_t n = 0;
    for (int link = 0; link < MAX_LINKS; link++) {
        rhashtable_walk_cursor iter;
        rhashtable_walk_enter(&nl_table[link].hash, &iter);
        rhashtable_walk_start(&iter);
        void *obj;
        sock *found = nullptr;
        while ((obj = rhashtable_walk_next(&iter))) {
            if (IS_ERR(obj))
                continue; // a resize restarted the walk
            auto *nlk = static_cast<netlink_socket_record *>(obj);
            if (!net_eq(sock_net(&nlk->sk), net))
                continue;
            if (++n == pos) {
                found = &nlk->sk;
                break;
            }
        }
        rhashtable_walk_stop(&iter);
        rhashtable_walk_exit(&iter);
        if (found)
            return found;
    }
    return nullptr;
}

void *nl_seq_start(seq_file *m, loff_t *pos)
{
    rcu_read_lock();
    // Position 0 is the heading line, which is why sockets count from 1.
    return *pos ? nl_seq_at(m, *pos) : SEQ_START_TOKEN;
}

void *nl_seq_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return nl_seq_at(m, *pos);
}

// Ends the read section opened in nl_seq_start, which covers every socket pointer handed out in
// between.
void nl_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int nl_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
        return 0;
    }
    sock *s = static_cast<sock *>(v);
    netlink_socket_record *nlk = nlk_sk(s);
    // Groups shows the first 32 groups only, and the Locks column is the reference count.
    seq_printf(m, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", s, s->sk_protocol, nlk->key.portid,
               nlk->groups ? nlk->groups[0] : 0u, atomic_read(&s->sk_rmem_alloc),
               (int)refcount_read(&s->sk_wmem_alloc) - 1, nlk->cb_running ? 1 : 0,
               (int)refcount_read(&s->sk_refcnt), (u32)atomic_read(&s->sk_drops), sock_i_ino(s));
    return 0;
}

const seq_operations nl_seq_ops = {nl_seq_start, nl_seq_stop, nl_seq_next, nl_seq_show};

int netlink_net_init(net_namespace *net)
{
    if (!proc_create_net_data("netlink", 0, net->proc_net, &nl_seq_ops, sizeof(nl_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}

void netlink_net_exit(net_namespace *net) { remove_proc_entry("netlink", net->proc_net); }

pernet_ops netlink_net_ops = {.init = netlink_net_init, .exit = netlink_net_exit};

const sock_family_record netlink_family = {AF_NETLINK, netlink_create, nullptr};

// Registers the user-to-user protocol, which has no kernel socket behind it. Its own count of 1
// keeps it registered. Everyone may send, but joining groups still takes CAP_NET_ADMIN, as the
// receive flag is not set.
void netlink_add_usersock_entry()
{
    auto *listeners =
        static_cast<netlink_listener_mask *>(kzalloc(sizeof(netlink_listener_mask) + sizeof(u32), GFP_KERNEL));
    if (!listeners)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    netlink_table_grab();
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
    nl_table[NETLINK_USERSOCK].module = nullptr;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
}

// After the socket layer and its file system (the kernel sockets live in
// it), which start at the file-system level, and before the drivers of the
// device level. There is no BPF iterator service to register the socket
// walk with.
int __init netlink_proto_init()
{
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;
    spin_lock_init(&nl_table_lock);
    // The table is complete before sock_register lets sockets of this family be created, since
    // netlink_create indexes it without a null test.
    nl_table = static_cast<netlink_table_entry *>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");
    for (int i = 0; i < MAX_LINKS; i++) {
        INIT_LIST_HEAD(&nl_table[i].members);
        if (rhashtable_init(&nl_table[i].hash, &netlink_port_params) < 0)
            panic("netlink_init: Cannot allocate nl_table\n");
    }
    netlink_add_usersock_entry();
    err = sock_register(&netlink_family);
    if (err)
        return err;
    err = register_pernet_subsys(&netlink_net_ops);
    if (err)
        return err;
    err = netlink_tap_init();
    if (err)
        return err;
    // These two come last, when the table, the family and the per-name-space set-up that netlink
    // users depend on are in place.
    rtnetlink_init();
    return genetlink_init();
}

} // namespace

device_startup_call(netlink_proto_init);
