// Instruction counts of the eTSEC data path on the patched emulator, with
// a peer on the wire (tools/bench.py and tests/emu/test_etsec_bench.py
// boot it). Receive: the peer sends a burst of 60-byte frames (64 with the
// check sequence) while the receive poll is held off, so the whole burst
// waits in the ring; then the receive interrupt is handled as the
// interrupt entry would, and the poll that follows takes the batch to a
// protocol handler that stamps each frame and holds it; its bytes are
// checked and it is freed after the timed stretch. Transmit: dev_queue_xmit
// and the driver's start-xmit alone, each followed by the transmit
// interrupt and the completion poll, then batches of 16 completed by one
// interrupt; the emulator sends each frame during the descriptor write,
// and the peer counts what arrived intact. Netpoll: a client on eth0 sends
// 64-byte UDP frames with interrupts masked, each timed to its descriptor
// write with the stages apart, and one poll reclaims sixteen of them; the
// peer checks and counts these too.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <net/ethernet.h>
#include <morvu/skbuff.h>
#include <morvu/irq.h>
#include <morvu/hardirq.h>
#include <morvu/mm.h>
#include <morvu/delay.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <net/dev_path.h>
#include <net/gro.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/netpoll.h>
#include <morvu/checksum.h>
#include <morvu/sprintf.h>
#include <morvu/byteorder.h>
#include "ktest_assert.h"
#include "ktest_ipv6.h"
#include "ktest_threads.h"
#include "../../drivers/net/ethernet/freescale/gianfar.h"

namespace {

constexpr u16 BENCH_TYPE = 0x88B6;
constexpr unsigned int BATCH = 64;
constexpr unsigned int BATCHES = 6;
constexpr unsigned int TX_ROUNDS = 16;
constexpr unsigned int TX_BATCH = 16, TX_BATCHES = 4;
constexpr unsigned int SYNTH_ROUNDS = 8;
constexpr unsigned int FRAME = 60;
const u8 PEER_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
// Request: magic, frame count, first sequence number. Burst frames and
// transmitted frames: magic, sequence number, pattern.
constexpr u32 MAGIC_REQ = 0x42524551, MAGIC_RX = 0x42525831, MAGIC_TX = 0x42545831;

u8 frame_byte(u32 seq, unsigned int at) { return (u8)(seq * 29 + at * 3); }

void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// A 60-byte frame: the header, the magic and sequence number, the pattern.
void fill_frame(u8 *f, const u8 *dst, const u8 *src, u32 magic, u32 seq)
{
    memcpy(f, dst, ETH_ALEN);
    memcpy(f + ETH_ALEN, src, ETH_ALEN);
    f[12] = BENCH_TYPE >> 8;
    f[13] = BENCH_TYPE & 0xff;
    put_be32(f + ETH_HLEN, magic);
    put_be32(f + ETH_HLEN + 4, seq);
    for (unsigned int i = ETH_HLEN + 8; i < FRAME; i++)
        f[i] = frame_byte(seq, i);
}

// The handler's record: a stamp per frame of the batch, the frames it
// holds until the batch is over (their bytes are checked and they are
// freed outside the timed stretch), and the checks.
struct rx_record {
    unsigned long stamp[BATCH];
    skbuff *held[BATCH];
    unsigned int seen;
    unsigned int bad;
    u32 next_seq;
};
rx_record rec;

int bench_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    const unsigned long t = ktest::tb();
    const u8 *d = skb->data;
    const bool ok = skb->len == FRAME - ETH_HLEN && skb_headlen(skb) == skb->len && get_be32(d) == MAGIC_RX &&
                    get_be32(d + 4) == rec.next_seq;
    if (!ok || rec.seen >= BATCH) {
        rec.bad++;
        kfree_skb(skb);
    } else {
        rec.stamp[rec.seen] = t;
        rec.held[rec.seen] = skb;
    }
    rec.seen++;
    rec.next_seq++;
    return NET_RX_SUCCESS;
}

// The held frames' pattern bytes, then their release.
void rx_settle(u32 first)
{
    for (unsigned int k = 0; k < BATCH && k < rec.seen; k++) {
        skbuff *skb = rec.held[k];
        if (!skb)
            continue;
        for (unsigned int i = 8; i < FRAME - ETH_HLEN; i++)
            if (skb->data[i] != frame_byte(first + k, i + ETH_HLEN)) {
                rec.bad++;
                break;
            }
        kfree_skb(skb);
        rec.held[k] = nullptr;
    }
}

