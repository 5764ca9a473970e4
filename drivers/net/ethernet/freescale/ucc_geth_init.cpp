// UCC Ethernet controller initialisation: checks of the parameter record,
// the fast UCC, the MAC registers, the descriptor rings, the parameter
// records in the engine's RAM, the initialisation record and its threads,
// and the release that undoes any part of it. Runs in process context
// (open and the timeout work); may sleep.
#include "ucc_geth.h"
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/ioremap.h>
#include <morvu/mm.h>
#include <morvu/dma-mapping.h>
#include <morvu/mdio.h>
#include <morvu/mii.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <asm/io.h>

namespace {

// Nonzero when the given NETIF_MSG_ bit is set in msg_enable. It gates only the printing: callers
// return the same error whether or not the message appears.
bool msg(const ucc_eth_controller *ugeth, u32 bit) { return ugeth->msg_enable & bit; }

// Engine-RAM field writes.
void pram_w8(u8 *base, unsigned int off, u8 v) { iowrite8(v, base + off); }
// The 16-bit and 32-bit writers store big-endian whatever the CPU's byte order, so callers pass
// plain host values and must not swap them first.
void pram_w16(u8 *base, unsigned int off, u16 v) { iowrite16be(v, base + off); }
void pram_w32(u8 *base, unsigned int off, u32 v) { iowrite32be(v, base + off); }
// Clears byte by byte through the I/O accessor because the target is device memory, not ordinary
// RAM that memset may touch. Fields that a caller later leaves unwritten therefore read as zero.
void pram_zero(u8 *base, unsigned int size)
{
    for (unsigned int i = 0; i < size; i++)
        iowrite8(0, base + i);
}

// One engine-RAM record; -ENOMEM after the message when it cannot be had.
int alloc_pram(ucc_eth_controller *ugeth, unsigned int size, unsigned int align, const char *what, s32 *offset,
               u8 **addr)
{
    // A negative result signals failure, so offset 0 is a valid allocation. That is why this code
    // marks "nothing held" with -1 rather than 0.
    s32 off = cpm_muram_alloc(size, align);
    if (off < 0) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            pr_err("ucc_geth_driver: Can not allocate DPRAM memory for %s\n", what);
        // The outputs are untouched on this path, so the caller's offset stays -1 and a later
        // free_pram skips it. The allocator's own error code is replaced by -ENOMEM.
        return -ENOMEM;
    }
    *offset = off;
    *addr = static_cast<u8 *>(cpm_muram_addr((unsigned long)off));
    // Zeroing here lets engine_records write just the fields that apply, since reused engine RAM
    // may still hold the contents of an earlier record.
    pram_zero(*addr, size);
    return 0;
}

// Frees the record if one is held and puts both outputs back to the empty state. A second call on
// the same pair does nothing, which is what lets the release run after a partial setup.
void free_pram(s32 *offset, u8 **addr)
{
    if (*offset >= 0)
        cpm_muram_free(*offset);
    *offset = -1;
    *addr = nullptr;
}

// Threads as the coded value counts them; 0 for a code out of range.
u32 threads_of(u32 code)
{
    // The codes must be translated before they are used as sizes or loop bounds. A result of 0
    // would yield a zero-byte thread area and no transmit thread entries, so
    // ucc_geth_init_controller checks the codes before the functions that call this one.
    switch (code) {
    case UCC_GETH_NUM_OF_THREADS_1:
        return 1;
    case UCC_GETH_NUM_OF_THREADS_2:
        return 2;
    case UCC_GETH_NUM_OF_THREADS_4:
        return 4;
    case UCC_GETH_NUM_OF_THREADS_6:
        return 6;
    case UCC_GETH_NUM_OF_THREADS_8:
        return 8;
    default:
        return 0;
    }
}

// A ring in ordinary memory: coherent, with spare bytes to align it.
void ring_alloc(ucc_eth_controller *ugeth, u32 bytes, u8 **raw, dma_addr_t *raw_dma, u8 **ring, dma_addr_t *ring_dma)
{
    constexpr u32 A = UCC_GETH_TX_BD_RING_ALIGNMENT;
    dma_addr_t d;
    // The extra A bytes leave room to move the start forward by up to A - 1 bytes. Whoever frees
    // the block must pass this larger size together with the raw pointer and raw bus address, not
    // the aligned ones.
    auto *p = static_cast<u8 *>(dma_alloc_coherent(ugeth->dev, bytes + A, &d, GFP_KERNEL));
    // Failure is reported by leaving the four outputs alone. Callers detect it by finding the ring
    // pointer still null, so that pointer must be null on entry.
    if (!p)
        return;
    memset(p, 0, bytes + A);
    // Distance to the next multiple of A. The outer mask covers an address that is already
    // aligned: the subtraction then gives A, which the mask turns into 0. The same shift is
    // applied to the bus address so both views name the same descriptor.
    u32 shift = (A - (u32)(reinterpret_cast<uintptr_t>(p) & (A - 1))) & (A - 1);
    *raw = p;
    *raw_dma = d;
    *ring = p + shift;
    *ring_dma = d + shift;
}

// Rejects an unusable parameter record before hardware or memory is touched. The first failing
// test decides the message, and each failure returns -EINVAL.
int check_params(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    const bool probe = msg(ugeth, NETIF_MSG_PROBE);
    if (ug->uf_info.bd_mem_part != MEM_PART_SYSTEM && ug->uf_info.bd_mem_part != MEM_PART_MURAM) {
        if (probe)
            pr_err("ucc_geth_driver: Bad memory partition value\n");
        return -EINVAL;
    }
    // Receive ring lengths need both a minimum and a multiple. By the limits in the message, 12
    // passes, while 4 is too short and 10 is not a multiple of 4. Transmit rings below have just a
    // minimum.
    for (int i = 0; i < ug->numQueuesRx; i++)
        if (ug->bdRingLenRx[i] < UCC_GETH_RX_BD_RING_SIZE_MIN ||
            ug->bdRingLenRx[i] % UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT) {
            if (probe)
                pr_err("ucc_geth_driver: Rx BD ring length must be multiple of 4, no smaller than 8\n");
            return -EINVAL;
        }
    for (int i = 0; i < ug->numQueuesTx; i++)
        if (ug->bdRingLenTx[i] < UCC_GETH_TX_BD_RING_SIZE_MIN) {
            if (probe)
                pr_err("ucc_geth_driver: Tx BD ring length must be no smaller than 2\n");
            return -EINVAL;
        }
    // The zero test is needed separately, because 0 is a multiple of everything and would pass the
    // remainder test.
    if (!ug->uf_info.max_rx_buf_length || ug->uf_info.max_rx_buf_length % UCC_GETH_MRBLR_ALIGNMENT) {
        if (probe)
            pr_err("ucc_geth_driver: max_rx_buf_length must be non-zero multiple of 128\n");
        return -EINVAL;
    }
    if (ug->numQueuesTx < 1 || ug->numQueuesTx > (int)NUM_TX_QUEUES || ug->numQueuesRx < 1 ||
        ug->numQueuesRx > (int)NUM_RX_QUEUES) {
        if (probe)
            pr_err("ucc_geth_driver: number of queues out of range\n");
        return -EINVAL;
    }
    // Table entries are queue indexes, so with two receive queues only 0 and 1 are accepted. The
    // same rule applies to the 64 IP priority entries below; engine_records packs both tables into
    // four-bit fields.
    for (int i = 0; i < 8; i++)
        if (ug->l2qt[i] >= ug->numQueuesRx) {
            if (probe)
                pr_err("ucc_geth_driver: VLAN priority table entry must not be larger than number of Rx queues\n");
            return -EINVAL;
        }
    for (int i = 0; i < 64; i++)
        if (ug->l3qt[i] >= ug->numQueuesRx) {
            if (probe)
                pr_err("ucc_geth_driver: IP priority table entry must not be larger than number of Rx queues\n");
            return -EINVAL;
        }
    if (ug->cam && !ug->ecamptr) {
        if (probe)
            pr_err("ucc_geth_driver: If cam mode is chosen, must supply cam ptr\n");
        return -EINVAL;
    }
    // Extended filtering accepts only the zero value of numStationAddresses.
    if (ug->numStationAddresses != 0 && ug->rxExtendedFiltering) {
        if (probe)
            pr_err("ucc_geth_driver: Number of station addresses greater than 1 not allowed in extended parsing mode\n");
        return -EINVAL;
    }
    return 0;
}

