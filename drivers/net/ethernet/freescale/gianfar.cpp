// The eTSEC platform driver "fsl-gianfar": one network device per
// controller node. It reads the node, works out the controller's
// capabilities and errata, programs the MAC, the address filters, the
// receive filer and the coalescing, and carries the device operations.
// The rings and the data path are gianfar_rings.cpp.
#include "gianfar.h"
#include <morvu/netdevice.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/of_net.h>
#include <morvu/of_device.h>
#include <morvu/phy.h>
#include <morvu/interrupt.h>
#include <morvu/ioremap.h>
#include <morvu/irqflags.h>
#include <morvu/delay.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/uaccess.h>
#include <morvu/fsl_soc.h>
#include <morvu/init.h>
#include <morvu/mii.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/dev_ioctl.h>
#include <net/rtnetlink.h>
#include <morvu/pm_wakeup.h>
#include <asm/io.h>

namespace {

constexpr u8 ADDR_RANDOM = 1; // address assignment type: made up at probe

// These helpers number bits from zero within priv->state. Loads use acquire order and updates use
// acquire-release, so a thread that sees a bit change also sees the writes made before that
// change.
inline bool test_state(const etsec_controller *p, unsigned int bit) { return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE) & (1ul << bit); }
inline void set_state(etsec_controller *p, unsigned int bit) { __atomic_fetch_or(&p->state, 1ul << bit, __ATOMIC_ACQ_REL); }
inline void clear_state(etsec_controller *p, unsigned int bit) { __atomic_fetch_and(&p->state, ~(1ul << bit), __ATOMIC_ACQ_REL); }
// Returns whether the bit was already set. A false result means this caller has just set it, which
// is how GFAR_RESETTING works as a lock: spin until false, do the work, then clear_state.
inline bool test_and_set_state(etsec_controller *p, unsigned int bit)
{
    return __atomic_fetch_or(&p->state, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}

// Group 0's register block also holds the registers shared by the whole controller, so group 0
// must be mapped before nearly everything else here can run.
u8 *main_regs(etsec_controller *p) { return p->gfargrp[0].regs; }

// ---------------------------------------------------------------------------
// Filer, hash and address registers.

void gfar_write_filer(etsec_controller *priv, u32 far, u32 fcr, u32 fpr)
{
    u8 *regs = main_regs(priv);
    gfar_write(regs, GFAR_RQFAR, far);
    gfar_write(regs, GFAR_RQFCR, fcr);
    gfar_write(regs, GFAR_RQFPR, fpr);
}

// Fills the software copy of the table first and then pushes it to the hardware. The bound is
// inclusive, so MAX_FILER_IDX + 1 entries are written, including those beyond the returned
// cur_filer_idx, which leaves no stale rule in the controller.
void gfar_init_filer_table(etsec_controller *priv)
{
    priv->cur_filer_idx = gfar_filer_defaults(priv->ftp_rqfcr, priv->ftp_rqfpr);
    for (u32 i = 0; i <= MAX_FILER_IDX; i++)
        gfar_write_filer(priv, i, priv->ftp_rqfcr[i], priv->ftp_rqfpr[i]);
}

// Slot 0 is the station's own address and slots 1 to 15 are exact-match filters. A slot takes two
// words, 8 bytes in total, so slot 3 is written at GFAR_MACSTNADDR1 + 24 and + 28.
void gfar_set_mac_for_addr(u8 *regs, int num, const u8 *addr)
{
    u32 hi, lo;
    gfar_mac_words(addr, &hi, &lo);
    gfar_write(regs, GFAR_MACSTNADDR1 + 8 * num, hi);
    gfar_write(regs, GFAR_MACSTNADDR1 + 8 * num + 4, lo);
}

void gfar_clear_exact_match(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    static constexpr u8 zero[6] = {};
    // Starts at 1 because slot 0 holds the device's own address and must survive.
    for (int i = 1; i < 16; i++)
        gfar_set_mac_for_addr(main_regs(priv), i, zero);
}

// Sets the bucket bit for one address with a read-modify-write, leaving other buckets alone.
// Several addresses can share a bucket, so a single address cannot be taken out again;
// gfar_set_multi clears the table and rebuilds it instead.
void gfar_set_hash_for_addr(etsec_controller *priv, const u8 *addr)
{
    gfar_hash_bit hb = gfar_hash_position(addr, priv->hash_width);
    u8 *reg = priv->hash_regs[hb.reg];
    iowrite32be(ioread32be(reg) | hb.bit, reg);
}

// Rebuilds the receive filter from dev->flags and the multicast list. It changes just the
// promiscuous bit of RCTRL and keeps the rest as read, so gfar_mac_reset must write its own RCTRL
// value before calling here.
void gfar_set_multi(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    u8 *regs = main_regs(priv);
    u32 rctrl = gfar_read(regs, GFAR_RCTRL);
    if (dev->flags & IFF_PROMISC)
        rctrl |= RCTRL_PROM;
    else
        rctrl &= ~RCTRL_PROM;
    gfar_write(regs, GFAR_RCTRL, rctrl);

    // Setting all the hash bits accepts whatever group address arrives, so the list need not be
    // walked. The exact-match slots keep their old contents on this path.
    if (dev->flags & IFF_ALLMULTI) {
        for (int i = 0; i < 16; i++)
            iowrite32be(0xffffffff, priv->hash_regs[i]);
        return;
    }
    for (int i = 0; i < 16; i++)
        iowrite32be(0, priv->hash_regs[i]);
    // The exact-match slots are used up first and the hash takes the overflow. With the extended
    // hash and 20 addresses, the first 15 go to slots 1 to 15 and the last 5 are hashed. Without
    // it em_num is 0, so idx 1 already fails the test and the whole list is hashed.
    int idx = 1;
    const int em_num = (priv->switches & GFAR_SW_EXTENDED_HASH) ? 15 : 0;
    if (em_num)
        gfar_clear_exact_match(dev);
    for (list_head *p = dev->mc.list.next; p != &dev->mc.list; p = p->next) {
        hw_addr_entry *ha = container_of(p, hw_addr_entry, list);
        if (idx <= em_num) {
            gfar_set_mac_for_addr(regs, idx, ha->addr);
            idx++;
        } else {
            gfar_set_hash_for_addr(priv, ha->addr);
        }
    }
}

// ---------------------------------------------------------------------------
// Halt, MAC reset, start and stop.

bool gfar_is_rx_dma_stopped(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    if (!gfar_has_errata(priv, GFAR_ERRATA_A002))
        return true;
    u32 res = gfar_read(regs, GFAR_RIDLE_PROBE);
    return (res & 0x7f807f80) == (res & 0x00007f80) << 16;
}

// Acknowledges pending events by writing ones to IEVENT and then masks the sources, for each
// parsed group. gfar_halt relies on the acknowledgement: stop-complete events left from an earlier
// halt would otherwise look like the answer to the new request.
void gfar_ints_disable(etsec_controller *priv)
{
    for (u32 i = 0; i < priv->num_grps; i++) {
        u8 *regs = priv->gfargrp[i].regs;
        gfar_write(regs, GFAR_IEVENT, 0xffffffff);
        gfar_write(regs, GFAR_IMASK, 0);
    }
}

void gfar_ints_enable(etsec_controller *priv)
{
    for (u32 i = 0; i < priv->num_grps; i++)
        gfar_write(priv->gfargrp[i].regs, GFAR_IMASK, IMASK_DEFAULT);
}

// Brings the controller to rest: queues off, a pause for work in progress, interrupts masked, a
// graceful stop of both DMA directions, and finally the MAC's receiver and transmitter off. The
// MAC goes last so that the DMA engines can finish frames before the line side is cut.
void gfar_halt(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    gfar_write(regs, GFAR_RQUEUE, 0);
    gfar_write(regs, GFAR_TQUEUE, 0);
    mdelay(10);
    gfar_ints_disable(priv);

    constexpr u32 both = IEVENT_GRSC | IEVENT_GTSC;
    if ((gfar_read(regs, GFAR_IEVENT) & both) != both) {
        // Requests both graceful stops by setting bits in DMACTRL while keeping the others.
        // gfar_start has to clear the same two bits before DMA can run again.
        gfar_write(regs, GFAR_DMACTRL, gfar_read(regs, GFAR_DMACTRL) | DMACTRL_GRS | DMACTRL_GTS);
        for (;;) {
            u32 ev = 0;
            for (int i = 0; i < 1000; i++) {
                ev = gfar_read(regs, GFAR_IEVENT);
                if ((ev & both) == both)
                    break;
            }
            if ((ev & both) == both || (ev & IEVENT_GRSC) || gfar_is_rx_dma_stopped(priv))
                break;
        }
    }
    gfar_write(regs, GFAR_MACCFG1, gfar_read(regs, GFAR_MACCFG1) & ~(MACCFG1_RX_EN | MACCFG1_TX_EN));
}

// Programs interrupt coalescing for the queues whose bits are set in the masks, bit i for queue i.
// A register is zeroed before it gets a new value, so the old setting is switched off first, and a
// queue with coalescing disabled simply stays at zero.
void gfar_configure_coalescing(etsec_controller *priv, unsigned long tx_mask, unsigned long rx_mask)
{
    u8 *regs = main_regs(priv);
    if (priv->mode == MQ_MG_MODE) {
        for (u32 i = 0; i < priv->num_tx_queues; i++) {
            if (!(tx_mask & (1ul << i)))
                continue;
            gfar_write(regs, GFAR_TXIC0 + 4 * i, 0);
            if (priv->tx_queue[i]->txcoalescing)
                gfar_write(regs, GFAR_TXIC0 + 4 * i, priv->tx_queue[i]->txic);
        }
        for (u32 i = 0; i < priv->num_rx_queues; i++) {
            if (!(rx_mask & (1ul << i)))
                continue;
            gfar_write(regs, GFAR_RXIC0 + 4 * i, 0);
            if (priv->rx_queue[i]->rxcoalescing)
                gfar_write(regs, GFAR_RXIC0 + 4 * i, priv->rx_queue[i]->rxic);
        }
        return;
    }
    // Outside multi-group mode there is one register per direction, loaded from queue 0, and the
    // two masks have no effect.
    gfar_write(regs, GFAR_TXIC, 0);
    if (priv->tx_queue[0]->txcoalescing)
        gfar_write(regs, GFAR_TXIC, priv->tx_queue[0]->txic);
    gfar_write(regs, GFAR_RXIC, 0);
    if (priv->rx_queue[0]->rxcoalescing)
        gfar_write(regs, GFAR_RXIC, priv->rx_queue[0]->rxic);
}

// Resets the MAC and programs it again from the software state: features, flags, switches, ring
// sizes and the device address. Those fields must be right before the call, since the reset
// discards what the registers held. It ends with interrupts masked and receive and transmit still
// disabled; gfar_start turns them on.
void gfar_mac_reset(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    net_device *ndev = priv->ndev;
    // The reset bit is held for a short delay and then released, with a second delay so the MAC
    // has settled before the next register write.
    gfar_write(regs, GFAR_MACCFG1, MACCFG1_SOFT_RESET);
    udelay(3);
    gfar_write(regs, GFAR_MACCFG1, 0);
    udelay(3);

    // Records whether received frames carry a control block in front of the data. The conditions
    // are those that switch on checksum, VLAN, time-stamp or filer handling in RCTRL further down,
    // so a new receive feature that needs the block must be added in both places.
    priv->rx_fcb_present = (ndev->features & (NETIF_F_RXCSUM | NETIF_F_HW_VLAN_CTAG_RX)) || priv->hwts_rx_en ||
                           (priv->switches & GFAR_SW_RX_FILER);

    gfar_write(regs, GFAR_MAXFRM, MAXFRM_DEFAULT);
    gfar_write(regs, GFAR_MRBLR, MRBLR_DEFAULT);
    gfar_write(regs, GFAR_MINFLR, MINFLR_DEFAULT);
    u32 maccfg2 = MACCFG2_INIT;
    if (gfar_has_errata(priv, GFAR_ERRATA_74))
        maccfg2 |= MACCFG2_HUGE_LENCHECK;
    gfar_write(regs, GFAR_MACCFG2, maccfg2);

    for (int i = 0; i < 16; i++)
        iowrite32be(0, priv->hash_regs[i]);
    if (priv->switches & GFAR_SW_EXTENDED_HASH)
        gfar_clear_exact_match(ndev);

    u32 rctrl = 0;
    // With the filer on, the table written by gfar_init_filer_table takes part in choosing the
    // receive queue, and RIR0 is set up alongside it.
    if (priv->switches & GFAR_SW_RX_FILER) {
        rctrl |= RCTRL_FILER;
        gfar_write(regs, GFAR_RIR0, RIR0_SQSS);
    }
    if (ndev->flags & IFF_PROMISC)
        rctrl |= RCTRL_PROM;
    if (ndev->features & NETIF_F_RXCSUM)
        rctrl |= RCTRL_CHECKSUMMING;
    if (priv->switches & GFAR_SW_EXTENDED_HASH)
        rctrl |= RCTRL_EXTHASH;
    // The padding count sits in a field starting at bit 16. The value 10 set by gfar_probe for
    // controllers with a timer becomes 0x000a0000 here.
    if (priv->padding)
        rctrl |= ((u32)priv->padding << 16) & RCTRL_PADDING_MASK;
    if (priv->hwts_rx_en)
        rctrl |= RCTRL_TS_ENABLE;
    if (ndev->features & NETIF_F_HW_VLAN_CTAG_RX)
        rctrl |= RCTRL_VLEX;
    gfar_write(regs, GFAR_RCTRL, rctrl);

    // Sets the flow-control threshold for each receive ring: the ring size in the low bits and the
    // number 16 from bit 24 up. A ring of 256 descriptors gives 0x10000100.
    for (u32 i = 0; i < priv->num_rx_queues; i++)
        gfar_write(regs, GFAR_RQPRM0 + 4 * i, priv->rx_queue[i]->rx_ring_size | (16u << 24));
    gfar_write(regs, GFAR_PTV, PTV_DEFAULT);
    // RCTRL is written a second time with LFC added, now that the ring parameters and the pause
    // time are in place. Setting it in the first write would enable it before its thresholds were
    // known.
    gfar_write(regs, GFAR_RCTRL, rctrl | RCTRL_LFC);

    u32 tctrl = (ndev->features & NETIF_F_IP_CSUM) ? TCTRL_CSUM : 0;
    // Strict priority and weighted round robin are alternatives, and only the weighted scheme
    // needs the queue weights. gfar_probe picks priority when there is a single transmit queue.
    if (priv->switches & GFAR_SW_PRIO_SCHED) {
        tctrl |= TCTRL_PRIO;
    } else {
        tctrl |= TCTRL_WRR;
        gfar_write(regs, GFAR_TR03WT, TQUEUE_WEIGHT_DEFAULT);
        gfar_write(regs, GFAR_TR47WT, TQUEUE_WEIGHT_DEFAULT);
    }
    if (ndev->features & NETIF_F_HW_VLAN_CTAG_TX)
        tctrl |= TCTRL_VLINS;
    gfar_write(regs, GFAR_TCTRL, tctrl);

    gfar_set_mac_for_addr(regs, 0, ndev->dev_addr);
    // Puts the multicast filter back, as the hash registers were zeroed above. RCTRL has its final
    // value by now, which this call reads and writes back.
    gfar_set_multi(ndev);
    gfar_ints_disable(priv);
    // Masks of 0xff select queues 0 to 7, so coalescing settings lost in the reset are loaded
    // again for the queues in use.
    gfar_configure_coalescing(priv, 0xff, 0xff);
}

// Tells the controller where the descriptor rings start. The base registers are 8 bytes apart, and
// just the low 32 bits of the address are written, so rings must lie within reach of a 32-bit
// address. The rings must already be allocated.
void gfar_init_tx_rx_base(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    for (u32 i = 0; i < priv->num_tx_queues; i++)
        gfar_write(regs, GFAR_TBASE0 + 8 * i, (u32)priv->tx_queue[i]->tx_bd_dma_base);
    for (u32 i = 0; i < priv->num_rx_queues; i++)
        gfar_write(regs, GFAR_RBASE0 + 8 * i, (u32)priv->rx_queue[i]->rx_bd_dma_base);
}

// The counterpart of gfar_halt. Queues are enabled and DMA is released first, then the MAC, and
// the interrupts come last, so no interrupt is raised by a half-started controller.
void gfar_start(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    gfar_write(regs, GFAR_RQUEUE, priv->rqueue);
    gfar_write(regs, GFAR_TQUEUE, priv->tqueue);
    u32 dmactrl = gfar_read(regs, GFAR_DMACTRL) | DMACTRL_INIT;
    gfar_write(regs, GFAR_DMACTRL, dmactrl);
    // DMACTRL is written twice: first with the initial bits added while any stop request stands,
    // then with the graceful-stop bits removed, which lets DMA go.
    gfar_write(regs, GFAR_DMACTRL, dmactrl & ~(DMACTRL_GRS | DMACTRL_GTS));
    for (u32 i = 0; i < priv->num_grps; i++) {
        u8 *r = priv->gfargrp[i].regs;
        // Writes back the per-queue bits that gfar_parse_group collected for this group, which
        // clears the halt state of exactly the queues the group owns.
        gfar_write(r, GFAR_TSTAT, priv->gfargrp[i].tstat);
        gfar_write(r, GFAR_RSTAT, priv->gfargrp[i].rstat);
    }
    gfar_write(regs, GFAR_MACCFG1, gfar_read(regs, GFAR_MACCFG1) | MACCFG1_RX_EN | MACCFG1_TX_EN);
    gfar_ints_enable(priv);
    // Arms the transmit watchdog, whose expiry ends up in gfar_timeout.
    __netdev_watchdog_up(priv->ndev);
}

// Brings the device from stopped to running. The MAC is reset before the rings are allocated, so a
// failed allocation returns with the controller quiet, GFAR_DOWN still set and NAPI not enabled.
// On success the transmit queues are woken last, once there is something to send through.
int startup_gfar(net_device *ndev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(ndev));
    gfar_mac_reset(priv);
    int err = gfar_alloc_rings(priv);
    if (err)
        return err;
    gfar_init_tx_rx_base(priv);
    // The fences keep the order visible to other processors: ring set-up, then the cleared
    // GFAR_DOWN, then the register writes that start the hardware.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    clear_state(priv, GFAR_DOWN);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    gfar_start(priv);
    // The reset wiped the speed, duplex and pause settings, so the remembered link is forgotten
    // too. The next link-up report then differs from it and adjust_link programs the MAC afresh. A
    // duplex of -1 matches neither half (0) nor full (1).
    priv->oldlink = 0;
    priv->oldspeed = 0;
    priv->oldduplex = -1;
    phy_start(ndev->phydev);
    for (u32 i = 0; i < priv->num_grps; i++) {
        napi_enable(&priv->gfargrp[i].napi_rx);
        napi_enable(&priv->gfargrp[i].napi_tx);
    }
    for (u32 i = 0; i < ndev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(ndev, i));
    return 0;
}