ptype_handler bench_pt;

skbuff *tx_frame(net_device *dev, u32 magic, u32 a, u32 b)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    u8 *f = static_cast<u8 *>(skb_put(skb, FRAME));
    fill_frame(f, PEER_MAC, dev->dev_addr, magic, a);
    if (magic == MAGIC_REQ) {
        put_be32(f + ETH_HLEN + 4, a);
        put_be32(f + ETH_HLEN + 8, b);
    }
    skb_reset_mac_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(BENCH_TYPE);
    return skb;
}

// The receive interrupt (or the transmit one) as the entry code would
// handle it, then the poll it schedules.
void interrupt_and_poll(unsigned int irq)
{
    local_bh_disable();
    unsigned long flags;
    local_irq_save(flags);
    (void)generic_handle_irq(irq);
    local_irq_restore(flags);
    local_bh_enable();
}

bool wait_carrier(net_device *dev)
{
    for (int i = 0; i < 60 && !netif_carrier_ok(dev); i++)
        msleep(50);
    // The queue discipline is attached by the link watch after the carrier.
    msleep(1100);
    return netif_carrier_ok(dev);
}

bool bd_full(const etsec_rx_queue *rxq, unsigned int k)
{
    const etsec_buffer_descriptor *bd = &rxq->rx_bd_base[(rxq->next_to_clean + k) % rxq->rx_ring_size];
    const u32 lstatus = be32_to_cpu(*reinterpret_cast<const volatile __be32 *>(&bd->lstatus));
    return !(lstatus & BD_LFLAG(RXBD_EMPTY));
}

// Frames the ring holds from next-to-clean on, waiting up to 2 s for n.
unsigned int wait_ring(const etsec_rx_queue *rxq, unsigned int n)
{
    for (int i = 0; i < 200; i++) {
        if (bd_full(rxq, n - 1))
            break;
        msleep(10);
    }
    msleep(20); // anything past the burst would show now
    unsigned int k = 0;
    while (k + 1 < rxq->rx_ring_size && bd_full(rxq, k))
        k++;
    return k;
}

struct rx_figures {
    unsigned long total = ~0ul, steady = ~0ul;
    unsigned int good_batches = 0;
};

// One burst through interrupt, poll and handler; false when the frames
// did not all arrive or did not all reach the handler intact.
bool rx_batch(ktest_ctx *kt, net_device *dev, etsec_controller *priv, u32 first, rx_figures *fig)
{
    etsec_int_group *grp = &priv->gfargrp[0];
    etsec_rx_queue *rxq = grp->rx_queue;
    napi_disable(&grp->napi_rx);
    skbuff *req = tx_frame(dev, MAGIC_REQ, BATCH, first);
    KT_EXPECT(req != nullptr);
    if (req)
        KT_EXPECT_EQ(dev_queue_xmit(req), NET_XMIT_SUCCESS);
    const unsigned int held = wait_ring(rxq, BATCH);
    napi_enable(&grp->napi_rx);
    KT_EXPECT_EQ(held, BATCH);
    rec = {};
    rec.next_seq = first;
    const u32 packets = rxq->rx_packets;
    const unsigned long t0 = ktest::tb();
    interrupt_and_poll(grp->irqinfo[GFAR_RX]->irq);
    const unsigned long t = ktest::tb() - t0;
    rx_settle(first);
    KT_EXPECT_EQ(rec.seen, BATCH);
    KT_EXPECT_EQ(rec.bad, 0u);
    KT_EXPECT_EQ(rxq->rx_packets - packets, BATCH);
    if (held != BATCH || rec.seen != BATCH || rec.bad || rxq->rx_packets - packets != BATCH)
        return false;
    if (t < fig->total)
        fig->total = t;
    // The stack hands frames on in groups of eight: from the end of the
    // first group to the end of the last, seven whole groups.
    const unsigned long s = rec.stamp[BATCH - 1] - rec.stamp[7];
    if (s < fig->steady)
        fig->steady = s;
    fig->good_batches++;
    return true;
}

