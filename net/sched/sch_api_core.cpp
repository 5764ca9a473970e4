// The qdisc kinds registry, instance creation, references and
// destruction, the per-device hash by handle and backlog propagation.
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/err.h>
#include <net/rtnetlink.h>

// Writers hold the configuration lock; readers walk it as it stands.
constinit qdisc_kind_ops *qdisc_kind_list = nullptr;

// Links ops itself through its own next field rather than a copy, so the object must stay in place
// until unregister_qdisc. Linking is the last step, so a duplicate id (-EEXIST) or a bad set of
// operations (-EINVAL) leaves the list as it was.
int register_qdisc(qdisc_kind_ops *ops)
{
    qdisc_kind_ops **pp = &qdisc_kind_list;
    // Walking the address of each link leaves pp on the final null slot, so the append below needs
    // no special case for an empty list.
    for (; *pp; pp = &(*pp)->next)
        if (!strcmp(ops->id, (*pp)->id))
            return -EEXIST;
    if (!ops->enqueue)
        ops->enqueue = qdisc_noop_enqueue;
    if (!ops->peek) {
        // A kind that can dequeue but not peek is refused. With neither given, one no-op function
        // fills both slots.
        if (ops->dequeue)
            return -EINVAL;
        ops->dequeue = qdisc_noop_dequeue;
        ops->peek = qdisc_noop_dequeue;
    }
    // find, walk and leaf are mandatory because qdisc_class_leaf, qdisc_tree_reduce_backlog and
    // the loop check call them without a null test.
    if (const qdisc_class_ops *cops = ops->class_ops) {
        if (!(cops->find && cops->walk && cops->leaf))
            return -EINVAL;
        if (cops->filter_block && !(cops->bind_filter && cops->unbind_filter))
            return -EINVAL;
    }
    ops->next = nullptr;
    *pp = ops;
    return 0;
}

int unregister_qdisc(qdisc_kind_ops *ops)
{
    for (qdisc_kind_ops **pp = &qdisc_kind_list; *pp; pp = &(*pp)->next) {
        if (*pp == ops) {
            *pp = ops->next;
            ops->next = nullptr;
            return 0;
        }
    }
    return -ENOENT;
}

// A non-null result carries a module reference that the caller must give back. Null covers a
// missing attribute, an unknown name and a module that refuses the reference.
const qdisc_kind_ops *qdisc_kind_find(const netlink_attribute *kind)
{
    if (!kind)
        return nullptr;
    for (qdisc_kind_ops *q = qdisc_kind_list; q; q = q->next) {
        if (!nla_strcmp(kind, q->id))
            return try_module_get(q->owner) ? q : nullptr;
    }
    return nullptr;
}

static void qdisc_lists_init(Qdisc *q)
{
    skb_queue_head_init(&q->requeued);
    skb_queue_head_init(&q->bad_txq);
    q->queue = {};
}

// Makes one zeroed block with room for the kind's priv_size bytes after QDISC_PRIV_OFFSET. Failure
// is an ERR_PTR, not null. The result holds one reference on itself and one on the device; the
// module reference remains the caller's task.
Qdisc *qdisc_instance_alloc(netdev_queue *txq, const qdisc_kind_ops *ops, netlink_ack_info *ack)
{
    if (!txq) {
        if (ack)
            ack->msg = "No device queue given";
        return ERR_PTR<Qdisc>(-EINVAL);
    }
    Qdisc *q = static_cast<Qdisc *>(kzalloc(QDISC_PRIV_OFFSET + (size_t)ops->priv_size, GFP_KERNEL));
    if (!q)
        return ERR_PTR<Qdisc>(-ENOBUFS);
    qdisc_lists_init(q);
    if (ops->static_flags & QDISC_F_PERCPU_STATS) {
        // One processor: the per-CPU set is one record each, as the
        // device's own per-CPU reference count is.
        q->cpu_basic_stats = static_cast<qdisc_basic_stats *>(kzalloc(sizeof(qdisc_basic_stats), GFP_KERNEL));
        q->cpu_queue_stats = static_cast<qdisc_queue_stats *>(kzalloc(sizeof(qdisc_queue_stats), GFP_KERNEL));
        // kfree accepts null, so one path undoes either failure. The device is not held yet, so
        // there is no reference to return.
        if (!q->cpu_basic_stats || !q->cpu_queue_stats) {
            kfree(q->cpu_basic_stats);
            kfree(q->cpu_queue_stats);
            kfree(q);
            return ERR_PTR<Qdisc>(-ENOBUFS);
        }
    }
    q->ops = ops;
    q->flags = ops->static_flags;
    q->enqueue = ops->enqueue;
    q->dequeue = ops->dequeue;
    q->dev_queue = txq;
    q->running = 0;
    q->empty = true;
    dev_hold(txq->dev);
    refcount_set(&q->refcnt, 1);
    return q;
}

