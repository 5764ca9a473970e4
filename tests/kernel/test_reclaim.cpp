// Reclaim on the running machine: clean page-cache pages of a bare test
// mapping reclaimed and refaulted, the dirty and isolation rules, kswapd's
// start and the killer's early answers, the wait for RCU frees among them,
// and the wait for reclaim's writes.
#include <morvu/ktest.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/notifier.h>
#include <morvu/oom.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/shrinker.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/timer.h>
#include <morvu/writeback.h>
#include <morvu/xarray.h>
#include "ktest_pagecache.h"
#include "ktest_threads.h"
#include "../../mm/memory_internal.h"
#include "../../mm/page_alloc_services.h"
#include "../../mm/vmscan_internal.h"

using ktest::cached_page;
using ktest::mapping_setup;

namespace {

constexpr unsigned int reclaim_pages = 40;

// Pages of the mapping at 0..n-1, unlocked, held by the cache alone and
// taken off the lists onto 'list' as reclaim would isolate them.
unsigned int fill_and_isolate(ktest_ctx *kt, address_space *m, unsigned int n, list_head *list, unsigned long first = 0)
{
    unsigned int got = 0;
    for (unsigned int i = 0; i < n; i++) {
        page *pg = cached_page(kt, m, first + i);
        if (!pg)
            break;
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
        got++;
    }
    lru_drain_local();
    for (unsigned int i = 0; i < got; i++) {
        page *pg = static_cast<page *>(page_cache_entry_get(m, first + i));
        KT_EXPECT(pg != nullptr);
        if (!pg)
            continue;
        KT_EXPECT_EQ(isolate_lru_page(pg), 0);
        put_page(pg); // the lookup's reference; isolation holds its own
        list_add_tail(&pg->lru, list);
    }
    return got;
}

unsigned long node_stat(node_stat_item i) { return (unsigned long)global_node_page_state(i); }

// Active pages of the mapping, so that the working set is never smaller
// than the distance an immediate refault reads: an eviction time keeps
// only whole buckets, so that distance is up to a bucket less one (15
// pages at 768 MB) more than the clock really moved, plus the few
// activations a case makes in between.
void add_active_pages(ktest_ctx *kt, address_space *m, unsigned long first)
{
    const unsigned long n = (1ul << workingset_bucket_order()) + 8;
    for (unsigned long i = first; i < first + n; i++) {
        page *pg = cached_page(kt, m, i);
        if (!pg)
            continue;
        unlock_page(pg);
        mark_page_accessed(pg);
        mark_page_accessed(pg);
        put_page(pg);
    }
    lru_drain_local();
}

} // namespace

KTEST(reclaim, clean_cache_pages_are_freed_and_leave_shadows)
{
    static address_space m;
    mapping_setup(&m);
    LIST_HEAD(list);
    const unsigned int n = fill_and_isolate(kt, &m, reclaim_pages, &list);
    KT_EXPECT_EQ(n, reclaim_pages);
    pcp_drain_all(nullptr);
    const long free_before = global_zone_page_state(NR_FREE_PAGES);
    const unsigned long nodes_before = node_stat(WORKINGSET_NODES);
    KT_EXPECT_EQ(reclaim_page_list(&list), (unsigned long)n);
    KT_EXPECT(list_empty(&list));
    KT_EXPECT_EQ(m.nrpages, 0ul);
    KT_EXPECT_EQ(m.nrexceptional, (unsigned long)n);
    pcp_drain_all(nullptr);
    KT_EXPECT(global_zone_page_state(NR_FREE_PAGES) >= free_before + (long)n - 2);
    for (unsigned int i = 0; i < n; i++)
        KT_EXPECT(xa_is_value(xa_load(&m.i_pages, i)));
    // One tree node holds all 40 shadows and nothing else.
    KT_EXPECT_EQ(node_stat(WORKINGSET_NODES), nodes_before + 1);
    truncate_inode_pages(&m, 0);
    KT_EXPECT_EQ(m.nrexceptional, 0ul);
    KT_EXPECT_EQ(node_stat(WORKINGSET_NODES), nodes_before);
}

