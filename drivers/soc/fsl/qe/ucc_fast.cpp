// Fast UCC channels: the mode register, the receive and transmit virtual
// FIFOs in MURAM, clock routing and the event mask. The channel record
// lives from ucc_fast_init to ucc_fast_free, which also undoes a failed
// set-up.
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/errno.h>
#include <morvu/ioremap.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/ucc_fast.h>

// Brings a fast UCC channel up, switches its directions on and off, prints its registers and takes
// it down again. ucc_fast_init checks the parameters, maps the registers, writes the mode,
// reserves the two FIFOs and routes the clocks, in that order. ucc_fast_enable is the separate
// step that starts traffic. The channel keeps a pointer to the caller's parameters, which are read
// again here, so they must outlive it. The calls take no lock of their own around the mode
// register, so callers must keep enable and disable from overlapping.
void ucc_fast_dump_regs(ucc_fast_channel *uccf)
{
    ucc_fast *r = uccf->uf_regs;
    pr_info("UCC%u Fast registers:\n", (unsigned int)uccf->uf_info->ucc_num);
    pr_info("Base address: 0x%p\n", r);
    pr_info("gumr  : addr=0x%p, val=0x%08x\n", &r->gumr, ioread32be(&r->gumr));
    pr_info("upsmr : addr=0x%p, val=0x%08x\n", &r->upsmr, ioread32be(&r->upsmr));
    pr_info("utodr : addr=0x%p, val=0x%04x\n", &r->utodr, ioread16be(&r->utodr));
    pr_info("udsr  : addr=0x%p, val=0x%04x\n", &r->udsr, ioread16be(&r->udsr));
    pr_info("ucce  : addr=0x%p, val=0x%08x\n", &r->ucce, ioread32be(&r->ucce));
    pr_info("uccm  : addr=0x%p, val=0x%08x\n", &r->uccm, ioread32be(&r->uccm));
    pr_info("uccs  : addr=0x%p, val=0x%02x\n", &r->uccs, ioread8(&r->uccs));
    pr_info("urfb  : addr=0x%p, val=0x%08x\n", &r->urfb, ioread32be(&r->urfb));
    pr_info("urfs  : addr=0x%p, val=0x%04x\n", &r->urfs, ioread16be(&r->urfs));
    pr_info("urfet : addr=0x%p, val=0x%04x\n", &r->urfet, ioread16be(&r->urfet));
    pr_info("urfset: addr=0x%p, val=0x%04x\n", &r->urfset, ioread16be(&r->urfset));
    pr_info("utfb  : addr=0x%p, val=0x%08x\n", &r->utfb, ioread32be(&r->utfb));
    pr_info("utfs  : addr=0x%p, val=0x%04x\n", &r->utfs, ioread16be(&r->utfs));
    pr_info("utfet : addr=0x%p, val=0x%04x\n", &r->utfet, ioread16be(&r->utfet));
    pr_info("utftt : addr=0x%p, val=0x%04x\n", &r->utftt, ioread16be(&r->utftt));
    pr_info("utpt  : addr=0x%p, val=0x%04x\n", &r->utpt, ioread16be(&r->utpt));
    pr_info("urtry : addr=0x%p, val=0x%08x\n", &r->urtry, ioread32be(&r->urtry));
    pr_info("guemr : addr=0x%p, val=0x%02x\n", &r->guemr, ioread8(&r->guemr));
}

u32 ucc_fast_get_qe_cr_subblock(int uccf_num)
{
    // Valid numbers are 0 to 7, each 1 << 21 apart: number 3 adds 0x600000 to the first code.
    if (uccf_num < 0 || uccf_num > 7)
        return QE_CR_SUBBLOCK_INVALID;
    return QE_CR_SUBBLOCK_UCCFAST1 + ((u32)uccf_num << 21);
}

void ucc_fast_transmit_on_demand(ucc_fast_channel *uccf) { iowrite16be(UCC_FAST_TOD, &uccf->uf_regs->utodr); }

