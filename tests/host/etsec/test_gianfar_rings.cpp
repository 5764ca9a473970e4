// The eTSEC rings against the controller model: receive frames over one or
// more buffers through the clean, transmit frames through start-xmit and
// back through completion, with the ring limits and the stop of the
// controller.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "net/skb_test.h"
#include "etsec_model.h"
#include <morvu/netdevice.h>
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <morvu/slab.h>
#include <net/rtnetlink.h>
#include <net/ethernet.h>
#include <net/gro.h>

namespace {

std::vector<std::vector<u8>> seen;        // frames handed up, header included
std::vector<unsigned int> seen_frags;     // their fragment counts

int tap(skbuff **pskb)
{
    skbuff *skb = *pskb;
    std::vector<u8> b(skb->len + ETH_HLEN);
    memcpy(b.data(), skb->data - ETH_HLEN, ETH_HLEN);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data() + ETH_HLEN, (int)skb->len), 0);
    seen.push_back(b);
    seen_frags.push_back(skb_sinfo(skb)->nr_frags);
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

std::vector<u8> frame_of(size_t len, u8 seed)
{
    std::vector<u8> f(len);
    for (size_t i = 0; i < len; i++)
        f[i] = (u8)(i * 13 + seed);
    memset(f.data(), 0xff, 6); // broadcast, so the type is plain
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
}

struct EtsecRings : skb_env {
    etsec_model model;
    device dmadev;
    u64 dmamask = 0xffffffff;
    net_device *ndev = nullptr;
    etsec_controller *priv = nullptr;
    etsec_tx_queue txq_rec;
    etsec_rx_queue rxq_rec;

    void SetUp() override
    {
        skb_env::SetUp();
        seen.clear();
        seen_frags.clear();
        model.install();
        memset(&dmadev, 0, sizeof(dmadev));
        device_initialize(&dmadev);
        dmadev.kobj.name = "etsec";
        dmadev.dma_mask = &dmamask;
        dmadev.coherent_dma_mask = 0xffffffff;
        // What a first device and its queue set up once for good.
        start(8, 16);
        stop();
        skb_napi_free_cache_flush();
        drain(&skb_napi_cache.page);
        drain(&skb_netdev_frag_cache);
        pages_before = pa_pages_in_use();
    }

    void start(u16 tx_ring, u16 rx_ring)
    {
        ndev = alloc_etherdev(sizeof(etsec_controller));
        ASSERT_NE(ndev, nullptr);
        priv = static_cast<etsec_controller *>(netdev_priv(ndev));
        priv->ndev = ndev;
        priv->dev = &dmadev;
        priv->num_tx_queues = priv->num_rx_queues = priv->num_grps = 1;
        memset(&txq_rec, 0, sizeof(txq_rec));
        memset(&rxq_rec, 0, sizeof(rxq_rec));
        txq_rec.tx_ring_size = tx_ring;
        rxq_rec.rx_ring_size = rx_ring;
        priv->tx_queue[0] = &txq_rec;
        priv->rx_queue[0] = &rxq_rec;
        etsec_int_group *grp = &priv->gfargrp[0];
        grp->regs = etsec_model::window();
        grp->priv = priv;
        grp->tx_queue = &txq_rec;
        grp->rx_queue = &rxq_rec;
        txq_rec.grp = rxq_rec.grp = grp;
        rtnl_lock();
        ASSERT_EQ(netdev_rx_handler_register(ndev, tap, nullptr), 0);
        rtnl_unlock();
        netif_napi_add(ndev, &grp->napi_rx, [](napi_context *, int) { return 0; }, NAPI_POLL_WEIGHT);
        ASSERT_EQ(gfar_alloc_rings(priv), 0);
        EXPECT_FALSE(netif_tx_queue_stopped(txq()));
    }

    void clean(int budget = 64)
    {
        gfar_clean_rx_ring(&rxq_rec, budget);
        napi_gro_flush(&priv->gfargrp[0].napi_rx, false);
        gro_pending_flush(&priv->gfargrp[0].napi_rx);
    }

    netdev_queue *txq() { return netdev_get_tx_queue(ndev, 0); }

    void stop()
    {
        if (ndev) {
            if (rxq_rec.skb) {
                dev_kfree_skb_any(rxq_rec.skb);
                rxq_rec.skb = nullptr;
            }
            gfar_free_rings(priv);
            netif_napi_del(&priv->gfargrp[0].napi_rx);
            rtnl_lock();
            netdev_rx_handler_unregister(ndev);
            rtnl_unlock();
            free_netdev(ndev);
            ndev = nullptr;
        }
    }

