// The classifier framework core: the kinds registry, filter blocks and
// their per-namespace map, chains, classifier instances with the destroy
// table, iteration, and classification itself.
#include <net/pkt_cls.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/pkt_sched.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>

// Ties packet filters to the qdiscs that run them. A block holds chains, a chain holds classifier
// instances in ascending prio, and each instance pins its kind's module until it is destroyed.
// Control paths bind a block, take a chain, create an instance and insert it; chain 0 reports each
// change of its head to the block's bound users, which feed that head to the classify functions.
// Lifetimes rest on reference counts at each level, with memory freed by RCU because packets walk
// the links without locks. Where both locks are needed, a chain's filter_chain_lock is taken
// before block->lock.
constinit static list_head tcf_proto_base = {&tcf_proto_base, &tcf_proto_base};
constinit static workqueue *tc_filter_wq = nullptr;

// Accepts a null ack, so callers without a netlink request can pass nullptr through every error
// path.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Kinds.

static tcf_classifier_ops *tcf_proto_lookup_raw(const char *kind)
{
    for (auto *t : list_items(&tcf_proto_base, &tcf_classifier_ops::head))
        if (!strcmp(kind, t->kind))
            return t;
    return nullptr;
}

// Success leaves a reference on the kind's module, which the caller owes back with module_put. A
// kind that is registered but whose module is on its way out counts as not found.
static const tcf_classifier_ops *tcf_proto_lookup_pinned(const char *kind)
{
    tcf_classifier_ops *t = tcf_proto_lookup_raw(kind);
    return t && try_module_get(t->owner) ? t : nullptr;
}

// The ops object itself is linked into the list, not a copy, so it must stay valid until it is
// unregistered. A second registration under the same kind gets -EEXIST.
int register_tcf_proto_ops(tcf_classifier_ops *ops)
{
    if (tcf_proto_lookup_raw(ops->kind))
        return -EEXIST;
    list_add_tail(&ops->head, &tcf_proto_base);
    return 0;
}

int unregister_tcf_proto_ops(tcf_classifier_ops *ops)
{
    // Deferred frees of the kind's filters must have run first.
    rcu_barrier();
    // The order matters: queue_rcu_work puts an item on the queue only from an RCU callback, so
    // rcu_barrier first gets the pending items queued and the flush then runs them. Flushing first
    // could miss items still waiting for their grace period. The pointer is null until
    // tc_filter_init has run.
    if (tc_filter_wq)
        flush_workqueue(tc_filter_wq);
    for (auto *t : list_items(&tcf_proto_base, &tcf_classifier_ops::head)) {
        if (t == ops) {
            list_del(&t->head);
            return 0;
        }
    }
    return -ENOENT;
}

// Runs func from the filter workqueue after an RCU grace period, so it may sleep and no earlier
// reader still sees the object. The item is initialised anew on each call, so rwork must not be
// pending already.
bool tcf_queue_work(rcu_work_item *rwork, work_func_t func)
{
    INIT_RCU_WORK(rwork, func);
    return queue_rcu_work(tc_filter_wq, rwork);
}

// Returns the ops with their module pinned, or an error pointer, never null. Kind "flower", for
// example, leads to a request for module "cls_flower" when it is not registered yet.
const tcf_classifier_ops *tcf_proto_lookup_ops(const char *kind, bool rtnl_held, netlink_ack_info *ack)
{
    if (const tcf_classifier_ops *ops = tcf_proto_lookup_pinned(kind))
        return ops;
    // Module loading can sleep for long and the module's own init may need the rtnl lock, so it is
    // released meanwhile. Anything the caller looked up under the lock may be stale afterwards,
    // which is why even a successful load ends in -EAGAIN rather than in the ops.
    if (rtnl_held)
        rtnl_unlock();
    (void)request_module("cls_%s", kind);
    if (rtnl_held)
        rtnl_lock();
    if (const tcf_classifier_ops *ops = tcf_proto_lookup_pinned(kind)) {
        // Loaded now: the whole request replays from its start.
        module_put(ops->owner);
        return ERR_PTR<const tcf_classifier_ops>(-EAGAIN);
    }
    set_msg(ack, "TC classifier not found");
    return ERR_PTR<const tcf_classifier_ops>(-ENOENT);
}

// Tells whether requests for this kind can run without the rtnl lock. False is the cautious answer
// for an empty or unknown kind: the caller then takes the lock, and a later lookup reports any
// real error.
bool tcf_proto_is_unlocked(const char *kind)
{
    if (!*kind)
        return false;
    const tcf_classifier_ops *ops = tcf_proto_lookup_pinned(kind);
    if (!ops) {
        // Present only after the load: the request replays under the lock.
        (void)request_module("cls_%s", kind);
        if ((ops = tcf_proto_lookup_pinned(kind)))
            module_put(ops->owner);
        return false;
    }
    // The flag is copied out before module_put, since the ops may vanish with their module after
    // that.
    const bool unlocked = ops->flags & TCF_PROTO_OPS_DOIT_UNLOCKED;
    module_put(ops->owner);
    return unlocked;
}

// The per-namespace map of shared blocks.

struct tcf_net {
    // Maps a block index to its tcf_block. Blocks with index 0 belong to a single qdisc and are
    // not entered here.
    idr blocks;
};
// Filled in when tcf_net_ops is registered; net_generic uses it to find this code's tcf_net in a
// namespace.
constinit static unsigned int tcf_net_id = 0;

