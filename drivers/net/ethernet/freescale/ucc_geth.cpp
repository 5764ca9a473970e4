// The platform driver "ucc_geth": an Ethernet MAC on one of the QUICC
// Engine's fast UCCs. The engine moves the frames over descriptor rings
// the driver keeps; this file has the probe, open and stop, transmit, the
// NAPI poll, the interrupt, link changes, receive filtering, the station
// address and the transmit-timeout recovery. Initialisation of the
// controller and the engine's records is ucc_geth_init.cpp.
#include "ucc_geth.h"
#include <morvu/netdevice.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/of_net.h>
#include <morvu/phy.h>
#include <morvu/mdio.h>
#include <morvu/mii.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/ioport.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/timer.h>
#include <morvu/mm.h>
#include <morvu/dma-mapping.h>
#include <morvu/moduleparam.h>
#include <morvu/init.h>
#include <morvu/pm_wakeup.h>
#include <net/ethernet.h>
#include <net/ethtool.h>
#include <net/dev_path.h>
#include <net/dev_ioctl.h>
#include <asm/io.h>

// Message level. A value n from 0 to 31 turns on the lowest n message bits, so 5 gives 0x1f and 0
// silences them; other values, such as the initial -1, select UGETH_MSG_DEFAULT. Each device takes
// its copy in ucc_geth_setup_controller, so the 0444 permission fits: a later change would not
// reach an existing device.
int ucc_geth_debug = -1;
module_param_named("ucc_geth_driver", debug, ucc_geth_debug, int, 0444);

// Starting values for every UCC, sized for 10 and 100 Mbit/s with one thread per direction. The
// object is const and stays as it is: ucc_geth_read_node puts clocks, addresses and gigabit sizes
// into the copies in ugeth_info. constinit makes the lambda run at compile time, so no start-up
// order matters.
constinit const ucc_eth_params ugeth_primary_info = [] {
    ucc_eth_params p = {};
    p.uf_info.rx_clock = QE_CLK_NONE;
    p.uf_info.tx_clock = QE_CLK_NONE;
    p.uf_info.bd_mem_part = MEM_PART_SYSTEM;
    // This length is what ucc_geth_attach_rx_buffer maps and what ucc_geth_rx unmaps and accepts
    // as the longest frame, so it must not change while buffers are mapped. It is a multiple of 64
    // and leaves room for maxFrameLength below.
    p.uf_info.max_rx_buf_length = 1536;
    // The two receive thresholds lie below the FIFO size in the order urfet, urfset, urfs, here
    // 256, 384 and 512. The gigabit values in ucc_geth_read_node keep that order, and a change to
    // one set should too.
    p.uf_info.urfs = 512;
    p.uf_info.urfet = 256;
    p.uf_info.urfset = 384;
    p.uf_info.utfs = 512;
    p.uf_info.utfet = 256;
    p.uf_info.utftt = 256;
    p.uf_info.ufpt = 256;
    p.uf_info.mode = 0x0000000c; // Ethernet
    p.uf_info.ttx_trx = 0;
    p.uf_info.tenc = 0;
    p.uf_info.renc = 0;
    p.uf_info.tcrc = 0x00000080; // CRC-32
    p.uf_info.synl = 0;
    p.numQueuesTx = 1;
    p.numQueuesRx = 1;
    p.typeorlen = 0x0c00;
    p.nonBackToBackIfgPart1 = 0x40;
    p.nonBackToBackIfgPart2 = 0x60;
    p.miminumInterFrameGapEnforcement = 0x50;
    p.backToBackInterFrameGap = 0x60;
    p.mblinterval = 0x80;
    p.nortsrbytetime = 5;
    p.fracsiz = 1;
    p.strictpriorityq = 0xff;
    p.altBebTruncation = 10;
    p.excessDefer = 1;
    p.maxRetransmission = 15;
    p.collisionWindow = 55;
    p.receiveFlowControl = 1;
    p.transmitFlowControl = 1;
    p.maxGroupAddrInHash = 4;
    p.maxIndAddrInHash = 4;
    p.prel = 7;
    p.maxFrameLength = 1534;
    p.minFrameLength = 64;
    p.maxD1Length = 1536;
    p.maxD2Length = 1536;
    p.vlantype = 0x8100;
    p.eventRegMask = 0x7f000000;
    p.pausePeriod = 0xf000;
    for (unsigned int i = 0; i < NUM_RX_QUEUES; i++)
        p.interruptcoalescingmaxvalue[i] = 1;
    // The ring lengths are also the modulus of the skb slot indexes, so a transmit slot runs 0 to
    // 15 and then starts again at 0. The wrap bit in the last descriptor has to fall on the same
    // entry.
    for (unsigned int i = 0; i < NUM_TX_QUEUES; i++)
        p.bdRingLenTx[i] = 16;
    for (unsigned int i = 0; i < NUM_RX_QUEUES; i++)
        p.bdRingLenRx[i] = 32;
    p.statisticsMode = 0xd;
    p.padAndCrc = 4;
    p.numThreadsTx = UCC_GETH_NUM_OF_THREADS_1;
    p.numThreadsRx = UCC_GETH_NUM_OF_THREADS_1;
    p.riscTx = UCC_GETH_RISC_ALLOC_DEFAULT;
    p.riscRx = UCC_GETH_RISC_ALLOC_DEFAULT;
    return p;
}();

// One entry per UCC, indexed by ucc_num, which is the node's cell-index less one. A device works
// directly on its entry through ug_info and keeps its PHY and TBI node references there, so each
// device-tree node needs a cell-index of its own.
constinit ucc_eth_params ugeth_info[8] = {};

// Overwrites whole entries, including node pointers and clocks, so it belongs before the first
// probe and must not run while a device uses an entry.
void ucc_geth_copy_template()
{
    for (auto &r : ugeth_info)
        r = ugeth_primary_info;
}

// ---------------------------------------------------------------------------
// Descriptors.