// The mode is a set of direction bits, so one call can start both with a single register write. A
// direction not named keeps its state, and the enabled flags follow the bits.
void ucc_fast_enable(ucc_fast_channel *uccf, int mode)
{
    ucc_fast *r = uccf->uf_regs;
    u32 gumr = ioread32be(&r->gumr);
    if (mode & COMM_DIR_TX) {
        gumr |= UCC_FAST_GUMR_ENT;
        uccf->enabled_tx = 1;
    }
    if (mode & COMM_DIR_RX) {
        gumr |= UCC_FAST_GUMR_ENR;
        uccf->enabled_rx = 1;
    }
    iowrite32be(gumr, &r->gumr);
}

// Mirrors ucc_fast_enable: only the named directions stop, and the rest of the mode register is
// written back as read.
void ucc_fast_disable(ucc_fast_channel *uccf, int mode)
{
    ucc_fast *r = uccf->uf_regs;
    u32 gumr = ioread32be(&r->gumr);
    if (mode & COMM_DIR_TX) {
        gumr &= ~UCC_FAST_GUMR_ENT;
        uccf->enabled_tx = 0;
    }
    if (mode & COMM_DIR_RX) {
        gumr &= ~UCC_FAST_GUMR_ENR;
        uccf->enabled_rx = 0;
    }
    iowrite32be(gumr, &r->gumr);
}

// Runs before anything is allocated or written, so a refusal needs no undoing. The range test on
// ucc_num also makes the later casts to unsigned sound.
static int ucc_fast_check(const ucc_fast_params *uf_info)
{
    const char *fn = "ucc_fast_init";
    if (uf_info->ucc_num < 0 || uf_info->ucc_num > (int)UCC_MAX_NUM - 1) {
        pr_err("%s: illegal UCC number\n", fn);
        return -EINVAL;
    }
    if (uf_info->max_rx_buf_length % UCC_FAST_MRBLR_ALIGNMENT) {
        pr_err("%s: max_rx_buf_length not aligned\n", fn);
        return -EINVAL;
    }
    if (uf_info->urfs < UCC_FAST_URFS_MIN_VAL) {
        pr_err("%s: urfs is too small\n", fn);
        return -EINVAL;
    }
    constexpr unsigned int A = UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT;
    // The mask test relies on the alignment being a power of two. The same holds for the five
    // sizes and thresholds checked this way below.
    if (uf_info->urfs & (A - 1)) {
        pr_err("%s: urfs is not aligned\n", fn);
        return -EINVAL;
    }
    if (uf_info->urfet & (A - 1)) {
        pr_err("%s: urfet is not aligned.\n", fn);
        return -EINVAL;
    }
    if (uf_info->urfset & (A - 1)) {
        pr_err("%s: urfset is not aligned\n", fn);
        return -EINVAL;
    }
    if (uf_info->utfs & (A - 1)) {
        pr_err("%s: utfs is not aligned\n", fn);
        return -EINVAL;
    }
    if (uf_info->utfet & (A - 1)) {
        pr_err("%s: utfet is not aligned\n", fn);
        return -EINVAL;
    }
    if (uf_info->utftt & (A - 1)) {
        pr_err("%s: utftt is not aligned\n", fn);
        return -EINVAL;
    }
    return 0;
}

