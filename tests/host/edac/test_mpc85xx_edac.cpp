// The SoC's DDR, L2 and PCI error drivers over the register model: probe
// and the rows from chip-select bounds, the single-bit decoder, what each
// check reports and clears, the L2 injection files and the registers each
// controller restores at removal.
#include "edac/edac_test_util.h"
#include "of/of_test_util.h"
#include "models/mpc85xx_edac_model.h"
#include <morvu/mpc85xx_edac.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <memory>

using namespace oftest;

namespace {

// Drives the probe, check, interrupt and removal code of the drivers against register blocks held
// in an edac_model. A test adds a block and presets its registers, then registers a platform
// device, because probing happens inside that registration and already rewrites registers. Errors
// are raised by storing into the model and calling the driver's check or interrupt function
// directly, so no test waits for a timer or an interrupt line. The fixture owns the model, the
// loaded tree and the list of devices, and takes them down in the order that removal needs.
const char *tree = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory-controller@e0002000 {
        compatible = "fsl,p1020-memory-controller";
        reg = <0xe0002000 0x1000>;
    };
    l2-cache-controller@e0020000 {
        compatible = "fsl,p1020-l2-cache-controller";
        reg = <0xe0020000 0x1000>;
    };
    pci@e0008000 { reg = <0xe0008000 0x1000>; };
    pci@e0009000 { reg = <0xe0009000 0x1000>; };
};
)";

// The check bits of a 64-bit word, from the controller's matrix.
u8 ecc_of(u32 hi, u32 lo)
{
    // Entries go in pairs, one pair per check bit: the even entry masks the high word and the odd
    // entry the low word.
    static const u32 m[16] = {0xf00fe11e, 0xc33c0ff7, 0x00ff00ff, 0x00fff0ff, 0x0f0f0f0f, 0x0f0fff00,
                              0x11113333, 0x7777000f, 0x22224444, 0x8888222f, 0x44448888, 0xffff4441,
                              0x8888ffff, 0x11118882, 0xffff1111, 0x22221114};
    u8 e = 0;
    // Check bit i is the parity of all data bits its two masks select. Flipping bit 0 of lo, for
    // example, changes check bits 0, 1, 3, 4 and 5, a difference of 0x3b, and flipping bit 8 of hi
    // changes bits 0, 2, 3, 6 and 7, a difference of 0xcd. Such distinct patterns are what let the
    // decoder name the faulty bit.
    for (int i = 0; i < 8; i++)
        e |= (u8)((__builtin_parity(hi & m[2 * i]) ^ __builtin_parity(lo & m[2 * i + 1])) << i);
    return e;
}

// Owns everything a test leaves behind. Devices created through add() or add_pci() are listed in
// pdevs and unregistered at tear-down unless remove() took them out earlier.
struct Mpc85xxEdac : EdacFixture {
    std::unique_ptr<loaded_tree> t;
    edac_model m;
    std::vector<platform_device *> pdevs;
    int saved_state = 0;