// Stops the enabled directions around a filter change and restarts them.
template <typename F> void with_directions_off(ucc_eth_controller *ugeth, F change)
{
    // Remembers which directions were running, so that only those are restarted. If neither was
    // enabled, as before the first enable, the change is made directly with no stop or start.
    int mode = (ugeth->uccf->enabled_tx ? COMM_DIR_TX : 0) | (ugeth->uccf->enabled_rx ? COMM_DIR_RX : 0);
    if (mode)
        ugeth_disable(ugeth, mode);
    change();
    // The result of the restart is discarded, so callers do not learn from this helper whether the
    // directions came back up.
    if (mode)
        (void)ugeth_enable(ugeth, mode);
}

// Unlinks and frees the containers until the list is empty; an empty list is fine, but the head
// must have been initialised. It does not touch the hash filter words, so a caller that wants
// filter and list to agree clears those itself.
void empty_addr_list(list_head *q)
{
    while (!list_empty(q)) {
        auto *c = list_first_entry(q, enet_addr_container, node);
        list_del(&c->node);
        kfree(c);
    }
}

// Programs the MAC from the parameter record. Needs uccf and the mapped ug_regs, so it runs after
// ucc_fast_init and ioremap. A range failure returns with the earlier registers already written,
// and the caller's failure path stops the controller.
int mac_registers(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    ucc_fast *uf = ugeth->uccf->uf_regs;
    const bool up = msg(ugeth, NETIF_MSG_IFUP);
    u32 upsmr = UCC_GETH_UPSMR_INIT;
    // Both MAC configuration registers are put into a known state before bits are built up.
    // interface_setup later reads MACCFG2 back and refines it.
    ugeth_write(ugeth, UGETH_MACCFG1, 0);
    ugeth_write(ugeth, UGETH_MACCFG2, MACCFG2_INIT);
    if (ug->bro)
        upsmr |= UCC_GETH_UPSMR_BRO;
    if (ug->rsh)
        upsmr |= UCC_GETH_UPSMR_RSH;
    if (ug->pro)
        upsmr |= UCC_GETH_UPSMR_PRO;
    ugeth_write(ugeth, UGETH_UEMPR, (u32)ug->pausePeriod << 16 | ug->extensionField);
    // aufc is ORed in unshifted, so it must already be in register bit position.
    upsmr |= ug->aufc;
    iowrite32be(upsmr, &uf->upsmr);
    u32 maccfg1 = 0;
    if (ug->receiveFlowControl)
        maccfg1 |= MACCFG1_FLOW_RX;
    if (ug->transmitFlowControl)
        maccfg1 |= MACCFG1_FLOW_TX;
    maccfg1 |= MACCFG1_ENABLE_RX_TX;
    ugeth_write(ugeth, UGETH_MACCFG1, maccfg1);

    // The four gaps must each fit in seven bits, and part 1 may not exceed part 2. The check
    // precedes the packing because the values are ORed without masks and a larger one could spill
    // into its neighbour.
    if (ug->nonBackToBackIfgPart1 > ug->nonBackToBackIfgPart2 || ug->nonBackToBackIfgPart1 > 127 ||
        ug->nonBackToBackIfgPart2 > 127 || ug->miminumInterFrameGapEnforcement > 127 ||
        ug->backToBackInterFrameGap > 127) {
        if (up)
            pr_err("ucc_geth_driver: IPGIFG initialization parameter too large\n");
        return -EINVAL;
    }
    // One byte per gap, from the top down. For example 0x40, 0x60, 0x50 and 0x60 give 0x40605060.
    ugeth_write(ugeth, UGETH_IPGIFG,
                (u32)ug->nonBackToBackIfgPart1 << 24 | (u32)ug->nonBackToBackIfgPart2 << 16 |
                    (u32)ug->miminumInterFrameGapEnforcement << 8 | ug->backToBackInterFrameGap);
    // Limits of four, four and six bits, matching the unmasked shifts below.
    if (ug->altBebTruncation > 15 || ug->maxRetransmission > 15 || ug->collisionWindow > 63) {
        if (up)
            pr_err("ucc_geth_driver: Half Duplex initialization parameter too large\n");
        return -EINVAL;
    }
    u32 hafdup = (u32)ug->altBebTruncation << 20;
    if (ug->altBeb)
        hafdup |= 0x80000;
    if (ug->backPressureNoBackoff)
        hafdup |= 0x40000;
    if (ug->noBackoff)
        hafdup |= 0x20000;
    if (ug->excessDefer)
        hafdup |= 0x10000;
    // Worked example with the optional flags off: truncation 10, retransmission 15 and window 55
    // give 0xa00000 | 0xf000 | 0x37 = 0xa0f037.
    hafdup |= (u32)ug->maxRetransmission << 12 | ug->collisionWindow;
    ugeth_write(ugeth, UGETH_HAFDUP, hafdup);
    (void)ugeth_read(ugeth, UGETH_IFSTAT); // read to clear
    ugeth_write(ugeth, UGETH_UEMPR, 0);
    // statisticsMode is a set of flags, so hardware counters can be combined with the firmware
    // ones handled in engine_records. The register is read back to keep the mode bits written
    // earlier.
    if (ug->statisticsMode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
        iowrite32be(ioread32be(&uf->upsmr) | UCC_GETH_UPSMR_HSE, &uf->upsmr);
    iowrite16be(ioread16be(ugeth->ug_regs + UGETH_USCR) | USCR_HW_STATS, ugeth->ug_regs + UGETH_USCR);
    return 0;
}

// Works in two passes: first the ring memory of all queues, then the skb arrays and descriptor
// contents. A non-null tx_skbuff entry therefore implies that its ring exists, which the release
// depends on when it walks the descriptors. A failure leaves earlier allocations in place for the
// release.
int tx_rings(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    const bool up = msg(ugeth, NETIF_MSG_IFUP);
    for (int j = 0; j < ug->numQueuesTx; j++) {
        u32 len = ug->bdRingLenTx[j] * sizeof(ucc_buffer_descriptor);
        // Rounds up to the alignment, which must be a power of two for the mask to work. Were it
        // 32, a ring of 72 bytes would take 96, leaving a 24-byte tail.
        u32 bytes = (len + UCC_GETH_TX_BD_RING_ALIGNMENT - 1) & ~(UCC_GETH_TX_BD_RING_ALIGNMENT - 1);
        // Recorded before the allocation because the release needs this exact size, plus the
        // alignment slack, to free a coherent ring.
        ugeth->tx_bd_ring_bytes[j] = bytes;
        if (ug->uf_info.bd_mem_part == MEM_PART_SYSTEM) {
            ring_alloc(ugeth, bytes, &ugeth->tx_bd_ring_alloc[j], &ugeth->tx_alloc_dma[j], &ugeth->p_tx_bd_ring[j],
                       &ugeth->tx_bd_ring_dma[j]);
        } else {
            s32 off = cpm_muram_alloc(bytes, UCC_GETH_TX_BD_RING_ALIGNMENT);
            // On failure the offset stays -1 and the ring pointer stays null, so the shared test
            // below catches both kinds of memory.
            if (off >= 0) {
                ugeth->tx_bd_ring_offset[j] = off;
                ugeth->p_tx_bd_ring[j] = static_cast<u8 *>(cpm_muram_addr((unsigned long)off));
                ugeth->tx_bd_ring_dma[j] = cpm_muram_dma(ugeth->p_tx_bd_ring[j]);
            }
        }
        // This relies on the pointer having been null before the loop. The release sets it back to
        // null, so a stale ring from an earlier run cannot hide a failed allocation.
        if (!ugeth->p_tx_bd_ring[j]) {
            if (up)
                pr_err("ucc_geth_driver: Can not allocate memory for Tx bd rings\n");
            return -ENOMEM;
        }
        // The rounding tail, beyond the ring's descriptors.
        for (u32 k = len; k < bytes; k++) {
            if (ug->uf_info.bd_mem_part == MEM_PART_SYSTEM)
                ugeth->p_tx_bd_ring[j][k] = 0;
            else
                iowrite8(0, ugeth->p_tx_bd_ring[j] + k);
        }
    }
    for (int j = 0; j < ug->numQueuesTx; j++) {
        ugeth->tx_skbuff[j] =
            static_cast<skbuff **>(kcalloc(ug->bdRingLenTx[j], sizeof(skbuff *), GFP_KERNEL));
        if (!ugeth->tx_skbuff[j]) {
            if (up)
                pr_err("ucc_geth_driver: Could not allocate tx_skbuff\n");
            return -ENOMEM;
        }
        // Both indexes start at slot 0 and both descriptor pointers at the ring base, which
        // represents an empty ring with nothing to confirm.
        ugeth->skb_curtx[j] = ugeth->skb_dirtytx[j] = 0;
        ugeth->cpucount[j] = 0;
        u8 *bd = ugeth->p_tx_bd_ring[j];
        ugeth->txBd[j] = ugeth->confBd[j] = bd;
        for (unsigned int i = 0; i < ug->bdRingLenTx[j]; i++, bd += sizeof(ucc_buffer_descriptor)) {
            ugeth_bd_set_buf(ugeth, bd, 0);
            ugeth_bd_set_length(ugeth, bd, 0);
            // T_W goes on the last descriptor only and tells the engine to return to the base.
            // With four descriptors, indexes 0 to 2 get status 0 and index 3 gets T_W. Without it
            // the engine would run past the ring.
            ugeth_bd_set_status(ugeth, bd, i + 1 == ug->bdRingLenTx[j] ? T_W : 0);
        }
    }
    return 0;
}

// Mirrors tx_rings, with the same two passes, but the length is not rounded, so there is no tail
// to clear. The descriptors get no buffers here; fill_rx_buffers attaches them once the engine
// records are built.
int rx_rings(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    const bool up = msg(ugeth, NETIF_MSG_IFUP);
    for (int j = 0; j < ug->numQueuesRx; j++) {
        u32 len = ug->bdRingLenRx[j] * sizeof(ucc_buffer_descriptor);
        ugeth->rx_bd_ring_bytes[j] = len;
        if (ug->uf_info.bd_mem_part == MEM_PART_SYSTEM) {
            ring_alloc(ugeth, len, &ugeth->rx_bd_ring_alloc[j], &ugeth->rx_alloc_dma[j], &ugeth->p_rx_bd_ring[j],
                       &ugeth->rx_bd_ring_dma[j]);
        } else {
            // Receive rings use the transmit alignment constant too, as ring_alloc does, and the
            // release adds that same constant when it frees a coherent ring.
            s32 off = cpm_muram_alloc(len, UCC_GETH_TX_BD_RING_ALIGNMENT);
            if (off >= 0) {
                ugeth->rx_bd_ring_offset[j] = off;
                ugeth->p_rx_bd_ring[j] = static_cast<u8 *>(cpm_muram_addr((unsigned long)off));
                ugeth->rx_bd_ring_dma[j] = cpm_muram_dma(ugeth->p_rx_bd_ring[j]);
            }
        }
        if (!ugeth->p_rx_bd_ring[j]) {
            if (up)
                pr_err("ucc_geth_driver: Can not allocate memory for Rx bd rings\n");
            return -ENOMEM;
        }
    }
    for (int j = 0; j < ug->numQueuesRx; j++) {
        ugeth->rx_skbuff[j] =
            static_cast<skbuff **>(kcalloc(ug->bdRingLenRx[j], sizeof(skbuff *), GFP_KERNEL));
        if (!ugeth->rx_skbuff[j]) {
            if (up)
                pr_err("ucc_geth_driver: Could not allocate rx_skbuff\n");
            return -ENOMEM;
        }
        ugeth->skb_currx[j] = 0;
        u8 *bd = ugeth->p_rx_bd_ring[j];
        ugeth->rxBd[j] = bd;
        for (unsigned int i = 0; i < ug->bdRingLenRx[j]; i++, bd += sizeof(ucc_buffer_descriptor)) {
            ugeth_bd_set_buf(ugeth, bd, 0);
            ugeth_bd_set_length(ugeth, bd, 0);
            // R_I is set on all descriptors and R_W on the last only. fill_rx_buffers reads R_W
            // back to find the end of the ring, so attaching a buffer has to preserve it.
            ugeth_bd_set_status(ugeth, bd, i + 1 == ug->bdRingLenRx[j] ? (u16)(R_I | R_W) : R_I);
        }
    }
    return 0;
}

// The engine's address fields are 32 bits wide, so the upper half of a wider bus address is
// dropped. Rings must lie below 4 GiB on the bus.
u32 ring_bus(const ucc_eth_controller *ugeth, dma_addr_t dma) { (void)ugeth; return (u32)dma; }

// Builds the transmit and then the receive parameter records in engine RAM. Links between records
// are stored as engine-RAM offsets, while the descriptor rings are given by bus address, so the
// rings must exist first. Each offset is saved in ugeth as soon as it is obtained, so a return
// part way leaves nothing untracked.
int engine_records(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    int err;
    // Transmit global parameters.
    err = alloc_pram(ugeth, TX_GLBL_PRAM_SIZE, 128, "p_tx_glbl_pram", &ugeth->tx_glbl_pram_offset,
                     &ugeth->p_tx_glbl_pram);
    if (err)
        return err;
    u32 nthreads_tx = threads_of(ug->numThreadsTx);
    u32 nthreads_rx = threads_of(ug->numThreadsRx);
    // A single transmit thread gets 32 bytes beyond its data area; with more threads the size is
    // just the per-thread size times the count.
    err = alloc_pram(ugeth, TX_THREAD_DATA_SIZE * nthreads_tx + (nthreads_tx == 1 ? 32 : 0), 256,
                     "p_thread_data_tx", &ugeth->thread_dat_tx_offset, &ugeth->p_thread_data_tx);
    if (err)
        return err;
    pram_w32(ugeth->p_tx_glbl_pram, TXG_TQPTR, (u32)ugeth->thread_dat_tx_offset);
    for (int i = 0; i < 8; i++)
        pram_w32(ugeth->p_tx_glbl_pram, TXG_VTAGTABLE + 4 * i, ug->vtagtable[i]);
    pram_w32(ugeth->p_tx_glbl_pram, TXG_TSTATE, 0x30000000);
    for (int i = 0; i < 8; i++)
        pram_w8(ugeth->p_tx_glbl_pram, TXG_IPHOFFSET + i, ug->iphoffset[i]);

    err = alloc_pram(ugeth, SEND_Q_DESC_SIZE * ug->numQueuesTx, 32, "p_send_q_mem_reg",
                     &ugeth->send_q_mem_reg_offset, &ugeth->p_send_q_mem_reg);
    if (err)
        return err;
    pram_w32(ugeth->p_tx_glbl_pram, TXG_SQPTR, (u32)ugeth->send_q_mem_reg_offset);
    for (int i = 0; i < ug->numQueuesTx; i++) {
        u32 base = ring_bus(ugeth, ugeth->tx_bd_ring_dma[i]);
        // Address of the last descriptor, not the end of the ring: a ring of 16 descriptors gives
        // base plus 15 descriptor sizes. The count is the configured length, so the rounding tail
        // stays outside.
        u32 last = base + (ug->bdRingLenTx[i] - 1) * (u32)sizeof(ucc_buffer_descriptor);
        pram_w32(ugeth->p_send_q_mem_reg, SEND_Q_DESC_SIZE * i + 0x00, base);
        pram_w32(ugeth->p_send_q_mem_reg, SEND_Q_DESC_SIZE * i + 0x0c, last);
    }

    // With one transmit queue there is nothing to arbitrate, so no scheduler record is made, its
    // offset stays -1 and the enable flag below stays clear.
    if (ug->numQueuesTx > 1) {
        err = alloc_pram(ugeth, SCHEDULER_SIZE, 8, "p_scheduler", &ugeth->scheduler_offset, &ugeth->p_scheduler);
        if (err)
            return err;
        pram_w32(ugeth->p_tx_glbl_pram, TXG_SCHEDULERBASEPOINTER, (u32)ugeth->scheduler_offset);
        pram_w32(ugeth->p_scheduler, SCH_RATE, ug->mblinterval);
        pram_w16(ugeth->p_scheduler, SCH_BYTE_TIME, ug->nortsrbytetime);
        pram_w8(ugeth->p_scheduler, SCH_FRACTION, ug->fracsiz);
        pram_w8(ugeth->p_scheduler, SCH_STRICT, ug->strictpriorityq);
        pram_w8(ugeth->p_scheduler, SCH_ASAP, ug->txasap);
        pram_w8(ugeth->p_scheduler, SCH_EXTRABW, ug->extrabw);
        // Weights for all NUM_TX_QUEUES slots are written, not just for the queues in use.
        for (int i = 0; i < (int)NUM_TX_QUEUES; i++)
            pram_w8(ugeth->p_scheduler, SCH_WEIGHT + i, ug->weightfactor[i]);
    }

    u16 temoder = TEMODER_INIT;
    if (ug->numQueuesTx > 1)
        temoder |= TEMODER_SCHEDULER_ENABLE;
    if (ug->ipCheckSumGenerate)
        temoder |= TEMODER_IP_CHECKSUM_GENERATE;
    // The queue count is stored less one: one queue gives 0 and four give 3. check_params
    // guarantees at least one, so the subtraction cannot go negative.
    temoder |= (u16)(ug->numQueuesTx - 1);
    if (ug->statisticsMode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
        err = alloc_pram(ugeth, TX_FW_STATS_SIZE, 4, "p_tx_fw_statistics_pram",
                         &ugeth->tx_fw_statistics_pram_offset, &ugeth->p_tx_fw_statistics_pram);
        if (err)
            return err;
        pram_w32(ugeth->p_tx_glbl_pram, TXG_TXRMONBASEPTR, (u32)ugeth->tx_fw_statistics_pram_offset);
        temoder |= TEMODER_RMON_STATISTICS;
    }
    // Written last because the statistics step above can still add a flag, and that flag must go
    // out only after the counter area has been allocated and its pointer stored.
    pram_w16(ugeth->p_tx_glbl_pram, TXG_TEMODER, temoder);

    // Receive global parameters.
    err = alloc_pram(ugeth, RX_GLBL_PRAM_SIZE, 256, "p_rx_glbl_pram", &ugeth->rx_glbl_pram_offset,
                     &ugeth->p_rx_glbl_pram);
    if (err)
        return err;
    u8 *rx = ugeth->p_rx_glbl_pram;
    err = alloc_pram(ugeth, RX_THREAD_DATA_SIZE * nthreads_rx, 256, "p_thread_data_rx",
                     &ugeth->thread_dat_rx_offset, &ugeth->p_thread_data_rx);
    if (err)
        return err;
    pram_w32(rx, RXG_RQPTR, (u32)ugeth->thread_dat_rx_offset);
    pram_w16(rx, RXG_TYPEORLEN, ug->typeorlen);

    u32 remoder = 0;
    if (ug->statisticsMode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX) {
        err = alloc_pram(ugeth, RX_FW_STATS_SIZE, 4, "p_rx_fw_statistics_pram",
                         &ugeth->rx_fw_statistics_pram_offset, &ugeth->p_rx_fw_statistics_pram);
        if (err)
            return err;
        pram_w32(rx, RXG_RXRMONBASEPTR, (u32)ugeth->rx_fw_statistics_pram_offset);
        remoder |= REMODER_RMON_STATISTICS;
    }

    // The table is a four-byte header followed by eight bytes per queue. With two queues it takes
    // 20 bytes, and the last write starts at offset 16.
    err = alloc_pram(ugeth, 8 * ug->numQueuesRx + 4, 64, "p_rx_irq_coalescing_tbl",
                     &ugeth->rx_irq_coalescing_tbl_offset, &ugeth->p_rx_irq_coalescing_tbl);
    if (err)
        return err;
    pram_w32(rx, RXG_INTCOALESCINGPTR, (u32)ugeth->rx_irq_coalescing_tbl_offset);
    for (int i = 0; i < ug->numQueuesRx; i++) {
        // Both words of a queue's pair start at the same maximum. The header word at offset 0
        // keeps the zero from alloc_pram.
        pram_w32(ugeth->p_rx_irq_coalescing_tbl, 4 + 8 * i, ug->interruptcoalescingmaxvalue[i]);
        pram_w32(ugeth->p_rx_irq_coalescing_tbl, 8 + 8 * i, ug->interruptcoalescingmaxvalue[i]);
    }
    pram_w8(rx, RXG_RSTATE, 0x30);
    if (ug->uf_info.max_rx_buf_length && !(ug->uf_info.max_rx_buf_length % UCC_GETH_MRBLR_ALIGNMENT))
        pram_w16(rx, RXG_MRBLR, ug->uf_info.max_rx_buf_length);
    pram_w16(rx, RXG_MFLR, ug->maxFrameLength);
    // When the minimum is not below the buffer length less 4, the field is left at zero from
    // alloc_pram. The length is a nonzero multiple of its alignment by now, so the subtraction
    // does not wrap.
    if (ug->minFrameLength < ug->uf_info.max_rx_buf_length - 4)
        pram_w16(rx, RXG_MINFLR, ug->minFrameLength);
    pram_w16(rx, RXG_MAXD1, ug->maxD1Length);
    pram_w16(rx, RXG_MAXD2, ug->maxD2Length);
    u32 l2qt = 0;
    // Priority 0 goes into the top four bits and priority 7 into the lowest. Entries
    // 0,0,0,0,1,1,1,1 give 0x00001111.
    for (int i = 0; i < 8; i++)
        l2qt |= (u32)(ug->l2qt[i] & 0xf) << (28 - 4 * i);
    pram_w32(rx, RXG_L2QT, l2qt);
    // The 64 entries fill eight words of eight, packed in the same order. Entry 10, for instance,
    // has j = 1 and i = 2, so it lands in the second word, shifted left by 20.
    for (int j = 0; j < 8; j++) {
        u32 l3 = 0;
        for (int i = 0; i < 8; i++)
            l3 |= (u32)(ug->l3qt[8 * j + i] & 0xf) << (28 - 4 * i);
        pram_w32(rx, RXG_L3QT + 4 * j, l3);
    }
    pram_w16(rx, RXG_VLANTYPE, ug->vlantype);
    pram_w16(rx, RXG_VLANTCI, ug->vlantci);
    pram_w32(rx, RXG_ECAMPTR, ug->ecamptr);

    err = alloc_pram(ugeth, (RX_BD_QS_ENTRY_SIZE + RX_PREFETCHED_BDS_SIZE) * ug->numQueuesRx, 8, "p_rx_bd_qs_tbl",
                     &ugeth->rx_bd_qs_tbl_offset, &ugeth->p_rx_bd_qs_tbl);
    if (err)
        return err;
    pram_w32(rx, RXG_RBDQPTR, (u32)ugeth->rx_bd_qs_tbl_offset);
    // Only the ring's base address is written for each queue; the rest of the table, including the
    // prefetch area after the entries, stays zero.
    for (int i = 0; i < ug->numQueuesRx; i++)
        pram_w32(ugeth->p_rx_bd_qs_tbl, RX_BD_QS_ENTRY_SIZE * i + 0x08, ring_bus(ugeth, ugeth->rx_bd_ring_dma[i]));

    // VLAN operations need the extended feature flag even when extended filtering is off, so it is
    // derived from all three settings.
    const bool extended = ug->rxExtendedFiltering || ug->vlanOperationTagged || ug->vlanOperationNonTagged;
    if (extended)
        remoder |= REMODER_EXTENDED_FEATURES;
    if (ug->rxExtendedFiltering)
        remoder |= REMODER_RX_EXTENDED_FILTERING;
    if (ug->dynamicMaxFrameLength)
        remoder |= REMODER_DYNAMIC_MAX_FRAME_LENGTH;
    if (ug->dynamicMinFrameLength)
        remoder |= REMODER_DYNAMIC_MIN_FRAME_LENGTH;
    // The values from here to the queue count are shifted without a mask, so each must fit its
    // field. The queue count is again stored less one.
    remoder |= ug->vlanOperationTagged << REMODER_VLAN_OPERATION_TAGGED_SHIFT;
    remoder |= ug->vlanOperationNonTagged << REMODER_VLAN_OPERATION_NON_TAGGED_SHIFT;
    remoder |= ug->rxQoSMode << REMODER_RX_QOS_MODE_SHIFT;
    remoder |= (u32)(ug->numQueuesRx - 1) << REMODER_NUM_OF_QUEUES_SHIFT;
    if (ug->ipCheckSumCheck)
        remoder |= REMODER_IP_CHECKSUM_CHECK;
    if (ug->ipAddressAlignment)
        remoder |= REMODER_IP_ADDRESS_ALIGNMENT;
    pram_w32(rx, RXG_REMODER, remoder);

    if (ug->rxExtendedFiltering) {
        err = alloc_pram(ugeth, EXF_GLBL_PARAM_SIZE, 8, "p_exf_glbl_param", &ugeth->exf_glbl_param_offset,
                         &ugeth->p_exf_glbl_param);
        if (err)
            return err;
        // The record is linked and filled before the chain pointer is tested. A null chain ends
        // initialisation with -EINVAL, and the release frees this record along with the others.
        pram_w32(rx, RXG_EXFGLOBALPARAM, (u32)ugeth->exf_glbl_param_offset);
        pram_w32(ugeth->p_exf_glbl_param, 0, ug->extendedFilteringChainPointer);
        if (!ug->extendedFilteringChainPointer) {
            if (msg(ugeth, NETIF_MSG_IFUP))
                pr_err("ucc_geth_driver: Null Extended Filtering Chain Pointer\n");
            return -EINVAL;
        }
    } else {
        // Fills the six address bytes of the four address slots with ones. Slots are 8 bytes
        // apart, so slot 2 covers offsets 16 to 21 and its last two bytes are left alone.
        for (int j = 0; j < 4; j++)
            for (int w = 0; w < 3; w++)
                pram_w16(rx, RXG_PADDR + 8 * j + 2 * w, 0xffff);
        // The group filter words and their software list are cleared together, with running
        // directions stopped, so that no list entry outlives its hash bit. The individual filter
        // gets the same treatment next.
        with_directions_off(ugeth, [&] {
            pram_w32(rx, RXG_GADDR_H, 0);
            pram_w32(rx, RXG_GADDR_L, 0);
            empty_addr_list(&ugeth->group_hash_q);
        });
        with_directions_off(ugeth, [&] {
            pram_w32(rx, RXG_IADDR_H, 0);
            pram_w32(rx, RXG_IADDR_L, 0);
            empty_addr_list(&ugeth->ind_hash_q);
        });
    }
    return 0;
}

// One thread entry: a serial number and, except for the first receive
// entry, thread RAM.
int fill_thread(ucc_eth_controller *ugeth, enet_init_entry *e, bool ram, unsigned int size, unsigned int align,
                u32 risc, u32 *word)
{
    // Each entry takes a serial number from a shared pool, so it must be given back exactly once.
    // Storing it in the entry hands that duty to free_threads.
    int snum = qe_get_snum();
    if (snum < 0) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            pr_err("ucc_geth_driver: Can not get SNUM\n");
        return snum;
    }
    e->snum = snum;
    u32 off = 0;
    if (ram) {
        s32 r = cpm_muram_alloc(size, align);
        if (r < 0) {
            if (msg(ugeth, NETIF_MSG_IFUP))
                pr_err("ucc_geth_driver: Can not allocate DPRAM memory\n");
            // The number is returned here and the entry marked empty again; otherwise free_threads
            // would return it a second time.
            qe_put_snum((u8)snum);
            e->snum = -1;
            return -ENOMEM;
        }
        // Without thread RAM, the ram field keeps the -1 set by reset_records and the offset part
        // of the word is 0.
        e->ram = r;
        off = (u32)r;
    }
    *word = (u32)snum << ENET_INIT_PARAM_SNUM_SHIFT | off | risc;
    return 0;
}

