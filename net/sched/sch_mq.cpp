// mq: the root of a multi-queue device, one child qdisc per transmit
// queue. The children hang in the queues themselves after attach; the
// classes are the queues (minor m is queue m - 1).
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/gen_stats.h>
#include <net/pkt_cls.h>
#include <morvu/hardirq.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

// Gives each transmit queue its own child and reports sums over the children, rebuilt at each
// dump. Init creates the children in a temporary array, attach moves them into the queues and
// frees the array, and destroy releases what an unfinished setup left there. Class calls reach a
// child through its queue's qdisc_sleeping. A driver that offers offload is told of setup,
// teardown, statistics and grafts, while the software state is kept in any case.
struct mq_priv {
    Qdisc **qdiscs; // between init and attach only
};

static mq_priv *mq_of(Qdisc *q) { return static_cast<mq_priv *>(qdisc_priv(q)); }

// Init sends command 0 and destroy sends 1. The driver's answer is ignored, as the children work
// without it.
static void mq_offload(Qdisc *q, u32 command)
{
    net_device *dev = qdisc_dev(q);
    if (!(dev->features & NETIF_F_HW_TC) || !dev->dev_ops || !dev->dev_ops->ndo_setup_tc)
        return;
    tc_mq_qopt_offload req = {};
    req.command = command;
    req.handle = q->handle;
    (void)dev->dev_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_MQ, &req);
}

static void mq_destroy(Qdisc *q)
{
    mq_offload(q, 1);
    mq_priv *priv = mq_of(q);
    if (!priv->qdiscs)
        return;
    net_device *dev = qdisc_dev(q);
    // The array starts zeroed, so the first null marks where mq_init stopped. After attach there
    // is no array, and the children belong to the queues.
    for (unsigned int i = 0; i < dev->num_tx_queues && priv->qdiscs[i]; i++)
        qdisc_put(priv->qdiscs[i]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

static int mq_init(Qdisc *q, const netlink_attribute *, netlink_ack_info *ack)
{
    net_device *dev = qdisc_dev(q);
    mq_priv *priv = mq_of(q);
    // Attach takes over all the device's queues, so mq can only sit at the root, and it needs more
    // than one queue.
    if (q->parent != QDISC_HANDLE_ROOT || dev->num_tx_queues <= 1)
        return -EOPNOTSUPP;
    priv->qdiscs = static_cast<Qdisc **>(kcalloc(dev->num_tx_queues, sizeof(Qdisc *), GFP_KERNEL));
    if (!priv->qdiscs)
        return -ENOMEM;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        // Only queues in use get the configured default. With 8 queues of which 4 are real, queues
        // 0 to 3 get it and 4 to 7 get pfifo_fast.
        const qdisc_kind_ops *ops = i < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
        // Minors start at 1, because mq_find returns 0 for no class.
        Qdisc *child = qdisc_create_dflt(&dev->_tx[i], ops, TC_H_MAKE(q->handle, i + 1), ack);
        if (!child)
            return -ENOMEM; // the children made so far go with destroy
        priv->qdiscs[i] = child;
        child->flags |= QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT;
    }
    q->flags |= QDISC_F_MQ_ROOT;
    mq_offload(q, 0);
    return 0;
}

static void mq_attach(Qdisc *q)
{
    net_device *dev = qdisc_dev(q);
    mq_priv *priv = mq_of(q);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        Qdisc *child = priv->qdiscs[i];
        // The queue takes over the reference held by the array, and the displaced discipline is
        // released here.
        Qdisc *old = dev_graft_qdisc(&dev->_tx[i], child);
        if (old)
            qdisc_put(old);
        // Children of unused queues stay out of the hash until mq_real_tx_count_changed adds them.
        if (i < dev->real_num_tx_queues)
            qdisc_hash_add(child, false);
    }
    kfree(priv->qdiscs);
    // Cleared so that mq_destroy does not put children the queues now own.
    priv->qdiscs = nullptr;
}

// Must run before the device's real_num_tx_queues is updated, since that field supplies the old
// count. Going from 4 to 2 unhashes the children of queues 2 and 3; going back hashes them again.
// At most one of the loops does any work.
static void mq_real_tx_count_changed(Qdisc *q, unsigned int new_count)
{
    net_device *dev = qdisc_dev(q);
    const unsigned int old_count = dev->real_num_tx_queues;
    for (unsigned int i = new_count; i < old_count; i++) {
        Qdisc *child = dev->_tx[i].qdisc_sleeping;
        // A child with a handle of its own is not one of the defaults made here, so its hash entry
        // is left alone.
        if (child != &noop_qdisc && !child->handle)
            qdisc_hash_del(child);
    }
    for (unsigned int i = old_count; i < new_count; i++) {
        Qdisc *child = dev->_tx[i].qdisc_sleeping;
        if (child != &noop_qdisc && !child->handle)
            qdisc_hash_add(child, false);
    }
}