static int tcf_net_init(net_namespace *net)
{
    idr_init(&static_cast<tcf_net *>(net_generic(net, tcf_net_id))->blocks);
    return 0;
}

static void tcf_net_exit(net_namespace *net) { idr_destroy(&static_cast<tcf_net *>(net_generic(net, tcf_net_id))->blocks); }

static pernet_ops tcf_net_ops = {
    .init = tcf_net_init,
    .exit = tcf_net_exit,
    .id = &tcf_net_id,
    .size = sizeof(tcf_net),
};

static idr *block_map(net_namespace *net) { return &static_cast<tcf_net *>(net_generic(net, tcf_net_id))->blocks; }

// Destroy table.

static inline u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// Mixes the three key parts so that neighbouring prios spread over the buckets. The final shift by
// 25 keeps the top 7 of 32 bits, so the result lies in 0..127 and the table needs 128 buckets.
// Adding and looking up must use identical key values, or they land in different buckets.
static unsigned int destroy_bucket(u32 chain_index, u32 prio, u16 protocol)
{
    u32 a = chain_index + 0xdeadbeef + 12, b = prio + 0xdeadbeef + 12, c = (u32)protocol + 0xdeadbeef + 12;
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
    return (c * 0x61C88647u) >> 25;
}

// Records the key of an instance that is leaving its chain but whose ops->destroy has yet to
// finish. tcf_chain_tp_insert_unique answers -EAGAIN for a key it finds here, so the caller can
// try again later.
static void destroy_table_add(tcf_classifier *tp)
{
    tcf_block *block = tp->chain->block;
    mutex_lock(&block->proto_destroy_lock);
    hlist_add_head(&tp->destroy_ht_node,
                   &block->proto_destroy_ht[destroy_bucket(tp->chain->index, tp->prio, tp->protocol)]);
    mutex_unlock(&block->proto_destroy_lock);
}

static void destroy_table_remove(tcf_classifier *tp)
{
    tcf_block *block = tp->chain->block;
    mutex_lock(&block->proto_destroy_lock);
    // An instance that was never unlinked has a zeroed node, which counts as unhashed, so removing
    // it is a harmless no-op.
    if (!hlist_unhashed(&tp->destroy_ht_node))
        hlist_del_init(&tp->destroy_ht_node);
    mutex_unlock(&block->proto_destroy_lock);
}

static bool destroy_table_holds(tcf_block *block, u32 chain_index, u32 prio, u16 protocol)
{
    bool found = false;
    mutex_lock(&block->proto_destroy_lock);
    tcf_classifier *tp;
    // Different keys can share a bucket, so the full key is compared as well.
    hlist_for_each_entry(tp, &block->proto_destroy_ht[destroy_bucket(chain_index, prio, protocol)], destroy_ht_node)
        if (tp->chain->index == chain_index && tp->prio == prio && tp->protocol == protocol) {
            found = true;
            break;
        }
    mutex_unlock(&block->proto_destroy_lock);
    return found;
}

// Blocks and chains.

struct tcf_block_owner_item {
    // One entry per bound qdisc and binder type; lets tcf_block_netif_keep_dst reach the devices
    // of all users of a shared block.
    list_head list;
    Qdisc *q;
    u32 binder_type;
};

struct tcf_filter_chain_list_item {
    // One bound user's wish to hear about the head of chain 0. The callback may be null, in which
    // case the entry is only kept for bookkeeping.
    list_head list;
    tcf_chain_head_change_t chain_head_change;
    void *chain_head_change_priv;
};

static void tcf_block_free_rcu(rcu_callback_node *head) { kfree(container_of(head, tcf_block, rcu)); }
static void tcf_chain_free_rcu(rcu_callback_node *head) { kfree(container_of(head, tcf_chain, rcu)); }

static void tcf_block_destroy(tcf_block *block)
{
    call_rcu(&block->rcu, tcf_block_free_rcu);
}

// Takes no reference. The caller holds block->lock, or the chain could be unlinked and freed while
// it is being looked at.
tcf_chain *tcf_chain_lookup(tcf_block *block, u32 index)
{
    for (auto *chain : list_items(&block->chain_list, &tcf_chain::list))
        if (chain->index == index)
            return chain;
    return nullptr;
}

// Called with block->lock held, which is what lets the chain join the list before its fields are
// filled in. The initial reference belongs to the caller.
tcf_chain *tcf_chain_create(tcf_block *block, u32 index)
{
    auto *chain = static_cast<tcf_chain *>(kzalloc(sizeof(tcf_chain), GFP_KERNEL));
    if (!chain)
        return nullptr;
    list_add_tail(&chain->list, &block->chain_list);
    mutex_init(&chain->filter_chain_lock);
    chain->block = block;
    chain->index = index;
    chain->refcnt = 1;
    if (!index)
        block->chain0.chain = chain;
    return chain;
}

// Such a chain exists only as the target of actions and is hidden from iteration. With refcnt 2
// and action_refcnt 2 it is hidden; one user reference makes it 3 against 2 and it shows up.
bool tcf_chain_held_by_acts_only(const tcf_chain *chain) { return chain->refcnt == chain->action_refcnt; }

