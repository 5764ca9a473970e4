// The loopback device of the running kernel: "lo" is index 1 of the
// initial and of a new name space, a frame it sends comes back through the
// receive softirq and is counted once each way, a refused hand-off is not
// counted, and the blackhole device frees everything it gets with its
// message held to the networking rate limit. The last case prints the
// transmit-to-hand-off figure.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/net_utils.h>
#include <morvu/ratelimit.h>
#include <morvu/jiffies.h>
#include <morvu/hardirq.h>
#include <morvu/cred.h>
#include <morvu/delay.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <morvu/nsproxy.h>
#include <net/loopback.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

// The cases work on the live devices: lo_frame builds an Ethernet frame addressed to lo itself, a
// temporary packet handler for this type records what returns, and lo_run_softirqs gives the
// receive side time to run. Some cases call the driver's transmit slot directly to see its result
// without the queueing path. Borrowed state, such as lo being up or the rate-limit record, is put
// back at the end of a case.
constexpr u16 TEST_PROTO = 0x88B5; // local experimental type

struct lo_seen {
    ptype_handler pt;
    int count;
    u8 pkttype;
    unsigned int len;
};

// The handler is embedded in lo_seen, so container_of finds the record without a global. The
// handler owns the packet and has to free it.
int lo_seen_rx(skbuff *skb, net_device *, ptype_handler *pt, net_device *)
{
    lo_seen *h = container_of(pt, lo_seen, pt);
    h->count++;
    h->pkttype = skb->pkttype;
    h->len = skb->len;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Returns a packet with its link header built, or null with nothing left allocated. The 64
// reserved bytes give eth_header room to put its 14 bytes in front of the payload.
skbuff *lo_frame(net_device *lo, unsigned int payload)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    memset(skb_put(skb, payload), 0x3c, payload);
    skb->dev = lo;
    skb->protocol = cpu_to_be16(TEST_PROTO);
    // The null source address makes eth_header use the device's own, so source and destination are
    // both lo's.
    if (eth_header(skb, lo, TEST_PROTO, lo->dev_addr, nullptr, payload) != ETH_HLEN) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_set_network_header(skb, ETH_HLEN);
    return skb;
}

// Enabling bottom halves again runs pending softirqs. If the condition does not hold yet, it is
// polled for about a second (100 sleeps of 10 ms), and the final answer is returned.
template <typename Done> bool lo_run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

// Opens lo for a case; true when the case opened it and must close it.
bool lo_up(net_device *lo)
{
    if (lo->flags & IFF_UP)
        return false;
    rtnl_lock();
    const int err = dev_open(lo, nullptr);
    rtnl_unlock();
    return !err;
}

void lo_restore(net_device *lo, bool opened)
{
    if (!opened)
        return;
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
}

// Shared by the cases that install count_free as destructor; they set it to zero before sending.
int freed_count;
void count_free(skbuff *) { freed_count++; }

} // namespace

KTEST(loopback, lo_is_the_first_device_with_its_settings)
{
    net_device *lo = init_net.loopback_dev;
    KT_ASSERT(lo);
    KT_EXPECT(__dev_get_by_index(&init_net, 1) == lo);
    KT_EXPECT_STREQ(lo->name, "lo");
    KT_EXPECT_EQ(lo->mtu, 65536u);
    KT_EXPECT_EQ(lo->type, 772);
    KT_EXPECT_EQ(lo->addr_len, 6);
    KT_EXPECT_EQ(lo->hard_header_len, 14);
    KT_EXPECT(lo->flags & IFF_LOOPBACK);
    KT_EXPECT(lo->features & NETIF_F_LOOPBACK);
    KT_EXPECT(lo->features & NETIF_F_NETNS_LOCAL);
    // With either flag set, the transmit path could drop the packet's route entry, which must stay
    // attached on its way back through lo.
    KT_EXPECT_EQ(lo->priv_flags & (IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM), 0u);
    KT_EXPECT_EQ(lo->priv_flags & (IFF_NO_QUEUE | IFF_LIVE_ADDR_CHANGE), IFF_NO_QUEUE | IFF_LIVE_ADDR_CHANGE);
    KT_EXPECT_EQ(lo->name_assign_type, NET_NAME_PREDICTABLE);
}

KTEST(loopback, a_sent_frame_comes_back_and_is_counted_once_each_way)
{
    net_device *lo = init_net.loopback_dev;
    KT_ASSERT(lo);
    const bool opened = lo_up(lo);
    // lo_up returns false both for a device already up and for a failed open, so the flag itself
    // is checked.
    KT_ASSERT(lo->flags & IFF_UP);
    lo_seen rx = {};
    rx.pt.type = cpu_to_be16(TEST_PROTO);
    rx.pt.dev = lo;
    rx.pt.func = lo_seen_rx;
    dev_add_pack(&rx.pt);
    rtnl_link_stats64 before, after;
    // lo may have carried traffic before, so the sent frame is measured as a difference.
    dev_get_stats(lo, &before);

    skbuff *skb = lo_frame(lo, 100);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    KT_EXPECT(lo_run_softirqs([&] { return rx.count > 0; }));
    KT_EXPECT_EQ(rx.count, 1);
    KT_EXPECT_EQ(rx.pkttype, PACKET_HOST);
    KT_EXPECT_EQ(rx.len, 100u);

    dev_get_stats(lo, &after);
    KT_EXPECT_EQ(after.tx_packets - before.tx_packets, 1ull);
    KT_EXPECT_EQ(after.tx_bytes - before.tx_bytes, 100ull); // the length behind the link header
    KT_EXPECT_EQ(after.rx_packets, after.tx_packets);
    KT_EXPECT_EQ(after.rx_bytes, after.tx_bytes);
    u64 packets, bytes;
    dev_lstats_read(lo, &packets, &bytes);
    KT_EXPECT_EQ(packets, after.tx_packets);
    KT_EXPECT_EQ(bytes, after.tx_bytes);
    // rx lives on this stack frame and must be off the handler list before the function returns.
    dev_remove_pack(&rx.pt);
    lo_restore(lo, opened);
}