KTEST(reclaim, near_refault_is_activated_far_one_only_counted)
{
    static address_space m;
    mapping_setup(&m);
    LIST_HEAD(list);
    add_active_pages(kt, &m, 100);
    KT_EXPECT_EQ(fill_and_isolate(kt, &m, 2, &list), 2u);
    KT_EXPECT_EQ(reclaim_page_list(&list), 2ul);

    // Index 0 comes back at once: distance 0 is inside any working set.
    const unsigned long refault = node_stat(WORKINGSET_REFAULT_FILE);
    const unsigned long activate = node_stat(WORKINGSET_ACTIVATE_FILE);
    page *near = cached_page(kt, &m, 0);
    KT_EXPECT(near && PageFlag(near, PG_active));
    KT_EXPECT_EQ(node_stat(WORKINGSET_REFAULT_FILE), refault + 1);
    KT_EXPECT_EQ(node_stat(WORKINGSET_ACTIVATE_FILE), activate + 1);

    // Index 1 comes back after more evictions than the working set holds.
    // The age moves by whole multiples of 16384, which a 14-bit distance
    // mask would fold back to almost nothing once buckets are in use.
    const unsigned int order = workingset_bucket_order();
    const unsigned long ws = node_stat(NR_ACTIVE_FILE) + 64;
    const unsigned long step = order ? 16384ul : ws + 1;
    const unsigned long bump = (ws / step + 1) * step;
    if (!order || bump < (16384ul << order)) {
        workingset_age_lruvec(node_lruvec(&contig_page_data), bump);
        page *far = cached_page(kt, &m, 1);
        KT_EXPECT(far && !PageFlag(far, PG_active));
        KT_EXPECT_EQ(node_stat(WORKINGSET_REFAULT_FILE), refault + 2);
        KT_EXPECT_EQ(node_stat(WORKINGSET_ACTIVATE_FILE), activate + 1);
        if (far) {
            unlock_page(far);
            put_page(far);
        }
    }
    if (near) {
        unlock_page(near);
        put_page(near);
    }
    truncate_inode_pages(&m, 0);
    KT_EXPECT(xa_empty(&m.i_pages));
}

KTEST(reclaim, workingset_flag_restores_and_dirty_page_is_kept_active)
{
    static address_space m;
    mapping_setup(&m);
    LIST_HEAD(list);
    add_active_pages(kt, &m, 100);
    KT_EXPECT_EQ(fill_and_isolate(kt, &m, 2, &list), 2u);
    page *ws = list_first_entry(&list, page, lru);
    page *dirty = list_last_entry(&list, page, lru);
    SetPageFlag(ws, PG_workingset);
    // A dirty page met outside kswapd is never written: it is marked for
    // reclaim, activated and counted.
    SetPageFlag(dirty, PG_dirty);
    const unsigned long immediate = node_stat(NR_VMSCAN_IMMEDIATE_RECLAIM);
    KT_EXPECT_EQ(reclaim_page_list(&list), 1ul);
    KT_EXPECT_EQ(node_stat(NR_VMSCAN_IMMEDIATE_RECLAIM), immediate + 1);
    KT_EXPECT(PageFlag(dirty, PG_reclaim) && PageFlag(dirty, PG_active));
    KT_EXPECT(xa_load(&m.i_pages, dirty->index) == dirty);

    const unsigned long restore = node_stat(WORKINGSET_RESTORE_FILE);
    page *back = cached_page(kt, &m, 0);
    KT_EXPECT(back && PageFlag(back, PG_active) && PageFlag(back, PG_workingset));
    KT_EXPECT_EQ(node_stat(WORKINGSET_RESTORE_FILE), restore + 1);
    if (back) {
        unlock_page(back);
        put_page(back);
    }
    lock_page(dirty);
    ClearPageFlag(dirty, PG_dirty);
    ClearPageFlag(dirty, PG_reclaim);
    unlock_page(dirty);
    truncate_inode_pages(&m, 0);
    KT_EXPECT(xa_empty(&m.i_pages));
}

KTEST(reclaim, isolation_refuses_pages_off_the_lists_and_mapped_ones_when_asked)
{
    page *loose = alloc_page(GFP_KERNEL);
    KT_EXPECT(loose != nullptr);
    if (!loose)
        return;
    pglist_data *pgdat = &contig_page_data;
    spin_lock_irq(&pgdat->lru_lock);
    KT_EXPECT_EQ(page_try_isolate_lru(loose, 0), -EINVAL);
    spin_unlock_irq(&pgdat->lru_lock);
    __free_page(loose);

    static address_space m;
    mapping_setup(&m);
    page *pg = cached_page(kt, &m, 0);
    if (!pg)
        return;
    unlock_page(pg);
    lru_drain_local();
    const int refs = page_ref_count(pg);
    atomic_set(&pg->_mapcount, 0); // looks mapped once
    spin_lock_irq(&pgdat->lru_lock);
    KT_EXPECT_EQ(page_try_isolate_lru(pg, isolate_unmapped), -EBUSY);
    KT_EXPECT(PageLRU(pg));
    spin_unlock_irq(&pgdat->lru_lock);
    atomic_set(&pg->_mapcount, -1);
    KT_EXPECT_EQ(page_ref_count(pg), refs);
    put_page(pg);
    truncate_inode_pages(&m, 0);
}