// An action's reference is counted twice, in refcnt and in action_refcnt, so the difference is the
// number of other references. Returns null if the chain is absent and create is false, or if
// allocation fails.
static tcf_chain *__tcf_chain_get(tcf_block *block, u32 index, bool create, bool by_act)
{
    mutex_lock(&block->lock);
    tcf_chain *chain = tcf_chain_lookup(block, index);
    if (chain) {
        chain->refcnt++;
    } else if (create) {
        chain = tcf_chain_create(block, index);
    }
    if (chain && by_act)
        chain->action_refcnt++;
    // Decided under the lock, sent after it. If an action creates the chain, the counts are 1 and
    // 1 and nothing is sent; a user's get then makes them 2 and 1, the difference is 1, and the
    // chain is announced as new.
    const bool first_visible = chain && !by_act && chain->refcnt - chain->action_refcnt == 1;
    mutex_unlock(&block->lock);
    // Users see a chain from its first reference that is not an action's.
    if (first_visible)
        tc_chain_notify(chain, nullptr, 0, NLM_F_CREATE | NLM_F_EXCL, TC_MSG_NEW_CHAIN, false, nullptr);
    return chain;
}

tcf_chain *tcf_chain_get(tcf_block *block, u32 chain_index, bool create)
{
    return __tcf_chain_get(block, chain_index, create, false);
}

tcf_chain *tcf_chain_get_by_act(tcf_block *block, u32 chain_index)
{
    return __tcf_chain_get(block, chain_index, true, true);
}

// Drops one reference and, with the last one, unlinks the chain and frees it after a grace period.
// by_act must match the way the reference was taken, or the two counters drift apart.
static void __tcf_chain_put(tcf_chain *chain, bool by_act, bool explicitly_created)
{
    tcf_block *block = chain->block;
    mutex_lock(&block->lock);
    // The reference held by an explicit creation can be given back once only. A repeated call
    // finds the flag clear and leaves the counts alone, which lets the block flush call this on
    // every chain.
    if (explicitly_created) {
        if (!chain->explicitly_created) {
            mutex_unlock(&block->lock);
            return;
        }
        chain->explicitly_created = false;
    }
    if (by_act)
        chain->action_refcnt--;
    chain->refcnt--;
    const tcf_classifier_ops *tmplt_ops = chain->tmplt_ops;
    void *tmplt_priv = chain->tmplt_priv;
    // True when no user references remain apart from the one for explicit creation. Take refcnt 3,
    // action_refcnt 1 and the flag set: a plain put leaves 2 - 1 = 1, equal to the flag, so
    // flushing ends but no deletion is announced. Putting the explicit reference then gives 1 - 1
    // = 0 with the flag clear, and users are told the chain is gone, though the action still keeps
    // it in memory.
    if (!by_act && chain->refcnt - chain->action_refcnt == (unsigned int)chain->explicitly_created) {
        if (chain->refcnt == chain->action_refcnt)
            tc_chain_notify_delete(tmplt_ops, tmplt_priv, chain->index, block, nullptr, 0, 0, false);
        // Ends the state set by tcf_chain_flush, so instances can be inserted again.
        chain->flushing = false;
    }
    bool free_block = false;
    const bool gone = chain->refcnt == 0;
    if (gone) {
        list_del(&chain->list);
        if (!chain->index)
            block->chain0.chain = nullptr;
        // A block whose own count has reached zero lives on until its last chain goes; the put
        // that removes that chain then frees the block.
        free_block = list_empty(&block->chain_list) && refcount_read(&block->refcnt) == 0;
    }
    mutex_unlock(&block->lock);
    if (gone) {
        // The template needs the kind's code for its destruction, so the module reference goes
        // only afterwards.
        if (tmplt_ops) {
            if (tmplt_ops->tmplt_destroy)
                tmplt_ops->tmplt_destroy(tmplt_priv);
            module_put(tmplt_ops->owner);
        }
        call_rcu(&chain->rcu, tcf_chain_free_rcu);
        if (free_block)
            tcf_block_destroy(block);
    }
}

void tcf_chain_put(tcf_chain *chain) { __tcf_chain_put(chain, false, false); }
void tcf_chain_put_by_act(tcf_chain *chain) { __tcf_chain_put(chain, true, false); }
void tcf_chain_put_explicitly_created(tcf_chain *chain) { __tcf_chain_put(chain, false, true); }

// Tells each bound user which instance now heads chain 0; other chains are reached through goto
// chain and have no listeners. Callers hold filter_chain_lock, and the callbacks run under
// block->lock, so they must not take either.
static void tcf_chain0_head_change(tcf_chain *chain, tcf_classifier *tp_head)
{
    if (chain->index)
        return;
    tcf_block *block = chain->block;
    mutex_lock(&block->lock);
    for (auto *item : list_items(&block->chain0.filter_chain_list, &tcf_filter_chain_list_item::list))
        if (item->chain_head_change)
            item->chain_head_change(tp_head, item->chain_head_change_priv);
    mutex_unlock(&block->lock);
}

// Instances.

static void tcf_proto_free_rcu(rcu_callback_node *head) { kfree(container_of(head, tcf_classifier, rcu)); }

// The order is fixed: ops->destroy needs the module, and the destroy table is reached through
// tp->chain, so both references are dropped later. The memory itself waits for RCU, as packets may
// still be walking over tp. Pass sig_destroy as false for an instance that never entered a chain.
static void tcf_proto_destroy(tcf_classifier *tp, bool rtnl_held, bool sig_destroy, netlink_ack_info *ack)
{
    tp->ops->destroy(tp, rtnl_held, ack);
    if (sig_destroy)
        destroy_table_remove(tp);
    tcf_chain_put(tp->chain);
    module_put(tp->ops->owner);
    call_rcu(&tp->rcu, tcf_proto_free_rcu);
}

