// Dirtying and cleaning page-cache pages with their accounting, the
// per-device ratios, the global and per-node dirty limits, and the
// writeback of a mapping's dirty pages.
#include <morvu/memcontrol.h>
#include <morvu/writeback.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/spinlock.h>
#include <morvu/sched.h>
#include <morvu/sysctl.h>
#include <morvu/blkdev.h>
#include <morvu/page_alloc.h>
#include <morvu/rmap.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/errseq.h>
#include <morvu/swap.h>
#include <morvu/flex_proportions.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/cgroup_writeback.h>
#include "reclaim_math.h"
#include "dirty_throttle.h"

// Pages dirtied on this (the only) processor since the last throttle
// check.
static constinit int cpu_dirtied_since_check = 0;

// Under the device registry lock.
static constinit unsigned int bdi_min_ratio_total = 0;
extern spinlock_t bdi_registry_lock;

#define I_DIRTY_PAGES 4

// Returns nonzero when this call turned the page dirty in the plain-flag case; with a mapping, the
// mapping's own hook or the buffer version decides. The mapping is looked up from the page as
// passed, and from then on the work is done on the head page.
int set_page_dirty(page *pg)
{
    address_space *mapping = page_mapping(pg);
    pg = compound_head(pg);
    if (mapping) {
        // Tested before clearing, so the usual case of a clear flag does not write to the flags
        // word.
        if (PageFlag(pg, PG_reclaim))
            ClearPageFlag(pg, PG_reclaim);
        if (mapping->a_ops && mapping->a_ops->set_page_dirty)
            return mapping->a_ops->set_page_dirty(pg);
        return __set_page_dirty_buffers(pg);
    }
    return !test_and_set_bit(PG_dirty, &pg->flags);
}

// For callers that do not hold the page lock; holding it keeps truncation from detaching the page
// from its mapping halfway through the dirtying.
int set_page_dirty_lock(page *pg)
{
    lock_page(pg);
    int ret = set_page_dirty(pg);
    unlock_page(pg);
    return ret;
}

// Sets the flag alone, on the head page: no counter moves, no dirty mark is set in i_pages and the
// inode is not marked.
int page_set_dirty_plain(page *pg)
{
    return !test_and_set_bit(PG_dirty, &compound_head(pg)->flags);
}

// Picks the context whose counters a page of this mapping is charged to: the one attached to the
// inode, else the device's root. Both the dirtying and the cleaning side resolve it here, so
// wb_stat_reclaimable goes up and down on the same context as long as the attachment stays.
bdi_writeback *mapping_wb(address_space *mapping)
{
    inode *host = mapping->host;
    if (host && host->i_wb)
        return host->i_wb;
    return &mapping_backing_dev(mapping)->root_wb;
}

// Runs once per change from clean to dirty. NR_DIRTY, the zone's pending count and
// wb_stat_reclaimable drop again when the page is cleaned; NR_DIRTIED and wb_stat_dirtied are
// running totals that cleaning leaves alone, since the dirty rate is taken from their growth.
void page_dirty_account(page *pg, address_space *mapping)
{
    backing_dev_info *bdi = mapping_backing_dev(mapping);
    if (!bdi_cap_writeback(bdi))
        return;
    // The inode joins the context of the group whose page it dirties first.
    if (mapping->host && !mapping->host->i_wb)
        __inode_attach_wb(mapping->host, pg);
    // Must follow the attach above, or the first page of an inode would be charged to the root
    // context and later uncharged from another.
    bdi_writeback *wb = mapping_wb(mapping);
    page_lruvec_stat_add(pg, NR_DIRTY, 1);
    mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, 1);
    mod_node_page_state(&contig_page_data, NR_DIRTIED, 1);
    wb->stat[wb_stat_reclaimable]++;
    wb->stat[wb_stat_dirtied]++;
    // balance_dirty_pages_ratelimited compares this per-task count with nr_dirtied_pause to decide
    // when the writer is due for throttling.
    get_current()->nr_dirtied++;
    {
        irq_save_guard irq;
        cpu_dirtied_since_check++;
    }
    // A group dirtying an inode another group's context writes back: its
    // own throttling will flush that context.
    if (!mem_cgroup_disabled()) {
        mem_cgroup *memcg = page_memcg(pg);
        if (unlikely(memcg && wb->memcg_state != &memcg->css))
            memcg_track_foreign_dirty(pg, wb);
    }
}

// Undoes the falling counters of page_dirty_account. Call it only after winning the PG_dirty bit,
// as __cancel_dirty_page does; a second call for the same page would push the counts too low.
void page_clean_account(page *pg, address_space *mapping, bdi_writeback *wb)
{
    if (!bdi_cap_writeback(mapping_backing_dev(mapping)))
        return;
    irq_save_guard irq;
    page_lruvec_stat_add(pg, NR_DIRTY, -1);
    mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, -1);
    wb->stat[wb_stat_reclaimable]--;
}

int __set_page_dirty_nobuffers(page *pg)
{
    // The atomic test picks one winner among concurrent dirtiers, so the accounting below happens
    // once per page however many callers race; the losers return 0.
    if (test_and_set_bit(PG_dirty, &pg->flags))
        return 0;
    address_space *mapping = page_mapping(pg);
    if (!mapping)
        return 1;
    {
        // With one processor, masking interrupts holds the mapping check, the counters and the
        // dirty mark together as one step.
        irq_save_guard irq;
        address_space *check = page_mapping(pg);
        // A page that changed its mapping between the two lookups would be charged to one file and
        // marked in another, so this stops the kernel.
        BUG_ON(check != mapping);
        WARN_ON_ONCE(!PageFlag(pg, PG_private) && !PageFlag(pg, PG_uptodate));
        page_dirty_account(pg, mapping);
        XA_STATE(xas, &mapping->i_pages, pg->index);
        (void)xas_load(&xas);
        // write_cache_pages finds pages by this mark; a page with PG_dirty but no mark would be
        // passed over by writeback.
        xas_set_mark(&xas, cache_tag_dirty);
    }
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}

// Drops the dirt without writing it, for a page whose contents are no longer wanted. The dirty
// mark in i_pages stays behind; write_cache_pages checks PG_dirty again under the page lock, so a
// stale mark costs a lookup and nothing else.
void __cancel_dirty_page(page *pg)
{
    address_space *mapping = page_mapping(pg);
    if (mapping && bdi_cap_writeback(mapping_backing_dev(mapping))) {
        irq_save_guard irq;
        if (test_and_clear_bit(PG_dirty, &pg->flags))
            page_clean_account(pg, mapping, mapping_wb(mapping));
        return;
    }
    ClearPageFlag(pg, PG_dirty);
}