namespace {
// Descriptors live either in the engine's own memory, reached with the I/O accessors, or in system
// memory, reached with plain loads and stores. Every descriptor accessor below makes this choice,
// so the data path need not know where a ring lies.
bool bd_in_muram(const ucc_eth_controller *ugeth) { return ugeth->ug_info->uf_info.bd_mem_part == MEM_PART_MURAM; }
// Descriptor fields are big-endian. Building the value from bytes gives the same result on any
// CPU: bytes 0x12 0x34 read as 0x1234.
u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
void set_be16_at(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
} // namespace

// The status halfword carries the ownership bit. While T_R or R_E is set the engine owns the
// descriptor, and the length and buffer fields are to be read only after this shows the bit clear.
u16 ugeth_bd_status(const ucc_eth_controller *ugeth, const u8 *bd)
{
    if (bd_in_muram(ugeth))
        return ioread16be(bd);
    const volatile u8 *v = bd; // the engine writes it under us
    return (u16)(v[0] << 8 | v[1]);
}
u16 ugeth_bd_length(const ucc_eth_controller *ugeth, const u8 *bd)
{
    return bd_in_muram(ugeth) ? ioread16be(bd + 2) : be16_at(bd + 2);
}
// The buffer address is 32 bits wide at offset 4, stored high half first. It is the DMA address
// the unmap calls need, so no separate table of mappings is kept.
u32 ugeth_bd_buf(const ucc_eth_controller *ugeth, const u8 *bd)
{
    if (bd_in_muram(ugeth))
        return ioread32be(bd + 4);
    return (u32)be16_at(bd + 4) << 16 | be16_at(bd + 6);
}
// Writing the status can hand the descriptor to the engine, so callers set buffer and length first
// and call this last.
void ugeth_bd_set_status(const ucc_eth_controller *ugeth, u8 *bd, u16 v)
{
    if (bd_in_muram(ugeth)) {
        iowrite16be(v, bd);
        return;
    }
    __atomic_thread_fence(__ATOMIC_RELEASE); // buffer and length before ownership
    set_be16_at(bd, v);
}
void ugeth_bd_set_length(const ucc_eth_controller *ugeth, u8 *bd, u16 v)
{
    if (bd_in_muram(ugeth))
        iowrite16be(v, bd + 2);
    else
        set_be16_at(bd + 2, v);
}
void ugeth_bd_set_buf(const ucc_eth_controller *ugeth, u8 *bd, u32 v)
{
    if (bd_in_muram(ugeth)) {
        iowrite32be(v, bd + 4);
        return;
    }
    set_be16_at(bd + 4, (u16)(v >> 16));
    set_be16_at(bd + 6, (u16)v);
}

namespace {

bool msg(const ucc_eth_controller *ugeth, u32 bit) { return ugeth->msg_enable & bit; }
ucc_eth_controller *priv_of(net_device *dev) { return static_cast<ucc_eth_controller *>(netdev_priv(dev)); }

// The mapping call takes a page and an offset, so the pointer is split: with 4096-byte pages an
// address ending in 0x1840 gives offset 0x840. The pointer must be in the kernel's linear mapping,
// as virt_to_page works on nothing else.
dma_addr_t map_buffer(device *dev, void *p, size_t len, int dir)
{
    return dma_map_page_attrs(dev, virt_to_page(p), reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1), len,
                              dir, 0);
}

// Scheduler ready counters of the eight transmit queues.
constexpr unsigned int cpucount_offset[NUM_TX_QUEUES] = {0x00, 0x02, 0x08, 0x0a, 0x10, 0x12, 0x18, 0x1a};

// Steps to the following descriptor, or back to the ring's base after the one with the wrap bit.
// Callers pass the bit from the status they read earlier, since a descriptor handed over in the
// meantime belongs to the engine.
u8 *next_bd(u8 *bd, u8 *base, bool wrap)
{
    return wrap ? base : bd + sizeof(ucc_buffer_descriptor);
}

} // namespace

