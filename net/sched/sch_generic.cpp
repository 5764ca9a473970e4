// The generic qdisc layer: the built-in noop and noqueue disciplines, the
// shared accounting, the transmit loop that moves packets from a qdisc to
// the driver, and the attachment of qdiscs to a device's queues as it
// comes up and goes down, with the transmit watchdog and carrier reports.
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/dev_path.h>
#include <net/net_core_sysctl.h>
#include <net/rtnetlink.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

// Hardware type of CAN devices: they get pfifo_fast whatever the default.
static constexpr unsigned short ARPHRD_CAN = 280;

// Built-in disciplines.

int qdisc_noop_enqueue(skbuff *skb, Qdisc *, skbuff **to_free)
{
    // The packet is not freed here: it goes on the caller's to_free list, and no drop is counted.
    // The congestion code tells the sender that the packet was not queued.
    qdisc_free_list_push(skb, to_free);
    return XMIT_CONGESTED;
}

// Also serves as the peek entry of both built-in tables, since looking at a queue that never holds
// anything gives the same null.
skbuff *qdisc_noop_dequeue(Qdisc *) { return nullptr; }

int qdisc_noqueue_init(Qdisc *q, const netlink_attribute *, netlink_ack_info *)
{
    // Without an enqueue entry the transmit path calls the driver directly.
    q->enqueue = nullptr;
    return 0;
}

// Each idle or deactivated queue points at the one instance built on this table, so a packet that
// reaches it is turned away instead of touching a real qdisc.
constinit const qdisc_kind_ops noop_qdisc_ops = {
    .id = "noop",
    .priv_size = 0,
    .enqueue = qdisc_noop_enqueue,
    .dequeue = qdisc_noop_dequeue,
    .peek = qdisc_noop_dequeue,
};

// The enqueue entry here is only the starting value. qdisc_noqueue_init clears the instance's
// copy, and that null is what tells noqueue from noop.
constinit qdisc_kind_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .priv_size = 0,
    .enqueue = qdisc_noop_enqueue,
    .dequeue = qdisc_noop_dequeue,
    .peek = qdisc_noop_dequeue,
    .init = qdisc_noqueue_init,
};

// The queue noop_qdisc belongs to: no device, both pointers on noop_qdisc.
constinit static netdev_queue noop_netdev_queue = {
    .dev = nullptr,
    .qdisc_current = &noop_qdisc,
    .qdisc_sleeping = &noop_qdisc,
    .sb_dev = nullptr,
    .xmit_lock_owner = -1,
    .state = 0,
    .trans_timeout = 0,
    .tx_timeout_count = 0,
    .kobj = {},
    .dql = {},
};

// One instance shared by all devices. QDISC_F_BUILTIN makes dev_queue_activate and
// dev_queue_deactivate leave its state bits alone; otherwise one device going down would mark the
// qdisc other devices still point at.
constinit Qdisc noop_qdisc = {
    .enqueue = qdisc_noop_enqueue,
    .dequeue = qdisc_noop_dequeue,
    .flags = QDISC_F_BUILTIN,
    .limit = 0,
    .ops = &noop_qdisc_ops,
    .size_table = nullptr,
    .hash_link = {},
    .handle = 0,
    .parent = 0,
    .dev_queue = &noop_netdev_queue,
    .rate_est = nullptr,
    .cpu_basic_stats = nullptr,
    .cpu_queue_stats = nullptr,
    .refcnt = {},
    .requeued = {}, // made empty rings by dev_qdisc_init_noop
    .queue = {},
    .basic_stats = {},
    .running = 0,
    .queue_stats = {},
    .state = 0,
    .next_sched = nullptr,
    .bad_txq = {},
    .empty = false,
    .rcu = {},
};

// Accounting.

void qdisc_qstats_backlog_add(Qdisc *q, u32 len)
{
    // A qdisc keeps its counters in one of two places, and each helper here must pick the same
    // one. The per-CPU branch masks interrupts so that none can land between the load and the
    // store of the counter; the plain branch takes no guard of its own.
    if (qdisc_is_percpu_stats(q)) {
        irq_save_guard irq;
        q->cpu_queue_stats->backlog += len;
    } else {
        q->queue_stats.backlog += len;
    }
}

