// Random enqueues, dequeues and clock steps on fq_codel: after every step
// the qdisc's length and backlog equal what its flows hold, and every
// packet is either still queued, delivered or freed exactly once.
#include "fuzz_qdisc.h"
#include <net/gen_stats.h>

namespace {

// Time moves only when an input asks for it, so a run can be repeated exactly.
u64 fuzz_now;
u64 fuzz_clock() { return fuzz_now; }

// Length, backlog and memory use summed over the flows, from the class
// and qdisc statistics.
struct sums {
    u32 qlen, backlog, memory_usage;
};

const netlink_attribute *app_or_queue(skbuff *msg, int type)
{
    auto *nest = reinterpret_cast<const netlink_attribute *>(msg->data);
    return nla_find(static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), type);
}

// Class numbers start at 1, so pass 0 is free to fetch the qdisc's own statistics, the source of
// the memory figure. The other passes add up one flow each.
sums flow_sums(Qdisc *q, unsigned int flows)
{
    sums s = {0, 0, 0};
    for (unsigned long cl = 0; cl <= flows; cl++) {
        skbuff *msg = alloc_skb(512, GFP_KERNEL);
        gnet_dump_ctx d;
        if (gnet_stats_start_copy(msg, TC_ATTR_STATS2, nullptr, &d, TC_ATTR_PAD))
            abort();
        const int err = cl ? q->ops->class_ops->dump_stats(q, cl, &d) : q->ops->dump_stats(q, &d);
        if (err || gnet_stats_finish_copy(&d))
            abort();
        if (cl) {
            gnet_stats_queue_wire w;
            memcpy(&w, nla_data(app_or_queue(msg, TC_STATS_ATTR_QUEUE)), sizeof(w));
            s.qlen += w.qlen;
            s.backlog += w.backlog;
        } else {
            u32 x[10];
            memcpy(x, nla_data(app_or_queue(msg, TC_STATS_ATTR_APP)), sizeof(x));
            s.memory_usage = x[8];
        }
        kfree_skb(msg);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_qdisc_dev();
    codel_clock_ns = fuzz_clock;
    fuzz_now = 1ull << 30;
    // A small table and low limits so the overflow and CoDel paths run.
    static const uint8_t opts[] = {8, 0, 5, 0, 16, 0, 0, 0, 8, 0, 2, 0, 64, 0, 0, 0, 8, 0, 8, 0, 4, 0, 0, 0};
    const auto nest = fuzz_nest(TC_ATTR_OPTIONS, opts, sizeof(opts));
    rtnl_lock();
    Qdisc *q = fuzz_fq_codel(reinterpret_cast<const netlink_attribute *>(nest.data()));
    if (!q)
        abort();
    long queued = 0;
    // Each step takes two bytes; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i], arg = data[i + 1];
        if (op % 3 == 0) {
            // Lengths run from 64 to 1594 bytes.
            const unsigned int len = 64u + arg * 6u;
            skbuff *skb = alloc_skb(len, GFP_KERNEL);
            skb_put(skb, len);
            // The upper six bits of op become the top bits of the hash, so op 12 gives 3 << 26.
            // The hash is set by hand because the packet's bytes are never written.
            skb->hash = (u32)(op >> 2) << 26;
            skb->hash_l4 = 1;
            qdisc_cb(skb)->pkt_len = len;
            skbuff *to_free = nullptr;
            const int ret = q->enqueue(skb, q, &to_free);
            long freed = 0;
            // Counted before the list is freed, as the walk reads the packets.
            for (skbuff *s = to_free; s; s = s->next)
                freed++;
            kfree_skb_list(to_free);
            if ((ret & XMIT_MASK) != XMIT_SUCCESS && (ret & XMIT_MASK) != XMIT_CONGESTED)
                abort();
            // An overflow may free older packets as well: if 4 come back, the queue shrinks by 3.
            queued += 1 - freed;
        } else if (op % 3 == 1) {
            // A dequeue can drop packets before it returns one, or return none at all. Those drops
            // show only in the counter, so its growth is subtracted apart from the delivered
            // packet.
            const u32 drops = q->queue_stats.drops;
            skbuff *skb = q->dequeue(q);
            queued -= q->queue_stats.drops - drops;
            if (skb) {
                queued--;
                kfree_skb(skb);
            }
        } else {
            // One unit is 262144 ns, so a step reaches at most about 67 ms.
            fuzz_now += (u64)arg << 18;
        }
        const sums s = flow_sums(q, 16);
        if ((long)q->queue.qlen != queued || s.qlen != q->queue.qlen || s.backlog != q->queue_stats.backlog)
            abort();
        // An empty queue must have given back all the memory it was charged for.
        if (!q->queue.qlen && s.memory_usage)
            abort();
    }
    qdisc_put(q);
    rtnl_unlock();
    return 0;
}
