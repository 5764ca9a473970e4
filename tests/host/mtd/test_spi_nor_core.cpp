// Block protection of status register 1 (smallest protectable length, the
// range a value protects, the values lock and unlock write) and the split
// of erases over non-uniform layouts.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <morvu/errno.h>
#include <morvu/mtd/spi-nor.h>
#include "seam.h"

namespace {

// 64-bit, so sizes and offsets built from these are computed without 32-bit overflow.
constexpr u64 kib = 1024, mib = 1024 * kib;

// nor points at the part and params beside it, so a copy would still refer to the first object;
// the tests build each chip in place.
struct chip {
    spi_nor_part_info part{};
    spi_nor_params params{};
    spi_nor_device nor{};
    chip(u32 sectors, u32 flags, u32 sector_size = 64 * kib)
    {
        part.sector_size = sector_size;
        // Narrowed to 16 bits, so sectors must stay below 65536.
        part.n_sectors = u16(sectors);
        // Widened before the multiplication, which would otherwise be done in 32 bits.
        params.size = u64(sector_size) * sectors;
        nor.part = &part;
        nor.params = &params;
        nor.flags = flags;
    }
};

constexpr u32 tb = spi_nor_opt_has_sr_tb;
constexpr u32 bp4 = spi_nor_opt_has_4bit_bp | spi_nor_opt_has_sr_tb_bit6 | tb;
constexpr u32 bp3_6 = spi_nor_opt_has_4bit_bp | spi_nor_opt_has_sr_bp3_bit6 | tb; // top/bottom stays bit 5

TEST(spi_nor_protect, smallest_protectable_length)
{
    // Three BP bits have eight values; less "none" and "all" that leaves 6 slots, each doubling
    // the length. 64 sectors are 2^6 and fit from one sector up. 256 are 2^8, two doublings too
    // many, so the smallest length is 4 sectors, 256 KiB. Four bits give 16 - 2 = 14 slots.
    struct {
        u32 sectors, flags;
        u64 len;
    } cases[] = {
        {64, 0, 64 * kib},   // 6 slots, 6 needed
        {128, 0, 128 * kib}, // one more doubling than the slots
        {256, 0, 256 * kib},
        {256, bp4, 64 * kib}, // 14 slots
        {1, 0, 64 * kib},
    };
    for (const auto &c : cases) {
        chip ch(c.sectors, c.flags);
        EXPECT_EQ(c.len, spi_nor_sr_min_protect_len(&ch.nor)) << c.sectors << " " << c.flags;
    }
}

TEST(spi_nor_protect, range_of_status_values)
{
    // The BP value b covers the smallest length shifted left by b - 1, from the top of the chip
    // unless the top/bottom bit is set. 0x18 holds 6: 64 KiB << 5 = 2 MiB. In the 0x44 row, BP3
    // from bit 6 and BP0 make 9: 64 KiB << 8 = 16 MiB. Bit 7 alone protects nothing.
    struct {
        u32 sectors, flags;
        u8 sr;
        u64 ofs, len;
    } cases[] = {
        {64, 0, 0x00, 0, 0},
        {64, 0, 0x80, 0, 0},
        {64, 0, 0x04, 4 * mib - 64 * kib, 64 * kib},
        {64, 0, 0x18, 2 * mib, 2 * mib},
        {64, 0, 0x1C, 0, 4 * mib},        // capped at the chip
        {64, 0, 0x38, 2 * mib, 2 * mib},  // no top/bottom bit: bit 5 means nothing
        {64, tb, 0x38, 0, 2 * mib},       // bottom
        {64, bp4, 0x58, 0, 2 * mib},      // top/bottom in bit 6
        {64, bp4, 0x20, 0, 4 * mib},      // with four BP bits bit 5 is BP3
        {256, bp3_6, 0x40, 8 * mib, 8 * mib}, // BP3 in bit 6: bp 8
        {256, bp3_6, 0x44, 0, 16 * mib},
    };
    for (const auto &c : cases) {
        chip ch(c.sectors, c.flags);
        // Start values that no case expects, so both outputs must be written, even for an empty
        // range.
        loff_t ofs = -1;
        u64 len = 1;
        spi_nor_sr_protected_range(&ch.nor, c.sr, &ofs, &len);
        EXPECT_EQ(c.ofs, u64(ofs)) << std::hex << int(c.sr) << " flags " << c.flags;
        EXPECT_EQ(c.len, len) << std::hex << int(c.sr) << " flags " << c.flags;
    }
}

TEST(spi_nor_protect, locked_and_unlocked_ranges)
{
    chip ch(64, 0);
    EXPECT_TRUE(spi_nor_sr_range_locked(&ch.nor, 0x00, 1 * mib, 0)); // length 0
    // 0x98 is bit 7 plus BP value 6, which protects 2 MiB to 4 MiB.
    EXPECT_TRUE(spi_nor_sr_range_locked(&ch.nor, 0x98, 2 * mib, 2 * mib));
    EXPECT_TRUE(spi_nor_sr_range_locked(&ch.nor, 0x98, 3 * mib, 64 * kib));
    // One byte on each side of the border is neither fully locked nor fully unlocked. The two
    // questions are not opposites, as the last check shows.
    EXPECT_FALSE(spi_nor_sr_range_locked(&ch.nor, 0x98, 2 * mib - 1, 2));
    EXPECT_TRUE(spi_nor_sr_range_unlocked(&ch.nor, 0x98, 0, 2 * mib));
    EXPECT_FALSE(spi_nor_sr_range_unlocked(&ch.nor, 0x98, 2 * mib - 1, 2));
}

struct value_case {
    const char *what;
    u32 sectors, flags;
    u8 old;
    u64 ofs, len;
    int err;
    u8 sr; // expected new value (old when nothing is to be written)
};

TEST(spi_nor_protect, lock_values)
{
    // The new value is bit 7, the BP bits and, for a range at the bottom, the top/bottom bit: 1
    // MiB is BP value 5 (0x14), so the bottom quarter is 0x80 | 0x20 | 0x14 = 0xB4. A lock must
    // reach one end of the chip and may not open what was locked before.
    const value_case cases[] = {
        {"upper half", 64, 0, 0x00, 2 * mib, 2 * mib, 0, 0x98},
        {"whole chip", 64, 0, 0x00, 0, 4 * mib, 0, 0x9C},
        {"last sector", 64, 0, 0x00, 4 * mib - 64 * kib, 64 * kib, 0, 0x84},
        {"keeps other bits", 64, 0, 0x02, 3 * mib, 1 * mib, 0, 0x96},
        {"bottom quarter", 64, tb, 0x00, 0, 1 * mib, 0, 0xB4},
        {"bottom without the bit", 64, 0, 0x00, 0, 1 * mib, -EINVAL, 0x00},
        {"middle", 64, tb, 0x00, 1 * mib, 1 * mib, -EINVAL, 0x00},
        {"already locked", 64, 0, 0x98, 3 * mib, 1 * mib, 0, 0x98},
        {"widen upward", 64, 0, 0x84, 2 * mib, 2 * mib, 0, 0x98},
        // 3 MiB rounds down to 2 MiB and would leave [1 MiB, 2 MiB) open.
        {"not expressible", 64, 0, 0x98, 1 * mib, 1 * mib, -EINVAL, 0x98},
        {"BP3 in bit 6", 256, bp3_6, 0x00, 8 * mib, 8 * mib, 0, 0xC0},
        {"four BP bits", 256, bp4, 0x00, 12 * mib, 4 * mib, 0, 0x9C},
    };
    for (const auto &c : cases) {
        chip ch(c.sectors, c.flags);
        // A filler no case expects. The output is compared on success alone, since a failed call
        // has no value to write.
        u8 sr = 0x55;
        EXPECT_EQ(c.err, spi_nor_sr_lock_value(&ch.nor, c.old, loff_t(c.ofs), c.len, &sr)) << c.what;
        if (!c.err) {
            EXPECT_EQ(c.sr, sr) << c.what;
        }
    }
}

TEST(spi_nor_protect, unlock_values)
{
    // The mirror of locking: what stays protected must touch one end of the chip and may not grow.
    // Unlocking 0 to 3 MiB leaves the top 1 MiB, 0x94; unlocking the middle would leave two
    // pieces. With nothing left, bit 7 is cleared as well.
    const value_case cases[] = {
        {"everything", 64, 0, 0x9C, 0, 4 * mib, 0, 0x00},
        {"all but the top 1 MiB", 64, 0, 0x9C, 0, 3 * mib, 0, 0x94},
        {"nothing locked there", 64, 0, 0x98, 0, 2 * mib, 0, 0x98},
        {"middle of a whole-chip lock", 64, 0, 0x9C, 1 * mib, 1 * mib, -EINVAL, 0x9C},
        {"top, leaving the bottom", 64, tb, 0xBC, 2 * mib, 2 * mib, 0, 0xB8},
        {"bottom lock shrunk", 64, tb, 0xB8, 1 * mib, 1 * mib, 0, 0xB4},
        // From offset 0 the top form is preferred, and it would widen.
        {"bottom lock from offset 0", 64, tb, 0xB4, 0, 1 * mib, -EINVAL, 0xB4},
    };
    for (const auto &c : cases) {
        chip ch(c.sectors, c.flags);
        u8 sr = 0x55;
        EXPECT_EQ(c.err, spi_nor_sr_unlock_value(&ch.nor, c.old, loff_t(c.ofs), c.len, &sr)) << c.what;
        if (!c.err) {
            EXPECT_EQ(c.sr, sr) << c.what;
        }
    }
}

// A layout with 4 KiB (0x20) and 64 KiB (0xD8) kinds and the zones given.
struct layout_fixture {
    spi_nor_erase_layout l{};
    std::vector<spi_nor_erase_zone> zones;
    // l.zones points into this object's own vector, so the fixture must not be copied and the
    // vector must not grow later.
    explicit layout_fixture(std::vector<spi_nor_erase_zone> z) : zones(std::move(z))
    {
        // Kinds sit in slots 0 and 1, so zone mask 0x1 means 4 KiB and 0x2 means 64 KiB.
        l.kinds[0] = {4096, 12, 0xFFF, 0x20, 0};
        l.kinds[1] = {65536, 16, 0xFFFF, 0xD8, 1};
        u64 at = 0;
        for (auto &zone : zones) {
            // Callers give flags in offset and a size; the start address is added here. Zones must
            // therefore be listed in order and leave the flag bits of each start clear.
            zone.offset |= at;
            at += zone.size;
        }
        // Needs at least one zone, as back() on an empty vector is undefined.
        zones.back().offset |= spi_nor_zone_last;
        l.zones = zones.data();
    }
    struct step {
        u32 count, size;
        u8 opcode;
        bool operator==(const step &) const = default;
    };
    std::vector<step> plan(u64 addr, u64 len, int *err)
    {
        // Not initialised here: the planner must set up the list head even when it fails, because
        // the walk and the free below run in both cases.
        list_head cmds;
        *err = spi_nor_plan_erase(&l, addr, len, &cmds);
        std::vector<step> out;
        // Copies the plan out before the commands are freed, so the steps stay valid for the
        // caller.
        for (list_head *p = cmds.next; p != &cmds; p = p->next) {
            auto *c = list_entry(p, spi_nor_erase_cmd, list);
            out.push_back({c->count, c->size, c->opcode});
        }
        spi_nor_free_erase_cmds(&cmds);
        return out;
    }
};

using step = layout_fixture::step;

TEST(spi_nor_erase_plan, splits_by_alignment_zones_and_overlays)
{
    // 4 KiB steps lead up to a 64 KiB border, large ones follow, and small ones finish: from 56
    // KiB, two of 4 KiB reach 64 KiB and two of 64 KiB end at 192 KiB. An overlaid zone is one
    // command with the zone's own size, so a request that covers just part of it fails.
    struct {
        const char *what;
        std::vector<spi_nor_erase_zone> zones;
        u64 addr, len;
        int err;
        std::vector<step> steps;
    } cases[] = {
        {"68 KiB at 60 KiB", {{0x3, 4 * mib}}, 60 * kib, 68 * kib, 0, {{1, 4096, 0x20}, {1, 65536, 0xD8}}},
        {"runs counted", {{0x3, 4 * mib}}, 56 * kib, 136 * kib, 0, {{2, 4096, 0x20}, {2, 65536, 0xD8}}},
        {"aligned tail in 4 KiB", {{0x3, 4 * mib}}, 0, 72 * kib, 0, {{1, 65536, 0xD8}, {2, 4096, 0x20}}},
        {"across zones", {{0x1, 128 * kib}, {0x2, 4 * mib - 128 * kib}}, 120 * kib, 72 * kib, 0,
         {{2, 4096, 0x20}, {1, 65536, 0xD8}}},
        {"overlaid zones erased whole, one command each",
         {{0x3 | spi_nor_zone_overlaid, 96 * kib}, {0x3 | spi_nor_zone_overlaid, 96 * kib},
          {0x2, 4 * mib - 192 * kib}},
         0, 192 * kib, 0, {{1, 96 * 1024, 0xD8}, {1, 96 * 1024, 0xD8}}},
        {"overlaid zone longer than asked", {{0x3 | spi_nor_zone_overlaid, 96 * kib}, {0x2, 4 * mib - 96 * kib}}, 0,
         64 * kib, -EINVAL, {}},
        {"zone without a fitting kind", {{0x2, 4 * mib}}, 0, 4 * kib, -EINVAL, {}},
        {"unaligned to every kind", {{0x3, 4 * mib}}, 2 * kib, 4 * kib, -EINVAL, {}},
        {"past the chip", {{0x3, 4 * mib}}, 4 * mib - 64 * kib, 128 * kib, -EINVAL, {}},
        {"starts past the chip", {{0x3, 4 * mib}}, 4 * mib, 4 * kib, -EINVAL, {}},
    };
    for (auto &c : cases) {
        layout_fixture f(c.zones);
        // Neither success nor an error code, so the planner's result must be stored for the check
        // to pass.
        int err = 1;
        EXPECT_EQ(c.steps, f.plan(c.addr, c.len, &err)) << c.what;
        EXPECT_EQ(c.err, err) << c.what;
    }
}

TEST(spi_nor_erase_plan, allocation_failure_frees_the_list)
{
    layout_fixture f({{0x3, 4 * mib}});
    const long live = seam_live_objects();
    // This request plans two commands, as the first case above shows. One allocation succeeds and
    // the next fails, so the failure comes with something already to free.
    seam_fail_allocations_after(1);
    int err = 0;
    EXPECT_TRUE(f.plan(60 * kib, 68 * kib, &err).empty());
    // Lifts the limit before the checks, which may allocate themselves.
    seam_fail_allocations_after(-1);
    EXPECT_EQ(-ENOMEM, err);
    // An equal count shows that the command built before the failure was freed.
    EXPECT_EQ(live, seam_live_objects());
}

} // namespace
