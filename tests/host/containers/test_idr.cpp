/*
 * Checks the two ID allocators: an IDR, which maps small integers to pointers, and an IDA, which
 * hands out bare integers. Fixed cases pin down range limits, null pointers, wrap-around, the form
 * in which IDA bits are stored, and out-of-memory results. The model tests work out the lowest
 * free ID at or above the requested start from a std::map or std::set and demand that the
 * allocator returns it. Allocation failures are switched on through the seam, and the base fixture
 * then checks that all memory came back.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "containers_support.h"
#include <morvu/idr.h>

namespace {
// The shift keeps the low two bits clear, as in an aligned pointer, because the tree uses those
// bits to mark its own entries. ptr(1) is 4.
void *ptr(unsigned long v) { return reinterpret_cast<void *>(v << 2); }
class IdrTest : public ContainerTest {};
class IdaTest : public ContainerTest {};

int collect(int id, void *p, void *data)
{
    static_cast<std::vector<std::pair<int, void *>> *>(data)->push_back({ id, p });
    return 0;
}
} // namespace

TEST_F(IdrTest, alloc_ranges)
{
    DEFINE_IDR(map);
    EXPECT_EQ(idr_alloc(&map, ptr(1), 0, 0, GFP_KERNEL), 0);
    idr_destroy(&map);
    // The end is exclusive, so 0 to 1 offers ID 0 alone and the next request fails; an end of 0,
    // as above, means no upper limit. Getting 0 again also shows that idr_destroy left the map
    // usable.
    EXPECT_EQ(idr_alloc(&map, ptr(1), 0, 1, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&map, ptr(2), 0, 1, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&map, ptr(2), -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(idr_alloc(&map, ptr(3), 100, 200, GFP_KERNEL), 100);
    EXPECT_EQ(idr_find(&map, 100), ptr(3));
    // An ID far above what the tree covers reads as null.
    EXPECT_EQ(idr_find(&map, 1u << 30), nullptr);
    idr_destroy(&map);
    EXPECT_TRUE(idr_is_empty(&map));
}

TEST_F(IdrTest, null_pointer_keeps_id_allocated)
{
    DEFINE_IDR(map);
    EXPECT_EQ(idr_alloc(&map, nullptr, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&map, ptr(1), 0, 0, GFP_KERNEL), 1);
    // A stored null looks the same as a free ID to idr_find; only the allocator knows the
    // difference.
    EXPECT_EQ(idr_find(&map, 0), nullptr);
    std::vector<std::pair<int, void *>> seen;
    idr_for_each(&map, collect, &seen);
    // Iteration passes over ID 0, since its entry is null.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_EQ(idr_alloc(&map, ptr(2), 0, 0, GFP_KERNEL), 2);
    // Both removals return null, but the first one frees the ID, as the allocation of 0 below
    // shows.
    EXPECT_EQ(idr_remove(&map, 0), nullptr); // allocated, holds null: freed
    EXPECT_EQ(idr_remove(&map, 0), nullptr); // free now
    EXPECT_EQ(idr_alloc(&map, ptr(3), 0, 0, GFP_KERNEL), 0);
    // ID 7 was not allocated. The result is an error pointer and not null, because null is a valid
    // old value.
    EXPECT_TRUE(IS_ERR(idr_replace(&map, ptr(4), 7)));
    EXPECT_EQ(PTR_ERR(idr_replace(&map, ptr(4), 7)), -ENOENT);
    EXPECT_EQ(idr_replace(&map, ptr(4), 0), ptr(3));
    EXPECT_EQ(idr_find(&map, 0), ptr(4));
    idr_destroy(&map);
}

TEST_F(IdrTest, cyclic_wraps_to_lowest_free)
{
    DEFINE_IDR(map);
    EXPECT_EQ(idr_alloc_cyclic(&map, ptr(1), 5, 8, GFP_KERNEL), 5);
    EXPECT_EQ(idr_alloc_cyclic(&map, ptr(2), 5, 8, GFP_KERNEL), 6);
    EXPECT_EQ(idr_alloc_cyclic(&map, ptr(3), 5, 8, GFP_KERNEL), 7);
    idr_remove(&map, 5);
    // The search resumes after the last ID given out, 7, meets the end at 8 and starts over at 5,
    // which has just been freed.
    EXPECT_EQ(idr_alloc_cyclic(&map, ptr(4), 5, 8, GFP_KERNEL), 5);
    EXPECT_EQ(idr_alloc_cyclic(&map, ptr(5), 5, 8, GFP_KERNEL), -ENOSPC);
    idr_destroy(&map);
}

TEST_F(IdrTest, base_offsets_ids)
{
    idr map;
    idr_init_base(&map, 1);
    // The requested start of 0 is raised to the base, so the first ID is 1.
    EXPECT_EQ(idr_alloc(&map, ptr(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_find(&map, 1), ptr(1));
    u32 id = 0;
    // The last ID allowed is 0, which lies below the base of 1, so the range is empty.
    EXPECT_EQ(idr_alloc_u32(&map, ptr(2), &id, 0, GFP_KERNEL), -ENOSPC); // max below base
    unsigned long next = 0;
    // Searches from next upwards and writes the ID it found back into next.
    EXPECT_EQ(idr_get_next_ul(&map, &next), ptr(1));
    EXPECT_EQ(next, 1u);
    idr_destroy(&map);
}

TEST_F(IdrTest, model_alloc_remove_iterate)
{
    std::mt19937 rng(4242);
    DEFINE_IDR(map);
    std::map<int, void *> model;
    for (int step = 0; step < 4000; step++) {
        if (model.empty() || rng() % 3) {
            // Starts below 300 crowd the IDs together, so the allocator often has to step over
            // used ones.
            int start = (int)(rng() % 300);
            if (rng() % 8 == 0)
                start = (int)(rng() % 100000);
            // About one entry in ten is null, to cover IDs that are allocated but hold nothing.
            void *p = (rng() % 10) ? ptr(step + 1) : nullptr;
            int id = idr_alloc(&map, p, start, 0, GFP_KERNEL);
            int expect = start;
            // With IDs 10 and 11 taken, a start of 10 must give 12.
            while (model.count(expect))
                expect++;
            ASSERT_EQ(id, expect);
            model[id] = p;
        } else {
            int victim = std::next(model.begin(), (long)(rng() % model.size()))->first;
            ASSERT_EQ(idr_remove(&map, (unsigned long)victim), model[victim]);
            model.erase(victim);
            ASSERT_EQ(idr_remove(&map, (unsigned long)victim), nullptr);
        }
        if (step % 200 == 0) {
            std::vector<std::pair<int, void *>> seen, expect;
            idr_for_each(&map, collect, &seen);
            // Leaves out null entries, as the iterators do; the map's ascending order is the order
            // they must report.
            for (auto &kv : model)
                if (kv.second)
                    expect.push_back(kv);
            ASSERT_EQ(seen, expect);
            int next = 0;
            size_t n = 0;
            while (void *p = idr_get_next(&map, &next)) {
                ASSERT_EQ(p, expect[n].second);
                ASSERT_EQ(next, expect[n].first);
                n++;
                // idr_get_next would find the same entry again if next were not moved past it.
                next++;
            }
            ASSERT_EQ(n, expect.size());
        }
    }
    for (auto &kv : model)
        ASSERT_EQ(idr_find(&map, (unsigned long)kv.first), kv.second);
    idr_destroy(&map);
}

TEST_F(IdrTest, preload_then_atomic_alloc_under_failure)
{
    DEFINE_IDR(map);
    idr_preload(GFP_KERNEL);
    // From here on both allocations have to live on the nodes that idr_preload set aside.
    seam_fail_allocations_after(0);
    EXPECT_EQ(idr_alloc(&map, ptr(1), 1u << 20, 0, GFP_NOWAIT), 1 << 20);
    EXPECT_EQ(idr_alloc(&map, ptr(2), 0, 0, GFP_NOWAIT), 0);
    idr_preload_end();
    seam_fail_allocations_after(-1);
    EXPECT_EQ(idr_find(&map, 1u << 20), ptr(1));
    idr_destroy(&map);
}

TEST_F(IdaTest, sequential_and_reuse)
{
    DEFINE_IDA(ida);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    ida_free(&ida, 1);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1);
    EXPECT_TRUE(xa_is_value(ida.xa.xa_head)); // no bitmap for small IDs
    // ID 31 no longer fits in the value entry kept directly in the head, so this call turns it
    // into a bitmap.
    EXPECT_EQ(ida_alloc_range(&ida, 31, 31, GFP_KERNEL), 31);
    ASSERT_FALSE(xa_is_value(ida.xa.xa_head));
    auto *leaf = static_cast<ida_leaf_bitmap *>(ida.xa.xa_head);
    // Bits 0 to 4 moved over from the value entry, and bit 31 is the new ID.
    EXPECT_EQ(leaf->bitmap[0], 0x8000001fu);
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdaTest, single_slot_range_and_limits)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(ida_alloc_range(&ida, 5, 5, GFP_KERNEL), 5);
    // Both ends of the range are inclusive, so 5 to 5 holds a single ID.
    EXPECT_EQ(ida_alloc_range(&ida, 5, 5, GFP_KERNEL), -ENOSPC);
    // IDs come back as int with negative values meaning errors, so a range starting above
    // 0x7FFFFFFF has nothing to offer.
    EXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0u, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(ida_alloc_min(&ida, 0x7FFFFFFFu, GFP_KERNEL), 0x7FFFFFFF);
    EXPECT_EQ(ida_alloc_min(&ida, 0x7FFFFFFFu, GFP_KERNEL), -ENOSPC);
    ida_destroy(&ida);
}

TEST_F(IdaTest, freeing_last_bit_drops_bitmap)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(ida_alloc_min(&ida, 2000, GFP_KERNEL), 2000);
    EXPECT_FALSE(ida_is_empty(&ida));
    ida_free(&ida, 2000);
    // No ida_destroy follows: freeing the last bit must itself release the bitmap, or the fixture
    // would report a leak.
    EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdaTest, free_of_unallocated_id_warns_and_changes_nothing)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
    seam_log_clear();
    ida_free(&ida, 7);
    EXPECT_NE(std::string(seam_log()).find("ida_free called for id=7 which is not allocated.\n"), std::string::npos);
    seam_log_clear();
    // ID 7 was a clear bit in an existing entry; 5000 falls in a chunk that has no entry at all.
    ida_free(&ida, 5000);
    EXPECT_NE(std::string(seam_log()).find("id=5000"), std::string::npos);
    // Getting 1 shows that ID 0 is still held and the stray frees altered nothing.
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1);
    ida_destroy(&ida);
}

TEST_F(IdaTest, model_random)
{
    std::mt19937 rng(8);
    DEFINE_IDA(ida);
    std::set<int> used;
    for (int step = 0; step < 6000; step++) {
        if (used.empty() || rng() % 5 < 3) {
            // Most minimums lie below 64 and collide often; a quarter reach up to 4999 and so
            // spread over several chunks of 1024.
            unsigned int min = (rng() % 4 == 0) ? rng() % 5000 : rng() % 64;
            int id = ida_alloc_min(&ida, min, GFP_KERNEL);
            int expect = (int)min;
            while (used.count(expect))
                expect++;
            ASSERT_EQ(id, expect);
            used.insert(id);
        } else {
            int victim = *std::next(used.begin(), (long)(rng() % used.size()));
            ida_free(&ida, (unsigned int)victim);
            used.erase(victim);
        }
    }
    // Fill a whole chunk so its free mark goes, then the search skips it.
    ida_destroy(&ida);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    EXPECT_FALSE(xa_marked(&ida.xa, XA_FREE_MARK) && !xa_is_node(ida.xa.xa_head));
    // ID 1024 is the first bit of the second chunk.
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1024);
    ida_destroy(&ida);
}

TEST_F(IdaTest, out_of_memory_then_success)
{
    DEFINE_IDA(ida);
    seam_fail_allocations_after(0);
    // ID 40 is too large for a value entry, so a bitmap is needed and its allocation fails.
    EXPECT_EQ(ida_alloc_min(&ida, 40, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(ida_alloc_min(&ida, 5000, GFP_KERNEL), -ENOMEM);
    seam_fail_allocations_after(1); // the bitmap, then the node fails
    EXPECT_EQ(ida_alloc_min(&ida, 5000, GFP_KERNEL), -ENOMEM);
    seam_fail_allocations_after(-1);
    // A failed allocation must not leave an entry behind.
    EXPECT_TRUE(ida_is_empty(&ida));
    EXPECT_EQ(ida_alloc_min(&ida, 5000, GFP_KERNEL), 5000);
    ida_destroy(&ida);
}