    void SetUp() override
    {
        EdacFixture::SetUp();
        saved_state = edac_op_state;
        // Must be set before any probe: the DDR test expects its controller to come up as
        // OP_RUNNING_POLL. The old value is put back in TearDown, since the variable is global to
        // the binary.
        edac_op_state = EDAC_OPSTATE_POLL;
        // The init call is made once per process, while the fixture is built anew for each test,
        // hence the static flag.
        static bool started;
        if (!started) {
            started = true;
            ASSERT_EQ(mpc85xx_mc_init(), 0);
        }
        t = std::make_unique<loaded_tree>(dtb_from_text("edac", tree));
        edac_model_reset(&m);
        edac_model_attach(&m);
    }
    void TearDown() override
    {
        // Devices go first, while model and tree are still in place, because removal writes saved
        // values back to the registers. The bad access count is read afterwards so that it covers
        // removal too.
        for (platform_device *p : pdevs)
            platform_device_unregister(p);
        pdevs.clear();
        EXPECT_EQ(m.bad_accesses, 0u);
        edac_model_attach(nullptr);
        t.reset();
        edac_op_state = saved_state;
        EdacFixture::TearDown();
    }
    // Creates and probes a device for a tree node. A driver that refuses the device does not make
    // platform_device_add() fail, so callers look at the driver data to learn whether the probe
    // succeeded.
    platform_device *add(const char *name, const char *path, int id = -1)
    {
        platform_device *p = platform_device_alloc(name, id);
        EXPECT_NE(p, nullptr);
        // The node has to be attached between allocation and adding, as the probe runs during the
        // add.
        p->dev.of_node = of_find_node_by_path(path);
        EXPECT_EQ(platform_device_add(p), 0);
        pdevs.push_back(p);
        return p;
    }
    platform_device *add_pci(const char *path, int id)
    {
        platform_device *p = platform_device_alloc("mpc85xx-pci-edac", id);
        of_node *np = of_find_node_by_path(path);
        // The PCI driver gets its node through platform data, whose content is the node pointer
        // itself, and not through dev.of_node as in add().
        EXPECT_EQ(platform_device_add_data(p, &np, sizeof(np)), 0);
        EXPECT_EQ(platform_device_add(p), 0);
        pdevs.push_back(p);
        return p;
    }
    void remove(platform_device *p)
    {
        platform_device_unregister(p);
        // Dropping the pointer keeps TearDown from unregistering the same device a second time.
        std::erase(pdevs, p);
    }
    // Adds a DDR block as it might look before probing; call it ahead of add(). The nonzero
    // disable value gives removal something to restore, and the pending detect bit gives the probe
    // something to clear.
    edac_model_block *ddr(u32 cfg)
    {
        edac_model_block *b = edac_model_add(&m, edac_model_kind::ddr);
        edac_model_reg(b, MPC85XX_MC_DDR_SDRAM_CFG) = cfg;
        // Bounds registers lie 8 bytes apart, with the start in the upper half and the inclusive
        // end in the lower half. One unit is 0x1000 pages here, so 0x00040007 in row 2 covers
        // pages 0x4000 to 0x7fff.
        edac_model_reg(b, MPC85XX_MC_CS_BNDS_0) = 0x00000003;
        edac_model_reg(b, MPC85XX_MC_CS_BNDS_0 + 8) = 0x00000000;
        edac_model_reg(b, MPC85XX_MC_CS_BNDS_0 + 16) = 0x00040007;
        edac_model_reg(b, MPC85XX_MC_CS_BNDS_0 + 24) = 0x00050005;
        edac_model_reg(b, MPC85XX_MC_ERR_DISABLE) = 0x5;
        edac_model_reg(b, MPC85XX_MC_ERR_SBE) = 0x00420000;
        edac_model_reg(b, MPC85XX_MC_ERR_DETECT) = 0x8;
        return b;
    }
    edac_memctl *probed(platform_device *p) { return static_cast<edac_memctl *>(platform_get_drvdata(p)); }
};

// A configuration the probe accepts. The refusal test passes the DDR3 type alone and gets no
// controller.
constexpr u32 DDR3_ECC = DSC_MEM_EN | DSC_SDTYPE_DDR3 | DSC_X32_EN;