// build_skb to eth_type_trans on a ring half page holding a received
// frame, as the clean does it; then napi_gro_receive of eight such frames
// to the handler on the controller's own context (held, so nothing else
// polls it).
void synthetic_stages(ktest_ctx *kt, net_device *dev, etsec_controller *priv, u32 first, unsigned long *build,
                      unsigned long *gro)
{
    etsec_int_group *grp = &priv->gfargrp[0];
    // Eight frames held at once: eight ring halves of four pages.
    page *pages[4] = {};
    for (auto &pg : pages)
        pg = alloc_page(GFP_KERNEL);
    for (auto *pg : pages)
        KT_ASSERT(pg != nullptr);
    napi_disable(&grp->napi_rx);
    rec = {};
    rec.next_seq = first;
    *build = *gro = ~0ul;
    u32 seq = first;
    for (unsigned int round = 0; round < SYNTH_ROUNDS; round++) {
        skbuff *skbs[8] = {};
        unsigned long b = 0;
        for (unsigned int k = 0; k < 8; k++) {
            page *pg = pages[k / 2];
            u8 *half = static_cast<u8 *>(page_address(pg)) + (k % 2) * GFAR_RXB_TRUESIZE;
            fill_frame(half + RXBUF_ALIGNMENT, dev->dev_addr, PEER_MAC, MAGIC_RX, seq++);
            memset(half + RXBUF_ALIGNMENT + FRAME, 0, 4); // the check sequence's place
            get_page(pg); // the skb's, dropped when the handler frees it
            local_bh_disable();
            const unsigned long t0 = ktest::tb();
            skbuff *skb = build_skb(half, GFAR_RXB_TRUESIZE);
            bool trimmed = false;
            if (skb) {
                skb_reserve(skb, RXBUF_ALIGNMENT);
                (void)skb_put(skb, FRAME + 4);
                trimmed = !pskb_trim(skb, FRAME);
                skb->protocol = eth_type_trans(skb, dev);
            }
            b += ktest::tb() - t0;
            local_bh_enable();
            KT_EXPECT(skb && trimmed);
            skbs[k] = skb;
        }
        if (b < *build)
            *build = b;
        rec.seen = 0;
        rec.next_seq = seq - 8;
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        for (auto *skb : skbs)
            if (skb)
                (void)napi_gro_receive(&grp->napi_rx, skb);
        const unsigned long g = ktest::tb() - t0;
        local_bh_enable();
        KT_EXPECT_EQ(rec.seen, 8u);
        rx_settle(seq - 8);
        if (g < *gro)
            *gro = g;
    }
    napi_enable(&grp->napi_rx);
    KT_EXPECT_EQ(rec.bad, 0u);
    for (auto *pg : pages) {
        KT_EXPECT_EQ(page_ref_count(pg), 1);
        __free_page(pg);
    }
    *build = ktest::per_op(*build, 8);
    *gro = ktest::per_op(*gro, 8);
}

// Netpoll's frame of 64 bytes: "netpoll NNNNN" padded to 22 bytes.
constexpr int NP_PAYLOAD = 64 - ETH_HLEN - 20 - 8;

void np_message(char *msg, unsigned int n)
{
    memset(msg, ' ', NP_PAYLOAD);
    char num[16];
    const int len = snprintf(num, sizeof num, "netpoll %05u", n);
    memcpy(msg, num, (size_t)len);
}

// The same frame as netpoll_send_udp builds, made outside the timed stretch.
skbuff *np_frame(const netpoll *np, unsigned int n)
{
    net_device *dev = np->dev;
    skbuff *skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32 + ETH_HLEN + 20 + 8);
    np_message(static_cast<char *>(skb_put(skb, NP_PAYLOAD)), n);
    u8 *uh = static_cast<u8 *>(skb_push(skb, 8));
    skb_reset_transport_header(skb);
    put_unaligned_be16(np->local_port, uh);
    put_unaligned_be16(np->remote_port, uh + 2);
    put_unaligned_be16(8 + NP_PAYLOAD, uh + 4);
    uh[6] = uh[7] = 0;
    u16 check = csum_tcpudp_magic(&np->local_ip.ip, &np->remote_ip.ip, 8 + NP_PAYLOAD, IPPROTO_UDP,
                                  csum_partial(uh, 8 + NP_PAYLOAD, 0));
    put_unaligned_be16(check ? check : 0xffff, uh + 6);
    u8 *iph = static_cast<u8 *>(skb_push(skb, 20));
    skb_reset_network_header(skb);
    memset(iph, 0, 20);
    iph[0] = 0x45;
    put_unaligned_be16(20 + 8 + NP_PAYLOAD, iph + 2);
    put_unaligned_be16((u16)n, iph + 4);
    iph[8] = 64;
    iph[9] = IPPROTO_UDP;
    memcpy(iph + 12, &np->local_ip.ip, 4);
    memcpy(iph + 16, &np->remote_ip.ip, 4);
    put_unaligned_be16(csum_fold(csum_partial(iph, 20, 0)), iph + 10);
    u8 *eth = static_cast<u8 *>(skb_push(skb, ETH_HLEN));
    skb_reset_mac_header(skb);
    memcpy(eth, np->remote_mac, ETH_ALEN);
    memcpy(eth + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    put_unaligned_be16(ETH_P_IP, eth + 12);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->dev = dev;
    return skb;
}

