// Netpoll through the eTSEC on the patched emulator, against the wire peer
// of tests/emu/etsec_bench_peer.py (tests/emu/test_etsec_bench.py boots it;
// it needs wall time, so the bench's counted boot leaves it out). Set-up
// opens eth0 itself; UDP frames to port 6666 leave with interrupts masked
// throughout and the ring is reclaimed by the poll path alone; bursts go
// out while the peer streams frames in; an IPv6 client; a frame parked in
// the retry queue while the queue is stopped. The peer checks and counts
// every frame; the case prints what it sent for the test to compare.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/irqflags.h>
#include <morvu/delay.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <net/netpoll.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_ipv6.h"
#include "../../drivers/net/ethernet/freescale/gianfar.h"

namespace {

constexpr u16 BENCH_TYPE = 0x88B6;
constexpr u32 MAGIC_STREAM_REQ = 0x42535251, MAGIC_STREAM = 0x42535431;
constexpr unsigned int MASKED = 600, BURSTS = 50, BURST = 8, STREAM = 1000;
const u8 PEER_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// The peer's stream: frames of the bench type, magic and sequence number.
struct stream_state {
    unsigned int got, out_of_order;
    u32 next;
};
stream_state stream;
ptype_handler stream_pt;

int stream_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    if (skb->len >= 8 && get_be32(skb->data) == MAGIC_STREAM) {
        if (get_be32(skb->data + 4) != stream.next)
            stream.out_of_order++;
        stream.next = get_be32(skb->data + 4) + 1;
        __atomic_add_fetch(&stream.got, 1, __ATOMIC_RELEASE);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Asks the peer for count frames, one every interval microseconds.
bool request_stream(net_device *dev, u32 count, u32 interval)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 32);
    u8 *f = static_cast<u8 *>(skb_put(skb, 60));
    memset(f, 0, 60);
    memcpy(f, PEER_MAC, ETH_ALEN);
    memcpy(f + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    f[12] = BENCH_TYPE >> 8;
    f[13] = BENCH_TYPE & 0xff;
    put_be32(f + ETH_HLEN, MAGIC_STREAM_REQ);
    put_be32(f + ETH_HLEN + 4, count);
    put_be32(f + ETH_HLEN + 8, interval);
    skb_reset_mac_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(BENCH_TYPE);
    return dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
}

// One datagram "netpoll NNNNN"; the sequence number tells the peer the order.
void send_numbered(netpoll *np, unsigned int seq)
{
    char msg[16];
    const int n = snprintf(msg, sizeof msg, "netpoll %05u", seq);
    netpoll_send_udp(np, msg, n);
}

void client(netpoll *np, const char *name, bool v6)
{
    *np = {};
    np->name = name;
    (void)strscpy(np->dev_name, "eth0", sizeof np->dev_name);
    np->local_port = 6665;
    np->remote_port = 6666;
    memcpy(np->remote_mac, PEER_MAC, ETH_ALEN);
    np->ipv6 = v6;
    if (v6) {
        const u8 local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        memcpy(np->local_ip.in6, local, 16);
        memcpy(np->remote_ip.in6, local, 16);
        np->remote_ip.in6[15] = 2;
    } else {
        np->local_ip.ip = cpu_to_be32(0xc0000201);
        np->remote_ip.ip = cpu_to_be32(0xc0000202);
    }
}

} // namespace

