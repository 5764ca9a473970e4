// The qdisc core on a host test device: the kinds registry, instances and
// the hash, pfifo_fast's rings, the FIFO kinds, mq, the transmit loop with
// bulk dequeue and requeueing, device activation, the transmit watchdog and
// carrier reports.
#include "qdisc_test.h"

namespace {

struct qdisc_core_test : qdisc_env {
    // Builds an IPv4-typed Ethernet frame of len bytes in total. ETH_HLEN is taken from an
    // unsigned len, so a len below it would wrap to a huge payload. The 0x45 fill makes the first
    // network byte read as version 4 with a header of five words; the other header fields are just
    // the same filler.
    skbuff *ip_packet(net_device *dev, size_t len = 60, u16 queue = 0)
    {
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IP, 9, 1), bytes(len - ETH_HLEN, 0x45)}));
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_set_network_header(skb, ETH_HLEN);
        skb->queue_index = queue;
        // Set by hand because most tests hand the packet straight to a qdisc. Byte accounting
        // reads this field: frames of 70 and 60 bytes are later expected as a backlog of 130.
        qdisc_cb(skb)->pkt_len = skb->len;
        return skb;
    }

    // Runs the qdisc once as the transmit path would.
    static void run(Qdisc *q)
    {
        // A failed ASSERT leaves this helper but not the calling test, so a qdisc that was already
        // claimed shows up as a failure here and then as missing packets in the caller. The batch
        // must stay between claim and release, since the claim is what keeps a second runner out.
        ASSERT_TRUE(qdisc_run_claim(q));
        qdisc_run_batch(q);
        qdisc_run_release(q);
    }

    // Walks the list of qdiscs waiting for the transmit softirq. The tests use it to tell "asked
    // for another run" (1) from "finished or waiting for a wake-up" (0).
    static int scheduled_count()
    {
        int n = 0;
        for (Qdisc *q = softnet.output_queue; q; q = q->next_sched)
            n++;
        return n;
    }
};

// Registry.

TEST_F(qdisc_core_test, registry_refuses_duplicates_and_inconsistent_kinds)
{
    rtnl_lock();
    qdisc_kind_ops dup = {};
    // Six bytes copy the five letters and the terminating zero, so the name compares equal to the
    // built-in kind's name.
    memcpy(dup.id, "pfifo", 6);
    EXPECT_EQ(register_qdisc(&dup), -EEXIST);

    qdisc_kind_ops no_peek = {};
    memcpy(no_peek.id, "kt_nopeek", 10);
    // A kind that supplies dequeue must supply peek as well; with one and not the other,
    // registration is refused instead of filling the gap.
    no_peek.dequeue = [](Qdisc *) -> skbuff * { return nullptr; };
    EXPECT_EQ(register_qdisc(&no_peek), -EINVAL);

    // A kind with no operations is accepted and gets the noop ones. Its peek becomes the noop
    // dequeue, which is fine as there is nothing to leave in place.
    qdisc_kind_ops bare = {};
    memcpy(bare.id, "kt_bare", 8);
    ASSERT_EQ(register_qdisc(&bare), 0);
    EXPECT_EQ(bare.enqueue, qdisc_noop_enqueue);
    EXPECT_EQ(bare.dequeue, qdisc_noop_dequeue);
    EXPECT_EQ(bare.peek, qdisc_noop_dequeue);
    qdisc_kind_ops *last = qdisc_kind_list;
    while (last->next)
        last = last->next;
    EXPECT_EQ(last, &bare) << "appended at the end";

    // Both members are explicitly null: a kind may leave out class operations altogether, but a
    // table that lacks these is refused.
    static constexpr qdisc_class_ops partial = {.leaf = nullptr, .find = nullptr};
    qdisc_kind_ops classful = {};
    memcpy(classful.id, "kt_classful", 12);
    classful.class_ops = &partial;
    EXPECT_EQ(register_qdisc(&classful), -EINVAL);

    // The list links the caller's own object, and this one lives on the stack, so it has to be
    // unlinked before the test returns. The refused kinds were not linked and need no such step.
    // Removing it twice reports -ENOENT.
    EXPECT_EQ(unregister_qdisc(&bare), 0);
    EXPECT_EQ(unregister_qdisc(&bare), -ENOENT);
    rtnl_unlock();
}

TEST_F(qdisc_core_test, registration_order_and_lookup_by_name)
{
    static const char *const order[] = {"pfifo_fast", "pfifo", "bfifo", "pfifo_head_drop", "mq", "noqueue",
                                        "blackhole", "fq_codel"};
    size_t i = 0;
    // Compares just the head of the list, so kinds registered later do not disturb the test. A
    // list that ends early stops the loop with i too small, which the check after it catches.
    for (qdisc_kind_ops *k = qdisc_kind_list; k && i < std::size(order); k = k->next, i++)
        EXPECT_STREQ(k->id, order[i]);
    EXPECT_EQ(i, std::size(order));
    // A netlink attribute written out by hand: total length 12, which is 4 bytes of header and 8
    // of payload, then type 1, then the name padded with zeros.
    std::vector<u8> a = le_attr({12, 0, 1, 0, 'b', 'f', 'i', 'f', 'o', 0, 0, 0});
    EXPECT_EQ(qdisc_kind_find(reinterpret_cast<const netlink_attribute *>(a.data())), &bfifo_qdisc_ops);
    EXPECT_EQ(qdisc_kind_find(nullptr), nullptr);
}

TEST_F(qdisc_core_test, builtin_qdiscs_are_never_counted_and_noqueue_has_no_enqueue)
{
    // The built-in noop qdisc is shared and keeps a count of 0. If put or hold did count on it,
    // the first put would already take the count below zero.
    qdisc_put(&noop_qdisc);
    qdisc_put(nullptr);
    qdisc_hold(&noop_qdisc);
    EXPECT_EQ(refcount_read(&noop_qdisc.refcnt), 0u);
    net_device *dev = make_dev();
    Qdisc *q = make(dev, &noqueue_qdisc_ops);
    // The instance and its kind differ here: the kind's table holds the noop function while the
    // instance has a null pointer. Code that wants to know whether a device queues at all must
    // therefore look at the instance.
    EXPECT_EQ(q->enqueue, nullptr);
    EXPECT_EQ(noqueue_qdisc_ops.enqueue, qdisc_noop_enqueue);
    // Enqueue does not free a refused packet itself. It links the packet onto the caller's to_free
    // list, and the caller frees that list afterwards.
    skbuff *to_free = nullptr;
    EXPECT_EQ(qdisc_noop_enqueue(pkt(10), &noop_qdisc, &to_free), XMIT_CONGESTED);
    EXPECT_NE(to_free, nullptr);
    kfree_skb_list(to_free);
}