// Undoes startup_gfar. Transmit is stopped and GFAR_DOWN published before the pollers are waited
// for, and the rings are freed only after the halt, because the hardware and the pollers may use
// them until then. napi_disable can sleep, so this needs process context.
void stop_gfar(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    netif_tx_stop_all_queues(dev);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    set_state(priv, GFAR_DOWN);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (u32 i = 0; i < priv->num_grps; i++) {
        napi_disable(&priv->gfargrp[i].napi_rx);
        napi_disable(&priv->gfargrp[i].napi_tx);
    }
    gfar_halt(priv);
    phy_stop(dev->phydev);
    gfar_free_rings(priv);
}

// Stops and restarts the device as one step. GFAR_RESETTING keeps out other resets, MTU changes
// and feature changes, and makes gfar_update_link_state stand back meanwhile. It must be called
// with the device running, because stop_gfar disables NAPI contexts that startup_gfar enabled.
void reset_gfar(net_device *ndev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(ndev));
    while (test_and_set_state(priv, GFAR_RESETTING))
        barrier();
    stop_gfar(ndev);
    if (startup_gfar(ndev))
        netdev_err(ndev, "restart failed\n");
    clear_state(priv, GFAR_RESETTING);
}

void gfar_reset_task(work_item *work)
{
    etsec_controller *priv = container_of(work, etsec_controller, reset_task);
    reset_gfar(priv->ndev);
}

