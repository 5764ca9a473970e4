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
#include "reclaim_math.h"
#include "dirty_throttle.h"

// Pages dirtied on this (the only) processor since the last throttle
// check.
static constinit int cpu_dirtied_since_check = 0;

// Under the device registry lock.
static constinit unsigned int bdi_min_ratio_total = 0;
extern spinlock_t bdi_registry_lock;

#define I_DIRTY_PAGES 4

int set_page_dirty(page *pg)
{
    address_space *mapping = page_mapping(pg);
    pg = compound_head(pg);
    if (mapping) {
        if (PageFlag(pg, PG_reclaim))
            ClearPageFlag(pg, PG_reclaim);
        if (mapping->a_ops && mapping->a_ops->set_page_dirty)
            return mapping->a_ops->set_page_dirty(pg);
        return __set_page_dirty_buffers(pg);
    }
    return !test_and_set_bit(PG_dirty, &pg->flags);
}

int set_page_dirty_lock(page *pg)
{
    lock_page(pg);
    int ret = set_page_dirty(pg);
    unlock_page(pg);
    return ret;
}

int page_set_dirty_plain(page *pg)
{
    return !test_and_set_bit(PG_dirty, &compound_head(pg)->flags);
}

bdi_writeback *mapping_wb(address_space *mapping)
{
    inode *host = mapping->host;
    if (host && host->i_wb)
        return host->i_wb;
    return &mapping_backing_dev(mapping)->root_wb;
}

void page_dirty_account(page *pg, address_space *mapping)
{
    backing_dev_info *bdi = mapping_backing_dev(mapping);
    if (!bdi_cap_writeback(bdi))
        return;
    // The inode joins the context of the group whose page it dirties first.
    if (mapping->host && !mapping->host->i_wb)
        __inode_attach_wb(mapping->host, pg);
    bdi_writeback *wb = mapping_wb(mapping);
    page_lruvec_stat_add(pg, NR_DIRTY, 1);
    mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, 1);
    mod_node_page_state(&contig_page_data, NR_DIRTIED, 1);
    wb->stat[wb_stat_reclaimable]++;
    wb->stat[wb_stat_dirtied]++;
    get_current()->nr_dirtied++;
    irq_save_guard irq;
    cpu_dirtied_since_check++;
}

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
    if (test_and_set_bit(PG_dirty, &pg->flags))
        return 0;
    address_space *mapping = page_mapping(pg);
    if (!mapping)
        return 1;
    {
        irq_save_guard irq;
        address_space *check = page_mapping(pg);
        BUG_ON(check != mapping);
        WARN_ON_ONCE(!PageFlag(pg, PG_private) && !PageFlag(pg, PG_uptodate));
        page_dirty_account(pg, mapping);
        XA_STATE(xas, &mapping->i_pages, pg->index);
        (void)xas_load(&xas);
        xas_set_mark(&xas, cache_tag_dirty);
    }
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}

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
        const unsigned int delta = min_ratio - bdi->min_ratio;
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
constinit int vm_dirty_ratio = 20;
constinit unsigned long dirty_background_bytes = 0;
constinit unsigned long vm_dirty_bytes = 0;
constinit int laptop_mode = 0;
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

void laptop_mode_timer_restart(backing_dev_info *bdi)
{
    (void)mod_timer(&bdi->laptop_timer, jiffies + (u32)laptop_mode);
}

void laptop_mode_timers_stop()
{
    rcu_read_lock();
    backing_dev_info *bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) (void)timer_delete_sync(&bdi->laptop_timer);
    rcu_read_unlock();
}

// The smoothed hard limit of the global domain, and when it last moved.
static constinit unsigned long global_dirty_limit = 0;
static constinit unsigned long global_limit_stamp = 0;

static unsigned long free_minus_reserve(unsigned long free, unsigned long reserve)
{
    return free - (free < reserve ? free : reserve);
}

// Free and file pages, less the reserves the allocator keeps back.
static unsigned long global_dirtyable_memory()
{
    unsigned long x = free_minus_reserve((unsigned long)global_zone_page_state(NR_FREE_PAGES), totalreserve_pages);
    x += (unsigned long)global_node_page_state(NR_INACTIVE_FILE) + (unsigned long)global_node_page_state(NR_ACTIVE_FILE);
    return x + 1;
}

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

static bool current_rt_writer() { return get_current()->prio < MAX_RT_PRIO; }

