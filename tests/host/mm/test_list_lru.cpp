// Object LRU lists: add and delete counts, walk budgets and callback
// results, per-cgroup lists, their growth and draining.
#include <cerrno>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/list_lru.h>
#include <morvu/memcontrol.h>
#include <morvu/rcupdate.h>

namespace {

struct item {
    list_head lru;
    int id;
};

struct walk_script {
    std::vector<list_lru_walk_result> results; // by call; skip after the end
    std::vector<int> seen;
    list_head isolated;
};

list_lru_walk_result scripted(list_head *h, list_lru_list *l, spinlock_t *, void *arg)
{
    auto *w = static_cast<walk_script *>(arg);
    const size_t call = w->seen.size();
    w->seen.push_back(container_of(h, item, lru)->id);
    const list_lru_walk_result r = call < w->results.size() ? w->results[call] : list_lru_walk_skip;
    if (r == list_lru_walk_removed || r == list_lru_walk_removed_restart)
        list_lru_isolate_move(l, h, &w->isolated);
    return r;
}

struct list_lru_fixture : ::testing::Test {
    list_lru lru{};
    item items[5];
    walk_script w;
    long live = 0;

    void SetUp() override
    {
        seam_fail_allocations_after(-1);
        live = seam_live_objects();
        INIT_LIST_HEAD(&w.isolated);
        for (int i = 0; i < 5; i++) {
            INIT_LIST_HEAD(&items[i].lru);
            items[i].id = i;
        }
    }
    void TearDown() override
    {
        list_lru_destroy(&lru);
        seam_rcu_quiescent();
        memcg_nr_cache_ids = 0;
        EXPECT_EQ(seam_live_objects(), live);
    }
    void fill()
    {
        for (item &it : items)
            ASSERT_TRUE(list_lru_add(&lru, &it.lru));
    }
    unsigned long walk(unsigned long budget)
    {
        return list_lru_walk_one(&lru, 0, nullptr, scripted, &w, &budget);
    }
};

TEST_F(list_lru_fixture, add_and_del_count_once)
{
    ASSERT_EQ(list_lru_init(&lru), 0);
    EXPECT_EQ(lru.shrinker_id, -1);
    fill();
    EXPECT_FALSE(list_lru_add(&lru, &items[2].lru));
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 5ul);
    EXPECT_TRUE(list_lru_del(&lru, &items[2].lru));
    EXPECT_FALSE(list_lru_del(&lru, &items[2].lru));
    EXPECT_EQ(list_lru_count_node(&lru, 0), 4ul);
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 4ul);
}

TEST_F(list_lru_fixture, walk_results_and_budget)
{
    ASSERT_EQ(list_lru_init(&lru), 0);
    fill();
    // Budget 3 over skipping items visits exactly 3.
    EXPECT_EQ(walk(3), 0ul);
    EXPECT_EQ(w.seen, (std::vector<int>{ 0, 1, 2 }));

    // Rotate 0, remove 1, remove-and-restart on 2, then restart without
    // counting on 3 (the head is now 3 after the rotation and removals:
    // 3 4 0), then skips: the budget of 7 ends the walk.
    w = {};
    INIT_LIST_HEAD(&w.isolated);
    w.results = { list_lru_walk_rotate, list_lru_walk_removed, list_lru_walk_removed_restart,
                  list_lru_walk_restart };
    EXPECT_EQ(walk(7), 2ul);
    EXPECT_EQ(w.seen, (std::vector<int>{ 0, 1, 2, 3, 3, 4, 0 }));
    EXPECT_EQ(list_lru_count_node(&lru, 0), 3ul);
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 3ul);
    EXPECT_EQ(list_first_entry(&w.isolated, item, lru)->id, 2); // moved to the head
}

TEST_F(list_lru_fixture, memcg_lists_grow_and_drain_to_parent)
{
    memcg_nr_cache_ids = 1;
    ASSERT_EQ(list_lru_init_memcg(&lru, nullptr), 0);
    unsigned long map[1] = { 0 };
    mem_cgroup child{};
    child.kmemcg_id = 0;
    child.shrinker_map = map;
    child.online = true;
    ASSERT_EQ(list_lru_memcg_resize_all(4), 0);
    memcg_nr_cache_ids = 4;
    mem_cgroup parent{};
    parent.kmemcg_id = 3;
    parent.shrinker_map = map;
    parent.online = true;

    // Objects of no cgroup go on the node's list; put two on id 0 by hand
    // as a cgroup's objects would be.
    ASSERT_TRUE(list_lru_add(&lru, &items[0].lru));
    list_lru_list *l0 = lru.node->memcg_lrus->lru[0];
    list_add_tail(&items[1].lru, &l0->list);
    list_add_tail(&items[2].lru, &l0->list);
    l0->nr_items = 2;
    lru.node->nr_items += 2;
    EXPECT_EQ(list_lru_count_one(&lru, 0, &child), 2ul);
    EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 1ul);

    // The node walk goes on into the cgroup lists only while budget is left.
    unsigned long budget = 2;
    list_lru_walk_node(&lru, 0, scripted, &w, &budget);
    EXPECT_EQ(w.seen, (std::vector<int>{ 0, 1 }));

    list_lru_memcg_drain_all(0, &parent);
    EXPECT_EQ(list_lru_count_one(&lru, 0, &child), 0ul);
    EXPECT_EQ(list_lru_count_one(&lru, 0, &parent), 2ul);
    EXPECT_EQ(list_lru_count_node(&lru, 0), 3ul);
    list_lru_del(&lru, &items[0].lru);
    list_del_init(&items[1].lru);
    list_del_init(&items[2].lru);
}

TEST_F(list_lru_fixture, failures_leave_nothing_allocated)
{
    memcg_nr_cache_ids = 2;
    seam_fail_allocations_after(2); // node array, id array, then the second list
    EXPECT_EQ(list_lru_init_memcg(&lru, nullptr), -ENOMEM);
    EXPECT_EQ(lru.node, nullptr);
    seam_fail_allocations_after(-1);
    list_lru_destroy(&lru); // a failed init: nothing to do

    list_lru other{};
    ASSERT_EQ(list_lru_init_memcg(&lru, nullptr), 0);
    ASSERT_EQ(list_lru_init_memcg(&other, nullptr), 0);
    // The first list grows, the second fails: the first is undone.
    seam_fail_allocations_after(3);
    EXPECT_EQ(list_lru_memcg_resize_all(4), -ENOMEM);
    seam_fail_allocations_after(-1);
    seam_rcu_quiescent();
    list_lru_destroy(&other);
}

} // namespace