// Keeps min_ratio at or below max_ratio: a maximum under the current minimum is refused with
// -EINVAL and changes nothing.
int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    spin_lock(&bdi_registry_lock);
    int ret = 0;
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        // The same cap in 1024ths, the scale the completion fractions are capped in: 50 percent
        // gives 512, 33 percent gives 337.
        bdi->max_share = max_ratio * 1024 / 100;
    }
    spin_unlock(&bdi_registry_lock);
    return ret;
}

int bdi_min_ratio_set(backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;
    spin_lock(&bdi_registry_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        // Unsigned on purpose of the arithmetic below: lowering from 10 to 4 wraps delta to 2^32 -
        // 6, and adding it to a total of 30 wraps back to 24, so one path serves both raising and
        // lowering.
        const unsigned int delta = min_ratio - bdi->min_ratio;
        // The minimums of all devices together stay under 100, which leaves domain_threshold_share
        // a positive remainder to divide by recent writes.
        if (bdi_min_ratio_total + delta < 100) {
            bdi_min_ratio_total += delta;
            bdi->min_ratio += delta;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock(&bdi_registry_lock);
    return ret;
}

// --- Dirty limits ---

constinit int dirty_background_ratio = 10;
// Percent of dirtyable memory at which writers are held back. A new value written here zeroes
// vm_dirty_bytes, and a new byte value zeroes this.
constinit int vm_dirty_ratio = 20;
constinit unsigned long dirty_background_bytes = 0;
constinit unsigned long vm_dirty_bytes = 0;
// Serves as a switch and as a delay: nonzero stops throttled writers from kicking background
// writeback below the throttling point, and the value itself is the number of jiffies the laptop
// timer is pushed ahead.
constinit int laptop_mode = 0;
// Pages that all tasks together may dirty before one of them is sent to the throttle. It holds
// this value until dirty_ratelimit_refresh derives it from the dirty threshold.
constinit int dirty_ratelimit_pages = 32;

// --- Laptop mode ---
//
// Disk activity pushes the device's timer on; writeout waits for it (or the
// hard limit), so the disk spins up once for everything that was dirtied.

void laptop_mode_timer_fire(wheel_timer *t)
{
    backing_dev_info *bdi = container_of(t, backing_dev_info, laptop_timer);
    bdi_wake_flushers(bdi, WB_REASON_LAPTOP_TIMER);
}

// Each call moves the expiry further out, so the timer fires once the device has been left alone
// for laptop_mode jiffies.
void laptop_mode_timer_restart(backing_dev_info *bdi)
{
    (void)mod_timer(&bdi->laptop_timer, jiffies + (u32)laptop_mode);
}

// Waits for handlers already running, so none of the walked devices has a laptop timer callback in
// progress once its turn is over. RCU, not the registry lock, keeps the list walkable.
void laptop_mode_timers_stop()
{
    rcu_read_lock();
    backing_dev_info *bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) (void)timer_delete_sync(&bdi->laptop_timer);
    rcu_read_unlock();
}

constinit dirty_throttle_domain global_dirty_domain = {};

// Subtracts without wrapping: 100 free pages against a reserve of 300 give 0 rather than a huge
// unsigned number.
static unsigned long free_minus_reserve(unsigned long free, unsigned long reserve)
{
    return free - (free < reserve ? free : reserve);
}

// Free and file pages, less the reserves the allocator keeps back.
static unsigned long global_dirtyable_memory()
{
    unsigned long x = free_minus_reserve((unsigned long)global_zone_page_state(NR_FREE_PAGES), totalreserve_pages);
    x += (unsigned long)global_node_page_state(NR_INACTIVE_FILE) + (unsigned long)global_node_page_state(NR_ACTIVE_FILE);
    // The extra page keeps the result from being zero, so the threshold math can divide by it.
    return x + 1;
}

// The same sum for one node, over its populated zones and with the node's own reserve. It adds no
// extra page, so it can be zero.
static unsigned long node_dirtyable_memory(pglist_data *pgdat)
{
    unsigned long free = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        if (populated_zone(&pgdat->node_zones[z]))
            free += (unsigned long)zone_page_state(&pgdat->node_zones[z], NR_FREE_PAGES);
    unsigned long x = free_minus_reserve(free, pgdat->totalreserve_pages);
    return x + (unsigned long)node_page_state(pgdat, NR_INACTIVE_FILE) +
           (unsigned long)node_page_state(pgdat, NR_ACTIVE_FILE);
}

// Judges the task that is asking, since lower prio values mean higher priority and real-time ones
// lie below MAX_RT_PRIO. Thresholds are therefore computed per call and not cached across tasks.
static bool current_rt_writer() { return get_current()->prio < MAX_RT_PRIO; }

// Works out both thresholds in pages from the present amount of dirtyable memory, so two calls in
// a row may differ. The smoothed domain limit goes in as an input and is not changed here.
void global_dirty_thresholds(unsigned long *background, unsigned long *dirty)
{
    const reclaim_math::dirty_thresholds t =
        reclaim_math::dirty_thresholds_for(global_dirtyable_memory(), vm_dirty_ratio, vm_dirty_bytes,
                                           dirty_background_ratio, dirty_background_bytes, current_rt_writer(),
                                           global_dirty_domain.dirty_limit);
    *background = t.background;
    *dirty = t.dirty;
}

bool node_dirty_within_limit(int nid)
{
    (void)nid; // one node
    pglist_data *pgdat = &contig_page_data;
    const unsigned long limit = reclaim_math::node_dirty_limit_for(
        node_dirtyable_memory(pgdat), global_dirtyable_memory(), vm_dirty_ratio, vm_dirty_bytes, current_rt_writer());
    // Pages under writeback count too: they are no longer dirty but still cannot be reclaimed
    // until the device finishes.
    const unsigned long used =
        (unsigned long)node_page_state(pgdat, NR_DIRTY) + (unsigned long)node_page_state(pgdat, NR_WRITEBACK);
    return used <= limit;
}

// Follows the threshold up at once and down by a 32nd of the gap.
static void domain_update_limit(dirty_throttle_domain *dom, unsigned long thresh, unsigned long dirty,
                                unsigned long now)
{
    // At most one update per 20 jiffies. The signed difference survives a wrap of jiffies: stamped
    // at 1000, a call at 1019 gives -1 and returns, one at 1020 gives 0 and goes on.
    if ((long)(now - (dom->dirty_limit_tstamp + 20)) < 0)
        return;
    spin_lock(&dom->lock);
    if (dom->dirty_limit < thresh) {
        dom->dirty_limit = thresh;
    } else {
        // The limit sinks no lower than the pages that are dirty now, so a suddenly lowered
        // threshold does not stall every writer at once. With a limit of 6400, a threshold of 3200
        // and 4000 dirty pages, the gap is 2400 and the limit drops by 75 to 6325. A gap under 32
        // pages shifts to 0 and the limit rests there.
        const unsigned long t = thresh > dirty ? thresh : dirty;
        if (dom->dirty_limit > t)
            dom->dirty_limit -= (dom->dirty_limit - t) >> 5;
    }
    dom->dirty_limit_tstamp = now;
    spin_unlock(&dom->lock);
}

void dirty_domain_update_limit(unsigned long thresh, unsigned long dirty, unsigned long now)
{
    domain_update_limit(&global_dirty_domain, thresh, dirty, now);
}

// The smoothed limit, which can lie above the threshold of the moment while it is still sinking.
unsigned long global_dirty_limit_pages() { return global_dirty_domain.dirty_limit; }

// Run at setup and after a change of the hard threshold. A threshold of 6400 pages gives a check
// every 200 dirtied pages; small ones are held at 16, the value 512 / 32 gives, so the check does
// not become constant.
void dirty_ratelimit_refresh()
{
    unsigned long background, thresh;
    global_dirty_thresholds(&background, &thresh);
    // Set directly, bypassing the slow descent of domain_update_limit, so that a new setting
    // applies at once.
    global_dirty_domain.dirty_limit = thresh;
    int pages = (int)(thresh / 32);
    if (thresh < 512)
        pages = 16;
    dirty_ratelimit_pages = pages;
}

// --- The dirty sysctls: of each ratio/bytes pair one is in force ---

// --- Shares of recent writes, bandwidth and the background threshold ---

// A domain's half of every context's share of recent page writes, aged by
// a period timer that runs only while writes keep coming.
constexpr unsigned long completion_period = 3 * HZ;

// A period_time of 0 means the timer is not running, so a sum that wraps to exactly 0 is moved to
// 1.
static unsigned long next_period_time(unsigned long t)
{
    t += completion_period;
    return t ? t : 1;
}

static void dirty_domain_period_timer(wheel_timer *t)
{
    dirty_throttle_domain *dom = container_of(t, dirty_throttle_domain, period_timer);
    // Whole periods that went by after the due time. If the timer runs two and a half periods
    // late, missed is 2, the shares are aged by 3 periods, and the next due time is the old one
    // plus 3, half a period ahead. The schedule thus keeps its beat despite delays.
    const unsigned long missed = (jiffies - dom->period_time) / completion_period;
    if (fprop_start_periods(&dom->completions, (int)(missed + 1))) {
        dom->period_time = next_period_time(dom->period_time + missed * completion_period);
        (void)mod_timer(&dom->period_timer, (u32)dom->period_time);
    } else {
        // No events are left to age, so the timer is not armed again; the zero tells
        // domain_writeout_add to start it with the next completed write.
        dom->period_time = 0;
    }
}

// Sets up an empty domain; the old contents are overwritten first, so do not call it on one whose
// timer may be pending. When the counter setup fails, its error is returned and the timer has not
// been set up.
int dirty_domain_init(dirty_throttle_domain *dom, gfp_t)
{
    *dom = dirty_throttle_domain{};
    spin_lock_init(&dom->lock);
    if (const int err = fprop_global_setup(&dom->completions))
        return err;
    // A deferrable timer does not wake an idle processor. It may run late, which the handler makes
    // up for by counting missed periods.
    timer_setup(&dom->period_timer, dirty_domain_period_timer, TIMER_FLAG_DEFERRABLE);
    dom->dirty_limit_tstamp = jiffies;
    return 0;
}

// The timer goes first because its handler uses the completions that are released next.
void dirty_domain_exit(dirty_throttle_domain *dom)
{
    (void)timer_delete_sync(&dom->period_timer);
    fprop_global_release(&dom->completions);
}

// Interrupts are masked by the caller.
static void domain_writeout_add(dirty_throttle_domain *dom, fprop_counter *share, int max_share)
{
    // The cap is in 1024ths, from bdi_set_max_ratio. A context already holding that fraction of
    // recent writes gains no further share.
    fprop_inc_percpu_capped(&dom->completions, share, max_share);
    // First completion after a quiet spell: the timer had stopped itself, so it is started again
    // here.
    if (!dom->period_time) {
        dom->period_time = next_period_time(jiffies);
        (void)mod_timer(&dom->period_timer, (u32)dom->period_time);
    }
}

// Records one page written: in the context's running total, in its share of the global domain and,
// when it has one, in its share of the group's domain. Interrupts must already be masked.
static void wb_writeout_add(bdi_writeback *wb)
{
    wb->stat[wb_stat_written]++;
    const int max_share = (int)wb->owner_bdi->max_share;
    domain_writeout_add(&global_dirty_domain, &wb->completion_share, max_share);
    if (dirty_throttle_domain *dom = memcg_wb_domain(wb))
        domain_writeout_add(dom, &wb->memcg_completion_share, max_share);
}

// For callers that have not masked interrupts. page_writeback_end_account uses wb_writeout_add
// directly, as its lock has masked them.
void wb_writeout_inc(bdi_writeback *wb)
{
    irq_save_guard irq;
    wb_writeout_add(wb);
}

// The context's part of a domain's limit, by its share of the domain's
// recent writes and the device's ratios.
static unsigned long domain_threshold_share(dirty_throttle_domain *dom, fprop_counter *counter, bdi_writeback *wb,
                                            unsigned long limit)
{
    unsigned long num = 0, den = 0;
    fprop_counter_fraction(&dom->completions, counter, &num, &den);
    // The devices' guaranteed minimums are set aside first and the rest is split by recent writes.
    // With a limit of 10000, minimums totalling 10, a quarter of the writes and this device's own
    // minimum at 10: 9000 is left, a quarter is 2250, and the minimum adds 1000, making 3250.
    u64 share = (u64)limit * (100 - bdi_min_ratio_total) / 100;
    // A domain with no recorded writes has no fraction to give, so the context is left with its
    // minimum alone.
    share = den ? share * num / den : 0;
    backing_dev_info *bdi = wb->owner_bdi;
    u64 min_ratio = bdi->min_ratio, max_ratio = bdi->max_ratio;
    const long total = bdi->total_write_bw;
    // The ratios belong to the whole device, so a context that does part of its writing gets that
    // part of them. At a quarter of the bandwidth, a minimum of 10 becomes 2 and a maximum of 50
    // becomes 12, both rounded down.
    if (total > 0 && (long)wb->avg_write_bw < total) {
        if (min_ratio)
            min_ratio = min_ratio * wb->avg_write_bw / (u64)total;
        // A maximum of 100 means no cap, and scaling it would invent one.
        if (max_ratio < 100)
            max_ratio = max_ratio * wb->avg_write_bw / (u64)total;
    }
    share += (u64)limit * min_ratio / 100;
    const u64 cap = (u64)limit * max_ratio / 100;
    return (unsigned long)(share < cap ? share : cap);
}

unsigned long wb_threshold_share(bdi_writeback *wb, unsigned long limit)
{
    return domain_threshold_share(&global_dirty_domain, &wb->completion_share, wb, limit);
}

namespace {

// One domain's figures in a throttling pass: the global one, or the
// context's group's (which also needs the global pass's).
struct throttle_pass {
    // Null in the writer's group pass when the context has no group domain; such a pass is neither
    // filled nor read.
    dirty_throttle_domain *dom;
    fprop_counter *share;
    // Dirtyable memory of the domain, in pages.
    unsigned long avail;
    dirty_throttle::domain_state s;
};

} // namespace

// The group's dirtyable memory, dirty count (with the pages under
// writeback, or without for the background test) and thresholds; g is the
// global pass of the same moment.
static void memcg_pass_fill(bdi_writeback *wb, const throttle_pass &g, throttle_pass *m, bool with_writeback)
{
    // Needs avail and s.dirty of the global pass filled in, and m->dom set; the group's thresholds
    // are derived relative to the global figures. The context's own limits are left to
    // pass_wb_limits.
    unsigned long filepages, headroom, dirty, writeback;
    memcg_wb_stats(wb, &filepages, &headroom, &dirty, &writeback);
    m->s.dirty = dirty + (with_writeback ? writeback : 0);
    m->avail = reclaim_math::memcg_dirtyable_for(filepages, headroom, m->s.dirty, g.avail, g.s.dirty);
    const reclaim_math::dirty_thresholds t = reclaim_math::memcg_dirty_thresholds_for(
        m->avail, g.avail, vm_dirty_ratio, vm_dirty_bytes, dirty_background_ratio, dirty_background_bytes,
        current_rt_writer(), global_dirty_domain.dirty_limit);
    m->s.limit = t.dirty;
    m->s.bg_limit = t.background;
    m->s.domain_limit = m->dom->dirty_limit;
    m->s.avg_write_bw = wb->avg_write_bw;
    m->s.strict = wb->owner_bdi->caps & BDI_CAP_STRICTLIMIT;
}

static void pass_wb_limits(bdi_writeback *wb, throttle_pass *p)
{
    // Needs s.limit and s.bg_limit in place, as the context's limits are cut from them.
    p->s.wb_limit = domain_threshold_share(p->dom, p->share, wb, p->s.limit);
    // The background limit keeps the same proportion as in the domain: limits of 1000 and 500 with
    // a context limit of 300 give 150. A zero limit yields 0 instead of a division by zero.
    p->s.wb_bg_limit = p->s.limit ? (unsigned long)((u64)p->s.wb_limit * p->s.bg_limit / p->s.limit) : 0;
    p->s.wb_dirty = (unsigned long)(wb->stat[wb_stat_reclaimable] + wb->stat[wb_stat_writeback]);
}

// Tells whether background writeback still has work. The global count is tried first, then the
// context's share of the global threshold, and the group figures are gathered only when neither
// has settled it.
bool wb_above_background_threshold(bdi_writeback *wb)
{
    unsigned long background, dirty_limit;
    global_dirty_thresholds(&background, &dirty_limit);
    const unsigned long dirty = (unsigned long)global_node_page_state(NR_DIRTY);
    if (dirty > background)
        return true;
    if (wb->stat[wb_stat_reclaimable] > wb_threshold_share(wb, background))
        return true;
    dirty_throttle_domain *dom = memcg_wb_domain(wb);
    if (!dom)
        return false;
    // The group's half: its dirty pages (writeback not counted) against
    // its own background threshold and share.
    throttle_pass g = {&global_dirty_domain, &wb->completion_share, global_dirtyable_memory(), {}};
    // The group pass reads just avail and s.dirty from the global one, so the other fields can
    // stay zero.
    g.s.dirty = dirty;
    throttle_pass m = {dom, &wb->memcg_completion_share, 0, {}};
    memcg_pass_fill(wb, g, &m, false);
    if (m.s.dirty > m.s.bg_limit)
        return true;
    return wb->stat[wb_stat_reclaimable] > domain_threshold_share(dom, m.share, wb, m.s.bg_limit);
}

// The write bandwidth over a sliding period of 512 jiffies, with its
// average moved an eighth of the way only when the new sample agrees.
void wb_write_bandwidth_update(bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
    constexpr unsigned long period = 512;
    // Pages written since the last sample, times HZ; a counter below its sample counts as no
    // change at all from zero rather than wrapping.
    u64 bw = (u64)(written - (written < wb->written_at_sample ? written : wb->written_at_sample)) * HZ;
    unsigned long avg = wb->avg_write_bw;
    const unsigned long old = wb->write_bw;
    // A sample longer than the whole period replaces both figures, as nothing of the old estimate
    // falls within the window any more.
    if (elapsed > period) {
        bw /= elapsed;
        avg = (unsigned long)bw;
    } else {
        // Weighs the new sample by its length and the old estimate by the rest of the period. At
        // 2000 pages a second over 128 jiffies and an old value of 1000: (256000 + 1000 * 384) /
        // 512 = 1250.
        bw = (bw + (u64)old * (period - elapsed)) / period;
        // The average falls only if it lies above the old estimate and the new one is no higher:
        // with an average of 1200, an old value of 1000 and a new one of 900, it drops by 25 to
        // 1175. A single spike the other way leaves it alone.
        if (avg > old && old >= bw)
            avg -= (avg - old) / 8;
        if (avg < old && old <= bw)
            avg += (old - avg) / 8;
    }
    // Kept above zero because the average feeds the device total and the pause math.
    if (!avg)
        avg = 1;
    if (test_bit(WB_has_dirty_io, &wb->state_bits)) {
        irq_save_guard irq;
        long &total = wb->owner_bdi->total_write_bw;
        // Applies the difference to the average still stored in the context, so it must come
        // before the new average is saved below.
        total += (long)avg - (long)wb->avg_write_bw;
        WARN_ON_ONCE(total <= 0);
    }
    wb->write_bw = (unsigned long)bw;
    wb->avg_write_bw = avg;
}

// The throttle rate follows the balanced rate: the rate at which writers
// together dirty pages as fast as the device writes them.
static void wb_update_throttle_rate(bdi_writeback *wb, const dirty_throttle::domain_state &s, u64 position,
                                    unsigned long dirtied, unsigned long elapsed)
{
    // Pages dirtied per second: 60 pages in 20 jiffies make 3 * HZ. The caller has already
    // returned for intervals under 20 jiffies, so elapsed is not zero.
    const unsigned long dirty_rate = (dirtied - wb->dirtied_at_sample) * HZ / elapsed;
    const auto r = dirty_throttle::update_throttle_rate(s, position, wb->throttle_rate, wb->balanced_rate, dirty_rate);
    wb->throttle_rate = r.throttle_rate;
    wb->balanced_rate = r.balanced_rate;
}

// Under the context's list lock; g is null when only the write bandwidth
// is refreshed, m null without a group domain.
static void wb_bandwidth_sample(bdi_writeback *wb, unsigned long start, const throttle_pass *g = nullptr,
                                u64 g_position = 0, const throttle_pass *m = nullptr, u64 m_position = 0)
{
    const unsigned long now = jiffies;
    const unsigned long elapsed = now - wb->bw_sample_time;
    // Too soon for a useful rate. The old sample is kept, so the interval goes on growing until
    // the next call.
    if (elapsed < 20)
        return;
    const unsigned long dirtied = (unsigned long)wb->stat[wb_stat_dirtied];
    const unsigned long written = (unsigned long)wb->stat[wb_stat_written];
    // After a quiet second the old sample says nothing.
    if (!(elapsed > HZ && time_before(wb->bw_sample_time, start))) {
        if (g) {
            domain_update_limit(g->dom, g->s.limit, g->s.dirty, now);
            wb_update_throttle_rate(wb, g->s, g_position, dirtied, elapsed);
            if (m) {
                domain_update_limit(m->dom, m->s.limit, m->s.dirty, now);
                // Works on the rates the global update has just stored, so with a group domain
                // both adjustments build on each other.
                wb_update_throttle_rate(wb, m->s, m_position, dirtied, elapsed);
            }
        }
        wb_write_bandwidth_update(wb, elapsed, written);
    }
    // The sample is renewed even when the update was skipped as stale, so the next call measures
    // from now.
    wb->dirtied_at_sample = dirtied;
    wb->written_at_sample = written;
    wb->bw_sample_time = now;
}

// Refreshes the write bandwidth without touching the throttle rate or the domain limits, which
// need a throttling pass.
void wb_refresh_bandwidth(bdi_writeback *wb)
{
    spin_lock(&wb->lists_lock);
    wb_bandwidth_sample(wb, 0);
    spin_unlock(&wb->lists_lock);
}

// --- Throttling writers ---

// The dirty count, limit and background limit a pass decides free run by:
// the context's own under a strict limit, else the domain's.
static void pass_freerun_figures(bdi_writeback *wb, throttle_pass *p, unsigned long *d, unsigned long *l,
                                 unsigned long *b)
{
    if (p->s.strict) {
        // Under a strict limit the context's limits are filled in here, which is why
        // dirty_throttle_writer fills them itself only when the limit is not strict.
        pass_wb_limits(wb, p);
        *d = p->s.wb_dirty;
        *l = p->s.wb_limit;
        *b = p->s.wb_bg_limit;
    } else {
        *d = p->s.dirty;
        *l = p->s.limit;
        *b = p->s.bg_limit;
    }
}

// Puts the writer to sleep in pauses of at most 200 ms so that its dirty
// rate follows what the device writes, while the dirty count settles
// between the background and the hard threshold, of the global domain and
// of the context's group when it has one; the lower position rules.
static void dirty_throttle_writer(bdi_writeback *wb, unsigned long pages_dirtied)
{
    using namespace dirty_throttle;
    task_struct *t = get_current();
    const bool strict = wb->owner_bdi->caps & BDI_CAP_STRICTLIMIT;
    dirty_throttle_domain *mdom = memcg_wb_domain(wb);
    const unsigned long start = jiffies;
    bool over = false;
    unsigned long nr_reclaimable = 0, bg_limit = 0;
    for (;;) {
        // Everything is measured afresh on each round, since memory, thresholds and dirty counts
        // may have moved during the sleep.
        unsigned long now = jiffies;
        throttle_pass g = {&global_dirty_domain, &wb->completion_share, global_dirtyable_memory(), {}};
        nr_reclaimable = (unsigned long)global_node_page_state(NR_DIRTY);
        g.s.dirty = nr_reclaimable + (unsigned long)global_node_page_state(NR_WRITEBACK);
        unsigned long limit;
        global_dirty_thresholds(&bg_limit, &limit);
        g.s.limit = limit;
        g.s.bg_limit = bg_limit;
        g.s.domain_limit = global_dirty_domain.dirty_limit;
        g.s.avg_write_bw = wb->avg_write_bw;
        g.s.strict = strict;
        unsigned long d, l, b;
        pass_freerun_figures(wb, &g, &d, &l, &b);
        throttle_pass m = {mdom, &wb->memcg_completion_share, 0, {}};
        unsigned long md = 0, ml = 0, mb = 0;
        if (mdom) {
            memcg_pass_fill(wb, g, &m, true);
            pass_freerun_figures(wb, &m, &md, &ml, &mb);
        }
        // Free run: the writer leaves without sleeping, but only if the global domain and the
        // group, if any, are both below their ceilings. The smaller of the two polling intervals
        // sets how many pages it may dirty before coming back.
        if (d <= freerun_ceiling(l, b) && (!mdom || md <= freerun_ceiling(ml, mb))) {
            t->dirty_paused_when = now;
            t->nr_dirtied = 0;
            unsigned long poll = poll_pages(d, l);
            if (mdom && poll_pages(md, ml) < poll)
                poll = poll_pages(md, ml);
            t->nr_dirtied_pause = (int)poll;
            over = false;
            break;
        }
        // Someone has to clean pages before the dirty count can fall, so the flusher is started
        // before the writer goes to sleep.
        if (!test_bit(WB_writeback_running, &wb->state_bits))
            wb_kick_background(wb);
        memcg_flush_foreign(wb);
        if (!strict)
            pass_wb_limits(wb, &g);
        // Over its share is not enough by itself: with 300 dirty pages against a share of 200 the
        // context is still not over while its domain holds 800 of 1000, unless the limit is
        // strict.
        over = g.s.wb_dirty > g.s.wb_limit && (g.s.dirty > g.s.limit || strict);
        const u64 g_position = throttle_position(g.s);
        u64 position = g_position, m_position = 0;
        const throttle_pass *sel = &g;
        if (mdom) {
            if (!strict)
                pass_wb_limits(wb, &m);
            over |= m.s.wb_dirty > m.s.wb_limit && (m.s.dirty > m.s.limit || strict);
            m_position = throttle_position(m.s);
            // The stricter domain governs the pause, and sel remembers which one, so that the
            // pause length is judged by its figures.
            if (m_position < position) {
                position = m_position;
                sel = &m;
            }
        }
        if (over && !wb->over_limit)
            wb->over_limit = 1;
        // A cheap look before taking the lock; wb_bandwidth_sample checks the interval again, as
        // another writer may have sampled in between.
        if (time_after(now, wb->bw_sample_time + 20)) {
            spin_lock(&wb->lists_lock);
            wb_bandwidth_sample(wb, start, &g, g_position, mdom ? &m : nullptr, m_position);
            spin_unlock(&wb->lists_lock);
        }
        const unsigned long rate = wb->throttle_rate;
        // The position is in 1024ths: a rate of 1000 pages a second at position 512 allows this
        // task 500.
        const u64 task_rate = (u64)rate * position / 1024;
        const long max_p = max_pause(sel->s.wb_dirty, wb->avg_write_bw);
        const pause_plan plan = plan_pause(wb->avg_write_bw, rate, (unsigned long)task_rate, max_p);
        long pause;
        if (task_rate == 0) {
            pause = max_p;
        } else {
            // The time these pages ought to have taken at the allowed rate: 50 pages at 500 a
            // second make a tenth of HZ.
            const long period = (long)(HZ * (u64)pages_dirtied / task_rate);
            // Time spent since the last pause is credited: a period of 25 jiffies with 10 already
            // gone leaves 15 to sleep. A task with no recorded pause gets no credit.
            pause = t->dirty_paused_when ? period - (long)(now - t->dirty_paused_when) : period;
            if (pause < plan.min_pause) {
                // More than a second of credit is thrown away, so a task that was idle for long
                // cannot turn it into a large burst.
                if (pause < -HZ) {
                    t->dirty_paused_when = now;
                    t->nr_dirtied = 0;
                } else if (period) {
                    // Too short to be worth a sleep, so the balance is carried over. Paused at
                    // 1000 with a period of 22 and now at 1020, the 2 jiffies owed remain because
                    // the next count starts from 1022.
                    t->dirty_paused_when += (unsigned long)period;
                    t->nr_dirtied = 0;
                } else if (t->nr_dirtied_pause <= (int)pages_dirtied) {
                    // So few pages that the period rounds to 0 jiffies. nr_dirtied is kept and the
                    // interval widened, so the next pass has enough pages to measure.
                    t->nr_dirtied_pause += (int)pages_dirtied;
                }
                break;
            }
            if (pause > max_p) {
                // Part of the excess is noted as debt by moving now ahead, at most by one maximum
                // pause. With a maximum of 50 and a pause of 80, the task sleeps 50, but
                // dirty_paused_when is set 80 ahead, so the next pause is 30 longer.
                now += (unsigned long)(pause - max_p < max_p ? pause - max_p : max_p);
                pause = max_p;
            }
        }
        // The state must be set before the scheduling call, or the task would stay runnable and
        // return at once. Killable lets a fatal signal end the sleep while ordinary signals do
        // not.
        set_current_state(TASK_KILLABLE);
        wb->last_dirty_sleep = now;
        (void)io_schedule_timeout(pause);
        t->dirty_paused_when = now + (unsigned long)pause;
        t->nr_dirtied = 0;
        t->nr_dirtied_pause = (int)plan.pages;
        // One sleep settles the account when there is a rate. At a rate of zero the loop goes on
        // until the dirty count falls.
        if (task_rate)
            break;
        // With at most one dirty page left, this context has nothing more to wait for, and a dying
        // task should not be held here.
        if (sel->s.wb_dirty <= 1 || fatal_signal_pending(t))
            break;
    }
    // The flag is lowered only by a writer whose last pass found the context within its limits.
    if (!over && wb->over_limit)
        wb->over_limit = 0;
    // In laptop mode the start of background writeback is left to the timer, so this write does
    // not spin up the disk by itself.
    if (test_bit(WB_writeback_running, &wb->state_bits) || laptop_mode)
        return;
    if (nr_reclaimable > bg_limit)
        wb_kick_background(wb);
}

// The context a writer is throttled in: its own group's on the device
// when cgroup writeback applies to the inode, with a reference; else the
// device's root context.
static bdi_writeback *writer_wb(backing_dev_info *bdi, address_space *mapping)
{
    inode *host = mapping->host;
    if (host && cgwb_memcg && cgwb_memcg->enabled(host)) {
        mem_cgroup *memcg = mem_cgroup_from_task(get_current());
        // The root group is served by the device's root context. If the lookup yields nothing,
        // control falls through to that context as well, so the caller gets a usable one in either
        // case. The allocation may sleep, so no spinlock may be held here.
        if (memcg && !mem_cgroup_is_root(memcg))
            if (bdi_writeback *wb = wb_find_or_create_for_css(bdi, &memcg->css, GFP_KERNEL))
                return wb;
    }
    return &bdi->root_wb;
}

// Called for every page a write dirties: no array here, only the interrupt
// guard's flags word, so no stack guard on the way to the early return.
__unguarded void balance_dirty_pages_ratelimited(address_space *mapping)
{
    backing_dev_info *bdi = mapping_backing_dev(mapping);
    if (!bdi_cap_writeback(bdi))
        return;
    bdi_writeback *wb = writer_wb(bdi, mapping);
    task_struct *t = get_current();
    int ratelimit = t->nr_dirtied_pause;
    // Once the context is over its limit, its writers are checked at least every 8 pages, whatever
    // longer interval they earned in free run.
    if (wb->over_limit && ratelimit > 8)
        ratelimit = 8;
    {
        irq_save_guard irq;
        if (t->nr_dirtied >= ratelimit) {
            cpu_dirtied_since_check = 0;
        } else if (cpu_dirtied_since_check >= dirty_ratelimit_pages) {
            // Catches many tasks that each dirty fewer pages than their own interval: the shared
            // count reaches dirty_ratelimit_pages, and whoever arrives then is sent to the
            // throttle because its interval is taken as 0.
            cpu_dirtied_since_check = 0;
            ratelimit = 0;
        }
    }
    if (t->nr_dirtied >= ratelimit)
        dirty_throttle_writer(wb, (unsigned long)t->nr_dirtied);
    wb_put(wb);
}

void page_writeback_setup()
{
    // Must come before the refresh, because the setup resets the whole domain and would wipe the
    // limit the refresh stores.
    BUG_ON(dirty_domain_init(&global_dirty_domain, GFP_KERNEL));
    dirty_ratelimit_refresh();
}

// Any successful write, even of the same value, puts the ratio in force by zeroing the byte
// setting. The limits are computed on demand, so nothing needs refreshing.
int dirty_bg_ratio_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

int dirty_bg_bytes_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_doulongvec_minmax(e, write, buf, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

int dirty_ratio_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int old = vm_dirty_ratio;
    const int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
    // Acts only on a real change; rewriting the present ratio leaves vm_dirty_bytes as it is. The
    // derived check interval and the smoothed limit depend on the threshold, so they are
    // refreshed.
    if (ret == 0 && write && vm_dirty_ratio != old) {
        vm_dirty_bytes = 0;
        dirty_ratelimit_refresh();
    }
    return ret;
}

int dirty_writeback_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const unsigned int old = dirty_writeback_interval;
    const int ret = proc_dointvec(e, write, buf, lenp, ppos);
    // A flusher may be asleep on the old interval, so it is woken to pick up the new one. An
    // interval of 0 wakes no one.
    if (ret == 0 && write && dirty_writeback_interval && dirty_writeback_interval != old)
        writeback_wake_all_flushers(WB_REASON_PERIODIC);
    return ret;
}