TEST_F(Mpc85xxEdac, ddr_probe_makes_rows_from_chip_select_bounds_and_restores_at_removal)
{
    edac_model_block *b = ddr(DDR3_ECC);
    platform_device *p = add("e0002000.memory-controller", "/memory-controller@e0002000");
    edac_memctl *mci = probed(p);
    ASSERT_NE(mci, nullptr) << seam_log();
    EXPECT_TRUE(log_has("fsl_ddr_edac MC err registered"));
    EXPECT_EQ(mci->op_state, OP_RUNNING_POLL);
    // Bounds 0x00000003: pages 0 to 0x3fff; 0: an empty row; equal start
    // and end: empty as well.
    EXPECT_EQ(mci->csrows[0]->first_page, 0u);
    EXPECT_EQ(mci->csrows[0]->last_page, 0x3fffu);
    // The count includes both ends: 0x3fff - 0 + 1 = 0x4000.
    EXPECT_EQ(mci->dimms[0]->nr_pages, 0x4000u);
    EXPECT_EQ(mci->dimms[1]->nr_pages, 0u);
    EXPECT_EQ(mci->csrows[2]->first_page, 0x4000u);
    EXPECT_EQ(mci->csrows[2]->last_page, 0x7fffu);
    EXPECT_EQ(mci->dimms[3]->nr_pages, 0u);
    EXPECT_EQ(mci->dimms[0]->mtype, MEM_DDR3);
    EXPECT_EQ(mci->dimms[0]->dtype, DEV_X32);
    EXPECT_EQ(mci->dimms[0]->grain, 8u);
    EXPECT_EQ(mci->scrub_mode, SCRUB_SW_SRC);
    const std::string dir = "devices/system/edac/mc/mc" + std::to_string(mci->mc_idx) + "/";
    EXPECT_TRUE(exists(dir + "rank0/size"));
    // A row without pages gets no rank directory, though its entry in dimms exists.
    EXPECT_FALSE(exists(dir + "rank1/size"));
    EXPECT_EQ(rd(dir + "rank2/dimm_mem_type"), "Unbuffered-DDR3\n");
    // Detection enabled, old errors cleared.
    EXPECT_EQ(edac_model_reg(b, MPC85XX_MC_ERR_DISABLE), 0u);
    EXPECT_EQ(edac_model_reg(b, MPC85XX_MC_ERR_DETECT), 0u);
    // The register reading 0 does not show how it was cleared; the last written value shows that
    // the driver wrote ones to every bit.
    EXPECT_EQ(b->last_written[MPC85XX_MC_ERR_DETECT / 4], 0xffffffffu);
    remove(p);
    EXPECT_EQ(edac_model_reg(b, MPC85XX_MC_ERR_DISABLE), 0x5u);
    // The path was built before removal, so this check does not touch mci after its device is
    // gone.
    EXPECT_FALSE(exists(dir + "mc_name"));
}

TEST_F(Mpc85xxEdac, ddr_without_ecc_is_refused)
{
    ddr(DSC_SDTYPE_DDR3);
    platform_device *p = add("e0002000.memory-controller", "/memory-controller@e0002000");
    EXPECT_EQ(probed(p), nullptr);
    EXPECT_TRUE(log_has("fsl_mc_err_probe: No ECC DIMMs discovered"));
}

