// The first-in first-out kinds: pfifo (limit in packets), bfifo (limit in
// bytes) and pfifo_head_drop (drops the oldest when full), on the qdisc's
// own packet list, and the FIFO services for classful kinds.
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Keeps packets on the qdisc's own singly linked list, added at the tail and taken from the head,
// with qlen and backlog updated alongside. The three kinds share dequeue, peek and reset and
// differ in what they do when full: two refuse the arriving packet, the third gives up its oldest.
// Each kind's init doubles as its change operation, so a new limit takes the same path as the
// first one. For classful parents, a child is created and then given its limit through that change
// operation.
void qdisc_list_append(skbuff *skb, Qdisc *q)
{
    qdisc_skb_list *l = &q->queue;
    skb->next = nullptr;
    if (l->tail)
        l->tail->next = skb;
    else
        l->head = skb;
    l->tail = skb;
    l->qlen++;
    q->queue_stats.backlog += qdisc_pkt_len(skb);
}

// Does not count the packet as sent. qdisc_list_dequeue adds that, so a packet dropped from the
// head stays out of the sent statistics.
static skbuff *qdisc_list_unlink_head(Qdisc *q)
{
    qdisc_skb_list *l = &q->queue;
    skbuff *skb = l->head;
    if (!skb)
        return nullptr;
    l->head = skb->next;
    // The tail must be cleared with the last packet, because qdisc_list_append takes a non-null
    // tail as a packet to link behind.
    if (!l->head)
        l->tail = nullptr;
    skb->next = nullptr;
    l->qlen--;
    q->queue_stats.backlog -= qdisc_pkt_len(skb);
    return skb;
}

skbuff *qdisc_list_peek(Qdisc *q) { return q->queue.head; }

skbuff *qdisc_list_dequeue(Qdisc *q)
{
    skbuff *skb = qdisc_list_unlink_head(q);
    if (skb)
        qdisc_bstats_update(q, skb);
    return skb;
}

void qdisc_list_reset(Qdisc *q)
{
    ASSERT_RTNL();
    // Leaves backlog alone; qdisc_reset clears it after calling this.
    if (q->queue.qlen) {
        rtnl_kfree_skbs(q->queue.head, q->queue.tail);
        q->queue.head = q->queue.tail = nullptr;
        q->queue.qlen = 0;
    }
}

static int pfifo_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    if (q->queue.qlen < q->limit) {
        qdisc_list_append(skb, q);
        return XMIT_SUCCESS;
    }
    return qdisc_drop(skb, q, to_free);
}

static int bfifo_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    // The 64-bit sum cannot wrap for a backlog near the 32-bit maximum. The limit is inclusive:
    // with limit 3000 and 1500 bytes queued, a 1500-byte packet fits and a 1501-byte one does not.
    if ((u64)q->queue_stats.backlog + qdisc_pkt_len(skb) <= q->limit) {
        qdisc_list_append(skb, q);
        return XMIT_SUCCESS;
    }
    return qdisc_drop(skb, q, to_free);
}

static int pfifo_tail_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free)
{
    if (q->queue.qlen < q->limit) {
        qdisc_list_append(skb, q);
        return XMIT_SUCCESS;
    }
    const u32 prev_backlog = q->queue_stats.backlog;
    if (skbuff *old = qdisc_list_unlink_head(q))
        qdisc_free_list_push(old, to_free);
    qdisc_qstats_drop(q);
    qdisc_list_append(skb, q);
    // One packet left and one came, so ancestors correct bytes alone. Replacing a 1500-byte packet
    // with a 100-byte one passes 1400; the reverse passes -1400 and raises their backlog.
    qdisc_tree_reduce_backlog(q, 0, (int)(prev_backlog - q->queue_stats.backlog));
    return XMIT_CONGESTED;
}

static u32 frame_len(const Qdisc *q) { return qdisc_dev(q)->mtu + qdisc_dev(q)->hard_header_len; }

// The driver's answer is ignored, so the software queue works whether or not the device takes the
// request. Command 0 follows a successful init or change, and 1 is sent on destruction.
static void fifo_offload(Qdisc *q, u32 command)
{
    net_device *dev = qdisc_dev(q);
    if (!(dev->features & NETIF_F_HW_TC) || !dev->dev_ops || !dev->dev_ops->ndo_setup_tc)
        return;
    tc_fifo_qopt_offload req = {.command = command, .handle = q->handle, .parent = q->parent,
                                .bstats = nullptr, .qstats = nullptr};
    (void)dev->dev_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_FIFO, &req);
}