void tcf_proto_put(tcf_classifier *tp, bool rtnl_held, netlink_ack_info *ack)
{
    if (refcount_dec_and_test(&tp->refcnt))
        tcf_proto_destroy(tp, rtnl_held, true, ack);
}

// Builds an unlinked instance with one reference, owned by the caller. No reference is taken on
// the chain here, yet tcf_proto_destroy drops one: on success the caller's chain reference passes
// to the instance, on failure it stays with the caller.
tcf_classifier *tcf_proto_create(const char *kind, u16 protocol, u32 prio, tcf_chain *chain, bool rtnl_held,
                                 netlink_ack_info *ack)
{
    auto *tp = static_cast<tcf_classifier *>(kzalloc(sizeof(tcf_classifier), GFP_KERNEL));
    if (!tp)
        return ERR_PTR<tcf_classifier>(-ENOBUFS);
    const tcf_classifier_ops *ops = tcf_proto_lookup_ops(kind, rtnl_held, ack);
    // -EAGAIN can arrive here after a module load, with the rtnl lock dropped and retaken in
    // between.
    if (IS_ERR(ops)) {
        kfree(tp);
        return ERR_PTR<tcf_classifier>(PTR_ERR(ops));
    }
    tp->ops = ops;
    tp->classify = ops->classify;
    tp->protocol = protocol;
    tp->prio = prio;
    tp->chain = chain;
    refcount_set(&tp->refcnt, 1);
    int err = ops->init(tp);
    if (err) {
        module_put(ops->owner);
        kfree(tp);
        return ERR_PTR<tcf_classifier>(err);
    }
    return tp;
}

// The chain lock is held. pprev gets the link to the found instance, or
// the link a new one would be inserted at.
tcf_classifier *tcf_chain_tp_find(tcf_chain *chain, tcf_classifier ***pprev, u16 protocol, u32 prio,
                                  bool prio_allocate)
{
    // Relies on ascending prio. With prios 10, 20 and 30, a search for 20 stops at that instance
    // with pp on the next link of 10. A search for 25 stops at 30 with pp on the next link of 20,
    // just where 25 belongs.
    tcf_classifier **pp = &chain->filter_chain;
    for (tcf_classifier *tp = *pp; tp; pp = &tp->next, tp = *pp) {
        if (tp->prio >= prio) {
            if (tp->prio == prio) {
                // A prio belongs to one protocol within a chain. Protocol 0 accepts whatever is
                // there, while prio_allocate demands that the prio be free. On this error pprev is
                // left unset.
                if (prio_allocate || (tp->protocol != protocol && protocol))
                    return ERR_PTR<tcf_classifier>(-EINVAL);
                refcount_inc(&tp->refcnt);
                *pprev = pp;
                return tp;
            }
            break;
        }
    }
    *pprev = pp;
    return nullptr;
}

// Consumes tp_new whatever the outcome. The result is tp_new itself, an instance already present
// under the same prio, or an error pointer; an instance returned carries a reference for the
// caller.
tcf_classifier *tcf_chain_tp_insert_unique(tcf_chain *chain, tcf_classifier *tp_new, u16 protocol, u32 prio,
                                           bool rtnl_held)
{
    if (destroy_table_holds(chain->block, chain->index, prio, protocol)) {
        tcf_proto_destroy(tp_new, rtnl_held, false, nullptr);
        return ERR_PTR<tcf_classifier>(-EAGAIN);
    }
    mutex_lock(&chain->filter_chain_lock);
    tcf_classifier **pprev;
    tcf_classifier *tp = tcf_chain_tp_find(chain, &pprev, protocol, prio, false);
    if (tp || IS_ERR(tp) || chain->flushing) {
        mutex_unlock(&chain->filter_chain_lock);
        tcf_proto_destroy(tp_new, rtnl_held, false, nullptr);
        // An existing instance or -EINVAL from the search is passed on; with tp null the chain is
        // being flushed, and the caller should retry.
        return tp ? tp : ERR_PTR<tcf_classifier>(-EAGAIN);
    }
    if (pprev == &chain->filter_chain)
        tcf_chain0_head_change(chain, tp_new);
    // The chain now holds its own reference besides the caller's, so the count goes from 1 to 2.
    refcount_inc(&tp_new->refcnt);
    tp_new->next = *pprev;
    // The release store makes the fields of tp_new, its next link included, visible before the
    // pointer to it.
    __atomic_store_n(pprev, tp_new, __ATOMIC_RELEASE);
    mutex_unlock(&chain->filter_chain_lock);
    return tp_new;
}

// Leaves tp->next untouched, so a packet standing on tp can still walk to the rest of the chain.
// The deleting mark tells __tcf_get_next_proto not to rely on that link any more.
static void tcf_chain_tp_remove(tcf_chain *chain, tcf_classifier **pprev, tcf_classifier *tp)
{
    tcf_classifier *next = tp->next;
    tp->deleting = true;
    if (pprev == &chain->filter_chain)
        tcf_chain0_head_change(chain, next);
    __atomic_store_n(pprev, next, __ATOMIC_RELEASE);
}

