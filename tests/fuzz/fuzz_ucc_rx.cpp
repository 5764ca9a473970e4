// Descriptor status/length sequences into the UCC Ethernet receive path.
// A model of the engine fills the ring in order over plain memory standing
// for coherent memory: it writes at most one buffer length into each
// buffer and hands the descriptor back with the status and length the
// input chose. The driver must stay consistent: no frame is longer than
// its buffer (a length below the FCS never underflows), the counters
// stay within what the engine handed over, and every descriptor the engine owns has a buffer.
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
#include <morvu/fsl_soc.h>
#include "../../drivers/net/ethernet/freescale/ucc_geth.h"

// The engine's clock set-up asks the processor's version; the receive
// path never reaches it.
u32 fsl_soc_pvr() { return 0; }

namespace {

net_device *ndev;
ucc_eth_controller *ug;
ucc_eth_params params;
device dmadev;
u64 dmamask = 0xffffffff;
u64 delivered, delivered_frames;
int check_frame(skbuff **pskb);

constexpr unsigned int MAX_RING = 36;
alignas(32) u8 ring[8 * MAX_RING];
skbuff *slots[MAX_RING];

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_skb_memory();
    seam_enter_process(50);
    device_initialize(&dmadev);
    dmadev.kobj.name = "ucc";
    dmadev.dma_mask = &dmamask;
    dmadev.coherent_dma_mask = 0xffffffff;
    ndev = alloc_etherdev(sizeof(ucc_eth_controller));
    if (!ndev)
        abort();
    ndev->dev.parent = &dmadev;
    rtnl_lock();
    if (netdev_rx_handler_register(ndev, check_frame, nullptr))
        abort();
    rtnl_unlock();
    params = ugeth_primary_info;
    ug = static_cast<ucc_eth_controller *>(netdev_priv(ndev));
    ucc_geth_setup_controller(ug, ndev, &params);
}

u8 *bus_to_virt(u32 bus) { return reinterpret_cast<u8 *>(seam_page_offset + bus); }

int check_frame(skbuff **pskb)
{
    skbuff *skb = *pskb;
    // What went up fits the buffer less the FCS, header included.
    if ((u64)skb->len + ETH_HLEN + 4 > params.uf_info.max_rx_buf_length)
        abort();
    delivered += skb->len;
    delivered_frames++;
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 4096)
        return 0;
    const u16 len = (u16)(8 + 4 * (data[0] % 8));
    data++;
    size--;
    params.bdRingLenRx[0] = len;
    memset(ring, 0, sizeof(ring));
    memset(slots, 0, sizeof(slots));
    ug->p_rx_bd_ring[0] = ring;
    ug->rxBd[0] = ring;
    ug->rx_skbuff[0] = slots;
    ug->skb_currx[0] = 0;
    ndev->stats = {};
    delivered = delivered_frames = 0;
    for (unsigned int i = 0; i < len; i++)
        ugeth_bd_set_status(ug, ring + 8 * i, i + 1 == len ? (u16)(R_I | R_W) : R_I);
    for (unsigned int i = 0; i < len; i++)
        if (ucc_geth_attach_rx_buffer(ug, ring + 8 * i, 0, (int)i))
            abort();

    const unsigned int mrblr = params.uf_info.max_rx_buf_length;
    unsigned int hw = 0;
    u64 handed = 0, claimed = 0;
    while (size >= 5) {
        const u16 status = (u16)(data[0] << 8 | data[1]);
        const u16 length = (u16)(data[2] << 8 | data[3]);
        const u8 work = data[4];
        data += 5;
        size -= 5;
        u8 *bd = ring + 8 * hw;
        const u16 st = ugeth_bd_status(ug, bd);
        if (!(st & R_E) || (work & 0x80)) {
            (void)ucc_geth_rx(ug, 0, 1 + (work & 63));
            continue;
        }
        const u32 buf = ugeth_bd_buf(ug, bd);
        if (!buf)
            abort(); // the engine was given a descriptor without a buffer
        const size_t n = length < mrblr ? length : mrblr;
        const size_t copy = n < size ? n : size;
        memcpy(bus_to_virt(buf), data, copy);
        memset(bus_to_virt(buf) + copy, 0x5a, n - copy);
        ugeth_bd_set_length(ug, bd, length);
        ugeth_bd_set_status(ug, bd, (u16)((st & (R_W | R_I)) | (status & ~(R_E | R_W | R_I))));
        handed++;
        claimed += length;
        hw = (st & R_W) ? 0 : hw + 1;
    }
    for (int i = 0; i < 4; i++)
        (void)ucc_geth_rx(ug, 0, 256);

    // Each descriptor was a frame or a drop, at most once; the stack may
    // still refuse a frame the driver passed up. A frame's bytes are its
    // length less the FCS: never more than was claimed, never below a
    // header (an underflow would show as a huge count).
    const u64 pk = ndev->stats.rx_packets;
    if (pk + ndev->stats.rx_dropped > handed || delivered_frames > pk)
        abort();
    if (ndev->stats.rx_bytes + 4 * pk > claimed || ndev->stats.rx_bytes < ETH_HLEN * pk)
        abort();
    for (unsigned int i = 0; i < len; i++) {
        const bool owned = ugeth_bd_status(ug, ring + 8 * i) & R_E;
        if (owned && !slots[i])
            abort();
    }
    for (unsigned int i = 0; i < len; i++)
        if (slots[i]) {
            dma_unmap_page_attrs(&dmadev, ugeth_bd_buf(ug, ring + 8 * i), mrblr, DMA_DIR_FROM_DEVICE, 0);
            dev_kfree_skb_any(slots[i]);
            slots[i] = nullptr;
        }
    return 0;
}
