// A partition's cover of a sector, by its split comparison, against the
// plain 64-bit one, across high words that match, differ and wrap.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/blkdev.h>
#include "../../../block/genhd_internal.h"

namespace {

TEST(genhd, part_covers_matches_the_plain_range_test_across_word_edges)
{
    constexpr u64 G = 1ull << 32;
    const struct {
        u64 start, count, sector;
    } cases[] = {
        {2048, 4096, 2048},              // first sector
        {2048, 4096, 6143},              // last sector
        {2048, 4096, 6144},              // one past the end
        {2048, 4096, 2047},              // one before: the offset wraps
        {0, 0, 0},                       // empty partition
        {G - 8, 16, G - 8},              // straddles the word edge
        {G - 8, 16, G + 7},              // its last sector, high word 1
        {G - 8, 16, G + 8},
        {100, 3 * G, 2 * G + 5},         // offset and count high words differ
        {100, 3 * G, 3 * G + 99},        // last sector of a count past 2^32
        {100, 3 * G, 3 * G + 100},
        {100, G + 10, G + 109},          // same high word, low words settle it
        {100, G + 10, G + 110},
        {5 * G, G, 5 * G - 1},           // before the start, far up
        {0, ~0ull, ~0ull - 1},           // the largest count
        {0, ~0ull, ~0ull},
        {~0ull, 1, ~0ull},               // the last sector alone
        {~0ull, 1, 0},
    };
    for (const auto &c : cases) {
        disk_part p{};
        p.start_sect = c.start;
        p.nr_sects = c.count;
        const bool want = c.sector >= c.start && c.sector - c.start < c.count;
        EXPECT_EQ(part_covers(&p, c.sector), want) << c.start << "+" << c.count << " at " << c.sector;
    }
}

} // namespace