KTEST(reclaim, direct_reclaim_of_a_cold_cache_counts_its_scans)
{
    static address_space m;
    mapping_setup(&m);
    for (unsigned int i = 0; i < 256; i++) {
        page *pg = cached_page(kt, &m, i);
        if (!pg)
            break;
        unlock_page(pg);
        put_page(pg);
    }
    lru_drain_local();
    const unsigned long scanned = vm_event_states[PGSCAN_DIRECT];
    const unsigned long stolen = vm_event_states[PGSTEAL_DIRECT];
    const unsigned long stalls = vm_event_states[ALLOCSTALL_NORMAL] + vm_event_states[ALLOCSTALL_MOVABLE];
    const unsigned long got = direct_reclaim_pages(NODE_DATA(0)->node_zonelists, 0, GFP_KERNEL, nullptr);
    KT_EXPECT(got >= reclaim_batch);
    KT_EXPECT(vm_event_states[PGSCAN_DIRECT] > scanned);
    KT_EXPECT_EQ(vm_event_states[PGSTEAL_DIRECT], stolen + got);
    KT_EXPECT_EQ(vm_event_states[ALLOCSTALL_NORMAL] + vm_event_states[ALLOCSTALL_MOVABLE], stalls + 1);
    truncate_inode_pages(&m, 0);
}

KTEST(reclaim, kswapd_runs_and_sleeps_while_the_node_is_balanced)
{
    KT_EXPECT(kswapd_node.task != nullptr);
    if (!kswapd_node.task)
        return;
    KT_EXPECT_STREQ(kswapd_node.task->comm, "kswapd0");
    KT_EXPECT(node_watermarks_balanced(&contig_page_data, 0, MAX_NR_ZONES - 1));
    // A wake-up on a balanced node only records the request.
    const unsigned long runs = vm_event_states[PAGEOUTRUN];
    kswapd_wake(&contig_page_data.node_zones[ZONE_NORMAL], GFP_KERNEL, 0, ZONE_NORMAL);
    schedule_timeout_uninterruptible(2);
    KT_EXPECT_EQ(vm_event_states[PAGEOUTRUN], runs);
}

namespace {

int freeing_notifier(notifier_entry *, unsigned long, void *data)
{
    *static_cast<unsigned long *>(data) += 3;
    return 0;
}

} // namespace

namespace {

struct rcu_page_free {
    rcu_callback_node node;
    unsigned long addr;
    int ran;
};

void rcu_page_free_cb(rcu_callback_node *node)
{
    auto *f = container_of(node, rcu_page_free, node);
    free_page(f->addr);
    WRITE_ONCE(f->ran, 1);
}

} // namespace

KTEST(reclaim, killer_step_first_waits_for_pages_freed_after_a_grace_period)
{
    // Nothing queued: no wait and nothing to retry for.
    for (int i = 0; i < 10 && READ_ONCE(rcu_pending.first); i++)
        rcu_barrier();
    if (!READ_ONCE(rcu_pending.first))
        KT_EXPECT(!oom_rcu_frees_wait());

    // A page handed to call_rcu is back before the answer, which asks for
    // a retry.
    static rcu_page_free f;
    f = {};
    f.addr = __get_free_pages(GFP_KERNEL, 0);
    KT_EXPECT(f.addr != 0);
    if (!f.addr)
        return;
    call_rcu(&f.node, rcu_page_free_cb);
    KT_EXPECT(!READ_ONCE(f.ran));
    KT_EXPECT(oom_rcu_frees_wait());
    KT_EXPECT(READ_ONCE(f.ran));
}

KTEST(reclaim, killer_gives_way_to_notifiers_and_to_no_fs_requests)
{
    static notifier_entry nb = {freeing_notifier, nullptr, 0};
    KT_EXPECT_EQ(register_oom_notifier(&nb), 0);
    const unsigned long kills = vm_event_states[OOM_KILL];
    oom_control oc{};
    oc.gfp_mask = GFP_KERNEL;
    oc.order = 0;
    mutex_lock(&oom_global_mutex);
    KT_EXPECT(oom_select_and_kill(&oc));
    KT_EXPECT(oc.chosen == nullptr);
    mutex_unlock(&oom_global_mutex);
    KT_EXPECT_EQ(unregister_oom_notifier(&nb), 0);

    // A request that may not enter file systems never kills.
    oom_control nofs{};
    nofs.gfp_mask = GFP_KERNEL & ~__GFP_FS;
    mutex_lock(&oom_global_mutex);
    KT_EXPECT(oom_select_and_kill(&nofs));
    KT_EXPECT(nofs.chosen == nullptr);
    mutex_unlock(&oom_global_mutex);
    KT_EXPECT_EQ(vm_event_states[OOM_KILL], kills);

    // Process 1 and kernel threads are never scored.
    KT_EXPECT_EQ(oom_task_badness(get_current(), 16384), LONG_MIN);
}