int dirty_bytes_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const unsigned long old = vm_dirty_bytes;
    const int ret = proc_doulongvec_minmax(e, write, buf, lenp, ppos);
    // The mirror of dirty_ratio_sysctl: a changed byte value zeroes the ratio, and a write that
    // changes nothing is without effect.
    if (ret == 0 && write && vm_dirty_bytes != old) {
        vm_dirty_ratio = 0;
        dirty_ratelimit_refresh();
    }
    return ret;
}

// --- Writeback of a mapping's pages ---

void wait_on_page_writeback(page *pg)
{
    // A loop, because writeback may have started again by the time the sleeper runs.
    while (PageFlag(compound_head(pg), PG_writeback))
        wait_on_page_bit(pg, PG_writeback);
}

// Waits only on filesystems that need the contents unchanged during the transfer, for instance for
// checksums; elsewhere a page may be modified while it is being written.
void wait_for_stable_page(page *pg)
{
    pg = compound_head(pg);
    address_space *mapping = page_mapping(pg);
    if (mapping && mapping->host && mapping->host->i_sb && (mapping->host->i_sb->s_iflags & SB_I_STABLE_WRITES))
        wait_on_page_writeback(pg);
}

// Returns nonzero when the caller now owes the page a write. The page is no longer counted as
// dirty from here on, while its dirty mark in i_pages stays until __test_set_page_writeback
// settles it.
int clear_page_dirty_for_io(page *pg)
{
    BUG_ON(!PageLocked(pg));
    address_space *mapping = page_mapping(pg);
    if (mapping && bdi_cap_writeback(mapping_backing_dev(mapping))) {
        // Dirt held in user page tables moves into the flag first.
        if (page_mkclean(pg))
            set_page_dirty(pg);
        // The order matters: page_mkclean write-protects the user mappings, so a store after it
        // faults and dirties the page anew, and dirt found there was moved into PG_dirty above.
        // Clearing the flag first would lose such a store or leave a page dirty that is about to
        // be written.
        irq_save_guard irq;
        if (!test_and_clear_bit(PG_dirty, &pg->flags))
            return 0;
        page_lruvec_stat_add(pg, NR_DIRTY, -1);
        mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, -1);
        mapping_wb(mapping)->stat[wb_stat_reclaimable]--;
        return 1;
    }
    return test_and_clear_bit(PG_dirty, &pg->flags);
}

