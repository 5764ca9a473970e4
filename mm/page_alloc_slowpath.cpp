// The allocation slow path: kswapd, the min watermark with the caller's
// privileges, direct reclaim and compaction, the retry rules, the
// out-of-memory step and the rate-limited failure report.
#include <morvu/swapfile.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/backing-dev.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include "page_alloc_services.h"
#include "page_alloc_retry.h"
#include <morvu/oom.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/swap.h>

// Finds pages for a request by trying ever more costly means in turn. __alloc_pages_slowpath wakes
// kswapd and tries the min watermark, then the reserves the caller may use, then direct reclaim
// and compaction; alloc_retry_decide judges each round through slowpath_zones, and the killer
// comes last. Helpers return a page or null, and progress is reported separately so that the loop
// can tell a useful round from a hopeless one. The request's preferred zone and nodemask are
// rewritten on the way, so later steps see the widened search. A request that ends without a page
// is reported by warn_alloc.
zoneref *first_zone_within(zoneref *zr, int highest_zoneidx);

// One report per 10 seconds, burst 1.
static struct {
    // In jiffies; the moment the current window opened.
    unsigned long begin;
    int printed;
    int missed;
    // Lets the first call open a window whatever jiffies reads at that time.
    bool started;
} nopage_rs;

static bool nopage_ratelimit()
{
    // The signed difference stays right when jiffies wraps, as long as the two times are less than
    // half the counter's range apart.
    if (!nopage_rs.started || (long)(jiffies - (nopage_rs.begin + 10 * HZ)) >= 0) {
        // The count belongs to the window just ended and appears only when the next failure opens
        // a new one.
        if (nopage_rs.missed)
            printk(KERN_WARNING "warn_alloc: %d callbacks suppressed\n", nopage_rs.missed);
        nopage_rs.started = true;
        nopage_rs.begin = jiffies;
        nopage_rs.printed = 0;
        nopage_rs.missed = 0;
    }
    if (nopage_rs.printed < 1) {
        nopage_rs.printed++;
        return true;
    }
    nopage_rs.missed++;
    return false;
}

void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...)
{
    // The flag is tested first, so that a silent request does not use up the window's single
    // report.
    if ((gfp & __GFP_NOWARN) || !nopage_ratelimit())
        return;
    // No DMA zone exists, so its failures say nothing.
    if (gfp & GFP_DMA)
        return;
    // Has the layout that %pV reads: the format pointer, then a pointer to the argument list. The
    // list must stay open until printk has returned.
    struct {
        const char *fmt;
        va_list *va;
    } vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    printk(KERN_WARNING "%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current_comm(), &vaf, gfp, &gfp,
           nodemask ? 1 : 0, nodemask ? nodemask->bits : nullptr);
    printk(KERN_CONT "\n");
    va_end(args);
    dump_stack();
    unsigned int filter = 1;
    if (in_interrupt() || !(gfp & __GFP_DIRECT_RECLAIM))
        filter = 0;
    if (!(gfp & __GFP_NOMEMALLOC) && (current_is_oom_victim() || current_in_memalloc() || current_is_exiting()))
        filter = 0;
    free_areas_report(filter, nodemask);
}

// A counter that per-CPU deltas left slightly negative reads as 0.
static unsigned long node_count(node_stat_item i)
{
    const long v = global_node_page_state(i);
    return v > 0 ? (unsigned long)v : 0;
}

static unsigned long node_kb(const pglist_data *pgdat, node_stat_item i)
{
    // Clamped at 0 like node_count; the factor 4 turns 4 KB pages into kB.
    const long v = node_page_state(pgdat, i);
    return v > 0 ? (unsigned long)v * 4 : 0;
}