static int ucc_fast_route_clocks(ucc_fast_params *uf_info)
{
    const char *fn = "ucc_fast_init";
    unsigned int n = (unsigned int)uf_info->ucc_num;
    // Without the time-slot assigner the UCC takes its clocks directly, and the sync settings are
    // not looked at.
    if (!uf_info->tsa) {
        if (uf_info->rx_clock != QE_CLK_NONE && ucc_route_clock(n, uf_info->rx_clock, COMM_DIR_RX)) {
            pr_err("%s: illegal value for RX clock\n", fn);
            return -EINVAL;
        }
        // There is no QE_CLK_NONE exception here: that value is in none of the route tables, so a
        // transmit clock is required. Receive may go without one.
        if (ucc_route_clock(n, uf_info->tx_clock, COMM_DIR_TX)) {
            pr_err("%s: illegal value for TX clock\n", fn);
            return -EINVAL;
        }
        return 0;
    }
    // Through a TDM all four signals are optional, and QE_CLK_NONE leaves that route as it was.
    unsigned int tdm = (unsigned int)uf_info->tdm_num;
    if (uf_info->rx_clock != QE_CLK_NONE && ucc_route_tdm_clock(tdm, uf_info->rx_clock, COMM_DIR_RX)) {
        pr_err("%s: illegal value for RX clock", fn);
        return -EINVAL;
    }
    if (uf_info->tx_clock != QE_CLK_NONE && ucc_route_tdm_clock(tdm, uf_info->tx_clock, COMM_DIR_TX)) {
        pr_err("%s: illegal value for TX clock", fn);
        return -EINVAL;
    }
    if (uf_info->rx_sync != QE_CLK_NONE && ucc_route_tdm_sync(tdm, uf_info->rx_sync, COMM_DIR_RX)) {
        pr_err("%s: illegal value for RX clock", fn);
        return -EINVAL;
    }
    if (uf_info->tx_sync != QE_CLK_NONE && ucc_route_tdm_sync(tdm, uf_info->tx_sync, COMM_DIR_TX)) {
        pr_err("%s: illegal value for TX clock", fn);
        return -EINVAL;
    }
    return 0;
}

