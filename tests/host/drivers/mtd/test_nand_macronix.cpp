// Macronix chips: the OTP randomizer (already on, switched on, failing),
// read retry, block protection only when the chip reports all blocks
// locked, the timing-mode feature of the listed parts, and deep power-down.
#include <gtest/gtest.h>
#include <vector>
#include "drivers/mtd/nand_maker_fixture.h"
#include <morvu/of.h>

namespace {

using nandtest::logged;
using nandtest::sim_chip;

// An ONFI Macronix chip of the given model and reliability byte.
struct mxic : sim_chip {
    // These live in the fixture because the device node and its property list point straight at
    // them, so they must last as long as the chip may look at them.
    of_property randomizer{}, ecc_mode{};
    of_node node{};
    char soft[5] = "soft";

    // Builds the identity in an ONFI parameter page. The name fields are padded with spaces to
    // their fixed widths, 12 bytes for the maker and 20 for the model. The page is sealed after
    // the last edit and copied after that, so all three copies agree.
    mxic(const char *model, u8 reliability, bool with_node = false) : sim_chip(geo())
    {
        sim.g.id[0][0] = 0xc2;
        sim.g.id[0][1] = 0x00;
        u8 pages[3 * 256];
        nandsim::make_onfi_page(sim, pages, 1, 1);
        memcpy(pages + 32, "MACRONIX    ", 12);
        memset(pages + 44, ' ', 20);
        memcpy(pages + 44, model, strlen(model));
        // Second byte of the vendor area. In these tests 0x01 brings the read-retry modes and 0x02
        // lets the randomizer be switched on.
        pages[166 + 1] = reliability;
        nandsim::seal_onfi(pages);
        memcpy(pages + 256, pages, 256);
        memcpy(pages + 512, pages, 256);
        sim.onfi = true;
        set_param(pages, sizeof(pages));
        soft_ecc();
        chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        if (with_node) {
            randomizer.name = "mxic,enable-randomizer-otp";
            ecc_mode.name = "nand-ecc-mode";
            ecc_mode.value = soft;
            // Counts the terminating NUL: four letters and one.
            ecc_mode.length = 5;
            randomizer.next = &ecc_mode;
            node.properties = &randomizer;
            node.name = "flash";
            node.full_name = "flash@0";
            mtd()->dev.of_node = &node;
            // Comes only with the node, so a chip built without it lacks both the property and
            // this option.
            chip.chip_options |= NAND_OPT_NO_SUBPAGE_WRITE;
        }
    }
    ~mxic()
    {
        // Cleanup happens here because members of this struct are destroyed before the base
        // destructor runs. Left to the base, it would work on a chip whose node and properties are
        // already gone.
        if (scanned)
            nand_cleanup(&chip);
        scanned = false;
        mtd()->dev.of_node = nullptr;
    }
    // Static, since it is called for the base initialiser, before any member exists.
    static nandsim::geometry geo()
    {
        nandsim::geometry g;
        g.features = true;
        return g;
    }
};

TEST(nand_macronix, randomizer_in_otp)
{
    {
        // Already randomizing: reported, nothing written.
        mxic c("MX30LF2G28AD", 0x02, true);
        // Both enable bits are set before the scan, the same value the switched-on chip ends with
        // below.
        c.sim.feature_regs[0xB0] = 0x06;
        seam_log_clear();
        ASSERT_EQ(c.scan(), 0);
        EXPECT_TRUE(logged("Macronix NAND randomizer enabled"));
        EXPECT_EQ(c.sim.program_ops, 0);
        EXPECT_NE(c.sim.last_set_feature_addr, 0xB0);
        EXPECT_TRUE(nand_feature_bit(c.chip.set_feature_map, 0xB0));
    }
    {
        // Off: program enable, one byte programmed, the enable bits kept.
        mxic c("MX30LF2G28AD", 0x02, true);
        seam_log_clear();
        ASSERT_EQ(c.scan(), 0);
        EXPECT_TRUE(logged("Macronix NAND randomizer enabled"));
        EXPECT_EQ(c.sim.program_ops, 1);
        EXPECT_EQ(c.page(0)[0], 0x00);
        // The byte after the programmed one is still erased, so the program carried a single data
        // byte.
        EXPECT_EQ(c.page(0)[1], 0xff);
        EXPECT_EQ(c.sim.feature_regs[0xB0], 0x06);
    }
    {
        // The program fails: the feature is forgotten.
        mxic c("MX30LF2G28AD", 0x02, true);
        // Protection makes the program fail, yet the scan still succeeds: a missing randomizer
        // does not cost the chip. Both feature bits go, for reading as well as writing.
        c.sim.write_protected = true;
        seam_log_clear();
        ASSERT_EQ(c.scan(), 0);
        EXPECT_TRUE(logged("Macronix NAND randomizer failed"));
        EXPECT_FALSE(nand_feature_bit(c.chip.set_feature_map, 0xB0));
        EXPECT_FALSE(nand_feature_bit(c.chip.get_feature_map, 0xB0));
    }
    {
        // Without the property, or without the chip's randomizer bit: untouched.
        mxic a("MX30LF2G28AD", 0x02), b("MX30LF2G28AD", 0x01, true);
        seam_log_clear();
        ASSERT_EQ(a.scan(), 0);
        ASSERT_EQ(b.scan(), 0);
        EXPECT_FALSE(logged("randomizer"));
        EXPECT_EQ(a.sim.program_ops + b.sim.program_ops, 0);
    }
}

TEST(nand_macronix, read_retry_and_timing_feature)
{
    mxic c("MX30LF1G18AC", 0x01);
    ASSERT_EQ(c.scan(), 0);
    EXPECT_EQ(c.chip.retry_mode_count, 6);
    // The hook is called directly here, so the test selects the target around it. Mode 5 is the
    // highest of the six, which count from 0.
    nand_select_target(&c.chip, 0);
    ASSERT_EQ(c.chip.hooks.select_retry_mode(&c.chip, 5), 0);
    nand_deselect_target(&c.chip);
    EXPECT_EQ(c.sim.retry_mode, 5);
    EXPECT_FALSE(nand_feature_bit(c.chip.set_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE));
    EXPECT_FALSE(nand_feature_bit(c.chip.get_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE));
    EXPECT_TRUE(c.chip.chip_options & NAND_OPT_MARK_SECOND);

    mxic other("MX30LF1G18AD", 0x00);
    ASSERT_EQ(other.scan(), 0);
    EXPECT_EQ(other.chip.retry_mode_count, 0);
    // One letter of the model name separates this part from the listed one, and it keeps the
    // timing feature.
    EXPECT_TRUE(nand_feature_bit(other.chip.set_feature_map, ONFI_FEATURE_ADDR_TIMING_MODE));
    // Without the feature marked the retry hook refuses.
    nand_maker_clear_feature(c.chip.set_feature_map, 0x89);
    EXPECT_EQ(c.chip.hooks.select_retry_mode(&c.chip, 1), -EOPNOTSUPP);
}

TEST(nand_macronix, block_protection_only_when_all_locked)
{
    // 0x38 is all locked, 0x00 none and 0x30 a partial lock, which must count as not locked. Each
    // value gets a fresh chip, with the register set before the scan reads it.
    for (u8 value : {0x38, 0x00, 0x30}) {
        SCOPED_TRACE(value);
        mxic c("MX30LF2G18AC", 0x00);
        c.sim.feature_regs[0xA0] = value;
        ASSERT_EQ(c.scan(), 0);
        if (value != 0x38) {
            EXPECT_EQ(c.chip.hooks.lock_range, nullptr);
            EXPECT_FALSE(nand_feature_bit(c.chip.get_feature_map, 0xA0));
            continue;
        }
        ASSERT_NE(c.chip.hooks.unlock_range, nullptr);
        // Whole chip, whatever the range.
        EXPECT_EQ(mtd_unlock(c.mtd(), 0, 128 * 1024), 0);
        EXPECT_EQ(c.sim.feature_regs[0xA0], 0x00);
        EXPECT_EQ(mtd_lock(c.mtd(), 128 * 1024, 128 * 1024), 0);
        EXPECT_EQ(c.sim.feature_regs[0xA0], 0x38);
    }
    // A chip without features cannot tell: an error, no hooks.
    mxic c("MX30LF2G18AC", 0x00);
    c.sim.g.features = false;
    u8 pages[3 * 256];
    memcpy(pages, c.param.data(), sizeof(pages));
    // The word at byte 8 holds ONFI's optional commands, Get and Set Features among them. Clearing
    // it changes the checksum, so each copy is sealed again.
    for (int i = 0; i < 3; i++) {
        nandsim::put16(pages + 256 * i + 8, 0);
        nandsim::seal_onfi(pages + 256 * i);
    }
    c.set_param(pages, sizeof(pages));
    seam_log_clear();
    ASSERT_EQ(c.scan(), 0);
    EXPECT_TRUE(logged("Block protection check failed"));
    EXPECT_EQ(c.chip.hooks.lock_range, nullptr);
}

TEST(nand_macronix, deep_power_down_models)
{
    mxic c("MX30UF2G28AD", 0x00);
    ASSERT_EQ(c.scan(), 0);
    ASSERT_NE(c.chip.hooks.suspend_hook, nullptr);
    EXPECT_NE(c.chip.hooks.resume_hook, nullptr);
    // Emptied so that the log holds nothing but what the suspend hook sends: one command, with no
    // target left selected.
    c.sim.cmd_log_len = 0;
    EXPECT_EQ(c.chip.hooks.suspend_hook(&c.chip), 0);
    ASSERT_EQ(c.sim.cmd_log_len, 1);
    EXPECT_EQ(c.sim.cmd_log[0], 0xB9);
    EXPECT_EQ(c.chip.selected_target, -1);
    mxic plain("MX30UF2G18AC", 0x00);
    ASSERT_EQ(plain.scan(), 0);
    EXPECT_EQ(plain.chip.hooks.suspend_hook, nullptr);
}

} // namespace