KTEST(reclaim, kswapd_takes_clean_cache_back_when_free_memory_runs_low)
{
    static address_space m;
    mapping_setup(&m);
    // 8 MB of clean cache for kswapd to take.
    unsigned int cached = 0;
    for (unsigned int i = 0; i < 2048; i++) {
        page *pg = cached_page(kt, &m, i);
        if (!pg)
            break;
        unlock_page(pg);
        put_page(pg);
        cached++;
    }
    lru_drain_local();
    // Earlier hoarding suites may have left kswapd giving up on the node;
    // any pass that reclaims something gives it the node back.
    KT_EXPECT(direct_reclaim_pages(NODE_DATA(0)->node_zonelists, 0, GFP_KERNEL, nullptr) > 0);
    KT_EXPECT_EQ(contig_page_data.kswapd_failures, 0);
    // (kswapd may already be inside a run on a small machine, so its run
    // count need not move; its scans and steals must.)
    const unsigned long scanned = vm_event_states[PGSCAN_KSWAPD];
    const unsigned long stolen = vm_event_states[PGSTEAL_KSWAPD];
    // Take free pages until the allocator, which wakes kswapd on the way,
    // refuses one that may not sleep.
    LIST_HEAD(hoard);
    while (page *pg = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0))
        list_add(&pg->lru, &hoard);
    // kswapd runs while we sleep, until the zone is at its high mark again.
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    for (int i = 0; i < 100 && !zone_watermark_check_safe(z, 0, high_wmark_pages(z), ZONE_NORMAL); i++)
        schedule_timeout_uninterruptible(2);
    KT_EXPECT(vm_event_states[PGSCAN_KSWAPD] > scanned);
    KT_EXPECT(vm_event_states[PGSTEAL_KSWAPD] > stolen);
    KT_EXPECT(m.nrpages < cached);
    KT_EXPECT(zone_watermark_check_safe(z, 0, high_wmark_pages(z), ZONE_NORMAL));
    put_pages_list(&hoard);
    truncate_inode_pages(&m, 0);
}

KTEST(reclaim, bench_one_clean_cache_page_from_isolation_to_free)
{
    static address_space m;
    mapping_setup(&m);
    constexpr unsigned int batch = 32;
    unsigned long best = ~0ul;
    for (unsigned int round = 0; round < 5; round++) {
        for (unsigned int i = 0; i < batch; i++) {
            page *pg = cached_page(kt, &m, i);
            if (!pg)
                return;
            unlock_page(pg);
            put_page(pg);
        }
        lru_drain_local();
        page *found[batch];
        for (unsigned int i = 0; i < batch; i++) {
            found[i] = static_cast<page *>(page_cache_entry_get(&m, i));
            put_page(found[i]);
        }
        LIST_HEAD(list);
        const unsigned long t0 = ktest::tb();
        for (unsigned int i = 0; i < batch; i++) {
            if (isolate_lru_page(found[i]) == 0)
                list_add_tail(&found[i]->lru, &list);
        }
        const unsigned long got = reclaim_page_list(&list);
        const unsigned long t = ktest::tb() - t0;
        KT_EXPECT_EQ(got, (unsigned long)batch);
        if (t < best)
            best = t;
        truncate_inode_pages(&m, 0);
    }
    printk("bench: reclaim one clean page-cache page, isolation to free %lu instructions\n",
           ktest::per_op(best, batch));
}

KTEST(reclaim, dirtied_lazy_free_page_stays_on_its_list)
{
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    if (!pg)
        return;
    // Anonymous, not swap-backed (lazy-free), dirtied after the advice.
    static char fake_anon_vma[64] __attribute__((aligned(8)));
    pg->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(fake_anon_vma) | PAGE_MAPPING_ANON);
    SetPageFlag(pg, PG_uptodate);
    SetPageFlag(pg, PG_dirty);
    LIST_HEAD(list);
    list_add(&pg->lru, &list);
    get_page(pg); // the list's reference, as isolation holds one
    KT_EXPECT_EQ(reclaim_page_list(&list), 0ul);
    lru_drain_local();
    KT_EXPECT(PageLRU(pg) && !PageFlag(pg, PG_active) && page_lru(pg) == LRU_INACTIVE_FILE);
    KT_EXPECT_EQ(isolate_lru_page(pg), 0);
    ClearPageFlag(pg, PG_dirty);
    pg->mapping = nullptr;
    put_page(pg);
    put_page(pg);
}