TEST_F(Mpc85xxEdac, single_bit_error_of_data_bit_40_is_decoded_and_counted)
{
    edac_model_block *b = ddr(DDR3_ECC);
    platform_device *p = add("e0002000.memory-controller", "/memory-controller@e0002000");
    edac_memctl *mci = probed(p);
    ASSERT_NE(mci, nullptr);
    const u32 hi = 0x12345678, lo = 0x9abcdef0;
    const u8 ecc = ecc_of(hi, lo);
    // The check bits belong to the intact word, so each call has one wrong bit to find. Bit 8 of
    // the high word is data bit 32 + 8 = 40, check bits are numbered from 64, and -1 means nothing
    // differs.
    EXPECT_EQ(fsl_mc_faulty_bit(hi ^ (1u << 8), lo, ecc), 40);
    EXPECT_EQ(fsl_mc_faulty_bit(hi, lo ^ 1u, ecc), 0);
    EXPECT_EQ(fsl_mc_faulty_bit(hi, lo, ecc ^ 0x10), 64 + 4);
    EXPECT_EQ(fsl_mc_faulty_bit(hi, lo, ecc), -1);

    edac_model_reg(b, MPC85XX_MC_CAPTURE_DATA_HI) = hi ^ (1u << 8);
    edac_model_reg(b, MPC85XX_MC_CAPTURE_DATA_LO) = lo;
    // The ones above the low byte must be ignored, since the expected line prints only the 8-bit
    // ecc.
    edac_model_reg(b, MPC85XX_MC_CAPTURE_ECC) = 0xff00u | ecc;
    edac_model_reg(b, MPC85XX_MC_CAPTURE_ADDRESS) = 0x01234568;
    edac_model_reg(b, MPC85XX_MC_CAPTURE_EXT_ADDRESS) = 0;
    edac_model_reg(b, MPC85XX_MC_ERR_DETECT) = DDR_EDE_SBE;
    seam_log_clear();
    fsl_mc_check(mci);
    char line[128];
    snprintf(line, sizeof(line), "EDAC FSL_DDR MC%d: Faulty Data bit: 40\n", mci->mc_idx);
    EXPECT_TRUE(log_has(line)) << seam_log();
    snprintf(line, sizeof(line), "Expected Data / ECC:\t0x%08x_%08x / 0x%02x\n", hi, lo, ecc);
    EXPECT_TRUE(log_has(line)) << seam_log();
    EXPECT_TRUE(log_has("Err addr: 0x01234568\n")) << seam_log();
    // The frame number is the address shifted right by 12: 0x01234568 gives 0x1234. That lies
    // within row 0, which ends at 0x3fff, so the error is charged to dimms[0].
    EXPECT_TRUE(log_has("PFN: 0x00001234\n")) << seam_log();
    EXPECT_FALSE(log_has("PFN out of range"));
    EXPECT_EQ(mci->ce_mc, 1u);
    EXPECT_EQ(mci->dimms[0]->ce_count, 1u);
    EXPECT_EQ(edac_model_reg(b, MPC85XX_MC_ERR_DETECT), 0u);

    // An address past every row.
    edac_model_reg(b, MPC85XX_MC_CAPTURE_EXT_ADDRESS) = 1;
    // With the extended address at 1 the frame number becomes 0x101234, far above the last page
    // 0x7fff, so the error is counted without a location.
    edac_model_reg(b, MPC85XX_MC_ERR_DETECT) = DDR_EDE_MBE;
    fsl_mc_check(mci);
    EXPECT_TRUE(log_has("PFN out of range!"));
    EXPECT_EQ(mci->ue_mc, 1u);
    EXPECT_EQ(mci->ue_noinfo_count, 1u);

    // Another error bit alone is only cleared.
    edac_model_reg(b, MPC85XX_MC_ERR_DETECT) = 0x1;
    seam_log_clear();
    fsl_mc_check(mci);
    EXPECT_FALSE(log_has("Captured Data"));
    EXPECT_EQ(mci->ce_mc, 1u);
    EXPECT_EQ(edac_model_reg(b, MPC85XX_MC_ERR_DETECT), 0u);
    seam_log_clear();
    // With no bit pending the check returns without logging even the detect register.
    fsl_mc_check(mci);
    EXPECT_FALSE(log_has("Err Detect"));
}

TEST_F(Mpc85xxEdac, a_32_bit_bus_reports_without_decoding_and_a_16_bit_ecc)
{
    // The extra configuration bit is the only difference from the accepted setup above, and it
    // switches the single-bit decoding off.
    edac_model_block *b = ddr(DDR3_ECC | 0x00080000);
    platform_device *p = add("e0002000.memory-controller", "/memory-controller@e0002000");
    edac_memctl *mci = probed(p);
    ASSERT_NE(mci, nullptr);
    edac_model_reg(b, MPC85XX_MC_CAPTURE_DATA_HI) = 1;
    // Wider than 16 bits on purpose: the log line must show 0x1234, with the ab dropped.
    edac_model_reg(b, MPC85XX_MC_CAPTURE_ECC) = 0xab1234;
    edac_model_reg(b, MPC85XX_MC_ERR_DETECT) = DDR_EDE_SBE;
    seam_log_clear();
    fsl_mc_check(mci);
    EXPECT_FALSE(log_has("Faulty"));
    EXPECT_FALSE(log_has("Expected Data"));
    EXPECT_TRUE(log_has("Captured Data / ECC:\t0x00000001_00000000 / 0x1234\n")) << seam_log();
    EXPECT_EQ(mci->ce_mc, 1u);
}

