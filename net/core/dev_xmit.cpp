// The transmit road: the entry every sender calls, queue selection, the
// hand-off to the driver with the transmit taps, direct transmission for
// packet sockets, queue wake-up and freeing from interrupt context.
#include <net/dev_path.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/flow_dissector.h>
#include <net/sock.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <morvu/random.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/bug.h>

constexpr int XMIT_RECURSION_LIMIT = 8;
constexpr int SOCK_STATE_TIME_WAIT = 6, SOCK_STATE_NEW_SYN_RECV = 12;

static void noise_mix(const void *skb, const void *dev, const void *txq, u32 d)
{
    dev_xmit_noise_mix(skb, dev, txq, d);
}

u16 dev_pick_tx_zero(net_device *, skbuff *, net_device *) { return 0; }
u16 dev_pick_tx_cpu_id(net_device *dev, skbuff *, net_device *) { return (u16)(0 % dev->real_num_tx_queues); }

static u16 skb_tx_hash(const net_device *dev, const net_device *sb_dev, skbuff *skb)
{
    u32 hash;
    u16 qoffset = 0, qcount = (u16)dev->real_num_tx_queues;
    if (dev->num_tc) {
        const u8 tc = dev->prio_tc_map[skb->priority & TC_BITMASK];
        qoffset = sb_dev->tc_to_txq[tc].offset;
        qcount = sb_dev->tc_to_txq[tc].count;
        if (unlikely(!qcount)) {
            if (net_ratelimit())
                pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", sb_dev->name, qoffset, tc);
            qoffset = 0;
            qcount = (u16)dev->real_num_tx_queues;
        }
    }
    if (skb->queue_index) {
        u32 h = (u32)skb->queue_index - 1;
        if (h >= qoffset)
            h -= qoffset;
        while (h >= qcount)
            h -= qcount;
        return (u16)(h + qoffset);
    }
    if (!skb->hash_l4 && !skb->hash_sw)
        __skb_get_hash(skb);
    hash = skb->hash;
    return (u16)(((u64)hash * qcount) >> 32) + qoffset;
}

u16 netdev_pick_tx(net_device *dev, skbuff *skb, net_device *sb_dev)
{
    sock *sk = skb->sk;
    int queue_index = sk && sk->sk_tx_queue_mapping != 0xFFFF ? sk->sk_tx_queue_mapping : -1;
    if (!sb_dev)
        sb_dev = dev;
    if (queue_index >= 0 && !skb->ooo_okay && queue_index < (int)dev->real_num_tx_queues)
        return (u16)queue_index;
    const int new_index = skb_tx_hash(dev, sb_dev, skb);
    if (new_index != queue_index && sk && sk->sk_state != SOCK_STATE_TIME_WAIT &&
        sk->sk_state != SOCK_STATE_NEW_SYN_RECV && READ_ONCE(sk->sk_dst_cache)) {
        if (WARN_ON_ONCE(new_index == 0xFFFF))
            return (u16)new_index;
        sk->sk_tx_queue_mapping = (u16)new_index;
    }
    return (u16)new_index;
}

netdev_queue *xmit_pick_queue(net_device *dev, skbuff *skb, net_device *sb_dev)
{
    int index = 0;
    if (dev->real_num_tx_queues != 1) {
        if (dev->dev_ops->ndo_select_queue)
            index = dev->dev_ops->ndo_select_queue(dev, skb, sb_dev);
        else
            index = netdev_pick_tx(dev, skb, sb_dev);
        if (unlikely(index >= (int)dev->real_num_tx_queues)) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                        dev->real_num_tx_queues);
            index = 0;
        }
    }
    skb->queue_index = (u16)index;
    return netdev_get_tx_queue(dev, (unsigned int)index);
}

// Two frames or more (and no frame at all).
skbuff *dev_hard_xmit_list(skbuff *first, net_device *dev, netdev_queue *txq, int *ret)
{
    skbuff *skb = first;
    int rc = NETDEV_TX_OK;
    // Taps come and go in process context, which cannot run on this
    // processor while bottom halves are off: one look serves the list.
    const bool taps = skb && dev_nit_active(dev);
    while (skb) {
        skbuff *next = skb->next;
        skb->next = nullptr;
        if (taps)
            dev_queue_xmit_nit(skb, dev);
        if (dev->tx_mangle) {
            skb = dev->tx_mangle(dev, skb);
            if (!skb) {
                rc = NETDEV_TX_OK;
                skb = next;
                if (!skb)
                    break;
                continue;
            }
        }
        noise_mix(skb, dev, txq, skb->len + (u32)jiffies);
        softnet.xmit_more = next != nullptr;
        rc = dev->dev_ops->ndo_start_xmit(skb, dev);
        if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
            txq->trans_timeout = jiffies;
        if (unlikely(!dev_xmit_complete(rc))) {
            skb->next = next;
            *ret = rc;
            return skb;
        }
        skb = next;
        if (skb && netif_tx_queue_stopped(txq)) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
    softnet.xmit_more = 0;
    *ret = rc;
    return skb;
}

// A lone frame, as nearly every hand-off is: the same steps as the list's
// with fewer values kept across the driver's call.
skbuff *dev_hard_xmit_chain(skbuff *skb, net_device *dev, netdev_queue *txq, int *ret)
{
    if (!skb || skb->next)
        return dev_hard_xmit_list(skb, dev, txq, ret);
    return dev_hard_xmit_one(skb, dev, txq, ret);
}

// The headers of every further segment, out of line: its header copies
// keep their stack guard off the common path.
static noinline void qdisc_pkt_len_gso(skbuff *skb, skb_shinfo *shinfo, u32 *pkt_len)
{
    unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_mac_header(skb));
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        u8 th[20];
        if (!skb_copy_bits(skb, skb_transport_offset(skb), th, sizeof(th)))
            hdr_len += (th[12] >> 4) * 4u;
    } else {
        u8 uh[8];
        if (!skb_copy_bits(skb, skb_transport_offset(skb), uh, sizeof(uh)))
            hdr_len += 8;
    }
    u32 segs = shinfo->gso_segs;
    if (shinfo->gso_type & SKB_GSO_DODGY)
        segs = (skb->len - hdr_len + shinfo->gso_size - 1) / shinfo->gso_size;
    *pkt_len += (segs - 1) * hdr_len;
}