// Stores a value most significant byte first, whatever the CPU's order and without needing
// alignment: 0x01020304 becomes 01 02 03 04. get_be32 is its exact inverse and is used when the
// shadow is copied to engine RAM.
void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Builds the initialisation record in ordinary memory and claims the threads it names. It must
// follow engine_records, whose two global offsets it embeds. issue_init copies the result to the
// engine.
int init_record(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    const bool up = msg(ugeth, NETIF_MSG_IFUP);
    u8 *p = static_cast<u8 *>(kzalloc(INIT_ENET_PRAM_SIZE, GFP_KERNEL));
    if (!p) {
        if (up)
            pr_err("ucc_geth_driver: Can not allocate memory for p_UccInitEnetParamShadows\n");
        return -ENOMEM;
    }
    // Stored before the checks that can fail, so the release frees the buffer on those paths.
    // Bytes not written below stay zero from kzalloc.
    ugeth->p_init_enet_param_shadow = p;
    p[0] = 0x06;
    p[1] = 0x30;
    p[2] = 0xff;
    p[3] = 0;
    p[4] = 0x04;
    p[5] = 0x00;
    if (ug->largestexternallookupkeysize != 0 && ug->largestexternallookupkeysize != 0x3f &&
        ug->largestexternallookupkeysize != 0x5f) {
        if (up)
            pr_err("ucc_geth_driver: Invalid largest External Lookup Key Size\n");
        return -EINVAL;
    }
    p[7] = (u8)ug->largestexternallookupkeysize;
    // The two thread codes go in as coded, not as counts. The parts are ORed, so the offset must
    // leave the other fields' bits clear; its 256-byte alignment keeps the low eight bits zero.
    put_be32(p + INIT_RGFTGFRXGLOBAL, ug->numThreadsRx << ENET_INIT_PARAM_RGF_SHIFT |
                                          ug->numThreadsTx << ENET_INIT_PARAM_TGF_SHIFT |
                                          (u32)ugeth->rx_glbl_pram_offset | ug->riscRx);
    // Receive thread RAM grows with the lookup key: 128 bytes without extended filtering,
    // otherwise 192, 256 for key 0x3f or 288 for key 0x5f.
    unsigned int rx_ram = 128;
    if (ug->rxExtendedFiltering) {
        rx_ram = 192;
        if (ug->largestexternallookupkeysize == 0x3f)
            rx_ram = 256;
        else if (ug->largestexternallookupkeysize == 0x5f)
            rx_ram = 288;
    }
    // Receive needs one entry more than it has threads. With four threads, five entries are
    // filled: entry 0 with a serial number alone and entries 1 to 4 with RAM as well.
    u32 nrx = threads_of(ug->numThreadsRx) + 1;
    u32 ntx = threads_of(ug->numThreadsTx);
    int err = 0;
    // The error is part of the loop condition, so filling stops at the first failure and the
    // transmit loop is then skipped entirely. Entries filled so far are kept for free_threads.
    for (u32 i = 0; i < nrx && !err; i++) {
        u32 w;
        err = fill_thread(ugeth, &ugeth->rx_thread[i], i != 0, rx_ram, THREAD_RX_PRAM_ALIGNMENT, ug->riscRx, &w);
        if (!err)
            put_be32(p + INIT_RXTHREAD + 4 * i, w);
    }
    put_be32(p + INIT_TXGLOBAL, (u32)ugeth->tx_glbl_pram_offset | ug->riscTx);
    for (u32 i = 0; i < ntx && !err; i++) {
        u32 w;
        err = fill_thread(ugeth, &ugeth->tx_thread[i], true, 64, THREAD_TX_PRAM_ALIGNMENT, ug->riscTx, &w);
        if (!err)
            put_be32(p + INIT_TXTHREAD + 4 * i, w);
    }
    if (err) {
        if (up)
            pr_err("ucc_geth_driver: Can not fill p_init_enet_param_shadow\n");
        return err;
    }
    return 0;
}