// A fresh receive buffer for a descriptor; the data starts on the next
// 64-byte boundary. -ENOMEM leaves the descriptor without a buffer.
int ucc_geth_attach_rx_buffer(ucc_eth_controller *ugeth, u8 *bd, int rxQ, int slot)
{
    unsigned int mrblr = ugeth->ug_info->uf_info.max_rx_buf_length;
    // The extra 64 bytes pay for the alignment below, which may use up all of them. GFP_ATOMIC is
    // needed because ucc_geth_rx refills from the NAPI poll, where sleeping is not allowed.
    skbuff *skb = __netdev_alloc_skb(ugeth->ndev, mrblr + UCC_GETH_RX_DATA_BUF_ALIGNMENT, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    // Moves the data to a 64-byte boundary. Data ending in 0x10 has mis 16 and is moved by 48;
    // data already aligned has mis 0 and is moved by a full 64, which the larger allocation still
    // covers.
    unsigned int mis = reinterpret_cast<uintptr_t>(skb->data) & (UCC_GETH_RX_DATA_BUF_ALIGNMENT - 1);
    skb_reserve(skb, (int)(UCC_GETH_RX_DATA_BUF_ALIGNMENT - mis));
    // The engine writes at most one buffer length; what lies beyond the
    // aligned data is the packet's own bookkeeping and stays unmapped.
    dma_addr_t addr = map_buffer(ugeth->dev, skb->data, mrblr, DMA_DIR_FROM_DEVICE);
    if (dma_mapping_error(ugeth->dev, addr)) {
        dev_kfree_skb_any(skb);
        return -ENOMEM;
    }
    // The slot is filled only once the mapping has succeeded, so a slot that is not null always
    // has a mapped buffer behind it. On failure it is left untouched, which ucc_geth_rx relies on
    // when it clears the slot before calling here.
    ugeth->rx_skbuff[rxQ][slot] = skb;
    ugeth_bd_set_buf(ugeth, bd, (u32)addr);
    // R_E gives the buffer to the engine, so it goes in after the address. The wrap bit is carried
    // over from the old status; losing it on the last descriptor would send the engine past the
    // end of the ring.
    ugeth_bd_set_status(ugeth, bd, (u16)(R_E | R_I | (ugeth_bd_status(ugeth, bd) & R_W)));
    return 0;
}

// ---------------------------------------------------------------------------
// Directions.

namespace {

u32 cr_subblock(const ucc_eth_controller *ugeth) { return ucc_fast_get_qe_cr_subblock(ugeth->ug_info->uf_info.ucc_num); }

// Undoes a graceful stop. Clearing stopped_tx matters as much as the command, because
// ugeth_disable skips the graceful stop for a direction still marked as stopped.
void restart_tx(ucc_eth_controller *ugeth)
{
    (void)qe_issue_cmd(QE_RESTART_TX, cr_subblock(ugeth), QE_CR_PROTOCOL_ETHERNET, 0);
    ugeth->uccf->stopped_tx = 0;
}
void restart_rx(ucc_eth_controller *ugeth)
{
    (void)qe_issue_cmd(QE_RESTART_RX, cr_subblock(ugeth), QE_CR_PROTOCOL_ETHERNET, 0);
    ugeth->uccf->stopped_rx = 0;
}

// Asks the engine to finish the frame in hand and then waits for the GRA event. It sleeps for up
// to ten rounds of 10 ms, so it may be called only where sleeping is allowed and without a
// spinlock held.
void graceful_stop_tx(ucc_eth_controller *ugeth)
{
    ucc_fast_channel *uccf = ugeth->uccf;
    // The interrupt handler acknowledges just the events enabled in the mask. With GRA masked it
    // leaves that event alone, and the loop below can find it.
    iowrite32be(ioread32be(uccf->p_uccm) & ~UCCE_GRA, uccf->p_uccm);
    // A GRA event left from an earlier stop would end the wait at once, so it is cleared before
    // the command is issued.
    iowrite32be(UCCE_GRA, uccf->p_ucce); // events clear on a written one
    (void)qe_issue_cmd(QE_GRACEFUL_STOP_TX, cr_subblock(ugeth), QE_CR_PROTOCOL_ETHERNET, 0);
    for (int i = 0; i < 10; i++) {
        msleep(10);
        if (ioread32be(uccf->p_ucce) & UCCE_GRA)
            break;
    }
    uccf->stopped_tx = 1;
}

// Here the acknowledgement is a bit in the receive parameter RAM, not an event. Each round clears
// the bit and issues the command again, so a set bit answers the command of that round. Like the
// transmit side it sleeps, up to ten times 10 ms.
void graceful_stop_rx(ucc_eth_controller *ugeth)
{
    u8 *ack = ugeth->p_rx_glbl_pram + RXG_RXGSTPACK;
    for (int i = 0; i < 10; i++) {
        iowrite8(ioread8(ack) & ~RXGSTPACK_ACK, ack);
        (void)qe_issue_cmd(QE_GRACEFUL_STOP_RX, cr_subblock(ugeth), QE_CR_PROTOCOL_ETHERNET, 0);
        msleep(10);
        if (ioread8(ack) & RXGSTPACK_ACK)
            break;
    }
    ugeth->uccf->stopped_rx = 1;
}

} // namespace

// Turns on the directions in mode. A restart command goes out just for a direction that is off and
// was stopped gracefully; one that has not been stopped is enabled directly.
int ugeth_enable(ucc_eth_controller *ugeth, int mode)
{
    ucc_fast_channel *uccf = ugeth->uccf;
    if (ugeth->ug_info->uf_info.ucc_num < 0 || ugeth->ug_info->uf_info.ucc_num > 7) {
        if (msg(ugeth, NETIF_MSG_PROBE))
            pr_err("ucc_geth_driver: ucc_num out of range\n");
        return -EINVAL;
    }
    if ((mode & COMM_DIR_TX) && !uccf->enabled_tx && uccf->stopped_tx)
        restart_tx(ugeth);
    if ((mode & COMM_DIR_RX) && !uccf->enabled_rx && uccf->stopped_rx)
        restart_rx(ugeth);
    ucc_fast_enable(uccf, mode);
    return 0;
}

// Counterpart of ugeth_enable: each running direction is brought to a graceful stop before the UCC
// is switched off, so no frame is cut in the middle. A direction that is already off or stopped
// skips the wait. It may sleep.
void ugeth_disable(ucc_eth_controller *ugeth, int mode)
{
    ucc_fast_channel *uccf = ugeth->uccf;
    if (ugeth->ug_info->uf_info.ucc_num < 0 || ugeth->ug_info->uf_info.ucc_num > 7) {
        if (msg(ugeth, NETIF_MSG_PROBE))
            pr_err("ucc_geth_driver: ucc_num out of range\n");
        return;
    }
    if ((mode & COMM_DIR_TX) && uccf->enabled_tx && !uccf->stopped_tx)
        graceful_stop_tx(ugeth);
    // The receive stop polls a byte in the parameter RAM, so it is skipped when that memory has
    // not been set up.
    if ((mode & COMM_DIR_RX) && uccf->enabled_rx && !uccf->stopped_rx && ugeth->p_rx_glbl_pram)
        graceful_stop_rx(ugeth);
    ucc_fast_disable(uccf, mode);
}

// Shuts down from the outside in: the PHY first, so no link change arrives meanwhile, then the
// UCC, its events and the MAC, and the engine's records last, when nothing uses them any more. The
// null checks let it run on a controller that is only partly set up.
void ucc_geth_stop_controller(ucc_eth_controller *ugeth)
{
    if (ugeth->phydev && phy_is_started(ugeth->phydev))
        phy_stop(ugeth->phydev);
    if (ugeth->uccf) {
        ugeth_disable(ugeth, COMM_DIR_RX_AND_TX);
        // Masking comes before clearing. The other way round, an event arriving between the two
        // writes could still raise an interrupt.
        iowrite32be(0, ugeth->uccf->p_uccm);
        iowrite32be(0xffffffff, ugeth->uccf->p_ucce);
    }
    if (ugeth->ug_regs)
        ugeth_write(ugeth, UGETH_MACCFG1, ugeth_read(ugeth, UGETH_MACCFG1) & ~MACCFG1_ENABLE_RX_TX);
    ucc_geth_release_controller(ugeth);
}

// ---------------------------------------------------------------------------
// Station address and receive filtering.

void ucc_geth_write_station_address(ucc_eth_controller *ugeth, const u8 *a)
{
    unsigned long flags;
    // Interrupts stay off between the two writes, to keep the time in which the MAC holds half of
    // each address short.
    local_irq_save(flags);
    ugeth_write(ugeth, UGETH_MACSTNADDR1, (u32)a[5] << 24 | (u32)a[4] << 16 | (u32)a[3] << 8 | a[2]);
    ugeth_write(ugeth, UGETH_MACSTNADDR2, (u32)a[1] << 24 | (u32)a[0] << 16);
    local_irq_restore(flags);
}

// The address comes in as a socket address, whose family takes the first two bytes. A multicast or
// all-zero address is refused before anything is stored. While the interface is down just dev_addr
// changes; a running one has its registers rewritten at once.
int ucc_geth_set_mac_addr(net_device *dev, void *p)
{
    const u8 *a = static_cast<const u8 *>(p) + 2; // past the family
    if (is_multicast_ether_addr(a) || is_zero_ether_addr(a))
        return -EADDRNOTAVAIL;
    memcpy(dev->dev_addr, a, ETH_ALEN);
    ucc_eth_controller *ugeth = priv_of(dev);
    if (netif_running(dev) && ugeth->ug_regs)
        ucc_geth_write_station_address(ugeth, dev->dev_addr);
    return 0;
}

// Brings the hardware filter in line with the device flags and multicast list. The filter is
// rebuilt from nothing on each call, because hash bits cannot be taken out one address at a time:
// several addresses may share a bit.
void ucc_geth_set_multi(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    if (!ugeth->uccf || !ugeth->p_rx_glbl_pram)
        return; // not initialised: open programs the filters
    ucc_fast *uf = ugeth->uccf->uf_regs;
    u8 *rx = ugeth->p_rx_glbl_pram;
    // Promiscuous mode overrides the group filter, so the hash words are left as they are. The
    // call that ends it clears the bit and rebuilds them below.
    if (dev->flags & IFF_PROMISC) {
        iowrite32be(ioread32be(&uf->upsmr) | UCC_GETH_UPSMR_PRO, &uf->upsmr);
        return;
    }
    iowrite32be(ioread32be(&uf->upsmr) & ~UCC_GETH_UPSMR_PRO, &uf->upsmr);
    // With all 64 hash bits set every group address passes, and the list need not be walked.
    if (dev->flags & IFF_ALLMULTI) {
        iowrite32be(0xffffffff, rx + RXG_GADDR_H);
        iowrite32be(0xffffffff, rx + RXG_GADDR_L);
        return;
    }
    // Both words are cleared before addresses are added, or groups that have been left would still
    // be accepted.
    iowrite32be(0, rx + RXG_GADDR_H);
    iowrite32be(0, rx + RXG_GADDR_L);
    for (list_head *p = dev->mc.list.next; p != &dev->mc.list; p = p->next) {
        const u8 *a = list_entry(p, hw_addr_entry, list)->addr;
        // The engine hashes the temporary address itself.
        iowrite16be((u16)(a[5] << 8 | a[4]), rx + RXG_TADDR);
        iowrite16be((u16)(a[3] << 8 | a[2]), rx + RXG_TADDR + 2);
        iowrite16be((u16)(a[1] << 8 | a[0]), rx + RXG_TADDR + 4);
        (void)qe_issue_cmd(QE_SET_GROUP_ADDRESS, cr_subblock(ugeth), QE_CR_PROTOCOL_ETHERNET, 0);
    }
}

// ---------------------------------------------------------------------------
// Data path.

int ucc_geth_start_xmit(skbuff *skb, net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    const int txQ = 0;
    netdev_queue *txq = netdev_get_tx_queue(dev, txQ);
    // The byte-limit accounting must balance: what is reported as sent here is reported as
    // completed either by ucc_geth_tx_confirm or, if the mapping fails, by the error path below. A
    // missing completion would in time hold the queue stopped.
    netdev_tx_sent_queue(txq, skb->len);

    unsigned long flags;
    // The lock covers the ring pointers and slots shared with ucc_geth_tx_confirm, which
    // ucc_geth_poll calls under the same lock.
    spin_lock_irqsave(&ugeth->lock, flags);
    dev->stats.tx_bytes += skb->len;
    u8 *bd = ugeth->txBd[txQ];
    dma_addr_t addr = map_buffer(ugeth->dev, skb->data, skb->len, DMA_DIR_TO_DEVICE);
    if (dma_mapping_error(ugeth->dev, addr)) {
        dev->stats.tx_dropped++;
        spin_unlock_irqrestore(&ugeth->lock, flags);
        netdev_tx_completed_queue(txq, 1, skb->len);
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    // The slot index and the descriptor pointer advance together, so slot n always belongs to
    // descriptor n. With 16 entries the index goes from 15 back to 0, just where the wrap bit
    // takes the descriptor back to the base.
    ugeth->tx_skbuff[txQ][ugeth->skb_curtx[txQ]] = skb;
    ugeth->skb_curtx[txQ] = (u16)((ugeth->skb_curtx[txQ] + 1) % ugeth->ug_info->bdRingLenTx[txQ]);
    // Read before the descriptor is handed over, as the wrap bit is needed twice: to be written
    // back and to find the next descriptor.
    u16 status = ugeth_bd_status(ugeth, bd);
    ugeth_bd_set_buf(ugeth, bd, (u32)addr);
    ugeth_bd_set_length(ugeth, bd, (u16)skb->len);
    // T_R passes ownership to the engine, so this follows the buffer and length. From here on the
    // descriptor must not be written until the engine clears the bit.
    ugeth_bd_set_status(ugeth, bd, (u16)(T_R | T_I | T_L | (status & T_W)));
    bd = next_bd(bd, ugeth->p_tx_bd_ring[txQ], status & T_W);
    ugeth->txBd[txQ] = bd;
    // The ring is full when the next free descriptor is the oldest one
    // the engine has not confirmed.
    if (bd == ugeth->confBd[txQ])
        netif_tx_stop_queue(txq);
    // The skb may still be used after the hand-over because ucc_geth_tx_confirm, which frees it,
    // needs the lock held here.
    if (skb_sinfo(skb)->txflags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    // With a scheduler in use, the engine learns of new frames from this running count, which is
    // written as a whole and wraps at 16 bits.
    if (ugeth->p_scheduler) {
        ugeth->cpucount[txQ]++;
        iowrite16be(ugeth->cpucount[txQ], ugeth->p_scheduler + cpucount_offset[txQ]);
    }
    spin_unlock_irqrestore(&ugeth->lock, flags);
    return NETDEV_TX_OK;
}

// Takes back the descriptors the engine has finished with, oldest first, and frees their frames.
// The caller must hold ugeth->lock.
int ucc_geth_tx_confirm(ucc_eth_controller *ugeth, int txQ)
{
    net_device *dev = ugeth->ndev;
    netdev_queue *txq = netdev_get_tx_queue(dev, (unsigned int)txQ);
    unsigned int howmany = 0, bytes = 0;
    u8 *bd = ugeth->confBd[txQ];
    while (true) {
        u16 status = ugeth_bd_status(ugeth, bd);
        skbuff *skb = ugeth->tx_skbuff[txQ][ugeth->skb_dirtytx[txQ]];
        // Two conditions end the walk. T_R set means the frame is still to be sent. An empty slot
        // means there is nothing left to confirm: with no frames queued txBd and confBd are equal,
        // as they are on a full ring, and T_R is clear, so the slot alone tells the two apart.
        if ((status & T_R) || !skb)
            break;
        howmany++;
        bytes += skb->len;
        dev->stats.tx_packets++;
        // Address and length come from the descriptor, where ucc_geth_start_xmit put the values it
        // mapped with. The slot is emptied below so that the frame cannot be confirmed twice.
        dma_unmap_page_attrs(ugeth->dev, ugeth_bd_buf(ugeth, bd), ugeth_bd_length(ugeth, bd), DMA_DIR_TO_DEVICE,
                             0);
        dev_consume_skb_any(skb);
        ugeth->tx_skbuff[txQ][ugeth->skb_dirtytx[txQ]] = nullptr;
        ugeth->skb_dirtytx[txQ] = (u16)((ugeth->skb_dirtytx[txQ] + 1) % ugeth->ug_info->bdRingLenTx[txQ]);
        // A freed descriptor means the ring is no longer full, so a queue stopped by
        // ucc_geth_start_xmit can run again. The sender has to wait for the lock, and by then
        // confBd below is up to date.
        if (netif_tx_queue_stopped(txq))
            netif_tx_wake_queue(txq);
        bd = next_bd(bd, ugeth->p_tx_bd_ring[txQ], status & T_W);
    }
    ugeth->confBd[txQ] = bd;
    netdev_tx_completed_queue(txq, howmany, bytes);
    return (int)howmany;
}

// Passes up to budget received frames to the stack and puts a new buffer into each descriptor it
// empties. It returns the number of good frames; bad ones are dropped and do not count against the
// budget.
int ucc_geth_rx(ucc_eth_controller *ugeth, int rxQ, int budget)
{
    net_device *dev = ugeth->ndev;
    u8 *bd = ugeth->rxBd[rxQ];
    int howmany = 0;
    const unsigned int mrblr = ugeth->ug_info->uf_info.max_rx_buf_length;
    while (howmany < budget) {
        u16 status = ugeth_bd_status(ugeth, bd);
        if (status & R_E)
            break;
        u16 slot = ugeth->skb_currx[rxQ];
        skbuff *skb = ugeth->rx_skbuff[rxQ][slot];
        u16 length = ugeth_bd_length(ugeth, bd);
        // The length counts the FCS; a frame without room for a header
        // or beyond the buffer is the engine's error, not a frame.
        const bool bad_length = length < ETH_HLEN + 4 || length > mrblr;
        // An empty slot is a descriptor whose refill failed on an earlier poll. It takes this
        // branch as well, with nothing to unmap or free, and so reaches the refill again.
        if (!skb || !(status & (R_L | R_F)) || (status & R_ERRORS_FATAL) || bad_length) {
            if (msg(ugeth, NETIF_MSG_RX_ERR))
                pr_debug("ucc_geth_driver: %d: ERROR!!! skb - 0x%08x\n", 3182,
                         (u32) reinterpret_cast<uintptr_t>(skb));
            if (skb) {
                dma_unmap_page_attrs(ugeth->dev, ugeth_bd_buf(ugeth, bd), mrblr, DMA_DIR_FROM_DEVICE, 0);
                dev_kfree_skb_any(skb);
            }
            ugeth->rx_skbuff[rxQ][slot] = nullptr;
            dev->stats.rx_dropped++;
        } else {
            // The buffer is unmapped over the full mapped length, not the frame's, and before the
            // CPU reads the data. Emptying the slot marks the skb as handed over to the stack.
            dma_unmap_page_attrs(ugeth->dev, ugeth_bd_buf(ugeth, bd), mrblr, DMA_DIR_FROM_DEVICE, 0);
            ugeth->rx_skbuff[rxQ][slot] = nullptr;
            howmany++;
            // The four FCS bytes are cut off here: a descriptor length of 64 gives 60 bytes of
            // data and adds 60 to rx_bytes. This has to come before eth_type_trans, which reads
            // the header from the data.
            skb_put(skb, length - 4u);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += length - 4u;
            skb->protocol = eth_type_trans(skb, dev);
            (void)netif_receive_skb(skb);
        }
        // If no new buffer is to be had, neither the index nor the pointer moves on. The
        // descriptor keeps its old status without R_E, so the engine does not get it back, and the
        // next poll tries the same one again.
        if (ucc_geth_attach_rx_buffer(ugeth, bd, rxQ, slot)) {
            if (msg(ugeth, NETIF_MSG_RX_ERR))
                pr_warn("ucc_geth_driver: No Rx Data Buffer\n");
            dev->stats.rx_dropped++;
            break;
        }
        ugeth->skb_currx[rxQ] = (u16)((slot + 1) % ugeth->ug_info->bdRingLenRx[rxQ]);
        bd = next_bd(bd, ugeth->p_rx_bd_ring[rxQ], status & R_W);
    }
    ugeth->rxBd[rxQ] = bd;
    return howmany;
}

// NAPI poll: confirms transmitted frames, which do not count against the budget, then receives.
// Each receive queue gets what the ones before it left, so after 40 frames of a budget of 64 the
// next may take 24, and with none left it returns at once.
int ucc_geth_poll(napi_context *napi, int budget)
{
    ucc_eth_controller *ugeth = container_of(napi, ucc_eth_controller, napi);
    ucc_eth_params *ug = ugeth->ug_info;
    spin_lock(&ugeth->lock);
    for (int i = 0; i < ug->numQueuesTx; i++)
        (void)ucc_geth_tx_confirm(ugeth, i);
    spin_unlock(&ugeth->lock);
    int howmany = 0;
    for (int i = 0; i < ug->numQueuesRx; i++)
        howmany += ucc_geth_rx(ugeth, i, budget - howmany);
    // Only a poll that did not use up its budget ends the cycle. When the budget is used up the
    // events stay masked and NAPI polls again.
    if (howmany < budget) {
        (void)napi_complete_done(napi, howmany);
        // Undoes the masking done in the interrupt handler. It must follow napi_complete_done: an
        // interrupt taken earlier would have its event acknowledged while napi_schedule_prep still
        // refused, and no poll would follow.
        iowrite32be(ioread32be(ugeth->uccf->p_uccm) | UCCE_RX_TX_EVENTS, ugeth->uccf->p_uccm);
    }
    return howmany;
}

irqreturn_t ucc_geth_irq_handler(int, void *info)
{
    auto *dev = static_cast<net_device *>(info);
    ucc_eth_controller *ugeth = priv_of(dev);
    ucc_fast_channel *uccf = ugeth->uccf;
    // Only events that are enabled are taken and acknowledged. Masked ones stay in the register,
    // which graceful_stop_tx needs for GRA and which keeps receive and transmit events pending
    // while a poll runs.
    u32 ucce = ioread32be(uccf->p_ucce) & ioread32be(uccf->p_uccm);
    iowrite32be(ucce, uccf->p_ucce);
    if (ucce & UCCE_RX_TX_EVENTS) {
        if (napi_schedule_prep(&ugeth->napi)) {
            // Receive and transmit events stay masked until ucc_geth_poll has caught up, so a busy
            // line does not raise an interrupt per frame.
            iowrite32be(ioread32be(uccf->p_uccm) & ~UCCE_RX_TX_EVENTS, uccf->p_uccm);
            __napi_schedule(&ugeth->napi);
        }
    }
    if (ucce & UCCE_OTHER) {
        if (ucce & UCCE_BSY)
            dev->stats.rx_errors++;
        if (ucce & UCCE_TXE)
            dev->stats.tx_errors++;
    }
    return IRQ_RET_HANDLED;
}

// ---------------------------------------------------------------------------
// Link changes.

void ucc_geth_adjust_link(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    phy_device *phydev = ugeth->phydev;
    // init_phy stores the PHY pointer after connecting, and the registers are there only once the
    // controller is initialised, so an early call has nothing to work on.
    if (!phydev || !ugeth->ug_regs)
        return;
    ucc_fast *uf = ugeth->uccf->uf_regs;
    bool new_state = false;
    if (phydev->link) {
        u32 maccfg2 = ugeth_read(ugeth, UGETH_MACCFG2);
        u32 upsmr = ioread32be(&uf->upsmr);
        // oldduplex is -1 while no link is known, which matches neither half nor full duplex, so
        // the first link-up sets the bit in any case.
        if (phydev->duplex != ugeth->oldduplex) {
            new_state = true;
            if (!phydev->duplex)
                maccfg2 &= ~MACCFG2_FDX;
            else
                maccfg2 |= MACCFG2_FDX;
            ugeth->oldduplex = phydev->duplex;
        }
        if (phydev->speed != ugeth->oldspeed) {
            new_state = true;
            u32 iface = ugeth->phy_interface;
            // The reduced-pin interfaces need an extra bit to tell 10 from 100 Mbit/s, as both use
            // nibble mode. RMII at 10 gets nibble mode with R10M set; at 100 the bit is cleared
            // again.
            const bool reduced = iface == PHY_INTERFACE_MODE_RMII || iface == PHY_INTERFACE_MODE_RGMII ||
                                 iface == PHY_INTERFACE_MODE_RGMII_ID || iface == PHY_INTERFACE_MODE_RGMII_RXID ||
                                 iface == PHY_INTERFACE_MODE_RGMII_TXID || iface == PHY_INTERFACE_MODE_RTBI;
            switch (phydev->speed) {
            case 1000:
                maccfg2 = (maccfg2 & ~MACCFG2_INTERFACE_MODE_MASK) | MACCFG2_INTERFACE_MODE_BYTE;
                break;
            case 100:
            case 10:
                maccfg2 = (maccfg2 & ~MACCFG2_INTERFACE_MODE_MASK) | MACCFG2_INTERFACE_MODE_NIBBLE;
                if (reduced) {
                    if (phydev->speed == 10)
                        upsmr |= UCC_GETH_UPSMR_R10M;
                    else
                        upsmr &= ~UCC_GETH_UPSMR_R10M;
                }
                break;
            default:
                if (msg(ugeth, NETIF_MSG_LINK))
                    pr_warn("ucc_geth_driver: %s: Ack!  Speed (%d) is not 10/100/1000!\n", dev->name,
                            phydev->speed);
                break;
            }
            // An unsupported speed is not remembered, so the next call compares against the old
            // value and looks at the speed again.
            if (phydev->speed == 10 || phydev->speed == 100 || phydev->speed == 1000)
                ugeth->oldspeed = phydev->speed;
        }
        if (!ugeth->oldlink) {
            new_state = true;
            ugeth->oldlink = 1;
        }
        if (new_state) {
            // Quiesce the controller before the MAC changes under it.
            netif_tx_stop_all_queues(dev);
            // Interrupts go off before NAPI, so that no new poll is scheduled while the running
            // one is waited for. Afterwards the order is reversed, and the queues are woken last,
            // when the controller can take frames again.
            disable_irq(ugeth->ug_info->uf_info.irq);
            napi_disable(&ugeth->napi);
            ugeth_disable(ugeth, COMM_DIR_RX_AND_TX);
            ugeth_write(ugeth, UGETH_MACCFG2, maccfg2);
            iowrite32be(upsmr, &uf->upsmr);
            (void)ugeth_enable(ugeth, COMM_DIR_RX_AND_TX);
            napi_enable(&ugeth->napi);
            enable_irq(ugeth->ug_info->uf_info.irq);
            for (unsigned int i = 0; i < dev->num_tx_queues; i++)
                netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
            __netdev_watchdog_up(dev);
        }
    } else if (ugeth->oldlink) {
        new_state = true;
        ugeth->oldlink = 0;
        ugeth->oldspeed = 0;
        ugeth->oldduplex = -1;
    }
    if (new_state && msg(ugeth, NETIF_MSG_LINK))
        phy_print_status(phydev);
}

// ---------------------------------------------------------------------------
// Device operations.

namespace {

// A TBI PHY without link is set to autonegotiate as SGMII needs.
void configure_serdes(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    ucc_eth_params *ug = ugeth->ug_info;
    if (!ug->tbi_node) {
        dev_warn(&dev->dev, "SGMII mode requires that the device tree specify a tbi-handle\n");
        return;
    }
    phy_device *tbiphy = of_phy_find_device(ug->tbi_node);
    if (!tbiphy) {
        dev_err(&dev->dev, "error: Could not get TBI device\n");
        return;
    }
    mii_bus *bus = tbiphy->mdio.bus;
    int addr = tbiphy->mdio.addr;
    int bmsr = mdiobus_read(bus, addr, MII_BMSR);
    // A negative value is a failed bus read, not register contents, and leaves the TBI PHY alone.
    // One that already has link is left alone too, as writing its control register would disturb
    // it.
    if (bmsr >= 0 && !(bmsr & BMSR_LSTATUS)) {
        (void)mdiobus_write(bus, addr, MII_ADVERTISE, 0x1a0);
        (void)mdiobus_write(bus, addr, 0x11, 0x20);
        (void)mdiobus_write(bus, addr, MII_BMCR, 0x9140);
    }
    // Gives back the reference that of_phy_find_device took; the TBI PHY is needed only for this
    // set-up.
    put_device(&tbiphy->mdio.dev);
}

// Connects the PHY with ucc_geth_adjust_link as its callback. The remembered link state is reset
// before that, so the first link-up after each open programs the MAC anew.
int init_phy(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    ucc_eth_params *ug = ugeth->ug_info;
    ugeth->oldlink = 0;
    ugeth->oldspeed = 0;
    ugeth->oldduplex = -1;
    phy_device *phydev = of_phy_connect(dev, ug->phy_node, ucc_geth_adjust_link, 0, ugeth->phy_interface);
    if (!phydev) {
        dev_err(&dev->dev, "Could not attach to PHY\n");
        return -ENODEV;
    }
    if (ugeth->phy_interface == PHY_INTERFACE_MODE_SGMII)
        configure_serdes(dev);
    (void)phy_set_max_speed(phydev, (u32)ugeth->max_speed);
    ugeth->phydev = phydev;
    return 0;
}

// Brings the interface up in the order PHY, controller, interrupt, and undoes on failure what was
// done so far. The interrupt comes after the controller because the handler uses the UCC
// structures from its first run.
int ucc_geth_open(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    if (is_multicast_ether_addr(dev->dev_addr)) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            netdev_err(dev, "Multicast address used for station address - is this what you wanted?\n");
        return -EINVAL;
    }
    int err = init_phy(dev);
    if (err) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            netdev_err(dev, "Cannot initialize PHY, aborting\n");
        return err;
    }
    err = ucc_geth_init_controller(ugeth);
    if (err) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            netdev_err(dev, "Cannot initialize MAC, aborting\n");
        goto err_phy;
    }
    err = request_irq((unsigned int)ugeth->ug_info->uf_info.irq, ucc_geth_irq_handler, 0, "UCC Geth", dev);
    if (err) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            netdev_err(dev, "Cannot get IRQ for net device, aborting\n");
        // A failed request_irq leaves a controller that is fully set up, so it is stopped and
        // released here; an error from ucc_geth_init_controller skips this step.
        ucc_geth_stop_controller(ugeth);
        goto err_phy;
    }
    phy_start(ugeth->phydev);
    napi_enable(&ugeth->napi);
    netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
    device_init_wakeup(&dev->dev, phy_interrupt_is_valid(ugeth->phydev));
    (void)ugeth->wol_en;
    return 0;

err_phy:
    // Nothing of the PHY stays taken: the next open connects afresh.
    phy_disconnect(ugeth->phydev);
    ugeth->phydev = nullptr;
    return err;
}

