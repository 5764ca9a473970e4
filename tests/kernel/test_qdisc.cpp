// Queueing disciplines in the running kernel on the ktnet pair: the
// default qdisc a device gets when it comes up, frames passing through it
// to the driver, a stopped queue holding frames until its wake-up, a busy
// driver getting its frames again in order, the transmit watchdog on a
// queue that stays stopped, and mq on a multi-queue device.
#include <morvu/ktest.h>
#include "ktest_threads.h"
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <morvu/delay.h>
#include <net/dev_path.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv6.h"

namespace {

skbuff *frame(net_device *dev)
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8 *p = static_cast<u8 *>(skb_put(skb, 60));
    memset(p, 0, 60);
    memset(p, 0xff, 6);
    p[12] = 0x88, p[13] = 0xb5; // local experimental type: the peer drops it
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x88b5);
    return skb;
}

bool up(net_device *dev)
{
    rtnl_lock();
    const int err = dev_open(dev, nullptr);
    rtnl_unlock();
    return !err;
}

} // namespace

KTEST(qdisc_sched, a_device_that_comes_up_sends_through_fq_codel)
{
    ktest::ipv6_quiet quiet; // only the case's own frames are counted
    char name[16];
    qdisc_default_get(name, sizeof(name));
    KT_EXPECT_STREQ(name, "fq_codel");
    net_device *a, *b;
    KT_ASSERT(ktnet_pair(&a, &b));
    KT_ASSERT(up(a));
    Qdisc *q = a->root_qdisc;
    KT_EXPECT_STREQ(q->ops->id, "fq_codel");
    KT_EXPECT_EQ(q->handle, 0u);
    KT_EXPECT_EQ(q->flags & (QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT), QDISC_F_ONE_TXQUEUE | QDISC_F_NO_PARENT);
    KT_EXPECT(a->_tx[0].qdisc_current == q);
    const int before = ktnet_of(a)->xmits;
    for (int i = 0; i < 10; i++)
        KT_EXPECT_EQ(dev_queue_xmit(frame(a)), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(ktnet_of(a)->xmits - before, 10);
    KT_EXPECT_EQ(q->basic_stats.packets, 10u);
    KT_EXPECT_EQ(q->basic_stats.bytes, 600u);

    // A stopped queue holds frames in the qdisc; the wake-up sends them.
    netif_tx_stop_queue(&a->_tx[0]);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(dev_queue_xmit(frame(a)), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(q->queue.qlen, 3u);
    KT_EXPECT_EQ(ktnet_of(a)->xmits - before, 10);
    local_bh_disable();
    netif_tx_wake_queue(&a->_tx[0]);
    local_bh_enable(); // runs NET_TX, or leaves it to ksoftirqd when softirqs were deferred
    for (int i = 0; i < 100 && q->queue.qlen; i++)
        ktest::wait_step();
    KT_EXPECT_EQ(q->queue.qlen, 0u);
    KT_EXPECT_EQ(ktnet_of(a)->xmits - before, 13);

    rtnl_lock();
    dev_close(a);
    rtnl_unlock();
    KT_EXPECT(a->_tx[0].qdisc_current == &noop_qdisc);
    KT_EXPECT(a->_tx[0].qdisc_sleeping == q); // kept while down
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(qdisc_sched, a_four_queue_device_with_two_active_gets_mq)
{
    ktest::ipv6_quiet quiet; // only the case's own frames are counted
    net_device *dev = ktnet_alloc(4, 1);
    KT_ASSERT(dev != nullptr);
    dev->real_num_tx_queues = 2;
    KT_ASSERT_EQ(register_netdev(dev), 0);
    KT_ASSERT(up(dev));
    KT_EXPECT_STREQ(dev->root_qdisc->ops->id, "mq");
    for (unsigned int i = 0; i < 4; i++) {
        Qdisc *child = dev->_tx[i].qdisc_sleeping;
        KT_EXPECT_STREQ(child->ops->id, i < 2 ? "fq_codel" : "pfifo_fast");
        KT_EXPECT_EQ(TC_H_MIN(child->parent), i + 1);
        KT_EXPECT(dev->_tx[i].qdisc_current == child);
    }
    KT_EXPECT_EQ(dev_queue_xmit(frame(dev)), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(ktnet_of(dev)->xmits, 1);
    ktnet_unregister(dev);
}

KTEST(qdisc_sched, a_busy_driver_gets_the_frame_again_before_the_rest)
{
    ktest::ipv6_quiet quiet; // only the case's own frames are counted
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev != nullptr);
    KT_ASSERT_EQ(register_netdev(dev), 0);
    KT_ASSERT(up(dev));
    Qdisc *q = dev->root_qdisc;
    ktnet_priv *p = ktnet_of(dev);
    // Queued behind a stopped queue, so that one run meets all three.
    netif_tx_stop_queue(&dev->_tx[0]);
    for (u32 i = 1; i <= 3; i++) {
        skbuff *skb = frame(dev);
        KT_ASSERT(skb);
        skb->mark = i;
        KT_EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    }
    KT_EXPECT_EQ(p->xmits, 0);
    p->busy = 1;
    local_bh_disable();
    netif_tx_wake_queue(&dev->_tx[0]);
    local_bh_enable();
    for (int i = 0; i < 100 && p->xmits < 3; i++)
        ktest::wait_step();
    KT_EXPECT_EQ(p->busy, 0);
    KT_EXPECT_EQ(p->xmits, 3);
    for (u32 i = 0; i < 3; i++)
        KT_EXPECT_EQ(p->marks[i], i + 1);
    // Every frame of the refused bulk chain counts once; how many the
    // chain held is the bulk dequeue's choice.
    const u32 requeues = q->cpu_queue_stats ? q->cpu_queue_stats->requeues : q->queue_stats.requeues;
    KT_EXPECT(requeues >= 1u && requeues <= 3u);
    KT_EXPECT_EQ(qdisc_qlen_sum(q), 0u);
    ktnet_unregister(dev);
}

KTEST(qdisc_sched, a_queue_that_stays_stopped_is_reported_to_the_driver)
{
    ktest::ipv6_quiet quiet;
    net_device *dev = ktnet_alloc_watchdog(HZ / 20);
    KT_ASSERT(dev != nullptr);
    KT_ASSERT_EQ(register_netdev(dev), 0);
    KT_ASSERT(up(dev));
    ktnet_priv *p = ktnet_of(dev);
    // Awake, the queue is never reported however long it runs.
    msleep(1500);
    KT_EXPECT_EQ(p->tx_timeouts, 0);
    netif_tx_stop_queue(&dev->_tx[0]);
    KT_EXPECT_EQ(dev_queue_xmit(frame(dev)), NET_XMIT_SUCCESS);
    for (int i = 0; i < 60 && !p->tx_timeouts; i++)
        msleep(50);
    KT_EXPECT(p->tx_timeouts >= 1);
    KT_EXPECT(dev->_tx[0].tx_timeout_count >= 1u);
    KT_EXPECT_EQ(p->xmits, 0);
    // Woken, the frame goes out and the reports stop.
    local_bh_disable();
    netif_tx_wake_queue(&dev->_tx[0]);
    local_bh_enable();
    for (int i = 0; i < 100 && !p->xmits; i++)
        ktest::wait_step();
    KT_EXPECT_EQ(p->xmits, 1);
    const int seen = p->tx_timeouts;
    msleep(1500);
    KT_EXPECT_EQ(p->tx_timeouts, seen);
    ktnet_unregister(dev);
}

namespace {
int held_freed;
void count_free(skbuff *) { held_freed++; }
} // namespace

// Frames held by a stopped queue when the device goes: the root's reset at
// the deactivation frees each once, and its destruction after finds it
// empty.
KTEST(qdisc_sched, frames_held_when_the_device_goes_are_freed_once)
{
    ktest::ipv6_quiet quiet;
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev != nullptr);
    KT_ASSERT_EQ(register_netdev(dev), 0);
    KT_ASSERT(up(dev));
    ktnet_priv *p = ktnet_of(dev);
    netif_tx_stop_queue(&dev->_tx[0]);
    held_freed = 0;
    for (int i = 0; i < 5; i++) {
        skbuff *skb = frame(dev);
        KT_ASSERT(skb != nullptr);
        skb->destructor = count_free;
        KT_EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    }
    KT_EXPECT_EQ(dev->root_qdisc->queue.qlen, 5u);
    KT_EXPECT_EQ(held_freed, 0);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(held_freed, 5);
    KT_EXPECT_EQ(dev->root_qdisc->queue.qlen, 0u);
    KT_EXPECT_EQ(p->xmits, 0);
    ktnet_unregister(dev);
    rcu_barrier();
    KT_EXPECT_EQ(held_freed, 5);
}