TEST_F(qdisc_core_test, hash_keeps_no_root_and_handle_zero_finds_nothing)
{
    net_device *dev = make_dev();
    dev_qdisc_init_noop(dev);
    // Handles carry the major number in the upper 16 bits and the minor in the lower: 0x00010000
    // is 1:0, and the child's parent 0x00010001 is class 1:1 of that root.
    Qdisc *root = make(dev, &pfifo_qdisc_ops, nullptr, 0, 0x00010000);
    Qdisc *child = make(dev, &pfifo_qdisc_ops, nullptr, 0, 0x00020000);
    child->parent = 0x00010001;
    dev->root_qdisc = root;
    rtnl_lock();
    // The root stays out of the hash, yet the lookup of 1:0 below still finds it, because lookup
    // also considers the device's root_qdisc. That pointer therefore has to be set before handles
    // are looked up.
    qdisc_hash_add(root, false);
    EXPECT_TRUE(hlist_unhashed(&root->hash_link));
    qdisc_hash_add(child, true);
    EXPECT_FALSE(hlist_unhashed(&child->hash_link));
    EXPECT_TRUE(child->flags & QDISC_F_INVISIBLE);
    EXPECT_EQ(qdisc_find_by_handle(dev, 0x00010000), root);
    EXPECT_EQ(qdisc_find_by_handle(dev, 0x00020000), child);
    EXPECT_EQ(qdisc_find_by_handle(dev, 0), nullptr);
    EXPECT_EQ(qdisc_find_by_handle(dev, 0x00030000), nullptr);
    qdisc_hash_del(child);
    EXPECT_EQ(qdisc_find_by_handle(dev, 0x00020000), nullptr);
    rtnl_unlock();
    dev->root_qdisc = &noop_qdisc;
}

// pfifo_fast.

TEST_F(qdisc_core_test, pfifo_fast_bands_have_their_own_slots_and_priority_order)
{
    net_device *dev = make_dev();
    // The length applies to each band, not to the qdisc as a whole, so three bands of three slots
    // are made. It must be set before the qdisc is created, as the rings are sized then.
    dev->tx_queue_len = 3;
    Qdisc *q = make(dev, &pfifo_fast_ops);
    EXPECT_TRUE(q->flags & QDISC_F_CAN_BYPASS);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(100, 1, 0)), XMIT_SUCCESS);
    int freed = 0;
    EXPECT_EQ(enqueue(q, pkt(100, 1, 0), &freed), XMIT_DROP);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(q->cpu_queue_stats->drops, 1u);
    EXPECT_EQ(enqueue(q, pkt(100, 2, 1)), XMIT_SUCCESS) << "band 2 still has room";
    // The priority is reduced to its low four bits: 22 becomes 6, which maps to band 0. Priorities
    // 0 and 1 map to bands 1 and 2, so the packets with hash 3, then the three with 1, then 2 must
    // come out in that order.
    EXPECT_EQ(enqueue(q, pkt(100, 3, 22)), XMIT_SUCCESS) << "22 mod 16 is band 0";
    EXPECT_EQ(q->cpu_queue_stats->qlen, 5u);
    EXPECT_EQ(q->cpu_queue_stats->backlog, 500u);
    // Peek hands out the packet without removing it, so the dequeue that follows must return the
    // same pointer.
    skbuff *peeked = q->ops->peek(q);
    skbuff *first = q->dequeue(q);
    EXPECT_EQ(peeked, first);
    EXPECT_EQ(first->hash, 3u);
    kfree_skb(first);
    for (u32 want : {1u, 1u, 1u, 2u}) {
        skbuff *skb = q->dequeue(q);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->hash, want);
        kfree_skb(skb);
    }
    EXPECT_EQ(q->cpu_basic_stats->packets, 5u);
    EXPECT_EQ(q->cpu_basic_stats->bytes, 500u);
    EXPECT_EQ(q->cpu_queue_stats->qlen, 0u);
    // A miss while MISSED is set looks once more, then reports empty.
    q->empty = false;
    qdisc_state_set(q, QDISC_STATE_MISSED);
    EXPECT_EQ(q->dequeue(q), nullptr);
    EXPECT_FALSE(qdisc_state_test(q, QDISC_STATE_MISSED));
    EXPECT_TRUE(q->empty);
}

TEST_F(qdisc_core_test, pfifo_fast_refuses_zero_length_and_wraps_its_rings)
{
    net_device *dev = make_dev();
    dev->tx_queue_len = 0;
    rtnl_lock();
    // A ring with no slots cannot be created, so the whole qdisc creation fails and yields null.
    // Changing the length to zero on an existing qdisc is a different case and is accepted.
    Qdisc *bad = qdisc_create_dflt(&dev->_tx[0], &pfifo_fast_ops, QDISC_HANDLE_ROOT, nullptr);
    rtnl_unlock();
    EXPECT_EQ(bad, nullptr);
    dev->tx_queue_len = 40; // batch 16
    Qdisc *q = make(dev, &pfifo_fast_ops);
    u32 next = 0, expect = 0;
    // Bursts that leave room for the slots a batch has not cleared yet.
    for (int round = 0; round < 5; round++) {
        // With a batch of 16, up to 15 taken slots can still block the producer, leaving 40 - 15 =
        // 25 usable, so a burst of 23 fits. Five rounds push 115 packets through 40 slots and so
        // pass the end of the ring twice.
        for (int i = 0; i < 23; i++)
            ASSERT_EQ(enqueue(q, pkt(10, next++)), XMIT_SUCCESS);
        for (int i = 0; i < 23; i++) {
            skbuff *skb = q->dequeue(q);
            ASSERT_NE(skb, nullptr);
            EXPECT_EQ(skb->hash, expect++);
            kfree_skb(skb);
        }
    }
    EXPECT_EQ(q->dequeue(q), nullptr);
}