// Gives every receive descriptor a buffer before the engine is told about the rings. On failure,
// buffers already attached stay in rx_skbuff, where the release finds and frees them.
int fill_rx_buffers(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    for (int j = 0; j < ug->numQueuesRx; j++) {
        u8 *bd = ugeth->p_rx_bd_ring[j];
        for (int i = 0; i < ug->bdRingLenRx[j]; i++, bd += sizeof(ucc_buffer_descriptor)) {
            if (ucc_geth_attach_rx_buffer(ugeth, bd, j, i)) {
                if (msg(ugeth, NETIF_MSG_IFUP))
                    pr_err("ucc_geth_driver: Can not fill Rx bds with buffers\n");
                return -ENOMEM;
            }
            // The wrap descriptor is the last of the ring, so this normally ends the loop at the
            // same point as the length does.
            if (ugeth_bd_status(ugeth, bd) & R_W)
                break;
        }
    }
    return 0;
}

// Copies the shadow to a temporary engine-RAM record and has the engine read it. The shadow must
// be complete and the receive buffers attached, since this command hands all the records over.
int issue_init(ucc_eth_controller *ugeth)
{
    s32 off = -1;
    u8 *rec = nullptr;
    int err = alloc_pram(ugeth, INIT_ENET_PRAM_SIZE, 4, "p_init_enet_pram", &off, &rec);
    if (err)
        return err;
    const u8 *p = ugeth->p_init_enet_param_shadow;
    // Field by field, as the engine reads them.
    for (unsigned int i = 0; i < 8; i++)
        iowrite8(p[i], rec + i);
    // The words are decoded from their big-endian bytes and stored big-endian again, so the
    // engine's copy matches the shadow. The bound on o + 4 keeps the last word inside the record.
    for (unsigned int o = INIT_RGFTGFRXGLOBAL; o + 4 <= INIT_ENET_PRAM_SIZE; o += 4)
        iowrite32be(get_be32(p + o), rec + o);
    ugeth->init_enet_param_offset = off;
    u32 cecr = ucc_fast_get_qe_cr_subblock(ugeth->ug_info->uf_info.ucc_num);
    (void)qe_issue_cmd(QE_INIT_TX_RX, cecr, QE_CR_PROTOCOL_ETHERNET, (u32)off);
    // The record serves the command alone, so it is freed once the call returns, and the -1 keeps
    // the release from freeing it again. The shadow stays until the release.
    cpm_muram_free(off);
    ugeth->init_enet_param_offset = -1;
    return 0;
}