// Returns the old state of PG_writeback, so nonzero means writeback was already under way and no
// counter was raised.
int __test_set_page_writeback(page *pg, bool keep_write)
{
    pg = compound_head(pg);
    address_space *mapping = page_mapping(pg);
    int ret;
    if (mapping && !test_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags)) {
        backing_dev_info *bdi = mapping_backing_dev(mapping);
        unsigned long flags;
        XA_STATE(xas, &mapping->i_pages, pg->index);
        xas_lock_irqsave(&xas, flags);
        // Moves the cursor to the page's slot; the mark operations below work at that position.
        xas_load(&xas);
        ret = test_and_set_bit(PG_writeback, &pg->flags);
        if (!ret) {
            // Read before the new mark is set: the inode joins the superblock's writeback list
            // with its first page only. page_writeback_end_account takes it off with the last.
            const bool had_writeback = xa_marked(&mapping->i_pages, cache_tag_writeback);
            xas_set_mark(&xas, cache_tag_writeback);
            if (bdi->caps & BDI_CAP_WRITEBACK_ACCT)
                mapping_wb(mapping)->stat[wb_stat_writeback]++;
            if (mapping->host && !had_writeback)
                sb_inode_wb_list_add(mapping->host);
        }
        // A page dirtied again since clear_page_dirty_for_io keeps its mark, so a later pass still
        // finds it.
        if (!PageFlag(pg, PG_dirty))
            xas_clear_mark(&xas, cache_tag_dirty);
        // With keep_write the mark stays, so an integrity pass that works by it will still visit
        // the page.
        if (!keep_write)
            xas_clear_mark(&xas, cache_tag_towrite);
        xas_unlock_irqrestore(&xas, flags);
    } else {
        ret = test_and_set_bit(PG_writeback, &pg->flags);
    }
    if (!ret) {
        page_lruvec_stat_add(pg, NR_WRITEBACK, 1);
        // The zone counts dirty pages and pages under writeback together; cleaning the page took
        // it out, and this puts it back until the write ends.
        mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, 1);
    }
    return ret;
}