// The rings against a plain model of the batch rule (a take clears the
// slots since the last clearing once a batch is full or the ring ends):
// which sends find the ring full, and the order taken, over random runs.
TEST_F(qdisc_core_test, pfifo_fast_rings_clear_slots_as_the_batch_rule_says)
{
    // The lengths straddle the point where batching starts: 31 clears slot by slot, 32 clears by
    // 16. A ring of 48 is three whole batches, while 40 leaves a last piece of 8 that is cleared
    // by reaching the end of the ring.
    for (unsigned int len : {1u, 5u, 31u, 32u, 40u, 48u}) {
        SCOPED_TRACE(len);
        net_device *dev = make_dev();
        dev->tx_queue_len = len;
        Qdisc *q = make(dev, &pfifo_fast_ops);
        // Model of one ring: -1 is a cleared slot, -2 a taken slot not yet cleared, and zero or
        // more the id of the queued packet. One ring is enough because the test's packets share
        // the same priority.
        std::vector<long> slot(len, -1);
        const int batch = len > 31 ? 16 : 1, size = (int)len;
        int prod = 0, head = 0, tail = 0;
        u32 seed = len, id = 0;
        for (int step = 0; step < 2000; step++) {
            // A fixed generator seeded with the length makes a failing step repeatable. Its high
            // bits are used below because the low bits of such a generator repeat after a short
            // period. Sending has 6 chances in 8 during the first hundred steps, then 2 in 8,
            // alternating.
            seed = seed * 1103515245u + 12345u;
            // Phases that lean to sending, then to taking.
            const bool send = ((seed >> 16) % 8) < ((step / 100) % 2 ? 2u : 6u);
            if (send) {
                // Full is judged by the producer's slot alone, not by a count of packets. A slot
                // marked -2 blocks too, so a ring that has already given up packets can still
                // refuse one.
                const bool full = slot[prod] != -1;
                int freed = 0;
                ASSERT_EQ(enqueue(q, pkt(10, id), &freed), full ? XMIT_DROP : XMIT_SUCCESS) << step;
                if (!full) {
                    slot[prod] = id;
                    prod = (prod + 1) % size;
                }
                // The id advances even after a refused send, so a refused packet leaves a gap in
                // the sequence and cannot be mistaken for the next accepted one.
                id++;
                continue;
            }
            skbuff *skb = q->dequeue(q);
            if (slot[head] < 0) {
                ASSERT_EQ(skb, nullptr) << step;
                continue;
            }
            ASSERT_NE(skb, nullptr) << step;
            EXPECT_EQ((long)skb->hash, slot[head]) << step;
            kfree_skb(skb);
            const int next = head + 1;
            // For length 40, takes from slots 0 to 14 just mark them. The take from slot 15 gives
            // next = 16, and 16 - 0 reaches the batch, so slots 15 down to 0 are cleared and tail
            // moves to 16. The next clearing comes at 32, and the last at 40, where the ring ends
            // with 8 slots.
            if (next - tail >= batch || next >= size) {
                for (int i = head; i >= tail; i--)
                    slot[i] = -1;
                tail = next;
            } else {
                slot[head] = -2; // taken, not yet cleared: still blocks a send
            }
            if (next >= size)
                head = tail = 0;
            else
                head = next;
        }
        drain(q);
    }
    // A ring cut to no length refuses sends and finds nothing, then grows.
    net_device *dev = make_dev();
    dev->tx_queue_len = 4;
    Qdisc *q = make(dev, &pfifo_fast_ops);
    ASSERT_EQ(enqueue(q, pkt(10, 1)), XMIT_SUCCESS);
    // Resizing to zero succeeds and drops the queued packet, which is counted. The ring must then
    // cope with having no slot to look at in enqueue, peek and dequeue.
    ASSERT_EQ(q->ops->tx_queue_len_changed(q, 0), 0);
    EXPECT_EQ(q->cpu_queue_stats->drops, 1u);
    EXPECT_EQ(enqueue(q, pkt(10, 2)), XMIT_DROP);
    EXPECT_EQ(q->ops->peek(q), nullptr);
    EXPECT_EQ(q->dequeue(q), nullptr);
    ASSERT_EQ(q->ops->tx_queue_len_changed(q, 2), 0);
    ASSERT_EQ(enqueue(q, pkt(10, 3)), XMIT_SUCCESS);
    skbuff *skb = q->dequeue(q);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->hash, 3u);
    kfree_skb(skb);
}

TEST_F(qdisc_core_test, pfifo_fast_shrink_keeps_the_first_and_counts_the_rest_as_drops)
{
    net_device *dev = make_dev();
    dev->tx_queue_len = 1000;
    Qdisc *parent = make(dev, &pfifo_qdisc_ops, nullptr, 0, 0x00010000);
    dev->root_qdisc = parent;
    // Set by hand because the packets go straight into the child and do not pass through the
    // parent. It mirrors the 15 packets the child is about to hold, so the 5 dropped by the resize
    // should bring it to 10.
    parent->queue.qlen = 15;
    Qdisc *q = make(dev, &pfifo_fast_ops);
    // Class 1:1 belongs to handle 1:0. This and root_qdisc let the child find its ancestor when it
    // reports the dropped packets.
    q->parent = 0x00010001;
    for (u32 i = 0; i < 15; i++)
        ASSERT_EQ(enqueue(q, pkt(100, i)), XMIT_SUCCESS);
    ASSERT_EQ(q->ops->tx_queue_len_changed(q, 10), 0);
    EXPECT_EQ(q->cpu_queue_stats->qlen, 10u);
    EXPECT_EQ(q->cpu_queue_stats->backlog, 1000u);
    EXPECT_EQ(q->cpu_queue_stats->drops, 5u);
    EXPECT_EQ(parent->queue.qlen, 10u) << "ancestors told";
    // The ring is full: producer 0 with its slot taken.
    int freed = 0;
    EXPECT_EQ(enqueue(q, pkt(100, 99), &freed), XMIT_DROP);
    for (u32 i = 0; i < 10; i++) {
        skbuff *skb = q->dequeue(q);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->hash, i);
        kfree_skb(skb);
    }
    // A ring of 10 clears each slot as it is taken, so slot 0 is free again once the queue has
    // been emptied, and the producer can go on from there.
    ASSERT_EQ(enqueue(q, pkt(100, 7)), XMIT_SUCCESS);
    EXPECT_EQ(drain(q), 1);
    dev->root_qdisc = nullptr;
}

