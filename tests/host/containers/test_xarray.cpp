/*
 * Tests a sparse array that maps 32-bit indices to entries through a tree of 64-slot nodes, with
 * marks summarised from the leaves up to the root. Simple calls such as xa_store and xa_load are
 * checked next to the cursor calls, where an XA_STATE keeps position and error between steps. The
 * random tests repeat each operation on standard containers and compare results, and check_tree
 * verifies the node links, counts and summaries underneath. Arrays are emptied with xa_destroy,
 * after which they can be used again.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "containers_support.h"
#include <morvu/xarray.h>

namespace {

// The shift keeps the two low bits clear, so a test pointer is not taken for a value or an
// internal entry. ptr(0) is null, which is why callers pass at least 1.
void *ptr(unsigned long v) { return reinterpret_cast<void *>(v << 2); }

// Walks the tree and checks counts, links and mark summaries.
void check_node(const xarray *xa, const xa_node *node, const xa_node *parent, unsigned int offset,
                unsigned int shift)
{
    // A failed ASSERT leaves only the current call, not the recursion or the test, so the random
    // test asks HasFatalFailure after the walk.
    ASSERT_EQ(node->shift, shift);
    ASSERT_EQ(node->parent, parent);
    if (parent) {
        ASSERT_EQ(node->offset, offset);
    }
    ASSERT_EQ(node->array, xa);
    unsigned int count = 0, values = 0;
    for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
        void *e = node->slots[i];
        if (!e)
            continue;
        count++;
        if (xa_is_value(e))
            values++;
        ASSERT_FALSE(xa_is_retry(e));
        if (shift) {
            // Entries may sit only in leaves (shift 0), so this walk suits trees of single-index
            // entries.
            ASSERT_TRUE(xa_is_node(e)) << "non-leaf slot holds an entry";
            const xa_node *child = xa_to_node(e);
            check_node(xa, child, node, i, shift - XA_CHUNK_SHIFT);
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
                if (xa_track_free(xa) && m == XA_FREE_MARK)
                    continue;
                // A parent's mark bit must be set exactly when the child has that mark on some
                // slot. Marks take two 32-bit words: slot 40 is bit 8 of word 1. A missing summary
                // bit would hide marked entries from a search.
                bool any = child->marks[m][0] | child->marks[m][1];
                bool bit = (node->marks[m][i / 32] >> (i % 32)) & 1;
                ASSERT_EQ(any, bit) << "mark summary " << m << " slot " << i;
            }
        }
    }
    // Values are included in count as well, so nr_values is a subset of it. A node that loses its
    // last entry must be gone from the tree.
    ASSERT_EQ(node->count, count);
    ASSERT_EQ(node->nr_values, values);
    ASSERT_GT(count, 0u) << "empty node left in the tree";
}

void check_tree(const xarray *xa)
{
    void *head = xa->xa_head;
    // An empty array, or one with a lone entry at index 0, has no nodes to walk.
    if (!xa_is_node(head))
        return;
    const xa_node *top = xa_to_node(head);
    check_node(xa, top, nullptr, 0, top->shift);
    // A top node holding only slot 0 is folded into the head.
    EXPECT_FALSE(top->count == 1 && top->slots[0]) << "top node not shrunk";
}

unsigned int top_shift(const xarray *xa)
{
    // 255 stands for no node at all; it cannot be a real shift, as the tallest tree here has 30.
    return xa_is_node(xa->xa_head) ? xa_to_node(xa->xa_head)->shift : 255;
}

class XArrayTest : public ContainerTest {};

} // namespace

TEST_F(XArrayTest, head_holds_index_zero_and_shrinks_back)
{
    DEFINE_XARRAY(xa);
    EXPECT_EQ(xa_store(&xa, 0, ptr(1), GFP_KERNEL), nullptr);
    EXPECT_EQ(xa.xa_head, ptr(1));
    // Index 0 alone lives directly in the head. Index 1 needs a leaf, and erasing it leaves only
    // slot 0, so the entry must move back to the head.
    EXPECT_EQ(xa_store(&xa, 1, ptr(2), GFP_KERNEL), nullptr);
    ASSERT_TRUE(xa_is_node(xa.xa_head));
    EXPECT_EQ(top_shift(&xa), 0u);
    EXPECT_EQ(xa_erase(&xa, 1), ptr(2));
    EXPECT_EQ(xa.xa_head, ptr(1));
    EXPECT_EQ(xa_load(&xa, 0), ptr(1));
    EXPECT_EQ(xa_erase(&xa, 0), ptr(1));
    EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArrayTest, heights_for_large_indices)
{
    DEFINE_XARRAY(xa);
    // One leaf covers 0 to 63, so index 64 needs a second level with shift 6.
    xa_store(&xa, 64, ptr(1), GFP_KERNEL);
    EXPECT_EQ(top_shift(&xa), 6u);
    xa_store(&xa, 0xFFFFFFFFUL, ptr(2), GFP_KERNEL);
    EXPECT_EQ(top_shift(&xa), 30u);
    xa_node *top = xa_to_node(xa.xa_head);
    // 0xFFFFFFFF >> 30 is 3, so the largest index hangs below slot 3 of the top node.
    EXPECT_TRUE(xa_is_node(top->slots[3]));
    EXPECT_EQ(xa_load(&xa, 0xFFFFFFFFUL), ptr(2));
    EXPECT_EQ(xa_load(&xa, 64), ptr(1));
    check_tree(&xa);
    xa_erase(&xa, 0xFFFFFFFFUL);
    // With the large index gone, the upper nodes hold only slot 0 and are folded away. Index 64
    // uses slot 1 at shift 6, which stops the shrinking there.
    EXPECT_EQ(top_shift(&xa), 6u);
    xa_destroy(&xa);
}

TEST_F(XArrayTest, model_store_erase_marks)
{
    std::mt19937 rng(2024);
    DEFINE_XARRAY(xa);
    std::map<u32, void *> model;
    std::set<u32> marks[XA_MAX_MARKS];
    // Mixes dense, medium, top-end and arbitrary indices, so that full leaves, tall trees and the
    // last index all come up.
    auto pick = [&]() -> u32 {
        switch (rng() % 4) {
        case 0: return rng() % 200;
        case 1: return rng() % 5000;
        case 2: return 0xFFFFFFFFu - rng() % 100;
        default: return (u32)rng();
        }
    };
    for (int step = 0; step < 6000; step++) {
        u32 index = pick();
        // One time in three an existing index is reused; with random picks alone, erases and marks
        // would rarely hit an entry.
        if (!model.empty() && rng() % 3 == 0)
            index = std::next(model.begin(), (long)(rng() % model.size()))->first;
        unsigned int op = rng() % 10;
        if (op < 4) {
            void *entry = (rng() & 1) ? ptr(rng() % 100000 + 1) : xa_mk_value(rng() % 1000);
            void *old = xa_store(&xa, index, entry, GFP_KERNEL);
            ASSERT_EQ(old, model.count(index) ? model[index] : nullptr);
            // The mark sets are left alone here: overwriting an entry keeps its marks, while
            // erasing it drops them.
            model[index] = entry;
        } else if (op < 7) {
            void *old = xa_erase(&xa, index);
            ASSERT_EQ(old, model.count(index) ? model[index] : nullptr);
            model.erase(index);
            for (auto &m : marks)
                m.erase(index);
        } else if (op < 9) {
            xa_mark_t m = rng() % XA_MAX_MARKS;
            xa_set_mark(&xa, index, m);
            // Marking an empty index must have no effect, so the model records the mark only for a
            // present entry.
            if (model.count(index))
                marks[m].insert(index);
        } else {
            xa_mark_t m = rng() % XA_MAX_MARKS;
            xa_clear_mark(&xa, index, m);
            marks[m].erase(index);
        }
        check_tree(&xa);
        if (HasFatalFailure())
            return;
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
            ASSERT_EQ(xa_marked(&xa, m), !marks[m].empty());
            ASSERT_EQ(xa_get_mark(&xa, index, m), marks[m].count(index) == 1);
        }
        // The full walk is costly, so it runs every 50 steps and on the last 99. Both containers
        // iterate in ascending index order, which lets one iterator follow the other.
        if (step % 50 == 0 || step > 5900) {
            unsigned long i;
            void *entry;
            auto it = model.begin();
            xa_for_each(&xa, i, entry) {
                ASSERT_NE(it, model.end());
                ASSERT_EQ(i, it->first);
                ASSERT_EQ(entry, it->second);
                ++it;
            }
            ASSERT_EQ(it, model.end());
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
                auto mit = marks[m].begin();
                xa_for_each_marked(&xa, i, entry, m) {
                    ASSERT_NE(mit, marks[m].end());
                    ASSERT_EQ(i, *mit);
                    ++mit;
                }
                ASSERT_EQ(mit, marks[m].end());
            }
        }
        ASSERT_EQ(xa_load(&xa, index), model.count(index) ? model[index] : nullptr);
    }
    xa_destroy(&xa);
    EXPECT_TRUE(xa_empty(&xa));
    for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++)
        EXPECT_FALSE(xa_marked(&xa, m));
}

TEST_F(XArrayTest, cursor_steps_and_pause)
{
    DEFINE_XARRAY(xa);
    for (u32 i : { 5u, 63u, 64u, 200u })
        xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
    // Starts at an empty slot. xas_next and xas_prev move by one index whether or not it is
    // occupied, and the step from 63 to 64 crosses into the next leaf.
    XA_STATE(xas, &xa, 62);
    EXPECT_EQ(xas_load(&xas), nullptr);
    EXPECT_EQ(xas_next(&xas), ptr(64));
    EXPECT_EQ(xas.xa_index, 63u);
    EXPECT_EQ(xas_next(&xas), ptr(65));
    EXPECT_EQ(xas_prev(&xas), ptr(64));
    EXPECT_EQ(xas_prev(&xas), nullptr);
    EXPECT_EQ(xas.xa_index, 62u);

    // Finding walks across leaves; pausing resumes after the current slot.
    xas_set(&xas, 0);
    std::vector<u32> seen;
    void *entry;
    xas_for_each(&xas, entry, ULONG_MAX) {
        seen.push_back(xas.xa_index);
        xas_pause(&xas);
    }
    EXPECT_EQ(seen, (std::vector<u32>{ 5, 63, 64, 200 }));
    xa_destroy(&xa);

    xa_store(&xa, 0xFFFFFFFFUL, ptr(9), GFP_KERNEL);
    XA_STATE(last, &xa, 0xFFFFFFFFUL);
    EXPECT_EQ(xas_load(&last), ptr(9));
    EXPECT_EQ(last.xa_offset, 63);
    // Pausing moves to the index after the current one, which wraps from the last index to 0.
    // XAS_BOUNDS records that the end was reached, so the next find returns null instead of
    // starting over.
    xas_pause(&last);
    EXPECT_EQ(last.xa_index, 0u);
    EXPECT_EQ(last.xa_node, XAS_BOUNDS);
    EXPECT_EQ(xas_find(&last, ULONG_MAX), nullptr);
    xa_destroy(&xa);
}

TEST_F(XArrayTest, erase_leaves_retry_for_readers_inside)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 0, ptr(1), GFP_KERNEL);
    xa_store(&xa, 1, ptr(2), GFP_KERNEL);
    XA_STATE(reader, &xa, 0);
    EXPECT_EQ(xas_load(&reader), ptr(1));
    xa_erase(&xa, 1); // the leaf goes, index 0 moves to the head
    // The cursor still points into the removed leaf, where slot 0 now holds a retry entry.
    // xas_retry resets the cursor, so the next load walks from the head and finds the moved entry.
    void *seen = xas_reload(&reader);
    EXPECT_TRUE(xa_is_retry(seen));
    EXPECT_TRUE(xas_retry(&reader, seen));
    EXPECT_EQ(xas_load(&reader), ptr(1));
    xa_destroy(&xa);
}

TEST_F(XArrayTest, out_of_memory_leaves_array_unchanged)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 0, ptr(1), GFP_KERNEL);
    seam_fail_allocations_after(0);
    // Index 1000 needs new nodes. The failure comes back encoded in the returned pointer, hence
    // xa_err.
    void *r = xa_store(&xa, 1000, ptr(2), GFP_KERNEL);
    EXPECT_EQ(xa_err(r), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(xa_load(&xa, 0), ptr(1));
    EXPECT_EQ(xa_load(&xa, 1000), nullptr);
    check_tree(&xa);
    // Failing only the non-sleeping attempt: the retry allocates and succeeds.
    seam_fail_allocations_after(0);
    XA_STATE(xas, &xa, 70);
    // The cursor store does not allocate again by itself: it keeps the error in the cursor.
    // xas_nomem then gets memory and returns true to ask for another try; without a pending error
    // it returns false, which ends a retry loop.
    xas_store(&xas, ptr(3));
    EXPECT_EQ(xas_error(&xas), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_TRUE(xas_nomem(&xas, GFP_KERNEL));
    EXPECT_EQ(xas_store(&xas, ptr(3)), nullptr);
    EXPECT_EQ(xas_error(&xas), 0);
    EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
    EXPECT_EQ(xa_load(&xa, 70), ptr(3));
    xa_destroy(&xa);
}

TEST_F(XArrayTest, refuses_advanced_entries)
{
    DEFINE_XARRAY(xa);
    // These entries are reserved for the array's own use; both calls must refuse them and leave
    // the array empty.
    EXPECT_EQ(xa_err(xa_store(&xa, 3, XA_RETRY_ENTRY, GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(xa_insert(&xa, 3, xa_mk_sibling(1), GFP_KERNEL), -EINVAL);
    EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArrayTest, allocating_array_zero_entries)
{
    DEFINE_XARRAY_ALLOC(xa);
    // In an allocating array, storing null reserves the index: it loads as null, but an insert
    // finds it busy and its free mark is clear until xa_erase.
    EXPECT_EQ(xa_store(&xa, 4, nullptr, GFP_KERNEL), nullptr);
    EXPECT_EQ(xa_load(&xa, 4), nullptr);
    EXPECT_EQ(xa_insert(&xa, 4, ptr(1), GFP_KERNEL), -EBUSY);
    EXPECT_FALSE(xa_get_mark(&xa, 4, XA_FREE_MARK));
    EXPECT_EQ(xa_erase(&xa, 4), nullptr);
    EXPECT_TRUE(xa_get_mark(&xa, 4, XA_FREE_MARK) || xa_empty(&xa));
    EXPECT_EQ(xa_insert(&xa, 4, ptr(1), GFP_KERNEL), 0);
    xa_destroy(&xa);
    // Destroying restores the starting state, in which the whole array is marked free.
    EXPECT_TRUE(xa_marked(&xa, XA_FREE_MARK));
}

TEST_F(XArrayTest, find_marked_free_on_empty_alloc_array)
{
    DEFINE_XARRAY_ALLOC(xa);
    XA_STATE(xas, &xa, 0);
    // A free slot has no entry to return, so null is also the result on success. The cursor tells
    // the rest: node null with index 0 means the head itself is free.
    EXPECT_EQ(xas_find_marked(&xas, ULONG_MAX, XA_FREE_MARK), nullptr);
    EXPECT_EQ(xas.xa_node, nullptr);
    EXPECT_EQ(xas.xa_index, 0u);
    DEFINE_XARRAY(plain);
    unsigned long idx = 0;
    xa_store(&plain, 7, ptr(1), GFP_KERNEL);
    EXPECT_EQ(xa_find(&plain, &idx, ULONG_MAX, XA_MARK_1), nullptr);
    idx = 0xFFFFFFFFUL;
    // Nothing follows the last index. A search that wrapped to 0 would wrongly find the entry at
    // 7.
    EXPECT_EQ(xa_find_after(&plain, &idx, ULONG_MAX, XA_PRESENT), nullptr);
    xa_destroy(&plain);
}

TEST_F(XArrayTest, alloc_uses_head_then_leaf_and_reports_busy)
{
    DEFINE_XARRAY_ALLOC(xa);
    u32 id = 99;
    EXPECT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(xa.xa_head, ptr(1));
    EXPECT_EQ(xa_alloc(&xa, &id, ptr(2), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(xa_is_node(xa.xa_head));

    for (u32 i : { 5u, 6u, 7u })
        xa_store(&xa, i, ptr(i), GFP_KERNEL);
    // Ids 2 to 4 are free but outside the limit, so the full range 5 to 7 reports busy until 6 is
    // erased.
    EXPECT_EQ(xa_alloc(&xa, &id, ptr(3), XA_LIMIT(5, 7), GFP_KERNEL), -EBUSY);
    xa_erase(&xa, 6);
    EXPECT_EQ(xa_alloc(&xa, &id, ptr(3), XA_LIMIT(5, 7), GFP_KERNEL), 0);
    EXPECT_EQ(id, 6u);
    xa_destroy(&xa);

    DEFINE_XARRAY(plain);
    // A plain array does not track free slots and cannot hand out ids.
    EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
}

TEST_F(XArrayTest, alloc_model_fills_gaps_in_order)
{
    std::mt19937 rng(77);
    DEFINE_XARRAY_ALLOC(xa);
    std::set<u32> used;
    for (int step = 0; step < 3000; step++) {
        if (used.empty() || rng() % 3) {
            u32 id;
            ASSERT_EQ(xa_alloc(&xa, &id, ptr(step + 1), XA_LIMIT(0, 5000), GFP_KERNEL), 0);
            // The lowest gap is recomputed from scratch each time. At most 3000 ids exist against
            // a limit of 5000, so the allocation must succeed.
            u32 expect = 0;
            while (used.count(expect))
                expect++;
            ASSERT_EQ(id, expect);
            used.insert(id);
        } else {
            u32 victim = *std::next(used.begin(), (long)(rng() % used.size()));
            ASSERT_NE(xa_erase(&xa, victim), nullptr);
            used.erase(victim);
        }
    }
    xa_destroy(&xa);
}

TEST_F(XArrayTest, alloc_cyclic_wraps)
{
    DEFINE_XARRAY_ALLOC(xa);
    u32 id, next = 0xFFFFFFFFu;
    xa_store(&xa, 0, ptr(1), GFP_KERNEL);
    // The top id is given out and next wraps to 0, but the call still returns 0. The wrap is kept
    // in a flag, and the following call returns 1 and clears it. That call gets id 1 because 0 is
    // taken.
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(2), xa_limit_32b, &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(next, 0u);
    EXPECT_TRUE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(3), xa_limit_32b, &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_FALSE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(next, 2u);
    // Wrapping within a limit: from next = 10 over a full top end.
    next = 10;
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(4), XA_LIMIT(1, 10), &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, 10u);
    // After id 10 nothing is left up to the limit, so the search restarts at 1. That id is in use,
    // which gives 2 and the wrapped result 1.
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(5), XA_LIMIT(1, 10), &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 2u);
    xa_destroy(&xa);
}

TEST_F(XArrayTest, cmpxchg_only_on_match)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 9, ptr(1), GFP_KERNEL);
    // The current entry is returned either way; the exchange took place only if it equals the
    // expected one.
    EXPECT_EQ(xa_cmpxchg(&xa, 9, ptr(2), ptr(3), GFP_KERNEL), ptr(1));
    EXPECT_EQ(xa_load(&xa, 9), ptr(1));
    EXPECT_EQ(xa_cmpxchg(&xa, 9, ptr(1), ptr(3), GFP_KERNEL), ptr(1));
    EXPECT_EQ(xa_load(&xa, 9), ptr(3));
    // A reserved index loads as null yet blocks an insert until it is released.
    EXPECT_EQ(xa_reserve(&xa, 12, GFP_KERNEL), 0);
    EXPECT_EQ(xa_load(&xa, 12), nullptr);
    EXPECT_EQ(xa_insert(&xa, 12, ptr(4), GFP_KERNEL), -EBUSY);
    xa_release(&xa, 12);
    EXPECT_EQ(xa_insert(&xa, 12, ptr(4), GFP_KERNEL), 0);
    xa_destroy(&xa);
}

TEST_F(XArrayTest, destroy_resets_root_marks)
{
    DEFINE_XARRAY_FLAGS(busy, XA_FLAGS_ALLOC1);
    u32 id;
    EXPECT_EQ(xa_alloc(&busy, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u); // index 0 counts as taken
    xa_destroy(&busy);
    EXPECT_EQ(busy.xa_head, nullptr);
    // Unlike the array that starts at 0, this one has no free mark on the root when empty, since
    // index 0 counts as taken.
    EXPECT_FALSE(xa_marked(&busy, XA_FREE_MARK));

    DEFINE_XARRAY(xa);
    for (u32 i = 0; i < 300; i += 3) {
        xa_store(&xa, i, ptr(i + 1), GFP_KERNEL);
        xa_set_mark(&xa, i, XA_MARK_2);
    }
    xa_destroy(&xa);
    EXPECT_EQ(xa.xa_head, nullptr);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
}

TEST_F(XArrayTest, extract_and_find_with_filters)
{
    DEFINE_XARRAY(xa);
    for (u32 i = 10; i < 400; i += 10) {
        xa_store(&xa, i, ptr(i), GFP_KERNEL);
        if (i % 30 == 0)
            xa_set_mark(&xa, i, XA_MARK_1);
    }
    void *dst[8];
    // Starts between entries, so the first hit is 100, and the limit of 8 ends the copy at 170.
    // With the mark filter, 30, 60 and 90 match up to 100.
    EXPECT_EQ(xa_extract(&xa, dst, 95, 1000, 8, XA_PRESENT), 8u);
    EXPECT_EQ(dst[0], ptr(100));
    EXPECT_EQ(dst[7], ptr(170));
    EXPECT_EQ(xa_extract(&xa, dst, 0, 100, 8, XA_MARK_1), 3u);
    EXPECT_EQ(dst[2], ptr(90));
    unsigned long idx = 91;
    EXPECT_EQ(xa_find(&xa, &idx, 1000, XA_MARK_1), ptr(120));
    EXPECT_EQ(idx, 120u);
    // xa_find includes the start index, xa_find_after does not: from 120 the next marked entry is
    // 150.
    EXPECT_EQ(xa_find_after(&xa, &idx, 1000, XA_MARK_1), ptr(150));
    idx = 391;
    EXPECT_EQ(xa_find(&xa, &idx, 1000, XA_PRESENT), nullptr);
    EXPECT_EQ(idx, 391u); // untouched when nothing is found
    xa_destroy(&xa);
}

TEST_F(XArrayTest, create_range_then_stores_need_no_memory)
{
    DEFINE_XARRAY(xa);
    xa_lock(&xa);
    // Order 12 covers 4096 indices, 4096 to 8191. Creating the range builds the nodes beforehand,
    // repeating while xas_nomem supplies memory, and leaves the cursor at the start with shift 0
    // for single stores.
    XA_STATE_ORDER(xas, &xa, 4096, 12);
    do {
        xas_create_range(&xas);
    } while (xas_nomem(&xas, GFP_KERNEL));
    ASSERT_EQ(xas_error(&xas), 0);
    EXPECT_EQ(xas.xa_index, 4096u);
    EXPECT_EQ(xas.xa_shift, 0);
    // From here an allocation would fail, so a store that still needs a node shows up as a cursor
    // error.
    seam_fail_allocations_after(0);
    for (u32 i = 0; i < 4096; i++) {
        xas_store(&xas, xa_mk_value(i));
        ASSERT_EQ(xas_error(&xas), 0) << i;
        xas_next(&xas);
    }
    seam_fail_allocations_after(-1);
    xa_unlock(&xa);
    for (u32 i = 0; i < 4096; i += 97)
        EXPECT_EQ(xa_load(&xa, 4096 + i), xa_mk_value(i));
    check_tree(&xa);

    // Conflicts inside a range, one by one.
    XA_STATE_ORDER(conf, &xa, 4096, 6);
    unsigned int n = 0;
    while (xas_find_conflict(&conf))
        n++;
    EXPECT_EQ(n, 64u);
    xa_destroy(&xa);
}

TEST_F(XArrayTest, delete_node_drops_subtree)
{
    DEFINE_XARRAY(xa);
    for (u32 i = 0; i < 64; i++)
        xa_store(&xa, 128 + i, ptr(i + 1), GFP_KERNEL);
    xa_store(&xa, 5, ptr(99), GFP_KERNEL);
    XA_STATE(xas, &xa, 130);
    xas_load(&xas);
    ASSERT_EQ(xas.xa_node->shift, 0);
    int updates = 0;
    static int *counter;
    // The callback captures nothing and reaches the local count through this static pointer, which
    // must be set before the delete.
    counter = &updates;
    xa_lock(&xa);
    xa_delete_node(xas.xa_node, [](xa_node *) { (*counter)++; });
    xa_unlock(&xa);
    EXPECT_GT(updates, 0);
    EXPECT_EQ(xa_load(&xa, 130), nullptr);
    EXPECT_EQ(xa_load(&xa, 5), ptr(99));
    // Index 5 was in slot 0 of the top node and the deleted leaf in slot 2, so the delete must
    // also shrink the tree to pass this check.
    check_tree(&xa);
    xa_destroy(&xa);
}

TEST_F(XArrayTest, typed_wrapper)
{
    struct thing {
        int v;
    } a{ 1 }, b{ 2 };
    xarray_of<thing> things;
    things.init();
    EXPECT_EQ(things.store(3, &a, GFP_KERNEL), 0);
    thing *old = nullptr;
    // The status is the return value; the previous entry comes back through the optional last
    // argument.
    EXPECT_EQ(things.store(3, &b, GFP_KERNEL, &old), 0);
    EXPECT_EQ(old, &a);
    EXPECT_EQ(things.load(3)->v, 2);
    unsigned long idx = 0;
    EXPECT_EQ(things.find(&idx, ULONG_MAX), &b);
    EXPECT_EQ(things.erase(3), &b);
    things.destroy();
}

TEST_F(XArrayTest, find_from_inside_an_empty_upper_slot)
{
    // The search starts in an empty slot of a non-leaf node and must land
    // on the first index of the next slot, not carry its low bits along.
    DEFINE_XARRAY(xa);
    xa_store(&xa, 64, ptr(1), GFP_KERNEL);
    xa_store(&xa, 70000, ptr(2), GFP_KERNEL);
    xa_set_mark(&xa, 64, XA_MARK_0);
    xa_set_mark(&xa, 70000, XA_MARK_0);
    for (xa_mark_t filter : { XA_MARK_0, XA_PRESENT }) {
        // Index 5 lies in an empty slot covering 0 to 63. Keeping its low bits would continue at
        // 69 and miss the entry at 64.
        unsigned long idx = 5;
        EXPECT_EQ(xa_find(&xa, &idx, ULONG_MAX, filter), ptr(1));
        EXPECT_EQ(idx, 64u);
        idx = 100;
        EXPECT_EQ(xa_find(&xa, &idx, ULONG_MAX, filter), ptr(2));
        EXPECT_EQ(idx, 70000u);
    }
    xa_destroy(&xa);
}