    // Every page the rings, buffers and frames took came back. (Objects
    // are not compared: each device set up and freed here leaves one
    // object of the device core behind, outside the driver.)
    void TearDown() override
    {
        stop();
        skb_napi_free_cache_flush();
        drain(&skb_napi_cache.page);
        drain(&skb_netdev_frag_cache);
        EXPECT_EQ(pa_pages_in_use(), pages_before);
    }

    // A transmit buffer: linear bytes then page fragments of the sizes given.
    skbuff *tx_skb(const std::vector<u8> &f, std::vector<unsigned int> frags = {})
    {
        size_t frag_total = 0;
        for (unsigned int s : frags)
            frag_total += s;
        const unsigned int lin = (unsigned int)(f.size() - frag_total);
        // The head lies in page memory, which the driver maps page-wise.
        struct page *head = alloc_pages(GFP_KERNEL, 0);
        skbuff *skb = build_skb(page_address(head), PAGE_SIZE);
        skb_reserve(skb, 128);
        memcpy(skb_put(skb, lin), f.data(), lin);
        size_t off = lin;
        for (unsigned int s : frags) {
            struct page *p = alloc_pages(GFP_KERNEL, 0);
            memcpy(page_address(p), f.data() + off, s);
            skb_add_rx_frag(skb, skb_sinfo(skb)->nr_frags, p, 0, (int)s, PAGE_SIZE);
            off += s;
        }
        skb->dev = ndev;
        skb->queue_index = 0;
        return skb;
    }
};