// FIFO kinds and blackhole.

TEST_F(qdisc_core_test, fifo_limits_by_packets_bytes_and_head_drop)
{
    net_device *dev = make_dev();
    std::vector<u8> two = le_attr({8, 0, TC_ATTR_OPTIONS, 0, 2, 0, 0, 0}, true);
    Qdisc *p = make(dev, &pfifo_qdisc_ops, reinterpret_cast<const netlink_attribute *>(two.data()));
    EXPECT_EQ(enqueue(p, pkt(10)), XMIT_SUCCESS);
    EXPECT_EQ(enqueue(p, pkt(10)), XMIT_SUCCESS);
    EXPECT_EQ(enqueue(p, pkt(10)), XMIT_DROP);
    EXPECT_EQ(p->queue_stats.drops, 1u);

    std::vector<u8> b3000 = {8, 0, TC_ATTR_OPTIONS, 0, 0, 0, 0, 0};
    const u32 limit = 3000;
    // 3000 does not fit in the single byte the array's other limits use, so the 32-bit value is
    // copied in host byte order. The limit is inclusive: two frames of 1500 reach exactly 3000 and
    // are accepted, and the third is refused.
    memcpy(&b3000[4], &limit, 4);
    Qdisc *b = make(dev, &bfifo_qdisc_ops, reinterpret_cast<const netlink_attribute *>(b3000.data()));
    EXPECT_EQ(enqueue(b, pkt(1500)), XMIT_SUCCESS);
    EXPECT_EQ(enqueue(b, pkt(1500)), XMIT_SUCCESS);
    EXPECT_EQ(enqueue(b, pkt(1500)), XMIT_DROP);
    EXPECT_EQ(b->queue_stats.backlog, 3000u);

    Qdisc *parent = make(dev, &pfifo_qdisc_ops, nullptr, 0, 0x00010000);
    dev->root_qdisc = parent;
    parent->queue.qlen = 2;
    // The parent starts with A and B already counted: 100 + 200 = 300 bytes. When C arrives, A is
    // dropped from the front and C is queued, so the child corrects the parent to 300 - 100 + 50 =
    // 250. The packet count stays at 2 because one left and one came.
    parent->queue_stats.backlog = 300;
    Qdisc *h = make(dev, &pfifo_head_drop_qdisc_ops, reinterpret_cast<const netlink_attribute *>(two.data()));
    h->parent = 0x00010001;
    ASSERT_EQ(enqueue(h, pkt(100, 'A')), XMIT_SUCCESS);
    ASSERT_EQ(enqueue(h, pkt(200, 'B')), XMIT_SUCCESS);
    int freed = 0;
    EXPECT_EQ(enqueue(h, pkt(50, 'C'), &freed), XMIT_CONGESTED);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(h->queue_stats.drops, 1u);
    EXPECT_EQ(parent->queue.qlen, 2u) << "no packet less";
    EXPECT_EQ(parent->queue_stats.backlog, 250u) << "A's bytes less, C's more";
    skbuff *skb = h->dequeue(h);
    EXPECT_EQ(skb->hash, (u32)'B');
    kfree_skb(skb);
    dev->root_qdisc = nullptr;

    rtnl_lock();
    std::vector<u8> zero = le_attr({8, 0, TC_ATTR_OPTIONS, 0, 0, 0, 0, 0}, true);
    // A limit of zero is a valid setting but takes away the bypass flag. Otherwise an empty queue
    // could send a packet directly that the limit would have refused.
    EXPECT_EQ(p->ops->change(p, reinterpret_cast<const netlink_attribute *>(zero.data()), nullptr), 0);
    EXPECT_FALSE(p->flags & QDISC_F_CAN_BYPASS);
    EXPECT_EQ(b->ops->change(b, reinterpret_cast<const netlink_attribute *>(two.data()), nullptr), 0);
    EXPECT_FALSE(b->flags & QDISC_F_CAN_BYPASS) << "2 bytes hold no frame";
    // The length of 7 leaves 3 payload bytes, too few for a 32-bit limit. The change is refused as
    // a whole, and the limit of zero set before stays in force.
    std::vector<u8> short_opt = le_attr({7, 0, TC_ATTR_OPTIONS, 0, 5, 0, 0, 0});
    EXPECT_EQ(p->ops->change(p, reinterpret_cast<const netlink_attribute *>(short_opt.data()), nullptr), -EINVAL);
    EXPECT_EQ(p->limit, 0u);
    EXPECT_EQ(fifo_set_limit(p, 7), 0);
    EXPECT_EQ(p->limit, 7u);
    rtnl_unlock();
    Qdisc *fq = make(dev, &fq_codel_qdisc_ops);
    rtnl_lock();
    // The helper reports success for a kind that is not a FIFO, but leaves its limit alone, so
    // callers can use it on whatever child they hold.
    EXPECT_EQ(fifo_set_limit(fq, 7), 0);
    EXPECT_EQ(fq->limit, 10240u);
    rtnl_unlock();

    Qdisc *bh = make(dev, &blackhole_qdisc_ops);
    // Blackhole frees the packet and counts a drop, yet the answer is success with the bypass bit
    // added, not a drop code.
    EXPECT_EQ(enqueue(bh, pkt(10), &freed), XMIT_SUCCESS | XMIT_BYPASS_FLAG);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(bh->queue_stats.drops, 1u);
    EXPECT_EQ(bh->dequeue(bh), nullptr);
}

// mq.