KTEST(loopback, a_refused_hand_off_is_not_counted)
{
    net_device *lo = init_net.loopback_dev;
    KT_ASSERT(lo);
    // Closed, the receive side refuses the frame; the transmit slot is
    // called directly, as the transmit path would not.
    const bool was_up = lo->flags & IFF_UP;
    if (was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
    u64 p0, b0, p1, b1;
    dev_lstats_read(lo, &p0, &b0);
    const int dropped = atomic_read(&lo->rx_dropped);
    skbuff *skb = lo_frame(lo, 60);
    KT_ASSERT(skb);
    freed_count = 0;
    skb->destructor = count_free;
    // The result is still OK, because the driver has consumed the packet; a busy result would
    // leave it with the caller.
    KT_EXPECT_EQ(lo->dev_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
    dev_lstats_read(lo, &p1, &b1);
    KT_EXPECT_EQ(p1, p0);
    KT_EXPECT_EQ(b1, b0);
    // The refused frame shows up here and not in the packet and byte counters.
    KT_EXPECT_EQ(atomic_read(&lo->rx_dropped), dropped + 1);
    // The sender's destructor ran once, when the packet was detached.
    KT_EXPECT_EQ(freed_count, 1);
    if (was_up) {
        rtnl_lock();
        KT_EXPECT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    }
}

KTEST(loopback, blackhole_frees_everything_and_its_message_is_rate_limited)
{
    net_device *bh = blackhole_netdev;
    KT_ASSERT(bh);
    KT_EXPECT_STREQ(bh->name, "blackhole_dev");
    KT_EXPECT_EQ(bh->mtu, 68u);
    KT_EXPECT_EQ(bh->flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK), IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
    // The device is marked up without having been registered, which is why the lookup by name
    // finds nothing.
    KT_EXPECT_EQ(bh->reg_state, NETREG_UNINITIALIZED);
    KT_EXPECT(dev_net(bh) == &init_net);
    KT_EXPECT(__dev_get_by_name(&init_net, "blackhole_dev") == nullptr);

    const ratelimit_record saved = net_ratelimit_state;
    // A window starting now with empty counters makes the result independent of messages printed
    // earlier.
    net_ratelimit_state.begin = jiffies;
    net_ratelimit_state.printed = 0;
    net_ratelimit_state.missed = 0;
    // Has to exceed the burst to show any suppression: with a burst of 10, 10 messages are printed
    // and 15 are missed.
    constexpr int N = 25;
    freed_count = 0;
    for (int i = 0; i < N; i++) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(skb);
        skb->destructor = count_free;
        KT_EXPECT_EQ(bh->dev_ops->ndo_start_xmit(skb, bh), NETDEV_TX_OK);
    }
    // Copied out first, since restoring the record overwrites both counters.
    const int printed = net_ratelimit_state.printed, missed = net_ratelimit_state.missed;
    net_ratelimit_state.begin = saved.begin;
    net_ratelimit_state.printed = saved.printed;
    net_ratelimit_state.missed = saved.missed;
    KT_EXPECT_EQ(freed_count, N);
    KT_EXPECT_EQ(printed, net_ratelimit_state.burst);
    KT_EXPECT_EQ(missed, N - net_ratelimit_state.burst);
}

KTEST(loopback, a_new_name_space_gets_its_own_lo_and_a_second_one_is_refused)
{
    net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    // Failure comes back as an error pointer, so a null test would not catch it.
    KT_ASSERT(!IS_ERR(ns));
    net_device *lo = ns->loopback_dev;
    KT_EXPECT(lo && lo != init_net.loopback_dev);
    if (lo) {
        KT_EXPECT_EQ(lo->ifindex, 1);
        KT_EXPECT_STREQ(lo->name, "lo");
        KT_EXPECT(dev_net(lo) == ns);
        KT_EXPECT(__dev_get_by_index(ns, 1) == lo);
    }
    // Outside the initial name space a failure is an error, not a panic.
    KT_EXPECT_EQ(lo_ns_create(ns), -EEXIST);
    // The refused second creation must leave the first device in place.
    KT_EXPECT(ns->loopback_dev == lo);
    // Drops the reference obtained from the copy.
    put_net(ns);
}

KTEST(loopback, bench_transmit_to_receive_hand_off)
{
    net_device *lo = init_net.loopback_dev;
    KT_ASSERT(lo);
    const bool opened = lo_up(lo);
    // Starts at the largest value so that the first run replaces it; the smallest of 16 runs is
    // kept as the least disturbed.
    unsigned long best = ~0ul;
    for (int i = 0; i < 16; i++) {
        skbuff *skb = lo_frame(lo, 46);
        KT_ASSERT(skb);
        // With bottom halves off, the receive softirq cannot run inside the timed span, so only
        // the hand-off is measured.
        local_bh_disable();
        const unsigned long t = ktest::tb();
        KT_EXPECT_EQ(lo->dev_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
        const unsigned long d = ktest::tb() - t;
        local_bh_enable();
        if (d < best)
            best = d;
    }
    // Frames nobody claims: the softirq drops them.
    lo_run_softirqs([] { return softnet.input_pkt_queue.qlen == 0; });
    printk("bench: loopback: lo transmit to receive hand-off %lu instructions\n", ktest::per_op(best, 1));
    lo_restore(lo, opened);
}