// ---------------------------------------------------------------------------
// Interrupts and the PHY.

void free_grp_irqs(etsec_int_group *grp, bool three)
{
    if (three) {
        free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
        free_irq(grp->irqinfo[GFAR_RX]->irq, grp);
        free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
    } else {
        free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
    }
}

// Requests either three separate lines (error, transmit, receive) or one combined line, depending
// on the device flags. A failure part way frees the lines this group already took, so the caller
// finds a group either fully registered or not at all.
int register_grp_irqs(etsec_int_group *grp)
{
    etsec_controller *priv = grp->priv;
    net_device *dev = priv->ndev;
    int err;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
        err = request_irq(grp->irqinfo[GFAR_ER]->irq, gfar_error, 0, grp->irqinfo[GFAR_ER]->name, grp);
        if (err < 0) {
            if (priv->msg_enable & NETIF_MSG_INTR)
                netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_ER]->irq);
            return err;
        }
        enable_irq_wake(grp->irqinfo[GFAR_ER]->irq);
        err = request_irq(grp->irqinfo[GFAR_TX]->irq, gfar_transmit, 0, grp->irqinfo[GFAR_TX]->name, grp);
        if (err < 0) {
            if (priv->msg_enable & NETIF_MSG_INTR)
                netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_TX]->irq);
            free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
            return err;
        }
        err = request_irq(grp->irqinfo[GFAR_RX]->irq, gfar_receive, 0, grp->irqinfo[GFAR_RX]->name, grp);
        if (err < 0) {
            if (priv->msg_enable & NETIF_MSG_INTR)
                netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_RX]->irq);
            free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
            free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
            return err;
        }
        enable_irq_wake(grp->irqinfo[GFAR_RX]->irq);
        return 0;
    }
    err = request_irq(grp->irqinfo[GFAR_TX]->irq, gfar_interrupt, 0, grp->irqinfo[GFAR_TX]->name, grp);
    if (err < 0) {
        if (priv->msg_enable & NETIF_MSG_INTR)
            netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_TX]->irq);
        return err;
    }
    enable_irq_wake(grp->irqinfo[GFAR_TX]->irq);
    return 0;
}

void gfar_free_irq(etsec_controller *priv)
{
    bool three = priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR;
    for (u32 i = 0; i < priv->num_grps; i++)
        free_grp_irqs(&priv->gfargrp[i], three);
}

int gfar_request_irq(etsec_controller *priv)
{
    bool three = priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR;
    for (u32 i = 0; i < priv->num_grps; i++) {
        int err = register_grp_irqs(&priv->gfargrp[i]);
        if (err) {
            // Groups before i are complete and must be released, while group i has cleaned up
            // after itself. If group 1 fails, just group 0 is freed here.
            for (u32 j = 0; j < i; j++)
                free_grp_irqs(&priv->gfargrp[j], three);
            return err;
        }
    }
    return 0;
}

// IEEE 802.3 Annex 28B: what the two advertisements allow.
u32 gfar_get_flowctrl_cfg(etsec_controller *priv)
{
    phy_device *phydev = priv->ndev->phydev;
    u32 val = 0;
    // Pause frames are defined for full duplex only, so a half-duplex link gets no flow control
    // whatever the settings say.
    if (!phydev->duplex)
        return 0;
    // With pause autonegotiation off, the two switches decide directly and the partner's
    // advertisement is ignored.
    if (!(priv->switches & GFAR_SW_PAUSE_AUTONEG)) {
        if (priv->switches & GFAR_SW_TX_PAUSE)
            val |= MACCFG1_TX_FLOW;
        if (priv->switches & GFAR_SW_RX_PAUSE)
            val |= MACCFG1_RX_FLOW;
        return val;
    }
    bool lcl_pause = linkmode_test_bit(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising);
    bool lcl_asym = linkmode_test_bit(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising);
    bool rmt_pause = phydev->pause;
    bool rmt_asym = phydev->asym_pause;
    bool tx = false, rx = false;
    if (lcl_pause && rmt_pause) {
        tx = rx = true;
    } else if (lcl_asym && rmt_asym) {
        if (lcl_pause)
            rx = true;
        if (rmt_pause)
            tx = true;
    }
    if (tx)
        val |= MACCFG1_TX_FLOW;
    if (rx)
        val |= MACCFG1_RX_FLOW;
    return val;
}