void global_dirty_thresholds(unsigned long *background, unsigned long *dirty)
{
    const reclaim_math::dirty_thresholds t =
        reclaim_math::dirty_thresholds_for(global_dirtyable_memory(), vm_dirty_ratio, vm_dirty_bytes,
                                           dirty_background_ratio, dirty_background_bytes, current_rt_writer(),
                                           global_dirty_limit);
    *background = t.background;
    *dirty = t.dirty;
}

bool node_dirty_within_limit(int nid)
{
    (void)nid; // one node
    pglist_data *pgdat = &contig_page_data;
    const unsigned long limit = reclaim_math::node_dirty_limit_for(
        node_dirtyable_memory(pgdat), global_dirtyable_memory(), vm_dirty_ratio, vm_dirty_bytes, current_rt_writer());
    const unsigned long used =
        (unsigned long)node_page_state(pgdat, NR_DIRTY) + (unsigned long)node_page_state(pgdat, NR_WRITEBACK);
    return used <= limit;
}

// Follows the threshold up at once and down by a 32nd of the gap.
void dirty_domain_update_limit(unsigned long thresh, unsigned long dirty, unsigned long now)
{
    if ((long)(now - (global_limit_stamp + 20)) < 0)
        return;
    if (global_dirty_limit < thresh) {
        global_dirty_limit = thresh;
    } else {
        const unsigned long t = thresh > dirty ? thresh : dirty;
        if (global_dirty_limit > t)
            global_dirty_limit -= (global_dirty_limit - t) >> 5;
    }
    global_limit_stamp = now;
}

unsigned long global_dirty_limit_pages() { return global_dirty_limit; }

void dirty_ratelimit_refresh()
{
    unsigned long background, thresh;
    global_dirty_thresholds(&background, &thresh);
    global_dirty_limit = thresh;
    int pages = (int)(thresh / 32);
    if (thresh < 512)
        pages = 16;
    dirty_ratelimit_pages = pages;
}

// --- The dirty sysctls: of each ratio/bytes pair one is in force ---

// --- Shares of recent writes, bandwidth and the background threshold ---

// The global domain's half of every context's share of recent page writes,
// aged by a period timer that runs only while writes keep coming.
static constinit fprop_global_state global_completions = {};
static constinit wheel_timer completion_period_timer = {};
static constinit unsigned long completion_period_time = 0;
constexpr unsigned long completion_period = 3 * HZ;

static unsigned long next_period_time(unsigned long t)
{
    t += completion_period;
    return t ? t : 1;
}

static void dirty_domain_period_timer(wheel_timer *)
{
    const unsigned long missed = (jiffies - completion_period_time) / completion_period;
    if (fprop_start_periods(&global_completions, (int)(missed + 1))) {
        completion_period_time = next_period_time(completion_period_time + missed * completion_period);
        (void)mod_timer(&completion_period_timer, (u32)completion_period_time);
    } else {
        completion_period_time = 0;
    }
}

// Interrupts are masked by the caller.
static void wb_writeout_add(bdi_writeback *wb)
{
    wb->stat[wb_stat_written]++;
    fprop_inc_percpu_capped(&global_completions, &wb->completion_share, (int)wb->owner_bdi->max_share);
    if (!completion_period_time) {
        completion_period_time = next_period_time(jiffies);
        (void)mod_timer(&completion_period_timer, (u32)completion_period_time);
    }
}

void wb_writeout_inc(bdi_writeback *wb)
{
    irq_save_guard irq;
    wb_writeout_add(wb);
}

unsigned long wb_threshold_share(bdi_writeback *wb, unsigned long limit)
{
    unsigned long num = 0, den = 0;
    fprop_counter_fraction(&global_completions, &wb->completion_share, &num, &den);
    u64 share = (u64)limit * (100 - bdi_min_ratio_total) / 100;
    share = den ? share * num / den : 0;
    backing_dev_info *bdi = wb->owner_bdi;
    u64 min_ratio = bdi->min_ratio, max_ratio = bdi->max_ratio;
    const long total = bdi->total_write_bw;
    if (total > 0 && (long)wb->avg_write_bw < total) {
        if (min_ratio)
            min_ratio = min_ratio * wb->avg_write_bw / (u64)total;
        if (max_ratio < 100)
            max_ratio = max_ratio * wb->avg_write_bw / (u64)total;
    }
    share += (u64)limit * min_ratio / 100;
    const u64 cap = (u64)limit * max_ratio / 100;
    return (unsigned long)(share < cap ? share : cap);
}

