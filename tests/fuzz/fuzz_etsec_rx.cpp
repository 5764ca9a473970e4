// Descriptor status/length sequences and frame-control bytes into the
// eTSEC receive clean. A model of the controller fills the ring in order
// over plain memory standing for coherent memory: it writes at most one
// buffer length into each half page and hands the descriptor back with
// the status and length the input chose. The clean must stay consistent:
// every owned slot keeps a page, the bytes delivered never exceed what
// the model stored, and the damaged last length logs its message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_skb.h"
#include "seam_pid.h"
#include <morvu/netdevice.h>
#include <net/rtnetlink.h>
#include "seam.h"
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <net/ethernet.h>
#include "../../drivers/net/ethernet/freescale/gianfar.h"
#include <net/gro.h>

namespace {

net_device *ndev;
etsec_int_group grp;
device dmadev;
u64 dmamask = 0xffffffff;
int check_frame(skbuff **pskb);

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_skb_memory();
    seam_enter_process(50);
    device_initialize(&dmadev);
    dmadev.kobj.name = "etsec";
    dmadev.dma_mask = &dmamask;
    dmadev.coherent_dma_mask = 0xffffffff;
    ndev = alloc_etherdev(sizeof(etsec_controller));
    if (!ndev)
        abort();
    rtnl_lock();
    if (netdev_rx_handler_register(ndev, check_frame, nullptr))
        abort();
    rtnl_unlock();
    // The group's context, which receive offload keeps its buckets and
    // pending list in; its poll is this target.
    netif_napi_add(ndev, &grp.napi_rx, [](napi_context *, int) { return 0; }, NAPI_POLL_WEIGHT);
}

// A clean, then what the end of a poll does: held and pending packets go up.
void clean(etsec_rx_queue *rxq, int budget)
{
    gfar_clean_rx_ring(rxq, budget);
    napi_gro_flush(&grp.napi_rx, false);
    gro_pending_flush(&grp.napi_rx);
}

u8 *bus_to_virt(u32 bus) { return reinterpret_cast<u8 *>(seam_page_offset + bus); }

u64 delivered;

// Every frame handed up: the linear part lies in one half page past the
// alignment gap, each fragment in one half past its gap, and no piece is
// longer than one buffer.
int check_frame(skbuff **pskb)
{
    skbuff *skb = *pskb;
    const uintptr_t half = reinterpret_cast<uintptr_t>(skb->head) & ~(uintptr_t)(GFAR_RXB_TRUESIZE - 1);
    const uintptr_t first = reinterpret_cast<uintptr_t>(skb->data) - ETH_HLEN;
    const uintptr_t end = reinterpret_cast<uintptr_t>(skb->data) + skb_headlen(skb);
    if (first < half + RXBUF_ALIGNMENT || end > half + RXBUF_ALIGNMENT + MRBLR_DEFAULT)
        abort();
    for (unsigned int f = 0; f < skb_sinfo(skb)->nr_frags; f++) {
        const skb_frag *fr = &skb_sinfo(skb)->frags[f];
        const u32 in_half = fr->offset & (GFAR_RXB_TRUESIZE - 1);
        if (fr->size == 0 || in_half != RXBUF_ALIGNMENT || fr->size > MRBLR_DEFAULT)
            abort();
    }
    delivered += skb->len;
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

} // namespace