// Takes down what open set up. Every step after the first two relies on no poll or recovery work
// still running.
int ucc_geth_close(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    // Waits for a running poll to end, because ucc_geth_stop_controller releases the rings that
    // the poll walks.
    napi_disable(&ugeth->napi);
    // The timeout work initialises the controller again. If it ran after the stop below, it would
    // bring a closed interface back to life.
    cancel_work_sync(&ugeth->timeout_work);
    ucc_geth_stop_controller(ugeth);
    if (ugeth->phydev)
        phy_disconnect(ugeth->phydev);
    ugeth->phydev = nullptr;
    free_irq((unsigned int)ugeth->ug_info->uf_info.irq, dev);
    netif_tx_stop_all_queues(dev);
    netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
    return 0;
}

// Recovery from a transmit timeout is a full stop and a new initialisation of the controller. The
// stop also halts the PHY, so phy_start is needed afterwards, and it is called only if the
// initialisation worked.
void ucc_geth_timeout_work(work_item *work)
{
    ucc_eth_controller *ugeth = container_of(work, ucc_eth_controller, timeout_work);
    net_device *dev = ugeth->ndev;
    if (dev->flags & IFF_UP) {
        netif_tx_stop_all_queues(dev);
        ucc_geth_stop_controller(ugeth);
        if (ucc_geth_init_controller(ugeth) == 0 && ugeth->phydev)
            phy_start(ugeth->phydev);
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
    }
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_schedule_queue(netdev_get_tx_queue(dev, i));
}