// Returns whether this call ended the writeback, so the counters drop once even if it is called
// for a page not under writeback.
bool page_writeback_end_account(page *pg)
{
    pg = compound_head(pg);
    address_space *mapping = page_mapping(pg);
    bool ret;
    if (mapping && !test_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags)) {
        backing_dev_info *bdi = mapping_backing_dev(mapping);
        unsigned long flags;
        XA_STATE(xas, &mapping->i_pages, pg->index);
        xas_lock_irqsave(&xas, flags);
        ret = test_and_clear_bit(PG_writeback, &pg->flags);
        if (ret) {
            xas_load(&xas);
            xas_clear_mark(&xas, cache_tag_writeback);
            if (bdi->caps & BDI_CAP_WRITEBACK_ACCT) {
                bdi_writeback *wb = mapping_wb(mapping);
                wb->stat[wb_stat_writeback]--;
                // One finished page feeds the completion shares from which the context's part of
                // the dirty limit is computed. The lock taken above has interrupts masked, as this
                // call requires.
                wb_writeout_add(wb);
            }
            // Checked after the page's own mark is gone, so it is true when this was the last page
            // under writeback.
            if (mapping->host && !xa_marked(&mapping->i_pages, cache_tag_writeback))
                sb_inode_wb_list_del(mapping->host);
        }
        xas_unlock_irqrestore(&xas, flags);
    } else {
        ret = test_and_clear_bit(PG_writeback, &pg->flags);
    }
    if (ret) {
        page_lruvec_stat_add(pg, NR_WRITEBACK, -1);
        mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, -1);
        mod_node_page_state(&contig_page_data, NR_WRITTEN, 1);
    }
    return ret;
}