TEST_F(qdisc_core_test, mq_gives_each_queue_a_child_and_walks_its_classes)
{
    net_device *dev = make_dev(4);
    dev->real_num_tx_queues = 2;
    dev_qdisc_init_noop(dev);
    rtnl_lock();
    // mq is accepted as a root and nowhere else, so a class handle as parent makes creation fail.
    // The end of this test shows the second condition: at the root, a device with a single queue
    // is refused too.
    EXPECT_EQ(qdisc_create_dflt(&dev->_tx[0], &mq_qdisc_ops, 0x00010001, nullptr), nullptr) << "below a class";
    Qdisc *mq = qdisc_instance_alloc(&dev->_tx[0], &mq_qdisc_ops, nullptr);
    // Parent and handle are filled in before init and attach, because the children's parent
    // handles, 1:1 to 1:4, take their major number from this qdisc.
    mq->parent = QDISC_HANDLE_ROOT;
    mq->handle = 0x00010000;
    ASSERT_EQ(mq->ops->init(mq, nullptr, nullptr), 0);
    EXPECT_TRUE(mq->flags & QDISC_F_MQ_ROOT);
    dev->root_qdisc = mq;
    mq->ops->attach(mq);
    rtnl_unlock();
    for (unsigned int i = 0; i < 4; i++) {
        Qdisc *child = dev->_tx[i].qdisc_sleeping;
        // Queues 0 and 1 are in use and get the default kind; 2 and 3 exist beyond
        // real_num_tx_queues and get pfifo_fast. The hash check below follows the same split, so
        // the children of unused queues are not found by handle.
        EXPECT_STREQ(child->ops->id, i < 2 ? default_qdisc_ops->id : "pfifo_fast") << i;
        EXPECT_EQ(child->flags & (QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT), QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT);
        EXPECT_EQ(child->parent, 0x00010000u + i + 1) << "1:" << i + 1;
        EXPECT_EQ(hlist_unhashed(&child->hash_link), i >= 2) << i;
    }
    struct walk_log : qdisc_walker {
        std::vector<unsigned long> seen;
    } w;
    w.stop = 0;
    w.count = 0;
    // Skipping passes over the first two classes without calling fn but still counts them: fn sees
    // 3 and 4, while count ends at 4.
    w.skip = 2;
    w.fn = [](Qdisc *, unsigned long cl, qdisc_walker *base) {
        static_cast<walk_log *>(base)->seen.push_back(cl);
        return 0;
    };
    mq->ops->class_ops->walk(mq, &w);
    EXPECT_EQ(w.seen, (std::vector<unsigned long>{3, 4}));
    EXPECT_EQ(w.count, 4);
    EXPECT_EQ(mq->ops->class_ops->find(mq, 0x00010004), 4ul);
    // A class is numbered by its queue index plus one, which leaves 0 free to mean "not found".
    // With four queues, minor 5 is the first one out of range.
    EXPECT_EQ(mq->ops->class_ops->find(mq, 0x00010005), 0ul);

    // Statistics are the children's sums, per-CPU lengths once.
    ASSERT_EQ(enqueue(dev->_tx[3].qdisc_sleeping, pkt(100)), XMIT_SUCCESS);
    ASSERT_EQ(enqueue(dev->_tx[2].qdisc_sleeping, pkt(50)), XMIT_SUCCESS);
    kfree_skb(dev->_tx[2].qdisc_sleeping->dequeue(dev->_tx[2].qdisc_sleeping));
    ASSERT_EQ(enqueue(dev->_tx[0].qdisc_sleeping, pkt(30)), XMIT_SUCCESS);
    rtnl_lock();
    // The dump fills in mq's own counters. Two packets are still queued, 100 + 30 bytes, while the
    // 50-byte one has left: queue length and backlog cover what waits, and the basic statistics
    // cover what was dequeued.
    EXPECT_EQ(mq->ops->dump(mq, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(mq->queue.qlen, 2u);
    EXPECT_EQ(mq->queue_stats.backlog, 130u);
    EXPECT_EQ(mq->basic_stats.packets, 1u);
    EXPECT_EQ(mq->basic_stats.bytes, 50u);

    rtnl_lock();
    dev_qdisc_shutdown(dev);
    rtnl_unlock();
    EXPECT_EQ(dev->root_qdisc, &noop_qdisc);

    net_device *single = make_dev(1);
    rtnl_lock();
    EXPECT_EQ(qdisc_create_dflt(&single->_tx[0], &mq_qdisc_ops, QDISC_HANDLE_ROOT, nullptr), nullptr);
    rtnl_unlock();
}

// The transmit loop.

TEST_F(qdisc_core_test, quota_ends_a_run_after_whole_bulk_steps_and_reschedules_once)
{
    net_device *dev = make_dev();
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    q->limit = 1000;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(enqueue(q, ip_packet(dev)), XMIT_SUCCESS);
    run(q);
    // The quota is compared between steps, not inside one. Seven steps send 63 packets and do not
    // reach it; the eighth takes the total to 72 and ends the run, leaving 28 for the softirq.
    EXPECT_EQ(sent.size(), 72u) << "8 steps of 9";
    EXPECT_EQ(scheduled_count(), 1);
    EXPECT_EQ(softnet.output_queue, q);
    EXPECT_EQ(q->queue.qlen, 28u);
    // NET_TX runs the rest.
    dev->_tx[0].qdisc_current = q;
    net_tx_softirq(nullptr);
    EXPECT_EQ(sent.size(), 100u);
    EXPECT_EQ(scheduled_count(), 0);
    EXPECT_FALSE(qdisc_state_test(q, QDISC_STATE_SCHEDULED));
}

TEST_F(qdisc_core_test, busy_driver_gets_the_chain_back_in_order_without_revalidation)
{
    net_device *dev = make_dev();
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    q->limit = 100;
    std::vector<skbuff *> pkts;
    for (int i = 0; i < 5; i++) {
        pkts.push_back(ip_packet(dev));
        ASSERT_EQ(enqueue(q, pkts.back()), XMIT_SUCCESS);
    }
    const u32 backlog = q->queue_stats.backlog;
    xmit_answer = NETDEV_TX_BUSY;
    run(q);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(q->requeued.qlen, 5u);
    size_t i = 0;
    // The list is circular and ends at its own head, hence the comparison with the head's address
    // in place of a null test.
    for (skbuff *s = q->requeued.next; s != reinterpret_cast<skbuff *>(&q->requeued); s = s->next)
        EXPECT_EQ(s, pkts[i++]);
    EXPECT_EQ(q->queue_stats.requeues, 5u);
    // Packets put back after a busy answer still belong to the qdisc, so length and backlog must
    // be the same as before the run.
    EXPECT_EQ(q->queue.qlen, 5u);
    EXPECT_EQ(q->queue_stats.backlog, backlog);
    EXPECT_EQ(scheduled_count(), 1);
    softnet = {};
    softnet_start();
    // Wiping softnet takes the qdisc off the list without running it. Its SCHEDULED bit must be
    // cleared as well, or the next request would look as if it were already pending and the qdisc
    // would not be listed again.
    qdisc_state_clear(q, QDISC_STATE_SCHEDULED);

    // An unexpected answer is reported once and handled like busy.
    seam_log_clear();
    xmit_answer = 0x20;
    run(q);
    const std::string bug = std::string("BUG ") + dev->name + " code 32 qlen 4"; // the packet in hand is out of the count
    EXPECT_NE(std::string(seam_log()).find(bug), std::string::npos) << seam_log();
    EXPECT_EQ(q->requeued.qlen, 5u);
    EXPECT_EQ(q->queue_stats.requeues, 6u) << "a requeued packet goes alone";
    EXPECT_EQ(skb_peek(&q->requeued), pkts[0]) << "and back in front";
    softnet = {};
    softnet_start();
    qdisc_state_clear(q, QDISC_STATE_SCHEDULED);

    // A stopped queue keeps them and asks for no run.
    xmit_answer = NETDEV_TX_OK;
    netif_tx_stop_queue(&dev->_tx[0]);
    run(q);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(scheduled_count(), 0);
    // The stop bit is cleared directly instead of waking the queue, since a wake would also
    // schedule the qdisc and the run below is meant to be the one that sends.
    dev->_tx[0].state = 0;
    // Requeued packets go without validation: a checksum that validation
    // would have to complete is left as it is.
    run(q);
    ASSERT_EQ(sent.size(), 5u);
    for (size_t k = 0; k < 5; k++)
        EXPECT_EQ(sent[k], pkts[k]);
    EXPECT_EQ(q->queue.qlen, 0u);
    EXPECT_EQ(q->queue_stats.backlog, 0u);
}

TEST_F(qdisc_core_test, packet_for_another_queue_waits_on_bad_txq_and_goes_first)
{
    net_device *dev = make_dev(2);
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    q->limit = 100;
    ASSERT_EQ(enqueue(q, ip_packet(dev, 60, 0)), XMIT_SUCCESS);
    skbuff *other = ip_packet(dev, 70, 1);
    ASSERT_EQ(enqueue(q, other), XMIT_SUCCESS);
    ASSERT_EQ(enqueue(q, ip_packet(dev, 60, 0)), XMIT_SUCCESS);
    // Stopped before the first run so that the packet set aside cannot leave at once. The third
    // packet is for the open queue 0, but it must wait behind it: a packet on bad_txq blocks the
    // rest, which keeps the order.
    netif_tx_stop_queue(&dev->_tx[1]);
    run(q);
    EXPECT_EQ(sent.size(), 1u) << "the bulk ended at the other queue's packet";
    EXPECT_EQ(q->bad_txq.qlen, 1u);
    EXPECT_EQ(q->queue.qlen, 2u) << "still counted";
    EXPECT_EQ(q->queue_stats.backlog, 130u);
    run(q);
    EXPECT_EQ(sent.size(), 1u) << "its queue is stopped: nothing moves";
    dev->_tx[1].state = 0;
    run(q);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], other);
    EXPECT_EQ(q->queue.qlen, 0u);
}