// The PHY is connected by open and dropped by close, so MII requests can be answered only while
// the interface runs.
int ucc_geth_ioctl(net_device *dev, ifreq_record *rq, int cmd)
{
    if (!netif_running(dev))
        return -EINVAL;
    if (!dev->phydev)
        return -ENODEV;
    return phy_mii_ioctl(dev->phydev, rq, cmd);
}

// Serves the device by calling the interrupt handler directly. The line is disabled around the
// call so that the real interrupt does not run the handler at the same time.
void ucc_netpoll(net_device *dev)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    unsigned int irq = (unsigned int)ugeth->ug_info->uf_info.irq;
    disable_irq(irq);
    (void)ucc_geth_irq_handler((int)irq, dev);
    enable_irq(irq);
}

constexpr netdev_ops ucc_geth_netdev_ops = {
    .ndo_open = ucc_geth_open,
    .ndo_stop = ucc_geth_close,
    .ndo_start_xmit = ucc_geth_start_xmit,
    .ndo_set_rx_mode = ucc_geth_set_multi,
    .ndo_set_mac_address = ucc_geth_set_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = ucc_geth_ioctl,
    .ndo_tx_timeout = ucc_geth_timeout,
    .ndo_poll_controller = ucc_netpoll,
};

// Interface modes of the PHY node's "interface" numbers, with their speeds.
struct iface_entry {
    u32 mode;
    int speed;
};
// The "interface" number is the index, so the order is fixed: 5 is RGMII at 100 and 7 is RGMII at
// 1000. Speed 0 at index 10 means that ucc_geth_read_node picks the speed from the mode.
constexpr iface_entry enet_to_phy_interface[] = {
    {PHY_INTERFACE_MODE_MII, 10},    {PHY_INTERFACE_MODE_RMII, 10},  {PHY_INTERFACE_MODE_RGMII, 10},
    {PHY_INTERFACE_MODE_MII, 100},   {PHY_INTERFACE_MODE_RMII, 100}, {PHY_INTERFACE_MODE_RGMII, 100},
    {PHY_INTERFACE_MODE_GMII, 1000}, {PHY_INTERFACE_MODE_RGMII, 1000}, {PHY_INTERFACE_MODE_TBI, 1000},
    {PHY_INTERFACE_MODE_RTBI, 1000}, {PHY_INTERFACE_MODE_SGMII, 0},
};
static_assert(sizeof(enet_to_phy_interface) / sizeof(enet_to_phy_interface[0]) == 11);