bool wb_above_background_threshold(bdi_writeback *wb)
{
    unsigned long background, dirty_limit;
    global_dirty_thresholds(&background, &dirty_limit);
    if ((unsigned long)global_node_page_state(NR_DIRTY) > background)
        return true;
    return wb->stat[wb_stat_reclaimable] > wb_threshold_share(wb, background);
}

// The write bandwidth over a sliding period of 512 jiffies, with its
// average moved an eighth of the way only when the new sample agrees.
void wb_write_bandwidth_update(bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
    constexpr unsigned long period = 512;
    u64 bw = (u64)(written - (written < wb->written_at_sample ? written : wb->written_at_sample)) * HZ;
    unsigned long avg = wb->avg_write_bw;
    const unsigned long old = wb->write_bw;
    if (elapsed > period) {
        bw /= elapsed;
        avg = (unsigned long)bw;
    } else {
        bw = (bw + (u64)old * (period - elapsed)) / period;
        if (avg > old && old >= bw)
            avg -= (avg - old) / 8;
        if (avg < old && old <= bw)
            avg += (old - avg) / 8;
    }
    if (!avg)
        avg = 1;
    if (test_bit(WB_has_dirty_io, &wb->state_bits)) {
        irq_save_guard irq;
        long &total = wb->owner_bdi->total_write_bw;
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
    const unsigned long dirty_rate = (dirtied - wb->dirtied_at_sample) * HZ / elapsed;
    const auto r = dirty_throttle::update_throttle_rate(s, position, wb->throttle_rate, wb->balanced_rate, dirty_rate);
    wb->throttle_rate = r.throttle_rate;
    wb->balanced_rate = r.balanced_rate;
}

// Under the context's list lock; s is null when only the write bandwidth
// is refreshed.
static void wb_bandwidth_sample(bdi_writeback *wb, unsigned long start, const dirty_throttle::domain_state *s = nullptr,
                                u64 position = 0)
{
    const unsigned long now = jiffies;
    const unsigned long elapsed = now - wb->bw_sample_time;
    if (elapsed < 20)
        return;
    const unsigned long dirtied = (unsigned long)wb->stat[wb_stat_dirtied];
    const unsigned long written = (unsigned long)wb->stat[wb_stat_written];
    // After a quiet second the old sample says nothing.
    if (!(elapsed > HZ && time_before(wb->bw_sample_time, start))) {
        if (s) {
            dirty_domain_update_limit(s->limit, s->dirty, now);
            wb_update_throttle_rate(wb, *s, position, dirtied, elapsed);
        }
        wb_write_bandwidth_update(wb, elapsed, written);
    }
    wb->dirtied_at_sample = dirtied;
    wb->written_at_sample = written;
    wb->bw_sample_time = now;
}

void wb_refresh_bandwidth(bdi_writeback *wb)
{
    spin_lock(&wb->lists_lock);
    wb_bandwidth_sample(wb, 0);
    spin_unlock(&wb->lists_lock);
}

// --- Throttling writers ---

// Puts the writer to sleep in pauses of at most 200 ms so that its dirty
// rate follows what the device writes, while the dirty count settles
// between the background and the hard threshold.
static void dirty_throttle_writer(bdi_writeback *wb, unsigned long pages_dirtied)
{
    using namespace dirty_throttle;
    task_struct *t = get_current();
    const bool strict = wb->owner_bdi->caps & BDI_CAP_STRICTLIMIT;
    const unsigned long start = jiffies;
    bool over = false;
    unsigned long nr_reclaimable = 0, bg_limit = 0;
    for (;;) {
        unsigned long now = jiffies;
        nr_reclaimable = (unsigned long)global_node_page_state(NR_DIRTY);
        const unsigned long dirty = nr_reclaimable + (unsigned long)global_node_page_state(NR_WRITEBACK);
        unsigned long limit;
        global_dirty_thresholds(&bg_limit, &limit);
        domain_state s{};
        s.dirty = dirty;
        s.limit = limit;
        s.bg_limit = bg_limit;
        s.domain_limit = global_dirty_limit;
        s.avg_write_bw = wb->avg_write_bw;
        s.strict = strict;
        auto fill_wb_limits = [&] {
            s.wb_limit = wb_threshold_share(wb, limit);
            s.wb_bg_limit = limit ? (unsigned long)((u64)s.wb_limit * bg_limit / limit) : 0;
            s.wb_dirty = (unsigned long)(wb->stat[wb_stat_reclaimable] + wb->stat[wb_stat_writeback]);
        };
        unsigned long d = dirty, l = limit, b = bg_limit;
        if (strict) {
            fill_wb_limits();
            d = s.wb_dirty;
            l = s.wb_limit;
            b = s.wb_bg_limit;
        }
        if (d <= freerun_ceiling(l, b)) {
            t->dirty_paused_when = now;
            t->nr_dirtied = 0;
            t->nr_dirtied_pause = (int)poll_pages(d, l);
            over = false;
            break;
        }
        if (!test_bit(WB_writeback_running, &wb->state_bits))
            wb_kick_background(wb);
        if (!strict)
            fill_wb_limits();
        over = s.wb_dirty > s.wb_limit && (dirty > limit || strict);
        const u64 position = throttle_position(s);
        if (over && !wb->over_limit)
            wb->over_limit = 1;
        if (time_after(now, wb->bw_sample_time + 20)) {
            spin_lock(&wb->lists_lock);
            wb_bandwidth_sample(wb, start, &s, position);
            spin_unlock(&wb->lists_lock);
        }
        const unsigned long rate = wb->throttle_rate;
        const u64 task_rate = (u64)rate * position / 1024;
        const long max_p = max_pause(s.wb_dirty, wb->avg_write_bw);
        const pause_plan plan = plan_pause(wb->avg_write_bw, rate, (unsigned long)task_rate, max_p);
        long pause;
        if (task_rate == 0) {
            pause = max_p;
        } else {
            const long period = (long)(HZ * (u64)pages_dirtied / task_rate);
            pause = t->dirty_paused_when ? period - (long)(now - t->dirty_paused_when) : period;
            if (pause < plan.min_pause) {
                if (pause < -HZ) {
                    t->dirty_paused_when = now;
                    t->nr_dirtied = 0;
                } else if (period) {
                    t->dirty_paused_when += (unsigned long)period;
                    t->nr_dirtied = 0;
                } else if (t->nr_dirtied_pause <= (int)pages_dirtied) {
                    t->nr_dirtied_pause += (int)pages_dirtied;
                }
                break;
            }
            if (pause > max_p) {
                now += (unsigned long)(pause - max_p < max_p ? pause - max_p : max_p);
                pause = max_p;
            }
        }
        set_current_state(TASK_KILLABLE);
        wb->last_dirty_sleep = now;
        (void)io_schedule_timeout(pause);
        t->dirty_paused_when = now + (unsigned long)pause;
        t->nr_dirtied = 0;
        t->nr_dirtied_pause = (int)plan.pages;
        if (task_rate)
            break;
        if (s.wb_dirty <= 1 || fatal_signal_pending(t))
            break;
    }
    if (!over && wb->over_limit)
        wb->over_limit = 0;
    if (test_bit(WB_writeback_running, &wb->state_bits) || laptop_mode)
        return;
    if (nr_reclaimable > bg_limit)
        wb_kick_background(wb);
}

void balance_dirty_pages_ratelimited(address_space *mapping)
{
    backing_dev_info *bdi = mapping_backing_dev(mapping);
    if (!bdi_cap_writeback(bdi))
        return;
    bdi_writeback *wb = mapping_wb(mapping);
    task_struct *t = get_current();
    int ratelimit = t->nr_dirtied_pause;
    if (wb->over_limit && ratelimit > 8)
        ratelimit = 8;
    {
        irq_save_guard irq;
        if (t->nr_dirtied >= ratelimit) {
            cpu_dirtied_since_check = 0;
        } else if (cpu_dirtied_since_check >= dirty_ratelimit_pages) {
            cpu_dirtied_since_check = 0;
            ratelimit = 0;
        }
    }
    if (t->nr_dirtied >= ratelimit)
        dirty_throttle_writer(wb, (unsigned long)t->nr_dirtied);
}

void page_writeback_setup()
{
    BUG_ON(fprop_global_setup(&global_completions));
    timer_setup(&completion_period_timer, dirty_domain_period_timer, TIMER_FLAG_DEFERRABLE);
    global_limit_stamp = jiffies;
    dirty_ratelimit_refresh();
}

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
    if (ret == 0 && write && dirty_writeback_interval && dirty_writeback_interval != old)
        writeback_wake_all_flushers(WB_REASON_PERIODIC);
    return ret;
}