// The queue's lock is its owner field: held over every driver call of a
// locking device, never taken for a lockless one, free after each path.
struct owner_seen {
    static inline std::vector<int> owners;
    static int xmit(skbuff *skb, net_device *dev)
    {
        // Samples the lock owner at the moment the driver is called, then passes the packet on so
        // that it still reaches the sent list. Queue 0 is the right one because these devices have
        // a single queue.
        owners.push_back(netdev_get_tx_queue(dev, 0)->xmit_lock_owner);
        return path_env::t_xmit(skb, dev);
    }
};
constexpr netdev_ops owner_ops = {.ndo_start_xmit = owner_seen::xmit};

TEST_F(qdisc_core_test, queue_lock_covers_the_driver_call_only_for_locking_devices)
{
    for (const qdisc_kind_ops *kind : {&pfifo_fast_ops, &pfifo_qdisc_ops})
    for (const bool lockless : {false, true}) {
        for (const int frames : {0, 1, 3}) { // 0: the bypass of an empty qdisc
            SCOPED_TRACE(testing::Message() << kind->id << " lockless " << lockless << " frames " << frames);
            net_device *dev = make_dev();
            dev->dev_ops = &owner_ops;
            if (lockless)
                dev->features |= NETIF_F_LLTX;
            dev->tx_queue_len = 10;
            Qdisc *q = make(dev, kind);
            netdev_queue *txq = netdev_get_tx_queue(dev, 0);
            owner_seen::owners.clear();
            const size_t before = sent.size();
            if (frames == 0) {
                txq->qdisc_current = q;
                ASSERT_EQ(dev_queue_xmit(ip_packet(dev)), NET_XMIT_SUCCESS);
                txq->qdisc_current = nullptr;
            } else {
                for (int i = 0; i < frames; i++)
                    ASSERT_EQ(enqueue(q, ip_packet(dev)), XMIT_SUCCESS);
                run(q);
            }
            const size_t want = frames ? (size_t)frames : 1u;
            EXPECT_EQ(sent.size() - before, want);
            // A locking device shows CPU 0 as owner in each driver call, a lockless one shows -1,
            // meaning no owner. Afterwards the field must be -1 in both cases, on the bypass path
            // as well as after a bulk send.
            EXPECT_EQ(owner_seen::owners, std::vector<int>(want, lockless ? -1 : 0));
            EXPECT_EQ(txq->xmit_lock_owner, -1);
            EXPECT_EQ(qdisc_qlen_sum(q), 0u);
        }
    }
}

TEST_F(qdisc_core_test, claim_of_a_running_qdisc_fails_without_side_effects)
{
    net_device *dev = make_dev();
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    ASSERT_TRUE(qdisc_run_claim(q));
    EXPECT_FALSE(qdisc_run_claim(q));
    // The field works as a sequence number: odd while the qdisc runs, even when idle. The claim
    // moves it from 0 to 1, the refused claim leaves it there, and the release makes it 2.
    EXPECT_EQ(q->running, 1u);
    qdisc_run_release(q);
    EXPECT_EQ(q->running, 2u);
}