void free_areas_report(unsigned int, nodemask_t *)
{
    unsigned long free_pcp = 0;
    for_each_populated_zone(z) free_pcp += (unsigned long)z->pcp->count;
    // These totals are in pages, while the node and zone lines below are in kB. The slab counters
    // are kept in bytes, hence their shift by PAGE_SHIFT.
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu\n slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n free:%lu free_pcp:%lu free_cma:%lu\n",
           node_count(NR_ACTIVE_ANON), node_count(NR_INACTIVE_ANON), node_count(NR_ISOLATED_ANON),
           node_count(NR_ACTIVE_FILE), node_count(NR_INACTIVE_FILE), node_count(NR_ISOLATED_FILE),
           node_count(NR_UNEVICTABLE), node_count(NR_DIRTY), node_count(NR_WRITEBACK),
           node_count(NR_SLAB_RECLAIMABLE_B) >> PAGE_SHIFT, node_count(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT,
           node_count(NR_FILE_MAPPED), node_count(NR_SHMEM), (unsigned long)global_zone_page_state(NR_PAGETABLE), (unsigned long)global_zone_page_state(NR_BOUNCE),
           (unsigned long)global_zone_page_state(NR_FREE_PAGES), free_pcp, 0ul);
    pglist_data *pgdat = &contig_page_data;
    printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
           "isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB writeback:%lukB shmem:%lukB "
           "writeback_tmp:%lukB kernel_stack:%lukB all_unreclaimable? %s\n",
           pgdat->node_id, node_kb(pgdat, NR_ACTIVE_ANON), node_kb(pgdat, NR_INACTIVE_ANON),
           node_kb(pgdat, NR_ACTIVE_FILE), node_kb(pgdat, NR_INACTIVE_FILE), node_kb(pgdat, NR_UNEVICTABLE),
           node_kb(pgdat, NR_ISOLATED_ANON), node_kb(pgdat, NR_ISOLATED_FILE), node_kb(pgdat, NR_FILE_MAPPED),
           node_kb(pgdat, NR_DIRTY), node_kb(pgdat, NR_WRITEBACK), node_kb(pgdat, NR_SHMEM),
           node_kb(pgdat, NR_WRITEBACK_TEMP), node_count(NR_KERNEL_STACK_KB),
           pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES ? "yes" : "no");
    for_each_populated_zone(z) {
        printk(KERN_CONT "%s free:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB active_anon:%lukB "
               "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB "
               "present:%lukB managed:%lukB mlocked:%lukB pagetables:%lukB bounce:%lukB free_pcp:%lukB "
               "local_pcp:%ukB free_cma:%lukB\n",
               z->name, zone_page_state(z, NR_FREE_PAGES) * 4ul, min_wmark_pages(z) * 4, low_wmark_pages(z) * 4,
               high_wmark_pages(z) * 4, z->nr_reserved_highatomic * 4,
               zone_page_state(z, NR_ZONE_ACTIVE_ANON) * 4ul, zone_page_state(z, NR_ZONE_INACTIVE_ANON) * 4ul,
               zone_page_state(z, NR_ZONE_ACTIVE_FILE) * 4ul, zone_page_state(z, NR_ZONE_INACTIVE_FILE) * 4ul,
               zone_page_state(z, NR_ZONE_UNEVICTABLE) * 4ul, zone_page_state(z, NR_ZONE_WRITE_PENDING) * 4ul,
               z->present_pages * 4, zone_managed_pages(z) * 4, zone_page_state(z, NR_MLOCK) * 4ul,
               zone_page_state(z, NR_PAGETABLE) * 4ul, zone_page_state(z, NR_BOUNCE) * 4ul,
               (unsigned long)z->pcp->count * 4, (unsigned)z->pcp->count * 4, 0ul);
        printk("lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            printk(KERN_CONT " %ld", z->lowmem_reserve[i]);
        printk(KERN_CONT "\n");
    }
    for_each_populated_zone(z) {
        // The lists are copied with interrupts off and printed afterwards, so that slow console
        // output does not hold interrupts back.
        unsigned long nr[MAX_ORDER];
        unsigned char types[MAX_ORDER];
        unsigned long total = 0;
        printk(KERN_CONT "%s: ", z->name);
        {
            irq_save_guard irq;
            for (unsigned int order = 0; order < MAX_ORDER; order++) {
                buddy_free_area *area = &z->free_area[order];
                nr[order] = area->nr_free;
                // In pages: 5 free blocks of order 3 add 40, which the last line shows as 160 kB.
                total += nr[order] << order;
                types[order] = 0;
                for (int t = 0; t < MIGRATE_TYPES; t++) {
                    if (!list_empty(&area->free_list[t]))
                        types[order] |= (unsigned char)(1 << t);
                }
            }
        }
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            printk(KERN_CONT "%lu*%lukB ", nr[order], 4ul << order);
            if (nr[order]) {
                // One letter for each migrate type with a free block, plus the terminator; the
                // string's order must match the migrate type numbers.
                char tmp[MIGRATE_TYPES + 1];
                char *p = tmp;
                for (int t = 0; t < MIGRATE_TYPES; t++) {
                    if (types[order] & (1 << t))
                        *p++ = "UMEH"[t];
                }
                *p = 0;
                printk(KERN_CONT "(%s) ", tmp);
            }
        }
        printk(KERN_CONT "= %lukB\n", total * 4);
    }
    printk("%ld total pagecache pages\n", (long)node_count(NR_FILE_PAGES));
    swap_cache_info_show();
}