// The caller's pointer in uccf_ret is written only on success. From the mapped registers onward,
// each failure goes through ucc_fast_free, which copes with a channel that is only partly set up.
int ucc_fast_init(ucc_fast_params *uf_info, ucc_fast_channel **uccf_ret)
{
    const char *fn = "ucc_fast_init";
    if (!uf_info)
        return -EINVAL;
    int ret = ucc_fast_check(uf_info);
    if (ret)
        return ret;

    auto *uccf = static_cast<ucc_fast_channel *>(kzalloc(sizeof(ucc_fast_channel), GFP_KERNEL));
    if (!uccf) {
        pr_err("%s: Cannot allocate private data\n", fn);
        return -ENOMEM;
    }
    // Zero is a valid MURAM offset, so the zeroed record would look as if it owned a block. With
    // -1, cpm_muram_free ignores a FIFO that was never allocated.
    uccf->ucc_fast_tx_virtual_fifo_base_offset = -1;
    uccf->ucc_fast_rx_virtual_fifo_base_offset = -1;
    uccf->uf_info = uf_info;
    uccf->uf_regs = static_cast<ucc_fast *>(ioremap(uf_info->regs, UCC_FAST_REGS_SIZE));
    if (!uccf->uf_regs) {
        pr_err("%s: Cannot map UCC registers\n", fn);
        kfree(uccf);
        return -ENOMEM;
    }
    ucc_fast *r = uccf->uf_regs;
    // These point into the mapping and become invalid once ucc_fast_free unmaps it.
    uccf->p_ucce = &r->ucce;
    uccf->p_uccm = &r->uccm;

    // Fails on a bad number or when the engine's registers are not mapped, so a success also
    // covers the flag calls further down.
    ret = ucc_set_speed_type((unsigned int)uf_info->ucc_num, UCC_SPEED_TYPE_FAST);
    if (ret) {
        pr_err("%s: cannot set UCC type\n", fn);
        ucc_fast_free(uccf);
        return ret;
    }
    uccf->mrblr = uf_info->max_rx_buf_length;

    // The mode word is built from the parameters alone, so no bit of an earlier use survives. The
    // flags added here do not include the two enable bits.
    u32 gumr = uf_info->ttx_trx;
    if (uf_info->cdp)
        gumr |= UCC_FAST_GUMR_CDP;
    if (uf_info->cds)
        gumr |= UCC_FAST_GUMR_CDS;
    if (uf_info->ctsp)
        gumr |= UCC_FAST_GUMR_CTSP;
    if (uf_info->ctss)
        gumr |= UCC_FAST_GUMR_CTSS;
    if (uf_info->tci)
        gumr |= UCC_FAST_GUMR_TCI;
    if (uf_info->txsy)
        gumr |= UCC_FAST_GUMR_TXSY;
    if (uf_info->rtsm)
        gumr |= UCC_FAST_GUMR_RTSM;
    if (uf_info->revd)
        gumr |= UCC_FAST_GUMR_REVD;
    if (uf_info->rsyn)
        gumr |= UCC_FAST_GUMR_RSYN;
    gumr |= uf_info->synl | uf_info->renc | uf_info->tenc | uf_info->tcrc | uf_info->mode;
    iowrite32be(gumr, &r->gumr);

    uccf->ucc_fast_tx_virtual_fifo_base_offset = cpm_muram_alloc(uf_info->utfs, UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT);
    if (uccf->ucc_fast_tx_virtual_fifo_base_offset < 0) {
        pr_err("%s: cannot allocate MURAM for TX FIFO\n", fn);
        ucc_fast_free(uccf);
        return -ENOMEM;
    }
    // The receive block is larger than urfs by a fixed extra, while the urfs register below is
    // given the plain size.
    uccf->ucc_fast_rx_virtual_fifo_base_offset =
        cpm_muram_alloc(uf_info->urfs + UCC_FAST_RECEIVE_VIRTUAL_FIFO_SIZE_FUDGE_FACTOR,
                        UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT);
    if (uccf->ucc_fast_rx_virtual_fifo_base_offset < 0) {
        pr_err("%s: cannot allocate MURAM for RX FIFO\n", fn);
        ucc_fast_free(uccf);
        return -ENOMEM;
    }

    iowrite16be(uf_info->urfs, &r->urfs);
    iowrite16be(uf_info->urfet, &r->urfet);
    iowrite16be(uf_info->urfset, &r->urfset);
    iowrite16be(uf_info->utfs, &r->utfs);
    iowrite16be(uf_info->utfet, &r->utfet);
    iowrite16be(uf_info->utftt, &r->utftt);
    // The engine takes MURAM offsets here, not CPU pointers. Both were checked to be non-negative,
    // so the casts keep their values.
    iowrite32be((u32)uccf->ucc_fast_tx_virtual_fifo_base_offset, &r->utfb);
    iowrite32be((u32)uccf->ucc_fast_rx_virtual_fifo_base_offset, &r->urfb);

    // A false flag clears its bit, which removes a setting left by an earlier user of this UCC.
    // The results can be dropped because the number and qe_immr were already checked by
    // ucc_set_speed_type.
    unsigned int n = (unsigned int)uf_info->ucc_num;
    (void)ucc_route_flag_set(n, uf_info->grant_support, QE_CMXUCR_GRANT);
    (void)ucc_route_flag_set(n, uf_info->brkpt_support, QE_CMXUCR_BKPT);
    (void)ucc_route_flag_set(n, uf_info->tsa, QE_CMXUCR_TSA);
    ret = ucc_fast_route_clocks(uf_info);
    if (ret) {
        ucc_fast_free(uccf);
        return ret;
    }

    iowrite32be(uf_info->uccm_mask, &r->uccm);
    iowrite32be(0xffffffff, &r->ucce); // clears every pending event
    *uccf_ret = uccf;
    return 0;
}

// Accepts null and a partly built channel. Both directions should be stopped first, because the
// FIFO blocks return to the pool and may be handed out again while this function does not touch
// the mode register. The record goes last, since the offsets and the mapping are read from it.
void ucc_fast_free(ucc_fast_channel *uccf)
{
    if (!uccf)
        return;
    cpm_muram_free(uccf->ucc_fast_tx_virtual_fifo_base_offset);
    cpm_muram_free(uccf->ucc_fast_rx_virtual_fifo_base_offset);
    if (uccf->uf_regs)
        iounmap(uccf->uf_regs);
    kfree(uccf);
}