KTEST_MANUAL(netpoll_wire, frames_through_eth0)
{
    ktest::ipv6_quiet quiet; // nothing but this case's frames on the queue
    net_device *dev = dev_get_by_name(&init_net, "eth0");
    KT_ASSERT(dev != nullptr);
    KT_EXPECT(dev->dev_ops && dev->dev_ops->ndo_start_xmit == gfar_start_xmit);
    if (!dev->dev_ops || dev->dev_ops->ndo_start_xmit != gfar_start_xmit) {
        dev_put(dev);
        return;
    }
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    etsec_tx_queue *txq = priv->gfargrp[0].tx_queue;
    rtnl_lock();
    if (netif_running(dev))
        dev_close(dev);
    rtnl_unlock();

    // Set-up opens eth0 and waits, for its carrier comes at once.
    static netpoll np, np6;
    client(&np, "ktest-wire", false);
    KT_ASSERT_EQ(netpoll_setup(&np), 0);
    KT_EXPECT(netif_running(dev) && netif_carrier_ok(dev));
    // The queue discipline comes with the link watch after the carrier.
    msleep(1100);

    // Interrupts masked throughout: the ring fills and only the poll path
    // gives descriptors back.
    const u32 size = txq->tx_ring_size;
    const u32 packets = txq->tx_packets;
    u32 least = size;
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned int i = 0; i < MASKED; i++) {
        send_numbered(&np, i);
        if (txq->num_txbdfree < least)
            least = txq->num_txbdfree;
    }
    netpoll_poll_dev(dev);
    const u32 free_after = txq->num_txbdfree;
    local_irq_restore(flags);
    KT_EXPECT_EQ(txq->tx_packets - packets, MASKED);
    KT_EXPECT(least < size);
    KT_EXPECT_EQ(free_after, size);
    printk("netpoll_wire: %u frames with interrupts masked, %u of %u descriptors free at the least\n", MASKED, least,
           size);

    // Bursts of eight, masked, while the peer streams frames in.
    stream = {};
    stream_pt = {};
    stream_pt.type = cpu_to_be16(BENCH_TYPE);
    stream_pt.dev = dev;
    stream_pt.func = stream_rx;
    dev_add_pack(&stream_pt);
    KT_EXPECT(request_stream(dev, STREAM, 2000));
    unsigned int seq = MASKED;
    for (unsigned int b = 0; b < BURSTS; b++) {
        local_irq_save(flags);
        for (unsigned int k = 0; k < BURST; k++)
            send_numbered(&np, seq++);
        local_irq_restore(flags);
        msleep(20);
    }
    for (int i = 0; i < 500 && __atomic_load_n(&stream.got, __ATOMIC_ACQUIRE) < STREAM; i++)
        msleep(10);
    dev_remove_pack(&stream_pt);
    auto *npinfo = static_cast<netpoll_dev_info *>(dev->npinfo);
    KT_EXPECT_EQ(stream.got, STREAM);
    KT_EXPECT_EQ(stream.out_of_order, 0u);
    KT_EXPECT(npinfo && skb_queue_len(&npinfo->txq) == 0);
    printk("netpoll_wire: %u frames in bursts of %u while %u of %u streamed in\n", seq - MASKED, BURST, stream.got,
           STREAM);

    // An IPv6 client on the same device.
    client(&np6, "ktest-wire6", true);
    KT_EXPECT_EQ(netpoll_setup(&np6), 0);
    local_irq_save(flags);
    for (unsigned int k = 0; k < 8; k++)
        send_numbered(&np6, 7000 + k);
    local_irq_restore(flags);

    // A stopped queue: the frame waits in the retry queue, which the work
    // item empties once the queue runs again.
    netdev_queue *nq = netdev_get_tx_queue(dev, 0);
    netif_tx_stop_queue(nq);
    local_irq_save(flags);
    send_numbered(&np, 9000);
    local_irq_restore(flags);
    const u32 parked = skb_queue_len(&npinfo->txq);
    msleep(300);
    const u32 still = skb_queue_len(&npinfo->txq);
    netif_tx_wake_queue(nq);
    for (int i = 0; i < 100 && skb_queue_len(&npinfo->txq); i++)
        msleep(10);
    KT_EXPECT_EQ(parked, 1u);
    KT_EXPECT_EQ(still, 1u);
    KT_EXPECT_EQ(skb_queue_len(&npinfo->txq), 0u);
    msleep(50);
    printk("netpoll_wire: sent %u over IPv4, 8 over IPv6, 1 parked\n", seq);

    netpoll_cleanup(&np6);
    netpoll_cleanup(&np);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}
