// Device-number maps: the narrowest covering range wins, ranges across
// majors, the retry after a probe that finds nothing, shared buckets.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/devt_map.h>
#include <morvu/kobject.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>

namespace {
// The probes are told apart by an index from 0 to 3: tag(i) passes it as the callback data,
// objs[i] is the answer and calls[i] counts the calls.
kobject objs[4];
int calls[4];
int base_calls;

kobject *probe_obj(dev_t, int *, void *data)
{
    int i = (int)reinterpret_cast<intptr_t>(data);
    calls[i]++;
    return &objs[i];
}
kobject *probe_none(dev_t, int *, void *data)
{
    calls[(int)reinterpret_cast<intptr_t>(data)]++;
    return nullptr;
}
kobject *base_probe(dev_t, int *, void *)
{
    base_calls++;
    return nullptr;
}
// Maps live as long as their registry: kept reachable, never freed.
devt_map *kept_maps[16];
// Counts all maps made so far; the slot is taken modulo 16, so the 17th map reuses slot 0.
unsigned int nr_kept;
void *tag(int i) { return reinterpret_cast<void *>(static_cast<intptr_t>(i)); }

struct map_fixture : ::testing::Test {
    DEFINE_MUTEX(lock);
    devt_map *map = nullptr;
    void SetUp() override
    {
        map = devt_map_create(base_probe, &lock);
        ASSERT_NE(map, nullptr);
        kept_maps[nr_kept++ % 16] = map;
        // The counters are globals shared by all tests, so they are reset before each one.
        for (int &c : calls)
            c = 0;
        base_calls = 0;
    }
};
} // namespace

TEST_F(map_fixture, narrowest_range_wins_until_it_goes)
{
    ASSERT_EQ(devt_map_add(map, MKDEV(4, 0), 256, nullptr, probe_obj, nullptr, tag(0)), 0);
    ASSERT_EQ(devt_map_add(map, MKDEV(4, 64), 1, nullptr, probe_obj, nullptr, tag(1)), 0);
    int index = -1;
    // The index is the offset into the range that won. 4:64 is offset 0 in the range of one, while
    // 4:65 is offset 65 in the range that starts at 4:0.
    EXPECT_EQ(devt_map_lookup(map, MKDEV(4, 64), &index), &objs[1]);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(4, 65), &index), &objs[0]);
    EXPECT_EQ(index, 65);
    devt_map_remove(map, MKDEV(4, 64), 1);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(4, 64), &index), &objs[0]);
    EXPECT_EQ(index, 64);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(5, 0), &index), nullptr);
    // Only the last lookup got this far; the earlier ones were answered by a range.
    EXPECT_EQ(base_calls, 1) << "the catch-all is asked for an unknown number";
}

TEST_F(map_fixture, range_across_majors_is_one_block)
{
    long before = seam_live_objects();
    // The four numbers are the last two minors of major 7, then 8:0 and 8:1, so 8:1 has index 3.
    // One allocation serves both majors.
    ASSERT_EQ(devt_map_add(map, MKDEV(7, MINORMASK - 1), 4, nullptr, probe_obj, nullptr, tag(2)), 0);
    EXPECT_EQ(seam_live_objects(), before + 1);
    int index;
    EXPECT_EQ(devt_map_lookup(map, MKDEV(7, MINORMASK), &index), &objs[2]);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(8, 1), &index), &objs[2]);
    EXPECT_EQ(index, 3);
    // Removal has to clear the entries under both majors before the single block is freed; the
    // lookup under major 8 confirms it.
    devt_map_remove(map, MKDEV(7, MINORMASK - 1), 4);
    EXPECT_EQ(seam_live_objects(), before);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(8, 1), &index), nullptr);
}

TEST_F(map_fixture, null_probe_retries_only_narrower_ranges)
{
    ASSERT_EQ(devt_map_add(map, MKDEV(3, 0), 16, nullptr, probe_obj, nullptr, tag(0)), 0);
    ASSERT_EQ(devt_map_add(map, MKDEV(3, 4), 8, nullptr, probe_obj, nullptr, tag(2)), 0);
    // Goes before the other 8-wide range: equal widths, newest first.
    ASSERT_EQ(devt_map_add(map, MKDEV(3, 0), 8, nullptr, probe_none, nullptr, tag(1)), 0);
    int index;
    // The newer range of 8 is asked first and finds nothing. From then on only ranges narrower
    // than 8 count, and there are none.
    EXPECT_EQ(devt_map_lookup(map, MKDEV(3, 5), &index), nullptr);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0) << "equal width is not tried again";
    EXPECT_EQ(calls[0], 0) << "nor any wider one";
    // Covers 3:5 and 3:6, and being 2 wide it is now asked before the ranges of 8.
    ASSERT_EQ(devt_map_add(map, MKDEV(3, 5), 2, nullptr, probe_obj, nullptr, tag(3)), 0);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(3, 5), &index), &objs[3]);
    EXPECT_EQ(index, 0);
    // A refusing lock callback skips its entry after narrowing the search.
    ASSERT_EQ(devt_map_add(map, MKDEV(3, 6), 1, nullptr, probe_obj, [](dev_t, void *) { return -1; }, tag(0)), 0);
    // The range of one covers 3:6 but its lock callback refuses, and the limit is already down to
    // 1, so the range of 2 is passed over. The call counts show that neither probe ran.
    EXPECT_EQ(devt_map_lookup(map, MKDEV(3, 6), &index), nullptr);
    EXPECT_EQ(calls[0], 0);
    EXPECT_EQ(calls[3], 1);
}

TEST_F(map_fixture, majors_0_and_255_share_a_bucket)
{
    ASSERT_EQ(devt_map_add(map, MKDEV(255, 0), 1, nullptr, probe_obj, nullptr, tag(0)), 0);
    // Two wide, so it comes after the 255 entry of width 1 in the shared bucket. Lookups must
    // compare the number with each range and not just take the first entry.
    ASSERT_EQ(devt_map_add(map, MKDEV(0, 0), 2, nullptr, probe_obj, nullptr, tag(1)), 0);
    int index;
    EXPECT_EQ(devt_map_lookup(map, MKDEV(255, 0), &index), &objs[0]);
    EXPECT_EQ(devt_map_lookup(map, MKDEV(0, 0), &index), &objs[1]) << "the narrower 255 entry does not cover it";
    EXPECT_EQ(devt_map_lookup(map, MKDEV(0, 1), &index), &objs[1]);
}
