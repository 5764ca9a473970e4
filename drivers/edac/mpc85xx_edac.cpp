// The SoC's error blocks as EDAC controllers: the DDR controller's ECC
// errors (a memory controller of four chip-select rows), the L2 cache's
// errors (an EDAC device cpu0/L2 with injection files) and each PCI/PCI
// Express controller's errors (an EDAC PCI controller). Each probe clears
// and enables detection; remove restores what the probe changed.
#include <morvu/mpc85xx_edac.h>
#include <morvu/edac.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>
#include <morvu/devres.h>
#include <morvu/moduleparam.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/ctype.h>
#include <morvu/pci.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>

// Connects three kinds of error hardware to EDAC along one pattern: a probe allocates a controller
// record, maps the registers, sets up detection, registers the record and, in interrupt mode,
// requests an interrupt. The same check functions serve both modes, called either by the
// framework's poll or by the interrupt handlers. A check reads the detect register, logs the
// captured details and writes the detect bits back to clear them. Register access goes through
// reg_read and reg_write, and edac_op_state selects the mode for all three drivers.
constinit const mpc85xx_edac_bus_ops *mpc85xx_edac_bus_override = nullptr;

// Mode 0444 makes this read-only in sysfs, so the mode is chosen when the parameter is parsed.
// That matters because probe and remove both test it and have to agree.
module_param_named("mpc85xx_edac_mod", edac_op_state, edac_op_state, int, 0444);

namespace {

// These hold the next index for each kind. edac_mc_idx moves on only after a successful memory
// probe, while the other two move on before registration, so a failed probe can leave a gap in
// their numbers.
constinit int edac_dev_idx = 0;
constinit int edac_pci_idx = 0;
constinit int edac_mc_idx = 0;

// An override replaces the access entirely and receives the base and the bare offset; le does not
// reach it. Without one, registers are big-endian unless le is set, which only the DDR helpers do.
u32 reg_read(void *base, u32 off, bool le = false)
{
    if (mpc85xx_edac_bus_override)
        return mpc85xx_edac_bus_override->read(base, off);
    void *addr = static_cast<u8 *>(base) + off;
    return le ? ioread32(addr) : ioread32be(addr);
}

void reg_write(void *base, u32 off, u32 value, bool le = false)
{
    if (mpc85xx_edac_bus_override) {
        mpc85xx_edac_bus_override->write(base, off, value);
        return;
    }
    void *addr = static_cast<u8 *>(base) + off;
    if (le)
        iowrite32(value, addr);
    else
        iowrite32be(value, addr);
}

u32 ddr_in32(const mpc85xx_mc_pdata *p, u32 off) { return reg_read(p->mc_vbase, off, p->little_endian); }
void ddr_out32(const mpc85xx_mc_pdata *p, u32 off, u32 v) { reg_write(p->mc_vbase, off, v, p->little_endian); }

// Maps from start + skip to the end of resource 0 under name.
void *map_block(platform_device *pdev, of_node *np, u32 skip, const char *name, const char *fn, const char *what,
                int *err)
{
    // The region and the mapping are device-managed and fall into the devres group that the probe
    // has opened, so a failure here returns without undoing anything. A null result always comes
    // with an error code in err.
    resource_node r;
    *err = of_address_to_resource(np, 0, &r);
    if (*err) {
        pr_err("%s: Unable to get resource for %s err regs\n", fn, what);
        return nullptr;
    }
    // Only the start moves, so the size shrinks by skip. A block from 0x20000 to 0x20fff with skip
    // 0xe00 is claimed and mapped from 0x20e00 for 0x200 bytes, and register offsets count from
    // there.
    r.start += skip;
    if (!__devm_request_region(&pdev->dev, &iomem_resource, r.start, resource_size(&r), name)) {
        pr_err("%s: Error while requesting mem region\n", fn);
        *err = -EBUSY;
        return nullptr;
    }
    void *base = devm_ioremap(&pdev->dev, r.start, resource_size(&r));
    if (!base) {
        pr_err("%s: Unable to setup %s err regs\n", fn, what);
        *err = -ENOMEM;
    }
    return base;
}

// ECC check matrix: for ECC bit i, the data bits of the high and low words
// it covers.
constexpr u32 ecc_table[16] = {
    0xf00fe11e, 0xc33c0ff7, 0x00ff00ff, 0x00fff0ff, 0x0f0f0f0f, 0x0f0fff00, 0x11113333, 0x7777000f,
    0x22224444, 0x8888222f, 0x44448888, 0xffff4441, 0x8888ffff, 0x11118882, 0xffff1111, 0x22221114,
};

u8 parity32(u32 v) { return (u8)__builtin_parity(v); }

// Each check bit is the parity of the data bits that its two masks select. XORing the parities of
// the two words gives the parity over all 64 bits.
u8 calculate_ecc(u32 high, u32 low)
{
    u8 ecc = 0;
    for (int i = 0; i < 8; i++)
        ecc |= (u8)((parity32(high & ecc_table[i * 2]) ^ parity32(low & ecc_table[i * 2 + 1])) << i);
    return ecc;
}

// Gives the check bits that would change if this one data bit flipped, which is one column of the
// matrix. Bits 0 to 31 are in the low word and 32 to 63 in the high word, so bit 40 looks at bit 8
// of the high masks.
u8 syndrome_from_bit(unsigned int bit)
{
    u8 syndrome = 0;
    for (int i = 0; i < 8; i++) {
        const u32 mask = bit >= 32 ? ecc_table[i * 2] : ecc_table[i * 2 + 1];
        syndrome |= (u8)(((mask >> (bit % 32)) & 1) << i);
    }
    return syndrome;
}

} // namespace