// A lockless qdisc's release schedules it again only for a run asked for
// meanwhile, and forgets that request; the other state bits stay.
TEST_F(qdisc_core_test, lockless_release_schedules_only_a_missed_run)
{
    net_device *dev = make_dev();
    Qdisc *q = make(dev, &pfifo_fast_ops);
    ASSERT_TRUE(q->flags & QDISC_F_NOLOCK);
    // The order matters: the second pass leaves the qdisc scheduled, which would spoil the first
    // pass's check that nothing was scheduled. The softirq after the loop takes it off the list.
    for (bool missed : {false, true}) {
        SCOPED_TRACE(missed);
        ASSERT_TRUE(qdisc_run_claim(q));
        if (missed)
            qdisc_state_set(q, QDISC_STATE_MISSED);
        qdisc_run_release(q);
        EXPECT_FALSE(qdisc_state_test(q, QDISC_STATE_MISSED));
        EXPECT_EQ(qdisc_state_test(q, QDISC_STATE_SCHEDULED), missed);
        EXPECT_EQ(scheduled_count(), missed ? 1 : 0);
    }
    EXPECT_FALSE(qdisc_state_test(q, QDISC_STATE_DEACTIVATED));
    net_tx_softirq(nullptr);
    EXPECT_EQ(scheduled_count(), 0);
}

TEST_F(qdisc_core_test, transmit_path_enqueues_bypasses_and_drops_on_deactivated)
{
    net_device *dev = make_dev();
    dev->tx_queue_len = 10;
    Qdisc *q = make(dev, &pfifo_fast_ops);
    dev->_tx[0].qdisc_current = q;
    // The queue is open and the qdisc empty, so the packet goes straight to the driver. With the
    // queue stopped below, the next two stay in the qdisc until the wake schedules it and the
    // softirq runs it.
    ASSERT_EQ(dev_queue_xmit(ip_packet(dev)), NET_XMIT_SUCCESS);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(q->cpu_basic_stats->packets, 1u) << "bypass still counts";
    netif_tx_stop_queue(&dev->_tx[0]);
    ASSERT_EQ(dev_queue_xmit(ip_packet(dev)), NET_XMIT_SUCCESS);
    ASSERT_EQ(dev_queue_xmit(ip_packet(dev)), NET_XMIT_SUCCESS);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(qdisc_qlen_sum(q), 2u);
    netif_tx_wake_queue(&dev->_tx[0]);
    net_tx_softirq(nullptr);
    EXPECT_EQ(sent.size(), 3u);
    qdisc_state_set(q, QDISC_STATE_DEACTIVATED);
    EXPECT_EQ(dev_queue_xmit(ip_packet(dev)), NET_XMIT_DROP);
    EXPECT_EQ(sent.size(), 3u);
    dev->_tx[0].qdisc_current = nullptr;
}

// Activation, the watchdog and carrier.

struct watched {
    static inline std::vector<unsigned int> timeouts;
    static void tx_timeout(net_device *, unsigned int txq) { timeouts.push_back(txq); }
};
constexpr netdev_ops watched_ops = {.ndo_start_xmit = path_env::t_xmit, .ndo_tx_timeout = watched::tx_timeout};

TEST_F(qdisc_core_test, activation_attaches_defaults_by_device_shape)
{
    struct row {
        unsigned int txqs, real;
        unsigned short type;
        u32 priv;
        const char *kind;
    };
    // The rows vary the device type, the no-queue flag and the number of queues against the plain
    // first row. Type 280 gets pfifo_fast instead of the default kind, the flag gives noqueue, and
    // several queues give mq even though just two of the four are in use.
    const row rows[] = {
        {1, 1, 1, 0, "fq_codel"},
        {1, 1, 280, 0, "pfifo_fast"},
        {1, 1, 1, IFF_NO_QUEUE, "noqueue"},
        {4, 2, 1, 0, "mq"},
    };
    for (const row &r : rows) {
        net_device *dev = make_dev(r.txqs);
        dev->real_num_tx_queues = r.real;
        dev->type = r.type;
        dev->priv_flags |= r.priv;
        dev_qdisc_init_noop(dev);
        rtnl_lock();
        dev_activate(dev);
        rtnl_unlock();
        EXPECT_STREQ(dev->root_qdisc->ops->id, r.kind);
        EXPECT_EQ(dev->root_qdisc->handle, 0u);
        if (r.txqs == 1) {
            EXPECT_EQ(dev->root_qdisc->flags & (QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT),
                      QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT);
        }
        for (unsigned int i = 0; i < r.txqs; i++)
            EXPECT_EQ(dev->_tx[i].qdisc_current, dev->_tx[i].qdisc_sleeping);
        rtnl_lock();
        // Deactivation points the queues at the noop qdisc, but the real ones remain as the
        // sleeping qdiscs. The shutdown that follows is what lets go of them.
        dev_deactivate(dev);
        for (unsigned int i = 0; i < r.txqs; i++)
            EXPECT_EQ(dev->_tx[i].qdisc_current, &noop_qdisc);
        dev_qdisc_shutdown(dev);
        rtnl_unlock();
    }
}