std::string l2(const std::string &f) { return "devices/system/edac/cpu/" + f; }

TEST_F(Mpc85xxEdac, l2_reports_its_kinds_and_offers_injection_files)
{
    edac_model_block *b = edac_model_add(&m, edac_model_kind::l2);
    edac_model_reg(b, MPC85XX_L2_ERRDIS) = 0x3;
    platform_device *p = add("e0020000.l2-cache-controller", "/l2-cache-controller@e0020000");
    auto *ctl = static_cast<edac_dev_ctl *>(platform_get_drvdata(p));
    ASSERT_NE(ctl, nullptr) << seam_log();
    EXPECT_EQ(edac_model_reg(b, MPC85XX_L2_ERRDIS), 0u);
    EXPECT_EQ(rd(l2("inject_ctrl")), "0x00000000");
    // A successful write returns the number of characters taken, 4 for this string and 9 for the
    // decimal one below.
    EXPECT_EQ(wr(l2("inject_ctrl"), "0x1f"), 4);
    EXPECT_EQ(rd(l2("inject_ctrl")), "0x0000001f");
    EXPECT_EQ(wr(l2("inject_data_hi"), "zz"), -EINVAL);
    // The write counter proves that the rejected text never reached the register.
    EXPECT_EQ(b->writes[MPC85XX_L2_ERRINJHI / 4], 0u);
    EXPECT_EQ(wr(l2("inject_data_lo"), "305419896"), 9);
    EXPECT_EQ(rd(l2("inject_data_lo")), "0x12345678");

    // Bit 0x2 is none of the four kinds: neither reported nor cleared.
    edac_model_reg(b, MPC85XX_L2_ERRDET) = 0x2;
    mpc85xx_l2_check(ctl);
    EXPECT_EQ(edac_model_reg(b, MPC85XX_L2_ERRDET), 0x2u);
    EXPECT_FALSE(log_has("ECC Error in CPU L2 cache"));
    // The interrupt handler must not claim an interrupt when none of its kinds is set.
    EXPECT_EQ(mpc85xx_l2_isr(0, ctl), IRQ_RET_NONE);
    edac_model_reg(b, MPC85XX_L2_ERRDET) = L2_EDE_SBECCERR;
    mpc85xx_l2_check(ctl);
    EXPECT_TRUE(log_has("L2 Error Detect Register: 0x00000004"));
    EXPECT_EQ(rd(l2("cpu0/L2/ce_count")), "1\n");
    // Two uncorrectable kinds in one pass raise the count by one, not two, and both bits are
    // cleared together.
    edac_model_reg(b, MPC85XX_L2_ERRDET) = L2_EDE_MBECCERR | L2_EDE_TPARERR;
    EXPECT_EQ(mpc85xx_l2_isr(0, ctl), IRQ_RET_HANDLED);
    EXPECT_EQ(rd(l2("cpu0/L2/ue_count")), "1\n");
    EXPECT_EQ(edac_model_reg(b, MPC85XX_L2_ERRDET), 0u);
    remove(p);
    EXPECT_EQ(edac_model_reg(b, MPC85XX_L2_ERRDIS), 0x3u);
}

