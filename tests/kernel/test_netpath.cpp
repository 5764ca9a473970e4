// The packet path on the machine, over the crossed ktnet pair: a frame sent
// on one end is seen by the sender's tap as outgoing and delivered on the
// other end through the backlog and the receive softirq; a NAPI context is
// polled by the real softirq or, on a threaded device, by its thread; the
// bench cases print the transmit and idle-softirq figures.
#include <morvu/ktest.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/timer.h>
#include "ktest_assert.h"
#include "ktest_ipv6.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr u16 TEST_PROTO = 0x88B5; // local experimental type

struct seen_handler {
    ptype_handler pt;
    int count;
    u8 pkttype;
    unsigned int len;
};

int seen_rx(skbuff *skb, net_device *, ptype_handler *pt, net_device *)
{
    seen_handler *h = container_of(pt, seen_handler, pt);
    h->count++;
    h->pkttype = skb->pkttype;
    h->len = skb->len;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

bool open_pair(net_device **a, net_device **b)
{
    if (!ktnet_pair(a, b))
        return false;
    rtnl_lock();
    int e1 = dev_open(*a, nullptr), e2 = dev_open(*b, nullptr);
    rtnl_unlock();
    return !e1 && !e2;
}

skbuff *test_frame(net_device *from, net_device *to, unsigned int payload)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    memset(skb_put(skb, payload), 0x5a, payload);
    skb->dev = from;
    skb->protocol = cpu_to_be16(TEST_PROTO);
    if (eth_header(skb, from, TEST_PROTO, to->dev_addr, nullptr, payload) != ETH_HLEN) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_set_network_header(skb, ETH_HLEN);
    return skb;
}

// Pending softirqs run here, or in ksoftirqd when it is already busy: the
// case then waits for it, up to a second.
template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

} // namespace

