// NAND on the flash controller, over the register model and the simulated
// chip: probe and ECC set-up from the chip-select options, the slot a page
// uses, spare reads, the controller's ECC status and the erased-page
// check, status bytes, failed sequences, SRAM initialisation per version
// and the first boot's bad-block tables.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "of/of_test_util.h"
#include "mtd/mtd_fixture.h"
#include "drivers/mtd/ifc_model.h"
#include "drivers/mtd/nand_fixture.h"
#include <morvu/platform_device.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>
#include <morvu/rcupdate.h>

// Runs the NAND driver against a register model with one or two simulated chips behind it, so that
// data, register traffic and log lines can all be checked. A test calls start() to build chip,
// registers, device tree and platform device, may then alter the model, and calls probe(). From
// there it works through MTD calls or the chip's legacy hooks and looks at the flash arrays, the
// model's counters and the log. The driver reaches the model through globals such as seam_mmio and
// fsl_ifc_ctrl_dev, so start() has to come first and TearDown() takes the pointers back.
extern long (*seam_net_sleep)(long timeout);

namespace {

using nandtest::logged;

// Each reg base has to equal the base that a test puts in a CSPR register, since probe finds its
// bank by that address. The second node is used by the two-bank test alone.
const char *const tree_text = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    nand@fc000000 { compatible = "fsl,ifc-nand"; reg = <0xfc000000 0x10000>; };
    nand@fd000000 { compatible = "fsl,ifc-nand"; reg = <0xfd000000 0x10000>; };
};
)";

constexpr int bank = 1;
constexpr u32 ps = 2048;
constexpr u32 ecc_4bit_2k = FSL_IFC_CSOR_NAND_ECC_DEC_EN | FSL_IFC_CSOR_NAND_PGS_2K;

// Stands in for the sleep in a timed wait. Returning 0 means no time is left, so a wait for an
// event that never comes ends at once instead of running its full timeout.
long no_sleep(long) { return 0; }

// Owns everything the driver points at during a test. The simulated chip keeps raw pointers into
// mem, counts and param, so these vectors must not be resized once start() has handed them over.
struct ifc_nand : testing::Test {
    ifctest::model m;
    nandsim::model sim;
    std::vector<u8> mem, counts, param;
    ifc_ctrl ctrl{};
    device ctrl_dev{};
    platform_device *pdev = nullptr;
    seam_mmio_model *saved = nullptr;
    std::unique_ptr<oftest::loaded_tree> tree;
    // Set by probe() and read by TearDown(), which calls the driver's remove only after a
    // successful probe. A test that removes the device itself has to clear it.
    bool probed = false;