// Sets the bus width and PHY interface bits from max_speed and phy_interface, then the length
// check and preamble. A speed other than 10, 100 or 1000 leaves the interface mode field at zero.
int interface_setup(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    ucc_fast *uf = ugeth->uccf->uf_regs;
    u32 maccfg2 = ugeth_read(ugeth, UGETH_MACCFG2);
    maccfg2 &= ~MACCFG2_INTERFACE_MODE_MASK;
    if (ugeth->max_speed == 10 || ugeth->max_speed == 100)
        maccfg2 |= MACCFG2_INTERFACE_MODE_NIBBLE;
    else if (ugeth->max_speed == 1000)
        maccfg2 |= MACCFG2_INTERFACE_MODE_BYTE;
    maccfg2 |= ug->padAndCrc;
    u32 upsmr = ioread32be(&uf->upsmr);
    // Old mode bits are cleared first, so that those from an earlier interface or speed do not
    // combine with the new ones.
    upsmr &= ~(UCC_GETH_UPSMR_RPM | UCC_GETH_UPSMR_R10M | UCC_GETH_UPSMR_TBIM | UCC_GETH_UPSMR_RMM);
    u32 iface = ugeth->phy_interface;
    const bool reduced = iface == PHY_INTERFACE_MODE_RMII || iface == PHY_INTERFACE_MODE_RGMII ||
                         iface == PHY_INTERFACE_MODE_RGMII_ID || iface == PHY_INTERFACE_MODE_RGMII_RXID ||
                         iface == PHY_INTERFACE_MODE_RGMII_TXID || iface == PHY_INTERFACE_MODE_RTBI;
    // For example, RGMII at 1000 sets RPM alone, at 100 RPM and RMM, and at 10 all three bits.
    // RMII at 100 sets only RMM.
    if (reduced) {
        if (iface != PHY_INTERFACE_MODE_RMII)
            upsmr |= UCC_GETH_UPSMR_RPM;
        if (ugeth->max_speed == 10)
            upsmr |= UCC_GETH_UPSMR_R10M;
        if ((ugeth->max_speed == 10 || ugeth->max_speed == 100) && iface != PHY_INTERFACE_MODE_RTBI)
            upsmr |= UCC_GETH_UPSMR_RMM;
    }
    if (iface == PHY_INTERFACE_MODE_TBI || iface == PHY_INTERFACE_MODE_RTBI)
        upsmr |= UCC_GETH_UPSMR_TBIM;
    if (iface == PHY_INTERFACE_MODE_SGMII)
        upsmr |= UCC_GETH_UPSMR_SGMM;
    ugeth_write(ugeth, UGETH_MACCFG2, maccfg2);
    iowrite32be(upsmr, &uf->upsmr);

    if (iface == PHY_INTERFACE_MODE_TBI || iface == PHY_INTERFACE_MODE_RTBI) {
        // A missing node or device draws a warning only; initialisation goes on without touching
        // the TBI PHY.
        if (!ug->tbi_node) {
            pr_warn("ucc_geth_driver: TBI mode requires that the device tree specify a tbi-handle\n");
        } else {
            phy_device *tbiphy = of_phy_find_device(ug->tbi_node);
            if (!tbiphy) {
                pr_warn("ucc_geth_driver: Could not get TBI device\n");
            } else {
                int v = mdiobus_read(tbiphy->mdio.bus, tbiphy->mdio.addr, MII_BMCR);
                // Clears the auto-negotiation enable bit of the basic control register and keeps
                // the others. A negative read is an error code, not register contents, so nothing
                // is written back then.
                if (v >= 0)
                    (void)mdiobus_write(tbiphy->mdio.bus, tbiphy->mdio.addr, MII_BMCR, (u16)(v & ~0x1000));
                // Drops the device reference taken by of_phy_find_device. Without this the PHY
                // device could never be released.
                put_device(&tbiphy->mdio.dev);
            }
        }
    }

    // Read again so that the interface mode written above is kept while the length check and
    // preamble fields are changed.
    maccfg2 = ugeth_read(ugeth, UGETH_MACCFG2);
    if (ug->lengthCheckRx)
        maccfg2 |= MACCFG2_LC;
    else
        maccfg2 &= ~MACCFG2_LC;
    // The range is checked before the shift because the value is not masked. On failure the mode
    // bits are already in the registers, but the length check change is not.
    if (ug->prel < 3 || ug->prel > 7) {
        if (msg(ugeth, NETIF_MSG_IFUP))
            pr_err("ucc_geth_driver: Preamble length must be between 3 and 7 inclusive\n");
        return -EINVAL;
    }
    maccfg2 = (maccfg2 & ~MACCFG2_PREL_MASK) | (u32)ug->prel << MACCFG2_PREL_SHIFT;
    ugeth_write(ugeth, UGETH_MACCFG2, maccfg2);
    return 0;
}

