// Swap and migration entry encodings: the word, the page-table form and
// the page-cache form round-trip, and what is no swap entry stays so.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/swapops.h>

namespace {

TEST(SwapEntries, encodings_round_trip_through_page_table_and_cache_forms)
{
    // Types 0 to 31 fill five bits from bit 26, so even 31 << 26 = 0x7c000000 leaves bit 31 clear.
    // Type 5 with offset 0x123456 gives the word 0x14123456 and the page-table form 0x12345628:
    // offset from bit 8, type from bit 3, low three bits zero.
    struct { unsigned int type; u32 offset; } cases[] = {
        {0, 1}, {5, 0x123456}, {29, 0xffffff}, {SWP_MIGRATION_READ, 0x3ff}, {SWP_MIGRATION_WRITE, 0xabcde},
    };
    for (auto c : cases) {
        swap_entry e = swp_entry(c.type, c.offset);
        EXPECT_EQ(e.val, (c.type << 26) | c.offset);
        EXPECT_EQ(e.val >> 31, 0u) << "bit 31 stays clear";
        u32 pte = swp_entry_to_pte(e);
        EXPECT_EQ(pte & 7u, 0u);
        EXPECT_EQ((pte >> 3) & 0x1f, c.type);
        EXPECT_EQ(pte >> 8, c.offset);
        EXPECT_TRUE(is_swap_pte(pte));
        EXPECT_EQ(pte_to_swp_entry(pte).val, e.val);
        // The cache form is odd for each case, and the conversion back has to drop that mark
        // without losing type or offset.
        unsigned long v = swp_to_cache_value(e);
        EXPECT_EQ(v & 1, 1ul);
        EXPECT_EQ(cache_value_to_swp(v).val, e.val);
        EXPECT_EQ(non_swap_entry(e), c.type >= 30);
        EXPECT_EQ(is_migration_entry(e), c.type >= 30);
    }
    // The page-table form keeps 24 offset bits.
    EXPECT_EQ(swap_area_max_pages(), 0x1000000ul);
    // Shifting 0x1000001 left by 8 pushes its bit 24 out of the 32-bit entry, so offset 1 comes
    // back.
    EXPECT_EQ(pte_to_swp_entry(swp_entry_to_pte(swp_entry(1, 0x1000001))).val, swp_entry(1, 1).val);
}

TEST(SwapEntries, empty_and_present_entries_are_no_swap_entries)
{
    EXPECT_FALSE(is_swap_pte(0));
    EXPECT_TRUE(pte_none_val(0));
    EXPECT_FALSE(is_swap_pte(0x12345000 | 0x1));
    // Bit 0 alone decides here: the same encoded entry stops being a swap entry once it is set.
    EXPECT_FALSE(is_swap_pte(swp_entry_to_pte(swp_entry(3, 9)) | 0x1));
    swap_entry m = make_migration_entry(0x4321, true);
    EXPECT_TRUE(is_writable_migration_entry(m));
    EXPECT_FALSE(is_writable_migration_entry(make_migration_entry(0x4321, false)));
    EXPECT_EQ(migration_entry_to_pfn(m), 0x4321u);
}

} // namespace