TEST_F(Mpc85xxEdac, pci_master_aborts_alone_are_cleared_and_each_controller_restores_its_own_registers)
{
    edac_model_block *b0 = edac_model_add(&m, edac_model_kind::pci);
    edac_model_reg(b0, MPC85XX_PCI_ERR_CAP_DR) = 0x11;
    edac_model_reg(b0, MPC85XX_PCI_ERR_EN) = 0x22;
    platform_device *p0 = add_pci("/pci@e0008000", 10);
    edac_model_block *b1 = edac_model_add(&m, edac_model_kind::pci);
    // The values differ from those of the first block, and this probe runs while the first
    // controller is still bound. Saved state shared between controllers would therefore show up as
    // 0x33 and 0x44 in b0 at the end.
    edac_model_reg(b1, MPC85XX_PCI_ERR_CAP_DR) = 0x33;
    edac_model_reg(b1, MPC85XX_PCI_ERR_EN) = 0x44;
    platform_device *p1 = add_pci("/pci@e0009000", 11);
    auto *pci0 = static_cast<edac_pci_ctl *>(platform_get_drvdata(p0));
    ASSERT_NE(pci0, nullptr) << seam_log();
    ASSERT_NE(platform_get_drvdata(p1), nullptr);
    EXPECT_EQ(edac_model_reg(b0, MPC85XX_PCI_ERR_CAP_DR), PCI_EDE_MST_ABRT);
    // Every error is enabled except the master abort, which the capture-disable register holds
    // back as well.
    EXPECT_EQ(edac_model_reg(b0, MPC85XX_PCI_ERR_EN), ~PCI_EDE_MST_ABRT);
    EXPECT_EQ(edac_model_reg(b0, MPC85XX_PCIE_ERR_CAP_STAT), 1u);

    // The multiple-error flag beside a master abort does not make it worth reporting; both bits
    // are cleared silently.
    edac_model_reg(b0, MPC85XX_PCI_ERR_DR) = PCI_EDE_MST_ABRT | PCI_EDE_MULTI_ERR;
    seam_log_clear();
    mpc85xx_pci_check(pci0);
    EXPECT_EQ(edac_model_reg(b0, MPC85XX_PCI_ERR_DR), 0u);
    EXPECT_FALSE(log_has("PCI error(s) detected"));
    edac_model_reg(b0, MPC85XX_PCI_ERR_DR) = PCI_EDE_TGT_PERR;
    mpc85xx_pci_check(pci0);
    EXPECT_TRUE(log_has("PCI/X ERR_DR register: 0x000080"));
    // Target parity errors go to pe_count, while the system error below goes to npe_count.
    EXPECT_EQ(atomic_read(&pci0->pe_count), 1);
    EXPECT_EQ(atomic_read(&pci0->npe_count), 0);
    edac_model_reg(b0, MPC85XX_PCI_ERR_DR) = PCI_EDE_RCVD_SERR;
    EXPECT_EQ(mpc85xx_pci_isr(0, pci0), IRQ_RET_HANDLED);
    EXPECT_EQ(atomic_read(&pci0->npe_count), 1);
    // The previous call cleared the register, so a second interrupt finds nothing and is not
    // claimed.
    EXPECT_EQ(mpc85xx_pci_isr(0, pci0), IRQ_RET_NONE);

    remove(p1);
    EXPECT_EQ(edac_model_reg(b1, MPC85XX_PCI_ERR_CAP_DR), 0x33u);
    EXPECT_EQ(edac_model_reg(b1, MPC85XX_PCI_ERR_EN), 0x44u);
    remove(p0);
    EXPECT_EQ(edac_model_reg(b0, MPC85XX_PCI_ERR_CAP_DR), 0x11u);
    EXPECT_EQ(edac_model_reg(b0, MPC85XX_PCI_ERR_EN), 0x22u);
}

TEST_F(Mpc85xxEdac, pci_device_without_platform_data_is_refused)
{
    platform_device *p = platform_device_alloc("mpc85xx-pci-edac", 12);
    // Adding succeeds although the probe refuses, so the device still has to be listed for
    // tear-down.
    ASSERT_EQ(platform_device_add(p), 0);
    pdevs.push_back(p);
    EXPECT_EQ(platform_get_drvdata(p), nullptr);
    EXPECT_TRUE(log_has("no platform data"));
}

} // namespace