// Receive: what the controller writes and what reaches the stack.
TEST_F(EtsecRings, receive_frames_over_buffers_and_damaged_sequences)
{
    const std::vector<u8> big = frame_of(2 * etsec_model::RX_BUF + 200, 1), small = frame_of(60, 2), mid = frame_of(1000, 3);
    struct rx_case {
        const char *name;
        void (*write)(etsec_rx_queue *, unsigned int *, const std::vector<u8> &big, const std::vector<u8> &small,
                      const std::vector<u8> &mid);
        unsigned int frames;       // handed up
        int first_frags;           // of the first one handed up
        const std::vector<u8> *first;
        u32 dropped;
        unsigned long length_errors, crc_errors;
        const char *log;           // a line that must appear
    } cases[] = {
        {"a frame over three buffers",
         [](etsec_rx_queue *q, unsigned int *at, const auto &b, const auto &, const auto &) {
             ASSERT_TRUE(etsec_model::rx_frame(q, at, b));
         },
         1, 2, &big, 0, 0, 0, nullptr},
        {"a first buffer while a frame is open drops the open one",
         [](etsec_rx_queue *q, unsigned int *at, const auto &b, const auto &s, const auto &) {
             ASSERT_TRUE(etsec_model::rx_put(q, at, {RXBD_FIRST, etsec_model::RX_BUF, b.data(), etsec_model::RX_BUF}));
             ASSERT_TRUE(etsec_model::rx_frame(q, at, s));
         },
         1, 0, &small, 1, 0, 0, nullptr},
        {"truncated with a bad crc counts the length error only",
         [](etsec_rx_queue *q, unsigned int *at, const auto &, const auto &s, const auto &m) {
             ASSERT_TRUE(etsec_model::rx_frame(q, at, m, RXBD_TRUNCATED | RXBD_CRCERR));
             ASSERT_TRUE(etsec_model::rx_frame(q, at, s));
         },
         1, 0, &small, 1, 1, 0, nullptr},
        {"a last length below the bytes held",
         [](etsec_rx_queue *q, unsigned int *at, const auto &b, const auto &s, const auto &) {
             ASSERT_TRUE(etsec_model::rx_put(q, at, {RXBD_FIRST, etsec_model::RX_BUF, b.data(), etsec_model::RX_BUF}));
             ASSERT_TRUE(etsec_model::rx_put(q, at, {RXBD_LAST, 100, b.data() + etsec_model::RX_BUF, 100}));
             ASSERT_TRUE(etsec_model::rx_frame(q, at, s));
         },
         2, 0, nullptr, 0, 0, 0, "gianfar: rx fragment size underflow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(8, 16);
        seam_log_clear();
        unsigned int at = 0;
        c.write(&rxq_rec, &at, big, small, mid);
        clean();
        ASSERT_EQ(seen.size(), c.frames);
        if (c.first) {
            EXPECT_EQ(seen[0], *c.first);
            EXPECT_EQ((int)seen_frags[0], c.first_frags);
        }
        if (c.log) {
            EXPECT_NE(strstr(seam_log(), c.log), nullptr);
        }
        if (std::string(c.name) == "a last length below the bytes held") {
            // The damaged frame keeps its first buffer only; the next is whole.
            EXPECT_EQ(seen[0].size(), etsec_model::RX_BUF - 4); // less its check sequence
            EXPECT_EQ(seen[1], small);
        }
        EXPECT_EQ(rxq_rec.rx_dropped, c.dropped);
        EXPECT_EQ(ndev->stats.rx_length_errors, c.length_errors);
        EXPECT_EQ(ndev->stats.rx_crc_errors, c.crc_errors);
        // Every slot the controller owns again has its page, on a half.
        for (u16 i = 0; i < rxq_rec.rx_ring_size; i++) {
            if (be32_to_cpu(rxq_rec.rx_bd_base[i].lstatus) & BD_LFLAG(RXBD_EMPTY)) {
                EXPECT_NE(rxq_rec.rx_buff[i].pg, nullptr) << i;
            }
        }
        stop();
        seen.clear();
        seen_frags.clear();
    }
}

// What the controller puts before a frame: the control block, whose
// checksum and tag results are taken as the device's features say, and
// the alignment bytes with the timestamp at their start.
struct rx_offload_seen {
    std::vector<u8> bytes;
    int ip_summed, vlan_tag_present;
    u16 vlan_proto, vlan_tci;
    u64 hwtstamp;
};
std::vector<rx_offload_seen> offload_seen;

int offload_tap(skbuff **pskb)
{
    skbuff *skb = *pskb;
    rx_offload_seen r;
    r.bytes.resize(skb->len + ETH_HLEN);
    memcpy(r.bytes.data(), skb->data - ETH_HLEN, ETH_HLEN);
    EXPECT_EQ(skb_copy_bits(skb, 0, r.bytes.data() + ETH_HLEN, (int)skb->len), 0);
    r.ip_summed = skb->ip_summed;
    r.vlan_tag_present = skb->vlan_tag_present;
    r.vlan_proto = skb->vlan_proto;
    r.vlan_tci = skb->vlan_tci;
    r.hwtstamp = skb_sinfo(skb)->hwtstamp;
    offload_seen.push_back(r);
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

TEST_F(EtsecRings, receive_takes_the_control_block_and_alignment_bytes_off)
{
    const std::vector<u8> f = frame_of(60, 7);
    struct lead_case {
        const char *name;
        u16 flags, vlctl;
        netdev_features_t features;
        bool hwts;
        u32 padding;
        int ip_summed, tagged;
    } cases[] = {
        {"checksum verified", RXFCB_CIP | RXFCB_CTU, 0, NETIF_F_RXCSUM, false, 0, ip_summed_unnecessary, 0},
        {"checksum result without the feature", RXFCB_CIP | RXFCB_CTU, 0, 0, false, 0, ip_summed_none, 0},
        {"checksum not verified", RXFCB_CIP, 0, NETIF_F_RXCSUM, false, 0, ip_summed_none, 0},
        {"tag from the block", RXFCB_VLN, 0x2123, NETIF_F_HW_VLAN_CTAG_RX, false, 0, ip_summed_none, 1},
        {"tag without the feature", RXFCB_VLN, 0x2123, NETIF_F_RXCSUM, false, 0, ip_summed_none, 0},
        {"both with a timestamp", RXFCB_VLN | RXFCB_CIP | RXFCB_CTU, 0x0005,
         NETIF_F_RXCSUM | NETIF_F_HW_VLAN_CTAG_RX, true, 10, ip_summed_unnecessary, 1},
    };
    const u8 stamp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(8, 16);
        rtnl_lock();
        netdev_rx_handler_unregister(ndev);
        ASSERT_EQ(netdev_rx_handler_register(ndev, offload_tap, nullptr), 0);
        rtnl_unlock();
        ndev->features = c.features;
        priv->rx_fcb_present = 1;
        priv->hwts_rx_en = c.hwts;
        priv->padding = c.padding;
        offload_seen.clear();
        std::vector<u8> wire = {(u8)(c.flags >> 8), (u8)c.flags, 0, 0, 0, 0, (u8)(c.vlctl >> 8), (u8)c.vlctl};
        std::vector<u8> align(c.padding, 0xee);
        if (c.padding >= 8)
            memcpy(align.data(), stamp, 8);
        wire.insert(wire.end(), align.begin(), align.end());
        wire.insert(wire.end(), f.begin(), f.end());
        unsigned int at = 0;
        ASSERT_TRUE(etsec_model::rx_frame(&rxq_rec, &at, wire));
        // Shorter than the block and the alignment bytes: dropped.
        ASSERT_TRUE(etsec_model::rx_put(&rxq_rec, &at, {RXBD_FIRST | RXBD_LAST, 4, wire.data(), 4}));
        clean();
        ASSERT_EQ(offload_seen.size(), 1u);
        const rx_offload_seen &r = offload_seen[0];
        EXPECT_EQ(r.bytes, f);
        EXPECT_EQ(r.ip_summed, c.ip_summed);
        EXPECT_EQ(r.vlan_tag_present, c.tagged);
        if (c.tagged) {
            EXPECT_EQ(r.vlan_proto, cpu_to_be16(0x8100));
            EXPECT_EQ(r.vlan_tci, c.vlctl);
        }
        EXPECT_EQ(r.hwtstamp, c.hwts ? 0x0102030405060708ull : 0ull);
        EXPECT_EQ(rxq_rec.rx_dropped, 1u);
        priv->rx_fcb_present = 0;
        priv->hwts_rx_en = 0;
        priv->padding = 0;
        stop();
    }
}

// The ring fills exactly without a FIFO error; only a refused frame counts
// one. Completion frees the descriptors and wakes the queue.
TEST_F(EtsecRings, transmit_ring_limits_and_completion)
{
    start(8, 16);
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 4; i++) {
        sent.push_back(frame_of(300, (u8)(10 + i)));
        ASSERT_EQ(gfar_start_xmit(tx_skb(sent.back(), {100}), ndev), NETDEV_TX_OK) << i;
    }
    EXPECT_EQ(txq_rec.num_txbdfree, 0u);
    EXPECT_TRUE(netif_tx_queue_stopped(txq()));
    EXPECT_EQ(ndev->stats.tx_fifo_errors, 0ul);
    EXPECT_EQ(model.tstat_writes, 4u);

    auto out = model.tx_walk(&txq_rec);
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].bytes, sent[i]) << i;
        EXPECT_EQ(out[i].lengths, (std::vector<u16>{200, 100})) << i;
        EXPECT_TRUE(out[i].fcb.empty());
    }
    gfar_clean_tx_ring(&txq_rec);
    EXPECT_EQ(txq_rec.num_txbdfree, 8u);
    EXPECT_FALSE(netif_tx_queue_stopped(txq()));

    // Three frames of two descriptors leave two; one of three is refused.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(gfar_start_xmit(tx_skb(frame_of(300, 1), {100}), ndev), NETDEV_TX_OK);
    skbuff *three = tx_skb(frame_of(400, 2), {100, 100});
    EXPECT_EQ(gfar_start_xmit(three, ndev), NETDEV_TX_BUSY);
    EXPECT_TRUE(netif_tx_queue_stopped(txq()));
    EXPECT_EQ(ndev->stats.tx_fifo_errors, 1ul);
    EXPECT_EQ(txq_rec.num_txbdfree, 2u);
    // The refused frame is still the caller's: it comes back after completion.
    EXPECT_EQ(model.tx_walk(&txq_rec).size(), 3u);
    gfar_clean_tx_ring(&txq_rec);
    EXPECT_FALSE(netif_tx_queue_stopped(txq()));
    ASSERT_EQ(gfar_start_xmit(three, ndev), NETDEV_TX_OK);
    out = model.tx_walk(&txq_rec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, frame_of(400, 2));
    gfar_clean_tx_ring(&txq_rec);
    EXPECT_EQ(ndev->stats.tx_fifo_errors, 1ul);
}

