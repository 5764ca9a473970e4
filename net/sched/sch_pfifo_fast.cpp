// pfifo_fast: three first-in first-out bands, each a fixed ring of packet
// pointers, always served from the lowest non-empty band. Lockless, with
// per-CPU statistics; taken slots are cleared in batches so the producer
// does not write the line the consumer just left.
#include <net/sch_generic.h>
#include <net/netlink.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

constexpr int PFIFO_FAST_BANDS = 3;
constexpr unsigned int PFIFO_FAST_MAX_SLOTS = 1048576;
static constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

struct pfifo_fast_ring {
    int producer;
    int consumer_head;
    int consumer_tail;
    int size;
    int batch;
    int clear_at; // min(consumer_tail + batch, size): the next take to clear
    skbuff **slots;
};

struct pfifo_fast_priv {
    pfifo_fast_ring q[PFIFO_FAST_BANDS];
};

// Options record of the dump, wire format.
struct tc_prio_qopt {
    u32 bands;
    u8 priomap[16];
};
static_assert(sizeof(tc_prio_qopt) == 20);

// The slots of a ring of no length: one empty slot, so a peek needs no
// length test. Never written: an empty ring has nothing to take.
static skbuff *no_slots[1];

static pfifo_fast_priv *pfifo_priv(Qdisc *q) { return static_cast<pfifo_fast_priv *>(qdisc_priv(q)); }

static bool ring_full(const pfifo_fast_ring *r) { return !r->size || r->slots[r->producer]; }

static void ring_produce(pfifo_fast_ring *r, skbuff *skb)
{
    r->slots[r->producer++] = skb;
    if (r->producer >= r->size)
        r->producer = 0;
}

static skbuff *ring_peek(const pfifo_fast_ring *r) { return r->slots[r->consumer_head]; }

static void ring_free_slots(skbuff **slots)
{
    if (slots != no_slots)
        kvfree(slots);
}

static void ring_set_tail(pfifo_fast_ring *r, int tail)
{
    r->consumer_tail = tail;
    r->clear_at = min(tail + r->batch, r->size);
}

// In line: the dequeue looks at up to three bands per packet.
[[gnu::always_inline]] static inline skbuff *ring_consume(pfifo_fast_ring *r)
{
    skbuff *skb = ring_peek(r);
    if (!skb)
        return nullptr;
    const int head = r->consumer_head;
    const int next = head + 1;
    // One compare in the usual case: a batch is full or the ring ends.
    if (likely(next < r->clear_at)) {
        r->consumer_head = next;
        return skb;
    }
    for (int i = head; i >= r->consumer_tail; i--)
        r->slots[i] = nullptr;
    if (next >= r->size) {
        r->consumer_head = 0;
        ring_set_tail(r, 0);
    } else {
        r->consumer_head = next;
        ring_set_tail(r, next);
    }
    return skb;
}

static int ring_batch_for(unsigned int len) { return len > 31 ? 16 : 1; }

static int pfifo_fast_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    pfifo_fast_ring *r = &pfifo_priv(q)->q[prio2band[skb->priority & 15]];
    if (ring_full(r))
        return qdisc_drop_cpu(skb, q, to_free);
    ring_produce(r, skb);
    irq_save_guard irq;
    q->cpu_queue_stats->qlen++;
    q->cpu_queue_stats->backlog += qdisc_pkt_len(skb);
    return XMIT_SUCCESS;
}

// The bands spelt out: a loop over them costs a bounds test per look.
static_assert(PFIFO_FAST_BANDS == 3);
[[gnu::always_inline]] static inline skbuff *pfifo_fast_take(pfifo_fast_priv *priv)
{
    skbuff *skb = ring_consume(&priv->q[0]);
    if (!skb) {
        skb = ring_consume(&priv->q[1]);
        if (!skb)
            skb = ring_consume(&priv->q[2]);
    }
    return skb;
}

static skbuff *pfifo_fast_dequeue(Qdisc *q)
{
    pfifo_fast_priv *priv = pfifo_priv(q);
    skbuff *skb = pfifo_fast_take(priv);
    // A run asked for while this one was busy is not lost: one more look.
    if (unlikely(!skb) && (!qdisc_state_test_and_clear(q, QDISC_STATE_MISSED) || !(skb = pfifo_fast_take(priv)))) {
        q->empty = true;
        return nullptr;
    }
    // Read once: the counters' stores might alias the packet.
    const unsigned int len = qdisc_pkt_len(skb);
    // The processor's counters, all under one interrupt mask.
    irq_save_guard irq;
    q->cpu_queue_stats->backlog -= len;
    q->cpu_basic_stats->bytes += len;
    q->cpu_basic_stats->packets += qdisc_skb_segs(skb);
    q->cpu_queue_stats->qlen--;
    return skb;
}