void qdisc_qstats_backlog_sub(Qdisc *q, u32 len)
{
    if (qdisc_is_percpu_stats(q)) {
        irq_save_guard irq;
        q->cpu_queue_stats->backlog -= len;
    } else {
        q->queue_stats.backlog -= len;
    }
}

// n may be negative. The cast makes that work by unsigned wrap: a qlen of 5 plus (u32)-1 is 5 +
// 4294967295, which wraps to 4. Nothing stops a count of 0 from wrapping upwards, so each removal
// must match an earlier addition.
void qdisc_qlen_add(Qdisc *q, int n)
{
    if (qdisc_is_percpu_stats(q)) {
        irq_save_guard irq;
        q->cpu_queue_stats->qlen += (u32)n;
    } else {
        q->queue.qlen += (u32)n;
    }
}

// Uses cpu_queue_stats without asking qdisc_is_percpu_stats, so it may be called only for a qdisc
// that has per-CPU counters; the same holds for qdisc_drop_cpu.
void qdisc_qstats_cpu_drop(Qdisc *q)
{
    irq_save_guard irq;
    q->cpu_queue_stats->drops++;
}

// Hands the packet to the caller's free list and counts the drop, but leaves qlen and backlog
// alone: it fits a packet that was never counted as queued.
int qdisc_drop(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    qdisc_free_list_push(skb, to_free);
    qdisc_qstats_drop(q);
    return XMIT_DROP;
}

int qdisc_drop_cpu(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    qdisc_free_list_push(skb, to_free);
    qdisc_qstats_cpu_drop(q);
    return XMIT_DROP;
}

// The list head is treated as a packet, which works because both begin with the same next and prev
// links. On an empty ring, first is the head itself, so the same four stores cover that case.
static void skb_list_add_head(skb_queue *list, skbuff *skb)
{
    skbuff *first = list->next;
    skb->next = first;
    skb->prev = reinterpret_cast<skbuff *>(list);
    first->prev = skb;
    list->next = skb;
    list->qlen++;
}

// Gives a peek to kinds that can only dequeue. The packet is really taken out and parked on
// requeued, so a second peek finds the same one. Whoever takes it afterwards must look at requeued
// before calling dequeue, as qdisc_dequeue_step does, or packets would change order.
skbuff *qdisc_peek_via_dequeue(Qdisc *q)
{
    skbuff *skb = skb_peek(&q->requeued);
    if (skb)
        return skb;
    skb = q->dequeue(q);
    if (skb) {
        // It stays counted until the parent really takes it.
        skb_list_add_head(&q->requeued, skb);
        // dequeue has already taken the packet off the counters, so both are raised again here;
        // qdisc_unaccount lowers them when the packet leaves requeued.
        qdisc_qstats_backlog_add(q, qdisc_pkt_len(skb));
        qdisc_qlen_add(q, 1);
    }
    return skb;
}

// Mini-qdisc pair.

void mini_qdisc_pair_init(mini_qdisc_pair *pair, Qdisc *q, mini_qdisc **p_miniq)
{
    // Both records get the same counter pointers, so statistics carry on unbroken whichever record
    // is live. The pointers are copied once, so the qdisc's per-CPU counters must exist before
    // this call.
    pair->miniq1.cpu_basic_stats = q->cpu_basic_stats;
    pair->miniq1.cpu_queue_stats = q->cpu_queue_stats;
    pair->miniq2.cpu_basic_stats = q->cpu_basic_stats;
    pair->miniq2.cpu_queue_stats = q->cpu_queue_stats;
    pair->p_miniq = p_miniq;
}

void mini_qdisc_pair_block_init(mini_qdisc_pair *pair, tcf_block *block)
{
    pair->miniq1.block = block;
    pair->miniq2.block = block;
}

// Does nothing on purpose. It is queued only so that a later rcu_barrier has a callback to wait
// for, and that callback cannot run before the old record's readers are done.
static void mini_qdisc_rcu_noop(rcu_callback_node *) {}