// Failure is plain null here and the error code is lost, unlike in qdisc_instance_alloc;
// fifo_create_dflt turns it into -ENOMEM.
Qdisc *qdisc_create_dflt(netdev_queue *txq, const qdisc_kind_ops *ops, u32 parentid, netlink_ack_info *ack)
{
    if (!try_module_get(ops->owner)) {
        if (ack)
            ack->msg = "Failed to increase module reference counter";
        return nullptr;
    }
    Qdisc *q = qdisc_instance_alloc(txq, ops, ack);
    if (IS_ERR(q)) {
        module_put(ops->owner);
        return nullptr;
    }
    q->parent = parentid;
    // From here qdisc_put does the undoing, module and device references included. It also runs
    // the kind's reset and destroy, so these must cope with what a failed init left behind.
    if (ops->init && ops->init(q, nullptr, ack)) {
        qdisc_put(q);
        return nullptr;
    }
    return q;
}

void qdisc_hold(Qdisc *q)
{
    if (!(q->flags & QDISC_F_BUILTIN))
        refcount_inc(&q->refcnt);
}

static void qdisc_free_now(Qdisc *q)
{
    if (qdisc_is_percpu_stats(q)) {
        kfree(q->cpu_basic_stats);
        kfree(q->cpu_queue_stats);
    }
    kfree(q);
}

static void qdisc_instance_free_rcu(rcu_callback_node *head) { qdisc_free_now(container_of(head, Qdisc, rcu)); }

void qdisc_instance_free(Qdisc *q) { qdisc_free_now(q); }

static bool qdisc_reset_since_deactivated(const Qdisc *q)
{
    return qdisc_state_test(q, QDISC_STATE_DEACTIVATED) && !q->queue.qlen && !q->queue_stats.backlog &&
           skb_queue_empty(&q->requeued) && skb_queue_empty(&q->bad_txq);
}

// Unhashing comes first so that new lookups miss the qdisc while it is taken apart. The memory
// goes last and through call_rcu, since an earlier reader may still hold the pointer.
void qdisc_instance_destroy(Qdisc *q)
{
    const qdisc_kind_ops *ops = q->ops;
    net_device *dev = qdisc_dev(q);
    qdisc_hash_del(q);
    qdisc_put_stab(q->size_table);
    q->size_table = nullptr;
    gen_kill_estimator(&q->rate_est);
    // A root taken off its device was reset there, and a deactivated
    // qdisc takes no packet since: an empty one needs no second reset.
    if (!qdisc_reset_since_deactivated(q))
        qdisc_reset(q);
    if (ops->destroy)
        ops->destroy(q);
    // The kind's destroy code has returned by now; dropping the module reference earlier could let
    // that code go away under it.
    module_put(ops->owner);
    dev_put(dev);
    call_rcu(&q->rcu, qdisc_instance_free_rcu);
}

void qdisc_put(Qdisc *q)
{
    if (!q || (q->flags & QDISC_F_BUILTIN))
        return;
    if (refcount_dec_and_test(&q->refcnt))
        qdisc_instance_destroy(q);
}

// For callers without the configuration lock. It is taken when the count reaches zero, because
// qdisc_hash_del asserts it during destruction.
void qdisc_put_unlocked(Qdisc *q)
{
    if (!q || (q->flags & QDISC_F_BUILTIN))
        return;
    if (refcount_dec_and_rtnl_lock(&q->refcnt)) {
        qdisc_instance_destroy(q);
        rtnl_unlock();
    }
}

static void free_requeue_list(skb_queue *list)
{
    while (skbuff *skb = __skb_dequeue(list)) {
        skb->next = nullptr;
        kfree_skb_list(skb);
    }
}