KTEST(netpath, frame_crosses_the_pair_and_the_sender_tap_sees_it_outgoing)
{
    net_device *a, *b;
    ktest::ipv6_quiet quiet; // the pair's own probes and reports would join the counts
    KT_ASSERT(open_pair(&a, &b));
    seen_handler rx = {}, tap = {};
    rx.pt.type = cpu_to_be16(TEST_PROTO);
    rx.pt.dev = b;
    rx.pt.func = seen_rx;
    tap.pt.type = cpu_to_be16(ETH_P_ALL);
    tap.pt.dev = a;
    tap.pt.func = seen_rx;
    dev_add_pack(&rx.pt);
    dev_add_pack(&tap.pt);
    const u32 processed = softnet.processed;
    skbuff *skb = test_frame(a, b, 50);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    KT_EXPECT(run_softirqs([&] { return rx.count > 0; }));
    KT_EXPECT_EQ(tap.count, 1);
    KT_EXPECT_EQ(tap.pkttype, PACKET_OUTGOING);
    KT_EXPECT_EQ(rx.count, 1);
    KT_EXPECT_EQ(rx.pkttype, PACKET_HOST);
    KT_EXPECT_EQ(rx.len, 50u);
    KT_EXPECT(softnet.processed - processed >= 1);
    KT_EXPECT(list_empty(&softnet.poll_list));
    dev_remove_pack(&rx.pt);
    dev_remove_pack(&tap.pt);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(netpath, unclaimed_frame_counts_as_a_receive_drop)
{
    net_device *a, *b;
    ktest::ipv6_quiet quiet; // the pair's own probes and reports would join the counts
    KT_ASSERT(open_pair(&a, &b));
    const int before = atomic_read(&b->rx_dropped);
    skbuff *skb = test_frame(a, b, 46);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    KT_EXPECT(run_softirqs([&] { return atomic_read(&b->rx_dropped) > before; }));
    KT_EXPECT_EQ(atomic_read(&b->rx_dropped), before + 1);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

namespace {
int napi_polls, napi_delivered;
task_struct *napi_poller; // who ran the last poll
int kt_poll(napi_context *n, int budget)
{
    napi_polls++;
    napi_poller = get_current();
    int done = 0;
    while (done < budget && done < 3) {
        skbuff *skb = alloc_skb(128, GFP_ATOMIC);
        if (!skb)
            break;
        skb_put_zero(skb, 60);
        memcpy(skb->data, n->dev->dev_addr, 6);
        skb->data[12] = TEST_PROTO >> 8;
        skb->data[13] = TEST_PROTO & 0xff;
        skb->protocol = eth_type_trans(skb, n->dev);
        napi_delivered += netif_receive_skb(skb) == NET_RX_SUCCESS;
        done++;
    }
    napi_complete_done(n, done);
    return done;
}
} // namespace

KTEST(netpath, napi_context_is_polled_by_the_receive_softirq)
{
    net_device *a, *b;
    ktest::ipv6_quiet quiet; // the pair's own probes and reports would join the counts
    KT_ASSERT(open_pair(&a, &b));
    seen_handler rx = {};
    rx.pt.type = cpu_to_be16(TEST_PROTO);
    rx.pt.func = seen_rx;
    dev_add_pack(&rx.pt);
    static napi_context n;
    n = {};
    netif_napi_add(b, &n, kt_poll, NAPI_POLL_WEIGHT);
    KT_EXPECT(dev_get_by_napi_id(n.napi_id) == b);
    napi_enable(&n);
    napi_polls = napi_delivered = 0;
    local_bh_disable();
    KT_EXPECT(napi_schedule(&n));
    KT_EXPECT(!napi_schedule_prep(&n) && (n.state & NAPIF(MISSED)));
    local_bh_enable();
    KT_EXPECT(run_softirqs([] { return napi_polls >= 2; }));
    KT_EXPECT_EQ(napi_polls, 2); // the missed request polls once more
    KT_EXPECT_EQ(napi_delivered, 6);
    KT_EXPECT_EQ(rx.count, 6);
    KT_EXPECT_EQ(n.state & (NAPIF(SCHED) | NAPIF(MISSED)), 0ul);
    napi_disable(&n);
    netif_napi_del(&n);
    dev_remove_pack(&rx.pt);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(netpath, threaded_device_is_polled_by_its_own_thread_until_switched_back)
{
    net_device *a, *b;
    ktest::ipv6_quiet quiet; // the pair's own probes and reports would join the counts
    KT_ASSERT(open_pair(&a, &b));
    seen_handler rx = {};
    rx.pt.type = cpu_to_be16(TEST_PROTO);
    rx.pt.func = seen_rx;
    dev_add_pack(&rx.pt);
    static napi_context n;
    n = {};
    netif_napi_add(b, &n, kt_poll, NAPI_POLL_WEIGHT);
    napi_enable(&n);
    rtnl_lock();
    KT_EXPECT_EQ(dev_threaded_set(b, true), 0);
    rtnl_unlock();
    KT_ASSERT(n.thread);
    char want[16 + 16];
    snprintf(want, sizeof want, "napi/%s-%u", b->name, n.napi_id);
    KT_EXPECT(strncmp(n.thread->comm, want, sizeof n.thread->comm - 1) == 0);
    napi_polls = napi_delivered = 0;
    napi_poller = nullptr;
    KT_EXPECT(napi_schedule(&n));
    KT_EXPECT(run_softirqs([] { return napi_polls >= 1; }));
    KT_EXPECT(napi_poller == n.thread);
    KT_EXPECT_EQ(rx.count, 3);
    KT_EXPECT(list_empty(&n.poll_list));
    // Back in the softirq; the thread stays until the context goes.
    rtnl_lock();
    KT_EXPECT_EQ(dev_threaded_set(b, false), 0);
    rtnl_unlock();
    KT_EXPECT(napi_schedule(&n));
    KT_EXPECT(run_softirqs([] { return napi_polls >= 2; }));
    KT_EXPECT(napi_poller != n.thread);
    KT_EXPECT_EQ(rx.count, 6);
    napi_disable(&n);
    netif_napi_del(&n);
    KT_EXPECT(n.thread == nullptr);
    dev_remove_pack(&rx.pt);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(netpath, bench_queue_less_transmit)
{
    net_device *a, *b;
    ktest::ipv6_quiet quiet; // the pair's own probes and reports would join the counts
    KT_ASSERT(open_pair(&a, &b));
    // The far end is down, so its driver slot frees the frame at once.
    rtnl_lock();
    dev_close(b);
    rtnl_unlock();
    unsigned long best = ~0ul;
    for (int i = 0; i < 16; i++) {
        skbuff *skb = test_frame(a, b, 46);
        KT_ASSERT(skb);
        const unsigned long t = ktest::tb();
        KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
        const unsigned long d = ktest::tb() - t;
        if (d < best)
            best = d;
    }
    // The figure includes the far driver slot freeing the frame.
    printk("bench: netpath: dev_queue_xmit queue-less %lu instructions\n", ktest::per_op(best, 1));
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(netpath, bench_idle_net_rx_softirq)
{
    unsigned long best = ~0ul;
    for (int i = 0; i < 16; i++) {
        local_bh_disable();
        // Something scheduled meanwhile would be polled: not idle.
        const bool idle = list_empty(&softnet.poll_list);
        const unsigned long t = ktest::tb();
        net_rx_softirq(nullptr);
        const unsigned long d = ktest::tb() - t;
        local_bh_enable();
        if (idle && d < best)
            best = d;
    }
    KT_ASSERT(best != ~0ul);
    printk("bench: netpath: NET_RX softirq with nothing to do %lu instructions\n", ktest::per_op(best, 1));
}