// Publishes a new filter list without changing a record that readers may be using: the idle record
// is filled in, then the pointer is switched to it. Callers must be able to sleep, because
// rcu_barrier blocks, and must not run two swaps on one pair at once.
void mini_qdisc_pair_swap(mini_qdisc_pair *pair, tcf_classifier *head)
{
    mini_qdisc *old = *pair->p_miniq;
    if (!head) {
        __atomic_store_n(pair->p_miniq, nullptr, __ATOMIC_RELEASE);
        // An earlier swap may have left a callback whose node lies inside this pair. Waiting for
        // it here means it no longer refers to the pair when the function returns.
        rcu_barrier();
        return;
    }
    // The records alternate: null picks miniq1, a live miniq1 picks miniq2, and a live miniq2
    // picks miniq1 again.
    mini_qdisc *miniq = (!old || old == &pair->miniq2) ? &pair->miniq1 : &pair->miniq2;
    // The readers of this record's previous use must be gone first.
    rcu_barrier();
    miniq->filter_list = head;
    // The release store makes filter_list visible before the pointer, so a reader that finds the
    // record also finds its new list.
    __atomic_store_n(pair->p_miniq, miniq, __ATOMIC_RELEASE);
    if (old)
        call_rcu(&old->rcu, mini_qdisc_rcu_noop);
}

// Transmit loop.

constinit int qdisc_run_quota = 0;

// A frozen queue counts as stopped too, which is how the watchdog's freeze holds off the transmit
// loop.
static bool txq_stopped(const netdev_queue *txq)
{
    return txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF) |
                         (1ul << __QUEUE_STATE_FROZEN));
}

static netdev_queue *skb_txq_of(Qdisc *q, const skbuff *skb) { return netdev_get_tx_queue(qdisc_dev(q), skb->queue_index); }

// A lockless qdisc found work it cannot do now: forget the miss unless the
// queue woke meanwhile, so the wake-up's run is not lost.
static void qdisc_missed_recheck(Qdisc *q, const netdev_queue *txq)
{
    qdisc_state_clear(q, QDISC_STATE_MISSED);
    if (!txq_stopped(txq))
        qdisc_state_set(q, QDISC_STATE_MISSED);
}

// For packets leaving requeued or bad_txq. Those from q->dequeue must not pass through here, since
// that call has lowered the counters already.
static void qdisc_unaccount(Qdisc *q, const skbuff *skb)
{
    qdisc_qstats_backlog_sub(q, qdisc_pkt_len(skb));
    qdisc_qlen_add(q, -1);
}

static bool skb_has_xfrm_offload(const skbuff *skb)
{
    const sec_path *sp = static_cast<const sec_path *>(skb_ext_find(skb, skb_ext_sec_path));
    // True only if every transform on the packet is offloaded: with len 2 and olen 1 part of the
    // work is not, and the result is false. A requeued packet for which this holds goes through
    // validation again.
    return sp && sp->olen && sp->olen == sp->len;
}

// Extends the chain that starts at skb, adding each further packet to *packets, which the caller
// has set to 1. The packets are linked through next, and the last link is cleared at the end
// because the driver hand-off follows it.
static void dequeue_bulk(Qdisc *q, skbuff *skb, int *packets)
{
    skbuff *last = skb;
    if (q->flags & QDISC_F_ONE_TXQUEUE) {
        const dql_state &dql = q->dev_queue->dql;
        // The budget is the byte room left in the queue's limit after the first packet. With
        // adj_limit 3000, num_queued 0 and a first packet of 1000 it is 2000; two packets of 1500
        // bring it to 500 and then -1000, so the chain ends at three. The last packet may
        // overshoot. If more is queued than the limit allows, the cast gives a negative number and
        // nothing is added.
        int budget = (int)(dql.adj_limit - dql.num_queued) - (int)skb->len;
        while (budget > 0) {
            skbuff *n = q->dequeue(q);
            if (!n)
                break;
            budget -= (int)n->len;
            last->next = n;
            last = n;
            (*packets)++;
        }
    } else {
        const u16 mapping = skb->queue_index;
        // The kind's entry is fixed for the instance's life: read once.
        skbuff *(*const dequeue)(Qdisc *) = q->dequeue;
        // Without a single queue there is no one byte limit to go by, so the chain is capped by
        // count: the first packet and at most eight more.
        for (int i = 0; i < 8; i++) {
            skbuff *n = dequeue(q);
            if (!n)
                break;
            // A chain goes to one transmit queue, so a packet for another queue ends it. That
            // packet has already left the qdisc, so it is parked on bad_txq and counted again, to
            // be served before the next dequeue.
            if (n->queue_index != mapping) {
                __skb_queue_tail(&q->bad_txq, n);
                qdisc_qstats_backlog_add(q, qdisc_pkt_len(n));
                qdisc_qlen_add(q, 1);
                break;
            }
            last->next = n;
            last = n;
            (*packets)++;
        }
    }
    last->next = nullptr;
}