void kswapd_wake_all(unsigned int order, gfp_t gfp, const alloc_request *ac)
{
    pglist_data *last = nullptr;
    for (zoneref *zr = ac->preferred_zoneref; zr && zr->zone; zr++) {
        if (zr->zone_idx > ac->highest_zoneidx)
            continue;
        // Neighbouring entries of the same node lead to one wake-up; this relies on a node's zones
        // standing together in the list.
        if (zr->zone->node == last)
            continue;
        last = zr->zone->node;
        kswapd_wake(zr->zone, gfp, order, ac->highest_zoneidx);
    }
}

static unsigned int gfp_to_alloc_mode(gfp_t gfp)
{
    unsigned int mode = AMODE_WMARK_MIN | AMODE_CPUSET;
    // Copied without translation, so the matching AMODE bits, AMODE_KSWAPD among them, must have
    // the same values as these gfp bits.
    mode |= gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM);
    if (gfp & __GFP_ATOMIC) {
        if (!(gfp & __GFP_NOMEMALLOC))
            mode |= AMODE_HARDER;
        // An atomic caller cannot wait for memory to appear in its cpuset, so the limit goes even
        // when __GFP_NOMEMALLOC denies it the harder mode.
        mode &= ~AMODE_CPUSET;
    } else if (current_is_rt() && !in_interrupt()) {
        // A real-time task may dig deeper too but stays in its cpuset. In an interrupt the current
        // task is only the one interrupted, so its priority does not count.
        mode |= AMODE_HARDER;
    }
    return mode;
}

static unsigned int gfp_reserve_mode(gfp_t gfp)
{
    // The order of the tests is the rule: a ban on reserves beats __GFP_MEMALLOC and the task's
    // own state.
    if (unlikely(gfp & __GFP_NOMEMALLOC))
        return 0;
    if (gfp & __GFP_MEMALLOC)
        return AMODE_NO_WATERMARKS;
    // Must come before the in_interrupt test, which is also true in a softirq and would refuse the
    // reserves.
    if (in_serving_softirq())
        return current_in_memalloc() ? AMODE_NO_WATERMARKS : 0;
    if (in_interrupt())
        return 0;
    if (current_in_memalloc())
        return AMODE_NO_WATERMARKS;
    // A victim gets its own, separate mode so that it can finish exiting and release its memory.
    if (current_is_oom_victim())
        return AMODE_OOM;
    return 0;
}

page *alloc_direct_compact(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac, int prio,
                           int *compact_result)
{
    // A single page needs no compaction. The result is left untouched here, which is why the slow
    // path initialises it to COMPACT_SKIPPED.
    if (!order)
        return nullptr;
    page *captured = nullptr;
    // An allocation made while compacting then stops at the memalloc test in the slow path instead
    // of starting reclaim of its own. The earlier state is put back, since the caller may already
    // have had the flag.
    bool was = current_in_memalloc();
    current_set_memalloc(true);
    *compact_result = direct_compact_zones(gfp, order, mode, ac, prio, &captured);
    current_set_memalloc(was);
    if (*compact_result == COMPACT_SKIPPED)
        return nullptr;
    // Skipped runs have returned above, so a stall is counted only for compaction that was
    // attempted.
    count_vm_events(COMPACTSTALL, 1);
    page *p = nullptr;
    if (captured) {
        // A captured page comes straight from compaction and not through freelist_get_page, so it
        // is prepared here.
        page_prep_after_alloc(captured);
        p = captured;
    } else {
        p = freelist_get_page(gfp, order, mode, ac);
    }
    if (p) {
        zone *z = page_zone(p);
        z->compact_blockskip_flush = false;
        // Success at this order shows that compaction works in this zone, so earlier failures no
        // longer hold it back.
        compaction_clear_deferral(z, order, true);
        count_vm_events(COMPACTSUCCESS, 1);
        return p;
    }
    count_vm_events(COMPACTFAIL, 1);
    cond_resched();
    return nullptr;
}