struct conn_entry {
    const char *name;
    u32 mode;
    int speed;
};
// Names for "phy-connection-type", compared without regard to case. The speed is the highest the
// driver will let the PHY use for that mode.
constexpr conn_entry connection_types[] = {
    {"mii", PHY_INTERFACE_MODE_MII, 100},         {"rmii", PHY_INTERFACE_MODE_RMII, 100},
    {"gmii", PHY_INTERFACE_MODE_GMII, 1000},      {"tbi", PHY_INTERFACE_MODE_TBI, 1000},
    {"rgmii", PHY_INTERFACE_MODE_RGMII, 1000},    {"rgmii-id", PHY_INTERFACE_MODE_RGMII_ID, 1000},
    {"rgmii-txid", PHY_INTERFACE_MODE_RGMII_TXID, 1000}, {"rgmii-rxid", PHY_INTERFACE_MODE_RGMII_RXID, 1000},
    {"rtbi", PHY_INTERFACE_MODE_RTBI, 1000},      {"sgmii", PHY_INTERFACE_MODE_SGMII, 1000},
};

// Reads one direction's clock, by name if the name property is there and otherwise by number. A
// name that is present but not valid is an error and does not fall back to the number. On failure
// *out is left as it was.
int read_clock(of_node *np, const char *name_prop, const char *num_prop, const char *dir, qe_clock *out)
{
    const char *name = nullptr;
    if (of_property_read_string(np, name_prop, &name) == 0 && name) {
        qe_clock c = qe_clock_source(name);
        if ((int)c < QE_CLK_NONE || (int)c > UCC_MAX_CLOCK) {
            pr_err("ucc_geth_driver: invalid %s-clock-name property\n", dir);
            return -EINVAL;
        }
        *out = c;
        return 0;
    }
    u32 v;
    if (of_property_read_u32(np, num_prop, &v)) {
        pr_err("ucc_geth_driver: missing %s-clock-name property\n", dir);
        return -EINVAL;
    }
    if (v > (u32)UCC_MAX_CLOCK) {
        pr_err("ucc_geth_driver: invalid %s-clock property\n", dir);
        return -EINVAL;
    }
    *out = (qe_clock)v;
    return 0;
}

} // namespace