// Marks all engine-RAM offsets and thread entries as not held. It frees nothing, so it may run
// only when nothing is held, at the very start or after a release; otherwise the old allocations
// would be lost.
void reset_records(ucc_eth_controller *ugeth)
{
    ugeth->tx_glbl_pram_offset = ugeth->thread_dat_tx_offset = ugeth->send_q_mem_reg_offset = -1;
    ugeth->scheduler_offset = ugeth->tx_fw_statistics_pram_offset = ugeth->rx_glbl_pram_offset = -1;
    ugeth->thread_dat_rx_offset = ugeth->rx_fw_statistics_pram_offset = -1;
    ugeth->rx_irq_coalescing_tbl_offset = ugeth->rx_bd_qs_tbl_offset = ugeth->exf_glbl_param_offset = -1;
    ugeth->init_enet_param_offset = -1;
    for (auto &e : ugeth->rx_thread)
        e = {-1, -1};
    for (auto &e : ugeth->tx_thread)
        e = {-1, -1};
    for (unsigned int i = 0; i < NUM_TX_QUEUES; i++)
        ugeth->tx_bd_ring_offset[i] = -1;
    for (unsigned int i = 0; i < NUM_RX_QUEUES; i++)
        ugeth->rx_bd_ring_offset[i] = -1;
}

