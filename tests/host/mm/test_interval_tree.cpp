// The interval trees of regions and of anon_vma chains: queries against a
// brute-force overlap list over random intervals, with removals between.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

namespace {
// The body is tokenised above the seam and kernel headers, so no macro they define can change the
// std::sort call in it.
template <typename I, typename C> void sort_by(I a, I b, C c) { std::sort(a, b, c); }
} // namespace

#include "seam/host_names.h"
#include <morvu/rmap.h>

namespace {

// Collects each region overlapping [first, last], both ends included, in the order the iterator
// yields them. Every step repeats the bounds given to iter_first. Callers compare whole vectors,
// so a wrong order fails as surely as a missing region.
std::vector<vm_area_struct *> query(rb_root_cached *root, unsigned long first, unsigned long last)
{
    std::vector<vm_area_struct *> out;
    for (vm_area_struct *v = vma_interval_tree_iter_first(root, first, last); v;
         v = vma_interval_tree_iter_next(v, first, last))
        out.push_back(v);
    return out;
}

TEST(IntervalTree, queries_match_a_brute_force_overlap_list)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(101);
    std::vector<vm_area_struct> nodes(300);
    // Mirrors which nodes are in the tree, so the loop never inserts a node twice or removes an
    // absent one.
    std::vector<bool> in(nodes.size());
    std::vector<unsigned long> order(nodes.size()); // insertion sequence
    rb_root_cached root = RB_ROOT_CACHED;
    unsigned long seq = 0;
    for (size_t i = 0; i < nodes.size(); i++) {
        // The interval of a node is set before its first insertion and stays unchanged, as the
        // tree is ordered by it. Offsets reach 1999 and lengths 100 pages, so the last page
        // covered is at most 2098.
        nodes[i].vm_pgoff = rng() % 2000;
        nodes[i].vm_start = 0x10000000;
        nodes[i].vm_end = nodes[i].vm_start + 4096 * (1 + rng() % 100);
    }
    for (int round = 0; round < 400; round++) {
        size_t i = rng() % nodes.size();
        if (in[i])
            vma_interval_tree_remove(&nodes[i], &root);
        else {
            vma_interval_tree_insert(&nodes[i], &root);
            // A node that is removed and inserted again gets a new number, so it sorts behind
            // nodes of equal start that stayed in the tree.
            order[i] = seq++;
        }
        in[i] = !in[i];
        // first can be 2099, one past any possible interval, so empty results are tested too.
        unsigned long first = rng() % 2100, last = first + rng() % 150;
        std::vector<vm_area_struct *> want;
        for (size_t k = 0; k < nodes.size(); k++)
            if (in[k] && nodes[k].vm_pgoff <= last && nodes[k].vm_pgoff + vma_pages(&nodes[k]) - 1 >= first)
                want.push_back(&nodes[k]);
        // In order of start; equal starts in insertion order.
        sort_by(want.begin(), want.end(), [&](vm_area_struct *a, vm_area_struct *b) {
            return a->vm_pgoff != b->vm_pgoff ? a->vm_pgoff < b->vm_pgoff : order[a - &nodes[0]] < order[b - &nodes[0]];
        });
        ASSERT_EQ(query(&root, first, last), want) << "round " << round;
    }
}

TEST(IntervalTree, insert_after_places_the_fork_copy_next_to_its_parent)
{
    std::vector<vm_area_struct> nodes(40);
    rb_root_cached root = RB_ROOT_CACHED;
    for (size_t i = 0; i < 20; i++) {
        nodes[i].vm_pgoff = i * 3;
        nodes[i].vm_start = 0;
        nodes[i].vm_end = 4096 * 5;
        vma_interval_tree_insert(&nodes[i], &root);
    }
    for (size_t i = 20; i < 40; i++) {
        // The copy has its parent's offset and length, so the two intervals are equal and only
        // insert_after decides their order. The parent is already in the tree.
        nodes[i] = nodes[i - 20];
        vma_file_tree_insert_after(&nodes[i], &nodes[i - 20], &root);
    }
    // Every parent is followed by its copy, and queries still find both.
    std::vector<vm_area_struct *> all = query(&root, 0, 1000);
    // Fatal on mismatch, because the loop below indexes up to all[39].
    ASSERT_EQ(all.size(), 40u);
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(all[2 * i], &nodes[i]);
        EXPECT_EQ(all[2 * i + 1], &nodes[i + 20]);
    }
    EXPECT_EQ(query(&root, 58, 58).size(), 4u); // pgoff 54..58 and 57..61
}

TEST(IntervalTree, anon_chains_are_found_by_their_regions_offsets)
{
    vm_area_struct a{}, b{};
    // a covers offsets 10..13 and b covers 12..21: 13 hits both, 14..30 only b, and 22..30
    // neither.
    a.vm_pgoff = 10, a.vm_start = 0, a.vm_end = 4096 * 4;
    b.vm_pgoff = 12, b.vm_start = 0, b.vm_end = 4096 * 10;
    anon_vma_chain ca{}, cb{};
    // A chain has no offsets of its own, so its region must be set before it is inserted.
    ca.vma = &a;
    cb.vma = &b;
    rb_root_cached root = RB_ROOT_CACHED;
    anon_vma_interval_tree_insert(&ca, &root);
    anon_vma_interval_tree_insert(&cb, &root);
    EXPECT_EQ(anon_vma_interval_tree_iter_first(&root, 13, 13), &ca);
    EXPECT_EQ(anon_vma_interval_tree_iter_next(&ca, 13, 13), &cb);
    EXPECT_EQ(anon_vma_interval_tree_iter_first(&root, 14, 30), &cb);
    EXPECT_EQ(anon_vma_interval_tree_iter_first(&root, 22, 30), nullptr);
    anon_vma_interval_tree_remove(&cb, &root);
    EXPECT_EQ(anon_vma_interval_tree_iter_next(&ca, 13, 13), nullptr);
}

} // namespace
