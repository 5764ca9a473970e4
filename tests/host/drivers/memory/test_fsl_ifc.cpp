// The flash controller core over a register model: version, banks and
// runtime block per revision, the error-reporting set-up, chip-select
// error interrupts and NAND events, and the chip-select lookup.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include "../../seam/seam.h"
#include "of/of_test_util.h"
#include <morvu/platform_device.h>
#include <asm/io.h>
#include <morvu/fsl_ifc.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>

namespace {

// Runs the driver's set-up, interrupt, lookup and probe functions directly and checks the register
// values, log lines and return codes they leave. Accesses through the mapping at this address
// reach model_read and model_write, which pass them to the ifc_regs that model points at. The
// fixture gives each test fresh registers and a fresh ctrl, and publishes ctrl through the global
// that the lookup reads. Tests plant input straight into regs and run ifc_ctrl_setup before using
// what it derives, the bank count and the runtime block.
constexpr phys_addr_t base = 0xffe1e000;

// Registers by offset; the two event status registers clear the bits
// written as 1.
struct ifc_regs {
    std::map<u32, u32> regs;
    std::map<u32, int> writes;
    u32 rregs = 0x1000;
    // A register never written reads as 0, and looking it up does not create an entry.
    u32 read(u32 off) { return regs.count(off) ? regs[off] : 0; }
    void write(u32 off, u32 v)
    {
        writes[off]++;
        // The NAND status offset follows rregs, which stays at the 1.x value of 0x1000, so the
        // test that raises NAND events uses revision 1.0.
        if (off == FSL_IFC_CM_EVTER_STAT || off == rregs + FSL_IFC_NAND_EVTER_STAT)
            regs[off] &= ~v;
        else
            regs[off] = v;
    }
};

ifc_regs *model;
u32 model_read(phys_addr_t a) { return model->read((u32)(a - base)); }
void model_write(phys_addr_t a, u32 v) { model->write((u32)(a - base), v); }
seam_mmio_model mmio = {model_read, model_write};

struct ifc_test : testing::Test {
    ifc_regs m;
    ifc_ctrl ctrl{};
    seam_mmio_model *saved = nullptr;
    void SetUp() override
    {
        // The model pointer goes in before the hooks, because model_read and model_write
        // dereference it without a check.
        model = &m;
        saved = seam_mmio;
        seam_mmio = &mmio;
        ctrl.gregs = ioremap(base, 0x20000);
        init_waitqueue_head(&ctrl.nand_wait);
        fsl_ifc_ctrl_dev = &ctrl;
        seam_log_clear();
    }
    void TearDown() override
    {
        fsl_ifc_ctrl_dev = nullptr;
        iounmap(ctrl.gregs);
        seam_mmio = saved;
    }
    bool logged(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
};

TEST_F(ifc_test, version_banks_and_runtime_block)
{
    struct {
        u32 rev;
        const char *line;
        int banks;
        // Expected distance in bytes from the global block to the runtime block.
        u32 rregs;
    } const cases[] = {
        {0x01000000, "IFC version 1.0, 4 banks", 4, 0x1000},
        {0x01010000, "IFC version 1.1, 8 banks", 8, 0x1000},
        {0x02000000, "IFC version 2.0, 8 banks", 8, 0x10000},
        {0xF1F0FFFF, "IFC version 1.0, 4 banks", 4, 0x1000}, // only the version fields count
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        m.regs.clear();
        m.writes.clear();
        m.regs[FSL_IFC_REV] = c.rev;
        // Planted directly in the map: going through write() would clear this bit instead of
        // setting it, and would count as a write.
        m.regs[FSL_IFC_CM_EVTER_STAT] = 0x80000000; // left over from the boot loader
        m.regs[FSL_IFC_CM_ERATTR0] = 0x1234;
        seam_log_clear();
        ifc_ctrl_setup(&ctrl);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(ctrl.banks, c.banks);
        // Both pointers are cast to bytes so that the difference is an offset and not a count of
        // structures.
        EXPECT_EQ((u8 *)ctrl.rregs - (u8 *)ctrl.gregs, (long)c.rregs);
        EXPECT_EQ(m.read(FSL_IFC_CM_EVTER_STAT), 0u);
        EXPECT_EQ(m.read(FSL_IFC_CM_EVTER_EN), 0x80000000u);
        EXPECT_EQ(m.read(FSL_IFC_CM_EVTER_INTR_EN), 0x80000000u);
        EXPECT_EQ(m.read(FSL_IFC_CM_ERATTR0), 0u);
        // ERATTR1 would read 0 even if set-up never touched it, so the write count is what proves
        // it was cleared.
        EXPECT_EQ(m.writes[FSL_IFC_CM_ERATTR1], 1);
    }
    // Nothing pending: the status register is not written.
    m.writes.clear();
    m.regs[FSL_IFC_CM_EVTER_STAT] = 0;
    ifc_ctrl_setup(&ctrl);
    EXPECT_EQ(m.writes[FSL_IFC_CM_EVTER_STAT], 0);
}

TEST_F(ifc_test, chip_select_errors_and_nand_events)
{
    m.regs[FSL_IFC_REV] = 0x01000000;
    // Set-up also fills in ctrl.rregs, through which the handlers reach the NAND status.
    ifc_ctrl_setup(&ctrl);
    // Nothing pending: not ours (the line is shared).
    EXPECT_EQ(ifc_ctrl_irq(0, &ctrl), IRQ_RET_NONE);
    EXPECT_EQ(ifc_nand_irq(0, &ctrl), IRQ_RET_NONE);

    m.regs[FSL_IFC_CM_EVTER_STAT] = 0x80000000;
    // Bits 27-20 give the 0x0A and bits 15-8 the 0x3C. The 5 between them must not show up in
    // either logged value. Bit 31 tells a read from a write, which the all-zero value further down
    // relies on.
    m.regs[FSL_IFC_CM_ERATTR0] = 0x80A53C00; // read, AXI ID 0x0A, source 0x3C
    m.regs[FSL_IFC_CM_ERATTR1] = 0xfe001000;
    seam_log_clear();
    EXPECT_EQ(ifc_ctrl_irq(0, &ctrl), IRQ_RET_HANDLED);
    EXPECT_TRUE(logged("transaction sent to IFC is not mapped to any memory bank 0x80000000"));
    EXPECT_TRUE(logged("Read transaction error CM_ERATTR0 0x80A53C00"));
    EXPECT_TRUE(logged("AXI ID of the error transaction 0x0000000A"));
    EXPECT_TRUE(logged("SRC ID of the error transaction 0x0000003C"));
    EXPECT_TRUE(logged("Transaction Address corresponding to error ERADDR 0xFE001000"));
    EXPECT_EQ(m.read(FSL_IFC_CM_EVTER_STAT), 0u);
    // A chip-select error alone must leave the NAND latch untouched.
    EXPECT_EQ(ctrl.nand_stat, 0u);

    m.regs[FSL_IFC_CM_EVTER_STAT] = 0x80000000;
    m.regs[FSL_IFC_CM_ERATTR0] = 0x00000000;
    seam_log_clear();
    EXPECT_EQ(ifc_ctrl_irq(0, &ctrl), IRQ_RET_HANDLED);
    EXPECT_TRUE(logged("Write transaction error CM_ERATTR0 0x00000000"));

    // A NAND event alone: latched, cleared in the controller.
    m.regs[0x1000 + FSL_IFC_NAND_EVTER_STAT] = 0x88000000;
    // The earlier call already cleared the chip-select status, so the handled result here comes
    // from the NAND event alone.
    EXPECT_EQ(ifc_ctrl_irq(0, &ctrl), IRQ_RET_HANDLED);
    EXPECT_EQ(ctrl.nand_stat, 0x88000000u);
    EXPECT_EQ(m.read(0x1000 + FSL_IFC_NAND_EVTER_STAT), 0u);
    m.regs[0x1000 + FSL_IFC_NAND_EVTER_STAT] = 0x80000000;
    EXPECT_EQ(ifc_nand_irq(0, &ctrl), IRQ_RET_HANDLED);
    // The new event replaces the latched one: 0x88000000 OR'd with 0x80000000 would still read
    // 0x88000000.
    EXPECT_EQ(ctrl.nand_stat, 0x80000000u);
    // A second look finds nothing and keeps the latched value.
    EXPECT_EQ(ifc_nand_stat_check(&ctrl), 0u);
    EXPECT_EQ(ctrl.nand_stat, 0x80000000u);
}

TEST_F(ifc_test, little_endian_controller)
{
    ctrl.little_endian = true;
    // The map holds the raw bus value, so revision 2.0 is stored as 0x00000002 and the driver has
    // to swap it back. In the same way its enable bit 0x80000000 arrives as 0x00000080.
    m.regs[FSL_IFC_REV] = __builtin_bswap32(0x02000000);
    ifc_ctrl_setup(&ctrl);
    EXPECT_EQ(ctrl.banks, 8);
    EXPECT_EQ(m.read(FSL_IFC_CM_EVTER_EN), 0x00000080u);
}

TEST_F(ifc_test, chip_select_lookup)
{
    m.regs[FSL_IFC_REV] = 0x01000000;
    ifc_ctrl_setup(&ctrl);
    m.regs[FSL_IFC_CSPR(0)] = 0xff800000 | FSL_IFC_CSPR_V;
    m.regs[FSL_IFC_CSPR(1)] = 0xfc000000 | FSL_IFC_CSPR_MSEL_NAND; // matching base, not valid
    m.regs[FSL_IFC_CSPR(2)] = 0xfc000000 | FSL_IFC_CSPR_MSEL_NAND | FSL_IFC_CSPR_V;
    m.regs[FSL_IFC_CSPR(5)] = 0xfb000000 | FSL_IFC_CSPR_V; // beyond the four banks of 1.0
    // The low bits are dropped, so an address inside a bank compares equal to the bank's base.
    EXPECT_EQ(convert_ifc_address(0xfc00abcd), 0xfc000000u);
    // Bank 1 has the same base but lacks the valid bit, so the search must pass over it and answer
    // 2.
    EXPECT_EQ(fsl_ifc_find(0xfc001234), 2);
    // Bank 0 carries no NAND select bits and is still found: the lookup goes by base and valid
    // bit, not by memory type.
    EXPECT_EQ(fsl_ifc_find(0xff800000), 0);
    EXPECT_EQ(fsl_ifc_find(0xfb000000), -ENOENT);
    fsl_ifc_ctrl_dev = nullptr;
    EXPECT_EQ(fsl_ifc_find(0xfc001234), -ENODEV);
}

const char *const ifc_tree = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    ifc@ffe1e000 { compatible = "fsl,ifc"; reg = <0xffe1e000 0x20000>; little-endian; };
};
)";