struct netpoll_figures {
    unsigned long whole = ~0ul, send_skb = ~0ul, pick_lock = ~0ul, start = ~0ul, poll = ~0ul, idle = ~0ul;
    unsigned int sent = 0;
};

// Rounds of 16 frames, masked: each timed whole (netpoll_send_udp), from
// netpoll_send_skb on, in the driver alone, and the queue pick with its
// lock; then one netpoll_poll_dev reclaiming the round.
void netpoll_stages(ktest_ctx *kt, net_device *dev, etsec_tx_queue *txq, netpoll_figures *fig)
{
    static netpoll np;
    np = {};
    np.name = "etsec_bench";
    (void)strscpy(np.dev_name, dev->name, sizeof np.dev_name);
    np.local_ip.ip = cpu_to_be32(0xc0000201);
    np.remote_ip.ip = cpu_to_be32(0xc0000202);
    np.local_port = 6665;
    np.remote_port = 6666;
    memcpy(np.remote_mac, PEER_MAC, ETH_ALEN);
    rtnl_lock();
    const int err = __netpoll_setup(&np, dev);
    rtnl_unlock();
    KT_EXPECT_EQ(err, 0);
    if (err)
        return;
    netdev_queue *nq = netdev_get_tx_queue(dev, 0);
    unsigned int n = 20000;
    char msg[NP_PAYLOAD];
    for (unsigned int round = 0; round < 5; round++) {
        const u32 packets = txq->tx_packets;
        unsigned long flags;
        local_irq_save(flags);
        for (unsigned int k = 0; k < TX_BATCH; k++) {
            np_message(msg, n++);
            unsigned long t0 = ktest::tb();
            netpoll_send_udp(&np, msg, NP_PAYLOAD);
            unsigned long t = ktest::tb() - t0;
            if (round && t < fig->whole)
                fig->whole = t;
        }
        unsigned long t0 = ktest::tb();
        netpoll_poll_dev(dev);
        unsigned long t = ktest::tb() - t0;
        if (round && t < fig->poll)
            fig->poll = t;
        const bool reclaimed = txq->num_txbdfree == txq->tx_ring_size && txq->tx_packets == packets + TX_BATCH;
        // The stages on frames made beforehand.
        for (unsigned int k = 0; k < TX_BATCH / 2; k++) {
            skbuff *a = np_frame(&np, n++), *b = np_frame(&np, n++);
            if (!a || !b) {
                kfree_skb(a);
                kfree_skb(b);
                continue;
            }
            t0 = ktest::tb();
            (void)netpoll_send_skb(&np, a);
            t = ktest::tb() - t0;
            if (t < fig->send_skb)
                fig->send_skb = t;
            t0 = ktest::tb();
            netdev_queue *q = xmit_pick_queue(dev, b, nullptr);
            q->xmit_lock_owner = 0;
            const bool stopped = netif_xmit_stopped(q);
            q->xmit_lock_owner = -1;
            t = ktest::tb() - t0;
            if (t < fig->pick_lock)
                fig->pick_lock = t;
            KT_EXPECT(!stopped);
            nq->xmit_lock_owner = 0;
            t0 = ktest::tb();
            const int rc = gfar_start_xmit(b, dev);
            t = ktest::tb() - t0;
            nq->xmit_lock_owner = -1;
            KT_EXPECT_EQ(rc, (int)NETDEV_TX_OK);
            if (t < fig->start)
                fig->start = t;
        }
        netpoll_poll_dev(dev);
        t0 = ktest::tb();
        netpoll_poll_dev(dev);
        t = ktest::tb() - t0;
        if (t < fig->idle)
            fig->idle = t;
        local_irq_restore(flags);
        KT_EXPECT(reclaimed);
        KT_EXPECT_EQ(txq->num_txbdfree, (u32)txq->tx_ring_size);
        if (!reclaimed)
            break;
    }
    fig->sent = n - 20000;
    // Attached to a device the case holds: no reference of its own to drop.
    rtnl_lock();
    __netpoll_cleanup(&np);
    rtnl_unlock();
    np.dev = nullptr;
}

} // namespace