// Picks the next work in a fixed order: requeued packets, then bad_txq, then the qdisc itself,
// which is the order in which they were dequeued. A null result means either nothing to send or a
// stopped queue. A requeued packet goes out alone; the other two sources start a chain.
static skbuff *qdisc_dequeue_step(Qdisc *q, bool *validate, int *packets)
{
    *packets = 1;
    skbuff *skb = skb_peek(&q->requeued);
    if (skb) {
        netdev_queue *txq = skb_txq_of(q, skb);
        // The packet is only peeked at so far, so a stopped queue leaves it in place with its
        // counters intact. Packets behind it wait as well, which keeps the order.
        if (txq_stopped(txq)) {
            qdisc_missed_recheck(q, txq);
            return nullptr;
        }
        __skb_unlink(skb, &q->requeued);
        skb->next = nullptr;
        qdisc_unaccount(q, skb);
        // Requeued packets were validated before.
        *validate = skb_has_xfrm_offload(skb);
        return skb;
    }
    *validate = true;
    // With one queue the answer is known before dequeuing, which avoids taking a packet out only
    // to requeue it.
    if ((q->flags & QDISC_F_ONE_TXQUEUE) && txq_stopped(q->dev_queue)) {
        qdisc_missed_recheck(q, q->dev_queue);
        return nullptr;
    }
    skb = skb_peek(&q->bad_txq);
    if (skb) {
        netdev_queue *txq = skb_txq_of(q, skb);
        if (txq_stopped(txq)) {
            qdisc_missed_recheck(q, txq);
            return nullptr;
        }
        __skb_unlink(skb, &q->bad_txq);
        // dequeue_bulk and direct_xmit read next as the chain link, so a pointer left from the
        // ring must not survive.
        skb->next = nullptr;
        qdisc_unaccount(q, skb);
    } else {
        skb = q->dequeue(q);
        if (!skb)
            return nullptr;
    }
    dequeue_bulk(q, skb, packets);
    return skb;
}

// The chain was dequeued before anything still on requeued: it goes back
// in front, in its order, so a retry keeps the packets in sequence.
static void qdisc_requeue_chain(skbuff *skb, Qdisc *q)
{
    skbuff *at = reinterpret_cast<skbuff *>(&q->requeued); // insert after this
    while (skb) {
        // Saved first, because the chain link is overwritten when the packet joins the ring. With
        // a chain A, B and C already on requeued, the result is A, B, C: at moves along behind
        // each inserted packet.
        skbuff *next = skb->next;
        skbuff *after = at->next;
        skb->prev = at;
        skb->next = after;
        after->prev = skb;
        at->next = skb;
        q->requeued.qlen++;
        at = skb;
        if (qdisc_is_percpu_stats(q)) {
            irq_save_guard irq;
            q->cpu_queue_stats->requeues++;
        } else {
            q->queue_stats.requeues++;
        }
        qdisc_qstats_backlog_add(q, qdisc_pkt_len(skb));
        qdisc_qlen_add(q, 1);
        skb = next;
    }
    // The transmit loop stops after a requeue, so the qdisc has to be scheduled again or these
    // packets would wait for the next unrelated run.
    __netif_schedule(q);
}

