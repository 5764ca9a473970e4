// OOB layouts: counts, the section holding the n-th byte, packed copies in
// and out, their short answers, and the default pairing.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"

namespace {

// ECC bytes 2..11 and 40..45; free bytes 12..39.
int ecc_10_6(mtd_device *, int section, mtd_oob_region *r)
{
    static const mtd_oob_region regions[] = {{2, 10}, {40, 6}};
    // The count expected below is 16, so -ERANGE ends the walk over the sections instead of
    // failing it. A negative section would pass this check and index before the array, so the
    // caller has to refuse it first, as the -1 case below expects.
    if (section >= 2)
        return -ERANGE;
    *r = regions[section];
    return 0;
}
int free_one(mtd_device *, int section, mtd_oob_region *r)
{
    if (section)
        return -ERANGE;
    *r = {12, 28};
    return 0;
}
constexpr mtd_oob_layout_ops layout = {ecc_10_6, free_one};

// The layout is attached once the base has built mtd; it points at a static object, so it outlives
// the chip.
struct laid_out : ram_mtd {
    laid_out() : ram_mtd(mtdtest::nand(1 << 20, 0x20000, 2048, 64)) { mtd.oob_layout = &layout; }
};

TEST(mtd_ooblayout, counts_and_the_section_of_a_byte)
{
    laid_out a;
    EXPECT_EQ(mtd_ooblayout_count_eccbytes(&a.mtd), 16);
    EXPECT_EQ(mtd_ooblayout_count_freebytes(&a.mtd), 28);
    int section = -1;
    mtd_oob_region r;
    // ECC bytes are numbered from 0 across the sections. Section 0 holds 0 to 9, so byte 12 is the
    // third of section 1: offset 40 + 2 = 42, with 6 - 2 = 4 bytes left.
    ASSERT_EQ(mtd_ooblayout_find_eccregion(&a.mtd, 12, &section, &r), 0);
    EXPECT_EQ(section, 1);
    EXPECT_EQ(r.offset, 42u);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(mtd_ooblayout_find_eccregion(&a.mtd, 16, &section, &r), -ERANGE) << "past the last byte";
    EXPECT_EQ(mtd_ooblayout_ecc(&a.mtd, -1, &r), -EINVAL);
    EXPECT_EQ(mtd_ooblayout_ecc(nullptr, 0, &r), -EINVAL);
}

TEST(mtd_ooblayout, packed_copies_take_the_sections_in_order)
{
    laid_out a;
    // Image bytes hold their own offsets, so a packed copy shows where it came from. The 17th
    // packed byte is a guard against writing past the 16 asked for.
    u8 image[64], packed[17];
    for (int i = 0; i < 64; i++)
        image[i] = (u8)i;
    memset(packed, 0xee, sizeof(packed));
    ASSERT_EQ(mtd_ooblayout_get_eccbytes(&a.mtd, packed, image, 0, 16), 0);
    const u8 want[16] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 40, 41, 42, 43, 44, 45};
    EXPECT_EQ(memcmp(packed, want, 16), 0);
    EXPECT_EQ(packed[16], 0xee);
    memset(packed, 0, sizeof(packed));
    EXPECT_EQ(mtd_ooblayout_get_eccbytes(&a.mtd, packed, image, 0, 17), -ERANGE);
    EXPECT_EQ(memcmp(packed, want, 16), 0) << "the 16 that exist are copied";

    u8 out[64] = {};
    const u8 in[3] = {0xa1, 0xa2, 0xa3};
    // Byte 9 is the last of section 0, at 2 + 9 = 11; the other two go to 40 and 41.
    ASSERT_EQ(mtd_ooblayout_set_eccbytes(&a.mtd, in, out, 9, 3), 0);
    EXPECT_EQ(out[11], 0xa1);
    EXPECT_EQ(out[40], 0xa2) << "the copy runs on into the next section";
    EXPECT_EQ(out[41], 0xa3);
    // Free byte 27 is the last of 28, at 12 + 27 = 39, so asking for two from there runs out.
    ASSERT_EQ(mtd_ooblayout_set_databytes(&a.mtd, in, out, 27, 1), 0);
    EXPECT_EQ(out[39], 0xa1);
    u8 data[2];
    EXPECT_EQ(mtd_ooblayout_get_databytes(&a.mtd, data, image, 27, 2), -ERANGE);
}

TEST(mtd_ooblayout, no_layout_and_default_pairing)
{
    ram_mtd a(mtdtest::nand(1 << 20, 0x20000, 2048, 64));
    EXPECT_EQ(mtd_ooblayout_count_eccbytes(&a.mtd), -ENOTSUPP);
    EXPECT_EQ(mtd_ooblayout_count_freebytes(&a.mtd), -ENOTSUPP);
    EXPECT_EQ(mtd_pairing_groups(&a.mtd), 1);
    mtd_pairing_position pos = {-1, -1};
    // With no pairing scheme there is one group, and the pair number equals the page number within
    // the block.
    ASSERT_EQ(mtd_wunit_to_pairing_info(&a.mtd, 5, &pos), 0);
    EXPECT_EQ(pos.pair, 5);
    EXPECT_EQ(pos.group, 0);
    EXPECT_EQ(mtd_pairing_info_to_wunit(&a.mtd, &pos), 5);
    EXPECT_EQ(mtd_wunit_to_pairing_info(&a.mtd, 64, &pos), -EINVAL) << "64 pages per block";
    pos.group = 1;
    EXPECT_EQ(mtd_pairing_info_to_wunit(&a.mtd, &pos), -EINVAL);
    EXPECT_EQ(mtd_pairing_info_to_wunit(&a.mtd, nullptr), -EINVAL);
}

} // namespace