// A frame to be time-stamped: the first descriptor holds the control block
// only, the second starts past it and the padding; completion gives the
// whole buffer back.
TEST_F(EtsecRings, timestamped_transmit_layout)
{
    start(8, 16);
    priv->hwts_tx_en = 1;
    const std::vector<u8> f = frame_of(200, 5);
    skbuff *skb = tx_skb(f);
    skb_sinfo(skb)->txflags |= SKBTX_HW_TSTAMP;
    ASSERT_EQ(gfar_start_xmit(skb, ndev), NETDEV_TX_OK);
    EXPECT_EQ(txq_rec.num_txbdfree, 6u);
    auto out = model.tx_walk(&txq_rec);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].lengths.size(), 2u);
    EXPECT_EQ(out[0].lengths[0], GMAC_FCB_LEN);
    EXPECT_EQ(out[0].bufs[1], out[0].bufs[0] + GFAR_TS_FCB_LEN);
    EXPECT_EQ(out[0].lengths[1], f.size());
    ASSERT_EQ(out[0].fcb.size(), GMAC_FCB_LEN);
    // The second descriptor's bytes are the frame itself.
    EXPECT_EQ(std::vector<u8>(out[0].bytes.end() - (long)f.size(), out[0].bytes.end()), f);
    gfar_clean_tx_ring(&txq_rec);
    EXPECT_EQ(txq_rec.num_txbdfree, 8u);
}

} // namespace