// The hand-off in line in the transmit loop, whose frame then serves every
// packet of a run; out of line for the bypass of an empty qdisc.
[[gnu::always_inline]] static inline bool direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq,
                                                      bool validate)
{
    // The result tells the loop whether to go on. True covers a finished send and also a
    // validation that left nothing to send; false means the chain was put back and the qdisc
    // rescheduled.
    if (validate) {
        // One frame that goes out as it is, as validation would pass it,
        // without the call.
        if (likely(!skb->next && xmit_as_is(skb))) {
            skb->prev = skb;
        } else {
            bool again = false;
            skb = validate_xmit_skb_list(skb, dev, &again);
            if (!skb)
                return true;
        }
    }
    if (!(dev->features & NETIF_F_LLTX))
        txq->xmit_lock_owner = 0;
    // The lone frame's code stays in a register: only the list's is
    // address-taken.
    int ret = NETDEV_TX_BUSY;
    // A stopped queue leaves ret at its starting value, NETDEV_TX_BUSY, so the packets fall
    // through to the requeue below without a warning.
    if (txq_stopped(txq)) {
        qdisc_missed_recheck(q, txq);
    } else if (skb->next) {
        int list_ret;
        skb = dev_hard_xmit_list(skb, dev, txq, &list_ret);
        ret = list_ret;
    } else {
        skb = dev_hard_xmit_one(skb, dev, txq, &ret);
    }
    // A lockless device's queue never records an owner, so its owner is
    // -1 already: the release needs no second look at the features.
    txq->xmit_lock_owner = -1;
    if (dev_xmit_complete(ret))
        return true;
    // Busy is an ordinary answer and stays quiet. Any other incomplete code is reported, rate
    // limited, and the packets that came back are still requeued.
    if (ret != NETDEV_TX_BUSY && net_ratelimit())
        pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, q->queue.qlen);
    qdisc_requeue_chain(skb, q);
    return false;
}

// Scalars only among the address-taken locals (the validation's flag, the
// driver's code): no guard, in either.
__unguarded bool qdisc_direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq)
{
    return direct_xmit(skb, q, dev, txq, true);
}

// Sends chains until the qdisc has nothing to give, a send fails or the quota is used up. The
// caller must already hold the right to run q, as nothing here takes it.
__unguarded void qdisc_run_batch(Qdisc *q)
{
    int quota = qdisc_run_quota > 0 ? qdisc_run_quota : dev_tx_weight;
    for (;;) {
        bool validate;
        int packets;
        skbuff *skb = qdisc_dequeue_step(q, &validate, &packets);
        if (!skb)
            return;
        if (!direct_xmit(skb, q, qdisc_dev(q), skb_txq_of(q, skb), validate))
            return;
        // The quota is checked after a whole chain, so it can be overrun. With a quota of 64 and
        // chains of 9, seven chains leave 1 and the eighth takes it to -8, which ends the run
        // after 72 packets.
        quota -= packets;
        if (quota <= 0) {
            // Packets may remain, so the rest is left to a later run and other work gets its turn.
            __netif_schedule(q);
            return;
        }
    }
}

// Attaching qdiscs to a device's queues.

static void dev_watchdog_arm(net_device *dev)
{
    // mod_timer returns zero when the timer was not pending, and only then is a device reference
    // taken. A pending timer thus owns exactly one reference however often it is re-armed.
    if (!mod_timer(&dev->watchdog_timer, round_jiffies((u32)jiffies + (u32)dev->watchdog_timeo)))
        dev_hold(dev);
}

void __netdev_watchdog_up(net_device *dev)
{
    // Without a timeout handler the timer is never started, which is why netdev_tx_watchdog can
    // call ndo_tx_timeout without testing it.
    if (!dev->dev_ops || !dev->dev_ops->ndo_tx_timeout)
        return;
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * HZ;
    dev_watchdog_arm(dev);
}

static void dev_queue_set_noop(netdev_queue *txq)
{
    txq->qdisc_current = &noop_qdisc;
    txq->qdisc_sleeping = &noop_qdisc;
}

void dev_qdisc_init_noop(net_device *dev)
{
    // Empty rings cannot be written as constants: they point at themselves.
    if (!noop_qdisc.requeued.next) {
        // Done once, by the first device to get here; the test on requeued.next keeps later
        // devices from resetting the shared rings.
        skb_queue_head_init(&noop_qdisc.requeued);
        skb_queue_head_init(&noop_qdisc.bad_txq);
    }
    dev->root_qdisc = &noop_qdisc;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        dev_queue_set_noop(&dev->_tx[i]);
    if (dev->ingress_queue)
        dev_queue_set_noop(dev->ingress_queue);
    timer_setup(&dev->watchdog_timer, netdev_tx_watchdog, 0);
}

