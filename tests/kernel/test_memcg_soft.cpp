// The version-1 soft limit on the running machine: groups over it are
// ordered by excess, the page events bring a group in, and background
// reclaim takes from the group furthest over it first, at order 0 only.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/gfp.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/swap.h>
#include "ktest_pagecache.h"

using ktest::cached_page;
using ktest::mapping_setup;

namespace {

mem_cgroup *new_group(ktest_ctx *kt)
{
    mem_cgroup *g = memcg_css_alloc(&root_memcg);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    return g;
}

void drop_group(mem_cgroup *g)
{
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

// Fills m with n clean cached pages charged to g.
unsigned long fill(ktest_ctx *kt, mem_cgroup *g, address_space *m, unsigned long n)
{
    memcg_attach_task(get_current(), g);
    unsigned long added = 0;
    for (unsigned long i = 0; i < n; i++) {
        page *pg = cached_page(kt, m, i);
        if (!pg)
            break;
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
        added++;
    }
    lru_drain_local();
    memcg_attach_task(get_current(), nullptr);
    memcg_stock_drain();
    return added;
}

} // namespace

KTEST(memcg_soft, the_group_furthest_over_its_soft_limit_gives_first)
{
    static address_space ma, mb;
    mapping_setup(&ma);
    mapping_setup(&mb);
    const bool saved = memory_cgrp_subsys_on_dfl_key;
    memory_cgrp_subsys_on_dfl_key = false;
    memcg_stock_drain();
    mem_cgroup *a = new_group(kt);
    mem_cgroup *b = a ? new_group(kt) : nullptr;
    if (!b) {
        if (a)
            drop_group(a);
        memory_cgrp_subsys_on_dfl_key = saved;
        return;
    }
    KT_EXPECT(memcg_soft_limit_largest() == nullptr);

    // A soft limit of 0 before the first charge: that charge's page event
    // brings the group in.
    a->soft_limit = 0;
    KT_EXPECT_EQ(fill(kt, a, &ma, 96), 96ul);
    KT_EXPECT(memcg_soft_limit_largest() == a);
    a->soft_limit = 16;
    memcg_soft_limit_update(a, nullptr);
    KT_EXPECT_EQ(fill(kt, b, &mb, 64), 64ul);
    b->soft_limit = 48;
    memcg_soft_limit_update(b, nullptr);
    KT_EXPECT(memcg_soft_limit_largest() == a);
    KT_EXPECT_EQ(a->usage_in_excess, memcg_memory_usage(a) - 16);
    KT_EXPECT_EQ(b->usage_in_excess, memcg_memory_usage(b) - 48);

    unsigned long scanned = 1;
    KT_EXPECT_EQ(memcg_soft_limit_reclaim(&contig_page_data, 1, GFP_KERNEL, &scanned), 0ul);
    KT_EXPECT_EQ(scanned, 0ul);
    KT_EXPECT_EQ(ma.nrpages, 96ul);

    // As background reclaim runs it; a gives, and having given, b is left.
    task_struct *t = get_current();
    const unsigned int memalloc = t->flags & PF_MEMALLOC;
    t->flags |= PF_MEMALLOC;
    const unsigned long reclaimed = memcg_soft_limit_reclaim(&contig_page_data, 0, GFP_KERNEL, &scanned);
    t->flags = (t->flags & ~PF_MEMALLOC) | memalloc;
    KT_EXPECT(reclaimed > 0);
    KT_EXPECT(scanned >= reclaimed);
    KT_EXPECT(ma.nrpages < 96);
    KT_EXPECT_EQ(ma.nrpages, 96 - reclaimed);
    KT_EXPECT_EQ(mb.nrpages, 64ul);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(a), ma.nrpages);

    // Back under their soft limits, the groups leave at their updates.
    a->soft_limit = PAGE_COUNTER_MAX;
    memcg_soft_limit_update(a, nullptr);
    KT_EXPECT(memcg_soft_limit_largest() == b);
    b->soft_limit = PAGE_COUNTER_MAX;
    memcg_soft_limit_update(b, nullptr);
    KT_EXPECT(memcg_soft_limit_largest() == nullptr);

    truncate_inode_pages(&ma, 0);
    truncate_inode_pages(&mb, 0);
    // Freed under the hierarchy they were made in: a group made under
    // version 1 took no share of the socket switch and gives none back.
    drop_group(b);
    drop_group(a);
    memory_cgrp_subsys_on_dfl_key = saved;
}