KTEST(reclaim, shadow_shrinker_frees_nodes_that_hold_only_shadows)
{
    static address_space m;
    mapping_setup(&m);
    LIST_HEAD(list);
    const unsigned int n = fill_and_isolate(kt, &m, reclaim_pages, &list, 64);
    KT_EXPECT_EQ(reclaim_page_list(&list), (unsigned long)n);
    KT_EXPECT_EQ(m.nrexceptional, (unsigned long)n);
    const unsigned long reclaimed = node_stat(WORKINGSET_NODERECLAIM);
    // Walk every shadow node on the list, ours among them.
    shrink_control sc{};
    sc.gfp_mask = GFP_KERNEL;
    sc.nr_to_scan = 1ul << 20;
    const unsigned long freed = shadow_node_shrinker.scan_objects(&shadow_node_shrinker, &sc);
    KT_EXPECT(freed >= 1);
    KT_EXPECT(node_stat(WORKINGSET_NODERECLAIM) >= reclaimed + 1);
    KT_EXPECT_EQ(m.nrexceptional, 0ul);
    KT_EXPECT(xa_empty(&m.i_pages));
    KT_EXPECT_EQ(node_stat(WORKINGSET_NODES), 0ul);
    // An empty list is reported as such, not as nothing to free.
    KT_EXPECT_EQ(shadow_node_shrinker.count_objects(&shadow_node_shrinker, &sc), shrinker_count_empty);
}

namespace {

// Pages under writeback whose writes a timer ends, as a disk's completion
// would, a number at a time.
struct writes_in_flight {
    wheel_timer timer;
    page *pages[40];
    unsigned int ended, to_end;
};

void end_some_writes(wheel_timer *t)
{
    auto *w = container_of(t, writes_in_flight, timer);
    for (; w->ended < w->to_end; w->ended++)
        end_page_writeback(w->pages[w->ended]);
}

// Sleeps on reclaim's writes while the timer ends writes up to 'to'.
long sleep_while_writes_end(writes_in_flight *w, unsigned int to, long timeout)
{
    w->to_end = to;
    (void)mod_timer(&w->timer, jiffies + 2);
    const long left = reclaim_writeback_sleep(timeout);
    while (timer_pending(&w->timer) || READ_ONCE(w->ended) < to)
        schedule_timeout_uninterruptible(1);
    return left;
}

} // namespace

KTEST(reclaim, writeback_wait_ends_after_a_batch_of_writes_or_the_last_one)
{
    const long wb0 = global_node_page_state(NR_WRITEBACK);
    KT_EXPECT_EQ(wb0, 0l);
    if (wb0)
        return;
    // Nothing being written: no sleep at all.
    unsigned long t0 = jiffies;
    reclaim_throttle_writeback(HZ);
    KT_EXPECT(jiffies - t0 <= 1);

    static writes_in_flight w;
    w = {};
    timer_setup(&w.timer, end_some_writes, 0);
    unsigned int n = 0;
    for (; n < 40; n++) {
        w.pages[n] = alloc_page(GFP_KERNEL);
        if (!w.pages[n])
            break;
        KT_EXPECT_EQ(set_page_writeback(w.pages[n]), 0);
    }
    KT_EXPECT_EQ(n, 40u);
    if (n == 40) {
        KT_EXPECT_EQ(global_node_page_state(NR_WRITEBACK), 40l);
        // One write ending is no reason to wake: the sleep runs out.
        KT_EXPECT_EQ(sleep_while_writes_end(&w, 1, 6), 0l);
        // A batch of writes ends it early, with writes still in flight.
        KT_EXPECT(sleep_while_writes_end(&w, 33, HZ) > HZ / 2);
        KT_EXPECT_EQ(global_node_page_state(NR_WRITEBACK), 7l);
        // So does the last of them.
        KT_EXPECT(sleep_while_writes_end(&w, 40, HZ) > HZ / 2);
        KT_EXPECT_EQ(global_node_page_state(NR_WRITEBACK), 0l);
    }
    for (unsigned int i = 0; i < n; i++) {
        if (i >= w.ended)
            end_page_writeback(w.pages[i]);
        __free_page(w.pages[i]);
    }
}