static int fifo_init_common(Qdisc *q, const netlink_attribute *opt)
{
    const bool bytes = q->ops == &bfifo_qdisc_ops;
    u32 limit;
    if (!opt) {
        // With a queue length of 1000, an MTU of 1500 and a 14-byte header, the default is 1000
        // packets, or 1514000 bytes for bfifo.
        limit = qdisc_dev(q)->tx_queue_len;
        if (bytes)
            limit *= frame_len(q);
    } else {
        if (nla_len(opt) < 4)
            return -EINVAL;
        limit = nla_get_u32(opt);
    }
    q->limit = limit;
    // Bypassing the queue is allowed if an empty queue would admit a packet: at least one packet,
    // or one full-size frame when counting bytes.
    const bool admits = bytes ? limit >= frame_len(q) : limit >= 1;
    if (admits)
        q->flags |= QDISC_F_CAN_BYPASS;
    else
        q->flags &= ~QDISC_F_CAN_BYPASS;
    return 0;
}

static int fifo_init(Qdisc *q, const netlink_attribute *opt, netlink_ack_info *)
{
    int err = fifo_init_common(q, opt);
    if (!err)
        fifo_offload(q, 0);
    return err;
}

static int fifo_hd_init(Qdisc *q, const netlink_attribute *opt, netlink_ack_info *)
{
    return fifo_init_common(q, opt);
}

static void fifo_destroy(Qdisc *q) { fifo_offload(q, 1); }

static int fifo_dump_limit(Qdisc *q, skbuff *msg)
{
    if (nla_put_u32(msg, TC_ATTR_OPTIONS, q->limit))
        return -1;
    return (int)msg->len;
}

static int fifo_dump(Qdisc *q, skbuff *msg)
{
    tc_fifo_qopt_offload req = {.command = 2, .handle = q->handle, .parent = q->parent,
                                .bstats = &q->basic_stats, .qstats = &q->queue_stats};
    int err = qdisc_offload_dump_helper(q, TC_SETUP_QDISC_FIFO, &req);
    if (err)
        return err;
    return fifo_dump_limit(q, msg);
}

constinit qdisc_kind_ops pfifo_qdisc_ops = {
    .id = "pfifo",
    .priv_size = 0,
    .enqueue = pfifo_enqueue,
    .dequeue = qdisc_list_dequeue,
    .peek = qdisc_list_peek,
    .init = fifo_init,
    .reset = qdisc_list_reset,
    .destroy = fifo_destroy,
    .change = fifo_init,
    .dump = fifo_dump,
};

constinit qdisc_kind_ops bfifo_qdisc_ops = {
    .id = "bfifo",
    .priv_size = 0,
    .enqueue = bfifo_enqueue,
    .dequeue = qdisc_list_dequeue,
    .peek = qdisc_list_peek,
    .init = fifo_init,
    .reset = qdisc_list_reset,
    .destroy = fifo_destroy,
    .change = fifo_init,
    .dump = fifo_dump,
};

constinit qdisc_kind_ops pfifo_head_drop_qdisc_ops = {
    .id = "pfifo_head_drop",
    .priv_size = 0,
    .enqueue = pfifo_tail_enqueue,
    .dequeue = qdisc_list_dequeue,
    .peek = qdisc_list_peek,
    .init = fifo_hd_init,
    .reset = qdisc_list_reset,
    .change = fifo_hd_init,
    .dump = fifo_dump_limit,
};

// Skipping the first letter lets pfifo and bfifo both match. Other kinds, and those without a
// change operation, return 0 untouched, so 0 does not prove that a limit was set.
int fifo_set_limit(Qdisc *q, unsigned int limit)
{
    if (strncmp(q->ops->id + 1, "fifo", 4) || !q->ops->change)
        return 0;
    auto *nla = static_cast<netlink_attribute *>(kmalloc(8, GFP_KERNEL));
    if (!nla)
        return -ENOMEM;
    // Four bytes of attribute header and four of limit, the smallest payload fifo_init_common
    // accepts.
    nla->len = 8;
    nla->type = TC_ATTR_OPTIONS;
    memcpy(nla_data(nla), &limit, sizeof(limit));
    int err = q->ops->change(q, nla, nullptr);
    kfree(nla);
    return err;
}

// Fails with an ERR_PTR, not null. The child is recorded under minor 1 of the parent's handle.
Qdisc *fifo_create_dflt(Qdisc *parent, const qdisc_kind_ops *ops, unsigned int limit, netlink_ack_info *ack)
{
    Qdisc *q = qdisc_create_dflt(parent->dev_queue, ops, TC_H_MAKE(parent->handle, 1), ack);
    if (!q)
        return ERR_PTR<Qdisc>(-ENOMEM);
    int err = fifo_set_limit(q, limit);
    if (err < 0) {
        qdisc_put(q);
        return ERR_PTR<Qdisc>(err);
    }
    return q;
}