static page *alloc_direct_reclaim(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac,
                                  unsigned long *did_some_progress)
{
    cond_resched();
    current_set_memalloc(true);
    *did_some_progress = direct_reclaim_pages(ac->zonelist, order, gfp, ac->nodemask);
    // Cleared rather than restored: the slow path turns memalloc tasks away before this call, so
    // the flag was off on entry.
    current_set_memalloc(false);
    cond_resched();
    // Nothing was reclaimed, so another look at the free lists is not worth its cost; the retry
    // rules take over.
    if (!*did_some_progress)
        return nullptr;
    page *p = freelist_get_page(gfp, order, mode, ac);
    if (!p) {
        // Pages may sit in reserves and per-CPU lists: give them back once.
        highatomic_unreserve(ac, false);
        pcp_drain_all(nullptr);
        p = freelist_get_page(gfp, order, mode, ac);
    }
    return p;
}

// A boost raises the watermarks only to have kswapd reclaim ahead of
// fragmentation. Kept when reclaim has given up, it would refuse pages
// above the real minimum and call the killer with that much memory free:
// it goes before the killer is asked.
static bool boost_dropped(const alloc_request *ac)
{
    bool dropped = false;
    for (zoneref *zr = ac->preferred_zoneref; zr && zr->zone; zr++) {
        if (zr->zone_idx > ac->highest_zoneidx || !zr->zone->watermark_boost)
            continue;
        irq_save_guard irq;
        zr->zone->watermark_boost = 0;
        dropped = true;
    }
    // True only if a boost was cleared. With none left, the next call returns false and the slow
    // path goes on to the killer.
    return dropped;
}

// The zones' side of the retry decision (page_alloc_retry.h).
struct slowpath_zones {
    const alloc_request *ac;
    unsigned int order;
    unsigned int mode;

    bool highatomic_forced() { return highatomic_unreserve(ac, true); }
    // The :: is needed to reach the free function, as the plain name would find this member.
    bool compaction_worth_retrying() { return ::compaction_worth_retrying(ac, order, mode); }

    bool reclaim_may_help(bool did_some_progress)
    {
        bool help = false;
        for (zoneref *zr = ac->preferred_zoneref; zr && zr->zone; zr++) {
            if (zr->zone_idx > ac->highest_zoneidx)
                continue;
            zone *z = zr->zone;
            unsigned long reclaimable = zone_reclaimable_count(z);
            // Asks whether the request would pass if everything reclaimable were freed: 600 free
            // and 900 reclaimable pages are checked as 1500 against the min watermark.
            long available = (long)reclaimable + zone_page_state(z, NR_FREE_PAGES);
            if (!zone_watermark_check(z, order, min_wmark_pages(z), ac->highest_zoneidx, mode, available))
                continue;
            if (!did_some_progress) {
                unsigned long write_pending = (unsigned long)zone_page_state(z, NR_ZONE_WRITE_PENDING);
                // Reclaim's pages are still being written: wait for
                // them rather than give up on what they free.
                if (2 * write_pending > reclaimable) {
                    // With 900 reclaimable pages, 500 waiting for writeback are enough, as 1000
                    // exceeds 900. The wait has already given up the processor, so the yield below
                    // is skipped.
                    reclaim_throttle_writeback(HZ / 10);
                    return true;
                }
            }
            help = true;
            break;
        }
        // A worker has to sleep for real: its pool starts other queued work only when a worker
        // blocks, and that work may be what frees memory.
        if (current_is_workqueue_worker())
            schedule_timeout_uninterruptible(1);
        else
            cond_resched();
        return help;
    }
};

static unsigned long request_free_pages(const alloc_request *ac)
{
    // Taken once before the loop as the starting value of best_free and again in each round, so
    // the retry rules can see whether free memory is growing.
    unsigned long free = 0;
    for (zoneref *zr = ac->preferred_zoneref; zr && zr->zone; zr++) {
        if (zr->zone_idx <= ac->highest_zoneidx)
            free += (unsigned long)zone_page_state(zr->zone, NR_FREE_PAGES);
    }
    return free;
}