// Copies the PHY's speed, duplex and pause result into the MAC. The three registers are read once,
// changed in local copies and written back together at the end, so bits owned by other code are
// kept.
void gfar_update_link_state(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    net_device *ndev = priv->ndev;
    phy_device *phydev = ndev->phydev;
    // During a reset the MAC is being reprogrammed and these writes would collide with it. Nothing
    // is lost: startup_gfar clears the remembered link, so a later report from the PHY still looks
    // like a change.
    if (test_state(priv, GFAR_RESETTING))
        return;
    if (phydev->link) {
        u32 tempval1 = gfar_read(regs, GFAR_MACCFG1);
        u32 tempval = gfar_read(regs, GFAR_MACCFG2);
        u32 ecntrl = gfar_read(regs, GFAR_ECNTRL);
        tempval1 &= ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
        if (phydev->duplex != priv->oldduplex) {
            if (!phydev->duplex)
                tempval &= ~MACCFG2_FULL_DUPLEX;
            else
                tempval |= MACCFG2_FULL_DUPLEX;
            priv->oldduplex = phydev->duplex;
        }
        if (phydev->speed != priv->oldspeed) {
            switch (phydev->speed) {
            // Gigabit uses the GMII setting, while 100 and 10 share MII and are told apart by the
            // R100 bit in ECNTRL. That bit must be cleared for 10 and 1000 as well, or it would
            // linger from an earlier 100 Mbit/s link.
            case 1000:
                tempval = (tempval & ~MACCFG2_IF) | MACCFG2_GMII;
                ecntrl &= ~ECNTRL_R100;
                break;
            case 100:
                tempval = (tempval & ~MACCFG2_IF) | MACCFG2_MII;
                ecntrl |= ECNTRL_R100;
                break;
            case 10:
                tempval = (tempval & ~MACCFG2_IF) | MACCFG2_MII;
                ecntrl &= ~ECNTRL_R100;
                break;
            default:
                if (priv->msg_enable & NETIF_MSG_LINK)
                    netdev_warn(ndev, "Ack!  Speed (%d) is not 10/100/1000!\n", phydev->speed);
                break;
            }
            // An unsupported speed is remembered too. The warning is therefore not repeated for
            // each later report of the same link.
            priv->oldspeed = phydev->speed;
        }
        tempval1 |= gfar_get_flowctrl_cfg(priv);
        // When sending of pause frames turns on, the free-buffer pointer of each receive ring is
        // written once, so the controller starts with a current position to compare with its
        // threshold. pause_tx_active remembers that this was done.
        if ((tempval1 & MACCFG1_TX_FLOW) && !priv->pause_tx_active) {
            for (u32 i = 0; i < priv->num_rx_queues; i++)
                gfar_write_rfbptr(priv->rx_queue[i]);
            priv->pause_tx_active = 1;
        }
        if (!(tempval1 & MACCFG1_TX_FLOW) && priv->pause_tx_active)
            priv->pause_tx_active = 0;
        gfar_write(regs, GFAR_MACCFG1, tempval1);
        gfar_write(regs, GFAR_MACCFG2, tempval);
        gfar_write(regs, GFAR_ECNTRL, ecntrl);
        if (!priv->oldlink)
            priv->oldlink = 1;
    } else if (priv->oldlink) {
        priv->oldlink = 0;
        priv->oldspeed = 0;
        priv->oldduplex = -1;
    }
    if (priv->msg_enable & NETIF_MSG_LINK)
        phy_print_status(phydev);
}

// The callback given to of_phy_connect. It filters out reports where nothing changed; speed and
// duplex are compared only while the link is up, since they mean nothing without one.
void adjust_link(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    phy_device *phydev = dev->phydev;
    if (phydev->link != priv->oldlink ||
        (phydev->link && (phydev->duplex != priv->oldduplex || phydev->speed != priv->oldspeed)))
        gfar_update_link_state(priv);
}

// Sets up the internal ten-bit-interface PHY that SGMII runs through. A missing node or PHY is
// logged and the open goes on, as the function reports no error to init_phy.
void gfar_configure_serdes(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    if (!priv->tbi_node) {
        dev_warn(&dev->dev, "error: SGMII mode requires that the device tree specify a tbi-handle\n");
        return;
    }
    phy_device *tbiphy = of_phy_find_device(priv->tbi_node);
    if (!tbiphy) {
        dev_err(&dev->dev, "error: Could not get TBI device\n");
        return;
    }
    mii_bus *bus = tbiphy->mdio.bus;
    int addr = tbiphy->mdio.addr;
    // If that link is already up it is left alone, since writing the control register would
    // restart it.
    if (!(mdiobus_read(bus, addr, MII_BMSR) & BMSR_LSTATUS)) {
        mdiobus_write(bus, addr, 0x11, 0x20); // TBI control: clock select
        mdiobus_write(bus, addr, MII_ADVERTISE, 0x1a0);
        mdiobus_write(bus, addr, MII_BMCR, 0x1340);
    }
    // The look-up took a reference; every open would pin the PHY again.
    put_device(&tbiphy->mdio.dev);
}

// Attaches the PHY and limits it to what the MAC can do. The caller must undo a success with
// phy_disconnect.
int init_phy(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    u32 mask[LINKMODE_WORDS] = {};
    linkmode_set_bit(ETHTOOL_LINK_MODE_10baseT_Half_BIT, mask);
    linkmode_set_bit(ETHTOOL_LINK_MODE_10baseT_Full_BIT, mask);
    linkmode_set_bit(ETHTOOL_LINK_MODE_100baseT_Half_BIT, mask);
    linkmode_set_bit(ETHTOOL_LINK_MODE_100baseT_Full_BIT, mask);
    linkmode_set_bit(ETHTOOL_LINK_MODE_Autoneg_BIT, mask);
    linkmode_set_bit(ETHTOOL_LINK_MODE_MII_BIT, mask);
    // Only full duplex is offered at gigabit speed.
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_GIGABIT)
        linkmode_set_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, mask);

    priv->oldlink = 0;
    priv->oldspeed = 0;
    priv->oldduplex = -1;
    phy_device *phydev = of_phy_connect(dev, priv->phy_node, adjust_link, 0, priv->interface);
    if (!phydev) {
        dev_err(&dev->dev, "could not attach to PHY\n");
        return -ENODEV;
    }
    if (priv->interface == PHY_INTERFACE_MODE_SGMII)
        gfar_configure_serdes(dev);
    // The mask contains no pause modes, so this step strips them from the PHY's set. That is why
    // phy_support_asym_pause comes afterwards: called earlier, its bits would be lost.
    linkmode_and(phydev->supported, phydev->supported, mask);
    linkmode_copy(phydev->advertising, phydev->supported);
    phy_support_asym_pause(phydev);
    // EEE off: the MAC has no low-power idle. A PHY without the EEE
    // registers refuses the reads, which changes nothing.
    ioc_eee no_eee = {};
    (void)phy_ethtool_set_eee(phydev, &no_eee);
    return 0;
}

// ---------------------------------------------------------------------------
// Device operations.

int gfar_enet_open(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    int err = init_phy(dev);
    if (err)
        return err;
    err = gfar_request_irq(priv);
    if (err) {
        phy_disconnect(dev->phydev);
        return err;
    }
    err = startup_gfar(dev);
    if (err) {
        // Leave nothing taken, or the next open finds the PHY attached.
        gfar_free_irq(priv);
        phy_disconnect(dev->phydev);
        return err;
    }
    return 0;
}

int gfar_close(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    // Waits out a reset that is queued or running before the device is taken down, as that work
    // would start the rings again. It must not be called with GFAR_RESETTING held, because the
    // work spins on that bit.
    cancel_work_sync(&priv->reset_task);
    stop_gfar(dev);
    phy_disconnect(dev->phydev);
    gfar_free_irq(priv);
    return 0;
}

int gfar_set_mac_addr(net_device *dev, void *p)
{
    int err = eth_mac_addr(dev, p);
    if (err)
        return err;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    // Slot 0 is rewritten at once, without a restart. gfar_probe sets IFF_LIVE_ADDR_CHANGE to
    // allow this on a running device.
    gfar_set_mac_for_addr(main_regs(priv), 0, dev->dev_addr);
    return 0;
}