int redirty_page_for_writepage(writeback_control *wbc, page *pg)
{
    wbc->pages_skipped++;
    const int ret = __set_page_dirty_nobuffers(pg);
    address_space *mapping = page_mapping(pg);
    if (mapping && bdi_cap_writeback(mapping_backing_dev(mapping))) {
        // Setting the page dirty again counted it as newly dirtied, though no writer produced new
        // data. Taking it back keeps the task's throttling and the measured dirty rate from being
        // inflated.
        get_current()->nr_dirtied--;
        mod_node_page_state(&contig_page_data, NR_DIRTIED, -1);
        mapping_wb(mapping)->stat[wb_stat_dirtied]--;
    }
    return ret;
}

// Takes a snapshot of what is dirty now. An integrity pass then follows the towrite marks and
// ends, even if writers keep dirtying pages behind it.
void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end)
{
    XA_STATE(xas, &mapping->i_pages, start);
    unsigned int tagged = 0;
    void *entry;
    unsigned long flags;
    xas_lock_irqsave(&xas, flags);
    xas_for_each_marked(&xas, entry, end, cache_tag_dirty) {
        xas_set_mark(&xas, cache_tag_towrite);
        // The lock is let go after each 4096 marked entries, so a huge file does not keep
        // interrupts masked for long.
        if (++tagged % 4096)
            continue;
        // The cursor must be paused while the lock is still held, as the tree may change once it
        // is dropped; the walk then finds its place again by index.
        xas_pause(&xas);
        xas_unlock_irqrestore(&xas, flags);
        cond_resched();
        xas_lock_irqsave(&xas, flags);
    }
    xas_unlock_irqrestore(&xas, flags);
}