    // The defaults give version 1.0.0 with ECC decoding on 2 KiB pages. The function returns void
    // because the ASSERT macros need that; a failed one leaves start() only, not the test that
    // called it.
    void start(u32 rev = FSL_IFC_VERSION_1_0_0, u32 csor = ecc_4bit_2k)
    {
        mtdtest::ready();
        nandsim::geometry g;
        g.blocks = 64;
        sim.init(g);
        // Filled with 0xff, the erased state of flash, so a page that no test has written reads as
        // blank.
        mem.assign((size_t)sim.pages() * sim.stride(), 0xff);
        counts.assign(sim.pages(), 0);
        sim.mem[0] = mem.data();
        sim.prog_count[0] = counts.data();
        // Identified by an ONFI page of the model's geometry.
        sim.g.id[0][1] = 0;
        // Three copies of one 256-byte parameter page, 768 bytes in all.
        u8 pages[768];
        nandsim::make_onfi_page(sim, pages, 1, 1);
        memcpy(pages + 256, pages, 256);
        memcpy(pages + 512, pages, 256);
        param.assign(pages, pages + sizeof(pages));
        sim.param = param.data();
        sim.param_len = sizeof(pages);
        sim.onfi = true;

        m.rev = rev;
        m.chip = &sim;
        m.ctrl = &ctrl;
        ifctest::active = &m;
        saved = seam_mmio;
        // The model is made active before its access hooks are installed, and both come before
        // ifc_ctrl_setup(), so that register accesses from there on land in the model. The
        // previous hooks are kept for TearDown().
        seam_mmio = &ifctest::mmio;
        m.regs[FSL_IFC_CSPR(bank)] = (u32)ifctest::window_base | FSL_IFC_CSPR_MSEL_NAND | FSL_IFC_CSPR_V;
        m.regs[FSL_IFC_CSOR(bank)] = csor;
        m.regs[FSL_IFC_CSOR_EXT(bank)] = 0x100;
        device_initialize(&ctrl_dev);
        ctrl_dev.init_name = "ffe1e000.ifc";
        ctrl.dev = &ctrl_dev;
        ctrl.gregs = ioremap(ifctest::regs_base, ifctest::regs_size);
        init_waitqueue_head(&ctrl.nand_wait);
        ifc_ctrl_setup(&ctrl);
        fsl_ifc_ctrl_dev = &ctrl;

        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("ifc_nand", tree_text));
        // Registered, so the MTD device has a parent in sysfs.
        pdev = platform_device_alloc("fc000000.nand", PLATFORM_DEVID_NONE);
        ASSERT_NE(pdev, nullptr);
        pdev->dev.of_node = of_find_node_by_path("/nand@fc000000");
        ASSERT_EQ(platform_device_add(pdev), 0);
        // Drops the messages of the set-up, so a later logged() check can match only what the
        // driver printed afterwards.
        seam_log_clear();
    }
    int probe()
    {
        const int r = fsl_ifc_nand_probe(pdev);
        probed = r == 0;
        return r;
    }
    void TearDown() override
    {
        // The order matters: the driver is removed first, then the device's managed resources go,
        // then the device, and the register mapping and hooks only after that, since removal may
        // still touch registers. The tree is freed after the device has let go of its node.
        if (probed) {
            EXPECT_EQ(ifc_nand_remove(pdev), 0);
        }
        if (pdev) {
            (void)devres_release_every(&pdev->dev);
            pdev->dev.of_node = nullptr;
            platform_device_unregister(pdev);
        }
        seam_net_sleep = nullptr;
        fsl_ifc_ctrl_dev = nullptr;
        if (ctrl.gregs)
            iounmap(ctrl.gregs);
        seam_mmio = saved;
        tree.reset();
        rcu_barrier(); // the removed devices' last pieces go after a grace period
    }
    // The driver's chip record starts with the raw NAND chip.
    raw_nand_chip *nand() { return static_cast<raw_nand_chip *>(platform_get_drvdata(pdev)); }
    mtd_device *mtd() { return nand_to_mtd(nand()); }
};

// Byte i is seed + 3 * i modulo 256, so seed 7 gives 7, 10, 13 and so on. Two different seeds
// differ at every position, which makes data that ended up in the wrong chip or page show up.
std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed + i * 3);
    return v;
}

TEST_F(ifc_nand, probe_ecc_layout_and_first_boot_tables)
{
    start();
    ASSERT_EQ(probe(), 0) << seam_log();
    EXPECT_TRUE(logged("IFC NAND device at 0xfc000000, bank 1"));
    raw_nand_chip *chip = nand();
    EXPECT_EQ(chip->ecc.engine_kind, NAND_ECC_ENGINE_TYPE_HOST);
    EXPECT_EQ(chip->ecc.step_size, 512);
    EXPECT_EQ(chip->ecc.step_ecc_bytes, 8);
    EXPECT_EQ(chip->ecc.strength, 4);
    mtd_oob_region r;
    // Four 512-byte steps of 8 ECC bytes make 32 bytes, at 8 to 39 of the 64-byte spare area. That
    // leaves 2 to 7 and 40 to 63 free; bytes 0 and 1 are in neither list.
    ASSERT_EQ(mtd_ooblayout_ecc(mtd(), 0, &r), 0);
    EXPECT_EQ(r.offset, 8u);
    EXPECT_EQ(r.length, 32u);
    ASSERT_EQ(mtd_ooblayout_free(mtd(), 0, &r), 0);
    EXPECT_EQ(r.offset, 2u);
    EXPECT_EQ(r.length, 6u);
    ASSERT_EQ(mtd_ooblayout_free(mtd(), 1, &r), 0);
    EXPECT_EQ(r.offset, 40u);
    EXPECT_EQ(r.length, 24u);
    EXPECT_EQ(mtd_ooblayout_free(mtd(), 2, &r), -ERANGE);
    EXPECT_STREQ(mtd()->name, "fc000000.flash");
    EXPECT_EQ(m.bad_starts, 0);
    EXPECT_EQ(m.r(FSL_IFC_NAND_EVTER_EN), 0x8C000000u);
    // First boot: both tables written in the last blocks, pattern at OOB 2,
    // version at OOB 6.
    const u8 *main_oob = sim.page_at(0, 63 * 64) + ps;
    // With 64 pages to a block, 63 * 64 = 4032 is the first page of the last block, and the mirror
    // table starts one block below it.
    const u8 *mirror_oob = sim.page_at(0, 62 * 64) + ps;
    EXPECT_EQ(memcmp(main_oob + 2, "Bbt0", 4), 0);
    EXPECT_EQ(memcmp(mirror_oob + 2, "1tbB", 4), 0);
    EXPECT_EQ(main_oob[6], 1);
}

