// The ID decoders and marker choices of the makers without private
// commands (Samsung, ESMT, AMD/Spansion), and a whole scan through the
// maker table so the hooks are known to be wired in.
#include <gtest/gtest.h>
#include "drivers/mtd/nand_maker_fixture.h"

namespace {

using nandtest::id_chip;
using nandtest::logged;
using nandtest::sim_chip;

// One ID and what it must decode to. Bytes not given are zero, and a strength and step of 0 mean
// that no ECC requirement was found.
struct decode_case {
    const char *what;
    u8 id[8];
    // How many ID bytes count. The two 0xF1 rows differ in this: with four bytes there is no byte
    // 4 to judge by, and subpage writes stay allowed.
    int len;
    u32 page, oob, erase, strength, step;
    u32 options; // after detect and init
    const char *warning;
};

constexpr u32 first_second = NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND;
constexpr u32 all_markers = first_second | NAND_OPT_MARK_LAST;

TEST(nand_makers, decode_ids_and_markers)
{
    // The low two bits of byte 3 scale the page: 0x76 gives 2048 << 2 = 8192 in Samsung's MLC
    // form, while 0x95 gives 1024 << 1 = 2048 in the generic one. For ESMT the low two bits of
    // byte 4 choose the strength: 0, 1 and 2 mean 4, 2 and 1 bits, and 3 is unknown. Byte 2 tells
    // the cell type, so 0x94 in place of 0x90 makes the part MLC, which gets neither markers nor a
    // requirement.
    const decode_case cases[] = {
        {"samsung mlc 0x76", {0xec, 0xd7, 0x94, 0x76, 0x44, 0x43}, 6, 8192, 512, 1 << 20, 16, 512,
         NAND_OPT_CACHE_PROGRAM | NAND_OPT_MARK_LAST, nullptr},
        {"samsung mlc level 6", {0xec, 0xde, 0xd5, 0x7a, 0x68, 0x44}, 6, 8192, 640, 1 << 20, 40, 1024,
         NAND_OPT_CACHE_PROGRAM | NAND_OPT_MARK_LAST, nullptr},
        {"samsung mlc bad oob", {0xec, 0xd7, 0x94, 0x12, 0x54, 0x43}, 6, 8192, 64, 256 << 10, 24, 1024,
         NAND_OPT_CACHE_PROGRAM | NAND_OPT_MARK_LAST, "Invalid OOB size value"},
        // Byte 5 zero: the generic decoding even on MLC.
        {"samsung mlc generic", {0xec, 0xd7, 0x94, 0x15, 0x54, 0x00}, 6, 2048, 64, 128 << 10, 0, 0,
         NAND_OPT_CACHE_PROGRAM | NAND_OPT_MARK_LAST, nullptr},
        {"samsung slc dc", {0xec, 0xdc, 0x10, 0x95, 0x54}, 5, 2048, 64, 128 << 10, 1, 512,
         NAND_OPT_CACHE_PROGRAM | first_second, nullptr},
        {"samsung slc f1", {0xec, 0xf1, 0x00, 0x95, 0x41}, 5, 2048, 64, 128 << 10, 0, 0,
         NAND_OPT_CACHE_PROGRAM | first_second | NAND_OPT_NO_SUBPAGE_WRITE, nullptr},
        {"samsung slc f1 4-byte", {0xec, 0xf1, 0x00, 0x95}, 4, 2048, 64, 128 << 10, 0, 0,
         NAND_OPT_CACHE_PROGRAM | first_second, nullptr},
        {"esmt 4 bits", {0xc8, 0xda, 0x90, 0x95, 0x44}, 5, 2048, 64, 128 << 10, 4, 512, all_markers, nullptr},
        {"esmt 2 bits", {0xc8, 0xda, 0x90, 0x95, 0x45}, 5, 2048, 64, 128 << 10, 2, 512, all_markers, nullptr},
        {"esmt 1 bit", {0xc8, 0xda, 0x90, 0x95, 0x46}, 5, 2048, 64, 128 << 10, 1, 512, all_markers, nullptr},
        {"esmt unknown", {0xc8, 0xda, 0x90, 0x95, 0x47}, 5, 2048, 64, 128 << 10, 0, 0, all_markers,
         "Could not get ECC info"},
        {"esmt short id", {0xc8, 0xda, 0x90, 0x95}, 4, 2048, 64, 128 << 10, 0, 0, all_markers, nullptr},
        {"esmt mlc", {0xc8, 0xda, 0x94, 0x95, 0x44}, 5, 2048, 64, 128 << 10, 0, 0, 0, nullptr},
        {"amd large page", {0x01, 0xda, 0x90, 0x95, 0x44}, 5, 2048, 64, 128 << 10, 0, 0, all_markers, nullptr},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.what);
        id_chip h({c.id[0], c.id[1], c.id[2], c.id[3], c.id[4], c.id[5], c.id[6], c.id[7]}, c.len);
        seam_log_clear();
        // Detection goes first because init relies on the cell count it stores.
        h.detect();
        ASSERT_EQ(h.init(), 0);
        EXPECT_EQ(h.m().page_size, c.page);
        EXPECT_EQ(h.m().oob_size, c.oob);
        EXPECT_EQ(h.mtd()->erasesize, c.erase);
        EXPECT_EQ(h.m().pages_per_block, c.erase / c.page);
        EXPECT_EQ(h.req().strength, c.strength);
        EXPECT_EQ(h.req().step_size, c.step);
        // Compared as a whole, so an option too many fails as well as one missing.
        EXPECT_EQ(h.chip.chip_options, c.options);
        // A row without a warning does not check that the log is silent.
        if (c.warning) {
            EXPECT_TRUE(logged(c.warning));
        }
    }
}