// Installs q as the sleeping qdisc only. The active pointer goes to noop, so no packet reaches q
// until dev_activate copies the sleeping pointer over. The previous qdisc is returned and not
// released here, which leaves that to the caller. A null q means noop.
Qdisc *dev_graft_qdisc(netdev_queue *txq, Qdisc *q)
{
    if (!q)
        q = &noop_qdisc;
    local_bh_disable();
    Qdisc *old = txq->qdisc_sleeping;
    txq->qdisc_sleeping = q;
    txq->qdisc_current = &noop_qdisc;
    local_bh_enable();
    return old;
}

void dev_queue_qdisc_release(net_device *, netdev_queue *txq, Qdisc *dflt)
{
    Qdisc *old = txq->qdisc_sleeping;
    if (old) {
        // Both pointers move to dflt before the reference is dropped, so the queue never points at
        // a qdisc that the put may have freed.
        txq->qdisc_current = dflt;
        txq->qdisc_sleeping = dflt;
        qdisc_put(old);
    }
}

void dev_queue_attach_default(net_device *dev, netdev_queue *txq)
{
    const qdisc_kind_ops *ops = default_qdisc_ops;
    if (dev->priv_flags & IFF_NO_QUEUE)
        ops = &noqueue_qdisc_ops;
    else if (dev->type == ARPHRD_CAN)
        ops = &pfifo_fast_ops;
    Qdisc *q = qdisc_create_dflt(txq, ops, QDISC_HANDLE_ROOT, nullptr);
    // On failure the queue keeps what it had. attach_default_qdiscs notices this through a root
    // that is still noop.
    if (!q)
        return;
    // QDISC_F_ONE_TXQUEUE lets the transmit loop test the queue before dequeuing and size its
    // chains by bytes.
    if (dev->num_tx_queues <= 1)
        q->flags |= QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT;
    txq->qdisc_sleeping = q;
}

static void dev_root_from_queue0(net_device *dev)
{
    dev->root_qdisc = dev->_tx[0].qdisc_sleeping;
    // The root pointer needs a reference of its own besides the queue's, because
    // dev_qdisc_shutdown drops one for each.
    qdisc_hold(dev->root_qdisc);
}

static void attach_default_qdiscs(net_device *dev)
{
    // A device with one queue, or one that wants no queueing, gets a qdisc directly on each queue,
    // with queue 0's as root. Other devices get an mq root, whose attach step places the qdiscs on
    // the queues.
    if (dev->num_tx_queues <= 1 || (dev->priv_flags & IFF_NO_QUEUE)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_queue_attach_default(dev, &dev->_tx[i]);
        dev_root_from_queue0(dev);
    } else {
        Qdisc *q = qdisc_create_dflt(&dev->_tx[0], &mq_qdisc_ops, QDISC_HANDLE_ROOT, nullptr);
        if (q) {
            dev->root_qdisc = q;
            q->ops->attach(q);
        }
    }
    // Still noop here means creation failed. Whatever was attached is released, and the flag is
    // raised just for the second round so that dev_queue_attach_default chooses noqueue.
    if (dev->root_qdisc == &noop_qdisc) {
        netdev_warn(dev, "default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, noqueue_qdisc_ops.id);
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_queue_qdisc_release(dev, &dev->_tx[i], &noop_qdisc);
        dev->priv_flags |= IFF_NO_QUEUE;
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_queue_attach_default(dev, &dev->_tx[i]);
        dev_root_from_queue0(dev);
        dev->priv_flags &= ~IFF_NO_QUEUE;
    }
    qdisc_hash_add(dev->root_qdisc, false);
}

static void dev_queue_activate(netdev_queue *txq, bool tx)
{
    Qdisc *q = txq->qdisc_sleeping;
    // The deactivated mark is cleared before the active pointer is set, so the qdisc is usable by
    // the time senders can find it.
    if (!(q->flags & QDISC_F_BUILTIN))
        qdisc_state_clear(q, QDISC_STATE_DEACTIVATED);
    txq->qdisc_current = q;
    if (tx)
        txq->trans_timeout = 0;
}

// Attaches default qdiscs the first time, then makes the sleeping qdiscs active. Without carrier
// it stops after attaching, and the queues stay on noop.
void dev_activate(net_device *dev)
{
    if (dev->root_qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    if (!netif_carrier_ok(dev))
        return; // the next carrier-on completes it
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        dev_queue_activate(&dev->_tx[i], true);
    if (dev->ingress_queue)
        dev_queue_activate(dev->ingress_queue, false);
    if (dev->num_tx_queues) {
        // Activation has just zeroed every queue's stamp. Queue 0 gets the current time, which
        // gives dev_trans_start a fresh base value.
        dev->_tx[0].trans_timeout = jiffies;
        __netdev_watchdog_up(dev);
    }
}

// Only the active pointer changes. The sleeping one keeps the qdisc, so a later dev_activate
// brings back the same configuration.
static void dev_queue_deactivate(netdev_queue *txq)
{
    Qdisc *q = txq->qdisc_current;
    if (!q)
        return;
    if (!(q->flags & QDISC_F_BUILTIN))
        qdisc_state_set(q, QDISC_STATE_DEACTIVATED);
    txq->qdisc_current = &noop_qdisc;
}

// Each bit is set while the queue's transmit ownership is held, where 0 stands for taken and -1
// for free. From then on txq_stopped holds for the queue.
static void netif_tx_freeze_all(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = &dev->_tx[i];
        txq->xmit_lock_owner = 0;
        __atomic_fetch_or(&txq->state, 1ul << __QUEUE_STATE_FROZEN, __ATOMIC_ACQ_REL);
        txq->xmit_lock_owner = -1;
    }
}

static void netif_tx_unfreeze_all(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = &dev->_tx[i];
        __atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_FROZEN), __ATOMIC_ACQ_REL);
        // A run during the freeze found the queue stopped and left its packets, so each queue is
        // scheduled again.
        netif_schedule_queue(txq);
    }
}

