// UBI over the raw NAND core and its simulated chip (software Hamming
// ECC): an erased chip attaches, data written reads back, a real
// corrected bit flip moves the LEB away, a failed erase is retried, a PEB
// marked bad is bad for the chip and the next attach, and a PEB that failed a write
// passes its torture test and comes back.
#include <gtest/gtest.h>
#include "drivers/mtd/nand_fixture.h"
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

struct ubi_on_nand : ::testing::Test {
    nandtest::sim_chip c{[] {
        nandsim::geometry g;
        g.blocks = 32;
        return g;
    }()};
    ubi_device *ubi = nullptr;
    ubi_volume *vol = nullptr;

    void SetUp() override
    {
        c.onfi();
        c.soft_ecc();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        ASSERT_EQ(c.scan(), 0);
        seam_log_clear();
        ubi = new_device(c.mtd());
        ubi->debug_knobs.chk_gen = ubi->debug_knobs.chk_io = 1;
        ASSERT_EQ(ubi_attach_scan(ubi), 0) << seam_log();
        EXPECT_TRUE(log_has("empty MTD device detected"));
        ASSERT_EQ(run_works(ubi), 0);
        // A volume the way volume creation would add it.
        ubi_volume_table_record r = image::record(8, "data");
        ASSERT_EQ(ubi_change_vtbl_record(ubi, 0, &r), 0);
        vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
        vol->ubi_dev = ubi;
        vol->vol_id = 0;
        vol->reserved_pebs = 8;
        vol->vol_type = UBI_VOL_DYNAMIC;
        vol->alignment = 1;
        vol->usable_leb_size = ubi->leb_bytes;
        vol->eba_tbl = ubi_eba_table_create(vol, 8);
        ubi->volume_slots[0] = vol;
        ubi->volume_count++;
        seam_log_clear();
    }
    void TearDown() override { free_device(ubi); }

    static ubi_device *attach_on(mtd_device *mtd)
    {
        ubi_device *u = new_device(mtd);
        u->debug_knobs.chk_gen = u->debug_knobs.chk_io = 1;
        if (ubi_attach_scan(u)) {
            kvfree(u->peb_buffer);
            kfree(u);
            return nullptr;
        }
        return u;
    }

    int pnum(int lnum) const { return vol->eba_tbl->entries[lnum].pnum; }
    u32 page_of(int peb, int offset) const { return (u32)((peb * ubi->peb_bytes + offset) / 2048); }
};

TEST_F(ubi_on_nand, geometry_and_round_trip)
{
    EXPECT_EQ(ubi->min_io_size, 2048);
    EXPECT_TRUE(ubi->may_have_bad);
    std::vector<u8> d(4096);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (u8)(i * 13);
    ASSERT_EQ(ubi_eba_write_data(ubi, vol, 1, d.data(), 0, 4096), 0);
    std::vector<u8> back(4096);
    ASSERT_EQ(ubi_eba_read_leb(ubi, vol, 1, back.data(), 0, 4096, 0), 0);
    EXPECT_EQ(back, d);
    EXPECT_FALSE(log_has("self-check failed")) << seam_log();
}

TEST_F(ubi_on_nand, corrected_flip_scrubs_the_peb)
{
    std::vector<u8> d(2048, 0x5c);
    ASSERT_EQ(ubi_eba_write_data(ubi, vol, 2, d.data(), 0, 2048), 0);
    const int p = pnum(2);
    // One flipped bit in the LEB's first data page: Hamming corrects it.
    c.sim.flip_page = page_of(p, ubi->leb_data_offset);
    c.sim.flip_bits[0] = 100;
    c.sim.flip_count = 1;
    std::vector<u8> back(2048);
    ASSERT_EQ(ubi_eba_read_leb(ubi, vol, 2, back.data(), 0, 2048, 0), 0);
    EXPECT_EQ(back, d);
    EXPECT_TRUE(log_has("fixable bit-flip detected at PEB"));
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[p], &ubi->wl_scrub));
    c.sim.flip_page = ~0u;
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_NE(pnum(2), p);
    ASSERT_EQ(ubi_eba_read_leb(ubi, vol, 2, back.data(), 0, 2048, 0), 0);
    EXPECT_EQ(back, d);
}

TEST_F(ubi_on_nand, bad_blocks_go_through_the_chip)
{
    ASSERT_EQ(ubi_eba_write_data(ubi, vol, 3, nullptr, 0, 0), 0);
    const int p = pnum(3);
    ASSERT_EQ(ubi_eba_unmap(ubi, vol, 3), 0);
    // One failed erase is retried.
    c.sim.fail_erase_nth = c.sim.erases + 1;
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_TRUE(log_has("while erasing PEB")) << seam_log();
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[p], &ubi->wl_free));
    // A block marked bad is bad for the chip and for the next attach.
    const int q = 20;
    ASSERT_EQ(ubi_io_mark_bad(ubi, q), 0);
    EXPECT_EQ(ubi_io_is_bad(ubi, q), 1);
    EXPECT_EQ(mtd_block_isbad(c.mtd(), (loff_t)q * ubi->peb_bytes), 1);
    free_device(ubi);
    ubi = nullptr;
    ubi = attach_on(c.mtd());
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_EQ(ubi->bad_peb_count, 1);
    EXPECT_EQ(ubi->good_peb_count, 31);
}

TEST_F(ubi_on_nand, peb_that_failed_a_write_passes_torture)
{
    std::vector<u8> d(2048, 0x21);
    c.sim.fail_program_nth = c.sim.programs + 1;
    ASSERT_EQ(ubi_eba_write_data(ubi, vol, 4, d.data(), 0, 2048), 0) << seam_log();
    EXPECT_TRUE(log_has("try another PEB"));
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_TRUE(log_has("passed torture test, do not mark it as bad"));
    EXPECT_EQ(ubi->bad_peb_count, 0);
    std::vector<u8> back(2048);
    ASSERT_EQ(ubi_eba_read_leb(ubi, vol, 4, back.data(), 0, 2048, 0), 0);
    EXPECT_EQ(back, d);
}

} // namespace
