// Micron chips: on-die ECC probing (absent, switchable, mandatory) and its
// clash with other ECC engines, the 4- and 8-bit status decoding with the
// raw-compare count, read retry through the feature, and the ONFI revision
// fix.
#include <gtest/gtest.h>
#include <vector>
#include "drivers/mtd/nand_maker_fixture.h"

namespace {

using nandtest::logged;
using nandtest::sim_chip;

constexpr u32 ps = 2048;

// An ONFI Micron chip asking for `bits` of ECC, with features.
struct micron : sim_chip {
    explicit micron(u8 bits, u32 oob = 64, bool capable = true) : sim_chip(geo(oob))
    {
        onfi(1, bits);
        sim.g.id[0][6] = 0x00; // a five-byte ID, repeating
        sim.ondie_capable = capable;
        chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_CHIP;
        chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    }
    static nandsim::geometry geo(u32 oob)
    {
        nandsim::geometry g;
        g.oob_size = oob;
        g.features = true;
        return g;
    }
};

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed + i * 5);
    return v;
}

TEST(nand_micron, eight_bit_on_die_status)
{
    micron c(8, 128);
    ASSERT_EQ(c.scan(), 0) << seam_log();
    mtd_device *mtd = c.mtd();
    EXPECT_EQ(c.chip.ecc.strength, 8);
    EXPECT_EQ(c.chip.ecc.step_size, 512);
    EXPECT_EQ(c.chip.ecc.ecc_total, 64);
    EXPECT_EQ(c.chip.ecc.algorithm, NAND_ECC_ALGO_BCH);
    mtd_oob_region r;
    ASSERT_EQ(mtd_ooblayout_ecc(mtd, 0, &r), 0);
    EXPECT_EQ(r.offset, 64u);
    EXPECT_EQ(r.length, 64u);
    ASSERT_EQ(mtd_ooblayout_free(mtd, 0, &r), 0);
    EXPECT_EQ(r.offset, 2u);
    EXPECT_EQ(r.length, 62u);
    EXPECT_EQ(mtd_ooblayout_free(mtd, 1, &r), -ERANGE);

    std::vector<u8> data = pattern(ps, 1), back(ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd, 3 * ps, ps, &n, data.data()), 0);
    EXPECT_EQ(c.sim.feature_regs[0x90], 0); // switched off after the write
    // Flips the chip corrects itself never reach the data.
    c.sim.flip_page = 3;
    c.sim.flip_count = 1;
    c.sim.flip_bits[0] = 100;
    struct {
        u8 status;
        int ret;
        u32 corrected, failed;
    } const cases[] = {
        {0x00, 0, 0, 0}, {0x10, 0, 3, 0}, {0x08, -EUCLEAN, 6, 0}, {0x18, -EUCLEAN, 8, 0}, {0x01, -EBADMSG, 0, 1},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << (int)cs.status);
        c.sim.ondie_status = cs.status;
        c.chip.cached_page = -1;
        const mtd_ecc_counters before = mtd->ecc_counters;
        EXPECT_EQ(mtd_read(mtd, 3 * ps, ps, &n, back.data()), cs.ret);
        EXPECT_EQ(back, data);
        EXPECT_EQ(mtd->ecc_counters.corrected_bits - before.corrected_bits, cs.corrected);
        EXPECT_EQ(mtd->ecc_counters.ecc_failures - before.ecc_failures, cs.failed);
        EXPECT_EQ(c.sim.feature_regs[0x90], 0);
    }
}

TEST(nand_micron, four_bit_counts_against_the_raw_page)
{
    micron c(4);
    ASSERT_EQ(c.scan(), 0);
    mtd_device *mtd = c.mtd();
    mtd_oob_region r;
    ASSERT_EQ(mtd_ooblayout_ecc(mtd, 3, &r), 0);
    EXPECT_EQ(r.offset, 56u);
    EXPECT_EQ(r.length, 8u);
    ASSERT_EQ(mtd_ooblayout_free(mtd, 2, &r), 0);
    EXPECT_EQ(r.offset, 34u);
    EXPECT_EQ(r.length, 6u);
    EXPECT_EQ(mtd_ooblayout_ecc(mtd, 4, &r), -ERANGE);

    std::vector<u8> data = pattern(ps, 9), back(ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd, 6 * ps, ps, &n, data.data()), 0);
    c.sim.flip_page = 6;
    c.sim.flip_count = 3;
    c.sim.flip_bits[0] = 512 * 8 + 3;
    c.sim.flip_bits[1] = 512 * 8 + 40;
    c.sim.flip_bits[2] = 1536 * 8 + 1;
    // No rewrite advised: the raw page is not even read.
    c.sim.ondie_status = 0;
    int loads = c.sim.page_loads;
    EXPECT_EQ(mtd_read(mtd, 6 * ps, ps, &n, back.data()), 0);
    EXPECT_EQ(c.sim.page_loads - loads, 1);
    // Rewrite advised: two flips in step 1 and one in step 3.
    c.sim.ondie_status = 0x08;
    c.chip.cached_page = -1;
    mtd_ecc_counters before = mtd->ecc_counters;
    EXPECT_EQ(mtd_read(mtd, 6 * ps, ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits - before.corrected_bits, 3u);
    // More flips in a step than the code corrects cannot be a correction.
    c.sim.flip_count = 5;
    for (int i = 0; i < 5; i++)
        c.sim.flip_bits[i] = (u32)(i * 9);
    c.chip.cached_page = -1;
    EXPECT_EQ(mtd_read(mtd, 6 * ps, ps, &n, back.data()), -EINVAL);
    // Fail without rewrite: one failure.
    c.sim.ondie_status = NAND_STATUS_FAIL;
    c.chip.cached_page = -1;
    before = mtd->ecc_counters;
    EXPECT_EQ(mtd_read(mtd, 6 * ps, ps, &n, back.data()), -EBADMSG);
    EXPECT_EQ(mtd->ecc_counters.ecc_failures - before.ecc_failures, 1u);
    EXPECT_EQ(c.sim.feature_regs[0x90], 0);
}

