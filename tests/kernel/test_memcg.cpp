// Memory-controller charging on the running machine: batches and the
// stock, the refusals and forced charges at the limit, charges climbing a
// hierarchy, reclaim of a group's own clean cache, the group kill with no
// victim, and uncharging on free.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/swap.h>
#include "ktest_pagecache.h"

using ktest::cached_page;
using ktest::mapping_setup;

namespace {

mem_cgroup *new_group(ktest_ctx *kt, mem_cgroup *parent, unsigned long max)
{
    mem_cgroup *g = memcg_css_alloc(parent);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    KT_EXPECT_EQ(page_counter_set_limit(&g->memory, max), 0);
    return g;
}

void drop_group(mem_cgroup *g)
{
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

unsigned long stock_of(mem_cgroup *g) { return memcg_stock.cached == g ? memcg_stock.nr_pages : 0; }

} // namespace

KTEST(memcg, charges_batch_into_the_stock_and_refuse_or_force_at_the_limit)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg, 100);
    if (!g)
        return;
    KT_EXPECT(g->id >= 1 && g->id <= memcg_id_max);
    KT_EXPECT(memcg_from_id(g->id) == g);

    // The first page charges a batch; the next comes out of the stock.
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), 0);
    KT_EXPECT_EQ(memcg_memory_usage(g), 32ul);
    KT_EXPECT_EQ(stock_of(g), 31ul);
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), 0);
    KT_EXPECT_EQ(memcg_memory_usage(g), 32ul);
    KT_EXPECT_EQ(stock_of(g), 30ul);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 2ul);

    // Near the limit a batch is refused and the exact size taken, with no
    // reclaim and nothing left in the stock.
    page_counter_add_pages(&g->memory, 88);
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), 0);
    KT_EXPECT_EQ(memcg_memory_usage(g), 91ul);
    KT_EXPECT_EQ(stock_of(g), 0ul);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_MAX), 0);

    page_counter_add_pages(&g->memory, 9);
    KT_EXPECT_EQ(memcg_margin(g), 0ul);
    struct {
        gfp_t gfp;
        unsigned int pages;
        int result;
        unsigned long usage_after;
        long reclaim_passes; // each refusal that reaches reclaim is a "max" event
    } const cases[] = {
        // May not sleep: refused at once, before any reclaim.
        {GFP_NOWAIT, 1, -ENOMEM, 100, 0},
        // Atomic: forced over the limit, still no "max" event.
        {GFP_ATOMIC, 1, 0, 101, 0},
        // A pass, the drain, a second pass, then refused.
        {GFP_KERNEL | __GFP_NORETRY, 1, -ENOMEM, 101, 2},
        // Order 4 never reaches the killer: the two passes and 16 retries.
        {GFP_KERNEL, 16, -ENOMEM, 101, 18},
        {GFP_KERNEL | __GFP_RETRY_MAYFAIL, 1, -ENOMEM, 101, 18},
        // Must not fail: forced after the retries.
        {GFP_KERNEL | __GFP_NOFAIL, 2, 0, 103, 18},
    };
    for (const auto &c : cases) {
        const long before = memcg_event_count(g, MEMCG_MAX);
        KT_EXPECT_EQ(memcg_try_charge_pages(g, c.gfp, c.pages), c.result);
        KT_EXPECT_EQ(memcg_memory_usage(g), c.usage_after);
        KT_EXPECT_EQ(memcg_event_count(g, MEMCG_MAX) - before, c.reclaim_passes);
        KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 0);
    }
    KT_EXPECT_EQ(g->memory.failcnt >= 4, true);
    page_counter_sub_pages(&g->memory, memcg_memory_usage(g));
    const int id = g->id;
    drop_group(g);
    KT_EXPECT(memcg_from_id(id) == nullptr);
}

KTEST(memcg, child_charges_climb_to_the_parent_that_refuses_them)
{
    memcg_stock_drain();
    mem_cgroup *p = new_group(kt, &root_memcg, 64);
    mem_cgroup *c = p ? new_group(kt, p, PAGE_COUNTER_MAX) : nullptr;
    if (!c)
        return;
    KT_EXPECT(c->use_hierarchy);
    KT_EXPECT(memcg_is_descendant(c, p));
    KT_EXPECT(!memcg_is_descendant(p, c));

    // Pre-order walks: the root first, each group before its child.
    mem_cgroup *seen[4] = {};
    int n = 0;
    for (mem_cgroup *m = memcg_iter_next(p, nullptr); m; m = memcg_iter_next(p, m))
        if (n < 4)
            seen[n++] = m;
    KT_EXPECT_EQ(n, 2);
    KT_EXPECT(seen[0] == p && seen[1] == c);
    n = 0;
    bool root_first = false, parent_before_child = false;
    for (mem_cgroup *m = memcg_iter_next(nullptr, nullptr); m; m = memcg_iter_next(nullptr, m)) {
        if (n++ == 0)
            root_first = m == &root_memcg;
        if (m == p)
            parent_before_child = true;
        if (m == c)
            KT_EXPECT(parent_before_child);
    }
    KT_EXPECT(root_first);
    KT_EXPECT(n >= 3);

    KT_EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 64), 0);
    KT_EXPECT_EQ(memcg_memory_usage(c), 64ul);
    KT_EXPECT_EQ(memcg_memory_usage(p), 64ul);
    KT_EXPECT_EQ(stock_of(c), 0ul);
    // The parent's counter refuses: the parent is the over-limit group and
    // its event climbs no further than the groups below the root.
    KT_EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL | __GFP_NORETRY, 1), -ENOMEM);
    KT_EXPECT_EQ(atomic_read(&p->memory_events_local[MEMCG_MAX]), 2);
    KT_EXPECT_EQ(atomic_read(&c->memory_events_local[MEMCG_MAX]), 0);
    KT_EXPECT_EQ(memcg_event_count(&root_memcg, MEMCG_MAX), 0);
    page_counter_sub_pages(&c->memory, 64);
    KT_EXPECT_EQ(memcg_memory_usage(p), 0ul);
    drop_group(c);
    drop_group(p);
}

