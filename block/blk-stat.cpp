// Request statistics callbacks: completion latencies sorted into buckets
// per CPU while a callback's window runs, summed when the window ends.
#include <morvu/blk-mq.h>
#include <morvu/jiffies.h>
#include <morvu/math64.h>
#include <morvu/percpu.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/timer.h>
#include "blk.h"

// Gathers request latencies without a shared counter: stat_add writes to per-CPU buckets, and when
// a callback's timer fires, stat_window_end folds them into cb->stat and hands the callback to its
// window_fn. An empty bucket has min at all ones, so the first sample always replaces it. A
// callback is allocated, added, given windows with stat_window_start, removed and then freed, in
// that order. The queue's stats flag is changed under the stats lock, together with the list and
// the accounting switch that decide it.
void stat_bucket_init(io_stat_bucket *b)
{
    b->min = ~0ull;
    b->max = 0;
    b->mean = 0;
    b->nr_samples = 0;
    b->batch = 0;
}

void stat_bucket_fold(io_stat_bucket *dst, const io_stat_bucket *src)
{
    // Covers an empty source, which would otherwise risk a division by zero, and a sample count
    // that would wrap.
    if (dst->nr_samples + src->nr_samples <= dst->nr_samples)
        return;
    dst->min = min(dst->min, src->min);
    dst->max = max(dst->max, src->max);
    // Uses the old count, so it must come before nr_samples is raised. A mean of 100 over 3
    // samples plus a batch of 500 over 2 gives (500 + 300) / 5 = 160.
    dst->mean = div64_u64(src->batch + dst->mean * dst->nr_samples, (u64)dst->nr_samples + src->nr_samples);
    dst->nr_samples += src->nr_samples;
}

void stat_add(request *rq, u64 now)
{
    request_queue *q = rq->queue;
    // A start time later than now counts as 0 instead of wrapping to a huge latency.
    const u64 value = now >= rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
    rcu_read_lock();
    for (stat_window_callback *cb : list_items(&q->stats->callbacks, &stat_window_callback::cb_link)) {
        if (!stat_window_active(cb))
            continue;
        // A negative bucket leaves the request out. Any other result must be below cb->buckets, as
        // it is used directly as an index.
        int bucket = cb->bucket_fn(rq);
        if (bucket < 0)
            continue;
        io_stat_bucket *s = &cb->cpu_stat[bucket]; // the one CPU's array
        s->min = min(s->min, value);
        s->max = max(s->max, value);
        s->batch += value;
        s->nr_samples++;
    }
    rcu_read_unlock();
}

namespace {

void stat_window_end(wheel_timer *t)
{
    stat_window_callback *cb = container_of(t, stat_window_callback, window_timer);
    for (unsigned b = 0; b < cb->buckets; b++)
        stat_bucket_init(&cb->stat[b]);
    // Rows lie one after another: with 4 buckets, CPU 2 starts at index 8. A bucket is reset once
    // folded, so the next window starts empty. The timer is not rearmed here.
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++) {
        io_stat_bucket *cpu_stat = cb->cpu_stat + cpu * cb->buckets;
        for (unsigned b = 0; b < cb->buckets; b++) {
            stat_bucket_fold(&cb->stat[b], &cpu_stat[b]);
            stat_bucket_init(&cpu_stat[b]);
        }
    }
    cb->window_fn(cb);
}

void stat_callback_free_rcu(rcu_callback_node *head)
{
    stat_window_callback *cb = container_of(head, stat_window_callback, rcu);
    kfree(cb->cpu_stat);
    kfree(cb->stat);
    kfree(cb);
}

} // namespace

stat_window_callback *stat_callback_alloc(void (*window_fn)(stat_window_callback *),
                                          int (*bucket_fn)(const request *), unsigned buckets, void *data)
{
    // Keeps the whole per-CPU array under 4 GiB, so buckets * blk_nr_cpus fits the unsigned index
    // in stat_callback_add.
    if (buckets > 0xffffffffu / sizeof(io_stat_bucket) / blk_nr_cpus)
        return nullptr;
    auto *cb = static_cast<stat_window_callback *>(kzalloc(sizeof(stat_window_callback), GFP_KERNEL));
    if (!cb)
        return nullptr;
    cb->stat = static_cast<io_stat_bucket *>(kcalloc(buckets, sizeof(io_stat_bucket), GFP_KERNEL));
    cb->cpu_stat = static_cast<io_stat_bucket *>(kcalloc((size_t)buckets * blk_nr_cpus, sizeof(io_stat_bucket), GFP_KERNEL));
    // One of the two may have succeeded; kfree ignores null, so both can be passed.
    if (!cb->stat || !cb->cpu_stat) {
        kfree(cb->stat);
        kfree(cb->cpu_stat);
        kfree(cb);
        return nullptr;
    }
    cb->window_fn = window_fn;
    cb->bucket_fn = bucket_fn;
    cb->data = data;
    cb->buckets = buckets;
    INIT_LIST_HEAD(&cb->cb_link);
    timer_setup(&cb->window_timer, stat_window_end, 0);
    return cb;
}

void stat_callback_add(request_queue *q, stat_window_callback *cb)
{
    // Zeroed memory is not an empty bucket, because min would stick at 0. This is done before
    // linking, after which stat_add can reach the buckets.
    for (unsigned i = 0; i < cb->buckets * blk_nr_cpus; i++)
        stat_bucket_init(&cb->cpu_stat[i]);
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    list_add_tail(&cb->cb_link, &q->stats->callbacks);
    blk_queue_flag_set(qflag_stats, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
}

void stat_callback_remove(request_queue *q, stat_window_callback *cb)
{
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    list_del_init(&cb->cb_link);
    // The flag stays on while another callback or plain accounting still needs it.
    if (list_empty(&q->stats->callbacks) && !q->stats->enable_accounting)
        blk_queue_flag_clear(qflag_stats, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
    // Waits for a running stat_window_end, so this must not be called from window_fn.
    timer_delete_sync(&cb->window_timer);
}

// Accepts null. The memory goes only after an RCU grace period, because stat_add walks callbacks
// under the RCU read lock.
void stat_callback_free(stat_window_callback *cb)
{
    if (cb)
        call_rcu(&cb->rcu, stat_callback_free_rcu);
}

void stat_window_start(stat_window_callback *cb, unsigned msecs)
{
    // Starting again while a window runs moves its end; it does not add a second window.
    mod_timer(&cb->window_timer, jiffies + msecs_to_jiffies(msecs));
}

void blk_stat_enable_accounting(request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->stats->lock, flags);
    q->stats->enable_accounting = true;
    blk_queue_flag_set(qflag_stats, q);
    spin_unlock_irqrestore(&q->stats->lock, flags);
}

queue_stat_set *queue_stats_alloc()
{
    auto *stats = static_cast<queue_stat_set *>(kzalloc(sizeof(queue_stat_set), GFP_KERNEL));
    if (!stats)
        return nullptr;
    INIT_LIST_HEAD(&stats->callbacks);
    spin_lock_init(&stats->lock);
    stats->enable_accounting = false;
    return stats;
}

void queue_stats_free(queue_stat_set *stats)
{
    if (!stats)
        return;
    // Callbacks have to be removed first: one left behind brings a warning and is not freed here.
    WARN_ON(!list_empty(&stats->callbacks));
    kfree(stats);
}
