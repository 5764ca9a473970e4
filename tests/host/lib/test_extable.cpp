// Exception tables: self-relative entries sorted, searched and trimmed.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include <morvu/extable.h>

namespace {

// Instructions and fix-ups point into a code area after the table, in the
// same allocation, so every offset fits in 32 bits as it does in an image.
struct table {
    // The first 8 * n bytes hold the entries, and the remaining 0x20000 bytes are the code area,
    // used only for its addresses. The pointer e aims into this vector, so a copied table would
    // still refer to the entries of the original.
    std::vector<u32> mem;
    exception_entry *e;
    size_t n;

    unsigned long at(unsigned off) const
    {
        return reinterpret_cast<unsigned long>(mem.data()) + 8 * n + off;
    }
    void set(size_t i, unsigned long insn, unsigned long fixup)
    {
        // Each offset counts from the address of its own field, so an entry's raw bits are right
        // only in its own slot. With three entries, instruction 0x100 in slot 0 is stored as 24 +
        // 0x100 = 0x118, and its fix-up 0x8100 as 0x8118 - 4 = 0x8114.
        e[i].insn = static_cast<s32>(insn - reinterpret_cast<unsigned long>(&e[i].insn));
        e[i].fixup = static_cast<s32>(fixup - reinterpret_cast<unsigned long>(&e[i].fixup));
    }
    explicit table(const std::vector<unsigned> &insn_offsets)
        : mem(2 * insn_offsets.size() + (1 << 15)),
          e(reinterpret_cast<exception_entry *>(mem.data())), n(insn_offsets.size())
    {
        // Each fix-up is unique to its instruction, so a mixed-up pair shows.
        for (size_t i = 0; i < n; i++)
            set(i, at(insn_offsets[i]), at(insn_offsets[i] + 0x8000));
    }
    // Turns the stored offset back into a code area offset, so tests compare small numbers that do
    // not depend on where the vector lies.
    unsigned insn(size_t i) const { return static_cast<unsigned>(exception_entry_insn(&e[i]) - at(0)); }
    unsigned fixup(size_t i) const { return static_cast<unsigned>(exception_entry_fixup(&e[i]) - at(0)); }
    const exception_entry *find(unsigned off) const
    {
        return exception_table_search(e, static_cast<unsigned>(n), at(off));
    }
};

} // namespace

TEST(extable, sort_orders_by_instruction_and_keeps_each_pair)
{
    std::mt19937 rng(7);
    // Covers the empty table, a single entry, and larger tables of odd and even size.
    for (size_t n : {0u, 1u, 2u, 3u, 75u, 976u}) {
        std::vector<unsigned> offs(n);
        for (size_t i = 0; i < n; i++)
            offs[i] = static_cast<unsigned>(4 * (n - i)); // descending
        // Only the front part is shuffled: for 75 entries the first 38 are mixed and the last 37
        // stay descending, so one input has both patterns.
        if (n > 3)
            std::shuffle(offs.begin(), offs.end() - n / 2, rng);
        table t(offs);
        exception_table_sort(t.e, t.e + n);
        for (size_t i = 0; i < n; i++) {
            // The offsets are a permutation of 4, 8 up to 4 * n, so sorted slot i must hold 4 * (i
            // + 1).
            EXPECT_EQ(t.insn(i), 4 * (i + 1)) << n << " " << i;
            EXPECT_EQ(t.fixup(i), t.insn(i) + 0x8000) << n << " " << i;
        }
    }
}

TEST(extable, swap_moves_both_offsets_by_the_distance)
{
    table t({0x100, 0x40, 0x200});
    // The entries lie 16 bytes apart. The raw instruction offset of slot 2, 0x208, must become
    // 0x218 in slot 0, and 0x118 from slot 0 must become 0x108 in slot 2.
    exception_entry_swap(&t.e[0], &t.e[2], 8);
    EXPECT_EQ(t.insn(0), 0x200u);
    EXPECT_EQ(t.fixup(0), 0x8200u);
    EXPECT_EQ(t.insn(2), 0x100u);
    EXPECT_EQ(t.fixup(2), 0x8100u);
    EXPECT_EQ(t.insn(1), 0x40u);
    EXPECT_EQ(exception_entry_compare(&t.e[0], &t.e[2]), 1);
    EXPECT_EQ(exception_entry_compare(&t.e[2], &t.e[0]), -1);
    EXPECT_EQ(exception_entry_compare(&t.e[1], &t.e[1]), 0);
}

TEST(extable, search_finds_exact_instructions_only)
{
    table t({0x10, 0x20, 0x30, 0x40, 0x50});
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(t.find(0x10 * (unsigned)(i + 1)), &t.e[i]);
    // Misses before the first entry, between entries, one byte below an entry and past the last
    // one.
    for (unsigned miss : {0x0u, 0xcu, 0x14u, 0x2fu, 0x44u, 0x54u, 0xfff0u})
        EXPECT_EQ(t.find(miss), nullptr) << std::hex << miss;
    // The first entry would match, but a length of zero must hide it.
    EXPECT_EQ(exception_table_search(t.e, 0, t.at(0x10)), nullptr);
}

TEST(extable, trim_init_drops_start_up_entries_from_both_ends)
{
    struct {
        std::vector<unsigned> insns;
        unsigned base, size;
        size_t first, count;
    } cases[] = {
        {{0x100, 0x104, 0x200, 0x300, 0x304}, 0x100, 0x10, 2, 3},
        {{0x100, 0x200, 0x300, 0x304}, 0x300, 0x10, 0, 2},
        {{0x100, 0x104, 0x200, 0x300}, 0x100, 0x300, 0, 0},   // every entry
        {{0x100, 0x200}, 0x1000, 0x100, 0, 2},                // none
        {{0x100, 0x1ff, 0x200}, 0x100, 0x100, 2, 1},          // end is exclusive
        {{0x100, 0x180, 0x200}, 0x180, 0x10, 0, 3},           // middle stays
    };
    for (auto &c : cases) {
        table t(c.insns);
        // The start-up range is base up to base + size. In the first case it is 0x100 to 0x110, so
        // two entries leave the front; in the second, 0x300 to 0x310 removes two from the back.
        module_extable mod = {static_cast<unsigned>(t.n), t.e, t.at(c.base), c.size};
        exception_table_trim_init(&mod);
        EXPECT_EQ(mod.num_exentries, c.count) << std::hex << c.base;
        // With no entries left, the table pointer carries no meaning and is not compared.
        if (mod.num_exentries) {
            EXPECT_EQ(mod.extable, t.e + c.first);
        }
    }
    // The table pointer is null and the range covers nearly every address, so the trim must look
    // at the count before it reads an entry.
    module_extable empty = {0, nullptr, 0, ~0ul};
    exception_table_trim_init(&empty);
    EXPECT_EQ(empty.num_exentries, 0u);
}
