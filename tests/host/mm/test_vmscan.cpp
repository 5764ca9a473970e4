// Reclaim over group vectors, on real page-cache pages of the fixture
// memory: a group at its limit gives only its own pages while a neighbour
// and a group elsewhere keep theirs, memory.low is passed over until
// nothing else can be had (and then counted), memory.min never gives, and a
// removed group's pages are still found until its vector is empty.
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#undef EDEADLOCK
#include <morvu/bitops.h>
#include <morvu/err.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/swap.h>

namespace {

struct group_reclaim : ::testing::Test {
    pa_memory mem;
    mem_cgroup *p = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;
    address_space ma{}, mb{}, mc{};

    void SetUp() override
    {
        mem.setup(16, nullptr, true, false);
        page_wait_table_setup();
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        // P holds A and B; C sits beside P.
        p = make(&root_memcg);
        a = make(p);
        b = make(p);
        c = make(&root_memcg);
        for (address_space *m : {&ma, &mb, &mc}) {
            xa_init_flags(&m->i_pages, XA_FLAGS_LOCK_IRQ);
            m->gfp_mask = GFP_KERNEL;
            // No shadows: the working-set lists are not set up here.
            set_bit(mapping_flag_exiting, &m->flags);
        }
    }
    void TearDown() override
    {
        for (address_space *m : {&ma, &mb, &mc})
            truncate_inode_pages(m, 0);
        lru_drain_local();
        memcg_stock_drain();
        for (mem_cgroup *m : {a, b, c, p}) {
            if (!m)
                continue;
            EXPECT_EQ(memcg_memory_usage(m), 0ul);
            if (m->online)
                memcg_css_offline(m);
            memcg_css_free(m);
        }
    }
    static mem_cgroup *make(mem_cgroup *parent)
    {
        mem_cgroup *m = memcg_css_alloc(parent);
        EXPECT_FALSE(IS_ERR(m));
        EXPECT_EQ(memcg_css_online(m), 0);
        return m;
    }
    // Clean, unmapped cache pages charged to g.
    void fill(mem_cgroup *g, address_space *m, unsigned long n)
    {
        memcg_attach_task(get_current(), g);
        for (unsigned long i = 0; i < n; i++) {
            page *pg = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
            ASSERT_NE(pg, nullptr);
            ASSERT_EQ(add_to_page_cache_lru(pg, m, i, GFP_KERNEL), 0);
            ASSERT_EQ(page_memcg(pg), g);
            SetPageFlag(pg, PG_uptodate);
            unlock_page(pg);
            put_page(pg);
        }
        memcg_attach_task(get_current(), nullptr);
        lru_drain_local();
        memcg_stock_drain();
    }
    static unsigned long on_vector(mem_cgroup *g)
    {
        lruvec *lv = mem_cgroup_lruvec(g, &contig_page_data);
        unsigned long n = 0;
        for (int l = 0; l < NR_LRU_LISTS; l++)
            n += lruvec_lru_size(lv, (lru_list)l, MAX_NR_ZONES - 1);
        return n;
    }
    static unsigned long scans(mem_cgroup *g)
    {
        memcg_stat_fold(g);
        return memcg_events(g, PGSCAN_KSWAPD) + memcg_events(g, PGSCAN_DIRECT);
    }
    static unsigned long steals(mem_cgroup *g)
    {
        memcg_stat_fold(g);
        return memcg_events(g, PGSTEAL_KSWAPD) + memcg_events(g, PGSTEAL_DIRECT);
    }
};

TEST_F(group_reclaim, a_group_gives_only_its_own_pages_and_each_page_stays_on_its_vector)
{
    fill(a, &ma, 200);
    fill(b, &mb, 100);
    fill(c, &mc, 100);
    EXPECT_EQ(on_vector(a), 200ul);
    EXPECT_EQ(on_vector(b), 100ul);
    EXPECT_EQ(on_vector(c), 100ul);
    EXPECT_EQ(on_vector(p), 0ul) << "a parent's vector holds only its own pages";
    EXPECT_EQ(memcg_memory_usage(p), 300ul);

    const unsigned long got = memcg_reclaim_pages(a, 32, GFP_KERNEL, true);
    EXPECT_GE(got, 32ul);
    EXPECT_EQ(ma.nrpages, 200 - got);
    EXPECT_EQ(on_vector(a), ma.nrpages);
    EXPECT_EQ(memcg_memory_usage(a), ma.nrpages);
    EXPECT_EQ(mb.nrpages, 100ul);
    EXPECT_EQ(mc.nrpages, 100ul);
    EXPECT_GE(scans(a), got);
    EXPECT_EQ(steals(a), got);
    EXPECT_EQ(scans(b), 0ul);
    EXPECT_EQ(steals(b), 0ul);
    EXPECT_EQ(scans(c), 0ul);

    // The group's list counts are its own; the node's are the sum.
    memcg_stat_fold(a);
    EXPECT_EQ((unsigned long)memcg_node_page_state(a, NR_INACTIVE_FILE) +
                  (unsigned long)memcg_node_page_state(a, NR_ACTIVE_FILE),
              ma.nrpages);
    EXPECT_EQ((unsigned long)(node_page_state(&contig_page_data, NR_INACTIVE_FILE) +
                              node_page_state(&contig_page_data, NR_ACTIVE_FILE)),
              ma.nrpages + mb.nrpages + mc.nrpages);
}

TEST_F(group_reclaim, low_is_passed_over_until_nothing_else_gives_and_min_never_gives)
{
    fill(a, &ma, 100);
    fill(b, &mb, 100);
    page_counter_store_low(&b->memory, 100);

    // From P: A gives, B is passed over and not told.
    const unsigned long first = memcg_reclaim_pages(p, 32, GFP_KERNEL, true);
    EXPECT_GE(first, 32ul);
    EXPECT_EQ(mb.nrpages, 100ul);
    EXPECT_EQ(ma.nrpages, 100 - first);
    EXPECT_EQ(memcg_event_count(b, MEMCG_LOW), 0);

    // With A empty the pass finds nothing: the retry takes B's pages below
    // its low and counts the breach.
    truncate_inode_pages(&ma, 0);
    memcg_stock_drain();
    const unsigned long second = memcg_reclaim_pages(p, 32, GFP_KERNEL, true);
    EXPECT_GE(second, 32ul);
    EXPECT_EQ(mb.nrpages, 100 - second);
    EXPECT_GE(memcg_event_count(b, MEMCG_LOW), 1);
    EXPECT_GE(atomic_read(&b->memory_events_local[MEMCG_LOW]), 1);

    // Within its min a group is never touched.
    page_counter_store_min(&b->memory, 100);
    const long low_events = memcg_event_count(b, MEMCG_LOW);
    EXPECT_EQ(memcg_reclaim_pages(p, 32, GFP_KERNEL, true), 0ul);
    EXPECT_EQ(mb.nrpages, 100 - second);
    EXPECT_EQ(memcg_event_count(b, MEMCG_LOW), low_events);
    EXPECT_EQ(memcg_event_count(p, MEMCG_LOW), low_events) << "the parent counts its child's events";
}

TEST_F(group_reclaim, a_protected_group_above_its_low_is_scanned_in_proportion)
{
    // Both groups give; the one with most of its usage protected gives
    // less, even though it holds as many pages.
    fill(a, &ma, 400);
    fill(b, &mb, 400);
    page_counter_store_low(&b->memory, 300);
    unsigned long total = 0;
    for (int i = 0; i < 6; i++)
        total += memcg_reclaim_pages(p, 32, GFP_KERNEL, true);
    EXPECT_GE(total, 6 * 32ul);
    EXPECT_GT(400 - ma.nrpages, 400 - mb.nrpages);
    EXPECT_GE(mb.nrpages, 300ul);
    EXPECT_EQ(memcg_event_count(b, MEMCG_LOW), 0);
}

TEST_F(group_reclaim, a_removed_groups_pages_are_reclaimed_from_its_vector)
{
    fill(a, &ma, 64);
    memcg_css_offline(a);
    EXPECT_FALSE(a->online);
    // Reclaim from the parent still walks the offline child, whose last
    // pages go even at the lightest priority.
    const unsigned long got = memcg_reclaim_pages(p, 32, GFP_KERNEL, true);
    EXPECT_GE(got, 32ul);
    EXPECT_EQ(ma.nrpages, 64 - got);
    EXPECT_EQ(on_vector(a), ma.nrpages);
}

} // namespace