int dirty_bytes_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const unsigned long old = vm_dirty_bytes;
    const int ret = proc_doulongvec_minmax(e, write, buf, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old) {
        vm_dirty_ratio = 0;
        dirty_ratelimit_refresh();
    }
    return ret;
}

// --- Writeback of a mapping's pages ---

void wait_on_page_writeback(page *pg)
{
    while (PageFlag(compound_head(pg), PG_writeback))
        wait_on_page_bit(pg, PG_writeback);
}

void wait_for_stable_page(page *pg)
{
    pg = compound_head(pg);
    address_space *mapping = page_mapping(pg);
    if (mapping && mapping->host && mapping->host->i_sb && (mapping->host->i_sb->s_iflags & SB_I_STABLE_WRITES))
        wait_on_page_writeback(pg);
}

int clear_page_dirty_for_io(page *pg)
{
    BUG_ON(!PageLocked(pg));
    address_space *mapping = page_mapping(pg);
    if (mapping && bdi_cap_writeback(mapping_backing_dev(mapping))) {
        // Dirt held in user page tables moves into the flag first.
        if (page_mkclean(pg))
            set_page_dirty(pg);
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
        xas_load(&xas);
        ret = test_and_set_bit(PG_writeback, &pg->flags);
        if (!ret) {
            const bool had_writeback = xa_marked(&mapping->i_pages, cache_tag_writeback);
            xas_set_mark(&xas, cache_tag_writeback);
            if (bdi->caps & BDI_CAP_WRITEBACK_ACCT)
                mapping_wb(mapping)->stat[wb_stat_writeback]++;
            if (mapping->host && !had_writeback)
                sb_inode_wb_list_add(mapping->host);
        }
        if (!PageFlag(pg, PG_dirty))
            xas_clear_mark(&xas, cache_tag_dirty);
        if (!keep_write)
            xas_clear_mark(&xas, cache_tag_towrite);
        xas_unlock_irqrestore(&xas, flags);
    } else {
        ret = test_and_set_bit(PG_writeback, &pg->flags);
    }
    if (!ret) {
        page_lruvec_stat_add(pg, NR_WRITEBACK, 1);
        mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, 1);
    }
    return ret;
}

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
                wb_writeout_add(wb);
            }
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
        get_current()->nr_dirtied--;
        mod_node_page_state(&contig_page_data, NR_DIRTIED, -1);
        mapping_wb(mapping)->stat[wb_stat_dirtied]--;
    }
    return ret;
}