TEST(nand_makers, slc_test_warns_on_unknown_cell_bits)
{
    id_chip h({0xc8, 0xda, 0x90, 0x95, 0x44}, 5);
    // Init runs here without detection, and zero stands for a cell count nobody filled in. The
    // chip is then not taken as SLC: init succeeds but sets no marker option.
    h.chip.gen.memorg.bits_per_cell = 0;
    seam_log_clear();
    ASSERT_EQ(h.init(), 0);
    EXPECT_TRUE(logged("chip->bits_per_cell is used uninitialized"));
    EXPECT_EQ(h.chip.chip_options, 0u);
}

TEST(nand_makers, scan_runs_the_makers_hooks)
{
    // A Samsung 0xDC part (512 MiB row): generic decoding, then the SLC
    // requirement from the device code and the init's options.
    nandsim::geometry g;
    g.id[0][0] = 0xec;
    g.id[0][1] = 0xdc;
    g.id[0][4] = 0x54;
    sim_chip c(g);
    c.soft_ecc();
    // Without a table built at scan time, the marker written further down is still noticed.
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    seam_log_clear();
    ASSERT_EQ(c.scan(), 0);
    EXPECT_TRUE(logged("nand: Samsung NAND 512MiB 3,3V 8-bit"));
    EXPECT_EQ(c.chip.gen.ecc.requirements.strength, 1u);
    EXPECT_EQ(c.chip.gen.ecc.requirements.step_size, 512u);
    EXPECT_TRUE(c.chip.chip_options & NAND_OPT_CACHE_PROGRAM);
    EXPECT_TRUE(c.chip.chip_options & NAND_OPT_MARK_SECOND);
    // The second page's marker now counts: a block marked there is bad.
    u8 *p = c.page(3 * 64 + 1);
    // Page 193 is the second page of block 3, and byte 2048 is the first of its OOB. Block 4 is
    // checked as well, to show that the mark stays within its own block.
    p[2048] = 0;
    EXPECT_EQ(mtd_block_isbad(c.mtd(), 3 * 128 * 1024), 1);
    EXPECT_EQ(mtd_block_isbad(c.mtd(), 4 * 128 * 1024), 0);
}

} // namespace
