// UCC Ethernet over a QUICC Engine that is plain memory: the boot's tree
// (tests/emu/test_ucc_geth.py) places the engine's register block and its
// RAM in emulator memory the kernel does not manage, so the real engine
// code and the driver's probe run unchanged against it. The case plays the
// engine's part: it takes frames from ready transmit descriptors, puts a
// frame into a receive descriptor, raises the unit's events and calls the
// interrupt, then checks that stopping gives back every engine resource.
// The case starts the engine itself: the start-up at boot is not run for
// this node (see the tree's comment).
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <net/ethernet.h>
#include <morvu/skbuff.h>
#include <morvu/irq.h>
#include <morvu/mm.h>
#include <morvu/qe.h>
#include <asm/io.h>
#include <morvu/delay.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <net/dev_path.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include "../../drivers/net/ethernet/freescale/ucc_geth.h"
#include "../../drivers/soc/fsl/qe/qe_internal.h"

namespace {

constexpr u16 TEST_TYPE = 0x88B5;
constexpr unsigned int FRAMES = 3;

u8 *kt_buf(const ucc_eth_controller *ug, const u8 *bd) { return static_cast<u8 *>(__va(ugeth_bd_buf(ug, bd))); }

void kt_pattern(u8 *p, unsigned int n, unsigned int seed)
{
    for (unsigned int i = 0; i < n; i++)
        p[i] = (u8)(seed * 31 + i * 7);
}

// Frames of 60 + 10 * i bytes, the test type and a pattern.
unsigned int kt_frame(u8 *out, const net_device *dev, unsigned int i)
{
    const unsigned int n = 60 + 10 * i;
    memset(out, 0xff, ETH_ALEN);
    memcpy(out + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    out[12] = TEST_TYPE >> 8;
    out[13] = TEST_TYPE & 0xff;
    kt_pattern(out + ETH_HLEN, n - ETH_HLEN, i);
    return n;
}

// The events given, then the unit's interrupt as the engine would raise
// it; the event register clears on a written one, so the model clears it.
void kt_raise(ucc_eth_controller *ug, u32 events)
{
    iowrite32be(events, ug->uccf->p_ucce);
    local_bh_disable();
    unsigned long flags;
    local_irq_save(flags);
    (void)generic_handle_irq((unsigned int)ug->ug_info->uf_info.irq);
    local_irq_restore(flags);
    local_bh_enable(); // the poll runs here
    iowrite32be(0, ug->uccf->p_ucce);
}

int kt_rx_seen, kt_rx_bad;
int kt_rx(skbuff **pskb)
{
    skbuff *skb = *pskb;
    u8 want[256];
    const unsigned int n = kt_frame(want, skb->dev, 7);
    // The stack has taken the Ethernet header; its bytes are still before data.
    if (skb->len != n - ETH_HLEN || memcmp(skb->data, want + ETH_HLEN, n - ETH_HLEN))
        kt_rx_bad++;
    kt_rx_seen++;
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

bool kt_wait_carrier(net_device *dev)
{
    for (int i = 0; i < 60 && !netif_carrier_ok(dev); i++)
        msleep(50);
    // The queue discipline is attached by the link watch after the carrier.
    msleep(1100);
    return netif_carrier_ok(dev);
}

} // namespace

KTEST_MANUAL(ucc, probe_open_transmit_receive_stop)
{
    net_device *dev = dev_get_by_name(&init_net, "eth0");
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(dev->dev_ops && dev->dev_ops->ndo_start_xmit == ucc_geth_start_xmit);
    KT_EXPECT_EQ(qe_engine_reset(), 0);
    KT_EXPECT(muram_pool != nullptr);
    if (!muram_pool) {
        dev_put(dev);
        return;
    }
    auto *ug = static_cast<ucc_eth_controller *>(netdev_priv(dev));
    const size_t ram_before = gen_pool_avail(muram_pool);
    unsigned int snums_before = 0;
    for (unsigned int i = 0; i < qe_snum_count; i++)
        snums_before += (qe_snum_state[i / (8 * sizeof(unsigned long))] >> (i % (8 * sizeof(unsigned long)))) & 1;

    rtnl_lock();
    const int opened = netdev_rx_handler_register(dev, kt_rx, nullptr) ?: dev_open(dev, nullptr);
    rtnl_unlock();
    KT_EXPECT_EQ(opened, 0);
    if (opened) {
        dev_put(dev);
        return;
    }
    KT_EXPECT(gen_pool_avail(muram_pool) < ram_before);
    KT_EXPECT(ug->uccf && ug->p_tx_bd_ring[0] && ug->p_rx_bd_ring[0] && ug->p_rx_glbl_pram);
    KT_EXPECT(kt_wait_carrier(dev));

    // Transmit: each frame in its own ready descriptor, in order, then
    // confirmed through the transmit event and the poll.
    const unsigned long tx_before = dev->stats.tx_packets;
    int sent = 0;
    for (unsigned int i = 0; i < FRAMES; i++) {
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        if (!skb)
            break;
        skb_reserve(skb, 64);
        const unsigned int n = kt_frame(static_cast<u8 *>(skb_put(skb, 0)), dev, i);
        (void)skb_put(skb, n);
        skb_reset_mac_header(skb);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(TEST_TYPE);
        sent += dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
    }
    KT_EXPECT_EQ(sent, (int)FRAMES);
    // The engine sends what is ready, the stack's own frames among
    // them, and confirms until the queue has let all of the case's out.
    int ours = 0, intact = 0, others = 0;
    u8 *bd = ug->p_tx_bd_ring[0];
    for (int round = 0; round < 50 && ours < (int)FRAMES; round++) {
        for (;;) {
            const u16 st = ugeth_bd_status(ug, bd);
            if (!(st & T_R))
                break;
            const u8 *f = kt_buf(ug, bd);
            if (ugeth_bd_length(ug, bd) >= ETH_HLEN && f[12] == (TEST_TYPE >> 8) && f[13] == (TEST_TYPE & 0xff)) {
                u8 want[256];
                const unsigned int n = kt_frame(want, dev, (unsigned int)ours);
                intact += ugeth_bd_length(ug, bd) == n && (st & T_L) && !memcmp(f, want, n);
                ours++;
            } else {
                others++;
            }
            ugeth_bd_set_status(ug, bd, (u16)(st & ~T_R));
            bd = (st & T_W) ? ug->p_tx_bd_ring[0] : bd + 8;
        }
        kt_raise(ug, 0x00010000u); // transmit buffer, queue 0
        msleep(10);
    }
    KT_EXPECT_EQ(ours, (int)FRAMES);
    KT_EXPECT_EQ(intact, (int)FRAMES);
    KT_EXPECT_EQ(dev->stats.tx_packets - tx_before, (unsigned long)(ours + others));
    KT_EXPECT(ug->confBd[0] == bd);
    printk("ucc: the engine sent %d frames of the stack's besides\n", others);

    // Receive: one whole frame into the first empty descriptor.
    const unsigned long rx_before = dev->stats.rx_packets;
    u8 *rbd = ug->p_rx_bd_ring[0];
    const u16 rst = ugeth_bd_status(ug, rbd);
    KT_EXPECT(rst & R_E);
    if (rst & R_E) {
        const unsigned int n = kt_frame(kt_buf(ug, rbd), dev, 7);
        ugeth_bd_set_length(ug, rbd, (u16)(n + 4));
        ugeth_bd_set_status(ug, rbd, (u16)((rst & (R_W | R_I)) | R_F | R_L));
        kt_raise(ug, 0x00000001u); // receive frame, queue 0
    }
    KT_EXPECT_EQ(kt_rx_seen, 1);
    KT_EXPECT_EQ(kt_rx_bad, 0);
    KT_EXPECT_EQ(dev->stats.rx_packets - rx_before, 1ul);
    KT_EXPECT(ugeth_bd_status(ug, rbd) & R_E);

    // Stop: engine RAM, serial numbers and rings all given back.
    rtnl_lock();
    dev_close(dev);
    netdev_rx_handler_unregister(dev);
    rtnl_unlock();
    unsigned int snums_after = 0;
    for (unsigned int i = 0; i < qe_snum_count; i++)
        snums_after += (qe_snum_state[i / (8 * sizeof(unsigned long))] >> (i % (8 * sizeof(unsigned long)))) & 1;
    KT_EXPECT_EQ(gen_pool_avail(muram_pool), ram_before);
    KT_EXPECT_EQ(snums_after, snums_before);
    KT_EXPECT(!ug->uccf && !ug->p_tx_bd_ring[0]);
    printk("ucc: %d frames sent and confirmed, 1 received, engine RAM back to %u bytes\n", sent,
           (unsigned int)gen_pool_avail(muram_pool));
    dev_put(dev);
}