// Memory freed through call_rcu comes back only when ksoftirqd, an ordinary
// thread, runs the callbacks; a burst of short-lived threads leaves their
// records and page tables queued there while the runnable crowd keeps it
// off the processor. Before a victim is chosen (or the machine given up),
// wait for the callbacks queued so far: true when pages came back
// meanwhile, so that retrying can succeed.
bool oom_rcu_frees_wait()
{
    // With no callback queued there is nothing to wait for, and the idle task must not block in
    // rcu_barrier.
    if (!READ_ONCE(rcu_pending.first) || task_is_idle_thread(get_current()))
        return false;
    unsigned long before = READ_ONCE(vm_event_states[PGFREE]);
    rcu_barrier();
    // The counter covers the whole system, so a page freed by anyone during the wait counts as
    // well.
    return READ_ONCE(vm_event_states[PGFREE]) != before;
}

static page *alloc_may_oom(gfp_t gfp, unsigned int order, const alloc_request *ac, unsigned long *did_some_progress,
                           int *rcu_waits)
{
    oom_control oc{};
    *did_some_progress = 0;
    // Another task is killing for us: its victim's memory is on the way.
    if (!mutex_trylock(&oom_global_mutex)) {
        *did_some_progress = 1;
        // Sleeping a tick gives the lock holder and its victim time to run; the reported progress
        // then sends the caller back to retry.
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    // Asks for the high watermark, so it succeeds only if plenty of memory has come back since the
    // last try, for instance from an earlier victim. Direct reclaim is masked out because the
    // killer's lock is held.
    page *p = freelist_get_page((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                AMODE_WMARK_HIGH | AMODE_CPUSET, ac);
    if (p)
        goto out;
    // No one is killed for these: a costly order needs contiguous memory that a kill may not give,
    // and the two gfp flags ask for failure instead. Progress stays 0, which leads the slow path
    // to nopage.
    if (current_dumping_core() || order > PAGE_ALLOC_COSTLY_ORDER || (gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)))
        goto out;
    // Bounded like reclaim without progress, so that frees elsewhere cannot
    // keep a real shortage from the killer.
    if (*rcu_waits < MAX_RECLAIM_RETRIES && oom_rcu_frees_wait()) {
        (*rcu_waits)++;
        *did_some_progress = 1;
        goto out;
    }
    oc.zonelist = ac->zonelist;
    oc.nodemask = ac->nodemask;
    oc.gfp_mask = gfp;
    oc.order = (int)order;
    // WARN_ON_ONCE is reached only when no victim was found and returns its condition, so a
    // __GFP_NOFAIL request counts as progress either way.
    if (oom_select_and_kill(&oc) || WARN_ON_ONCE(gfp & __GFP_NOFAIL)) {
        *did_some_progress = 1;
        if (gfp & __GFP_NOFAIL) {
            // A request that may not fail gets the reserves, first within its cpuset and then
            // anywhere.
            p = freelist_get_page(gfp, order, AMODE_NO_WATERMARKS | AMODE_CPUSET, ac);
            if (!p)
                p = freelist_get_page(gfp, order, AMODE_NO_WATERMARKS, ac);
        }
    }
// Every path that took the mutex leaves through here.
out:
    mutex_unlock(&oom_global_mutex);
    return p;
}

page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, alloc_request *ac)
{
    bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
    bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
    page *p = nullptr;
    unsigned int mode;
    unsigned long did_some_progress;
    alloc_retry rs;
    int compact_result = COMPACT_SKIPPED;
    int rcu_waits = 0;
    unsigned int reserve_flags;

    // Atomic means the caller cannot sleep while direct reclaim may, so the two contradict each
    // other; direct reclaim wins.
    if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
        gfp &= ~__GFP_ATOMIC;

    mode = gfp_to_alloc_mode(gfp);
    ac->preferred_zoneref = first_zone_within(ac->zonelist->_zonerefs, ac->highest_zoneidx);
    // No populated zone is low enough for this request, so neither reclaim nor a kill could help.
    if (!ac->preferred_zoneref->zone)
        goto nopage;
    if (mode & AMODE_KSWAPD)
        kswapd_wake_all(order, gfp, ac);
    // Reserves are kept out of this first try; they come into play after the retry label.
    p = freelist_get_page(gfp, order, mode & ~AMODE_NO_WATERMARKS, ac);
    if (p)
        goto got_pg;

    // For these requests free memory may be ample but scattered, so compaction is tried before
    // reclaim evicts anything. Callers entitled to reserves go to those first.
    if (can_direct_reclaim && (gfp & __GFP_IO) &&
        (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) && !gfp_may_use_reserves(gfp)) {
        p = alloc_direct_compact(gfp, order, mode, ac, INIT_COMPACT_PRIORITY, &compact_result);
        if (p)
            goto got_pg;
        if (costly_order && (gfp & __GFP_NORETRY)) {
            // Compaction did not really run, and reclaim for a costly order would be expensive,
            // which a __GFP_NORETRY caller does not want.
            if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
                goto nopage;
            rs.compact_priority = INIT_COMPACT_PRIORITY;
        }
    }
    rs.best_free = request_free_pages(ac);

retry:
    // Repeated on each round so that kswapd does not go back to sleep while this request is still
    // looping.
    if (mode & AMODE_KSWAPD)
        kswapd_wake_all(order, gfp, ac);
    reserve_flags = gfp_reserve_mode(gfp);
    // Replaces the mode instead of adding to it: the watermark and cpuset bits of
    // gfp_to_alloc_mode are gone from here on.
    if (reserve_flags)
        mode = reserve_flags;
    if (!(mode & AMODE_CPUSET) || reserve_flags) {
        // The caller's node limits no longer apply, so the preferred zone must be looked up again
        // from the start of the list.
        ac->nodemask = nullptr;
        ac->preferred_zoneref = first_zone_within(ac->zonelist->_zonerefs, ac->highest_zoneidx);
    }
    p = freelist_get_page(gfp, order, mode, ac);
    if (p)
        goto got_pg;
    if (!can_direct_reclaim)
        goto nopage;
    // This task is already reclaiming or compacting, and entering reclaim again would recurse.
    if (current_in_memalloc())
        goto nopage;

    p = alloc_direct_reclaim(gfp, order, mode, ac, &did_some_progress);
    if (p)
        goto got_pg;
    p = alloc_direct_compact(gfp, order, mode, ac, rs.compact_priority, &compact_result);
    if (p)
        goto got_pg;
    {
        // The block keeps these initialised objects out of the way of the gotos above, which may
        // not jump past them in C++.
        slowpath_zones zones{ac, order, mode};
        const alloc_round round{did_some_progress, request_free_pages(ac), compact_result};
        const alloc_verdict v = alloc_retry_decide(&rs, gfp, order, round, zones);
        if (v == alloc_verdict::fail)
            goto nopage;
        if (v == alloc_verdict::again)
            goto retry;
    }

    // Lower watermarks may let the request through as it is, so one more round comes before the
    // killer.
    if (boost_dropped(ac))
        goto retry;
    p = alloc_may_oom(gfp, order, ac, &did_some_progress, &rcu_waits);
    if (p)
        goto got_pg;
    // The victim has already had its chance at the reserves, or may not use them; more rounds
    // would only delay its exit.
    if (current_is_oom_victim() && ((mode & AMODE_OOM) || (gfp & __GFP_NOMEMALLOC)))
        goto nopage;
    if (did_some_progress) {
        // A kill or returned RCU memory changes the picture, so the count of fruitless rounds
        // starts over.
        rs.no_progress_loops = 0;
        goto retry;
    }

nopage:
    if (gfp & __GFP_NOFAIL) {
        // Without direct reclaim the loop could spin without ever freeing a page, so even
        // __GFP_NOFAIL fails here.
        if (WARN_ON_ONCE(!can_direct_reclaim))
            goto fail;
        WARN_ON_ONCE(current_in_memalloc());
        WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER);
        // Goes below the normal mark but keeps the watermark checks, since repeated rounds without
        // them could empty the reserves that reclaim itself needs.
        p = freelist_get_page(gfp, order, AMODE_HARDER | AMODE_CPUSET, ac);
        if (!p)
            p = freelist_get_page(gfp, order, AMODE_HARDER, ac);
        if (p)
            goto got_pg;
        cond_resched();
        goto retry;
    }
fail:
    // Reached only with p null, so the code falls through and returns null.
    warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
    return p;
}