// The MTU is changed while the rings are down. On a closed device the value is just stored, and
// the next open picks it up.
int gfar_change_mtu(net_device *dev, int new_mtu)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    while (test_and_set_state(priv, GFAR_RESETTING))
        barrier();
    if (dev->flags & IFF_UP)
        stop_gfar(dev);
    dev->mtu = (unsigned int)new_mtu;
    int err = 0;
    if (dev->flags & IFF_UP)
        err = startup_gfar(dev);
    clear_state(priv, GFAR_RESETTING);
    return err;
}

int gfar_set_features(net_device *dev, netdev_features_t features)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    netdev_features_t changed = dev->features ^ features;
    // Only VLAN tagging and receive checksumming need the MAC reprogrammed. For other bits a
    // return of 0 leaves it to the network core to record the new set.
    if (!(changed & (NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_RXCSUM)))
        return 0;
    while (test_and_set_state(priv, GFAR_RESETTING))
        barrier();
    // Stored here, ahead of the core, because gfar_mac_reset reads dev->features to build RCTRL
    // and TCTRL.
    dev->features = features;
    int err = 0;
    if (dev->flags & IFF_UP) {
        stop_gfar(dev);
        err = startup_gfar(dev);
    } else {
        // A closed device has no rings to rebuild, so programming the registers is enough.
        gfar_mac_reset(priv);
    }
    clear_state(priv, GFAR_RESETTING);
    return err;
}

// The time-stamping configuration record of 0x89b0 and 0x89b1.
struct hwtstamp_config_rec {
    u32 flags;
    u32 tx_type;
    u32 rx_filter;
};
// The record is copied to and from user space byte for byte, so its size is part of the interface:
// three 32-bit words, 12 bytes.
static_assert(sizeof(hwtstamp_config_rec) == 12);

// The request carries a 32-bit user address. It is copied out as bytes and widened by way of
// uintptr_t, so the upper half is zero where pointers are 64 bits wide.
void __user *ifr_user_data(const ifreq_record *ifr)
{
    u32 ptr;
    memcpy(&ptr, ifr->ifr_data, sizeof(ptr));
    return reinterpret_cast<void __user *>((uintptr_t)ptr);
}

// Applies the requested time stamping and returns the settings really in force. A transmit change
// takes effect without a restart, while a receive change alters RCTRL and the frame layout and so
// goes through reset_gfar, but only when the setting really flips.
int gfar_hwtstamp_set(net_device *netdev, ifreq_record *ifr)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(netdev));
    hwtstamp_config_rec config;
    if (_copy_from_user(&config, ifr_user_data(ifr), sizeof(config)))
        return -EFAULT;
    if (config.flags)
        return -EINVAL;
    switch (config.tx_type) {
    case 0:
        priv->hwts_tx_en = 0;
        break;
    case 1:
        if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER))
            return -ERANGE;
        priv->hwts_tx_en = 1;
        break;
    default:
        return -ERANGE;
    }
    if (config.rx_filter == 0) {
        if (priv->hwts_rx_en) {
            priv->hwts_rx_en = 0;
            reset_gfar(netdev);
        }
    } else {
        if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER))
            return -ERANGE;
        if (!priv->hwts_rx_en) {
            priv->hwts_rx_en = 1;
            reset_gfar(netdev);
        }
        // The hardware stamps received frames without picking protocols, so a request for a
        // narrower filter is widened to 1, all packets, and the caller is told so in the copy
        // back.
        config.rx_filter = 1;
    }
    return _copy_to_user(ifr_user_data(ifr), &config, sizeof(config)) ? -EFAULT : 0;
}

int gfar_hwtstamp_get(net_device *netdev, ifreq_record *ifr)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(netdev));
    hwtstamp_config_rec config = {0, priv->hwts_tx_en ? 1u : 0u, priv->hwts_rx_en ? 1u : 0u};
    return _copy_to_user(ifr_user_data(ifr), &config, sizeof(config)) ? -EFAULT : 0;
}

int gfar_ioctl(net_device *dev, ifreq_record *rq, int cmd)
{
    // The requests below may reset the controller or talk to the PHY, and both need an open
    // device: the PHY is attached in gfar_enet_open, and reset_gfar expects enabled NAPI contexts.
    if (!netif_running(dev))
        return -EINVAL;
    if (cmd == SIOCSHWTSTAMP)
        return gfar_hwtstamp_set(dev, rq);
    // 0x89b1 reads the time-stamping settings back and is the counterpart of SIOCSHWTSTAMP.
    if (cmd == 0x89b1)
        return gfar_hwtstamp_get(dev, rq);
    if (!dev->phydev)
        return -ENODEV;
    return phy_mii_ioctl(dev->phydev, rq, cmd);
}

void gfar_set_rx_mode(net_device *dev) { gfar_set_multi(dev); }

// Starts from the device-wide counters, which supply the error counts, and then replaces the five
// totals that are kept per queue. Adding instead of replacing would count anything present in both
// places twice.
void gfar_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    netdev_stats_to_stats64(stats, &dev->stats);
    u64 rx_packets = 0, rx_bytes = 0, rx_dropped = 0, tx_packets = 0, tx_bytes = 0;
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        rx_packets += priv->rx_queue[i]->rx_packets;
        rx_bytes += priv->rx_queue[i]->rx_bytes;
        rx_dropped += priv->rx_queue[i]->rx_dropped;
    }
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        tx_packets += priv->tx_queue[i]->tx_packets;
        tx_bytes += priv->tx_queue[i]->tx_bytes;
    }
    stats->rx_packets = rx_packets;
    stats->rx_bytes = rx_bytes;
    stats->rx_dropped = rx_dropped;
    stats->tx_packets = tx_packets;
    stats->tx_bytes = tx_bytes;
}

// The watchdog calls this from a timer, where sleeping is not allowed, and stop_gfar sleeps. The
// reset is therefore handed to a work item.
void gfar_timeout(net_device *dev, unsigned int)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    dev->stats.tx_errors++;
    queue_work(system_wq, &priv->reset_task);
}

// Runs the interrupt handler by hand for callers that cannot rely on interrupts, such as a network
// console. The group's lines are disabled around the call so the real handlers cannot run at the
// same time, and are enabled again in reverse order.
void gfar_netpoll(net_device *dev)
{
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    for (u32 i = 0; i < priv->num_grps; i++) {
        etsec_int_group *grp = &priv->gfargrp[i];
        bool three = priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR;
        disable_irq(grp->irqinfo[GFAR_TX]->irq);
        if (three) {
            disable_irq(grp->irqinfo[GFAR_RX]->irq);
            disable_irq(grp->irqinfo[GFAR_ER]->irq);
        }
        gfar_interrupt((int)grp->irqinfo[GFAR_TX]->irq, grp);
        if (three) {
            enable_irq(grp->irqinfo[GFAR_ER]->irq);
            enable_irq(grp->irqinfo[GFAR_RX]->irq);
        }
        enable_irq(grp->irqinfo[GFAR_TX]->irq);
    }
}

constexpr netdev_ops gfar_netdev_ops = {
    .ndo_open = gfar_enet_open,
    .ndo_stop = gfar_close,
    .ndo_start_xmit = gfar_start_xmit,
    .ndo_set_rx_mode = gfar_set_rx_mode,
    .ndo_set_mac_address = gfar_set_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = gfar_ioctl,
    .ndo_change_mtu = gfar_change_mtu,
    .ndo_tx_timeout = gfar_timeout,
    .ndo_get_stats64 = gfar_get_stats64,
    .ndo_poll_controller = gfar_netpoll,
    .ndo_set_features = gfar_set_features,
};

// ---------------------------------------------------------------------------
// Probe.

void unmap_group_regs(etsec_controller *priv)
{
    for (int i = 0; i < 2; i++)
        if (priv->gfargrp[i].regs)
            iounmap(priv->gfargrp[i].regs);
}

// Frees the interrupt records before the net_device, because priv lives inside the memory that
// free_netdev releases. Nothing may touch priv after this call.
void free_gfar_dev(etsec_controller *priv)
{
    for (u32 i = 0; i < priv->num_grps; i++)
        for (int j = 0; j < 3; j++) {
            kfree(priv->gfargrp[i].irqinfo[j]);
            priv->gfargrp[i].irqinfo[j] = nullptr;
        }
    net_device *ndev = priv->ndev;
    free_netdev(ndev);
}