// Computes the bytes the queue will be charged, headers of every segment
// included.
static inline void qdisc_pkt_len_init(skbuff *skb)
{
    skb_shinfo *shinfo = skb_sinfo(skb);
    u32 *pkt_len = reinterpret_cast<u32 *>(skb->control_block);
    *pkt_len = skb->len;
    if (shinfo->gso_size && skb_transport_header_was_set(skb))
        qdisc_pkt_len_gso(skb, shinfo, pkt_len);
}

// A device without a queue: the driver is called at once, guarded against
// a device transmitting into itself and against endless stacking.
static int xmit_direct_noqueue(skbuff *skb, net_device *dev, netdev_queue *txq)
{
    int rc = -ENOMEM;
    if (dev->flags & IFF_UP) {
        if (txq->xmit_lock_owner == 0 || softnet.xmit_recursion > XMIT_RECURSION_LIMIT) {
            if (net_ratelimit())
                pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        } else {
            bool again = false;
            skb = xmit_validate(skb, dev, &again);
            if (!skb)
                return rc;
            noise_mix(skb, dev, txq, (u32)jiffies);
            const bool lockless = dev->features & NETIF_F_LLTX;
            if (!lockless)
                txq->xmit_lock_owner = 0;
            if (!netif_xmit_stopped(txq)) {
                softnet.xmit_recursion++;
                skb = dev_hard_xmit_chain(skb, dev, txq, &rc);
                softnet.xmit_recursion--;
                if (dev_xmit_complete(rc)) {
                    if (!lockless)
                        txq->xmit_lock_owner = -1;
                    return rc;
                }
            }
            if (!lockless)
                txq->xmit_lock_owner = -1;
            if (net_ratelimit())
                pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
        }
    }
    atomic_inc(&dev->tx_dropped);
    kfree_skb_list(skb);
    return -ENETDOWN;
}

// Enqueues into the queue's qdisc and runs it, or sends at once through an
// empty qdisc that allows it. Only the drops keep a list to free: the
// bypass touches none.
static int dev_xmit_skb(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq)
{
    if (const qdisc_size_table *stab = READ_ONCE(q->size_table))
        __qdisc_calculate_pkt_len(skb, stab);
    // One processor, and deactivation runs outside this bottom-half-off
    // section: a plain load sees the bit, no ordering is needed.
    if (unlikely(__atomic_load_n(&q->state, __ATOMIC_RELAXED) & (1ul << QDISC_STATE_DEACTIVATED))) {
        skbuff *to_free = nullptr;
        qdisc_free_list_push(skb, &to_free);
        kfree_skb_list(to_free);
        return NET_XMIT_DROP;
    }
    if ((q->flags & QDISC_F_CAN_BYPASS) && ((q->flags & QDISC_F_NOLOCK) ? q->empty : !qdisc_qlen_sum(q)) &&
        qdisc_run_claim(q)) {
        if (qdisc_is_percpu_stats(q)) {
            irq_save_guard irq;
            q->cpu_basic_stats->bytes += qdisc_pkt_len(skb);
            q->cpu_basic_stats->packets += qdisc_skb_segs(skb);
        } else {
            qdisc_bstats_update(q, skb);
        }
        if (qdisc_direct_xmit(skb, q, dev, txq) && qdisc_qlen_sum(q))
            qdisc_run_batch(q);
        qdisc_run_release(q);
        return NET_XMIT_SUCCESS;
    }
    skbuff *to_free = nullptr;
    const int rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
    if (qdisc_run_claim(q)) {
        qdisc_run_batch(q);
        qdisc_run_release(q);
    }
    if (unlikely(to_free))
        kfree_skb_list(to_free);
    return rc;
}