KTEST(memcg, over_the_limit_the_group_reclaims_its_own_clean_cache)
{
    static address_space m, foreign;
    mapping_setup(&m);
    mapping_setup(&foreign);
    memcg_stock_drain();
    constexpr unsigned long limit = 64, wanted = 200;
    mem_cgroup *g = new_group(kt, &root_memcg, limit);
    if (!g)
        return;
    // Cached before the task joins: the root's, and reclaim for the group
    // must leave it alone.
    page *fp = cached_page(kt, &foreign, 0);
    if (fp) {
        KT_EXPECT(page_memcg(fp) == nullptr);
        SetPageFlag(fp, PG_uptodate);
        unlock_page(fp);
        put_page(fp);
    }
    memcg_attach_task(get_current(), g);
    KT_EXPECT(mem_cgroup_from_task(get_current()) == g);
    unsigned long added = 0;
    for (unsigned long i = 0; i < wanted; i++) {
        page *pg = cached_page(kt, &m, i);
        if (!pg)
            break;
        KT_EXPECT(page_memcg(pg) == g);
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
        lru_drain_local();
        added++;
    }
    memcg_attach_task(get_current(), nullptr);
    KT_EXPECT_EQ(added, wanted);
    KT_EXPECT(memcg_memory_usage(g) <= limit);
    KT_EXPECT(m.nrpages < wanted);
    KT_EXPECT(memcg_event_count(g, MEMCG_MAX) > 0);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 0);
    KT_EXPECT_EQ(foreign.nrpages, 1ul);
    // Every page still cached is charged once, every reclaimed one given back.
    KT_EXPECT_EQ(memcg_memory_usage(g), m.nrpages + stock_of(g));

    truncate_inode_pages(&m, 0);
    KT_EXPECT_EQ(memcg_memory_usage(g), stock_of(g));
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    truncate_inode_pages(&foreign, 0);
    drop_group(g);
}

KTEST(memcg, unreclaimable_usage_ends_in_the_group_kill_and_a_refusal)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg, 8);
    if (!g)
        return;
    page_counter_add_pages(&g->memory, 8);
    // No task of the group can be killed, so the kill makes no progress.
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 1);
    KT_EXPECT(!g->oom_lock);
    KT_EXPECT_EQ(g->under_oom, 0);
    // A group that must not kill fails the same way without the killer.
    g->oom_kill_disable = 1;
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 2);
    KT_EXPECT_EQ(memcg_memory_usage(g), 8ul);

    // A child already under another owner's out-of-memory handling: this
    // run takes no lock and leaves the owner's in place.
    g->oom_kill_disable = 0;
    mem_cgroup *c = new_group(kt, g, PAGE_COUNTER_MAX);
    if (c) {
        c->oom_lock = true;
        KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
        KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 3);
        KT_EXPECT(!g->oom_lock);
        KT_EXPECT(c->oom_lock);
        c->oom_lock = false;
        drop_group(c);
    }
    page_counter_sub_pages(&g->memory, 8);
    drop_group(g);
}

KTEST(memcg, pages_are_uncharged_when_freed_and_migration_binds_the_target)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg, PAGE_COUNTER_MAX);
    if (!g)
        return;
    page *a = alloc_page(GFP_KERNEL);
    page *b = alloc_page(GFP_KERNEL);
    KT_EXPECT(a && b);
    if (a && b) {
        memcg_attach_task(get_current(), g);
        KT_EXPECT_EQ(memcg_charge_page(a, nullptr, GFP_KERNEL), 0);
        memcg_attach_task(get_current(), nullptr);
        KT_EXPECT(page_memcg(a) == g);
        memcg_stock_drain();
        KT_EXPECT_EQ(memcg_memory_usage(g), 1ul);
        // A charged page charges again as itself.
        KT_EXPECT_EQ(memcg_charge_page(a, nullptr, GFP_KERNEL), 0);
        KT_EXPECT_EQ(memcg_memory_usage(g), 1ul);

        memcg_migrate_charge(a, b);
        KT_EXPECT(page_memcg(b) == g);
        KT_EXPECT(page_memcg(a) == g);
        KT_EXPECT_EQ(memcg_memory_usage(g), 2ul);
        // The freeing path uncharges each page once.
        put_page(a);
        KT_EXPECT_EQ(memcg_memory_usage(g), 1ul);
        memcg_uncharge_page(b);
        KT_EXPECT(page_memcg(b) == nullptr);
        KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
        put_page(b);
        KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    }
    drop_group(g);
}
