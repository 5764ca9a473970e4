// The queueing hot paths in guest instructions on a ktnet device: one
// packet through fq_codel and pfifo_fast on a flow that stays backlogged,
// the transmit loop over a 64-packet run into a sink (the sink's own calls
// taken out), one pass of tcf_classify through a test classifier, and one
// rate-estimator tick.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <net/dev_path.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned rounds = 64, batches = 5;

skbuff *packet(net_device *dev, unsigned int len)
{
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    memset(p, 0, len);
    memset(p, 0xff, 6);
    p[12] = 0x88, p[13] = 0xb5;
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x88b5);
    // A hash the stack carried in: the flow is known without dissection.
    skb->hash = 0x12345678;
    skb->hash_l4 = 1;
    qdisc_cb(skb)->pkt_len = skb->len;
    return skb;
}

net_device *bench_dev()
{
    net_device *dev = ktnet_alloc(1, 1);
    if (!dev)
        return nullptr;
    if (register_netdev(dev))
        return nullptr;
    rtnl_lock();
    const int err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err) {
        ktnet_unregister(dev);
        return nullptr;
    }
    return dev;
}

// One packet stays queued so that every measured enqueue finds its flow;
// the packet dequeued goes in again next round. Per enqueue+dequeue pair.
unsigned long pair_cost(Qdisc *q, net_device *dev, unsigned int len, bool *ok)
{
    skbuff *to_free = nullptr;
    skbuff *held = packet(dev, len), *spare = packet(dev, len);
    *ok = held && spare && q->enqueue(held, q, &to_free) == NET_XMIT_SUCCESS;
    if (!*ok)
        return 0;
    unsigned long best = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds && spare; i++) {
            (void)q->enqueue(spare, q, &to_free);
            spare = q->dequeue(q);
        }
        best = min(best, ktest::tb() - t0);
    }
    *ok = spare && !to_free && qdisc_qlen_sum(q) == 1;
    kfree_skb(spare);
    kfree_skb_list(to_free);
    qdisc_reset(q);
    return ktest::per_op(best, rounds);
}

Qdisc *make(net_device *dev, const qdisc_kind_ops *ops)
{
    rtnl_lock();
    Qdisc *q = qdisc_create_dflt(&dev->_tx[0], ops, QDISC_HANDLE_ROOT, nullptr);
    rtnl_unlock();
    return q;
}

void drop(Qdisc *q)
{
    rtnl_lock();
    qdisc_put(q);
    rtnl_unlock();
}

// A driver that only keeps what it is given, so the loop's own cost shows.
skbuff *sunk[rounds];
unsigned int sunk_count;
int sink_xmit(skbuff *skb, net_device *)
{
    sunk[sunk_count++ % rounds] = skb;
    return NETDEV_TX_OK;
}

// A test classifier: one table of mark -> verdict and class id.
struct bench_rule {
    u32 mark;
    int verdict;
    u32 classid;
};
constexpr bench_rule bench_rules[] = {{1, TC_ACT_OK, 0x10001}, {7, TC_ACT_OK, 0x10007}};

int bench_cls_classify(skbuff *skb, const tcf_classifier *, tcf_classify_result *res)
{
    for (const bench_rule &r : bench_rules) {
        if (r.mark == skb->mark) {
            res->class_cookie = 0;
            res->classid = r.classid;
            return r.verdict;
        }
    }
    return -1;
}
int bench_cls_init(tcf_classifier *) { return 0; }
void bench_cls_destroy(tcf_classifier *, bool, netlink_ack_info *) {}
void *bench_cls_get(tcf_classifier *, u32) { return nullptr; }
int bench_cls_change(net_namespace *, skbuff *, tcf_classifier *, unsigned long, u32, const netlink_attribute **,
                     void **, bool, bool, netlink_ack_info *)
{
    return 0;
}
int bench_cls_del(tcf_classifier *, void *, bool *, bool, netlink_ack_info *) { return 0; }