void free_threads(enet_init_entry *e, unsigned int n)
{
    // Entries that were never filled hold -1 in both fields and are skipped, so callers can pass
    // the whole array after a partial setup. The number and the RAM are tested separately because
    // the first receive entry has only a number.
    for (unsigned int i = 0; i < n; i++) {
        if (e[i].snum >= 0)
            qe_put_snum((u8)e[i].snum);
        if (e[i].ram >= 0)
            cpm_muram_free(e[i].ram);
        e[i] = {-1, -1};
    }
}

} // namespace

// Undoes initialisation from whatever point it reached. Each resource is tested through its
// pointer or offset and then marked empty, so a repeated call frees nothing twice. The engine must
// no longer be using the rings or buffers, and the ring lengths in ug_info must still be those
// used for allocation.
void ucc_geth_release_controller(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    net_device *dev = ugeth->ndev;
    // Clears the byte queue accounting of transmit queue 0, since the skbs dropped below will not
    // be reported as completed.
    netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
    if (ugeth->uccf) {
        ucc_fast_free(ugeth->uccf);
        ugeth->uccf = nullptr;
    }
    free_pram(&ugeth->tx_glbl_pram_offset, &ugeth->p_tx_glbl_pram);
    free_pram(&ugeth->thread_dat_tx_offset, &ugeth->p_thread_data_tx);
    free_pram(&ugeth->send_q_mem_reg_offset, &ugeth->p_send_q_mem_reg);
    free_pram(&ugeth->scheduler_offset, &ugeth->p_scheduler);
    free_pram(&ugeth->tx_fw_statistics_pram_offset, &ugeth->p_tx_fw_statistics_pram);
    free_pram(&ugeth->rx_glbl_pram_offset, &ugeth->p_rx_glbl_pram);
    free_pram(&ugeth->thread_dat_rx_offset, &ugeth->p_thread_data_rx);
    free_pram(&ugeth->rx_fw_statistics_pram_offset, &ugeth->p_rx_fw_statistics_pram);
    free_pram(&ugeth->rx_irq_coalescing_tbl_offset, &ugeth->p_rx_irq_coalescing_tbl);
    free_pram(&ugeth->rx_bd_qs_tbl_offset, &ugeth->p_rx_bd_qs_tbl);
    free_pram(&ugeth->exf_glbl_param_offset, &ugeth->p_exf_glbl_param);
    if (ugeth->init_enet_param_offset >= 0)
        cpm_muram_free(ugeth->init_enet_param_offset);
    ugeth->init_enet_param_offset = -1;
    free_threads(ugeth->rx_thread, ENET_INIT_PARAM_MAX_ENTRIES_RX);
    free_threads(ugeth->tx_thread, ENET_INIT_PARAM_MAX_ENTRIES_TX);
    kfree(ugeth->p_init_enet_param_shadow);
    ugeth->p_init_enet_param_shadow = nullptr;

    // Runs over all possible queues rather than the configured number; unused ones have null
    // pointers and offset -1 and fall through.
    for (unsigned int j = 0; j < NUM_TX_QUEUES; j++) {
        if (ugeth->tx_skbuff[j]) {
            u8 *bd = ugeth->p_tx_bd_ring[j];
            // The buffers go before the ring, because the bus address and length needed for
            // unmapping are read from the descriptors. The ring pointer is valid here, as tx_rings
            // creates the skb arrays only after all rings exist.
            for (unsigned int i = 0; i < ug->bdRingLenTx[j]; i++, bd += sizeof(ucc_buffer_descriptor)) {
                skbuff *skb = ugeth->tx_skbuff[j][i];
                if (!skb)
                    continue;
                dma_unmap_page_attrs(ugeth->dev, ugeth_bd_buf(ugeth, bd), ugeth_bd_length(ugeth, bd),
                                     DMA_DIR_TO_DEVICE, 0);
                dev_kfree_skb_any(skb);
                ugeth->tx_skbuff[j][i] = nullptr;
            }
            kfree(ugeth->tx_skbuff[j]);
            ugeth->tx_skbuff[j] = nullptr;
        }
        if (ugeth->tx_bd_ring_alloc[j])
            dma_free_coherent(ugeth->dev, ugeth->tx_bd_ring_bytes[j] + UCC_GETH_TX_BD_RING_ALIGNMENT,
                              ugeth->tx_bd_ring_alloc[j], ugeth->tx_alloc_dma[j]);
        ugeth->tx_bd_ring_alloc[j] = nullptr;
        if (ugeth->tx_bd_ring_offset[j] >= 0)
            cpm_muram_free(ugeth->tx_bd_ring_offset[j]);
        ugeth->tx_bd_ring_offset[j] = -1;
        ugeth->p_tx_bd_ring[j] = nullptr;
        ugeth->txBd[j] = ugeth->confBd[j] = nullptr;
    }
    for (unsigned int j = 0; j < NUM_RX_QUEUES; j++) {
        if (ugeth->rx_skbuff[j]) {
            u8 *bd = ugeth->p_rx_bd_ring[j];
            for (unsigned int i = 0; i < ug->bdRingLenRx[j]; i++, bd += sizeof(ucc_buffer_descriptor)) {
                skbuff *skb = ugeth->rx_skbuff[j][i];
                if (!skb)
                    continue;
                // Receive buffers are unmapped with the configured buffer length, not the
                // descriptor's length field, which is not the mapped size for this direction.
                dma_unmap_page_attrs(ugeth->dev, ugeth_bd_buf(ugeth, bd), ug->uf_info.max_rx_buf_length,
                                     DMA_DIR_FROM_DEVICE, 0);
                dev_kfree_skb_any(skb);
                ugeth->rx_skbuff[j][i] = nullptr;
            }
            kfree(ugeth->rx_skbuff[j]);
            ugeth->rx_skbuff[j] = nullptr;
        }
        if (ugeth->rx_bd_ring_alloc[j])
            dma_free_coherent(ugeth->dev, ugeth->rx_bd_ring_bytes[j] + UCC_GETH_TX_BD_RING_ALIGNMENT,
                              ugeth->rx_bd_ring_alloc[j], ugeth->rx_alloc_dma[j]);
        ugeth->rx_bd_ring_alloc[j] = nullptr;
        if (ugeth->rx_bd_ring_offset[j] >= 0)
            cpm_muram_free(ugeth->rx_bd_ring_offset[j]);
        ugeth->rx_bd_ring_offset[j] = -1;
        ugeth->p_rx_bd_ring[j] = nullptr;
        ugeth->rxBd[j] = nullptr;
    }
    empty_addr_list(&ugeth->group_hash_q);
    empty_addr_list(&ugeth->ind_hash_q);
    // The register window goes last and is cleared afterwards, so a second call does not unmap it
    // again.
    if (ugeth->ug_regs) {
        iounmap(ugeth->ug_regs);
        ugeth->ug_regs = nullptr;
    }
}