// Returns -1 when stored and computed check bits agree, 0 to 63 for a data bit and 64 or more for
// a check bit. The XOR leaves a one for each check bit that differs, and the loop looks for the
// data bit whose flip explains exactly that pattern.
int fsl_mc_faulty_bit(u32 data_hi, u32 data_lo, u8 ecc)
{
    const u8 syndrome = calculate_ecc(data_hi, data_lo) ^ ecc;
    if (!syndrome)
        return -1;
    for (unsigned int bit = 0; bit < 64; bit++) {
        if (syndrome_from_bit(bit) == syndrome)
            return (int)bit;
    }
    // No data bit matched, so the lowest set bit names a check bit: a syndrome of 0x04 gives 66,
    // check bit 2. The syndrome cannot be zero here, which __builtin_ctz requires.
    return 64 + __builtin_ctz(syndrome);
}

void fsl_mc_check(edac_memctl *mci)
{
    auto *pdata = static_cast<mpc85xx_mc_pdata *>(mci->pvt_info);
    const u32 err_detect = ddr_in32(pdata, MPC85XX_MC_ERR_DETECT);
    if (!err_detect)
        return;
    pr_err("EDAC FSL_DDR MC%d: Err Detect Register: %#8.8x\n", mci->mc_idx, err_detect);
    // With neither ECC bit set there is no error to assign to a row, so the bits are logged,
    // cleared and not counted.
    if (!(err_detect & (DDR_EDE_SBE | DDR_EDE_MBE))) {
        ddr_out32(pdata, MPC85XX_MC_ERR_DETECT, err_detect);
        return;
    }
    const u32 sdram_cfg = ddr_in32(pdata, MPC85XX_MC_DDR_SDRAM_CFG);
    // Any nonzero width field is treated as a narrow bus. The syndrome then keeps 16 bits instead
    // of 8, and the search for the faulty bit is skipped, since the matrix pairs 64 data bits with
    // 8 check bits.
    const bool bus32 = (sdram_cfg & DSC_DBW_MASK) != 0;
    u32 syndrome = ddr_in32(pdata, MPC85XX_MC_CAPTURE_ECC);
    syndrome &= bus32 ? 0xffff : 0xff;
    const u32 addr_lo = ddr_in32(pdata, MPC85XX_MC_CAPTURE_ADDRESS);
    const u32 addr_hi = ddr_in32(pdata, MPC85XX_MC_CAPTURE_EXT_ADDRESS);
    // The page number is the address without its low 12 bits. With addr_hi 0x1 and addr_lo
    // 0x23456789, pfn is 0x123456 and err_addr is 0x123456789, whose low bits 0x789 are reported
    // as the offset in the page.
    const u32 pfn = (addr_hi << 20) | (addr_lo >> 12);
    const u64 err_addr = ((u64)addr_hi << 32) | addr_lo;
    u32 row_index = 0;
    // last_page is inclusive. If no row holds the page, row_index ends equal to nr_csrows, which
    // the out-of-range message below tests for.
    for (; row_index < mci->nr_csrows; row_index++) {
        edac_csrow_rec *csrow = mci->csrows[row_index];
        if (pfn >= csrow->first_page && pfn <= csrow->last_page)
            break;
    }
    const u32 cap_high = ddr_in32(pdata, MPC85XX_MC_CAPTURE_DATA_HI);
    const u32 cap_low = ddr_in32(pdata, MPC85XX_MC_CAPTURE_DATA_LO);

    if ((err_detect & DDR_EDE_SBE) && !bus32) {
        const int bit = fsl_mc_faulty_bit(cap_high, cap_low, (u8)syndrome);
        // At most one of these gets a value. When bit is -1 both stay at -1, and the expected
        // values printed below equal the captured ones.
        int bad_data_bit = -1, bad_ecc_bit = -1;
        if (bit >= 64)
            bad_ecc_bit = bit - 64;
        else
            bad_data_bit = bit;
        if (bad_data_bit != -1)
            pr_err("EDAC FSL_DDR MC%d: Faulty Data bit: %d\n", mci->mc_idx, bad_data_bit);
        if (bad_ecc_bit != -1)
            pr_err("EDAC FSL_DDR MC%d: Faulty ECC bit: %d\n", mci->mc_idx, bad_ecc_bit);
        // Flips the faulty bit back to show what should have been read: bit 40 toggles bit 8 of
        // the high word, bit 5 toggles bit 5 of the low word. The range tests keep each shift
        // count valid for a 32-bit value.
        pr_err("EDAC FSL_DDR MC%d: Expected Data / ECC:\t%#8.8x_%08x / %#2.2x\n", mci->mc_idx,
               cap_high ^ (bad_data_bit >= 32 ? 1u << (bad_data_bit - 32) : 0u),
               cap_low ^ (bad_data_bit >= 0 && bad_data_bit < 32 ? 1u << bad_data_bit : 0u),
               syndrome ^ (bad_ecc_bit >= 0 ? 1u << bad_ecc_bit : 0u));
    }
    pr_err("EDAC FSL_DDR MC%d: Captured Data / ECC:\t%#8.8x_%08x / %#2.2x\n", mci->mc_idx, cap_high, cap_low,
           syndrome);
    pr_err("EDAC FSL_DDR MC%d: Err addr: %#8.8llx\n", mci->mc_idx, (unsigned long long)err_addr);
    pr_err("EDAC FSL_DDR MC%d: PFN: %#8.8x\n", mci->mc_idx, pfn);
    if (row_index == mci->nr_csrows)
        pr_err("EDAC FSL_DDR MC%d: PFN out of range!\n", mci->mc_idx);
    // The two kinds are tested separately, so if both are latched, one corrected and one
    // uncorrected error are reported with the same captured address.
    if (err_detect & DDR_EDE_SBE)
        edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mci, 1, pfn, err_addr & 0xfff, syndrome, (int)row_index, 0,
                             -1, mci->ctl_name, "");
    if (err_detect & DDR_EDE_MBE)
        edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mci, 1, pfn, err_addr & 0xfff, syndrome, (int)row_index,
                             0, -1, mci->ctl_name, "");
    // Clears the latched bits once the capture registers have been read. Writing back the value
    // read at the start, rather than all ones, leaves a bit that was latched in the meantime for
    // the next check.
    ddr_out32(pdata, MPC85XX_MC_ERR_DETECT, err_detect);
}