// Turns a device-tree node into a filled entry of ugeth_info plus interface mode and top speed.
// The outputs are written only on success. The entry then holds references to the PHY and TBI
// nodes, which the probe's error path or ucc_geth_remove gives back.
int ucc_geth_read_node(of_node *np, ucc_eth_params **info_out, u32 *phy_interface, int *max_speed)
{
    u32 cell;
    if (of_property_read_u32(np, "cell-index", &cell) && of_property_read_u32(np, "device-id", &cell))
        return -ENODEV;
    // "cell-index" counts from 1 and the array from 0, so cell 3 uses ugeth_info[2]. The check
    // keeps values outside 1 to 8 from reaching the array.
    if (cell < 1 || cell > 8)
        return -ENODEV;
    int ucc_num = (int)cell - 1;
    ucc_eth_params *ug = &ugeth_info[ucc_num];
    ug->uf_info.ucc_num = ucc_num;
    int err = read_clock(np, "rx-clock-name", "rx-clock", "rx", &ug->uf_info.rx_clock);
    if (err)
        return err;
    err = read_clock(np, "tx-clock-name", "tx-clock", "tx", &ug->uf_info.tx_clock);
    if (err)
        return err;
    resource_node res = {};
    if (of_address_to_resource(np, 0, &res))
        return -EINVAL;
    ug->uf_info.regs = res.start;
    ug->uf_info.irq = (int)irq_of_parse_and_map(np, 0);

    ug->phy_node = of_parse_phandle(np, "phy-handle", 0);
    if (!ug->phy_node && of_phy_is_fixed_link(np)) {
        err = of_phy_register_fixed_link(np);
        if (err)
            return err;
        // A fixed link has no PHY node of its own, so the device's node stands in. The extra
        // reference lets the clean-up put phy_node in the same way in both cases.
        ug->phy_node = of_node_get(np);
    }
    ug->tbi_node = of_parse_phandle(np, "tbi-handle", 0);

    u32 mode = PHY_INTERFACE_MODE_MII;
    int speed = 100;
    const char *conn = nullptr;
    // "phy-connection-type" decides when present, and a name not in the table leaves MII at 100.
    // The PHY node's "interface" number is looked at only when the property is missing.
    if (of_property_read_string(np, "phy-connection-type", &conn) == 0 && conn) {
        for (const conn_entry &c : connection_types)
            if (!strcasecmp(conn, c.name)) {
                mode = c.mode;
                speed = c.speed;
                break;
            }
    } else {
        u32 idx;
        if (ug->phy_node && of_property_read_u32(ug->phy_node, "interface", &idx) == 0) {
            // Beyond the table is taken as plain MII at 100.
            if (idx < sizeof(enet_to_phy_interface) / sizeof(enet_to_phy_interface[0])) {
                mode = enet_to_phy_interface[idx].mode;
                speed = enet_to_phy_interface[idx].speed;
            }
        }
    }
    // Only the SGMII entry of enet_to_phy_interface has speed 0, and it becomes 1000 here, which
    // also selects the gigabit sizes below.
    if (!speed) {
        switch (mode) {
        case PHY_INTERFACE_MODE_GMII:
        case PHY_INTERFACE_MODE_SGMII:
        case PHY_INTERFACE_MODE_TBI:
        case PHY_INTERFACE_MODE_RGMII:
        case PHY_INTERFACE_MODE_RGMII_ID:
        case PHY_INTERFACE_MODE_RGMII_RXID:
        case PHY_INTERFACE_MODE_RGMII_TXID:
        case PHY_INTERFACE_MODE_RTBI:
            speed = 1000;
            break;
        default:
            speed = 100;
            break;
        }
    }
    // Gigabit needs deeper FIFOs and more threads than the template gives: the receive FIFO and
    // its thresholds grow eightfold, from 512, 256 and 384 to 4096, 2048 and 3072. Receive gets
    // six threads if the engine has 76 or 46 SNUMs, otherwise four.
    if (speed == 1000) {
        ug->uf_info.urfs = 4096;
        ug->uf_info.urfet = 2048;
        ug->uf_info.urfset = 3072;
        ug->uf_info.utfs = 4096;
        ug->uf_info.utfet = 2048;
        ug->uf_info.utftt = 4096;
        ug->numThreadsTx = UCC_GETH_NUM_OF_THREADS_4;
        unsigned int snums = qe_get_num_of_snums();
        ug->numThreadsRx = snums == 76 || snums == 46 ? UCC_GETH_NUM_OF_THREADS_6 : UCC_GETH_NUM_OF_THREADS_4;
    }
    *phy_interface = mode;
    *max_speed = speed;
    *info_out = ug;
    return 0;
}