TEST_F(ifc_nand, page_slots_spare_reads_and_ecc_status)
{
    start();
    ASSERT_EQ(probe(), 0) << seam_log();
    raw_nand_chip *chip = nand();
    std::vector<u8> data = pattern(ps, 7), back(ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd(), 6 * ps, ps, &n, data.data()), 0);
    // Taken after the write, so the differences below count the read alone.
    const int starts = m.starts, reads = m.reads, writes = m.writes;
    // Forgets any page the NAND core still holds, so the next read has to go to the controller.
    // The later reads of page 6 need this too, or the changed ECC values might never be seen.
    chip->cached_page = -1;
    ASSERT_EQ(mtd_read(mtd(), 6 * ps, ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);
    // Page 6 uses slot 6 AND 3 = 2; one sequence, few register reads.
    EXPECT_EQ(m.last_sram_at, 2u * 4096);
    EXPECT_EQ(m.starts - starts, 1);
    EXPECT_LE(m.reads - reads, 14);
    // The figures tools/bench.py reports.
    printf("ifc: %d FIR starts per READ0, %d register accesses per page read\n", m.starts - starts,
           m.reads - reads + m.writes - writes);

    // Spare read at column 10.
    chip->legacy.command_fn(chip, NAND_CMD_READOOB, 10, 6);
    // The count runs from the column to the end of the spare area: 64 - 10 = 54 bytes. In the
    // buffer the spare bytes follow the 2048 data bytes of the slot, hence ps + 10.
    EXPECT_EQ(m.last_fbcr, 54u);
    EXPECT_EQ(m.last_sram_at, 2u * 4096 + ps + 10);

    // Corrected sectors add up; the largest is the page's figure.
    m.ecc_values[1] = 1;
    m.ecc_values[3] = 2;
    chip->cached_page = -1;
    mtd_ecc_counters before = mtd()->ecc_counters;
    EXPECT_EQ(mtd_read(mtd(), 6 * ps, ps, &n, back.data()), 0);
    // The counter grows by the sum over the sectors, 1 + 2 = 3.
    EXPECT_EQ(mtd()->ecc_counters.corrected_bits - before.corrected_bits, 3u);
    // 15: uncorrectable unless the page is erased.
    m.ecc_values[1] = 15;
    m.ecc_values[3] = 0;
    chip->cached_page = -1;
    before = mtd()->ecc_counters;
    EXPECT_EQ(mtd_read(mtd(), 6 * ps, ps, &n, back.data()), -EBADMSG);
    EXPECT_GE(mtd()->ecc_counters.ecc_failures - before.ecc_failures, 1u);
    before = mtd()->ecc_counters;
    // Page 9 was never written, so the same value of 15 is forgiven here: the read succeeds,
    // neither counter moves and the buffer comes back as 0xff. Page 6 holds data and fails with
    // the same setting.
    EXPECT_EQ(mtd_read(mtd(), 9 * ps, ps, &n, back.data()), 0);
    EXPECT_EQ(mtd()->ecc_counters.ecc_failures, before.ecc_failures);
    EXPECT_EQ(mtd()->ecc_counters.corrected_bits, before.corrected_bits);
    EXPECT_EQ(back, std::vector<u8>(ps, 0xff));
    m.ecc_values[1] = 0;
}