// filter_chain_lock must be held and pprev must come from a search under that same hold. The
// chain's reference is not dropped here; that remains the caller's duty.
void tcf_chain_tp_unlink(tcf_chain *chain, tcf_classifier **pprev, tcf_classifier *tp)
{
    destroy_table_add(tp);
    tcf_chain_tp_remove(chain, pprev, tp);
}

// Removes tp if its kind agrees that no filters are left, and drops the chain's reference. The
// caller still needs a reference of its own while calling, since tp is inspected before the lock
// proves it is still linked.
void tcf_chain_tp_delete_empty(tcf_chain *chain, tcf_classifier *tp, bool rtnl_held, netlink_ack_info *ack)
{
    mutex_lock(&chain->filter_chain_lock);
    tcf_classifier **pprev = &chain->filter_chain;
    for (tcf_classifier *t = *pprev; t && t != tp; pprev = &t->next, t = *pprev)
        ;
    // The loop ran off the end, so someone else has already removed tp and dropped the chain's
    // reference; a second put would be one too many.
    if (!*pprev) {
        mutex_unlock(&chain->filter_chain_lock);
        return;
    }
    WARN_ON_ONCE(tp->deleting);
    // A kind with a delete_empty callback decides for itself whether tp can go. Without one, the
    // instance is marked and removed unconditionally.
    const bool may_go = tp->ops->delete_empty ? tp->ops->delete_empty(tp) : true;
    if (!tp->ops->delete_empty)
        tp->deleting = true;
    if (!may_go) {
        mutex_unlock(&chain->filter_chain_lock);
        return;
    }
    destroy_table_add(tp);
    tcf_chain_tp_remove(chain, pprev, tp);
    mutex_unlock(&chain->filter_chain_lock);
    tcf_proto_put(tp, rtnl_held, ack);
}

// Empties the chain in one step and drops the chain's reference to each instance. Instances that
// others still reference live on until their last put.
void tcf_chain_flush(tcf_chain *chain, bool rtnl_held)
{
    mutex_lock(&chain->filter_chain_lock);
    tcf_classifier *tp = chain->filter_chain;
    for (tcf_classifier *t = tp; t; t = t->next)
        destroy_table_add(t);
    __atomic_store_n(&chain->filter_chain, static_cast<tcf_classifier *>(nullptr), __ATOMIC_RELEASE);
    tcf_chain0_head_change(chain, nullptr);
    // Makes tcf_chain_tp_insert_unique refuse new instances with -EAGAIN until __tcf_chain_put
    // clears it.
    chain->flushing = true;
    mutex_unlock(&chain->filter_chain_lock);
    while (tp) {
        // Read before the put, which may hand tp over to be freed.
        tcf_classifier *next = tp->next;
        tcf_proto_put(tp, rtnl_held, nullptr);
        tp = next;
    }
}

// Iteration.

static tcf_chain *__tcf_get_next_chain(tcf_block *block, tcf_chain *chain)
{
    mutex_lock(&block->lock);
    // The chain passed in must still be referenced, otherwise its list link could already be gone.
    // Null starts from the first chain.
    list_head *pos = chain ? chain->list.next : block->chain_list.next;
    tcf_chain *next = nullptr;
    for (; pos != &block->chain_list; pos = pos->next) {
        tcf_chain *c = list_entry(pos, tcf_chain, list);
        // The check and the increment happen under one hold of block->lock, so the chain cannot
        // vanish in between.
        if (!tcf_chain_held_by_acts_only(c)) {
            next = c;
            next->refcnt++;
            break;
        }
    }
    mutex_unlock(&block->lock);
    return next;
}

// Walks chains by swapping references: the next is taken before the current is dropped, since
// dropping first could unlink the current chain and lose the position. A caller that leaves the
// loop early must put the chain it holds.
tcf_chain *tcf_get_next_chain(tcf_block *block, tcf_chain *chain)
{
    tcf_chain *next = __tcf_get_next_chain(block, chain);
    if (chain)
        tcf_chain_put(chain);
    return next;
}

static tcf_classifier *__tcf_get_next_proto(tcf_chain *chain, tcf_classifier *tp)
{
    ASSERT_RTNL();
    mutex_lock(&chain->filter_chain_lock);
    tcf_classifier *next;
    if (!tp) {
        next = chain->filter_chain;
    } else if (tp->deleting) {
        // A removed instance's next link may be out of date, so the place is found again by prio.
        // After prio 20 was deleted, the search from the head takes the first live instance with
        // prio 21 or more.
        const u32 prio = tp->prio + 1;
        next = chain->filter_chain;
        for (; next; next = next->next)
            if (!next->deleting && next->prio >= prio)
                break;
    } else {
        next = tp->next;
    }
    if (next)
        refcount_inc(&next->refcnt);
    mutex_unlock(&chain->filter_chain_lock);
    return next;
}

// Same hand-over of references as in tcf_get_next_chain: tp is given up, the result belongs to the
// caller, and an early exit requires a tcf_proto_put.
tcf_classifier *tcf_get_next_proto(tcf_chain *chain, tcf_classifier *tp, bool rtnl_held)
{
    tcf_classifier *next = __tcf_get_next_proto(chain, tp);
    if (tp)
        tcf_proto_put(tp, rtnl_held, nullptr);
    return next;
}

// Block binding.