// Safe to call on a half-filled set, since kfree ignores null and unfilled entries are null. It
// must run before the net_device is freed, as the pointers are stored there.
void free_queue_records(etsec_controller *priv)
{
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        kfree(priv->tx_queue[i]);
        priv->tx_queue[i] = nullptr;
    }
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        kfree(priv->rx_queue[i]);
        priv->rx_queue[i] = nullptr;
    }
}

// Mirrors a byte, so 0xaa becomes 0x55 and 0xc0 becomes 0x03. gfar_parse_group needs it because
// the queue masks count queue 0 from the top bit, while the loops test queue i with 1 << i.
u8 bitrev8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r |= (u8)(0x80u >> i);
    return r;
}

// Fills the next free group from its node: interrupts, registers and the queues it serves.
// num_grps is raised only on success, so the error path in gfar_of_init has to look one slot
// beyond the count. The queue records must exist already.
int gfar_parse_group(of_node *np, etsec_controller *priv, const char *model)
{
    etsec_int_group *grp = &priv->gfargrp[priv->num_grps];
    for (int i = 0; i < 3; i++) {
        grp->irqinfo[i] = static_cast<etsec_irq_record *>(kzalloc(sizeof(etsec_irq_record), GFP_KERNEL));
        if (!grp->irqinfo[i])
            return -ENOMEM;
    }
    grp->regs = static_cast<u8 *>(of_iomap(np, 0));
    if (!grp->regs)
        return -ENOMEM;
    grp->irqinfo[GFAR_TX]->irq = irq_of_parse_and_map(np, 0);
    // A "FEC" model has one interrupt and the other two stay zero. Other models must supply all
    // three, or the group is refused.
    if (!model || strcasecmp(model, "FEC")) {
        grp->irqinfo[GFAR_RX]->irq = irq_of_parse_and_map(np, 1);
        grp->irqinfo[GFAR_ER]->irq = irq_of_parse_and_map(np, 2);
        if (!grp->irqinfo[GFAR_TX]->irq || !grp->irqinfo[GFAR_RX]->irq || !grp->irqinfo[GFAR_ER]->irq)
            return -EINVAL;
    }
    grp->priv = priv;
    if (priv->mode == MQ_MG_MODE) {
        // The default deals the queues out alternately. Group 0 gets 0xaa, mirrored to 0x55, which
        // is queues 0, 2, 4 and 6; group 1 gets 0x55, mirrored to 0xaa, which is queues 1, 3, 5
        // and 7.
        u32 rxq_mask = 0xaa >> priv->num_grps, txq_mask = 0xaa >> priv->num_grps;
        u32 v;
        if (!of_property_read_u32(np, "fsl,rx-bit-map", &v) && v)
            rxq_mask = v;
        if (!of_property_read_u32(np, "fsl,tx-bit-map", &v) && v)
            txq_mask = v;
        // With poll_mode 0, the value gfar_of_init sets, the masks read from the node are dropped
        // and the default split is used.
        if (priv->poll_mode == 0) {
            rxq_mask = 0xaa >> priv->num_grps;
            txq_mask = 0xaa >> priv->num_grps;
        }
        grp->rx_bit_map = bitrev8((u8)rxq_mask);
        grp->tx_bit_map = bitrev8((u8)txq_mask);
    } else {
        grp->rx_bit_map = 0xff;
        grp->tx_bit_map = 0xff;
    }
    // Walks the queues that exist and ties each one in the map to this group. The group's rstat
    // collects its own queues, while priv->rqueue gathers those of both groups. With two groups of
    // one queue each, group 1 has rstat 0x400000 and rqueue ends as 0xc000c0.
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        if (!(grp->rx_bit_map & (1ul << i)))
            continue;
        if (!grp->rx_queue)
            grp->rx_queue = priv->rx_queue[i];
        grp->num_rx_queues++;
        grp->rstat |= 0x800000u >> i;
        priv->rqueue |= 0x800080u >> i;
        priv->rx_queue[i]->grp = grp;
    }
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        if (!(grp->tx_bit_map & (1ul << i)))
            continue;
        if (!grp->tx_queue)
            grp->tx_queue = priv->tx_queue[i];
        grp->num_tx_queues++;
        grp->tstat |= 0x80000000u >> i;
        priv->tqueue |= 0x8000u >> i;
        priv->tx_queue[i]->grp = grp;
    }
    priv->num_grps++;
    return 0;
}

// The iterator drops its reference on the previous child as it takes the next, so a walk that runs
// to the end holds none.
int gfar_of_group_count(of_node *np)
{
    int n = 0;
    for (of_node *c = of_get_next_available_child(np, nullptr); c; c = of_get_next_available_child(np, c))
        if (of_node_name_eq(c, "queue-group"))
            n++;
    return n;
}

// Works out the PHY interface from the mode bits already in ECNTRL, for nodes that do not name
// one. SGMII is tested first, then the ten-bit interface, then the reduced modes. Gigabit
// capability decides between GMII and MII, so device_flags must be set beforehand.
u32 interface_from_ecntrl(etsec_controller *priv)
{
    u32 ecntrl = gfar_read(main_regs(priv), GFAR_ECNTRL);
    if (ecntrl & ECNTRL_SGMII)
        return PHY_INTERFACE_MODE_SGMII;
    if (ecntrl & ECNTRL_TBI)
        return (ecntrl & ECNTRL_REDUCED_MODE) ? PHY_INTERFACE_MODE_RTBI : PHY_INTERFACE_MODE_TBI;
    if (ecntrl & ECNTRL_REDUCED_MODE)
        return (ecntrl & ECNTRL_REDUCED_MII) ? PHY_INTERFACE_MODE_RMII : PHY_INTERFACE_MODE_RGMII;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_GIGABIT)
        return PHY_INTERFACE_MODE_GMII;
    return PHY_INTERFACE_MODE_MII;
}