TEST_F(ifc_nand, status_bytes_unsupported_commands_and_failed_sequences)
{
    start();
    ASSERT_EQ(probe(), 0) << seam_log();
    raw_nand_chip *chip = nand();
    sim.write_protected = true; // the chip clears its bit 7
    chip->legacy.command_fn(chip, NAND_CMD_STATUS, -1, -1);
    // The bit reads as set although the chip has cleared it, so the driver puts it into the status
    // byte itself.
    EXPECT_TRUE(chip->legacy.byte_in(chip) & NAND_STATUS_WP);
    sim.write_protected = false;

    const int starts = m.starts;
    seam_log_clear();
    chip->legacy.command_fn(chip, 0x31, -1, -1);
    EXPECT_TRUE(logged("fsl_ifc_cmdfunc: error, unsupported command 0x31."));
    // The command is turned down before any sequence is started.
    EXPECT_EQ(m.starts, starts);

    // Reading past what the command delivered is cut and reported.
    chip->legacy.command_fn(chip, NAND_CMD_READID, 0, -1);
    u8 id[10];
    // Zeroed so that the bytes past the 8 delivered can be seen to stay untouched; id[9] is still
    // 0 after the short copy.
    memset(id, 0, sizeof(id));
    seam_log_clear();
    chip->legacy.buf_in(chip, id, 10);
    EXPECT_TRUE(logged("beyond end of buffer (10 requested, 8 available)"));
    EXPECT_EQ(id[0], 0x2c);
    EXPECT_EQ(id[9], 0);

    // A write-protect event or a missing completion fails the program.
    std::vector<u8> data = pattern(ps, 1);
    size_t n;
    m.extra_events = FSL_IFC_NAND_EVTER_STAT_WPER;
    seam_log_clear();
    // Each program in this test takes a page of its own, 3, 4 and then 5, because flash should not
    // be programmed again without an erase. The last one succeeds, which shows that neither
    // failure leaves the driver stuck.
    EXPECT_EQ(mtd_write(mtd(), 3 * ps, ps, &n, data.data()), -EIO);
    EXPECT_TRUE(logged("NAND Flash Write Protect Error"));
    m.extra_events = 0;
    m.never_complete = true;
    seam_net_sleep = no_sleep;
    seam_log_clear();
    EXPECT_EQ(mtd_write(mtd(), 4 * ps, ps, &n, data.data()), -EIO);
    EXPECT_TRUE(logged("Controller is not responding"));
    m.never_complete = false;
    seam_net_sleep = nullptr;
    EXPECT_EQ(mtd_write(mtd(), 5 * ps, ps, &n, data.data()), 0);
}

TEST_F(ifc_nand, sram_initialisation_per_version)
{
    {
        start(FSL_IFC_VERSION_1_1_0);
        ASSERT_EQ(probe(), 0) << seam_log();
        ASSERT_FALSE(m.fcr_log.empty());
        // Entry 0 is the first command word written after start(), so it belongs to the SRAM
        // initialisation and not to the chip detection that follows.
        EXPECT_EQ(m.fcr_log[0], 0x90000000u);
        // Both option registers must hold the values from start() again once probe is done,
        // whatever the initialisation put there meanwhile.
        EXPECT_EQ(m.get(FSL_IFC_CSOR(bank)), ecc_4bit_2k);
        EXPECT_EQ(m.get(FSL_IFC_CSOR_EXT(bank)), 0x100u);
    }
}

TEST_F(ifc_nand, version_two_doubles_the_slots)
{
    start(FSL_IFC_VERSION_2_0_0);
    // Has to be set before probe(), which is where the driver waits for the initialisation bit to
    // clear.
    m.sram_init_polls = 3;
    ASSERT_EQ(probe(), 0) << seam_log();
    EXPECT_FALSE(m.r(FSL_IFC_NAND_NCFGR) & FSL_IFC_NAND_NCFGR_SRAM_INIT_EN);
    std::vector<u8> data = pattern(ps, 4), back(ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd(), 6 * ps, ps, &n, data.data()), 0);
    nand()->cached_page = -1;
    ASSERT_EQ(mtd_read(mtd(), 6 * ps, ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);
    // With eight slots page 6 uses 6 AND 7 = 6, where version 1.0.0 puts the same page in slot 2.
    EXPECT_EQ(m.last_sram_at, 6u * 4096);
}