static void dev_watchdog_down(net_device *dev)
{
    local_bh_disable();
    netif_tx_freeze_all(dev);
    // A nonzero result means the timer was still pending, and its reference is dropped here.
    // Otherwise it was never armed or has already fired, and in the second case the handler drops
    // the reference itself.
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
    netif_tx_unfreeze_all(dev);
    local_bh_enable();
}

void dev_queue_qdisc_reset(net_device *, netdev_queue *txq)
{
    Qdisc *q = txq->qdisc_sleeping;
    if (!q)
        return;
    local_bh_disable();
    qdisc_reset(q);
    if (q->flags & QDISC_F_NOLOCK)
        qdisc_state_clear(q, QDISC_STATE_MISSED);
    local_bh_enable();
}

static void dev_deactivate_sleep_jiffy() { (void)schedule_timeout_uninterruptible(1); }
// Called between polls in dev_deactivate_list. A replacement must let pending qdisc runs make
// progress, or that loop would not end.
void (*dev_deactivate_sleep)() = dev_deactivate_sleep_jiffy;

static bool dev_queue_busy(const netdev_queue *txq)
{
    // Looks at the sleeping qdisc, because the active pointer is already noop while a device is
    // going down.
    const Qdisc *q = txq->qdisc_sleeping;
    return qdisc_is_running(q) || qdisc_state_test(q, QDISC_STATE_SCHEDULED);
}

static bool some_qdisc_busy(net_device *dev)
{
    local_bh_disable();
    bool busy = false;
    for (unsigned int i = 0; i < dev->num_tx_queues && !busy; i++)
        busy = dev_queue_busy(&dev->_tx[i]);
    local_bh_enable();
    return busy;
}

// Works in passes over the whole list, so any number of devices shares one grace period. The order
// matters: the qdiscs are hidden from new senders, old senders are waited for, the queues are
// emptied, and then the last runs are waited out. It sleeps, so it cannot be called from atomic
// context.
void dev_deactivate_list(list_head *head)
{
    for (net_device *dev : list_items(head, &net_device::close_list)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_queue_deactivate(&dev->_tx[i]);
        if (dev->ingress_queue)
            dev_queue_deactivate(dev->ingress_queue);
        dev_watchdog_down(dev);
    }
    // No transmitter may still see the old active pointers.
    synchronize_net();
    for (net_device *dev : list_items(head, &net_device::close_list)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_queue_qdisc_reset(dev, &dev->_tx[i]);
        if (dev->ingress_queue)
            dev_queue_qdisc_reset(dev, dev->ingress_queue);
    }
    for (net_device *dev : list_items(head, &net_device::close_list))
        while (some_qdisc_busy(dev))
            dev_deactivate_sleep();
}

