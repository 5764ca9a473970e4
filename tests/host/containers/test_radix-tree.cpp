/*
 * Checks a radix tree with 32-bit indexes and 64 slots per node: its shape, tags, iteration, gang
 * lookups and preloaded node reserve. Most tests work on the fixture's root_, which TearDown
 * empties before the base class counts leaked objects; a test with a root of its own has to empty
 * it itself. The model test runs random operations against a std::map of items and one std::set
 * per tag, comparing the touched index after each step and the whole tree at intervals.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "containers_support.h"
#include <morvu/radix-tree.h>

namespace {
// Multiples of four leave the low two bits clear; the tree uses them to mark nodes and value
// entries.
void *ptr(unsigned long v) { return reinterpret_cast<void *>(v << 2); }
class RadixTreeTest : public ContainerTest {
protected:
    void TearDown() override
    {
        // Deletes whatever a test left in the tree and repeats until a lookup from index 0 finds
        // nothing; the looked-up items themselves are not used.
        for (;;) {
            void *res[16];
            unsigned int n = radix_tree_gang_lookup(&root_, res, 0, 16);
            if (!n)
                break;
            radix_tree_iter iter;
            void **slot;
            radix_tree_for_each_slot(slot, &root_, &iter, 0)
                radix_tree_iter_delete(&root_, &iter, slot);
        }
        EXPECT_TRUE(radix_tree_empty(&root_));
        // Runs last, because the base class checks for leaks once the deleted nodes have been
        // freed.
        ContainerTest::TearDown();
    }
    radix_tree_root root_ = RADIX_TREE_INIT(root_, GFP_KERNEL);
};
} // namespace

TEST_F(RadixTreeTest, head_then_two_levels)
{
    ASSERT_EQ(radix_tree_insert(&root_, 0, ptr(1)), 0);
    // A single item at index 0 sits directly in the head, with no node allocated.
    EXPECT_EQ(root_.xa_head, ptr(1));
    // Index 64 is one past what a single node holds. 64 >> 6 selects slot 1 of the new top node
    // and 64 & 63 selects slot 0 below it.
    ASSERT_EQ(radix_tree_insert(&root_, 64, ptr(2)), 0);
    ASSERT_TRUE(xa_is_node(root_.xa_head));
    radix_tree_node *top = xa_to_node(root_.xa_head);
    EXPECT_EQ(top->shift, 6);
    ASSERT_TRUE(xa_is_node(top->slots[0]));
    ASSERT_TRUE(xa_is_node(top->slots[1]));
    EXPECT_EQ(xa_to_node(top->slots[0])->slots[0], ptr(1));
    EXPECT_EQ(xa_to_node(top->slots[1])->slots[0], ptr(2));
    EXPECT_EQ(radix_tree_insert(&root_, 64, ptr(3)), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root_, 64), ptr(2));
}

TEST_F(RadixTreeTest, delete_last_item_empties_tree_and_tags)
{
    ASSERT_EQ(radix_tree_insert(&root_, 500, ptr(1)), 0);
    radix_tree_tag_set(&root_, 500, 1);
    EXPECT_TRUE(radix_tree_tagged(&root_, 1));
    EXPECT_EQ(radix_tree_delete(&root_, 500), ptr(1));
    EXPECT_EQ(root_.xa_head, nullptr);
    // Deleting the item must also clear its tag all the way up to the root.
    EXPECT_FALSE(radix_tree_tagged(&root_, 1));
    EXPECT_EQ(radix_tree_delete(&root_, 500), nullptr);
}

TEST_F(RadixTreeTest, tags_at_edges)
{
    EXPECT_EQ(radix_tree_tag_get(&root_, 1u << 20, 0), 0);
    ASSERT_EQ(radix_tree_insert(&root_, 3, ptr(1)), 0);
    // Index 4 holds no item, so there is nothing to return.
    EXPECT_EQ(radix_tree_tag_clear(&root_, 4, 0), nullptr);
    EXPECT_EQ(radix_tree_tag_set(&root_, 3, 0), ptr(1));
    EXPECT_EQ(radix_tree_tag_get(&root_, 3, 0), 1);
    // An index beyond the height of the tree reads as untagged.
    EXPECT_EQ(radix_tree_tag_get(&root_, 1u << 20, 0), 0);
    EXPECT_EQ(radix_tree_tag_clear(&root_, 3, 0), ptr(1));
    EXPECT_FALSE(radix_tree_tagged(&root_, 0));
    // The item given differs from the one stored, so nothing is deleted.
    EXPECT_EQ(radix_tree_delete_item(&root_, 3, ptr(2)), nullptr);
    EXPECT_EQ(radix_tree_lookup(&root_, 3), ptr(1));
}

TEST_F(RadixTreeTest, gang_lookup_limits_and_wrap)
{
    void *res[4];
    ASSERT_EQ(radix_tree_insert(&root_, 10, ptr(1)), 0);
    EXPECT_EQ(radix_tree_gang_lookup(&root_, res, 0, 0), 0u);
    EXPECT_EQ(radix_tree_gang_lookup(&root_, res, 11, 4), 0u);
    ASSERT_EQ(radix_tree_insert(&root_, 0xFFFFFFFFUL, ptr(2)), 0);
    radix_tree_iter iter;
    void **slot;
    std::vector<u32> seen;
    radix_tree_for_each_slot(slot, &root_, &iter, 0)
        seen.push_back(iter.index);
    EXPECT_EQ(seen, (std::vector<u32>{ 10, 0xFFFFFFFFu }));
    // Stepping past 0xFFFFFFFF wraps next_index to 0. The next call has to take that as the end;
    // starting again at 0 would loop for ever.
    EXPECT_EQ(iter.next_index, 0u);
    EXPECT_EQ(radix_tree_next_chunk(&root_, &iter, 0), nullptr);
}

TEST_F(RadixTreeTest, model_insert_delete_tags_iterate)
{
    std::mt19937 rng(31337);
    std::map<u32, void *> model;
    std::set<u32> tags[RADIX_TREE_MAX_TAGS];
    for (int step = 0; step < 5000; step++) {
        // Half the indexes are dense and below 3000; the others span all 32 bits and force tall
        // trees.
        u32 index = (rng() & 1) ? rng() % 3000 : (u32)rng();
        if (!model.empty() && rng() % 3 == 0)
            index = std::next(model.begin(), (long)(rng() % model.size()))->first;
        unsigned int op = rng() % 8;
        // Of eight outcomes, three insert, two delete, two set a tag and one clears a tag.
        if (op < 3) {
            // Stores both plain pointers and value entries, which are encoded differently in a
            // slot.
            void *item = (rng() & 1) ? ptr(step + 1) : xa_mk_value(step);
            int err = radix_tree_insert(&root_, index, item);
            if (model.count(index)) {
                ASSERT_EQ(err, -EEXIST);
            } else {
                ASSERT_EQ(err, 0);
                model[index] = item;
            }
        } else if (op < 5) {
            void *old = radix_tree_delete(&root_, index);
            ASSERT_EQ(old, model.count(index) ? model[index] : nullptr);
            model.erase(index);
            // An item takes its tags with it, so an item inserted later at this index must start
            // untagged.
            for (auto &t : tags)
                t.erase(index);
        } else if (op < 7) {
            // Tags are set on present items only, as the index must hold something to tag.
            if (model.count(index)) {
                unsigned int t = rng() % RADIX_TREE_MAX_TAGS;
                radix_tree_tag_set(&root_, index, t);
                tags[t].insert(index);
            }
        } else {
            unsigned int t = rng() % RADIX_TREE_MAX_TAGS;
            // The item is returned whether or not the tag was set; null means the index is empty.
            EXPECT_EQ(radix_tree_tag_clear(&root_, index, t), model.count(index) ? model[index] : nullptr);
            tags[t].erase(index);
        }
        for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
            ASSERT_EQ(radix_tree_tag_get(&root_, index, t), (int)tags[t].count(index));
            // The root's tag must be set exactly as long as some item carries it.
            ASSERT_EQ(!!radix_tree_tagged(&root_, t), !tags[t].empty());
        }
        if (step % 100 == 0) {
            radix_tree_iter iter;
            void **slot;
            auto it = model.begin();
            radix_tree_for_each_slot(slot, &root_, &iter, 0) {
                ASSERT_NE(it, model.end());
                ASSERT_EQ(iter.index, it->first);
                ASSERT_EQ(*slot, it->second);
                ++it;
            }
            ASSERT_EQ(it, model.end());
            for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
                auto tit = tags[t].begin();
                radix_tree_for_each_tagged(slot, &root_, &iter, 0, t) {
                    ASSERT_NE(tit, tags[t].end());
                    ASSERT_EQ(iter.index, *tit);
                    ++tit;
                }
                ASSERT_EQ(tit, tags[t].end());
            }
            void *res[7];
            u32 from = rng() % 4000;
            unsigned int n = radix_tree_gang_lookup_tag(&root_, res, from, 7, 2);
            auto tit = tags[2].lower_bound(from);
            for (unsigned int i = 0; i < n; i++, ++tit)
                ASSERT_EQ(res[i], model[*tit]);
            // Fewer than seven results are right only if no tagged index remains after them.
            ASSERT_TRUE(n == 7 || tit == tags[2].end());
        }
        ASSERT_EQ(radix_tree_lookup(&root_, index), model.count(index) ? model[index] : nullptr);
    }
    seam_rcu_quiescent();
}

TEST_F(RadixTreeTest, preload_reserve_covers_exhausted_cache)
{
    // This root is local, so the fixture does not empty it and the test deletes its item below.
    radix_tree_root atomic_root = RADIX_TREE_INIT(atomic_root, GFP_ATOMIC);
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    EXPECT_EQ(radix_tree_preloads.nr, (unsigned)RADIX_TREE_PRELOAD_SIZE);
    seam_fail_allocations_after(0);
    EXPECT_EQ(radix_tree_insert(&atomic_root, 0xFFFFFFFFUL, ptr(1)), 0);
    // Each level resolves 6 bits, so a 32-bit index needs six levels, and all six nodes came out
    // of the reserve.
    EXPECT_EQ(radix_tree_preloads.nr, (unsigned)RADIX_TREE_PRELOAD_SIZE - 6);
    radix_tree_preload_end();

    // Interrupt context must leave the reserve alone.
    __preempt_count += HARDIRQ_OFFSET;
    // Fails although the reserve still has nodes, because the cache is exhausted and the reserve
    // is off limits here.
    EXPECT_EQ(radix_tree_insert(&atomic_root, 1000, ptr(2)), -ENOMEM);
    __preempt_count -= HARDIRQ_OFFSET;
    EXPECT_EQ(radix_tree_preloads.nr, (unsigned)RADIX_TREE_PRELOAD_SIZE - 6);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(radix_tree_lookup(&atomic_root, 0xFFFFFFFFUL), ptr(1));
    EXPECT_EQ(radix_tree_delete(&atomic_root, 0xFFFFFFFFUL), ptr(1));
    EXPECT_TRUE(radix_tree_empty(&atomic_root));
    seam_fail_allocations_after(0);
    // The reserve is still six nodes short, so refilling it has to allocate, and that fails.
    EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
    seam_fail_allocations_after(-1);
}

TEST_F(RadixTreeTest, lookup_slot_and_replace)
{
    ASSERT_EQ(radix_tree_insert(&root_, 70, ptr(1)), 0);
    void **slot = radix_tree_lookup_slot(&root_, 70);
    ASSERT_NE(slot, nullptr);
    // Swaps the item through the slot pointer found above, without another descent from the root.
    radix_tree_replace_slot(&root_, slot, ptr(2));
    EXPECT_EQ(radix_tree_lookup(&root_, 70), ptr(2));
    // Index 71 shares a node with 70, but an empty slot is reported as null and not by its
    // address.
    EXPECT_EQ(radix_tree_lookup_slot(&root_, 71), nullptr);
}