void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end)
{
    XA_STATE(xas, &mapping->i_pages, start);
    unsigned int tagged = 0;
    void *entry;
    unsigned long flags;
    xas_lock_irqsave(&xas, flags);
    xas_for_each_marked(&xas, entry, end, cache_tag_dirty) {
        xas_set_mark(&xas, cache_tag_towrite);
        if (++tagged % 4096)
            continue;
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
            done_index = pg->index;
            lock_page(pg);
            if (unlikely(pg->mapping != mapping) || !PageFlag(pg, PG_dirty)) {
                unlock_page(pg);
                continue;
            }
            if (PageFlag(pg, PG_writeback)) {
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
                if (err == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(pg);
                    err = 0;
                } else if (!integrity) {
                    ret = err;
                    done_index = pg->index + 1;
                    done = true;
                    break;
                } else if (!ret) {
                    ret = err;
                }
            }
            if (--wbc->nr_to_write <= 0 && !integrity) {
                done = true;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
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
    if (ret && ret != AOP_WRITEPAGE_ACTIVATE) {
        __filemap_set_wb_err(mapping, ret);
        if (mapping->host && mapping->host->i_sb)
            errseq_set(&mapping->host->i_sb->s_wb_err, ret);
        set_bit(ret == -ENOSPC ? mapping_flag_enospc : mapping_flag_eio, &mapping->flags);
    }
    return ret;
}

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
        if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
            return ret;
        cond_resched();
        congestion_wait(BDI_ASYNC, 2);
    }
}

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
        get_page(pg);
        ret = mapping->a_ops->writepage(pg, &wbc);
        if (ret == 0)
            wait_on_page_writeback(pg);
        put_page(pg);
    } else {
        unlock_page(pg);
    }
    if (!ret && mapping)
        ret = filemap_check_errors(mapping);
    return ret;
}
