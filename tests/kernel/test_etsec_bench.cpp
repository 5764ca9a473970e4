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
// and the peer counts what arrived intact.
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
}