// Allocates the net_device and fills priv from the device tree. On success *pdev owns everything
// taken here; on failure the labels at the end release it in reverse order and *pdev is null.
int gfar_of_init(platform_device *ofdev, net_device **pdev)
{
    of_node *np = ofdev->dev.of_node;
    if (!np)
        return -ENODEV;
    u32 num_tx_qs = 1, num_rx_qs = 1;
    u16 mode = SQ_SG_MODE;
    if (of_device_is_compatible(np, "fsl,etsec2")) {
        int num_grps = gfar_of_group_count(np);
        // There is room for two groups, so a node with none or with more is rejected before
        // anything is allocated.
        if (num_grps == 0 || num_grps > 2) {
            dev_err(&ofdev->dev, "Invalid # of int groups(%d)\n", num_grps);
            pr_err("gianfar_driver: Cannot do alloc_etherdev, aborting\n");
            return -EINVAL;
        }
        mode = MQ_MG_MODE;
        // Each group gets one transmit and one receive queue. Other controllers run with one group
        // and one queue of each kind.
        num_tx_qs = num_rx_qs = (u32)num_grps;
    }

    net_device *dev = alloc_etherdev_mqs(sizeof(etsec_controller), num_tx_qs, num_rx_qs);
    if (!dev)
        return -ENOMEM;
    *pdev = dev;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    priv->ndev = dev;
    priv->mode = mode;
    priv->poll_mode = 0;
    priv->num_tx_queues = num_tx_qs;
    priv->num_rx_queues = num_rx_qs;
    int err = netif_set_real_num_rx_queues(dev, num_rx_qs);
    if (err)
        goto free_dev;
    for (u32 i = 0; i < num_tx_qs; i++) {
        priv->tx_queue[i] = static_cast<etsec_tx_queue *>(kzalloc(sizeof(etsec_tx_queue), GFP_KERNEL));
        if (!priv->tx_queue[i]) {
            err = -ENOMEM;
            goto free_queues;
        }
        priv->tx_queue[i]->qindex = (u16)i;
        priv->tx_queue[i]->dev = dev;
    }
    for (u32 i = 0; i < num_rx_qs; i++) {
        priv->rx_queue[i] = static_cast<etsec_rx_queue *>(kzalloc(sizeof(etsec_rx_queue), GFP_KERNEL));
        if (!priv->rx_queue[i]) {
            err = -ENOMEM;
            goto free_queues;
        }
        priv->rx_queue[i]->qindex = (u16)i;
        priv->rx_queue[i]->ndev = dev;
    }

    {
        // These locals live in an inner block because C++ does not allow a goto to jump forward
        // past an initialised variable in the same scope, and the cleanup labels follow the block.
        const char *model = nullptr;
        err = of_property_read_string(np, "model", &model);
        if (err) {
            pr_err("gianfar_driver: Device model property missing, aborting\n");
            goto free_queues;
        }

        INIT_LIST_HEAD(&priv->rx_list);
        priv->rx_list_count = 0;
        mutex_init(&priv->rx_queue_access);
        priv->gfargrp[0].regs = nullptr;
        priv->gfargrp[1].regs = nullptr;

        if (priv->mode == MQ_MG_MODE) {
            for (of_node *c = of_get_next_available_child(np, nullptr); c;
                 c = of_get_next_available_child(np, c)) {
                if (!of_node_name_eq(c, "queue-group"))
                    continue;
                err = gfar_parse_group(c, priv, model);
                if (err)
                    goto err_grp_init;
            }
        } else {
            err = gfar_parse_group(np, priv, model);
            if (err)
                goto err_grp_init;
        }

        if (of_property_present(np, "bd-stash")) {
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_BD_STASHING;
            priv->switches |= GFAR_SW_BD_STASH;
        }
        u32 v;
        if (!of_property_read_u32(np, "rx-stash-len", &v))
            priv->rx_stash_size = v;
        if (!of_property_read_u32(np, "rx-stash-idx", &v))
            priv->rx_stash_index = v;
        if (priv->rx_stash_size || priv->rx_stash_index)
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_BUF_STASHING;

        u8 mac[6];
        // Without a usable address in the node a random one is made. Clearing the lowest bit of
        // the first byte makes it unicast and setting the next marks it locally administered: a
        // first byte of 0xff becomes 0xfe, and 0x01 becomes 0x02.
        if (of_get_mac_address(np, mac) == 0 && is_valid_ether_addr(mac)) {
            memcpy(dev->dev_addr, mac, 6);
        } else {
            get_random_bytes(dev->dev_addr, 6);
            dev->dev_addr[0] &= 0xfe; // not multicast
            dev->dev_addr[0] |= 0x02; // locally administered
            dev->addr_assign_type = ADDR_RANDOM;
            dev_info(&ofdev->dev, "Using random MAC address: %pM\n", dev->dev_addr);
        }

        if (!strcasecmp(model, "TSEC"))
            priv->device_flags |= GFAR_MODEL_TSEC_FLAGS;
        if (!strcasecmp(model, "eTSEC"))
            priv->device_flags |= GFAR_MODEL_ETSEC_FLAGS;

        int mode_idx;
        // This has to come after the model flags and the register mapping, because the fallback
        // uses both.
        if (of_get_phy_mode(np, &mode_idx) == 0)
            priv->interface = (u32)mode_idx;
        else
            priv->interface = interface_from_ecntrl(priv);

        if (of_property_present(np, "fsl,magic-packet"))
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_MAGIC_PACKET;
        if (of_property_present(np, "fsl,wake-on-filer"))
            priv->device_flags |= FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER;

        priv->phy_node = of_parse_phandle(np, "phy-handle", 0);
        // A fixed link has no PHY node of its own. The controller's node stands in for it, with
        // its own reference, so that of_phy_connect can be used the same way in init_phy.
        if (!priv->phy_node && of_phy_is_fixed_link(np)) {
            err = of_phy_register_fixed_link(np);
            if (err)
                goto err_grp_init;
            priv->phy_node = of_node_get(np);
        }
        priv->tbi_node = of_parse_phandle(np, "tbi-handle", 0);
    }
    return 0;

err_grp_init:
    unmap_group_regs(priv);
free_queues:
    free_queue_records(priv);
free_dev:
    // The count plus one covers a group whose parsing failed half way, and the limit of 2 keeps
    // the index inside the array when both groups had been parsed.
    for (u32 i = 0; i < priv->num_grps + 1 && i < 2; i++)
        for (int j = 0; j < 3; j++) {
            kfree(priv->gfargrp[i].irqinfo[j]);
            priv->gfargrp[i].irqinfo[j] = nullptr;
        }
    free_netdev(dev);
    *pdev = nullptr;
    return err;
}

// Reads the processor and system version registers. priv->dev must be set for the message, and
// gfar_hw_init must come later because the halt and the MAC reset depend on the result.
void gfar_detect_errata(etsec_controller *priv)
{
    priv->errata = gfar_errata_for(fsl_soc_pvr(), fsl_soc_svr());
    if (priv->errata)
        dev_info(priv->dev, "enabled errata workarounds, flags: 0x%x\n", priv->errata);
}

// Chooses the registers behind the address hash. A 9-bit hash has 512 buckets, spread over sixteen
// 32-bit registers, and an 8-bit hash has 256 buckets in eight. The table must be filled before
// gfar_mac_reset, which writes through all sixteen pointers.
void gfar_init_addr_hash_table(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH) {
        priv->hash_width = 9;
        for (int i = 0; i < 8; i++) {
            priv->hash_regs[i] = regs + GFAR_IADDR0 + 4 * i;
            priv->hash_regs[i + 8] = regs + GFAR_GADDR0 + 4 * i;
        }
    } else {
        priv->hash_width = 8;
        for (int i = 0; i < 8; i++)
            priv->hash_regs[i] = regs + GFAR_GADDR0 + 4 * i;
        // Without the extended hash the upper half is never used; it
        // points at the group registers too so every access is mapped.
        for (int i = 8; i < 16; i++)
            priv->hash_regs[i] = regs + GFAR_GADDR0 + 4 * (i - 8);
    }
}

// First set-up of the controller at probe. It is halted before the reset so that DMA left running
// by whatever used it earlier cannot continue. The rings are not needed yet; startup_gfar resets
// the MAC again at open.
void gfar_hw_init(etsec_controller *priv)
{
    u8 *regs = main_regs(priv);
    gfar_halt(priv);
    gfar_mac_reset(priv);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
        // Clears the statistics counters one word at a time up to the first carry-mask register.
        // The two masks are then filled with ones so that counter overflows raise no interrupt.
        for (u32 off = GFAR_RMON; off < GFAR_CAM1; off += 4)
            gfar_write(regs, off, 0);
        gfar_write(regs, GFAR_CAM1, 0xffffffff);
        gfar_write(regs, GFAR_CAM2, 0xffffffff);
    }
    gfar_write(regs, GFAR_ECNTRL, ECNTRL_INIT);
    u32 attrs = ATTR_INIT;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_BUF_STASHING) {
        // The stash length goes in the upper half and the start index in the lower half, so a
        // length of 96 with index 0 is written as 0x00600000.
        gfar_write(regs, GFAR_ATTRELI, priv->rx_stash_size << 16 | priv->rx_stash_index);
    }
    if (priv->switches & GFAR_SW_BD_STASH)
        attrs |= ATTR_BDSTASH;
    if (priv->rx_stash_size)
        attrs |= ATTR_BUFSTASH;
    gfar_write(regs, GFAR_ATTR, attrs);
    gfar_write(regs, GFAR_FIFO_TX_THR, TX_THR_DEFAULT);
    gfar_write(regs, GFAR_FIFO_TX_STARVE, TX_STARVE_DEFAULT);
    gfar_write(regs, GFAR_FIFO_TX_STARVE_SHUTOFF, TX_STARVE_OFF_DEFAULT);
    if (priv->num_grps > 1) {
        // Tells the controller which group's interrupt serves which queue, receive bits from bit
        // 31 down and transmit bits from bit 23 down. With one queue of each kind per group, group
        // 0 gets 0x80800000 and group 1 gets 0x40400000. A single group needs no routing.
        for (u32 g = 0; g < priv->num_grps; g++) {
            etsec_int_group *grp = &priv->gfargrp[g];
            u32 isrg = 0;
            for (u32 i = 0; i < priv->num_rx_queues; i++)
                if (grp->rx_bit_map & (1ul << i))
                    isrg |= 0x80000000u >> i;
            for (u32 i = 0; i < priv->num_tx_queues; i++)
                if (grp->tx_bit_map & (1ul << i))
                    isrg |= 0x800000u >> i;
            gfar_write(regs, GFAR_ISRG0 + 4 * g, isrg);
        }
    }
}