int write_cache_pages(address_space *mapping, writeback_control *wbc, writepage_fn writepage, void *data)
{
    unsigned long index, end;
    bool range_whole = false;
    if (wbc->range_cyclic) {
        // A cyclic pass resumes where the last one stopped, so one busy region at the start of the
        // file does not starve the rest.
        index = mapping->writeback_index;
        end = ~0ul;
    } else {
        index = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
        end = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
        range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX;
    }
    const bool integrity = wbc->sync_mode == WB_SYNC_ALL;
    unsigned tag = cache_tag_dirty;
    if (integrity || wbc->tagged_writepages) {
        tag_pages_for_writeback(mapping, index, end);
        tag = cache_tag_towrite;
    }
    unsigned long done_index = index;
    int ret = 0;
    bool done = false;
    pagevec pvec;
    pagevec_init(&pvec);
    while (!done && index <= end) {
        const unsigned nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            page *pg = pvec.pages[i];
            // Remembered before anything can break out, so that a cyclic pass knows where to take
            // up again.
            done_index = pg->index;
            lock_page(pg);
            // The lookup held no page lock, so the page may have been truncated or cleaned by
            // someone else in the meantime.
            if (unlikely(pg->mapping != mapping) || !PageFlag(pg, PG_dirty)) {
                unlock_page(pg);
                continue;
            }
            if (PageFlag(pg, PG_writeback)) {
                // Background writeback skips a page already being written, while an integrity pass
                // must wait: that write may have begun before the latest change.
                if (!integrity) {
                    unlock_page(pg);
                    continue;
                }
                wait_on_page_writeback(pg);
            }
            BUG_ON(PageFlag(pg, PG_writeback));
            if (!clear_page_dirty_for_io(pg)) {
                unlock_page(pg);
                continue;
            }
            int err = writepage(pg, wbc, data);
            if (unlikely(err)) {
                // With this code writepage hands the page back still locked, so it is unlocked
                // here, and it is not an error. In the other cases writepage has seen to the lock.
                if (err == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(pg);
                    err = 0;
                } else if (!integrity) {
                    ret = err;
                    // Background writeback stops at the first error and resumes after the failing
                    // page, so it does not get stuck on it.
                    done_index = pg->index + 1;
                    done = true;
                    break;
                } else if (!ret) {
                    // An integrity pass goes on to write what it can and reports the first error.
                    ret = err;
                }
            }
            // The budget binds background writeback alone; an integrity pass lets it go negative
            // and finishes the range.
            if (--wbc->nr_to_write <= 0 && !integrity) {
                done = true;
                break;
            }
        }
        // Reached on the breaks above too, so the page references from the lookup are dropped in
        // each case.
        pagevec_release(&pvec);
        cond_resched();
    }
    // The end of the file was reached, so the next cyclic pass starts from page 0; one call does
    // not wrap around itself.
    if (wbc->range_cyclic && !done)
        done_index = 0;
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = done_index;
    return ret;
}