TEST_F(ifc_nand, probe_refusals)
{
    start();
    fsl_ifc_ctrl_dev = nullptr;
    EXPECT_EQ(probe(), -ENODEV);
    fsl_ifc_ctrl_dev = &ctrl;
    // Base address and valid bit stay as they were, so the memory type alone makes the bank fail
    // to match.
    m.regs[FSL_IFC_CSPR(bank)] &= ~FSL_IFC_CSPR_MSEL; // a NOR bank at that address
    seam_log_clear();
    EXPECT_EQ(probe(), -ENODEV);
    EXPECT_TRUE(logged("address did not match any chip selects"));
}

TEST_F(ifc_nand, two_banks_share_one_host)
{
    start();
    // A second chip of the same kind on bank 3.
    nandsim::model sim2;
    // Copies the geometry after start() has zeroed the ID byte, so this chip too is identified by
    // its ONFI page.
    sim2.init(sim.g);
    std::vector<u8> mem2((size_t)sim2.pages() * sim2.stride(), 0xff), counts2(sim2.pages(), 0);
    sim2.mem[0] = mem2.data();
    sim2.prog_count[0] = counts2.data();
    sim2.param = param.data();
    sim2.param_len = sim.param_len;
    sim2.onfi = true;
    m.chip2 = &sim2;
    m.regs[FSL_IFC_CSPR(3)] = (u32)ifctest::window2_base | FSL_IFC_CSPR_MSEL_NAND | FSL_IFC_CSPR_V;
    m.regs[FSL_IFC_CSOR(3)] = ecc_4bit_2k;
    ASSERT_EQ(probe(), 0) << seam_log();
    platform_device *second = platform_device_alloc("fd000000.nand", PLATFORM_DEVID_NONE);
    ASSERT_NE(second, nullptr);
    second->dev.of_node = of_find_node_by_path("/nand@fd000000");
    ASSERT_EQ(platform_device_add(second), 0);
    seam_log_clear();
    ASSERT_EQ(fsl_ifc_nand_probe(second), 0) << seam_log();
    EXPECT_TRUE(logged("IFC NAND device at 0xfd000000, bank 3"));
    ifc_nand_host *shared = ctrl.nand;
    ASSERT_NE(shared, nullptr);
    raw_nand_chip *two = static_cast<raw_nand_chip *>(platform_get_drvdata(second));
    EXPECT_EQ(two->controller, nand()->controller);
    // Each chip's data lands in its own flash.
    std::vector<u8> a = pattern(ps, 1), b = pattern(ps, 2), back(ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd(), 2 * ps, ps, &n, a.data()), 0);
    ASSERT_EQ(mtd_write(nand_to_mtd(two), 2 * ps, ps, &n, b.data()), 0);
    // Both writes went to page 2, so a mix-up of the banks would show as the other chip's pattern.
    EXPECT_EQ(memcmp(sim.page_at(0, 2), a.data(), ps), 0);
    EXPECT_EQ(memcmp(sim2.page_at(0, 2), b.data(), ps), 0);
    // The host record outlives the first removal, not the second.
    EXPECT_EQ(ifc_nand_remove(pdev), 0);
    // Keeps TearDown() from removing the first device a second time.
    probed = false;
    EXPECT_EQ(ctrl.nand, shared);
    // The second device has to be gone before the test returns: TearDown() knows only pdev, and
    // sim2 and its arrays are locals of this test.
    EXPECT_EQ(ifc_nand_remove(second), 0);
    EXPECT_EQ(ctrl.nand, nullptr);
    (void)devres_release_every(&second->dev);
    second->dev.of_node = nullptr;
    platform_device_unregister(second);
    EXPECT_EQ(m.bad_starts, 0);
}

} // namespace