// The room a first buffer's packet buffer has after the alignment, as the
// driver builds it over a half page of the ring (and gives the half back).
static unsigned int first_room(void *half)
{
    static unsigned int room;
    if (!room) {
        skbuff *skb = build_skb(half, GFAR_RXB_TRUESIZE);
        if (!skb)
            abort();
        skb_reserve(skb, RXBUF_ALIGNMENT);
        room = skb_tailroom(skb);
        kfree_skb_partial(skb, true);
    }
    return room;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 2 || size > 4096)
        return 0;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(ndev));
    memset(priv, 0, sizeof(*priv));
    priv->ndev = ndev;
    priv->rx_fcb_present = data[0] & 1;
    priv->padding = (data[0] & 2) ? 8 : 0;
    priv->hwts_rx_en = data[0] & 4;
    ndev->features = 0;
    if (data[0] & 8)
        ndev->features |= NETIF_F_RXCSUM;
    if (data[0] & 16)
        ndev->features |= NETIF_F_HW_VLAN_CTAG_RX;
    if (data[0] & 32)
        ndev->features |= NETIF_F_GRO;
    const u16 ring = (u16)(2 + (data[1] & 15));
    data += 2;
    size -= 2;

    static etsec_buffer_descriptor bds[GFAR_MAX_RING];
    static etsec_rx_buffer buffs[GFAR_MAX_RING];
    memset(bds, 0, sizeof(bds));
    memset(buffs, 0, sizeof(buffs));
    etsec_rx_queue rxq = {};
    rxq.rx_buff = buffs;
    rxq.rx_bd_base = bds;
    rxq.ndev = ndev;
    rxq.dev = &dmadev;
    rxq.rx_ring_size = ring;
    rxq.grp = &grp;
    gfar_alloc_rx_buffs(&rxq, (int)gfar_rxbd_unused(0, 0, ring));

    unsigned int hw = 0;
    u64 stored = 0;
    bool underflow_expected = false;
    u32 held = 0;
    bool open = false, discarding = false;
    unsigned int frags = 0;
    seam_log_clear();
    delivered = 0;
    while (size >= 5) {
        const u16 status = (u16)((data[0] << 8 | data[1]) & ~(RXBD_EMPTY | RXBD_WRAP | RXBD_INTERRUPT));
        u16 len = (u16)(data[2] << 8 | data[3]);
        const u8 work = data[4];
        data += 5;
        size -= 5;
        etsec_buffer_descriptor *bd = &bds[hw];
        u32 ls = be32_to_cpu(bd->lstatus);
        if (!(ls & BD_LFLAG(RXBD_EMPTY)) || (work & 0x80)) {
            // The clean gives the ring back before the model goes on.
            clean(&rxq, 1 + (work & 63));
            continue;
        }
        // The controller writes one buffer length at most into a buffer;
        // the descriptor's length may still claim anything.
        const u32 bus = be32_to_cpu(bd->bufptr);
        const u32 n = len < MRBLR_DEFAULT ? len : MRBLR_DEFAULT;
        u8 *buf = bus_to_virt(bus);
        const size_t copy = n < size ? n : size;
        memcpy(buf, data, copy);
        memset(buf + copy, 0x5a, n - copy);
        stored += len;
        // What the driver holds of the open frame, to know when a last
        // length falls below it.
        if (status & RXBD_FIRST)
            open = discarding = false;
        if (discarding) {
            discarding = !(status & RXBD_LAST);
        } else if (!open) {
            // A first buffer longer than the room its packet buffer leaves
            // before the shared info is dropped as well (the room is
            // smaller where that record is wider).
            if (len > MRBLR_DEFAULT || len > first_room(page_address(buffs[0].pg)))
                discarding = !(status & RXBD_LAST);
            else
                open = true, held = len, frags = 0;
        } else {
            const int part = (status & RXBD_LAST) ? (int)len - (int)held : (int)len;
            if (part < 0)
                underflow_expected = true;
            else if (part > (int)MRBLR_DEFAULT || (part > 0 && frags == MAX_SKB_FRAGS))
                open = false, discarding = !(status & RXBD_LAST);
            else if (part > 0)
                held += (u32)part, frags++;
        }
        if (status & RXBD_LAST)
            open = false;
        bd->lstatus = cpu_to_be32((ls & BD_LFLAG(RXBD_WRAP)) | BD_LFLAG(status) | len);
        hw = hw + 1 == ring ? 0 : hw + 1;
    }
    clean(&rxq, 256);

    // Frames delivered never carry more than the descriptors claimed, and
    // the queue counts what went up: the Ethernet header, and for a frame
    // the stack untagged in software, its VLAN tag, left before delivery.
    const u64 headers = delivered + ETH_HLEN * (u64)rxq.rx_packets;
    if (rxq.rx_bytes > stored || headers > rxq.rx_bytes || rxq.rx_bytes - headers > VLAN_HLEN * (u64)rxq.rx_packets)
        abort();
    if (underflow_expected != (strstr(seam_log(), "gianfar: rx fragment size underflow") != nullptr))
        abort();
    for (u16 i = 0; i < ring; i++) {
        const bool owned = be32_to_cpu(bds[i].lstatus) & BD_LFLAG(RXBD_EMPTY);
        if (owned && !buffs[i].pg)
            abort();
        if (buffs[i].pg && buffs[i].page_offset != 0 && buffs[i].page_offset != GFAR_RXB_TRUESIZE)
            abort();
    }
    if (rxq.skb) {
        dev_kfree_skb_any(rxq.skb);
        rxq.skb = nullptr;
    }
    for (u16 i = 0; i < ring; i++)
        if (buffs[i].pg) {
            dma_unmap_page_attrs(&dmadev, buffs[i].dma, PAGE_SIZE, DMA_DIR_FROM_DEVICE, 0);
            __free_page(buffs[i].pg);
        }
    return 0;
}
