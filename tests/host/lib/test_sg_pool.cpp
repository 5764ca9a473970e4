// Scatter-list pools: start-up with injected failures, and chained tables
// built from the pools and a caller's first chunk.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "../../../lib/sg_pool_internal.h"
#include <morvu/mempool.h>

namespace {
// Exercises the five scatter-list pools and the tables chained from their chunks. The pools are
// set up once and then shared, so the start-up test can only run before another test has built
// them, while the others build them on demand. Two measures show what happened: the count of live
// objects tells how many chunks a table took and gave back, and a drop in a pool's reserve tells
// which pool served a request.
void ensure_pools()
{
    // A non-null first pool stands for all of them, since a failed start-up clears every entry.
    if (!sg_pools[0].pool) {
        ASSERT_EQ(sg_pool_init(), 0);
    }
}

// Which pool served a chunk: with the allocator failing, the chunk comes
// from that pool's reserve.
int pool_serving(int nents)
{
    int before[SG_POOLS_NR];
    // Only the pool that serves the request loses an element, so comparing these counts afterwards
    // identifies it.
    for (int k = 0; k < SG_POOLS_NR; k++)
        before[k] = sg_pools[k].pool->curr_nr;
    seam_fail_allocations_after(0);
    sg_entry *c = sg_pool_alloc((unsigned)nents, GFP_ATOMIC);
    seam_fail_allocations_after(-1);
    int which = -1;
    for (int k = 0; k < SG_POOLS_NR; k++)
        if (sg_pools[k].pool->curr_nr != before[k])
            which = k;
    // Handing the chunk back refills the reserve, so the next probe starts from a full pool.
    if (c)
        sg_pool_free(c, (unsigned)nents);
    return which;
}
} // namespace

TEST(sg_pool, start_up_failures_leave_nothing_behind)
{
    if (sg_pools[0].pool)
        GTEST_SKIP() << "the pools already exist";
    const long live = seam_live_objects();
    bool slab_msg = false, pool_msg = false;
    int n = 0;
    // Round n lets n allocations through and fails the next. The loop ends at the first n that is
    // enough, so each allocation of the start-up has failed once by then.
    for (;; n++) {
        seam_log_clear();
        seam_fail_allocations_after(n);
        const int ret = sg_pool_init();
        seam_fail_allocations_after(-1);
        if (ret == 0)
            break;
        ASSERT_EQ(ret, -ENOMEM);
        const std::string log = seam_log();
        slab_msg |= log.find("SG_POOL: can't init sg slab sgpool-") != std::string::npos;
        pool_msg |= log.find("SG_POOL: can't init sg mempool sgpool-") != std::string::npos;
        // A failed start-up has to undo its earlier steps, or the next round would begin with
        // leftovers.
        ASSERT_EQ(seam_live_objects(), live) << "after failure " << n;
        for (const auto &p : sg_pools) {
            ASSERT_EQ(p.pool, nullptr);
            ASSERT_EQ(p.slab, nullptr);
        }
    }
    EXPECT_TRUE(slab_msg);
    EXPECT_TRUE(pool_msg);
    EXPECT_GE(n, 10) << "five caches and five pools";
    for (const auto &p : sg_pools)
        EXPECT_EQ(p.pool->min_nr, SG_MEMPOOL_SIZE);
}

TEST(sg_pool, chunk_size_classes)
{
    ensure_pools();
    // Both edges of each class: 8 entries still fit pool 0, while 9 need the 16-entry chunks of
    // pool 1.
    static const struct {
        int nents, pool;
    } cases[] = {{1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {64, 3}, {65, 4}, {128, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(pool_serving(c.nents), c.pool) << c.nents;
    // 129 is one more than the largest chunk holds. The call runs in a child process, so this one
    // carries on.
    EXPECT_DEATH(sg_pool_alloc(129, GFP_ATOMIC), "");
}

TEST(sg_pool, chained_tables)
{
    ensure_pools();
    const long live = seam_live_objects();
    sg_table t;
    ASSERT_EQ(sg_alloc_table_chained(&t, 8, nullptr, 0), 0);
    EXPECT_EQ(t.data_entries, 8u);
    EXPECT_TRUE(sg_is_last(&t.first_array[7]));
    EXPECT_EQ(seam_live_objects(), live + 1);
    sg_free_table_chained(&t, 0);
    EXPECT_EQ(seam_live_objects(), live);

    // 200 entries: a full 128-entry chunk whose last slot links the rest.
    ASSERT_EQ(sg_alloc_table_chained(&t, 200, nullptr, 0), 0);
    EXPECT_EQ(t.data_entries, 200u);
    ASSERT_TRUE(sg_is_chain(&t.first_array[127]));
    sg_entry *second = sg_chain_ptr(&t.first_array[127]);
    // The link uses up one slot, so the first chunk holds 127 entries and the second 200 - 127 =
    // 73, ending at index 72.
    EXPECT_TRUE(sg_is_last(&second[72]));
    // The link slot is not counted as an entry.
    EXPECT_EQ(sg_nents(t.first_array), 200);
    EXPECT_EQ(seam_live_objects(), live + 2);
    sg_free_table_chained(&t, 0);
    EXPECT_EQ(seam_live_objects(), live);

    // A caller's chunk big enough: nothing allocated.
    sg_entry mine[4];
    // The table is pointed at the caller's array first and is then built in place.
    t.first_array = mine;
    ASSERT_EQ(sg_alloc_table_chained(&t, 3, mine, 4), 0);
    EXPECT_EQ(seam_live_objects(), live);
    EXPECT_EQ(t.data_entries, 3u);
    EXPECT_TRUE(sg_is_last(&mine[2]));
    // The free is given the same first-chunk size as the allocation, so that the stack array is
    // not handed to a pool.
    sg_free_table_chained(&t, 4);
    // Too small: the caller's chunk first, then a pool chunk after its link.
    ASSERT_EQ(sg_alloc_table_chained(&t, 10, mine, 4), 0);
    EXPECT_EQ(t.first_array, mine);
    // The link takes the last of the four slots: three entries stay here and seven go to one pool
    // chunk.
    EXPECT_TRUE(sg_is_chain(&mine[3]));
    EXPECT_EQ(seam_live_objects(), live + 1);
    sg_free_table_chained(&t, 4);
    EXPECT_EQ(seam_live_objects(), live);
    // A one-entry chunk is ignored.
    sg_entry one[1];
    ASSERT_EQ(sg_alloc_table_chained(&t, 5, one, 1), 0);
    // With a single slot there would be room for a link but for no data.
    EXPECT_NE(t.first_array, one);
    EXPECT_EQ(seam_live_objects(), live + 1);
    sg_free_table_chained(&t, 1);
    EXPECT_EQ(seam_live_objects(), live);
    EXPECT_DEATH((void)sg_alloc_table_chained(&t, 0, nullptr, 0), "");
}
