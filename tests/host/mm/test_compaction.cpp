// Compaction without a machine: a whole-zone run over a fragmented page
// cache in the fixture memory map, the deferral levels of a zone that
// keeps failing, their reset by a later success, and the marks proactive
// compaction holds a node to.
#include <vector>
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/mmzone.h>
#include <morvu/compaction.h>
#include <morvu/migrate.h>
#include <morvu/pagemap.h>
#include <morvu/radix-tree.h>
#include <morvu/swap.h>
#include "../../../mm/page_alloc_services.h"

namespace {

// How many of the next n requests at order are deferred.
int deferred_of(zone *z, int order, int n)
{
    int d = 0;
    for (int i = 0; i < n; i++)
        d += compaction_deferred(z, order);
    return d;
}

TEST(compaction, deferral_doubles_after_each_failure_and_spares_lower_orders)
{
    zone z = {};
    z.compact_order_failed = 9;
    EXPECT_EQ(deferred_of(&z, 5, 4), 0); // never failed
    compaction_defer(&z, 5);
    EXPECT_EQ(z.compact_order_failed, 5);
    EXPECT_TRUE(compaction_deferred(&z, 5)); // one deferred
    EXPECT_FALSE(compaction_deferred(&z, 6)); // then the next runs
    compaction_defer(&z, 5);
    EXPECT_EQ(deferred_of(&z, 5, 3), 3);
    EXPECT_FALSE(compaction_deferred(&z, 5));
    EXPECT_EQ(deferred_of(&z, 4, 10), 0); // below the failed order
    // Six failures cap the level: 63 skipped, then one attempt.
    for (int i = 0; i < 8; i++)
        compaction_defer(&z, 5);
    EXPECT_EQ(z.compact_defer_shift, 6u);
    EXPECT_EQ(deferred_of(&z, 5, 63), 63);
    EXPECT_FALSE(compaction_deferred(&z, 5));
}

TEST(compaction, success_after_compaction_resets_the_levels_and_raises_the_failed_order)
{
    zone z = {};
    z.compact_order_failed = 9;
    compaction_defer(&z, 5);
    compaction_defer(&z, 5);
    // Success without the allocation's mark only moves the failed order.
    compaction_clear_deferral(&z, 5, false);
    EXPECT_EQ(z.compact_order_failed, 6);
    EXPECT_EQ(z.compact_defer_shift, 2u);
    EXPECT_EQ(deferred_of(&z, 5, 5), 0);
    EXPECT_EQ(deferred_of(&z, 6, 3), 3);
    compaction_clear_deferral(&z, 6, true);
    EXPECT_EQ(z.compact_defer_shift, 0u);
    EXPECT_EQ(z.compact_considered, 0u);
    EXPECT_EQ(z.compact_order_failed, 7);
    EXPECT_EQ(deferred_of(&z, 8, 5), 0);
}

TEST(compaction, proactiveness_sets_the_low_and_high_marks)
{
    const int saved = sysctl_compaction_proactiveness;
    const struct {
        int proactiveness;
        unsigned low, high;
    } cases[] = {{20, 80, 90}, {100, 5, 15}, {96, 5, 15}, {0, 100, 100}, {5, 95, 100}};
    for (auto &c : cases) {
        sysctl_compaction_proactiveness = c.proactiveness;
        EXPECT_EQ(fragmentation_score_low_mark(), c.low) << c.proactiveness;
        EXPECT_EQ(fragmentation_score_high_mark(), c.high) << c.proactiveness;
    }
    sysctl_compaction_proactiveness = saved;
}

TEST(compaction, whole_zone_requests_always_continue)
{
    zone z = {};
    EXPECT_EQ(zone_compaction_suitable(&z, -1, 0, 0), (int)COMPACT_CONTINUE);
}

TEST(compaction, migrates_movable_pages_between_scanners)
{
    pa_memory mem;
    mem.setup(16, nullptr, true, false);
    page_wait_table_setup();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    address_space m{};
    xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ);
    m.gfp_mask = GFP_KERNEL;
    // Cache pages over most of memory, every other one then truncated.
    unsigned long n = 0;
    for (; n < 2400; n++) {
        page *pg = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
        ASSERT_NE(pg, nullptr);
        ASSERT_EQ(add_to_page_cache_lru(pg, &m, n, GFP_KERNEL), 0);
        static_cast<unsigned long *>(page_address(pg))[7] = n;
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
    }
    for (unsigned long i = 0; i < n; i += 2) {
        page *pg = static_cast<page *>(page_cache_entry_get(&m, i));
        lock_page(pg);
        delete_from_page_cache(pg);
        unlock_page(pg);
        put_page(pg);
    }
    lru_drain_local();
    std::vector<unsigned long> before;
    for (unsigned long i = 1; i < n; i += 2) {
        page *pg = static_cast<page *>(page_cache_entry_get(&m, i));
        before.push_back(page_to_pfn(pg));
        put_page(pg);
    }
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    pcp_drain_local(z);
    auto in_big_blocks = [z] {
        unsigned long pages = 0;
        for (unsigned o = 3; o < MAX_ORDER; o++)
            pages += z->free_area[o].nr_free << o;
        return pages;
    };
    const unsigned long big = in_big_blocks();

    compact_request cr = {};
    cr.zone = z;
    cr.order = -1;
    cr.gfp = GFP_KERNEL;
    cr.migrate_mode = MIGRATE_SYNC;
    cr.skip_hints_ignored = true;
    cr.scan_whole_zone = true;
    EXPECT_EQ(compact_zone_run(&cr), (int)COMPACT_COMPLETE);
    EXPECT_GT(cr.migrate_scanned, 0u);
    EXPECT_GT(cr.free_scanned, 0u);
    EXPECT_GT(vm_event_states[PGMIGRATE_SUCCESS], 0u);
    EXPECT_EQ(global_node_page_state(NR_ISOLATED_FILE), 0);
    // Every page kept its data; those that moved went up the zone.
    unsigned long moved = 0;
    for (unsigned long i = 1; i < n; i += 2) {
        page *pg = static_cast<page *>(page_cache_entry_get(&m, i));
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(static_cast<unsigned long *>(page_address(pg))[7], i);
        EXPECT_EQ(pg->index, i);
        if (page_to_pfn(pg) != before[i / 2]) {
            moved++;
            EXPECT_GT(page_to_pfn(pg), before[i / 2]);
        }
        put_page(pg);
    }
    EXPECT_GT(moved, 0u);
    pcp_drain_local(z);
    EXPECT_GT(in_big_blocks(), big);
    // The scanners met: the cached positions start over at the zone's ends.
    EXPECT_EQ(z->compact_cached_migrate_pfn[0], z->zone_start_pfn);
    truncate_inode_pages(&m, 0);
    // The tree's nodes go after a grace period: let them go here.
    seam_rcu_quiescent();
}

} // namespace
