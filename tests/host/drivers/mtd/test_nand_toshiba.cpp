// Toshiba chips: the 24 nm SLC ID decoding, BENAND (ECC inside the chip)
// with its per-step status command and the status-byte fallback, and the
// per-model timings and pairing.
#include <gtest/gtest.h>
#include <vector>
#include "drivers/mtd/nand_maker_fixture.h"

namespace {

using nandtest::id_chip;
using nandtest::logged;
using nandtest::sim_chip;

TEST(nand_toshiba, decodes_24nm_slc_ids)
{
    struct {
        u8 b4, b5;
        u32 oob, strength;
        bool warns;
    } const cases[] = {
        {0x76, 0x16, 128, 8, false}, // 24 nm, no BENAND: 32 bytes per 512
        {0xf6, 0x16, 64, 8, false},  // BENAND keeps the generic OOB
        {0x76, 0x14, 64, 1, false},
        {0x76, 0x15, 64, 4, false},
        {0x76, 0x13, 64, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.b4 << " " << (int)c.b5);
        id_chip t({0x98, 0xda, 0x90, 0x15, c.b4, c.b5}, 6);
        seam_log_clear();
        t.detect();
        EXPECT_EQ(t.m().page_size, 2048u);
        EXPECT_EQ(t.m().oob_size, c.oob);
        EXPECT_EQ(t.mtd()->oobsize, c.oob);
        EXPECT_EQ(t.req().strength, c.strength);
        EXPECT_EQ(t.req().step_size, c.strength ? 512u : 0u);
        EXPECT_EQ(logged("Could not get ECC info"), c.warns);
    }
    // Five-byte IDs and MLC chips keep the generic decoding only.
    id_chip shortid({0x98, 0xda, 0x90, 0x15, 0x76}, 5);
    shortid.detect();
    EXPECT_EQ(shortid.req().strength, 0u);
    id_chip mlc({0x98, 0xda, 0x94, 0x15, 0x76, 0x16}, 6);
    mlc.detect();
    EXPECT_EQ(mlc.m().oob_size, 64u);
}

// A scanned BENAND chip: ID byte 4 bit 7, ECC on the chip.
struct benand : sim_chip {
    explicit benand(bool legacy = false) : sim_chip(nandsim::geometry{}, legacy)
    {
        const u8 id[8] = {0x98, 0xda, 0x90, 0x15, 0xf6, 0x16, 0x00, 0x00};
        memcpy(sim.g.id[0], id, 8);
        chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_CHIP;
        chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    }
};

TEST(nand_toshiba, benand_reads_report_per_step)
{
    benand b;
    ASSERT_EQ(b.scan(), 0);
    mtd_device *mtd = b.mtd();
    EXPECT_EQ(b.chip.ecc.step_size, 512);
    EXPECT_EQ(b.chip.ecc.strength, 8);
    EXPECT_EQ(b.chip.ecc.ecc_total, 0);
    EXPECT_EQ(mtd->oobavail, 62u); // all but the marker bytes
    EXPECT_TRUE(b.chip.chip_options & NAND_OPT_SUBPAGE_READ);
    EXPECT_EQ(b.chip.ecc.page_read_raw, nand_read_page_raw_unsupported);

    std::vector<u8> data(2048), back(2048);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13);
    size_t n;
    ASSERT_EQ(mtd_write(mtd, 5 * 2048, 2048, &n, data.data()), 0);
    // Written raw: the data is on the flash as given, the OOB untouched.
    EXPECT_EQ(memcmp(b.page(5), data.data(), 2048), 0);

    const u8 steps[4] = {0x01, 0x03, 0x00, 0x02};
    memcpy(b.sim.benand, steps, 4);
    const mtd_ecc_counters before = mtd->ecc_counters;
    EXPECT_EQ(mtd_read(mtd, 5 * 2048, 2048, &n, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits - before.corrected_bits, 6u);
    // The largest step reaches the threshold: the read says so.
    b.sim.benand[1] = 0x07;
    b.chip.cached_page = -1;
    EXPECT_EQ(mtd_read(mtd, 5 * 2048, 2048, &n, back.data()), -EUCLEAN);
    // 15 in a step: one failure, counted once, the others still add.
    b.sim.benand[1] = 0xff;
    b.chip.cached_page = -1;
    const mtd_ecc_counters mid = mtd->ecc_counters;
    EXPECT_EQ(mtd_read(mtd, 5 * 2048, 2048, &n, back.data()), -EBADMSG);
    EXPECT_EQ(mtd->ecc_counters.ecc_failures - mid.ecc_failures, 1u);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits - mid.corrected_bits, 3u);
}