TEST_F(qdisc_core_test, activation_without_carrier_waits_and_failure_falls_back_to_noqueue)
{
    net_device *dev = make_dev();
    dev_qdisc_init_noop(dev);
    dev->state |= 1ul << __LINK_STATE_NOCARRIER;
    rtnl_lock();
    dev_activate(dev);
    // Without carrier the default qdisc is already created and attached as the sleeping one, while
    // packets still meet the noop qdisc. The second activation, with carrier, makes the sleeping
    // one current.
    EXPECT_STREQ(dev->_tx[0].qdisc_sleeping->ops->id, "fq_codel");
    EXPECT_EQ(dev->_tx[0].qdisc_current, &noop_qdisc);
    dev->state &= ~(1ul << __LINK_STATE_NOCARRIER);
    dev_activate(dev);
    EXPECT_EQ(dev->_tx[0].qdisc_current, dev->_tx[0].qdisc_sleeping);
    dev_deactivate(dev);
    dev_qdisc_shutdown(dev);

    qdisc_kind_ops *saved = default_qdisc_ops;
    default_qdisc_ops = &pfifo_fast_ops;
    net_device *empty = make_dev();
    // A zero length makes the creation of pfifo_fast fail, which is how the fallback is provoked.
    // The default kind is a global, so it is changed just for this activation and put back right
    // after it.
    empty->tx_queue_len = 0;
    dev_qdisc_init_noop(empty);
    seam_log_clear();
    dev_activate(empty);
    default_qdisc_ops = saved;
    EXPECT_NE(std::string(seam_log()).find("default qdisc (pfifo_fast) fail, fallback to noqueue"), std::string::npos)
        << seam_log();
    EXPECT_STREQ(empty->root_qdisc->ops->id, "noqueue");
    // This flag is what selects noqueue for a device by its shape. It must not stay set after the
    // fallback, or the device would be taken for one that wants no queue.
    EXPECT_FALSE(empty->priv_flags & IFF_NO_QUEUE);
    dev_deactivate(empty);
    dev_qdisc_shutdown(empty);
    rtnl_unlock();
}

TEST_F(qdisc_core_test, deactivation_waits_for_a_scheduled_qdisc_and_empties_it)
{
    net_device *dev = make_dev();
    dev_qdisc_init_noop(dev);
    rtnl_lock();
    dev_activate(dev);
    rtnl_unlock();
    Qdisc *q = dev->_tx[0].qdisc_sleeping;
    netif_tx_stop_queue(&dev->_tx[0]);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(dev_queue_xmit(ip_packet(dev)), NET_XMIT_SUCCESS);
    qdisc_state_set(q, QDISC_STATE_SCHEDULED);
    // Static because the wait hook is a plain function pointer, so the lambda cannot capture
    // locals. Both are assigned again below, as statics keep their values if the test runs more
    // than once.
    static Qdisc *watched_q;
    static int sleeps;
    watched_q = q;
    sleeps = 0;
    void (*saved)() = dev_deactivate_sleep;
    // The "softirq" runs during the wait and takes the qdisc off the list.
    dev_deactivate_sleep = [] {
        // The bit goes away during the third sleep, so a deactivation that checks it after each
        // sleep stops at exactly three. A count of 0 would mean that it did not wait for the
        // scheduled qdisc.
        if (++sleeps == 3)
            qdisc_state_clear(watched_q, QDISC_STATE_SCHEDULED);
    };
    rtnl_lock();
    dev_deactivate(dev);
    dev_deactivate_sleep = saved;
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(q->queue.qlen, 0u);
    EXPECT_TRUE(qdisc_state_test(q, QDISC_STATE_DEACTIVATED));
    dev_qdisc_shutdown(dev);
    rtnl_unlock();
    dev->_tx[0].state = 0;
    softnet = {};
    softnet_start();
}

TEST_F(qdisc_core_test, watchdog_counts_the_lowest_stalled_queue_and_reports_once)
{
    net_device *dev = make_dev(2);
    dev->dev_ops = &watched_ops;
    dev->watchdog_timeo = 0;
    dev->state |= 1ul << __LINK_STATE_PRESENT;
    dev_qdisc_init_noop(dev);
    rtnl_lock();
    dev_activate(dev);
    rtnl_unlock();
    EXPECT_EQ(dev->watchdog_timeo, 500) << "0 means 5 s";
    EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
    watched::timeouts.clear();
    netif_tx_stop_queue(&dev->_tx[0]);
    netif_tx_stop_queue(&dev->_tx[1]);
    // Both queues have stalled since the same moment, so choosing queue 0 depends on the index and
    // not on which has waited longer. Each expiry comes 600 ticks later, past the limit of 500.
    dev->_tx[0].trans_timeout = dev->_tx[1].trans_timeout = jiffies;
    seam_log_clear();
    for (int expiry = 0; expiry < 2; expiry++) {
        seam_jiffies_advance(600);
        // The expiry runs in place of the wheel, with the armed timer's reference.
        (void)del_timer(&dev->watchdog_timer);
        netdev_tx_watchdog(&dev->watchdog_timer);
    }
    // The driver is told at each expiry, and queue 0's counter goes up both times, while the log
    // line below appears once. Queue 1 is stalled as well but is not counted.
    EXPECT_EQ(watched::timeouts, (std::vector<unsigned int>{0, 0}));
    EXPECT_EQ(dev->_tx[0].tx_timeout_count, 2u);
    EXPECT_EQ(dev->_tx[1].tx_timeout_count, 0u);
    const std::string log = seam_log();
    const std::string line = std::string("NETDEV WATCHDOG: ") + dev->name + " (): transmit queue 0 timed out";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once per boot";
    EXPECT_TRUE(timer_pending(&dev->watchdog_timer)) << "re-armed";
    dev->_tx[0].state = dev->_tx[1].state = 0;
    rtnl_lock();
    dev_deactivate(dev);
    EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
    dev_qdisc_shutdown(dev);
    rtnl_unlock();
}

TEST_F(qdisc_core_test, carrier_changes_count_once_and_only_when_registered)
{
    net_device *dev = make_dev();
    dev->reg_state = NETREG_UNINITIALIZED;
    // Before registration the carrier bit still changes, but neither counter moves. After it, the
    // first off is a real change and counts, and the second finds the carrier already off.
    netif_carrier_off(dev);
    EXPECT_FALSE(netif_carrier_ok(dev));
    EXPECT_EQ(atomic_read(&dev->carrier_down_count), 0);
    netif_carrier_on(dev);
    EXPECT_TRUE(netif_carrier_ok(dev));
    EXPECT_EQ(atomic_read(&dev->carrier_up_count), 0);
    // Registered: two offs are one down event.
    dev_qdisc_init_noop(dev);
    dev->reg_state = NETREG_REGISTERED;
    netif_carrier_off(dev);
    netif_carrier_off(dev);
    EXPECT_EQ(atomic_read(&dev->carrier_down_count), 1);
    linkwatch_drop_dev(dev); // its pending event, before the record goes
    dev->reg_state = NETREG_UNINITIALIZED;
}

} // namespace