// Builds the software state first, then programs the hardware from it, and registers the device
// after that, because the core may open it as soon as it is registered.
int gfar_probe(platform_device *ofdev)
{
    net_device *dev = nullptr;
    int err = gfar_of_init(ofdev, &dev);
    if (err)
        return err;
    auto *priv = static_cast<etsec_controller *>(netdev_priv(dev));
    priv->ndev = dev;
    priv->ofdev = ofdev;
    priv->dev = &ofdev->dev;
    dev->dev.parent = &ofdev->dev;
    INIT_WORK(&priv->reset_task, gfar_reset_task);
    platform_set_drvdata(ofdev, priv);
    gfar_detect_errata(priv);

    dev->base_addr = reinterpret_cast<unsigned long>(priv->gfargrp[0].regs);
    dev->watchdog_timeo = 500;
    dev->mtu = 1500;
    dev->min_mtu = 50;
    dev->max_mtu = 9586;
    dev->dev_ops = &gfar_netdev_ops;
    dev->ethtool_table = &gfar_ethtool_ops;
    for (u32 i = 0; i < priv->num_grps; i++) {
        netif_napi_add(dev, &priv->gfargrp[i].napi_rx, gfar_poll_rx_sq, GFAR_NAPI_RX_WEIGHT);
        netif_napi_add(dev, &priv->gfargrp[i].napi_tx, gfar_poll_tx_sq, GFAR_NAPI_TX_WEIGHT);
        // Keeps the transmit context out of busy polling, which is meant for receive work.
        __atomic_fetch_or(&priv->gfargrp[i].napi_tx.state, NAPIF(NO_BUSY_POLL), __ATOMIC_RELAXED);
    }
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_CSUM) {
        // This is a plain assignment, so it must stay ahead of the VLAN block, which adds its bits
        // to the same field.
        dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_RXCSUM;
        dev->features |= NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_RXCSUM | NETIF_F_HIGHDMA;
    }
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_VLAN) {
        // Insertion of VLAN tags on transmit is offered as an option but left off, while removal
        // on receive is on from the start.
        dev->hw_features |= NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
        dev->features |= NETIF_F_HW_VLAN_CTAG_RX;
    }
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;

    gfar_init_addr_hash_table(priv);
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER) {
        // The time-stamp padding is set here and reaches the hardware through RCTRL in
        // gfar_mac_reset. The headroom lets the stack reserve space for the control block in front
        // of a frame, avoiding a copy on transmit.
        priv->padding = 10;
        dev->needed_headroom = GFAR_TS_FCB_LEN;
    } else if (dev->features & NETIF_F_IP_CSUM) {
        dev->needed_headroom = GFAR_TS_FCB_LEN;
    }

    // Default ring sizes and coalescing. These must be in place before gfar_hw_init, which writes
    // the receive ring size and the coalescing values to registers. Transmit coalescing starts on
    // and receive coalescing off, with a value ready for when it is enabled.
    for (u32 i = 0; i < priv->num_tx_queues; i++) {
        priv->tx_queue[i]->tx_ring_size = GFAR_DEFAULT_RING;
        priv->tx_queue[i]->num_txbdfree = GFAR_DEFAULT_RING;
        priv->tx_queue[i]->txcoalescing = 1;
        priv->tx_queue[i]->txic = DEFAULT_TX_COALESCE_VALUE;
    }
    for (u32 i = 0; i < priv->num_rx_queues; i++) {
        priv->rx_queue[i]->rx_ring_size = GFAR_DEFAULT_RING;
        priv->rx_queue[i]->rxcoalescing = 0;
        priv->rx_queue[i]->rxic = DEFAULT_RX_COALESCE_VALUE;
    }
    priv->msg_enable = GFAR_MSG_DEFAULT;
    // The switches say what is in use, the device flags what the hardware can do. gfar_mac_reset
    // looks at the switches, so they are settled before gfar_hw_init.
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RX_FILER)
        priv->switches |= GFAR_SW_RX_FILER;
    if (priv->num_tx_queues == 1)
        priv->switches |= GFAR_SW_PRIO_SCHED;
    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH)
        priv->switches |= GFAR_SW_EXTENDED_HASH;
    set_state(priv, GFAR_DOWN);

    gfar_hw_init(priv);

    netif_carrier_off(dev);
    err = register_netdev(dev);
    // The device never became visible, so it is torn down by hand in the order gfar_remove uses,
    // with the net_device last.
    if (err) {
        pr_err("gianfar_driver: %s: Cannot register net device, aborting\n", dev->name);
        of_node *np = ofdev->dev.of_node;
        if (of_phy_is_fixed_link(np))
            of_phy_deregister_fixed_link(np);
        unmap_group_regs(priv);
        free_queue_records(priv);
        free_gfar_dev(priv);
        return err;
    }

    if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET)
        priv->wol_supported |= GFAR_WOL_MAGIC;
    // Waking on a unicast match is done by the receive filer, so the property alone is not enough;
    // the filer must be in use as well.
    if ((priv->device_flags & FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER) && (priv->switches & GFAR_SW_RX_FILER))
        priv->wol_supported |= GFAR_WOL_FILER_UCAST;
    if (priv->wol_supported)
        device_init_wakeup(&ofdev->dev, true);

    // The interrupt names are built after registration because the core only then settles the unit
    // number in dev->name. With separate lines, eth0's first group gets eth0_g0_tx, eth0_g0_rx and
    // eth0_g0_er.
    for (u32 i = 0; i < priv->num_grps; i++) {
        etsec_int_group *grp = &priv->gfargrp[i];
        if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            snprintf(grp->irqinfo[GFAR_TX]->name, 32, "%s%s%c%s", dev->name, "_g", '0' + (int)i, "_tx");
            snprintf(grp->irqinfo[GFAR_RX]->name, 32, "%s%s%c%s", dev->name, "_g", '0' + (int)i, "_rx");
            snprintf(grp->irqinfo[GFAR_ER]->name, 32, "%s%s%c%s", dev->name, "_g", '0' + (int)i, "_er");
        } else {
            snprintf(grp->irqinfo[GFAR_TX]->name, 32, "%s", dev->name);
        }
    }

    gfar_init_filer_table(priv);
    netdev_info(dev, "mac: %pM\n", dev->dev_addr);
    netdev_info(dev, "Running with NAPI enabled\n");
    for (u32 i = 0; i < priv->num_rx_queues; i++)
        netdev_info(dev, "RX BD ring size for Q[%d]: %d\n", (int)i, priv->rx_queue[i]->rx_ring_size);
    for (u32 i = 0; i < priv->num_tx_queues; i++)
        netdev_info(dev, "TX BD ring size for Q[%d]: %d\n", (int)i, priv->tx_queue[i]->tx_ring_size);
    return 0;
}

// Unregistering comes first: it closes a running device, which still needs its registers, queues
// and interrupt records. Those are released afterwards, with the memory holding priv last.
int gfar_remove(platform_device *ofdev)
{
    auto *priv = static_cast<etsec_controller *>(platform_get_drvdata(ofdev));
    of_node *np = ofdev->dev.of_node;
    unregister_netdev(priv->ndev);
    if (of_phy_is_fixed_link(np))
        of_phy_deregister_fixed_link(np);
    unmap_group_regs(priv);
    free_queue_records(priv);
    free_gfar_dev(priv);
    return 0;
}

// Both kinds of node share one driver. gfar_of_init looks at "fsl,etsec2" again to choose between
// multi-group and single-group mode.
constexpr of_match_entry gfar_match[] = {
    {"", "network", "gianfar", nullptr},
    {"", "", "fsl,etsec2", nullptr},
    {"", "", "", nullptr},
};
static_assert(sizeof(gfar_match) / sizeof(gfar_match[0]) == 3);

platform_driver gfar_driver = {
    .probe = gfar_probe,
    .remove = gfar_remove,
    .driver = {.name = "fsl-gianfar", .of_match_table = gfar_match},
};

} // namespace

// These wrappers give other source files access to functions kept in the unnamed namespace. They
// do not take GFAR_RESETTING, unlike reset_gfar, so a caller that needs to exclude a concurrent
// reset must hold the bit itself. Stop and start must be paired, and the start can fail for lack
// of ring memory.
void gfar_stop_controller(net_device *dev) { stop_gfar(dev); }
int gfar_start_controller(net_device *dev) { return startup_gfar(dev); }
void gfar_reset_mac(etsec_controller *priv) { gfar_mac_reset(priv); }

int gfar_driver_startup() { return platform_driver_register(&gfar_driver); }
device_startup_call(gfar_driver_startup);