// The node has a reg but no interrupts property, so probe gets as far as mapping and reading the
// version and then fails. The second device has no node at all and fails earlier, at the memory
// region.
TEST_F(ifc_test, probe_reads_the_version_and_needs_an_interrupt)
{
    oftest::loaded_tree tree(oftest::dtb_from_text("ifc", ifc_tree));
    // Swapped because the node carries the little-endian property.
    m.regs[FSL_IFC_REV] = __builtin_bswap32(0x02000000);
    fsl_ifc_ctrl_dev = nullptr;
    platform_device pdev{};
    device_initialize(&pdev.dev);
    pdev.dev.init_name = "ffe1e000.ifc";
    pdev.dev.of_node = of_find_node_by_path("/ifc@ffe1e000");
    seam_log_clear();
    EXPECT_EQ(ifc_ctrl_probe(&pdev), -ENODEV);
    EXPECT_TRUE(logged("Freescale Integrated Flash Controller"));
    EXPECT_TRUE(logged("IFC version 2.0, 8 banks"));
    EXPECT_TRUE(logged("failed to get irq resource for IFC"));
    EXPECT_EQ(fsl_ifc_ctrl_dev, nullptr);
    // After a failed probe the lookup must report no device and not use a half-built controller.
    EXPECT_EQ(fsl_ifc_find(0xfc000000), -ENODEV);
    (void)devres_release_every(&pdev.dev);

    platform_device bare{};
    device_initialize(&bare.dev);
    bare.dev.init_name = "bare";
    seam_log_clear();
    EXPECT_EQ(ifc_ctrl_probe(&bare), -ENODEV);
    EXPECT_TRUE(logged("failed to get memory region"));
    (void)devres_release_every(&bare.dev);
    fsl_ifc_ctrl_dev = &ctrl; // for the fixture's tear-down
}

} // namespace