static tcf_block *tcf_block_create(net_namespace *net, Qdisc *q, u32 block_index, netlink_ack_info *ack)
{
    auto *block = static_cast<tcf_block *>(kzalloc(sizeof(tcf_block), GFP_KERNEL));
    if (!block) {
        set_msg(ack, "Memory allocation for block failed");
        return ERR_PTR<tcf_block>(-ENOMEM);
    }
    mutex_init(&block->lock);
    mutex_init(&block->proto_destroy_lock);
    init_rwsem(&block->cb_lock);
    INIT_LIST_HEAD(&block->flow_blk.cb_list);
    INIT_LIST_HEAD(&block->chain_list);
    INIT_LIST_HEAD(&block->owner_list);
    INIT_LIST_HEAD(&block->chain0.filter_chain_list);
    refcount_set(&block->refcnt, 1);
    block->net = net;
    block->index = block_index;
    // Only a block with index 0 remembers its qdisc; a shared one has several users, which are
    // kept in owner_list.
    if (!block_index)
        block->q = q;
    return block;
}

// The walk's own reference keeps each chain alive through both calls, and the step to the next
// chain then drops it. When the block's count is zero, the final step can free the block, but by
// then the next chain has been read as null and the loop ends without touching it again. Chains
// held by actions are skipped and keep the block until those actions let go.
static void tcf_block_flush_all_chains(tcf_block *block, bool rtnl_held)
{
    for (tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        tcf_chain_put_explicitly_created(chain);
        tcf_chain_flush(chain, rtnl_held);
    }
}

// Drops one block reference. A null q means there is no offload binding to undo, as with a plain
// lookup reference or a bind that failed. With chains left, the block is not freed directly:
// flushing releases them, and the last one to go frees it.
static void __tcf_block_put(tcf_block *block, Qdisc *q, tcf_block_binding *ei, bool rtnl_held)
{
    if (refcount_dec_and_test(&block->refcnt)) {
        mutex_lock(&block->lock);
        const bool free_block = list_empty(&block->chain_list);
        mutex_unlock(&block->lock);
        if (block->index)
            (void)idr_remove(block_map(block->net), block->index);
        if (q)
            tcf_block_offload_unbind(block, q, ei);
        if (free_block)
            tcf_block_destroy(block);
        else
            tcf_block_flush_all_chains(block, rtnl_held);
    } else if (q) {
        tcf_block_offload_unbind(block, q, ei);
    }
}

void tcf_block_release_ref(tcf_block *block, bool rtnl_held) { __tcf_block_put(block, nullptr, nullptr, rtnl_held); }

// Takes no reference, so the result may be a block whose count has already reached zero;
// tcf_block_refcnt_get filters those out.
tcf_block *tcf_block_lookup(net_namespace *net, u32 block_index)
{
    return static_cast<tcf_block *>(idr_find(block_map(net), block_index));
}

tcf_block *tcf_block_refcnt_get(net_namespace *net, u32 block_index)
{
    tcf_block *block = tcf_block_lookup(net, block_index);
    // A count of zero must not be raised again: the block stays in the map for a short while after
    // its last put, and teardown cannot be turned back.
    return block && refcount_inc_not_zero(&block->refcnt) ? block : nullptr;
}

static int tcf_chain0_head_change_cb_add(tcf_block *block, tcf_block_binding *ei, netlink_ack_info *ack)
{
    auto *item = static_cast<tcf_filter_chain_list_item *>(kmalloc(sizeof(tcf_filter_chain_list_item), GFP_KERNEL));
    if (!item) {
        set_msg(ack, "Memory allocation for head change callback item failed");
        return -ENOMEM;
    }
    item->chain_head_change = ei->chain_head_change;
    item->chain_head_change_priv = ei->chain_head_change_priv;
    mutex_lock(&block->lock);
    // Without chain 0 there is no head to report, so the item can join at once. Otherwise the
    // chain is pinned, because filter_chain_lock has to be taken before block->lock and so cannot
    // be taken here.
    tcf_chain *chain0 = block->chain0.chain;
    if (chain0)
        chain0->refcnt++;
    else
        list_add(&item->list, &block->chain0.filter_chain_list);
    mutex_unlock(&block->lock);
    if (chain0) {
        // Holding this lock over both the first report and the list insertion means no head change
        // falls between them, which the new user would otherwise miss.
        mutex_lock(&chain0->filter_chain_lock);
        if (chain0->filter_chain && item->chain_head_change)
            item->chain_head_change(chain0->filter_chain, item->chain_head_change_priv);
        mutex_lock(&block->lock);
        list_add(&item->list, &block->chain0.filter_chain_list);
        mutex_unlock(&block->lock);
        mutex_unlock(&chain0->filter_chain_lock);
        tcf_chain_put(chain0);
    }
    return 0;
}

static void tcf_chain0_head_change_cb_del(tcf_block *block, tcf_block_binding *ei)
{
    mutex_lock(&block->lock);
    for (auto *item : list_items(&block->chain0.filter_chain_list, &tcf_filter_chain_list_item::list)) {
        // A binding with neither callback nor private pointer matches the first item found.
        // tcf_block_put depends on this, as it no longer knows what was registered.
        if ((!ei->chain_head_change && !ei->chain_head_change_priv) ||
            (item->chain_head_change == ei->chain_head_change &&
             item->chain_head_change_priv == ei->chain_head_change_priv)) {
            // The user is told that the head is null, so it stops handing packets to a chain it is
            // no longer bound to.
            if (block->chain0.chain && item->chain_head_change)
                item->chain_head_change(nullptr, item->chain_head_change_priv);
            list_del(&item->list);
            mutex_unlock(&block->lock);
            kfree(item);
            return;
        }
    }
    mutex_unlock(&block->lock);
    WARN_ON(1);
}