// The validation's flag and the driver's code are the address-taken
// locals, and hold no array: no guard.
__unguarded static int xmit_entry(skbuff *skb, net_device *sb_dev)
{
    net_device *dev = skb->dev;
    int rc = -ENOMEM;

    skb_reset_mac_header(skb);
    if (unlikely(skb_sinfo(skb)->txflags & SKBTX_SCHED_TSTAMP))
        __skb_tstamp_tx(skb, nullptr, skb->sk, 1);

    local_bh_disable();
    qdisc_pkt_len_init(skb);
    // The tc egress stage runs only while traffic control counts egress
    // users; it has none to count yet.

    if (dev->priv_flags & IFF_XMIT_DST_RELEASE) {
        // A borrowed route (forwarded packets) holds no reference to drop.
        skb_dst_drop(skb);
    } else if ((skb->dst_ref & 1) && skb_dst(skb)) {
        if (dst_hold_safe(skb_dst(skb)))
            skb->dst_ref &= ~1ul;
        else
            skb->dst_ref = 0;
    }

    // One queue is the common case: its pick in line.
    netdev_queue *txq;
    if (dev->real_num_tx_queues == 1) {
        skb->queue_index = 0;
        txq = netdev_get_tx_queue(dev, 0);
    } else {
        txq = xmit_pick_queue(dev, skb, sb_dev);
    }
    // A device never registered has no qdisc at all; noqueue clears its
    // enqueue entry: both send straight to the driver.
    Qdisc *q = READ_ONCE(txq->qdisc_current);
    if (q && q->enqueue)
        rc = dev_xmit_skb(skb, q, dev, txq);
    else
        rc = xmit_direct_noqueue(skb, dev, txq);
    local_bh_enable();
    return rc;
}

int dev_queue_xmit(skbuff *skb) { return xmit_entry(skb, nullptr); }
int dev_queue_xmit_accel(skbuff *skb, net_device *sb_dev) { return xmit_entry(skb, sb_dev); }

int __dev_direct_xmit(skbuff *skb, u16 queue_id)
{
    net_device *dev = skb->dev;
    skbuff *orig = skb;
    bool again = false;
    int ret = NETDEV_TX_BUSY;

    if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
        goto drop;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (skb != orig || (skb && skb->next))
        goto drop;
    {
        skb->queue_index = queue_id;
        netdev_queue *txq = netdev_get_tx_queue(dev, queue_id);
        noise_mix(skb, dev, txq, (u32)jiffies);
        local_bh_disable();
        softnet.xmit_recursion++;
        const bool lockless = dev->features & NETIF_F_LLTX;
        if (!lockless)
            txq->xmit_lock_owner = 0;
        if (!netif_xmit_frozen_or_drv_stopped(txq)) {
            softnet.xmit_more = 0;
            ret = dev->dev_ops->ndo_start_xmit(skb, dev);
            if (ret == NETDEV_TX_OK)
                txq->trans_timeout = jiffies;
        }
        if (!lockless)
            txq->xmit_lock_owner = -1;
        softnet.xmit_recursion--;
        local_bh_enable();
    }
    return ret;
drop:
    atomic_inc(&dev->tx_dropped);
    kfree_skb_list(skb);
    return NET_XMIT_DROP;
}

void __netif_schedule(Qdisc *q)
{
    if (!q || qdisc_state_test_and_set(q, QDISC_STATE_SCHEDULED))
        return;
    irq_save_guard irq;
    q->next_sched = nullptr;
    *softnet.output_queue_tailp = q;
    softnet.output_queue_tailp = &q->next_sched;
    softirq_raise_irqs_off(NET_TX_SOFTIRQ);
}

void netif_schedule_queue(netdev_queue *txq)
{
    if (!netif_xmit_stopped(txq))
        __netif_schedule(txq->qdisc_current);
}

void netif_tx_wake_queue(netdev_queue *txq)
{
    if (__atomic_fetch_and(&txq->state, ~(1ul << __QUEUE_STATE_DRV_XOFF), __ATOMIC_ACQ_REL) &
        (1ul << __QUEUE_STATE_DRV_XOFF))
        __netif_schedule(txq->qdisc_current);
}

void __dev_kfree_skb_irq(skbuff *skb, int reason)
{
    if (unlikely(!skb))
        return;
    if (refcount_read(&skb->users) == 1)
        refcount_set(&skb->users, 0);
    else if (!refcount_dec_and_test(&skb->users))
        return;
    // The reason rides in the control block until the softirq frees it.
    skb->control_block[0] = (u8)reason;
    irq_save_guard irq;
    skbuff *const queued = softnet.completion_queue;
    skb->next = queued;
    softnet.completion_queue = skb;
    // Whoever takes the queue takes all of it: a queue that holds frames
    // already has its softirq raised.
    if (!queued)
        softirq_raise_irqs_off(NET_TX_SOFTIRQ);
}

void __dev_kfree_skb_any(skbuff *skb, int reason)
{
    if (in_hardirq() || irqs_disabled())
        __dev_kfree_skb_irq(skb, reason);
    else
        kfree_skb(skb);
}