static int mapping_writepage_cb(page *pg, writeback_control *wbc, void *data)
{
    auto *mapping = static_cast<address_space *>(data);
    const int ret = mapping->a_ops->writepage(pg, wbc);
    // AOP_WRITEPAGE_ACTIVATE is a request to the caller, not a failure, so it is passed on
    // unrecorded. Real errors are stored in the mapping, the superblock and the mapping's flags,
    // because whoever later syncs the file may be a different caller.
    if (ret && ret != AOP_WRITEPAGE_ACTIVATE) {
        __filemap_set_wb_err(mapping, ret);
        if (mapping->host && mapping->host->i_sb)
            errseq_set(&mapping->host->i_sb->s_wb_err, ret);
        set_bit(ret == -ENOSPC ? mapping_flag_enospc : mapping_flag_eio, &mapping->flags);
    }
    return ret;
}

// Walks the pages through the mapping's writepage under a plug, which gathers the block requests
// so that neighbours can be merged before they are sent. A mapping without writepage has nothing
// to do and returns 0.
int generic_writepages(address_space *mapping, writeback_control *wbc)
{
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return 0;
    task_plug plug;
    blk_start_plug(&plug);
    const int ret = write_cache_pages(mapping, wbc, mapping_writepage_cb, mapping);
    blk_finish_plug(&plug);
    return ret;
}

int mapping_do_writepages(address_space *mapping, writeback_control *wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    for (;;) {
        int ret;
        if (mapping->a_ops && mapping->a_ops->writepages)
            ret = mapping->a_ops->writepages(mapping, wbc);
        else
            ret = generic_writepages(mapping, wbc);
        // An integrity caller cannot be told to come back later, so lack of memory is retried
        // after a short wait, without a limit on the attempts. Background writeback gets the
        // error.
        if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
            return ret;
        cond_resched();
        congestion_wait(BDI_ASYNC, 2);
    }
}

// Takes a locked page and gives it back unlocked: writepage unlocks it when there is something to
// write, the else branch when there is not.
int write_one_page(page *pg)
{
    address_space *mapping = pg->mapping ? page_mapping(pg) : nullptr;
    BUG_ON(!PageLocked(pg));
    wait_on_page_writeback(pg);
    int ret = 0;
    if (mapping && clear_page_dirty_for_io(pg)) {
        writeback_control wbc{};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 1;
        // Once writepage has unlocked the page it could be freed, so this reference keeps it alive
        // for the wait.
        get_page(pg);
        ret = mapping->a_ops->writepage(pg, &wbc);
        if (ret == 0)
            wait_on_page_writeback(pg);
        put_page(pg);
    } else {
        unlock_page(pg);
    }
    // Errors found when the transfer completes are not in writepage's return value; they are
    // picked up from the mapping.
    if (!ret && mapping)
        ret = filemap_check_errors(mapping);
    return ret;
}