TEST(nand_micron, on_die_support_and_engine_clashes)
{
    {
        // Mandatory on-die ECC cannot run under software ECC.
        micron c(8, 128);
        c.sim.ondie_mandatory = true;
        c.soft_ecc();
        seam_log_clear();
        EXPECT_EQ(c.scan(), -EINVAL);
        EXPECT_TRUE(logged("On-die ECC forcefully enabled, not supported"));
    }
    {
        micron c(8, 128, false);
        seam_log_clear();
        EXPECT_EQ(c.scan(), -EINVAL);
        EXPECT_TRUE(logged("On-die ECC selected but not supported"));
    }
    {
        // Mandatory with the chip's ECC: never switched, raw access refused.
        micron c(8, 128);
        c.sim.ondie_mandatory = true;
        ASSERT_EQ(c.scan(), 0);
        EXPECT_EQ(c.chip.ecc.page_read_raw, nand_read_page_raw_unsupported);
        EXPECT_EQ(c.chip.ecc.page_write_raw, nand_write_page_raw_unsupported);
        const int sets = c.sim.set_feature_calls;
        std::vector<u8> data = pattern(ps, 2), back(ps);
        size_t n;
        ASSERT_EQ(mtd_write(c.mtd(), 0, ps, &n, data.data()), 0);
        ASSERT_EQ(mtd_read(c.mtd(), 0, ps, &n, back.data()), 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(c.sim.set_feature_calls, sets);
    }
    {
        // Switchable on-die ECC left alone under software ECC.
        micron c(8, 128);
        c.soft_ecc();
        ASSERT_EQ(c.scan(), 0);
        EXPECT_EQ(c.chip.ecc.page_read, nand_read_page_soft_ecc);
    }
    {
        // Without the on-die code in ID byte 4 the chip has none.
        micron c(4);
        c.sim.g.id[0][4] = 0x04;
        seam_log_clear();
        EXPECT_EQ(c.scan(), -EINVAL);
        EXPECT_TRUE(logged("On-die ECC selected but not supported"));
    }
}

TEST(nand_micron, read_retry_and_markers)
{
    nandsim::geometry g;
    g.features = true;
    g.retry_modes = 4;
    sim_chip c(g);
    c.onfi();
    c.soft_ecc();
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    ASSERT_EQ(c.scan(), 0);
    EXPECT_EQ(c.chip.retry_mode_count, 4);
    ASSERT_NE(c.chip.hooks.select_retry_mode, nullptr);
    nand_select_target(&c.chip, 0);
    ASSERT_EQ(c.chip.hooks.select_retry_mode(&c.chip, 3), 0);
    nand_deselect_target(&c.chip);
    EXPECT_EQ(c.sim.retry_mode, 3);
    EXPECT_TRUE(c.chip.chip_options & NAND_OPT_MARK_FIRST);
    EXPECT_TRUE(c.chip.chip_options & NAND_OPT_MARK_SECOND);
}

TEST(nand_micron, empty_onfi_revision_is_one_point_zero)
{
    for (u8 maker : {0x2c, 0xc8}) {
        SCOPED_TRACE(maker);
        sim_chip c(nandsim::geometry{});
        c.sim.g.id[0][0] = maker;
        c.sim.g.id[0][1] = 0;
        u8 pages[3 * 256];
        nandsim::make_onfi_page(c.sim, pages, 1, 1);
        pages[4] = pages[5] = 0;
        nandsim::seal_onfi(pages);
        memcpy(pages + 256, pages, 256);
        memcpy(pages + 512, pages, 256);
        c.sim.onfi = true;
        c.set_param(pages, sizeof(pages));
        c.soft_ecc();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        if (maker == 0x2c) {
            ASSERT_EQ(c.scan(), 0);
            ASSERT_NE(c.chip.onfi_params, nullptr);
            EXPECT_EQ(c.chip.onfi_params->version, 10);
        } else {
            EXPECT_NE(c.scan(), 0); // no revision, no ONFI, no table row
        }
    }
}

} // namespace