void qdisc_reset(Qdisc *q)
{
    if (q->ops->reset)
        q->ops->reset(q);
    free_requeue_list(&q->requeued);
    free_requeue_list(&q->bad_txq);
    q->queue.qlen = 0;
    q->queue_stats.backlog = 0;
}

// Hash by handle.

static unsigned int qdisc_hash_bucket(u32 handle) { return (handle * 0x61C88647u) >> 28; }

static bool qdisc_hash_exempt(const Qdisc *q) { return q->parent == QDISC_HANDLE_ROOT || (q->flags & QDISC_F_INGRESS); }

void qdisc_hash_add(Qdisc *q, bool invisible)
{
    if (qdisc_hash_exempt(q))
        return;
    ASSERT_RTNL();
    // Handle 0x00010000 times 0x61C88647 leaves 0x86470000 in 32 bits, whose top four bits choose
    // bucket 8 of 16.
    hlist_add_head(&q->hash_link, &qdisc_dev(q)->qdisc_hash[qdisc_hash_bucket(q->handle)]);
    if (invisible)
        q->flags |= QDISC_F_INVISIBLE;
}

void qdisc_hash_del(Qdisc *q)
{
    // A null pprev marks an unhashed node, so a second call does nothing.
    if (qdisc_hash_exempt(q) || hlist_unhashed(&q->hash_link))
        return;
    ASSERT_RTNL();
    // Readers may still follow the forward link.
    __hlist_del(&q->hash_link);
    q->hash_link.pprev = nullptr;
}

Qdisc *qdisc_find_in_tree(Qdisc *root, u32 handle)
{
    if (!root->dev_queue->dev)
        return root->handle == handle ? root : nullptr;
    if (!(root->flags & QDISC_F_BUILTIN) && root->handle == handle)
        return root;
    Qdisc *q;
    hlist_for_each_entry(q, &qdisc_dev(root)->qdisc_hash[qdisc_hash_bucket(handle)], hash_link)
        if (q->handle == handle)
            return q;
    return nullptr;
}

Qdisc *qdisc_find_by_handle(net_device *dev, u32 handle)
{
    // Zero stands for no handle and must not match a qdisc whose handle is unset.
    if (!handle)
        return nullptr;
    Qdisc *q = qdisc_find_in_tree(dev->root_qdisc, handle);
    if (q)
        return q;
    if (dev->ingress_queue)
        q = qdisc_find_in_tree(dev->ingress_queue->qdisc_sleeping, handle);
    return q;
}

Qdisc *qdisc_find_by_handle_rcu(net_device *dev, u32 handle) { return qdisc_find_by_handle(dev, handle); }

Qdisc *qdisc_class_leaf(Qdisc *q, u32 classid)
{
    const qdisc_class_ops *cops = q->ops->class_ops;
    if (!cops)
        return nullptr;
    const unsigned long cl = cops->find(q, classid);
    return cl ? cops->leaf(q, cl) : nullptr;
}

// Tells the ancestors that n packets and len bytes vanished below them. The caller must have
// updated q's own counters first, since q->queue.qlen decides whether the parent hears that its
// child ran empty.
void qdisc_tree_reduce_backlog(Qdisc *q, int n, int len)
{
    if (n == 0 && len == 0)
        return;
    const int drops = n > 0 ? n : 0;
    while (q->parent) {
        u32 parentid = q->parent;
        if (TC_H_MAJ(parentid) == 0xFFFF0000u || (q->flags & QDISC_F_NO_PARENT))
            break;
        bool notify = !q->queue.qlen;
        if (notify && n == 0 && !(q->flags & QDISC_F_OFFLOADED)) {
            WARN_ON_ONCE(1);
            notify = false;
        }
        Qdisc *parent = qdisc_find_by_handle(qdisc_dev(q), TC_H_MAJ(parentid));
        if (!parent) {
            WARN_ON_ONCE(1);
            break;
        }
        const qdisc_class_ops *cops = parent->ops->class_ops;
        if (notify && cops && cops->child_emptied)
            cops->child_emptied(parent, cops->find(parent, parentid));
        // Unsigned arithmetic lets a negative n add: -1 becomes 0xFFFFFFFF, and subtracting it
        // raises qlen by one.
        parent->queue.qlen -= (u32)n;
        parent->queue_stats.backlog -= (u32)len;
        parent->queue_stats.drops += (u32)drops;
        q = parent;
    }
}