irqreturn_t fsl_mc_isr(int, void *dev_id)
{
    auto *mci = static_cast<edac_memctl *>(dev_id);
    auto *pdata = static_cast<mpc85xx_mc_pdata *>(mci->pvt_info);
    // The interrupt line is shared, so a handler that finds nothing latched has to say so and
    // leave the interrupt to the other devices on it.
    if (!ddr_in32(pdata, MPC85XX_MC_ERR_DETECT))
        return IRQ_RET_NONE;
    fsl_mc_check(mci);
    return IRQ_RET_HANDLED;
}

namespace {

void fsl_ddr_init_csrows(edac_memctl *mci)
{
    auto *pdata = static_cast<mpc85xx_mc_pdata *>(mci->pvt_info);
    const u32 sdram_ctl = ddr_in32(pdata, MPC85XX_MC_DDR_SDRAM_CFG);
    const u32 sdtype = sdram_ctl & DSC_SDTYPE_MASK;
    // Stays in place when the type field matches none of the cases below; the rows are still
    // filled in.
    u32 mtype = MEM_UNKNOWN;
    const bool registered = sdram_ctl & DSC_RD_EN;
    switch (sdtype) {
    case DSC_SDTYPE_DDR:
        mtype = registered ? MEM_RDDR : MEM_DDR;
        break;
    case DSC_SDTYPE_DDR2:
        mtype = registered ? MEM_RDDR2 : MEM_DDR2;
        break;
    case DSC_SDTYPE_DDR3:
        mtype = registered ? MEM_RDDR3 : MEM_DDR3;
        break;
    case DSC_SDTYPE_DDR4:
        mtype = registered ? MEM_RDDR4 : MEM_DDR4;
        break;
    }
    for (u32 index = 0; index < mci->nr_csrows; index++) {
        edac_csrow_rec *csrow = mci->csrows[index];
        edac_dimm_rec *dimm = csrow->channels[0]->dimm;
        // The upper half is the first 16 MB unit and the lower half the last one, inclusive. A
        // value of 0x0000003f gives start 0 and end 0x3f, so pages 0 to 0x3ffff; nr_pages is then
        // 0x40000, which is 1 GB.
        const u32 cs_bnds = ddr_in32(pdata, MPC85XX_MC_CS_BNDS_0 + index * MPC85XX_MC_CS_BNDS_OFS);
        const u32 start = (cs_bnds & 0xffff0000) >> 16;
        const u32 end = cs_bnds & 0x0000ffff;
        // Equal bounds are taken to mean an unused chip select, whose row and DIMM fields stay as
        // they were allocated.
        if (start == end)
            continue;
        // Bounds are in 16 MB units: pages of 4 KB are 12 bits finer.
        csrow->first_page = (unsigned long)start << 12;
        csrow->last_page = ((unsigned long)end << 12) | 0xfff;
        dimm->nr_pages = (u32)(csrow->last_page - csrow->first_page + 1);
        dimm->grain = 8;
        dimm->mtype = mtype;
        dimm->dtype = (sdram_ctl & DSC_X32_EN) ? DEV_X32 : DEV_UNKNOWN;
        dimm->edac_mode = EDAC_SECDED;
    }
}

constexpr const char *fsl_mc_fn = "fsl_mc_err_probe";

int fsl_mc_err_probe(platform_device *op)
{
    // Collects the device-managed resources the probe takes, so that a failure can release them
    // with one call.
    void *group = devres_open_group(&op->dev, nullptr, GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    // Four chip selects with one channel each. fsl_ddr_init_csrows depends on this shape, as it
    // reads only channels[0] of each row.
    const edac_layer_desc layers[2] = {
        {EDAC_MC_LAYER_CHIP_SELECT, 4, true},
        {EDAC_MC_LAYER_CHANNEL, 1, false},
    };
    edac_memctl *mci = edac_mc_alloc((u32)edac_mc_idx, 2, layers, sizeof(mpc85xx_mc_pdata));
    if (!mci) {
        devres_release_group(&op->dev, group);
        return -ENOMEM;
    }
    auto *pdata = static_cast<mpc85xx_mc_pdata *>(mci->pvt_info);
    pdata->name = "fsl_mc_err";
    pdata->edac_idx = edac_mc_idx;
    mci->pdev = &op->dev;
    dev_set_drvdata(mci->pdev, mci);
    mci->ctl_name = pdata->name;
    mci->dev_name = pdata->name;
    // Must be set before the first register access, since ddr_in32 and ddr_out32 take the byte
    // order from it.
    pdata->little_endian = of_property_present(op->dev.of_node, "little-endian");

    int res;
    pdata->mc_vbase = map_block(op, op->dev.of_node, 0, pdata->name, fsl_mc_fn, "MC", &res);
    if (!pdata->mc_vbase)
        goto err;
    // With memory not enabled there is nothing to watch. The probe gives up here before it has
    // written any register.
    if (!(ddr_in32(pdata, MPC85XX_MC_DDR_SDRAM_CFG) & DSC_MEM_EN)) {
        pr_warn("%s: No ECC DIMMs discovered\n", fsl_mc_fn);
        res = -ENODEV;
        goto err;
    }
    mci->mtype_cap = 0xdab00;
    mci->edac_ctl_cap = 0x22;
    mci->edac_cap = 0x20;
    mci->mod_name = "fsl_ddr_edac";
    // In interrupt mode the callback stays unset, and fsl_mc_isr calls the same function instead.
    if (edac_op_state == EDAC_OPSTATE_POLL)
        mci->edac_check = fsl_mc_check;
    mci->ctl_page_to_phys = nullptr;
    mci->scrub_mode = SCRUB_SW_SRC;
    fsl_ddr_init_csrows(mci);

    // The old mask is saved before it is overwritten, because remove writes it back. Zero disables
    // no error kind, and the all-ones write then drops whatever was latched before, so old errors
    // are not reported as new ones.
    pdata->orig_ddr_err_disable = ddr_in32(pdata, MPC85XX_MC_ERR_DISABLE);
    ddr_out32(pdata, MPC85XX_MC_ERR_DISABLE, 0);
    ddr_out32(pdata, MPC85XX_MC_ERR_DETECT, ~0u);
    res = edac_mc_add_mc_with_groups(mci, nullptr);
    if (res)
        goto err;

    if (edac_op_state == EDAC_OPSTATE_INT) {
        ddr_out32(pdata, MPC85XX_MC_ERR_INT_EN, DDR_EIE_MBEE | DDR_EIE_SBEE);
        pdata->orig_ddr_err_sbe = ddr_in32(pdata, MPC85XX_MC_ERR_SBE) & DDR_SBE_THRESH_MASK;
        // Threshold 1: every single-bit error interrupts.
        ddr_out32(pdata, MPC85XX_MC_ERR_SBE, 0x10000);
        pdata->irq = platform_get_irq(op, 0);
        // A missing interrupt becomes -ENXIO without a request being made. Either failure ends up
        // as -ENODEV for the caller.
        res = pdata->irq > 0 ? devm_request_threaded_irq(&op->dev, (unsigned)pdata->irq, fsl_mc_isr, nullptr,
                                                         IRQ_REQ_SHARED, "[EDAC] MC err", mci)
                             : -ENXIO;
        if (res < 0) {
            pr_err("%s: Unable to request irq %d for FSL DDR DRAM ERR\n", fsl_mc_fn, pdata->irq);
            res = -ENODEV;
            goto err2;
        }
        pr_info("fsl_ddr_edac acquired irq %d for MC\n", pdata->irq);
    }
    // Dissolves the group but keeps its contents: the mapping and the interrupt now stay with the
    // device until the driver detaches.
    devres_remove_group(&op->dev, group);
    pr_info("fsl_ddr_edac MC err registered\n");
    edac_mc_idx++;
    return 0;
err2:
    // Unregisters the controller while its registers are still mapped, then falls through to the
    // common cleanup. mci goes last, and pdata goes with it, as it is the private part of the same
    // record.
    edac_mc_del_mc(&op->dev);
err:
    devres_release_group(&op->dev, group);
    edac_mc_free(mci);
    return res;
}

int fsl_mc_err_remove(platform_device *op)
{
    auto *mci = static_cast<edac_memctl *>(dev_get_drvdata(&op->dev));
    auto *pdata = static_cast<mpc85xx_mc_pdata *>(mci->pvt_info);
    if (edac_op_state == EDAC_OPSTATE_INT)
        ddr_out32(pdata, MPC85XX_MC_ERR_INT_EN, 0);
    // The mapping is device-managed and outlives this function, so the registers can still be
    // written here. pdata must not be used after edac_mc_free.
    ddr_out32(pdata, MPC85XX_MC_ERR_DISABLE, pdata->orig_ddr_err_disable);
    ddr_out32(pdata, MPC85XX_MC_ERR_SBE, pdata->orig_ddr_err_sbe);
    edac_mc_del_mc(&op->dev);
    edac_mc_free(mci);
    return 0;
}

constexpr of_match_entry mpc85xx_mc_err_of_match[] = {
    {"", "", "fsl,8540-memory-controller", nullptr},    {"", "", "fsl,8541-memory-controller", nullptr},
    {"", "", "fsl,8544-memory-controller", nullptr},    {"", "", "fsl,8548-memory-controller", nullptr},
    {"", "", "fsl,8555-memory-controller", nullptr},    {"", "", "fsl,8568-memory-controller", nullptr},
    {"", "", "fsl,mpc8536-memory-controller", nullptr}, {"", "", "fsl,mpc8540-memory-controller", nullptr},
    {"", "", "fsl,mpc8541-memory-controller", nullptr}, {"", "", "fsl,mpc8544-memory-controller", nullptr},
    {"", "", "fsl,mpc8548-memory-controller", nullptr}, {"", "", "fsl,mpc8555-memory-controller", nullptr},
    {"", "", "fsl,mpc8560-memory-controller", nullptr}, {"", "", "fsl,mpc8568-memory-controller", nullptr},
    {"", "", "fsl,mpc8569-memory-controller", nullptr}, {"", "", "fsl,mpc8572-memory-controller", nullptr},
    {"", "", "fsl,mpc8349-memory-controller", nullptr}, {"", "", "fsl,p1020-memory-controller", nullptr},
    {"", "", "fsl,p1021-memory-controller", nullptr},   {"", "", "fsl,p2020-memory-controller", nullptr},
    {"", "", "fsl,qoriq-memory-controller", nullptr},   {"", "", "", nullptr},
};
// The number covers 21 compatible strings and the blank closing entry, so it has to change along
// with the table.
static_assert(sizeof(mpc85xx_mc_err_of_match) / sizeof(mpc85xx_mc_err_of_match[0]) == 22);

// L2 cache.
mpc85xx_l2_pdata *l2_of(edac_dev_ctl *ctl) { return static_cast<mpc85xx_l2_pdata *>(ctl->pvt_info); }
u32 l2_in(edac_dev_ctl *ctl, u32 off) { return reg_read(l2_of(ctl)->l2_vbase, off); }
void l2_out(edac_dev_ctl *ctl, u32 off, u32 v) { reg_write(l2_of(ctl)->l2_vbase, off, v); }

// The text is always ten characters, such as 0x0000001f, without a newline.
ssize_t inject_show(edac_dev_ctl *ctl, char *buf, u32 off) { return sprintf(buf, "0x%08x", l2_in(ctl, off)); }

ssize_t inject_store(edac_dev_ctl *ctl, const char *buf, size_t count, u32 off)
{
    unsigned long v;
    // Accepts decimal, octal or hex, so "31" and "0x1f" write the same value. Empty input, a sign,
    // a leading space or an overflowing number returns -EINVAL and leaves the register alone.
    if (!count || !isdigit((unsigned char)buf[0]) || kstrtoul(buf, 0, &v))
        return -EINVAL;
    l2_out(ctl, off, (u32)v);
    return (ssize_t)count;
}

ssize_t inject_data_hi_show(edac_dev_ctl *c, char *b) { return inject_show(c, b, MPC85XX_L2_ERRINJHI); }
ssize_t inject_data_lo_show(edac_dev_ctl *c, char *b) { return inject_show(c, b, MPC85XX_L2_ERRINJLO); }
ssize_t inject_ctrl_show(edac_dev_ctl *c, char *b) { return inject_show(c, b, MPC85XX_L2_ERRINJCTL); }
ssize_t inject_data_hi_store(edac_dev_ctl *c, const char *b, size_t n) { return inject_store(c, b, n, MPC85XX_L2_ERRINJHI); }
ssize_t inject_data_lo_store(edac_dev_ctl *c, const char *b, size_t n) { return inject_store(c, b, n, MPC85XX_L2_ERRINJLO); }
ssize_t inject_ctrl_store(edac_dev_ctl *c, const char *b, size_t n) { return inject_store(c, b, n, MPC85XX_L2_ERRINJCTL); }

// The array is handed over without a length, so the entry with a null name has to stay last.
edac_dev_sysfs_attr mpc85xx_l2_sysfs_attributes[] = {
    {{"inject_data_hi", 0644}, inject_data_hi_show, inject_data_hi_store},
    {{"inject_data_lo", 0644}, inject_data_lo_show, inject_data_lo_store},
    {{"inject_ctrl", 0644}, inject_ctrl_show, inject_ctrl_store},
    {{nullptr, 0}, nullptr, nullptr},
};

} // namespace

void mpc85xx_l2_check(edac_dev_ctl *ctl)
{
    const u32 err_detect = l2_in(ctl, MPC85XX_L2_ERRDET);
    // When only bits outside this mask are set, nothing is logged and they are left uncleared.
    if (!(err_detect & L2_EDE_MASK))
        return;
    pr_err("ECC Error in CPU L2 cache\n");
    pr_err("L2 Error Detect Register: 0x%08x\n", err_detect);
    pr_err("L2 Error Capture Data High Register: 0x%08x\n", l2_in(ctl, MPC85XX_L2_CAPTDATAHI));
    pr_err("L2 Error Capture Data Lo Register: 0x%08x\n", l2_in(ctl, MPC85XX_L2_CAPTDATALO));
    pr_err("L2 Error Syndrome Register: 0x%08x\n", l2_in(ctl, MPC85XX_L2_CAPTECC));
    pr_err("L2 Error Attributes Capture Register: 0x%08x\n", l2_in(ctl, MPC85XX_L2_ERRATTR));
    pr_err("L2 Error Address Capture Register: 0x%08x\n", l2_in(ctl, MPC85XX_L2_ERRADDR));
    // The capture registers have been read by now, so the latch can be released before the error
    // is counted.
    l2_out(ctl, MPC85XX_L2_ERRDET, err_detect);
    // Instance 0 and block 0 are the only ones the probe allocates. Corrected and uncorrected
    // errors latched together are both counted.
    if (err_detect & L2_EDE_CE_MASK)
        edac_device_handle_ce_count(ctl, 1, 0, 0, ctl->ctl_name);
    if (err_detect & L2_EDE_UE_MASK)
        edac_device_handle_ue_count(ctl, 1, 0, 0, ctl->ctl_name);
}

irqreturn_t mpc85xx_l2_isr(int, void *dev_id)
{
    auto *ctl = static_cast<edac_dev_ctl *>(dev_id);
    // Uses the same mask as mpc85xx_l2_check, so the shared interrupt is claimed only when that
    // check has something to report.
    if (!(l2_in(ctl, MPC85XX_L2_ERRDET) & L2_EDE_MASK))
        return IRQ_RET_NONE;
    mpc85xx_l2_check(ctl);
    return IRQ_RET_HANDLED;
}

namespace {

constexpr const char *l2_fn = "mpc85xx_l2_err_probe";

int mpc85xx_l2_err_probe(platform_device *op)
{
    void *group = devres_open_group(&op->dev, nullptr, GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    // Asks for one "cpu" instance with one "L" block whose numbering starts at 2, which produces
    // cpu0/L2.
    edac_dev_ctl *ctl =
        edac_device_alloc_ctl_info(sizeof(mpc85xx_l2_pdata), "cpu", 1, "L", 1, 2, nullptr, 0, edac_dev_idx);
    if (!ctl) {
        devres_release_group(&op->dev, group);
        return -ENOMEM;
    }
    auto *pdata = l2_of(ctl);
    pdata->name = "mpc85xx_l2_err";
    ctl->dev = &op->dev;
    dev_set_drvdata(ctl->dev, ctl);
    ctl->ctl_name = pdata->name;
    ctl->dev_name = pdata->name;
    int res;
    pdata->l2_vbase = map_block(op, op->dev.of_node, 0xe00, pdata->name, l2_fn, "L2", &res);
    if (!pdata->l2_vbase)
        goto err;
    l2_out(ctl, MPC85XX_L2_ERRDET, ~0u);
    // Saved for remove before the zero below enables detection of every kind. Old errors were
    // cleared just above.
    pdata->orig_l2_err_disable = l2_in(ctl, MPC85XX_L2_ERRDIS);
    l2_out(ctl, MPC85XX_L2_ERRDIS, 0);
    ctl->mod_name = "MPC85xx_edac";
    // The callback and the injection files must both be in the record before
    // edac_device_add_device sees it.
    if (edac_op_state == EDAC_OPSTATE_POLL)
        ctl->edac_check = mpc85xx_l2_check;
    ctl->sysfs_attributes = mpc85xx_l2_sysfs_attributes;
    pdata->edac_idx = edac_dev_idx++;
    res = edac_device_add_device(ctl);
    if (res < 0)
        goto err;
    if (edac_op_state == EDAC_OPSTATE_INT) {
        // Returns 0 when the node has no usable interrupt. The mapping it creates is not
        // device-managed, so the failure path below disposes of it by hand, and only if there is
        // one.
        pdata->irq = (int)irq_of_parse_and_map(op->dev.of_node, 0);
        res = pdata->irq > 0 ? devm_request_threaded_irq(&op->dev, (unsigned)pdata->irq, mpc85xx_l2_isr, nullptr,
                                                         IRQ_REQ_SHARED, "[EDAC] L2 err", ctl)
                             : -ENXIO;
        if (res < 0) {
            pr_err("%s: Unable to request irq %d for MPC85xx L2 err\n", l2_fn, pdata->irq);
            if (pdata->irq > 0)
                irq_dispose_mapping((unsigned)pdata->irq);
            res = -ENODEV;
            goto err2;
        }
        pr_info("MPC85xx_edac acquired irq %d for L2 Err\n", pdata->irq);
        ctl->op_state = OP_RUNNING_INTERRUPT;
        // The cache may raise interrupts only from here on, when the handler is in place and the
        // controller is registered.
        l2_out(ctl, MPC85XX_L2_ERRINTEN, L2_EIE_MASK);
    }
    devres_remove_group(&op->dev, group);
    pr_info("MPC85xx_edac L2 err registered\n");
    return 0;
err2:
    // Unregistering comes before the group release, while the register mapping still exists. The
    // steps below then also run for the earlier failures.
    edac_device_del_device(&op->dev);
err:
    devres_release_group(&op->dev, group);
    edac_device_free_ctl_info(ctl);
    return res;
}

int mpc85xx_l2_err_remove(platform_device *op)
{
    auto *ctl = static_cast<edac_dev_ctl *>(dev_get_drvdata(&op->dev));
    auto *pdata = l2_of(ctl);
    if (edac_op_state == EDAC_OPSTATE_INT) {
        l2_out(ctl, MPC85XX_L2_ERRINTEN, 0);
        irq_dispose_mapping((unsigned)pdata->irq);
    }
    // The saved mask and the register address both live in the private data of ctl, so this has to
    // happen before ctl is freed.
    l2_out(ctl, MPC85XX_L2_ERRDIS, pdata->orig_l2_err_disable);
    edac_device_del_device(&op->dev);
    edac_device_free_ctl_info(ctl);
    return 0;
}

constexpr of_match_entry mpc85xx_l2_err_of_match[] = {
    {"", "", "fsl,8540-l2-cache-controller", nullptr},    {"", "", "fsl,8541-l2-cache-controller", nullptr},
    {"", "", "fsl,8544-l2-cache-controller", nullptr},    {"", "", "fsl,8548-l2-cache-controller", nullptr},
    {"", "", "fsl,8555-l2-cache-controller", nullptr},    {"", "", "fsl,8568-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8536-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8540-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8541-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8544-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8548-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8555-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8560-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8568-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8569-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8572-l2-cache-controller", nullptr},
    {"", "", "fsl,p1020-l2-cache-controller", nullptr},   {"", "", "fsl,p1021-l2-cache-controller", nullptr},
    {"", "", "fsl,p2020-l2-cache-controller", nullptr},   {"", "", "fsl,t2080-l2-cache-controller", nullptr},
    {"", "", "", nullptr},
};
static_assert(sizeof(mpc85xx_l2_err_of_match) / sizeof(mpc85xx_l2_err_of_match[0]) == 21);

// PCI and PCI Express.
mpc85xx_pci_pdata *pci_of(edac_pci_ctl *pci) { return static_cast<mpc85xx_pci_pdata *>(pci->pvt_info); }
// pci_of in this file returns the driver's private data; the function of that name in the PCI core
// file turns a kobject into its controller. Both are local to their files and do not clash.
u32 pci_in(edac_pci_ctl *pci, u32 off) { return reg_read(pci_of(pci)->pci_vbase, off); }
void pci_out(edac_pci_ctl *pci, u32 off, u32 v) { reg_write(pci_of(pci)->pci_vbase, off, v); }

} // namespace

void mpc85xx_pci_check(edac_pci_ctl *pci)
{
    // If nothing is set besides the multiple-error and master-abort bits, the register is cleared
    // without a log line or a count.
    const u32 err_detect = pci_in(pci, MPC85XX_PCI_ERR_DR);
    // Master aborts come from configuration cycles of the bus scan.
    if ((err_detect & ~(PCI_EDE_MULTI_ERR | PCI_EDE_MST_ABRT)) == 0) {
        pci_out(pci, MPC85XX_PCI_ERR_DR, err_detect);
        return;
    }
    pr_err("PCI error(s) detected\n");
    pr_err("PCI/X ERR_DR register: %#08x\n", err_detect);
    pr_err("PCI/X ERR_ATTRIB register: %#08x\n", pci_in(pci, MPC85XX_PCI_ERR_ATTRIB));
    pr_err("PCI/X ERR_ADDR register: %#08x\n", pci_in(pci, MPC85XX_PCI_ERR_ADDR));
    pr_err("PCI/X ERR_EXT_ADDR register: %#08x\n", pci_in(pci, MPC85XX_PCI_ERR_EXT_ADDR));
    pr_err("PCI/X ERR_DL register: %#08x\n", pci_in(pci, MPC85XX_PCI_ERR_DL));
    pr_err("PCI/X ERR_DH register: %#08x\n", pci_in(pci, MPC85XX_PCI_ERR_DH));
    pci_out(pci, MPC85XX_PCI_ERR_DR, err_detect);
    // Parity bits raise pe_count, and bits other than parity and multiple-error raise npe_count,
    // so a register holding both kinds counts once in each. A master abort is ignored on its own,
    // but next to a parity error it counts as non-parity.
    if (err_detect & PCI_EDE_PERR_MASK)
        edac_pci_handle_pe(pci, pci->ctl_name);
    if ((err_detect & ~PCI_EDE_MULTI_ERR) & ~PCI_EDE_PERR_MASK)
        edac_pci_handle_npe(pci, pci->ctl_name);
}

// PCI Express errors are only logged: this function raises neither pe_count nor npe_count.
void mpc85xx_pcie_check(edac_pci_ctl *pci)
{
    const u32 err_detect = pci_in(pci, MPC85XX_PCI_ERR_DR);
    const u32 cap_stat = pci_in(pci, MPC85XX_PCIE_ERR_CAP_STAT);
    pr_err("PCIe error(s) detected\n");
    pr_err("PCIe ERR_DR register: 0x%08x\n", err_detect);
    pr_err("PCIe ERR_CAP_STAT register: 0x%08x\n", cap_stat);
    // The four capture words lie 4 bytes apart, from R0 to R0 + 12.
    for (u32 i = 0; i < 4; i++)
        pr_err("PCIe ERR_CAP_R%u register: 0x%08x\n", i, pci_in(pci, MPC85XX_PCIE_ERR_CAP_R0 + 4 * i));
    pci_out(pci, MPC85XX_PCI_ERR_DR, err_detect);
    // Arms the capture again for the next error. It has to follow the reads above, or a new error
    // could replace the words being logged.
    pci_out(pci, MPC85XX_PCIE_ERR_CAP_STAT, cap_stat | PCIE_ERR_CAP_STAT_ARM);
}

irqreturn_t mpc85xx_pci_isr(int, void *dev_id)
{
    auto *pci = static_cast<edac_pci_ctl *>(dev_id);
    if (!pci_in(pci, MPC85XX_PCI_ERR_DR))
        return IRQ_RET_NONE;
    // The probe settles is_pcie before it requests the interrupt, so the check used here matches
    // the registers that were set up.
    if (pci_of(pci)->is_pcie)
        mpc85xx_pcie_check(pci);
    else
        mpc85xx_pci_check(pci);
    return IRQ_RET_HANDLED;
}

namespace {

constexpr const char *pci_fn = "mpc85xx_pci_err_probe";
constexpr int PCI_CAP_ID_EXP_ = 0x10;

bool node_is_pcie(of_node *np)
{
    pci_hose *hose = pci_hose_for_of_node(np);
    // Searches the configuration space of bus 0, device and function 0 for the PCI Express
    // capability. A node without a host bridge record, or without that capability, is handled as
    // plain PCI.
    return hose && hose_early_capability_find(hose, 0, 0, PCI_CAP_ID_EXP_) > 0;
}

int mpc85xx_pci_err_probe(platform_device *op)
{
    void *group = devres_open_group(&op->dev, nullptr, GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    edac_pci_ctl *pci = edac_pci_alloc_ctl_info(sizeof(mpc85xx_pci_pdata), "mpc85xx_pci_err");
    if (!pci) {
        devres_release_group(&op->dev, group);
        return -ENOMEM;
    }
    if (edac_op_state != EDAC_OPSTATE_POLL && edac_op_state != EDAC_OPSTATE_INT)
        edac_op_state = EDAC_OPSTATE_INT;
    auto *pdata = pci_of(pci);
    pdata->name = "mpc85xx_pci_err";
    // Declared ahead of the first goto because C++ does not let a jump to err skip an initialised
    // variable.
    of_node *np = nullptr;
    int res;
    if (!dev_get_platdata(&op->dev)) {
        dev_err(&op->dev, "no platform data");
        res = -ENXIO;
        goto err;
    }
    // The platform data contains a node pointer, hence the extra dereference. Registers and
    // interrupt are looked up on this node and not on op->dev.of_node.
    np = *static_cast<of_node *const *>(dev_get_platdata(&op->dev));
    pdata->is_pcie = node_is_pcie(np);
    dev_set_drvdata(&op->dev, pci);
    pci->dev = &op->dev;
    pci->mod_name = "MPC85xx_edac";
    pci->ctl_name = pdata->name;
    pci->dev_name = dev_name(&op->dev);
    // edac_pci_add_device looks at edac_check to choose between polling and interrupts, so it has
    // to be set before that call. The poll then calls it only while check_pci_errors is nonzero.
    if (edac_op_state == EDAC_OPSTATE_POLL)
        pci->edac_check = pdata->is_pcie ? mpc85xx_pcie_check : mpc85xx_pci_check;
    pdata->edac_idx = edac_pci_idx++;
    pdata->pci_vbase = map_block(op, np, 0xe00, pdata->name, pci_fn, "PCI", &res);
    if (!pdata->pci_vbase)
        goto err;
    // PCI Express is fully silenced here and opened up at the end of the probe, while plain PCI
    // gets its final setting at once, with master aborts left out. orig_pci_err_cap_dr holds a
    // different register in each case, and remove uses is_pcie to restore the right one.
    if (pdata->is_pcie) {
        pdata->orig_pci_err_cap_dr = pci_in(pci, MPC85XX_PCIE_ERR_DISR);
        pci_out(pci, MPC85XX_PCIE_ERR_DISR, ~0u);
        pdata->orig_pci_err_en = pci_in(pci, MPC85XX_PCI_ERR_EN);
        pci_out(pci, MPC85XX_PCI_ERR_EN, 0);
    } else {
        pdata->orig_pci_err_cap_dr = pci_in(pci, MPC85XX_PCI_ERR_CAP_DR);
        pci_out(pci, MPC85XX_PCI_ERR_CAP_DR, PCI_EDE_MST_ABRT);
        pdata->orig_pci_err_en = pci_in(pci, MPC85XX_PCI_ERR_EN);
        pci_out(pci, MPC85XX_PCI_ERR_EN, ~PCI_EDE_MST_ABRT);
    }
    // Drops errors latched before the probe, so that the first check does not report them.
    pci_out(pci, MPC85XX_PCI_ERR_DR, ~0u);
    pci_out(pci, MPC85XX_PCIE_ERR_CAP_STAT, PCIE_ERR_CAP_STAT_ARM);
    res = edac_pci_add_device(pci, pdata->edac_idx);
    if (res < 0)
        goto err;
    if (edac_op_state == EDAC_OPSTATE_INT) {
        pdata->irq = (int)irq_of_parse_and_map(np, 0);
        res = pdata->irq > 0 ? devm_request_threaded_irq(&op->dev, (unsigned)pdata->irq, mpc85xx_pci_isr, nullptr,
                                                         IRQ_REQ_SHARED, "[EDAC] PCI err", pci)
                             : -ENXIO;
        if (res < 0) {
            pr_err("%s: Unable to request irq %d for MPC85xx PCI err\n", pci_fn, pdata->irq);
            if (pdata->irq > 0)
                irq_dispose_mapping((unsigned)pdata->irq);
            res = -ENODEV;
            goto err2;
        }
        pr_info("MPC85xx_edac acquired irq %d for PCI Err\n", pdata->irq);
    }
    // Waits until the controller is registered. The two registers have opposite senses: a one
    // enables in ERR_EN and disables in ERR_DISR, so the same bit is cleared in the first and set
    // in the second.
    if (pdata->is_pcie) {
        // Bus scanning makes invalid configuration-address accesses.
        pci_out(pci, MPC85XX_PCI_ERR_EN, ~PEX_ERR_ICCAIE_EN_BIT);
        pci_out(pci, MPC85XX_PCIE_ERR_DISR, PEX_ERR_ICCAIE_EN_BIT);
    }
    devres_remove_group(&op->dev, group);
    pr_info("MPC85xx_edac PCI err registered\n");
    return 0;
err2:
    // Stops the poll and unlinks the record while the registers are still mapped;
    // edac_pci_free_ctl_info then removes the directory. For failures that jump straight to err no
    // directory is left, and that call simply frees the record.
    edac_pci_del_device(&op->dev);
err:
    devres_release_group(&op->dev, group);
    edac_pci_free_ctl_info(pci);
    return res;
}

int mpc85xx_pci_err_remove(platform_device *op)
{
    auto *pci = static_cast<edac_pci_ctl *>(dev_get_drvdata(&op->dev));
    auto *pdata = pci_of(pci);
    // Uses the same is_pcie choice as the probe, since one field stores the old value of either
    // register.
    pci_out(pci, pdata->is_pcie ? MPC85XX_PCIE_ERR_DISR : MPC85XX_PCI_ERR_CAP_DR, pdata->orig_pci_err_cap_dr);
    pci_out(pci, MPC85XX_PCI_ERR_EN, pdata->orig_pci_err_en);
    edac_pci_del_device(&op->dev);
    edac_pci_free_ctl_info(pci);
    return 0;
}

// This driver matches on the platform device's name, while the other two match on compatible
// strings.
constexpr platform_id_entry mpc85xx_pci_err_match[] = {{"mpc85xx-pci-edac", 0}, {"", 0}};

platform_driver mpc85xx_mc_err_driver = {
    .probe = fsl_mc_err_probe,
    .remove = fsl_mc_err_remove,
    .driver = {.name = "mpc85xx_mc_err", .of_match_table = mpc85xx_mc_err_of_match},
};

platform_driver mpc85xx_l2_err_driver = {
    .probe = mpc85xx_l2_err_probe,
    .remove = mpc85xx_l2_err_remove,
    .driver = {.name = "mpc85xx_l2_err", .of_match_table = mpc85xx_l2_err_of_match},
};

// suppress_bind_attrs leaves out the bind and unbind files in sysfs, so the driver cannot be
// detached from a device through them.
platform_driver mpc85xx_pci_err_driver = {
    .probe = mpc85xx_pci_err_probe,
    .remove = mpc85xx_pci_err_remove,
    .driver = {.name = "mpc85xx_pci_err", .suppress_bind_attrs = true},
    .id_table = mpc85xx_pci_err_match,
};

platform_driver *const drivers[] = {&mpc85xx_mc_err_driver, &mpc85xx_l2_err_driver, &mpc85xx_pci_err_driver};

} // namespace

int __init mpc85xx_mc_init()
{
    pr_info("Freescale(R) MPC85xx EDAC driver: DDR, L2 cache and PCI error reporting\n");
    // Any setting other than poll or interrupt, including the initial EDAC_OPSTATE_INVAL, becomes
    // interrupt mode. This comes before registration because the probes read the mode.
    if (edac_op_state != EDAC_OPSTATE_POLL && edac_op_state != EDAC_OPSTATE_INT)
        edac_op_state = EDAC_OPSTATE_INT;
    // The 3 must match the length of drivers. A failed registration is only logged, and start-up
    // still returns success.
    if (platform_register_drivers(drivers, 3))
        pr_warn("MPC85xx_edacdrivers fail to register\n");
    return 0;
}

device_startup_call(mpc85xx_mc_init);