static int tcf_block_owner_add(tcf_block *block, Qdisc *q, u32 binder_type)
{
    auto *item = static_cast<tcf_block_owner_item *>(kmalloc(sizeof(tcf_block_owner_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->q = q;
    item->binder_type = binder_type;
    list_add(&item->list, &block->owner_list);
    return 0;
}

static void tcf_block_owner_del(tcf_block *block, Qdisc *q, u32 binder_type)
{
    for (auto *item : list_items(&block->owner_list, &tcf_block_owner_item::list)) {
        if (item->q == q && item->binder_type == binder_type) {
            list_del(&item->list);
            kfree(item);
            return;
        }
    }
    // Each removal must pair with an earlier tcf_block_owner_add of the same qdisc and binder
    // type.
    WARN_ON(1);
}

static void tcf_block_owner_netif_keep_dst(tcf_block *, Qdisc *q, u32 binder_type)
{
    if (binder_type == TCF_BINDER_CLSACT_INGRESS || binder_type == TCF_BINDER_CLSACT_EGRESS)
        return;
    // Clearing both flags keeps the device from releasing a packet's dst before the qdisc sees it,
    // so filters can still read it.
    qdisc_dev(q)->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
}

void tcf_block_netif_keep_dst(tcf_block *block)
{
    // Remembered as well as applied, so that qdiscs bound later get the same treatment in
    // tcf_block_get_ext.
    block->keep_dst = true;
    for (auto *item : list_items(&block->owner_list, &tcf_block_owner_item::list))
        tcf_block_owner_netif_keep_dst(block, item->q, item->binder_type);
}

// Binds q to a block and stores the block in p_block only on success. With block_index 0 a private
// block is created; with, say, 5, the first caller creates block 5 and later ones share it through
// an extra reference.
int tcf_block_get_ext(tcf_block **p_block, Qdisc *q, tcf_block_binding *ei, netlink_ack_info *ack)
{
    net_namespace *net = dev_net(qdisc_dev(q));
    tcf_block *block = nullptr;
    int err;
    if (ei->block_index) {
        block = static_cast<tcf_block *>(idr_find(block_map(net), ei->block_index));
        // A block on its way out is treated as absent. If it still occupies the index, the
        // allocation below fails and the caller gets that error.
        if (block && !refcount_inc_not_zero(&block->refcnt))
            block = nullptr;
    }
    if (!block) {
        block = tcf_block_create(net, q, ei->block_index, ack);
        if (IS_ERR(block))
            return PTR_ERR(block);
        if (ei->block_index) {
            u32 index = ei->block_index;
            // Start and end of the range are equal, so the map gives exactly the wanted index or
            // fails.
            err = idr_alloc_u32(block_map(net), block, &index, index, GFP_KERNEL);
            if (err) {
                // Nothing has been attached to the block yet, so it can be freed without going
                // through the reference count.
                tcf_block_destroy(block);
                return err;
            }
        }
    }
    err = tcf_block_owner_add(block, q, ei->binder_type);
    if (err)
        goto err_owner;
    if (block->keep_dst)
        tcf_block_owner_netif_keep_dst(block, q, ei->binder_type);
    err = tcf_chain0_head_change_cb_add(block, ei, ack);
    if (err)
        goto err_head;
    err = tcf_block_offload_bind(block, q, ei, ack);
    if (err)
        goto err_offload;
    *p_block = block;
    return 0;

// Undoes the steps in reverse. The last one drops the reference taken above, which frees a block
// created here but leaves a shared one to its other users. It passes a null q because the offload
// bind did not succeed.
err_offload:
    tcf_chain0_head_change_cb_del(block, ei);
err_head:
    tcf_block_owner_del(block, q, ei->binder_type);
err_owner:
    __tcf_block_put(block, nullptr, nullptr, true);
    return err;
}

static void tcf_chain_head_change_dflt(tcf_classifier *tp_head, void *priv)
{
    // Here priv is the address of the qdisc's own head pointer, as set up by tcf_block_get. The
    // release store lets packets follow the new head without a lock.
    __atomic_store_n(static_cast<tcf_classifier **>(priv), tp_head, __ATOMIC_RELEASE);
}

int tcf_block_get(tcf_block **p_block, tcf_classifier **p_filter_chain, Qdisc *q, netlink_ack_info *ack)
{
    WARN_ON(!p_filter_chain);
    tcf_block_binding ei = {
        .binder_type = TCF_BINDER_UNSPEC,
        .chain_head_change = tcf_chain_head_change_dflt,
        .chain_head_change_priv = p_filter_chain,
        .block_index = 0,
    };
    return tcf_block_get_ext(p_block, q, &ei, ack);
}

void tcf_block_put_ext(tcf_block *block, Qdisc *q, tcf_block_binding *ei)
{
    if (!block)
        return;
    tcf_chain0_head_change_cb_del(block, ei);
    tcf_block_owner_del(block, q, ei->binder_type);
    __tcf_block_put(block, q, ei, true);
}

// Counterpart of tcf_block_get, for blocks with index 0, since only those have block->q set. The
// zeroed binding stands for an unspecified binder type and matches any head change item.
void tcf_block_put(tcf_block *block)
{
    if (!block)
        return;
    tcf_block_binding ei = {};
    tcf_block_put_ext(block, block->q, &ei);
}

// Classification.

static constexpr int TCF_MAX_RECLASSIFY = 16;

// A VLAN tag held in the packet's metadata takes precedence, so filters for the tag's protocol
// match even though the tag is not in the data.
static u16 tcf_packet_protocol(const skbuff *skb) { return skb->vlan_tag_present ? skb->vlan_proto : skb->protocol; }

// The walk from the first answer of reclassify or go to chain on: `tp`
// gave `err`. Links are published with release: the walk's loads depend on
// the pointer it reads, which orders them.
static noinline int tcf_classify_control(skbuff *skb, const tcf_classifier *tp, const tcf_classifier *orig_tp,
                                         tcf_classify_result *res, bool compat_mode, int err)
{
    const tcf_classifier *first_tp = orig_tp;
    // Counts restarts over the whole walk: 16 are allowed, and the 17th drops the packet with
    // TC_ACT_SHOT. This stops chains that send a packet back and forth forever.
    int limit = 0;
    goto answered;
reclassify:
    for (; tp; tp = rcu_dereference(tp->next)) {
        {
            // The braces end this variable's scope before the label; C++ forbids a goto that jumps
            // into the scope of an initialised variable. An instance with protocol 0x0003 in
            // network byte order sees every packet.
            const u16 protocol = tcf_packet_protocol(skb);
            if (tp->protocol != protocol && tp->protocol != cpu_to_be16(0x0003))
                continue;
        }
        err = tp->classify(skb, tp, res);
    answered:
        // In compat mode a reclassify is not acted on but returned to the caller like any other
        // answer of zero or more.
        if (err == TC_ACT_RECLASSIFY && !compat_mode) {
            first_tp = orig_tp;
            goto reset;
        }
        // Must come before the test for err >= 0, because goto chain codes are positive too and
        // would otherwise be returned as a verdict.
        if (tc_act_is_goto_chain(err)) {
            // May be null when the target chain is empty; the walk then ends with TC_ACT_UNSPEC. A
            // later reclassify still starts over from orig_tp, not from the chain jumped to.
            first_tp = res->goto_tp;
            goto reset;
        }
        if (err >= 0)
            return err;
    }
    return TC_ACT_UNSPEC;
reset:
    if (unlikely(limit++ >= TCF_MAX_RECLASSIFY)) {
        if (net_ratelimit())
            pr_notice("%u: reclassify loop, rule prio %u, protocol %02x\n", tp->chain->block->index, tp->prio >> 16,
                      be16_to_cpu(tp->protocol));
        return TC_ACT_SHOT;
    }
    tp = first_tp;
    goto reclassify;
}

// Each instance in order until one answers; the first reclassify or go to
// chain hands the walk to the general one.
[[gnu::always_inline]] static inline int __tcf_classify(skbuff *skb, const tcf_classifier *tp,
                                                        tcf_classify_result *res, bool compat_mode)
{
    // Kept because a reclassify has to restart at the first instance, while tp moves along.
    const tcf_classifier *const orig_tp = tp;
    for (; tp; tp = rcu_dereference(tp->next)) {
        const u16 protocol = tcf_packet_protocol(skb);
        if (tp->protocol != protocol && tp->protocol != cpu_to_be16(0x0003))
            continue;
        const int err = tp->classify(skb, tp, res);
        if (unlikely((err == TC_ACT_RECLASSIFY && !compat_mode) || tc_act_is_goto_chain(err)))
            return tcf_classify_control(skb, tp, orig_tp, res, compat_mode, err);
        // A negative result means no match, and the next instance is asked.
        if (err >= 0)
            return err;
    }
    return TC_ACT_UNSPEC;
}

int tcf_classify(skbuff *skb, const tcf_classifier *tp, tcf_classify_result *res, bool compat_mode)
{
    return __tcf_classify(skb, tp, res, compat_mode);
}

int tcf_classify_ingress(skbuff *skb, const tcf_block *, const tcf_classifier *tp, tcf_classify_result *res,
                         bool compat_mode)
{
    return __tcf_classify(skb, tp, res, compat_mode);
}

// Start-up: the filter workqueue and the block map.

int tc_filter_init()
{
    // An ordered queue runs one item at a time, in the order queued. It is set up before the
    // message handlers are registered, so no filter can be deferred without a queue.
    tc_filter_wq = alloc_ordered_workqueue("tc_filter_workqueue", 0);
    if (!tc_filter_wq)
        return -ENOMEM;
    int err = register_pernet_subsys(&tcf_net_ops);
    if (err) {
        destroy_workqueue(tc_filter_wq);
        // Reset so that unregister_tcf_proto_ops does not flush a destroyed queue.
        tc_filter_wq = nullptr;
        return err;
    }
    // The filter handlers are entered without the rtnl lock and must take it themselves where a
    // kind needs it; the chain handlers, with flags 0, are called with it held.
    rtnl_register_builtin(0, TC_MSG_NEW_FILTER, tc_new_tfilter, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(0, TC_MSG_DEL_FILTER, tc_del_tfilter, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(0, TC_MSG_GET_FILTER, tc_get_tfilter, tc_dump_tfilter, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(0, TC_MSG_NEW_CHAIN, tc_ctl_chain, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_DEL_CHAIN, tc_ctl_chain, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_GET_CHAIN, tc_ctl_chain, tc_dump_chain, 0);
    return 0;
}