// Brings the controller from a checked parameter record to running. The steps depend on one
// another and their order must be kept. Any failure jumps to one exit, which hands the cleanup to
// ucc_geth_stop_controller and returns the error.
int ucc_geth_init_controller(ucc_eth_controller *ugeth)
{
    ucc_eth_params *ug = ugeth->ug_info;
    // Must precede the first jump to the failure exit: zeroed offsets would look like valid
    // allocations at offset 0 and be freed.
    reset_records(ugeth);
    int err = check_params(ugeth);
    const char *what = "Cannot configure internal struct, aborting";
    if (err)
        goto fail;

    // The mask has to be complete before ucc_fast_init receives it. Receive queues use the bits
    // from 0 and transmit queues those from 16, so two of each add 0x3 and 0x30000 to the other
    // events.
    ug->uf_info.uccm_mask = ug->eventRegMask & UCCE_OTHER;
    for (int i = 0; i < ug->numQueuesRx; i++)
        ug->uf_info.uccm_mask |= 1u << i;
    for (int i = 0; i < ug->numQueuesTx; i++)
        ug->uf_info.uccm_mask |= 0x10000u << i;
    err = ucc_fast_init(&ug->uf_info, &ugeth->uccf);
    if (err) {
        if (msg(ugeth, NETIF_MSG_PROBE))
            pr_err("ucc_geth_driver: Failed to init uccf\n");
        // Leaves no handle for the release to free. The original error code is replaced by
        // -ENOMEM.
        ugeth->uccf = nullptr;
        err = -ENOMEM;
        goto fail;
    }
    // With four RISC cores, the allocation given in the parameter record is overridden for both
    // directions. This must happen before init_record, which writes these values into the thread
    // entries.
    if (qe_get_num_of_risc() == 4) {
        ug->riscTx = UCC_GETH_RISC_ALLOC_FOUR;
        ug->riscRx = UCC_GETH_RISC_ALLOC_FOUR;
    }
    ugeth->ug_regs = static_cast<u8 *>(ioremap(ug->uf_info.regs, UCC_GETH_WINDOW_SIZE));
    if (!ugeth->ug_regs) {
        if (msg(ugeth, NETIF_MSG_PROBE))
            pr_err("ucc_geth_driver: Failed to ioremap regs\n");
        err = -ENOMEM;
        goto fail;
    }
    // Bounds the codes before engine_records and init_record turn them into sizes and entry counts
    // through threads_of.
    if (ug->numThreadsRx > UCC_GETH_NUM_OF_THREADS_8) {
        if (msg(ugeth, NETIF_MSG_PROBE))
            pr_err("ucc_geth_driver: Bad number of Rx threads value\n");
        err = -EINVAL;
        goto fail;
    }
    if (ug->numThreadsTx > UCC_GETH_NUM_OF_THREADS_8) {
        if (msg(ugeth, NETIF_MSG_PROBE))
            pr_err("ucc_geth_driver: Bad number of Tx threads value\n");
        err = -EINVAL;
        goto fail;
    }

    what = "Cannot configure net device, aborting";
    // From here each step runs only if the previous one succeeded. Rings come before the records
    // that hold their addresses, the records before the initialisation record, and the receive
    // buffers before the command that starts the engine on them.
    err = mac_registers(ugeth);
    if (!err)
        err = tx_rings(ugeth);
    if (!err)
        err = rx_rings(ugeth);
    if (!err)
        err = engine_records(ugeth);
    if (!err)
        err = init_record(ugeth);
    if (!err)
        err = fill_rx_buffers(ugeth);
    if (!err)
        err = issue_init(ugeth);
    if (!err)
        err = interface_setup(ugeth);
    if (err)
        goto fail;

    what = "Cannot enable net device, aborting";
    // The station address is written before the enable, so the MAC has its own address when frames
    // start to arrive.
    ucc_geth_write_station_address(ugeth, ugeth->ndev->dev_addr);
    err = ugeth_enable(ugeth, COMM_DIR_RX_AND_TX);
    if (err)
        goto fail;
    return 0;

fail:
    // The text depends on how far setup got, since what is updated at each stage. The value
    // returned is the first error, not a result of the cleanup.
    if (msg(ugeth, NETIF_MSG_IFUP))
        netdev_err(ugeth->ndev, "%s\n", what);
    ucc_geth_stop_controller(ugeth);
    return err;
}