void dev_deactivate(net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_list(&single);
    // Unlinks the head on this stack from the device's close_list, which would otherwise keep
    // pointing into a dead frame.
    list_del(&single);
}

// The device must already be deactivated: each queue's reference is dropped, then the root's. The
// warning catches a watchdog that is still armed and so still holds the device.
void dev_qdisc_shutdown(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        dev_queue_qdisc_release(dev, &dev->_tx[i], &noop_qdisc);
    if (dev->ingress_queue)
        dev_queue_qdisc_release(dev, dev->ingress_queue, &noop_qdisc);
    qdisc_put(dev->root_qdisc);
    dev->root_qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

// The queues are taken down around the change so that no packet is in a qdisc while it resizes.
// The first error ends the loop, with earlier queues keeping the new length, and the device is
// brought up again either way.
int dev_qdisc_tx_queue_len_changed(net_device *dev)
{
    const bool up = dev->flags & IFF_UP;
    int err = 0;
    if (up)
        dev_deactivate(dev);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        Qdisc *q = dev->_tx[i].qdisc_sleeping;
        if (q->ops->tx_queue_len_changed) {
            err = q->ops->tx_queue_len_changed(q, dev->tx_queue_len);
            if (err)
                break;
        }
    }
    if (up)
        dev_activate(dev);
    return err;
}

void dev_qdisc_real_num_tx_changed(net_device *dev, unsigned int new_real_tx)
{
    Qdisc *q = dev->root_qdisc;
    if (q->ops->real_tx_count_changed)
        q->ops->real_tx_count_changed(q, new_real_tx);
}

unsigned long dev_trans_start(net_device *dev)
{
    unsigned long res = dev->_tx[0].trans_timeout;
    for (unsigned int i = 1; i < dev->num_tx_queues; i++) {
        const unsigned long val = dev->_tx[i].trans_timeout;
        // Zero marks a queue that has not sent since activation and is skipped. The comparison
        // survives counter wrap: 0x00000010 counts as later than 0xFFFFFFF0, by 32 ticks.
        if (val && time_after((u32)val, (u32)res))
            res = val;
    }
    return res;
}

// Transmit watchdog.

void netdev_tx_watchdog(wheel_timer *t)
{
    net_device *dev = container_of(t, net_device, watchdog_timer);
    // Shared by all devices, so the message is printed once in total, while tx_timeout_count still
    // rises on each timeout.
    static bool reported;
    netif_tx_freeze_all(dev);
    bool active = false;
    for (unsigned int i = 0; i < dev->num_tx_queues && !active; i++)
        active = dev->_tx[i].qdisc_current != &noop_qdisc;
    if (active && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue *txq = &dev->_tx[i];
            // Both conditions are needed, as an idle queue also has an old stamp. With a stamp of
            // 1000 and a timeout of 500 ticks, a stopped queue is reported from tick 1501 on.
            if (netif_xmit_stopped(txq) &&
                time_after((u32)jiffies, (u32)(txq->trans_timeout + (unsigned long)dev->watchdog_timeo))) {
                txq->tx_timeout_count++;
                if (!reported) {
                    reported = true;
                    pr_info("NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                            netdev_parent_driver_name(dev), i);
                }
                dev->dev_ops->ndo_tx_timeout(dev, i);
                // At most one queue is handled per run; others still stuck are found when the
                // timer fires again.
                break;
            }
        }
        // Re-armed only while the device is active, present, running and has carrier. Otherwise
        // the timer lapses, and __netdev_watchdog_up has to start it again.
        dev_watchdog_arm(dev);
    }
    netif_tx_unfreeze_all(dev);
    // Drops the reference of the timer that just fired. Re-arming took a new one above, so this
    // comes last, when dev is no longer needed.
    dev_put(dev);
}

// Carrier reports; only a registered device is announced.

void netif_carrier_on(net_device *dev)
{
    // Testing and clearing in one step means a repeated report changes nothing: the counter and
    // the link event follow real transitions only. An unregistered device still gets its bit
    // changed, but silently.
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device *dev)
{
    // The watchdog is not stopped here; its handler sees the missing carrier at its next run and
    // does not re-arm.
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}