constinit tcf_classifier_ops bench_cls_ops = {.kind = "ktbench",
                                              .classify = bench_cls_classify,
                                              .init = bench_cls_init,
                                              .destroy = bench_cls_destroy,
                                              .get = bench_cls_get,
                                              .change = bench_cls_change,
                                              .del = bench_cls_del};

} // namespace

KTEST(qdisc_bench, enqueue_dequeue_transmit_loop_classify_and_estimator)
{
    net_device *dev = bench_dev();
    KT_ASSERT(dev);

    // One 1,500-byte packet through each discipline on a backlogged flow.
    bool ok = false;
    Qdisc *fq = make(dev, &fq_codel_qdisc_ops);
    KT_ASSERT(fq);
    const unsigned long fq_pair = pair_cost(fq, dev, 1500, &ok);
    KT_EXPECT(ok);
    Qdisc *pf = make(dev, &pfifo_fast_ops);
    KT_ASSERT(pf);
    const unsigned long pf_pair = pair_cost(pf, dev, 1500, &ok);
    KT_EXPECT(ok);

    // The transmit loop: 64 packets queued on pfifo_fast, one run into the
    // sink. The sink's own calls, timed alone, come off the figure.
    static constexpr netdev_ops sink_ops = {.ndo_start_xmit = sink_xmit};
    const netdev_ops *saved = dev->dev_ops;
    static skbuff *pkts[rounds];
    for (unsigned i = 0; i < rounds; i++) {
        pkts[i] = packet(dev, 60);
        KT_ASSERT(pkts[i]);
    }
    dev->dev_ops = &sink_ops;
    const int saved_quota = qdisc_run_quota;
    qdisc_run_quota = 2 * rounds; // the run ends on an empty queue, not on the quota
    unsigned long loop = ~0ul, dequeues = ~0ul;
    bool all_sent = true;
    local_bh_disable();
    for (unsigned n = 0; n < batches; n++) {
        skbuff *to_free = nullptr;
        for (unsigned i = 0; i < rounds; i++)
            (void)pf->enqueue(pkts[i], pf, &to_free);
        sunk_count = 0;
        const unsigned long t0 = ktest::tb();
        if (qdisc_run_claim(pf)) {
            qdisc_run_batch(pf);
            qdisc_run_release(pf);
        }
        loop = min(loop, ktest::tb() - t0);
        all_sent = all_sent && sunk_count == rounds && !to_free && qdisc_qlen_sum(pf) == 0;
        if (!all_sent)
            break; // what was not sunk stays in the discipline, freed with it
        for (unsigned i = 0; i < rounds; i++)
            pkts[i] = sunk[i];
        // The discipline's share of the run: the same dequeues alone.
        for (unsigned i = 0; i < rounds; i++)
            (void)pf->enqueue(pkts[i], pf, &to_free);
        const unsigned long t1 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            pkts[i] = pf->dequeue(pf);
        dequeues = min(dequeues, ktest::tb() - t1);
        all_sent = all_sent && pkts[rounds - 1];
        if (!all_sent)
            break;
    }
    // Validation, one packet at a time as the loop's chains are short.
    unsigned long validation = ~0ul;
    for (unsigned n = 0; n < batches && all_sent; n++) {
        bool again = false;
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            (void)validate_xmit_skb_list(pkts[i], dev, &again);
        validation = min(validation, ktest::tb() - t0);
    }
    unsigned long driver = ~0ul;
    int (*volatile xmit)(skbuff *, net_device *) = sink_xmit;
    for (unsigned n = 0; n < batches; n++) {
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < rounds; i++)
            (void)xmit(pkts[i], dev);
        driver = min(driver, ktest::tb() - t0);
    }
    local_bh_enable();
    qdisc_run_quota = saved_quota;
    dev->dev_ops = saved;
    KT_EXPECT(all_sent);
    if (all_sent) {
        for (unsigned i = 0; i < rounds; i++)
            kfree_skb(pkts[i]);
    }
    const unsigned long loop_pkt = loop > driver ? ktest::per_op(loop - driver, rounds) : 0;

    // tcf_classify through one instance of the test kind.
    KT_ASSERT(register_tcf_proto_ops(&bench_cls_ops) == 0);
    tcf_block *block = nullptr;
    tcf_classifier *head = nullptr;
    rtnl_lock();
    int err = tcf_block_get(&block, &head, pf, nullptr);
    tcf_chain *chain = err ? nullptr : tcf_chain_get(block, 0, true);
    tcf_classifier *tp = nullptr;
    if (chain) {
        tp = tcf_proto_create("ktbench", cpu_to_be16(ETH_P_ALL), 0x00010000, chain, true, nullptr);
        if (IS_ERR(tp)) {
            tp = nullptr;
        } else {
            (void)tcf_chain_get(block, 0, false); // the instance's chain reference
            if (tcf_chain_tp_insert_unique(chain, tp, cpu_to_be16(ETH_P_ALL), 0x00010000, true) != tp)
                tp = nullptr;
        }
    }
    rtnl_unlock();
    KT_EXPECT(tp && head == tp);
    unsigned long classify = 0;
    if (tp && head) {
        skbuff *skb = packet(dev, 60);
        KT_ASSERT(skb);
        skb->mark = 7;
        tcf_classify_result res = {};
        KT_EXPECT_EQ(tcf_classify(skb, head, &res, false), TC_ACT_OK);
        KT_EXPECT_EQ(res.classid, 0x10007u);
        classify = ktest::smallest_per_op(batches, rounds, [&] { (void)tcf_classify(skb, head, &res, false); });
        kfree_skb(skb);
        rtnl_lock();
        tcf_proto_put(tp, true, nullptr);
        rtnl_unlock();
    }
    rtnl_lock();
    if (chain)
        tcf_chain_put(chain);
    if (block)
        tcf_block_put(block);
    rtnl_unlock();
    rcu_barrier();
    KT_EXPECT_EQ(unregister_tcf_proto_ops(&bench_cls_ops), 0);

    // One estimator tick over plain counters, as the timer runs it.
    static qdisc_basic_stats counters;
    static rate_estimator *est;
    struct {
        netlink_attribute nla;
        tc_estimator_params p;
    } __attribute__((aligned(4))) opt = {{(u16)(sizeof(netlink_attribute) + sizeof(tc_estimator_params)), 1}, {0, 2}};
    KT_ASSERT(gen_new_estimator(&counters, nullptr, &est, nullptr, nullptr, &opt.nla) == 0);
    unsigned long tick = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        counters.bytes += 1500, counters.packets++;
        irq_save_guard irq; // as in the timer's own context
        // The wheel detaches an expired timer before running it: the tick
        // re-arms a timer that is not pending.
        (void)del_timer(&est->timer);
        const unsigned long t0 = ktest::tb();
        rate_estimator_tick(&est->timer);
        tick = min(tick, ktest::tb() - t0);
    }
    gnet_stats_rate_est64 rate = {};
    KT_EXPECT(gen_estimator_read(&est, &rate));
    KT_EXPECT(rate.bps > 0);
    gen_kill_estimator(&est);
    rcu_barrier();
    tick = ktest::per_op(tick, 1);

    drop(fq);
    drop(pf);
    ktnet_unregister(dev);
    printk("bench: qdisc fq_codel enqueue+dequeue 1500 bytes existing flow %lu instructions, pfifo_fast %lu\n", fq_pair,
           pf_pair);
    printk("bench: qdisc transmit loop per packet in a 64-packet run, driver excluded %lu instructions "
           "(pfifo_fast dequeue in it %lu, validation %lu)\n",
           loop_pkt, ktest::per_op(dequeues, rounds), ktest::per_op(validation, rounds));
    printk("bench: qdisc tcf_classify through one ktcls instance %lu instructions, estimator tick %lu\n", classify,
           tick);
}