// Puts the private structure into its idle state, before anything is allocated or registered. The
// parent of dev must be set by then, as it is taken as the device for DMA mappings.
void ucc_geth_setup_controller(ucc_eth_controller *ugeth, net_device *dev, ucc_eth_params *ug_info)
{
    ugeth->ug_info = ug_info;
    ugeth->ndev = dev;
    ugeth->dev = dev->dev.parent ? dev->dev.parent : &dev->dev;
    spin_lock_init(&ugeth->lock);
    INIT_LIST_HEAD(&ugeth->group_hash_q);
    INIT_LIST_HEAD(&ugeth->ind_hash_q);
    // Offsets start at -1 for "not allocated", since the zeroed memory from alloc_etherdev would
    // read as offset 0.
    ugeth->init_enet_param_offset = -1;
    for (auto &e : ugeth->rx_thread)
        e = {-1, -1};
    for (auto &e : ugeth->tx_thread)
        e = {-1, -1};
    ugeth->tx_glbl_pram_offset = ugeth->thread_dat_tx_offset = ugeth->send_q_mem_reg_offset = -1;
    ugeth->scheduler_offset = ugeth->tx_fw_statistics_pram_offset = ugeth->rx_glbl_pram_offset = -1;
    ugeth->thread_dat_rx_offset = ugeth->rx_fw_statistics_pram_offset = -1;
    ugeth->rx_irq_coalescing_tbl_offset = ugeth->rx_bd_qs_tbl_offset = ugeth->exf_glbl_param_offset = -1;
    for (unsigned int i = 0; i < NUM_TX_QUEUES; i++)
        ugeth->tx_bd_ring_offset[i] = -1;
    for (unsigned int i = 0; i < NUM_RX_QUEUES; i++)
        ugeth->rx_bd_ring_offset[i] = -1;
    // Message level: the default unless the parameter names 0..31 bits.
    if (ucc_geth_debug >= 0 && ucc_geth_debug < 32)
        ugeth->msg_enable = ucc_geth_debug ? (1u << ucc_geth_debug) - 1 : 0;
    else
        ugeth->msg_enable = UGETH_MSG_DEFAULT;
    ugeth->oldduplex = -1;
    INIT_WORK(&ugeth->timeout_work, ucc_geth_timeout_work);
    netif_napi_add(dev, &ugeth->napi, ucc_geth_poll, UCC_GETH_NAPI_WEIGHT);
}

// Runs from the transmit watchdog, where sleeping is not allowed, while stopping the controller
// sleeps. So it just counts the error and leaves the recovery to ucc_geth_timeout_work. Queueing
// work that is already pending does nothing.
void ucc_geth_timeout(net_device *dev, unsigned int)
{
    ucc_eth_controller *ugeth = priv_of(dev);
    dev->stats.tx_errors++;
    (void)queue_work(system_wq, &ugeth->timeout_work);
}

namespace {

// Reads the node, then creates and registers the network device. The hardware itself is not
// touched until ucc_geth_open.
int ucc_geth_probe(platform_device *ofdev)
{
    of_node *np = ofdev->dev.of_node;
    ucc_eth_params *ug = nullptr;
    u32 iface = 0;
    int max_speed = 0;
    int err = ucc_geth_read_node(np, &ug, &iface, &max_speed);
    if (err)
        return err;
    // Bit 1 of the parameter is the probe messages until a device has its level.
    const bool probe_msgs = ucc_geth_debug < 0 || ucc_geth_debug >= 32 || ucc_geth_debug >= 2;
    if (probe_msgs)
        pr_info("ucc_geth_driver: UCC%1d at 0x%8llx (irq = %d)\n", ug->uf_info.ucc_num + 1,
                (unsigned long long)ug->uf_info.regs, ug->uf_info.irq);

    net_device *dev = alloc_etherdev(sizeof(ucc_eth_controller));
    if (!dev) {
        err = -ENOMEM;
        goto err_fixed;
    }
    {
        ucc_eth_controller *ugeth = priv_of(dev);
        // Must come before ucc_geth_setup_controller, which takes the parent as the DMA device and
        // would otherwise fall back to the network device itself.
        dev->dev.parent = &ofdev->dev;
        ucc_geth_setup_controller(ugeth, dev, ug);
        ugeth->phy_interface = iface;
        ugeth->max_speed = max_speed;
        ugeth->node = np;
        platform_set_drvdata(ofdev, dev);
        dev->base_addr = (unsigned long)ug->uf_info.regs;
        // Operations, message level and NAPI are in place before register_netdev, because the
        // interface can be opened as soon as that call succeeds.
        dev->dev_ops = &ucc_geth_netdev_ops;
        ucc_eth_set_ethtool_ops(dev);
        dev->watchdog_timeo = 100;
        dev->mtu = 1500;
        dev->max_mtu = 1518;
        // No link is known yet; the carrier stays off until the PHY reports one.
        netif_carrier_off(dev);
        err = register_netdev(dev);
        if (err) {
            if (msg(ugeth, NETIF_MSG_PROBE))
                pr_err("ucc_geth_driver: %s: Cannot register net device, aborting\n", dev->name);
            free_netdev(dev);
            goto err_fixed;
        }
        u8 mac[ETH_ALEN];
        if (of_get_mac_address(np, mac) == 0)
            memcpy(dev->dev_addr, mac, ETH_ALEN);
    }
    return 0;

// Reached only after ucc_geth_read_node has succeeded, so ug is valid. The pointers are cleared
// because the entry in ugeth_info outlives this device and a later probe uses it again.
err_fixed:
    if (of_phy_is_fixed_link(np))
        of_phy_deregister_fixed_link(np);
    of_node_put(ug->phy_node);
    of_node_put(ug->tbi_node);
    ug->phy_node = ug->tbi_node = nullptr;
    return err;
}

// Unregistering comes first, so that nothing can call into the driver while the rest is taken
// apart. free_netdev comes last, since ugeth lies inside the memory it frees.
int ucc_geth_remove(platform_device *ofdev)
{
    auto *dev = static_cast<net_device *>(platform_get_drvdata(ofdev));
    ucc_eth_controller *ugeth = priv_of(dev);
    of_node *np = ofdev->dev.of_node;
    unregister_netdev(dev);
    ucc_geth_release_controller(ugeth);
    if (of_phy_is_fixed_link(np))
        of_phy_deregister_fixed_link(np);
    of_node_put(ugeth->ug_info->tbi_node);
    of_node_put(ugeth->ug_info->phy_node);
    ugeth->ug_info->tbi_node = ugeth->ug_info->phy_node = nullptr;
    free_netdev(dev);
    return 0;
}

constexpr of_match_entry ucc_geth_match[] = {
    {"", "network", "ucc_geth", nullptr},
    {"", "", "", nullptr},
};

platform_driver ucc_geth_driver = {
    .probe = ucc_geth_probe,
    .remove = ucc_geth_remove,
    .driver = {.name = "ucc_geth", .of_match_table = ucc_geth_match},
};

} // namespace

int ucc_geth_driver_startup()
{
    if (ucc_geth_debug & 0x1)
        pr_info("ucc_geth_driver: QE UCC Gigabit Ethernet Controller\n");
    // Registering the driver can probe matching devices at once, and a probe works on ugeth_info,
    // so the template has to be copied first.
    ucc_geth_copy_template();
    return platform_driver_register(&ucc_geth_driver);
}
device_startup_call(ucc_geth_driver_startup);