KTEST_MANUAL(etsec_bench, receive_and_transmit_per_frame)
{
    ktest::ipv6_quiet quiet; // the stack's own frames would share the queue limit
    net_device *dev = dev_get_by_name(&init_net, "eth0");
    KT_ASSERT(dev != nullptr);
    KT_EXPECT(dev->dev_ops && dev->dev_ops->ndo_start_xmit == gfar_start_xmit);
    if (!dev->dev_ops || dev->dev_ops->ndo_start_xmit != gfar_start_xmit) {
        dev_put(dev);
        return;
    }
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    rtnl_lock();
    const int opened = dev_open(dev, nullptr);
    rtnl_unlock();
    KT_EXPECT_EQ(opened, 0);
    if (opened) {
        dev_put(dev);
        return;
    }
    KT_EXPECT(wait_carrier(dev));
    bench_pt = {};
    bench_pt.type = cpu_to_be16(BENCH_TYPE);
    bench_pt.dev = dev;
    bench_pt.func = bench_rx;
    dev_add_pack(&bench_pt);

    // Receive, whole path: interrupt to handler per frame, and the steady
    // per-frame cost inside the poll.
    rx_figures fig;
    u32 seq = 1000;
    for (unsigned int n = 0; n < BATCHES; n++, seq += BATCH)
        if (!rx_batch(kt, dev, priv, seq, &fig))
            break;
    unsigned long build = 0, gro = 0;
    synthetic_stages(kt, dev, priv, 50000, &build, &gro);

    // Transmit: dev_queue_xmit (even rounds) or the driver's start-xmit
    // (odd rounds), then the completion of that one frame.
    etsec_int_group *grp = &priv->gfargrp[0];
    etsec_tx_queue *txq = grp->tx_queue;
    netdev_queue *nq = netdev_get_tx_queue(dev, 0);
    unsigned long xmit = ~0ul, start = ~0ul, done = ~0ul;
    unsigned int sent = 0;
    for (unsigned int i = 0; i < TX_ROUNDS; i++) {
        skbuff *skb = tx_frame(dev, MAGIC_TX, i, 0);
        KT_EXPECT(skb != nullptr);
        if (!skb)
            break;
        const u32 free_before = txq->num_txbdfree, packets = txq->tx_packets;
        local_bh_disable();
        unsigned long flags;
        local_irq_save(flags);
        const unsigned long t0 = ktest::tb();
        int rc;
        if (i % 2 == 0) {
            rc = dev_queue_xmit(skb);
        } else {
            nq->xmit_lock_owner = 0;
            rc = gfar_start_xmit(skb, dev);
            nq->xmit_lock_owner = -1;
        }
        const unsigned long t1 = ktest::tb();
        // The descriptors are written and the emulator has sent the frame;
        // the transmit event waits for the interrupt below.
        const bool written = txq->num_txbdfree < free_before && txq->tx_packets == packets + 1;
        (void)generic_handle_irq(grp->irqinfo[GFAR_TX]->irq);
        local_irq_restore(flags);
        local_bh_enable(); // the completion poll runs here
        const unsigned long t2 = ktest::tb();
        KT_EXPECT_EQ(rc, (int)NETDEV_TX_OK);
        KT_EXPECT(written);
        KT_EXPECT_EQ(txq->num_txbdfree, free_before);
        KT_EXPECT(!txq->tx_skbuff[txq->skb_dirtytx]);
        if (rc != (int)NETDEV_TX_OK || !written || txq->num_txbdfree != free_before)
            break;
        sent++;
        unsigned long &x = i % 2 == 0 ? xmit : start;
        if (t1 - t0 < x)
            x = t1 - t0;
        if (t2 - t1 < done)
            done = t2 - t1;
    }
    KT_EXPECT_EQ(sent, TX_ROUNDS);

    // Completion of a batch: the driver's start-xmit takes 16 frames (the
    // stack's queue limit would let fewer out before a completion), then
    // one interrupt completes them all.
    unsigned long batch_done = ~0ul;
    for (unsigned int n = 0; n < TX_BATCHES && sent == TX_ROUNDS + n * TX_BATCH; n++) {
        skbuff *skbs[TX_BATCH] = {};
        bool made = true;
        for (unsigned int k = 0; k < TX_BATCH; k++) {
            skbs[k] = tx_frame(dev, MAGIC_TX, sent + k, 0);
            made = made && skbs[k];
        }
        KT_EXPECT(made);
        if (!made) {
            for (auto *skb : skbs)
                if (skb)
                    kfree_skb(skb);
            break;
        }
        const u32 free_before = txq->num_txbdfree, packets = txq->tx_packets;
        local_bh_disable();
        unsigned long flags;
        local_irq_save(flags);
        unsigned int taken = 0;
        nq->xmit_lock_owner = 0;
        for (auto *skb : skbs)
            taken += gfar_start_xmit(skb, dev) == (int)NETDEV_TX_OK;
        nq->xmit_lock_owner = -1;
        const bool written = taken == TX_BATCH && txq->tx_packets == packets + TX_BATCH;
        const unsigned long t1 = ktest::tb();
        (void)generic_handle_irq(grp->irqinfo[GFAR_TX]->irq);
        local_irq_restore(flags);
        local_bh_enable();
        const unsigned long t2 = ktest::tb();
        KT_EXPECT(written);
        KT_EXPECT_EQ(txq->num_txbdfree, free_before);
        KT_EXPECT(!txq->tx_skbuff[txq->skb_dirtytx]);
        if (!written || txq->num_txbdfree != free_before)
            break;
        sent += TX_BATCH;
        if (t2 - t1 < batch_done)
            batch_done = t2 - t1;
    }
    KT_EXPECT_EQ(sent, TX_ROUNDS + TX_BATCHES * TX_BATCH);
    netpoll_figures np;
    netpoll_stages(kt, dev, txq, &np);

    dev_remove_pack(&bench_pt);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);

    if (fig.good_batches != BATCHES || sent != TX_ROUNDS + TX_BATCHES * TX_BATCH || kt->failures)
        return;
    const unsigned long total = ktest::per_op(fig.total, BATCH);
    const unsigned long steady = ktest::per_op(fig.steady, 56);
    const unsigned long driver = steady > build + gro ? steady - build - gro : 0;
    printk("bench: etsec 64-byte frame interrupt to the protocol handler %lu instructions per frame at %u-frame "
           "batches (%u batches, %u frames checked; poll per frame %lu, buffer build and eth_type_trans %lu, "
           "napi_gro_receive to the handler %lu, descriptor clean and page flip %lu, interrupt and poll entry "
           "and completion amortised %lu)\n",
           total, BATCH, BATCHES, BATCHES * BATCH, steady, build, gro, driver, total > steady ? total - steady : 0);
    printk("bench: etsec transmit %u frames sent: dev_queue_xmit to the descriptor write %lu, start-xmit %lu, "
           "completion of one frame %lu, completion per frame at %u-frame batches %lu instructions\n",
           sent, ktest::per_op(xmit, 1), ktest::per_op(start, 1), ktest::per_op(done, 1), TX_BATCH,
           ktest::per_op(batch_done, TX_BATCH));
    const unsigned long whole = ktest::per_op(np.whole, 1), send_skb = ktest::per_op(np.send_skb, 1);
    const unsigned long pick = ktest::per_op(np.pick_lock, 1), xstart = ktest::per_op(np.start, 1);
    const unsigned long rest = send_skb > pick + xstart ? send_skb - pick - xstart : 0;
    printk("bench: etsec netpoll %u frames sent: 64-byte UDP frame through eth0, built to the descriptor write %lu "
           "(build %lu, queue pick and lock %lu, gfar_start_xmit %lu, rest %lu), netpoll_poll_dev reclaiming %u sent "
           "frames %lu instructions (with nothing to reclaim %lu)\n",
           np.sent, whole, whole > send_skb ? whole - send_skb : 0, pick, xstart, rest, TX_BATCH,
           ktest::per_op(np.poll, 1), ktest::per_op(np.idle, 1));
}