TEST(nand_toshiba, benand_status_byte_without_operations)
{
    benand b(true);
    ASSERT_EQ(b.scan(), 0);
    mtd_device *mtd = b.mtd();
    std::vector<u8> back(2048);
    size_t n;
    const mtd_ecc_counters before = mtd->ecc_counters;
    ASSERT_EQ(mtd_read(mtd, 0, 2048, &n, back.data()), 0);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits, before.corrected_bits);
    // Bit 3: rewrite advised, reported as the threshold.
    b.sim.extra_status = 0x08;
    b.chip.cached_page = -1;
    EXPECT_EQ(mtd_read(mtd, 0, 2048, &n, back.data()), -EUCLEAN);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits - before.corrected_bits, mtd->bitflip_threshold);
    b.sim.extra_status = NAND_STATUS_FAIL;
    b.chip.cached_page = -1;
    EXPECT_EQ(mtd_read(mtd, 0, 2048, &n, back.data()), -EBADMSG);
    EXPECT_EQ(mtd->ecc_counters.ecc_failures - before.ecc_failures, 1u);
    b.sim.extra_status = 0;
}

TEST(nand_toshiba, model_timings_and_pairing)
{
    struct {
        const char *model;
        u32 mode;
    } const cases[] = {{"TC58TEG5DCLTA00", 5}, {"TC58NVG0S3E 1G 3.3V 8-bit", 2}, {"TH58NVG2S3HBAI4 4G 3.3V 8-bit", 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        id_chip t({0x98, 0xde, 0x94, 0x93, 0x76, 0x51}, 6);
        t.name(c.model);
        ASSERT_EQ(t.init(), 0);
        ASSERT_NE(t.chip.hooks.pick_interface, nullptr);
        nand_interface_setting conf{};
        ASSERT_EQ(t.chip.hooks.pick_interface(&t.chip, &conf), 0);
        // The replaced timings decide the mode of the last part.
        if (c.mode != 4) {
            EXPECT_EQ(conf.timing_mode, c.mode);
        } else {
            EXPECT_EQ(conf.sdr.tRHW_min, 30000u);
            EXPECT_EQ(conf.sdr.tBERS_max, 5000000000ull);
        }
    }
    // Only the whole name gets the pairing scheme and scrambling.
    id_chip near({0x98, 0xde, 0x94, 0x93, 0x76, 0x51}, 6);
    near.name("TC58TEG5DCLTA00X");
    ASSERT_EQ(near.init(), 0);
    EXPECT_EQ(near.mtd()->pairing_scheme, nullptr);
    EXPECT_EQ(near.chip.hooks.pick_interface, nullptr);

    id_chip t({0x98, 0xde, 0x94, 0x93, 0x76, 0x51}, 6);
    t.name("TC58TEG5DCLTA00");
    ASSERT_EQ(t.init(), 0);
    EXPECT_TRUE(t.chip.chip_options & NAND_OPT_NEED_SCRAMBLING);
    const mtd_pairing_scheme *ps = t.mtd()->pairing_scheme;
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->group_count, 2);
    t.mtd()->writesize = 2048;
    t.mtd()->erasesize = 16 * 2048;
    // Every page has one place, and the place leads back; pairs sit three
    // pages apart except at the ends.
    int seen[16] = {};
    mtd_pairing_position pos[16];
    for (int u = 0; u < 16; u++) {
        ASSERT_EQ(ps->unit_to_position(t.mtd(), u, &pos[u]), 0) << u;
        EXPECT_EQ(ps->position_to_unit(t.mtd(), &pos[u]), u) << u;
        seen[pos[u].pair * 2 + pos[u].group]++;
    }
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(seen[i], 1) << i;
    EXPECT_EQ(pos[2].pair, 0);
    EXPECT_EQ(pos[1].pair, pos[4].pair);
    EXPECT_EQ(pos[13].pair, 7);
    EXPECT_EQ(pos[15].pair, 7);
    EXPECT_EQ(pos[15].group, 1);
    EXPECT_EQ(ps->unit_to_position(t.mtd(), 16, &pos[0]), -EINVAL);
    const mtd_pairing_position beyond = {8, 0};
    EXPECT_EQ(ps->position_to_unit(t.mtd(), &beyond), -EINVAL);
}

} // namespace