static skbuff *pfifo_fast_peek(Qdisc *q)
{
    for (auto &r : pfifo_priv(q)->q)
        if (skbuff *skb = ring_peek(&r))
            return skb;
    return nullptr;
}

static void pfifo_fast_reset(Qdisc *q)
{
    for (auto &r : pfifo_priv(q)->q) {
        if (!r.slots)
            continue;
        while (skbuff *skb = ring_consume(&r))
            kfree_skb(skb);
    }
    irq_save_guard irq;
    q->cpu_queue_stats->backlog = 0;
    q->cpu_queue_stats->qlen = 0;
}

static int pfifo_fast_init(Qdisc *q, const netlink_attribute *, netlink_ack_info *)
{
    for (auto &r : pfifo_priv(q)->q)
        r.slots = no_slots;
    const unsigned int len = qdisc_dev(q)->tx_queue_len;
    if (!len)
        return -EINVAL;
    for (auto &r : pfifo_priv(q)->q) {
        if (len > PFIFO_FAST_MAX_SLOTS)
            return -ENOMEM;
        auto **slots = static_cast<skbuff **>(kvzalloc(len * sizeof(skbuff *), GFP_KERNEL));
        if (!slots)
            return -ENOMEM; // rings made so far go with destroy
        r.slots = slots;
        r.size = (int)len;
        r.batch = ring_batch_for(len);
        r.producer = r.consumer_head = 0;
        ring_set_tail(&r, 0);
    }
    q->flags |= QDISC_F_CAN_BYPASS;
    return 0;
}

static void pfifo_fast_destroy(Qdisc *q)
{
    for (auto &r : pfifo_priv(q)->q) {
        ring_free_slots(r.slots);
        r.slots = nullptr;
        r.size = 0;
    }
}

static int pfifo_fast_dump(Qdisc *q, skbuff *msg)
{
    tc_prio_qopt opt = {.bands = PFIFO_FAST_BANDS, .priomap = {}};
    memcpy(opt.priomap, prio2band, sizeof(opt.priomap));
    if (nla_put(msg, TC_ATTR_OPTIONS, sizeof(opt), &opt))
        return -1;
    (void)q;
    return (int)msg->len;
}

static int pfifo_fast_tx_queue_len_changed(Qdisc *q, unsigned int new_len)
{
    if (new_len > PFIFO_FAST_MAX_SLOTS)
        return -ENOMEM;
    auto **holder = static_cast<skbuff ***>(kcalloc(PFIFO_FAST_BANDS, sizeof(skbuff **), GFP_KERNEL));
    if (!holder)
        return -ENOMEM;
    for (int b = 0; b < PFIFO_FAST_BANDS; b++) {
        holder[b] = static_cast<skbuff **>(kvzalloc(new_len * sizeof(skbuff *), GFP_KERNEL));
        if (!holder[b] && new_len) {
            for (int i = 0; i < b; i++)
                kvfree(holder[i]);
            kfree(holder);
            return -ENOMEM;
        }
    }
    const int batch = ring_batch_for(new_len);
    skbuff *to_free = nullptr;
    u32 dropped = 0, dropped_len = 0;
    pfifo_fast_priv *priv = pfifo_priv(q);
    for (int b = 0; b < PFIFO_FAST_BANDS; b++) {
        pfifo_fast_ring *r = &priv->q[b];
        skbuff **old;
        {
            irq_save_guard irq;
            unsigned int moved = 0;
            while (skbuff *skb = r->slots ? ring_consume(r) : nullptr) {
                if (moved < new_len) {
                    holder[b][moved++] = skb;
                    continue;
                }
                // Beyond the new length: a drop, as the counters must say.
                dropped++;
                dropped_len += qdisc_pkt_len(skb);
                q->cpu_queue_stats->drops++;
                q->cpu_queue_stats->qlen--;
                q->cpu_queue_stats->backlog -= qdisc_pkt_len(skb);
                qdisc_free_list_push(skb, &to_free);
            }
            r->producer = moved >= new_len ? 0 : (int)moved;
            r->consumer_head = 0;
            r->size = (int)new_len;
            r->batch = batch;
            ring_set_tail(r, 0);
            old = r->slots;
            r->slots = new_len ? holder[b] : no_slots;
        }
        ring_free_slots(old);
        if (!new_len)
            kvfree(holder[b]);
    }
    kfree(holder);
    if (dropped)
        qdisc_tree_reduce_backlog(q, (int)dropped, (int)dropped_len);
    kfree_skb_list(to_free);
    return 0;
}

constinit qdisc_kind_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_fast_priv),
    .static_flags = QDISC_F_NOLOCK | QDISC_F_PERCPU_STATS,
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .destroy = pfifo_fast_destroy,
    .tx_queue_len_changed = pfifo_fast_tx_queue_len_changed,
    .dump = pfifo_fast_dump,
};