static int mq_dump(Qdisc *q, skbuff *)
{
    net_device *dev = qdisc_dev(q);
    // The totals are summed from zero each time; otherwise every dump would add the children's
    // counts again.
    q->queue.qlen = 0;
    q->basic_stats = {};
    q->queue_stats = {};
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        Qdisc *child = dev->_tx[i].qdisc_sleeping;
        // Keeps bottom halves out while one child's counters are read, so that they belong
        // together.
        local_bh_disable();
        if (qdisc_is_percpu_stats(child)) {
            // Such a child splits its packet count between shared and per-cpu counters, so both
            // parts are added.
            const u32 qlen = child->queue_stats.qlen + child->cpu_queue_stats->qlen;
            const u32 saved_qlen = q->queue_stats.qlen;
            __gnet_stats_copy_basic(nullptr, &q->basic_stats, child->cpu_basic_stats, &child->basic_stats);
            __gnet_stats_copy_queue(&q->queue_stats, child->cpu_queue_stats, &child->queue_stats, saved_qlen);
            q->queue.qlen += qlen;
        } else {
            q->queue.qlen += child->queue.qlen;
            q->basic_stats.bytes += child->basic_stats.bytes;
            q->basic_stats.packets += child->basic_stats.packets;
            q->queue_stats.qlen += child->queue_stats.qlen;
            q->queue_stats.backlog += child->queue_stats.backlog;
            q->queue_stats.drops += child->queue_stats.drops;
            q->queue_stats.requeues += child->queue_stats.requeues;
            q->queue_stats.overlimits += child->queue_stats.overlimits;
        }
        local_bh_enable();
    }
    tc_mq_qopt_offload req = {};
    req.command = 2;
    req.handle = q->handle;
    // The request points at the totals themselves, so they must be complete before the driver is
    // called.
    req.stats.bstats = &q->basic_stats;
    req.stats.qstats = &q->queue_stats;
    return qdisc_offload_dump_helper(q, TC_SETUP_QDISC_MQ, &req);
}

// Maps class cl to queue cl - 1. With 4 queues, 4 gives queue 3 and 5 gives null; 0 wraps to a
// huge index and gives null as well.
static netdev_queue *mq_queue_get(Qdisc *q, unsigned long cl)
{
    net_device *dev = qdisc_dev(q);
    const unsigned long ntx = cl - 1;
    return ntx < dev->num_tx_queues ? netdev_get_tx_queue(dev, (unsigned int)ntx) : nullptr;
}

static netdev_queue *mq_select_queue(Qdisc *q, tc_msg_header *tcm) { return mq_queue_get(q, TC_H_MIN(tcm->tcm_parent)); }

static unsigned long mq_find(Qdisc *q, u32 classid)
{
    return mq_queue_get(q, TC_H_MIN(classid)) ? TC_H_MIN(classid) : 0;
}

// cl must be a class that mq_find accepted, as the queue is used without a null check. The same
// holds for graft and the class dumps.
static Qdisc *mq_leaf(Qdisc *q, unsigned long cl) { return mq_queue_get(q, cl)->qdisc_sleeping; }

static int mq_graft(Qdisc *q, unsigned long cl, Qdisc *child, Qdisc **old, netlink_ack_info *ack)
{
    netdev_queue *txq = mq_queue_get(q, cl);
    net_device *dev = qdisc_dev(q);
    const bool up = dev->flags & IFF_UP;
    // The device is stopped around the swap so that no transmit runs on the discipline being
    // replaced. The saved up value keeps stop and start paired.
    if (up)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(txq, child);
    if (child)
        child->flags |= QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT;
    if (up)
        dev_activate(dev);
    tc_mq_qopt_offload req = {};
    req.command = 3;
    req.handle = q->handle;
    req.graft.queue = (u32)(cl - 1);
    // A null child is valid and is passed to the driver as handle 0.
    req.graft.child_handle = child ? child->handle : 0;
    qdisc_offload_graft_helper(dev, q, child, *old, TC_SETUP_QDISC_MQ, &req, ack);
    return 0;
}

static void mq_walk(Qdisc *q, qdisc_walker *w)
{
    net_device *dev = qdisc_dev(q);
    if (w->stop)
        return;
    // Counting starts at skip, so count is also the position from which a later walk can resume.
    w->count = w->skip;
    for (unsigned int i = (unsigned int)w->skip; i < dev->num_tx_queues; i++) {
        // Callbacks get class numbers, so index 0 is passed as 1. A negative result ends the walk
        // without counting that class.
        if (w->fn(q, i + 1, w) < 0) {
            w->stop = 1;
            break;
        }
        w->count++;
    }
}

static int mq_class_dump(Qdisc *q, unsigned long cl, skbuff *, tc_msg_header *tcm)
{
    netdev_queue *txq = mq_queue_get(q, cl);
    tcm->tcm_parent = QDISC_HANDLE_ROOT;
    // Only the minor is merged in, so the bits already in tcm_handle stay.
    tcm->tcm_handle |= TC_H_MIN((u32)cl);
    tcm->tcm_info = txq->qdisc_sleeping->handle;
    return 0;
}

static int mq_class_dump_stats(Qdisc *q, unsigned long cl, gnet_dump_ctx *d)
{
    Qdisc *child = mq_queue_get(q, cl)->qdisc_sleeping;
    // The child's own counters are reported here, not the sums mq_dump builds.
    if (gnet_stats_copy_basic(&child->running, d, child->cpu_basic_stats, &child->basic_stats) < 0 ||
        gnet_stats_copy_queue(d, child->cpu_queue_stats, &child->queue_stats, qdisc_qlen_sum(child)) < 0)
        return -1;
    return 0;
}

static constexpr qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_class_dump,
    .dump_stats = mq_class_dump_stats,
};

constinit qdisc_kind_ops mq_qdisc_ops = {
    .class_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_priv),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .real_tx_count_changed = mq_real_tx_count_changed,
    .dump = mq_dump,
};
