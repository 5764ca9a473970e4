// The multi-queue request layer: tag sets and their request pools, queue
// set-up on a set, the life of a request and its completion by bytes, bio
// submission with plugging and direct issue, running hardware queues,
// completion through the BLOCK softirq, freezing, quiescing and polling.
#include <morvu/blk-mq.h>
#include <morvu/cpu.h>
#include <morvu/cpuhotplug.h>
#include <morvu/err.h>
#include <morvu/hrtimer.h>
#include <morvu/init.h>
#include <morvu/interrupt.h>
#include <morvu/jiffies.h>
#include <morvu/list_sort.h>
#include <morvu/mm.h>
#include <morvu/module.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/srcu.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/writeback.h>
#include "blk.h"

constinit LIST_HEAD(blk_done_list);

namespace {

bool budget_get(request_queue *q) { return !q->mq_ops->take_budget || q->mq_ops->take_budget(q); }

void budget_put(request_queue *q)
{
    if (q->mq_ops->return_budget)
        q->mq_ops->return_budget(q);
}

inline bool cpu_in_set(const blk_mq_hw_queue *h, unsigned cpu) { return h->cpu_set.bits[0] & (1ul << cpu); }

inline void ctx_map_set(sbitmap *sb, unsigned bit)
{
    __atomic_or_fetch(&sb->map[bit >> sb->shift].word, 1u << (bit & ((1u << sb->shift) - 1)), __ATOMIC_RELAXED);
}
inline void ctx_map_clear(sbitmap *sb, unsigned bit)
{
    __atomic_and_fetch(&sb->map[bit >> sb->shift].word, ~(1u << (bit & ((1u << sb->shift) - 1))), __ATOMIC_RELAXED);
}
inline bool ctx_map_test(const sbitmap *sb, unsigned bit)
{
    return __atomic_load_n(&sb->map[bit >> sb->shift].word, __ATOMIC_RELAXED) & (1u << (bit & ((1u << sb->shift) - 1)));
}

blk_qc request_cookie(const request *rq)
{
    const u32 qn = rq->hw_queue->queue_num << blk_qc_queue_shift;
    if (rq->tag != -1)
        return qn | (u32)rq->tag;
    return qn | (u32)rq->sched_tag | blk_qc_sched_tag;
}

} // namespace

srcu_domain *hctx_srcu(blk_mq_hw_queue *h) { return reinterpret_cast<srcu_domain *>(h + 1); }

void hctx_dispatch_lock(blk_mq_hw_queue *h, int *slot)
{
    if (h->flags & tagset_blocking)
        *slot = srcu_read_lock(hctx_srcu(h));
    else
        rcu_read_lock();
}

void hctx_dispatch_unlock(blk_mq_hw_queue *h, int slot)
{
    if (h->flags & tagset_blocking)
        srcu_read_unlock(hctx_srcu(h), slot);
    else
        rcu_read_unlock();
}

unsigned blk_mq_rq_cpu(request *rq) { return rq->sw_queue->cpu; }

// Request pools.

void tag_set_pool_free(blk_mq_tag_set *set, blk_mq_tag_table *tags, unsigned hctx_idx)
{
    if (tags->rq_by_tag && set->ops->exit_request) {
        for (u32 i = 0; i < tags->nr_tags; i++) {
            if (tags->pool_rqs[i]) {
                set->ops->exit_request(set, tags->pool_rqs[i], hctx_idx);
                tags->pool_rqs[i] = nullptr;
            }
        }
    }
    // The driver table may still point into these pages.
    blk_mq_tag_table *drv = set->tags ? set->tags[hctx_idx] : nullptr;
    if (drv && drv->rq_by_tag && !list_empty(&tags->pool_pages)) {
        for (page *pg : list_items(&tags->pool_pages, &page::lru)) {
            uintptr_t start = reinterpret_cast<uintptr_t>(page_address(pg));
            uintptr_t end = start + (PAGE_SIZE << pg->private_);
            for (u32 i = 0; i < drv->nr_tags; i++) {
                request *rq = drv->rq_by_tag[i];
                uintptr_t a = reinterpret_cast<uintptr_t>(rq);
                if (rq && a >= start && a < end) {
                    WARN_ON_ONCE(refcount_read(&rq->ref) != 0);
                    __atomic_compare_exchange_n(&drv->rq_by_tag[i], &rq, nullptr, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_RELAXED);
                }
            }
        }
        unsigned long flags;
        spin_lock_irqsave(&drv->lock, flags);
        spin_unlock_irqrestore(&drv->lock, flags);
    }
    while (!list_empty(&tags->pool_pages)) {
        page *pg = list_first_entry(&tags->pool_pages, page, lru);
        list_del_init(&pg->lru);
        __free_pages(pg, (unsigned)pg->private_);
    }
}

namespace {

int pool_alloc(blk_mq_tag_set *set, blk_mq_tag_table *tags, unsigned hctx_idx, u32 depth, int node)
{
    const size_t s = rq_pool_element_size(set->cmd_size);
    size_t left = s * depth;
    u32 filled = 0;
    while (filled < depth) {
        unsigned order = 4;
        while (order > 0 && left < (PAGE_SIZE << (order - 1)))
            order--;
        page *pg;
        for (;;) {
            pg = alloc_pages(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, order);
            if (pg)
                break;
            if (!order)
                return -ENOMEM;
            order--;
            if ((PAGE_SIZE << order) < s)
                return -ENOMEM;
        }
        pg->private_ = order;
        list_add_tail(&pg->lru, &tags->pool_pages);
        char *p = static_cast<char *>(page_address(pg));
        u32 n = min<u32>((u32)((PAGE_SIZE << order) / s), depth - filled);
        for (u32 j = 0; j < n; j++) {
            auto *rq = reinterpret_cast<request *>(p + j * s);
            tags->pool_rqs[filled] = rq;
            if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, node)) {
                tags->pool_rqs[filled] = nullptr;
                return -ENOMEM;
            }
            rq->state = rq_idle;
            filled++;
        }
        left -= n * s;
    }
    return 0;
}

void table_arrays_free(blk_mq_tag_table *tags)
{
    kfree(tags->rq_by_tag);
    kfree(tags->pool_rqs);
    tags->rq_by_tag = nullptr;
    tags->pool_rqs = nullptr;
}

} // namespace

blk_mq_tag_table *tag_set_table_build(blk_mq_tag_set *set, unsigned hctx_idx, u32 depth, u32 reserved, u32 flags)
{
    int node = hw_queue_to_node(&set->maps[hctx_type_default], hctx_idx);
    if (node == -1)
        node = set->numa_node;
    blk_mq_tag_table *tags = tag_table_create(depth, reserved, node, flags);
    if (!tags)
        return nullptr;
    if (flags & tagset_hctx_shared) {
        tags->tag_bitmap = &set->shared_tags;
        tags->reserved_bitmap = &set->shared_reserved;
    }
    if (depth > (1u << 30) - 1)
        goto fail;
    tags->rq_by_tag = static_cast<request **>(kcalloc(depth, sizeof(request *), GFP_NOIO | __GFP_NOWARN));
    tags->pool_rqs = static_cast<request **>(kcalloc(depth, sizeof(request *), GFP_NOIO | __GFP_NOWARN));
    if (!tags->rq_by_tag || !tags->pool_rqs)
        goto fail;
    if (pool_alloc(set, tags, hctx_idx, depth, node)) {
        tag_set_pool_free(set, tags, hctx_idx);
        goto fail;
    }
    return tags;
fail:
    table_arrays_free(tags);
    tag_table_free(tags, flags);
    return nullptr;
}

void tag_set_table_free(blk_mq_tag_set *set, blk_mq_tag_table *tags, unsigned hctx_idx, u32 flags)
{
    tag_set_pool_free(set, tags, hctx_idx);
    table_arrays_free(tags);
    tag_table_free(tags, flags);
}

// Tag sets.

int blk_mq_update_queue_map(blk_mq_tag_set *set)
{
    if (set->ops->map_queues) {
        for (u32 i = 0; i < set->nr_maps; i++)
            for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++)
                set->maps[i].mq_map[cpu] = 0;
        return set->ops->map_queues(set);
    }
    BUG_ON(set->nr_maps > 1);
    set->maps[hctx_type_default].nr_queues = set->nr_hw_queues;
    return blk_mq_map_queues(&set->maps[hctx_type_default]);
}

namespace {

int alloc_all_pools(blk_mq_tag_set *set)
{
    for (u32 i = 0; i < set->nr_hw_queues; i++) {
        set->tags[i] = tag_set_table_build(set, i, set->queue_depth, set->reserved_tags, set->flags);
        if (!set->tags[i]) {
            while (i--) {
                tag_set_table_free(set, set->tags[i], i, set->flags);
                set->tags[i] = nullptr;
            }
            return -ENOMEM;
        }
        cond_resched();
    }
    return 0;
}

void free_all_pools(blk_mq_tag_set *set)
{
    for (u32 i = 0; i < set->nr_hw_queues; i++) {
        if (set->tags[i]) {
            tag_set_table_free(set, set->tags[i], i, set->flags);
            set->tags[i] = nullptr;
        }
    }
}

int alloc_pools_reducing(blk_mq_tag_set *set)
{
    const u32 depth = set->queue_depth;
    bool ok = false;
    while (set->queue_depth) {
        if (!alloc_all_pools(set)) {
            ok = true;
            break;
        }
        set->queue_depth >>= 1;
        if (set->queue_depth < set->reserved_tags + 1)
            break;
    }
    if (!ok) {
        printk(KERN_ERR "blk-mq: failed to allocate request map\n");
        return -ENOMEM;
    }
    if (depth != set->queue_depth)
        printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    return 0;
}

void free_maps(blk_mq_tag_set *set)
{
    for (auto &m : set->maps) {
        kfree(m.mq_map);
        m.mq_map = nullptr;
    }
}

} // namespace

int blk_mq_alloc_tag_set(blk_mq_tag_set *set)
{
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 ||
        !set->ops->queue_request || !set->ops->take_budget != !set->ops->return_budget)
        return -EINVAL;
    if (set->queue_depth > blk_mq_max_depth) {
        printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", blk_mq_max_depth);
        set->queue_depth = blk_mq_max_depth;
    }
    if (!set->nr_maps)
        set->nr_maps = 1;
    else if (set->nr_maps > hctx_max_types)
        return -EINVAL;
    if (set->nr_maps == 1 && set->nr_hw_queues > blk_nr_cpus)
        set->nr_hw_queues = blk_nr_cpus;
    if (set->nr_hw_queues > (1u << 30) - 1)
        return -ENOMEM;
    set->tags = static_cast<blk_mq_tag_table **>(kcalloc(set->nr_hw_queues, sizeof(blk_mq_tag_table *), GFP_KERNEL));
    if (!set->tags)
        return -ENOMEM;
    int ret = -ENOMEM;
    for (u32 i = 0; i < set->nr_maps; i++) {
        set->maps[i].mq_map = static_cast<unsigned *>(kcalloc(blk_nr_cpus, sizeof(unsigned), GFP_KERNEL));
        if (!set->maps[i].mq_map)
            goto out_free_maps;
        set->maps[i].nr_queues = set->nr_hw_queues;
    }
    ret = blk_mq_update_queue_map(set);
    if (ret)
        goto out_free_maps;
    ret = alloc_pools_reducing(set);
    if (ret)
        goto out_free_maps;
    if (set->flags & tagset_hctx_shared) {
        atomic_set(&set->active_queues_shared, 0);
        if (tag_set_shared_init(set)) {
            free_all_pools(set);
            ret = -ENOMEM;
            goto out_free_maps;
        }
    }
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;

out_free_maps:
    free_maps(set);
    kfree(set->tags);
    set->tags = nullptr;
    return ret;
}

void blk_mq_free_tag_set(blk_mq_tag_set *set)
{
    if (!set->tags)
        return;
    free_all_pools(set);
    if (set->flags & tagset_hctx_shared)
        tag_set_shared_free(set);
    free_maps(set);
    kfree(set->tags);
    set->tags = nullptr;
}

request_queue *blk_mq_init_sq_queue(blk_mq_tag_set *set, const blk_mq_ops *ops, unsigned queue_depth, u32 flags)
{
    memset(set, 0, sizeof(*set));
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = queue_depth;
    set->numa_node = -1;
    set->flags = flags;
    int ret = blk_mq_alloc_tag_set(set);
    if (ret)
        return static_cast<request_queue *>(ERR_PTR(ret));
    request_queue *q = blk_mq_init_queue(set);
    if (IS_ERR(q))
        blk_mq_free_tag_set(set);
    return q;
}

namespace {

void queue_set_hctx_shared(request_queue *q, bool shared)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        if (shared)
            q->hw_queues[i]->flags |= tagset_queue_shared;
        else
            q->hw_queues[i]->flags &= ~tagset_queue_shared;
    }
}

void tag_set_update_shared(blk_mq_tag_set *set, bool shared)
{
    for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link)) {
        freeze_queue(q);
        queue_set_hctx_shared(q, shared);
        blk_mq_unfreeze_queue(q);
    }
}

} // namespace

void tag_set_add_queue(blk_mq_tag_set *set, request_queue *q)
{
    mutex_lock(&set->tag_list_lock);
    if (!list_empty(&set->tag_list) && !(set->flags & tagset_queue_shared)) {
        set->flags |= tagset_queue_shared;
        tag_set_update_shared(set, true);
    }
    if (set->flags & tagset_queue_shared)
        queue_set_hctx_shared(q, true);
    list_add_tail(&q->tag_set_link, &set->tag_list);
    mutex_unlock(&set->tag_list_lock);
}

void tag_set_del_queue(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    mutex_lock(&set->tag_list_lock);
    list_del_init(&q->tag_set_link);
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~tagset_queue_shared;
        tag_set_update_shared(set, false);
    }
    mutex_unlock(&set->tag_list_lock);
}

// Hardware queue contexts.

namespace {

int dispatch_wake(wait_entry *wait, unsigned, int, void *);
void run_work_fn(work_item *work);

blk_mq_hw_queue *hctx_alloc(blk_mq_tag_set *set, request_queue *q, int node)
{
    const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
    size_t size = sizeof(blk_mq_hw_queue) + ((set->flags & tagset_blocking) ? sizeof(srcu_domain) : 0);
    auto *h = static_cast<blk_mq_hw_queue *>(kzalloc(size, gfp));
    if (!h)
        return nullptr;
    h->cpu_set.bits[0] = 0;
    atomic_set(&h->nr_active, 0);
    atomic_set(&h->elevator_queued, 0);
    h->numa_node = node == -1 ? set->numa_node : node;
    INIT_DELAYED_WORK(&h->run_work, run_work_fn);
    INIT_LIST_HEAD(&h->dispatch);
    INIT_LIST_HEAD(&h->hw_link);
    spin_lock_init(&h->lock);
    h->queue = q;
    h->flags = set->flags & ~tagset_queue_shared;
    h->ctxs = static_cast<blk_mq_sw_queue **>(kcalloc(blk_nr_cpus, sizeof(blk_mq_sw_queue *), gfp));
    if (!h->ctxs)
        goto free_h;
    if (sbitmap_init_node(&h->ctx_map, blk_nr_cpus, 3, gfp, h->numa_node))
        goto free_ctxs;
    h->nr_ctx = 0;
    h->dispatch_wait.flags = 0;
    h->dispatch_wait.task = h;
    h->dispatch_wait.callback = dispatch_wake;
    INIT_LIST_HEAD(&h->dispatch_wait.link);
    h->flush = flush_sequencer_alloc(h->numa_node, set->cmd_size, gfp);
    if (!h->flush)
        goto free_bitmap;
    if ((set->flags & tagset_blocking) && init_srcu_struct(hctx_srcu(h)))
        goto free_flush;
    hw_queue_kobj_init(h);
    return h;
free_flush:
    flush_sequencer_free(h->flush);
free_bitmap:
    sbitmap_free(&h->ctx_map);
free_ctxs:
    kfree(h->ctxs);
free_h:
    kfree(h);
    return nullptr;
}

void hctx_hotplug_leave(blk_mq_hw_queue *h)
{
    if (!(h->flags & tagset_stacking))
        (void)__cpuhp_state_remove_instance(CPUHP_AP_BLK_MQ_ONLINE, &h->cpuhp_online, false);
    (void)__cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &h->cpuhp_dead, false);
}

int hctx_init(request_queue *q, blk_mq_tag_set *set, blk_mq_hw_queue *h, unsigned idx)
{
    h->queue_num = idx;
    if (!(h->flags & tagset_stacking))
        (void)__cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &h->cpuhp_online, false);
    (void)__cpuhp_state_add_instance(CPUHP_BLK_MQ_DEAD, &h->cpuhp_dead, false);
    h->tags = set->tags[idx];
    if (set->ops->init_hw_queue && set->ops->init_hw_queue(h, set->driver_data, idx))
        goto unregister;
    if (set->ops->init_request && set->ops->init_request(set, h->flush->flush_rq, idx, h->numa_node))
        goto exit_hctx;
    h->flush->flush_rq->state = rq_idle;
    (void)q;
    return 0;
exit_hctx:
    if (set->ops->exit_hw_queue)
        set->ops->exit_hw_queue(h, idx);
unregister:
    hctx_hotplug_leave(h);
    return -1;
}

blk_mq_hw_queue *hctx_alloc_and_init(blk_mq_tag_set *set, request_queue *q, unsigned idx, int node)
{
    blk_mq_hw_queue *h = nullptr;
    for (blk_mq_hw_queue *s : list_items(&q->spare_hw_queues, &blk_mq_hw_queue::hw_link)) {
        if (s->numa_node == node) {
            h = s;
            list_del_init(&h->hw_link);
            break;
        }
    }
    if (!h) {
        h = hctx_alloc(set, q, node);
        if (!h)
            return nullptr;
    }
    if (hctx_init(q, set, h, idx)) {
        kobject_put(&h->kobj);
        return nullptr;
    }
    return h;
}

void clear_flush_rq_mapping(blk_mq_tag_table *tags, request *flush_rq)
{
    if (!tags)
        return;
    WARN_ON_ONCE(refcount_read(&flush_rq->ref) != 0);
    for (u32 i = 0; i < tags->nr_tags; i++) {
        request *rq = flush_rq;
        __atomic_compare_exchange_n(&tags->rq_by_tag[i], &rq, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    }
    unsigned long flags;
    spin_lock_irqsave(&tags->lock, flags);
    spin_unlock_irqrestore(&tags->lock, flags);
}

void hctx_exit(request_queue *q, blk_mq_tag_set *set, blk_mq_hw_queue *h, unsigned idx)
{
    if (blk_mq_hw_queue_mapped(h))
        tag_mark_idle(h);
    clear_flush_rq_mapping(set->tags[idx], h->flush->flush_rq);
    if (set->ops->exit_request)
        set->ops->exit_request(set, h->flush->flush_rq, idx);
    if (set->ops->exit_hw_queue)
        set->ops->exit_hw_queue(h, idx);
    hctx_hotplug_leave(h);
    list_add(&h->hw_link, &q->spare_hw_queues);
}

int hctx_node(blk_mq_tag_set *set, unsigned idx)
{
    int node = hw_queue_to_node(&set->maps[hctx_type_default], idx);
    return node == -1 ? set->numa_node : node;
}

} // namespace

void blk_mq_realloc_hw_queues(blk_mq_tag_set *set, request_queue *q)
{
    const unsigned old_nr = q->nr_hw_queues;
    if (old_nr < set->nr_hw_queues) {
        auto **n = static_cast<blk_mq_hw_queue **>(kcalloc(set->nr_hw_queues, sizeof(blk_mq_hw_queue *), GFP_KERNEL));
        if (!n)
            return;
        for (unsigned i = 0; i < old_nr; i++)
            n[i] = q->hw_queues[i];
        kfree(q->hw_queues);
        q->hw_queues = n;
    }
    mutex_lock(&q->attr_mutex);
    unsigned i;
    for (i = 0; i < set->nr_hw_queues; i++) {
        const int node = hctx_node(set, i);
        blk_mq_hw_queue *old = i < old_nr ? q->hw_queues[i] : nullptr;
        if (old && old->numa_node == node)
            continue;
        blk_mq_hw_queue *h = hctx_alloc_and_init(set, q, i, node);
        if (h) {
            if (old)
                hctx_exit(q, set, old, i);
            q->hw_queues[i] = h;
        } else if (old) {
            printk(KERN_WARNING "Allocate new hctx on node %d fails,\t\t\t\t\t\tfallback to previous one on node %d\n",
                   node, old->numa_node);
        } else {
            break;
        }
    }
    unsigned from, to;
    if (i != set->nr_hw_queues) {
        from = old_nr;
        to = i;
    } else {
        from = i;
        to = old_nr;
        q->nr_hw_queues = set->nr_hw_queues;
    }
    for (unsigned j = from; j < to; j++) {
        blk_mq_hw_queue *h = q->hw_queues[j];
        if (!h)
            continue;
        if (h->tags && j < set->nr_hw_queues && set->tags[j]) {
            tag_set_table_free(set, set->tags[j], j, set->flags);
            set->tags[j] = nullptr;
        }
        hctx_exit(q, set, h, j);
        q->hw_queues[j] = nullptr;
    }
    mutex_unlock(&q->attr_mutex);
}

void blk_mq_map_swqueue(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        h->cpu_set.bits[0] = 0;
        h->nr_ctx = 0;
        h->dispatch_from = nullptr;
    }
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++) {
        blk_mq_sw_queue *ctx = &q->sw_queues[cpu];
        unsigned j;
        for (j = 0; j < set->nr_maps; j++) {
            if (!set->maps[j].nr_queues) {
                ctx->hw_queues[j] = ctx->hw_queues[hctx_type_default];
                continue;
            }
            unsigned i = set->maps[j].mq_map[cpu];
            if (!set->tags[i]) {
                set->tags[i] = tag_set_table_build(set, i, set->queue_depth, set->reserved_tags, set->flags);
                if (!set->tags[i]) {
                    set->maps[j].mq_map[cpu] = 0;
                    i = 0;
                }
            }
            blk_mq_hw_queue *h = q->hw_queues[i];
            ctx->hw_queues[j] = h;
            if (cpu_in_set(h, cpu))
                continue;
            h->cpu_set.bits[0] |= 1ul << cpu;
            h->type = (u16)j;
            ctx->index_hw[j] = h->nr_ctx;
            h->ctxs[h->nr_ctx++] = ctx;
            BUG_ON(!h->nr_ctx);
        }
        for (; j < hctx_max_types; j++)
            ctx->hw_queues[j] = ctx->hw_queues[hctx_type_default];
    }
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        if (!h->nr_ctx) {
            if (i && set->tags[i]) {
                tag_set_table_free(set, set->tags[i], i, set->flags);
                set->tags[i] = nullptr;
            }
            h->tags = nullptr;
            continue;
        }
        h->tags = set->tags[i];
        WARN_ON(!h->tags);
        sbitmap_resize(&h->ctx_map, h->nr_ctx);
        h->next_cpu = 0;
        h->next_cpu_batch = 8;
    }
}

namespace {

void poll_stats_window(stat_window_callback *cb)
{
    request_queue *q = static_cast<request_queue *>(cb->data);
    for (unsigned b = 0; b < blk_poll_stat_buckets; b++)
        if (cb->stat[b].nr_samples)
            q->poll_stat[b] = cb->stat[b];
}

void requeue_work_fn(work_item *work);

int alloc_ctxs(request_queue *q)
{
    auto *set = static_cast<sw_queue_set *>(kzalloc(sizeof(sw_queue_set), GFP_KERNEL));
    if (!set)
        return -ENOMEM;
    set->queues = static_cast<blk_mq_sw_queue *>(kcalloc(blk_nr_cpus, sizeof(blk_mq_sw_queue), GFP_KERNEL));
    if (!set->queues) {
        kfree(set);
        return -ENOMEM;
    }
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++)
        set->queues[cpu].sw_set = set;
    q->sw_queues = set->queues;
    q->mq_kobj = &set->kobj;
    return 0;
}

void init_cpu_queues(request_queue *q, unsigned nr_hw_queues)
{
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++) {
        blk_mq_sw_queue *ctx = &q->sw_queues[cpu];
        ctx->cpu = cpu;
        spin_lock_init(&ctx->lock);
        for (auto &l : ctx->rq_lists)
            INIT_LIST_HEAD(&l);
        ctx->queue = q;
        if (nr_hw_queues > 1) {
            for (unsigned j = 0; j < q->nr_hw_queues; j++)
                if (q->hw_queues[j]->numa_node == -1)
                    q->hw_queues[j]->numa_node = 0;
        }
    }
}

} // namespace

int poll_bucket_of(const request *rq)
{
    const int dir = rq_data_dir(rq);
    const unsigned sectors = rq->stats_sectors;
    if (!sectors)
        return -1;
    int bucket = dir + 2 * (31 - __builtin_clz(sectors));
    if (bucket < 0)
        return -1;
    if (bucket >= (int)blk_poll_stat_buckets)
        return dir + (int)blk_poll_stat_buckets - 2;
    return bucket;
}

request_queue *blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q, bool with_scheduler)
{
    q->mq_ops = set->ops;
    q->poll_stats_cb = stat_callback_alloc(poll_stats_window, poll_bucket_of, blk_poll_stat_buckets, q);
    if (!q->poll_stats_cb)
        goto err_exit;
    if (alloc_ctxs(q))
        goto err_poll;
    mq_sysfs_init(q);
    INIT_LIST_HEAD(&q->spare_hw_queues);
    blk_mq_realloc_hw_queues(set, q);
    if (!q->nr_hw_queues)
        goto err_hctxs;
    INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : blk_mq_default_timeout);
    q->tag_set = set;
    __atomic_or_fetch(&q->queue_flags, 0x20000090ul, __ATOMIC_SEQ_CST);
    if (set->nr_maps > hctx_type_poll && set->maps[hctx_type_poll].nr_queues)
        blk_queue_flag_set(qflag_poll, q);
    q->sg_reserved_size = 0x7fffffff;
    INIT_DELAYED_WORK(&q->requeue_work, requeue_work_fn);
    INIT_LIST_HEAD(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);
    q->nr_requests = set->queue_depth;
    q->poll_delay_ns = -1;
    init_cpu_queues(q, set->nr_hw_queues);
    tag_set_add_queue(set, q);
    blk_mq_map_swqueue(q);
    if (with_scheduler)
        elevator_init_default(q);
    return q;

err_hctxs:
    while (!list_empty(&q->spare_hw_queues)) {
        blk_mq_hw_queue *h = list_first_entry(&q->spare_hw_queues, blk_mq_hw_queue, hw_link);
        list_del_init(&h->hw_link);
        kobject_put(&h->kobj);
    }
    kfree(q->hw_queues);
    q->hw_queues = nullptr;
    q->nr_hw_queues = 0;
    mq_sysfs_deinit(q);
err_poll:
    stat_callback_free(q->poll_stats_cb);
    q->poll_stats_cb = nullptr;
err_exit:
    q->mq_ops = nullptr;
    return static_cast<request_queue *>(ERR_PTR(-ENOMEM));
}

request_queue *blk_mq_init_queue_data(blk_mq_tag_set *set, void *queue_data)
{
    request_queue *q = blk_alloc_queue(set->numa_node);
    if (!q)
        return static_cast<request_queue *>(ERR_PTR(-ENOMEM));
    q->queue_data = queue_data;
    request_queue *r = blk_mq_init_allocated_queue(set, q, false);
    if (IS_ERR(r)) {
        blk_cleanup_queue(q);
        return r;
    }
    return q;
}

request_queue *blk_mq_init_queue(blk_mq_tag_set *set) { return blk_mq_init_queue_data(set, nullptr); }

void blk_mq_queue_exit(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    for (unsigned i = 0; i < q->nr_hw_queues && i < set->nr_hw_queues; i++)
        hctx_exit(q, set, q->hw_queues[i], i);
    tag_set_del_queue(q);
}

void blk_mq_release(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        WARN_ON_ONCE(h && list_empty(&h->hw_link));
    }
    while (!list_empty(&q->spare_hw_queues)) {
        blk_mq_hw_queue *h = list_first_entry(&q->spare_hw_queues, blk_mq_hw_queue, hw_link);
        list_del_init(&h->hw_link);
        kobject_put(&h->kobj);
    }
    kfree(q->hw_queues);
    q->hw_queues = nullptr;
    mq_sysfs_deinit(q);
}

void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, unsigned nr)
{
    mutex_lock(&set->tag_list_lock);
    if (set->nr_maps == 1 && nr > blk_nr_cpus)
        nr = blk_nr_cpus;
    if (nr < 1 || (set->nr_maps == 1 && nr == set->nr_hw_queues)) {
        mutex_unlock(&set->tag_list_lock);
        return;
    }
    struct saved_sched {
        request_queue *q;
        iosched_kind *kind;
    };
    unsigned nq = (unsigned)list_count_nodes(&set->tag_list);
    auto *saved = static_cast<saved_sched *>(kcalloc(nq ? nq : 1, sizeof(saved_sched), GFP_NOIO | __GFP_NORETRY));
    unsigned ns = 0;
    for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link))
        freeze_queue(q);
    if (saved) {
        for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link)) {
            if (!q->elevator)
                continue;
            saved[ns].q = q;
            saved[ns].kind = q->elevator->kind;
            (void)try_module_get(saved[ns].kind->owner);
            ns++;
            mutex_lock(&q->attr_mutex);
            (void)iosched_switch(q, nullptr);
            mutex_unlock(&q->attr_mutex);
        }
        for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link))
            mq_sysfs_unregister(q);
        const unsigned prev = set->nr_hw_queues;
        bool grown = true;
        if (set->nr_hw_queues < nr) {
            auto **n = static_cast<blk_mq_tag_table **>(kcalloc(nr, sizeof(blk_mq_tag_table *), GFP_KERNEL));
            if (n) {
                for (unsigned i = 0; i < set->nr_hw_queues; i++)
                    n[i] = set->tags[i];
                kfree(set->tags);
                set->tags = n;
            } else {
                grown = false;
            }
        }
        if (grown) {
            set->nr_hw_queues = nr;
            for (;;) {
                (void)blk_mq_update_queue_map(set);
                bool fallback = false;
                for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link)) {
                    blk_mq_realloc_hw_queues(set, q);
                    if (q->nr_hw_queues != set->nr_hw_queues) {
                        printk(KERN_WARNING "Increasing nr_hw_queues to %d fails, fallback to %d\n", nr, prev);
                        set->nr_hw_queues = prev;
                        (void)blk_mq_map_queues(&set->maps[hctx_type_default]);
                        fallback = true;
                        break;
                    }
                }
                if (!fallback)
                    break;
            }
            for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link))
                blk_mq_map_swqueue(q);
        }
        for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link))
            (void)mq_sysfs_register(q);
        for (unsigned i = 0; i < ns; i++) {
            mutex_lock(&saved[i].q->attr_mutex);
            (void)iosched_switch(saved[i].q, saved[i].kind);
            mutex_unlock(&saved[i].q->attr_mutex);
        }
        kfree(saved);
    }
    for (request_queue *q : list_items(&set->tag_list, &request_queue::tag_set_link))
        blk_mq_unfreeze_queue(q);
    mutex_unlock(&set->tag_list_lock);
}

int blk_mq_update_nr_requests(request_queue *q, unsigned depth)
{
    blk_mq_tag_set *set = q->tag_set;
    if (!set)
        return -EINVAL;
    if (q->nr_requests == depth)
        return 0;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int ret = 0;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        if (!h->tags)
            continue;
        if (!h->sched_tags) {
            ret = tag_depth_update(h, &h->tags, depth, false);
            if (!ret && (set->flags & tagset_hctx_shared))
                tag_set_shared_resize(set, depth);
        } else {
            ret = tag_depth_update(h, &h->sched_tags, depth, true);
        }
        if (ret)
            break;
        if (q->elevator && q->elevator->kind->ops.depth_updated)
            q->elevator->kind->ops.depth_updated(h);
    }
    if (!ret)
        q->nr_requests = depth;
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    return ret;
}

// Requests.

namespace {

[[gnu::always_inline]] inline request *rq_init_from_tag(alloc_request_args *a, unsigned tag)
{
    request_queue *q = a->queue;
    blk_mq_hw_queue *h = a->hw_queue;
    iosched_queue *e = q->elevator;
    blk_mq_tag_table *tags = e ? h->sched_tags : h->tags;
    request *rq = tags->pool_rqs[tag];
    if (e) {
        rq->tag = -1;
        rq->sched_tag = (s32)tag;
    } else {
        rq->tag = (s32)tag;
        rq->sched_tag = -1;
    }
    rq->queue = q;
    rq->sw_queue = a->sw_queue;
    rq->hw_queue = h;
    rq->op_flags = a->op_flags;
    rq->state_flags = 0;
    if (a->alloc_flags & alloc_pm)
        rq->state_flags |= rqf::power_mgmt;
    if (blk_queue_flag_test(qflag_io_stat, q))
        rq->state_flags |= rqf::io_stat;
    INIT_LIST_HEAD(&rq->queue_link);
    INIT_HLIST_NODE(&rq->hash_link);
    RB_CLEAR_NODE(&rq->sort_node);
    rq->disk = nullptr;
    rq->part = nullptr;
    rq->start_time_ns = ((rq->state_flags & rqf::io_stat) || e) ? (a->now ? a->now : ktime_get_ns()) : 0;
    rq->io_start_time_ns = 0;
    rq->stats_sectors = 0;
    rq->phys_segments = 0;
    rq->write_hint = 0;
    rq->ioprio = 0;
    rq->deadline = 0;
    rq->timeout = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    a->sw_queue->rq_dispatched[op_is_sync(a->op_flags)]++;
    refcount_set(&rq->ref, 1);
    if (!op_is_flush(a->op_flags)) {
        rq->elv.icq = nullptr;
        if (e && e->kind->ops.prepare_request) {
            if (e->kind->icq_cache)
                sched_assign_ioc(rq);
            e->kind->ops.prepare_request(rq);
            rq->state_flags |= rqf::elv_private;
        }
    }
    h->queued++;
    return rq;
}

// A caller that mapped the request's queues already passes them in.
[[gnu::always_inline]] inline int alloc_tag(alloc_request_args *a, request_queue *q, iosched_queue *e)
{
    if (!a->hw_queue) {
        a->sw_queue = blk_mq_current_ctx(q);
        a->hw_queue = blk_mq_map_queue(q, a->op_flags, a->sw_queue);
    }
    if (!e)
        tag_mark_busy(a->hw_queue);
    return tag_get(a);
}

// No tag, and the request may wait: try again every 3 ms.
noinline int alloc_tag_retry(alloc_request_args *a, request_queue *q, iosched_queue *e)
{
    for (;;) {
        if (a->alloc_flags & alloc_nowait)
            return -1;
        msleep(3);
        // The sleep may have moved the task: map it again.
        a->hw_queue = nullptr;
        int tag = alloc_tag(a, q, e);
        if (tag != -1)
            return tag;
    }
}

// A function of its own: traces count the allocation by it.
noinline request *alloc_core(alloc_request_args *a)
{
    request_queue *q = a->queue;
    if (a->op_flags & op_nowait)
        a->alloc_flags |= alloc_nowait;
    iosched_queue *e = q->elevator;
    if (e && !op_is_flush(a->op_flags) && !(a->alloc_flags & alloc_reserved) && e->kind->ops.limit_depth)
        e->kind->ops.limit_depth(a->op_flags, a);
    int tag = alloc_tag(a, q, e);
    if (unlikely(tag == -1)) {
        tag = alloc_tag_retry(a, q, e);
        if (tag == -1)
            return nullptr;
    }
    return rq_init_from_tag(a, (unsigned)tag);
}

[[gnu::always_inline]] inline void free_request_final(request *rq)
{
    request_queue *q = rq->queue;
    blk_mq_sw_queue *ctx = rq->sw_queue;
    blk_mq_hw_queue *h = rq->hw_queue;
    const s32 sched_tag = rq->sched_tag;
    rq->hw_queue = nullptr;
    if (rq->tag != -1)
        tag_put(h->tags, ctx, (unsigned)rq->tag);
    if (sched_tag != -1)
        tag_put(h->sched_tags, ctx, (unsigned)sched_tag);
    sched_restart(h);
    queue_usage_exit(q);
}

} // namespace

request *blk_mq_alloc_request(request_queue *q, u32 op_flags, unsigned alloc_flags)
{
    int ret = queue_usage_enter(q, alloc_flags & (blk_mq_req_nowait | blk_mq_req_pm));
    if (ret)
        return static_cast<request *>(ERR_PTR(ret));
    alloc_request_args a = {q, alloc_flags, 0, op_flags, nullptr, nullptr};
    request *rq = alloc_core(&a);
    if (!rq) {
        queue_usage_exit(q);
        return static_cast<request *>(ERR_PTR(-EWOULDBLOCK));
    }
    rq->data_len = 0;
    rq->sector = ~0ull;
    rq->bio = rq->biotail = nullptr;
    return rq;
}

request *blk_mq_alloc_request_hctx(request_queue *q, u32 op_flags, unsigned alloc_flags, unsigned hctx_idx)
{
    if (WARN_ON_ONCE(!(alloc_flags & alloc_nowait)) || WARN_ON_ONCE(!(alloc_flags & alloc_reserved)))
        return static_cast<request *>(ERR_PTR(-EINVAL));
    if (hctx_idx >= q->nr_hw_queues)
        return static_cast<request *>(ERR_PTR(-EIO));
    int ret = queue_usage_enter(q, alloc_flags & (blk_mq_req_nowait | blk_mq_req_pm));
    if (ret)
        return static_cast<request *>(ERR_PTR(ret));
    blk_mq_hw_queue *h = q->hw_queues[hctx_idx];
    alloc_request_args a = {q, alloc_flags, 0, op_flags, nullptr, h};
    int tag;
    if (!blk_mq_hw_queue_mapped(h)) {
        ret = -EXDEV;
        goto out_exit;
    }
    a.sw_queue = &q->sw_queues[__builtin_ctzl(h->cpu_set.bits[0])];
    if (!q->elevator)
        tag_mark_busy(h);
    tag = tag_get(&a);
    if (tag == -1) {
        ret = -EWOULDBLOCK;
        goto out_exit;
    }
    return rq_init_from_tag(&a, (unsigned)tag);
out_exit:
    queue_usage_exit(q);
    return static_cast<request *>(ERR_PTR(ret));
}

void blk_mq_start_request(request *rq)
{
    request_queue *q = rq->queue;
    if (blk_queue_flag_test(qflag_stats, q)) {
        rq->io_start_time_ns = ktime_get_ns();
        rq->stats_sectors = (u16)blk_rq_sectors(rq);
        rq->state_flags |= rqf::stats;
        if (q->qos_chain)
            rq_qos_issue(q, rq);
    }
    WARN_ON_ONCE(rq->state != rq_idle);
    request_deadline_arm(rq);
    WRITE_ONCE(rq->state, rq_in_flight);
}

// Completion by bytes, in line in the request's end.
namespace {

[[gnu::always_inline]] inline bool update_request(request *rq, blk_status_code status, unsigned nr_bytes)
{
    WARN_ON_ONCE(status > blk_sts_max);
    if (!rq->bio)
        return false;
    if (unlikely(status && !blk_rq_is_passthrough(rq) && !(rq->state_flags & rqf::quiet)))
        print_req_error(rq, status, "blk_update_request");
    if (rq->part && rq->disk && (rq->state_flags & rqf::io_stat))
        part_stat_sectors_add(rq->part, op_stat_group(rq->op_flags), nr_bytes >> 9);
    // Completion times of a disk that asks for it feed the entropy pool.
    if (rq->disk && blk_queue_flag_test(qflag_add_random, rq->queue))
        add_disk_randomness(rq->disk);

    unsigned total = 0;
    while (rq->bio) {
        bio *b = rq->bio;
        unsigned n = min(b->iter.size, nr_bytes);
        if (n == b->iter.size)
            rq->bio = b->next;
        bio_clear_flag(b, bio_flag_trace_completion);
        if (status)
            b->status = status;
        if (rq->state_flags & rqf::quiet)
            bio_set_flag(b, bio_flag_quiet);
        bio_advance(b, n);
        if (req_op(rq) == req_op_zone_append && !status) {
            if (b->iter.size)
                b->status = blk_sts_ioerr;
            else
                b->iter.sector = rq->sector;
        }
        if (!b->iter.size && !(rq->state_flags & rqf::in_flush_seq))
            bio_endio(b);
        total += n;
        nr_bytes -= n;
        if (!nr_bytes)
            break;
    }
    if (!rq->bio) {
        rq->data_len = 0;
        return false;
    }
    rq->data_len -= total;
    if (!blk_rq_is_passthrough(rq))
        rq->sector += total >> 9;
    if (rq->state_flags & rqf::mixed_merge) {
        rq->op_flags &= ~op_failfast_mask;
        rq->op_flags |= rq->bio->opf & op_failfast_mask;
    }
    if (!(rq->state_flags & rqf::special_payload)) {
        if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
            blk_dump_rq_flags(rq, "request botched");
            rq->data_len = blk_rq_cur_bytes(rq);
        }
        rq->phys_segments = (u16)recount_segments(rq);
    }
    return true;
}

} // namespace

bool blk_update_request(request *rq, blk_status_code status, unsigned nr_bytes)
{
    return update_request(rq, status, nr_bytes);
}

namespace {

// The request's end and its free in line: the completion of one request
// runs them back to back.
[[gnu::always_inline]] inline void free_request(request *rq)
{
    request_queue *q = rq->queue;
    iosched_queue *e = q->elevator;
    blk_mq_sw_queue *ctx = rq->sw_queue;
    blk_mq_hw_queue *h = rq->hw_queue;
    if (rq->state_flags & rqf::elv_private) {
        if (e && e->kind->ops.finish_request)
            e->kind->ops.finish_request(rq);
        if (rq->elv.icq)
            rq->elv.icq = nullptr;
    }
    ctx->rq_completed[rq_is_sync(rq)]++;
    if (rq->state_flags & rqf::inflight_counted) {
        rq->state_flags &= ~rqf::inflight_counted;
        atomic_dec(hctx_active_count(h));
    }
    if (laptop_mode && !blk_rq_is_passthrough(rq))
        laptop_mode_timer_restart(q->backing_dev);
    if (q->qos_chain)
        rq_qos_done(q, rq);
    WRITE_ONCE(rq->state, rq_idle);
    if (refcount_dec_and_test(&rq->ref))
        free_request_final(rq);
}

[[gnu::always_inline]] inline void end_request(request *rq, blk_status_code status)
{
    request_queue *q = rq->queue;
    iosched_queue *e = q->elevator;
    u64 now = 0;
    if ((rq->state_flags & (rqf::stats | rqf::io_stat)) || e)
        now = ktime_get_ns();
    if (rq->state_flags & rqf::stats) {
        if (blk_queue_flag_test(qflag_poll_stats, q) && !stat_window_active(q->poll_stats_cb))
            stat_window_start(q->poll_stats_cb, 100);
        stat_add(rq, now);
    }
    if (e && e->kind->ops.completed_request)
        e->kind->ops.completed_request(rq, now);
    rq_acct_done(rq, now);
    if (rq->end_io) {
        if (q->qos_chain)
            rq_qos_done(q, rq);
        rq->end_io(rq, status);
    } else {
        free_request(rq);
    }
}

} // namespace

void __blk_mq_end_request(request *rq, blk_status_code status) { end_request(rq, status); }

void blk_mq_end_request(request *rq, blk_status_code status)
{
    if (update_request(rq, status, blk_rq_bytes(rq)))
        BUG();
    end_request(rq, status);
}

void blk_mq_free_request(request *rq) { free_request(rq); }

void put_rq_ref(request *rq)
{
    if (is_flush_rq(rq))
        rq->end_io(rq, blk_sts_ok);
    else if (refcount_dec_and_test(&rq->ref))
        free_request_final(rq);
}

void requeue_in_place(request *rq)
{
    request_queue *q = rq->queue;
    driver_tag_put(rq);
    if (q->qos_chain)
        rq_qos_requeue(q, rq);
    if (rq->state != rq_idle) {
        WRITE_ONCE(rq->state, rq_idle);
        rq->state_flags &= ~rqf::timed_out;
    }
}

void requeue_add(request *rq, bool at_head, bool kick)
{
    request_queue *q = rq->queue;
    BUG_ON(rq->state_flags & rqf::soft_barrier);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    if (at_head) {
        rq->state_flags |= rqf::soft_barrier;
        list_add(&rq->queue_link, &q->requeue_list);
    } else {
        list_add_tail(&rq->queue_link, &q->requeue_list);
    }
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    if (kick)
        blk_mq_kick_requeue_list(q);
}

void blk_mq_requeue_request(request *rq, bool kick)
{
    requeue_in_place(rq);
    iosched_queue *e = rq->queue->elevator;
    if ((rq->state_flags & rqf::elv_private) && e && e->kind->ops.requeue_request)
        e->kind->ops.requeue_request(rq);
    requeue_add(rq, true, kick);
}

namespace {

void requeue_work_fn(work_item *work)
{
    request_queue *q = container_of(to_delayed_work(work), request_queue, requeue_work);
    LIST_HEAD(rq_list);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    list_splice_init(&q->requeue_list, &rq_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    request *rq, *next;
    list_for_each_entry_safe(rq, next, &rq_list, queue_link) {
        if (!(rq->state_flags & (rqf::soft_barrier | rqf::dont_prep)))
            continue;
        rq->state_flags &= ~rqf::soft_barrier;
        list_del_init(&rq->queue_link);
        if (rq->state_flags & rqf::dont_prep)
            insert_dispatch(rq, false, false);
        else
            sched_insert(rq, true, false, false);
    }
    while (!list_empty(&rq_list)) {
        rq = list_first_entry(&rq_list, request, queue_link);
        list_del_init(&rq->queue_link);
        sched_insert(rq, false, false, false);
    }
    blk_mq_run_hw_queues(q, false);
}

} // namespace

void blk_mq_kick_requeue_list(request_queue *q) { kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0); }

void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs)
{
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies((u32)msecs));
}

bool blk_mq_queue_inflight(request_queue *q)
{
    bool busy = false;
    queue_busy_tag_iter(
        q,
        [](blk_mq_hw_queue *, request *rq, void *data, bool) {
            if (rq->state != rq_idle) {
                *static_cast<bool *>(data) = true;
                return false;
            }
            return true;
        },
        &busy);
    return busy;
}

namespace {

struct inflight_count {
    disk_part *part;
    unsigned counts[2];
};

bool count_inflight(blk_mq_hw_queue *, request *rq, void *data, bool)
{
    auto *c = static_cast<inflight_count *>(data);
    if (rq->state == rq_in_flight && (!c->part->partno || rq->part == c->part))
        c->counts[rq_data_dir(rq)]++;
    return true;
}

} // namespace

unsigned mq_in_flight(request_queue *q, disk_part *part)
{
    inflight_count c = {part, {0, 0}};
    queue_busy_tag_iter(q, count_inflight, &c);
    return c.counts[0] + c.counts[1];
}

void mq_in_flight_rw(request_queue *q, disk_part *part, unsigned inflight[2])
{
    inflight_count c = {part, {0, 0}};
    queue_busy_tag_iter(q, count_inflight, &c);
    inflight[0] = c.counts[0];
    inflight[1] = c.counts[1];
}

// Insertion and direct issue.

void insert_sw_queue(blk_mq_hw_queue *h, request *rq, bool at_head)
{
    blk_mq_sw_queue *ctx = rq->sw_queue;
    const unsigned type = h->type;
    if (at_head)
        list_add(&rq->queue_link, &ctx->rq_lists[type]);
    else
        list_add_tail(&rq->queue_link, &ctx->rq_lists[type]);
    if (!ctx_map_test(&h->ctx_map, ctx->index_hw[type]))
        ctx_map_set(&h->ctx_map, ctx->index_hw[type]);
}

void insert_sw_queue_list(blk_mq_hw_queue *h, blk_mq_sw_queue *ctx, list_head *list)
{
    for (request *rq : list_items(list, &request::queue_link))
        BUG_ON(rq->sw_queue != ctx);
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    list_splice_tail_init(list, &ctx->rq_lists[h->type]);
    ctx_map_set(&h->ctx_map, ctx->index_hw[h->type]);
    spin_unlock_irqrestore(&ctx->lock, flags);
}

void insert_dispatch(request *rq, bool at_head, bool run)
{
    blk_mq_hw_queue *h = rq->hw_queue;
    unsigned long flags;
    spin_lock_irqsave(&h->lock, flags);
    if (at_head)
        list_add(&rq->queue_link, &h->dispatch);
    else
        list_add_tail(&rq->queue_link, &h->dispatch);
    spin_unlock_irqrestore(&h->lock, flags);
    if (run)
        blk_mq_run_hw_queue(h, false);
}

void dispatch_busy_update(blk_mq_hw_queue *h, bool busy)
{
    u32 old = h->dispatch_busy;
    if (!busy && !old)
        return;
    h->dispatch_busy = busy ? (old * 7 + 16) / 8 : old * 7 / 8;
}

namespace {

// With "known" the cookie holds the request's already. q is the request's
// queue, as the caller has it.
[[gnu::always_inline]] inline blk_status_code issue_request(request *rq, request_queue *q, blk_qc *cookie, bool last,
                                                           bool known)
{
    blk_mq_hw_queue *h = rq->hw_queue;
    const queue_request_args args = {rq, last};
    const blk_qc new_cookie = known ? *cookie : request_cookie(rq);
    blk_status_code ret = q->mq_ops->queue_request(h, &args);
    switch (ret) {
    case blk_sts_ok:
        dispatch_busy_update(h, false);
        *cookie = new_cookie;
        break;
    case blk_sts_resource:
    case blk_sts_dev_resource:
        dispatch_busy_update(h, true);
        requeue_in_place(rq);
        break;
    default:
        dispatch_busy_update(h, false);
        *cookie = blk_qc_none;
        break;
    }
    return ret;
}

// With "known", a request of a queue the caller found without a scheduler
// (which stays so while the request holds the queue).
[[gnu::always_inline]] inline blk_status_code issue_core(request *rq, request_queue *q, blk_qc *cookie, bool bypass,
                                                        bool last, bool known = false)
{
    bool run_queue = true;
    if (blk_mq_hctx_stopped(rq->hw_queue) || blk_queue_quiesced(q)) {
        run_queue = false;
        bypass = false;
        goto insert;
    }
    if (!known && q->elevator && !bypass)
        goto insert;
    if (!budget_get(q))
        goto insert;
    if (!driver_tag_get(rq)) {
        budget_put(q);
        goto insert;
    }
    return issue_request(rq, q, cookie, last, known);
insert:
    if (bypass)
        return blk_sts_resource;
    sched_insert(rq, false, run_queue, false);
    return blk_sts_ok;
}

[[gnu::always_inline]] inline void try_issue_directly(blk_mq_hw_queue *h, request_queue *q, request *rq, blk_qc *cookie,
                                                    bool known = false)
{
    int slot = 0;
    hctx_dispatch_lock(h, &slot);
    blk_status_code ret = issue_core(rq, q, cookie, false, true, known);
    if (ret == blk_sts_resource || ret == blk_sts_dev_resource)
        insert_dispatch(rq, false, true);
    else if (ret != blk_sts_ok)
        blk_mq_end_request(rq, ret);
    hctx_dispatch_unlock(h, slot);
}

} // namespace

blk_status_code blk_mq_request_issue_directly(request *rq, bool last)
{
    blk_mq_hw_queue *h = rq->hw_queue;
    blk_qc unused;
    int slot = 0;
    hctx_dispatch_lock(h, &slot);
    blk_status_code ret = issue_core(rq, rq->queue, &unused, true, last);
    hctx_dispatch_unlock(h, slot);
    return ret;
}

void try_issue_list_directly(blk_mq_hw_queue *h, list_head *list)
{
    int queued = 0, errors = 0;
    while (!list_empty(list)) {
        request *rq = list_first_entry(list, request, queue_link);
        list_del_init(&rq->queue_link);
        blk_status_code ret = blk_mq_request_issue_directly(rq, list_empty(list));
        if (ret != blk_sts_ok) {
            errors++;
            if (ret == blk_sts_resource || ret == blk_sts_dev_resource) {
                insert_dispatch(rq, false, list_empty(list));
                break;
            }
            blk_mq_end_request(rq, ret);
        } else {
            queued++;
        }
    }
    request_queue *q = h->queue;
    if ((!list_empty(list) || errors) && q->mq_ops->commit_requests && queued)
        q->mq_ops->commit_requests(h);
}

// Bio submission.

namespace {

void plug_add(task_plug *plug, request *rq)
{
    list_add_tail(&rq->queue_link, &plug->mq_list);
    plug->rq_count++;
    if (!plug->multiple_queues && !list_is_singular(&plug->mq_list)) {
        request *first = list_first_entry(&plug->mq_list, request, queue_link);
        if (first->queue != rq->queue)
            plug->multiple_queues = 1;
    }
}

void bio_to_request(request *rq, bio *b, unsigned nr_segs)
{
    if (b->opf & op_readahead)
        rq->op_flags |= op_failfast_mask;
    rq->sector = b->iter.sector;
    rq->write_hint = b->write_hint;
    rq->phys_segments = (u16)nr_segs;
    rq->data_len = b->iter.size;
    rq->bio = rq->biotail = b;
    rq->ioprio = b->ioprio;
    if (b->disk)
        rq->disk = b->disk;
    rq_acct_start(rq);
}

int plug_rq_cmp(void *, const list_head *a, const list_head *b)
{
    const request *ra = container_of(a, request, queue_link);
    const request *rb = container_of(b, request, queue_link);
    if (ra->sw_queue != rb->sw_queue)
        return ra->sw_queue > rb->sw_queue;
    if (ra->hw_queue != rb->hw_queue)
        return ra->hw_queue > rb->hw_queue;
    return blk_rq_pos(ra) > blk_rq_pos(rb);
}

// The plug merge's tests before its newest request is looked at: no
// flush, a plug that holds requests (its list is empty exactly when its
// last entry is its head: the one word read tells both) and a queue that
// merges.
[[gnu::always_inline]] inline bool plug_merge_open(const task_plug *plug, u32 opf, const request_queue *q)
{
    return !op_is_flush(opf) && plug && plug->mq_list.prev != &plug->mq_list &&
           !blk_queue_flag_test(qflag_nomerges, q);
}

// A bio merged at the back of the plug's newest request: the queue's
// reference goes and the bio is stamped, which nothing did in between.
// Out of line, so that the merge itself takes no frame; the reference is
// put in line, the frame already being there for the clock's call.
noinline blk_qc plug_merged_end(bio *b, request_queue *q)
{
    percpu_ref_put(&q->usage_counter);
    bio_issue_stamp_set_at(b, ktime_get_ns());
    return blk_qc_none;
}

// What the plain merge's way found of a bio it hands on: it needs a split
// (and the plug's tests are still to make), or it needs none and the plug
// was open to it (its newest request refused the bio) or closed.
enum plug_state : unsigned { plug_unsplit, plug_open, plug_closed };

// Any bio but one of the plain merge: split, stamped, merged by the general
// walks or made a request.
noinline __unguarded blk_qc blk_mq_bio_submit_general(bio *b, request_queue *q, plug_state state)
{
    task_plug *plug = get_current()->plug;
    // The bio, its segments and the plug's request of the queue stay in
    // registers: only the rare calls write through their copies.
    unsigned nr_segs = 1;
    // A split bio's first piece takes the plain merge here, as a bio that
    // needs no split took it before. The piece has the bio's flush bits,
    // which are all the plug's tests read of the operation.
    if (unlikely(state == plug_unsplit)) {
        bio *piece = b;
        unsigned n = 0;
        queue_split_general(&piece, &n);
        b = piece;
        nr_segs = n;
        if (!plug_merge_open(plug, b->opf, q))
            state = plug_closed;
        else if (plug_back_merge_plain(q, list_last_entry(&plug->mq_list, request, queue_link), b, nr_segs))
            return plug_merged_end(b, q);
    }
    // One clock read stamps the bio and starts its request.
    const u64 now = ktime_get_ns();
    bio_issue_stamp_set_at(b, now);
    // The plugged request of the queue, as the general plug merge notes it:
    // it stays in the frame, so that the merged bio's path keeps no
    // register for it, and is cleared only where that path is left.
    request *same_queue_rq = nullptr;
    if (state != plug_closed && plug_merge_listed_general(plug, q, b, nr_segs, &same_queue_rq))
        goto queue_exit;
    // The merge test's hardware queue, which the allocation reuses when
    // nothing could have changed it in between.
    blk_mq_hw_queue *mapped;
    mapped = nullptr;
    if (!blk_queue_flag_test(qflag_nomerges, q) && !(b->opf & op_nomerge_flags) &&
        sched_bio_merge(q, b, nr_segs, &mapped))
        goto queue_exit;
    bio_set_flag(b, bio_flag_tracked);
    if (q->qos_chain) {
        rq_qos_throttle(q, b);
        mapped = nullptr;
    }
    {
        alloc_request_args a = {q, 0, 0, b->opf, blk_mq_current_ctx(q), mapped, now};
        request *rq = alloc_core(&a);
        if (!rq) {
            if (q->qos_chain)
                rq_qos_cleanup(q, b);
            if (b->opf & op_nowait) {
                bio_set_flag(b, bio_flag_quiet);
                b->status = blk_sts_again;
                bio_endio(b);
            }
            goto queue_exit;
        }
        if (q->qos_chain)
            rq_qos_track(q, rq, b);
        blk_qc cookie = request_cookie(rq);
        bio_to_request(rq, b, nr_segs);
        // The request's word holds the bio's operation and flags as
        // allocated: its flush and sync tests are read from there.
        const u32 op = rq->op_flags;
        if (op_is_flush(op)) {
            blk_insert_flush(rq);
            blk_mq_run_hw_queue(rq->hw_queue, true);
        } else if (plug && (q->nr_hw_queues == 1 || (q->tag_set->flags & tagset_hctx_shared) ||
                            q->mq_ops->commit_requests || !blk_queue_flag_test(qflag_nonrotational, q))) {
            if (!list_empty(&plug->mq_list)) {
                request *last = list_last_entry(&plug->mq_list, request, queue_link);
                const unsigned limit = plug->multiple_queues ? 64 : 32;
                if (plug->rq_count >= limit || blk_rq_bytes(last) >= 131072)
                    blk_plug_flush_list(plug, false);
            }
            plug_add(plug, rq);
        } else if (q->elevator) {
            sched_insert(rq, false, true, true);
        } else if (plug && !blk_queue_flag_test(qflag_nomerges, q)) {
            if (list_empty(&plug->mq_list))
                same_queue_rq = nullptr;
            if (same_queue_rq) {
                list_del_init(&same_queue_rq->queue_link);
                plug->rq_count--;
            }
            plug_add(plug, rq);
            if (same_queue_rq)
                try_issue_directly(same_queue_rq->hw_queue, q, same_queue_rq, &cookie);
        } else if ((q->nr_hw_queues > 1 && op_is_sync(op)) || !rq->hw_queue->dispatch_busy) {
            // No scheduler: the tag the request was given is its driver
            // tag, and the cookie taken at allocation is the issue's.
            try_issue_directly(rq->hw_queue, q, rq, &cookie, true);
        } else {
            sched_insert(rq, false, true, true);
        }
        return cookie;
    }
queue_exit:
    queue_usage_exit(q);
    return blk_qc_none;
}

} // namespace

// The usual plugged bio, a read or write of one segment that needs no
// split, merges at the back of the plug's newest request without a frame.
// Any other way takes the bio and its queue alone, so that the merge's
// tests have the registers.
__unguarded blk_qc blk_mq_bio_submit(bio *b)
{
    request_queue *q = b->disk->queue;
    const u32 opf = b->opf;
    if (unlikely(!queue_split_plain(q, opf, b)))
        return blk_mq_bio_submit_general(b, q, plug_unsplit);
    task_plug *plug = get_current()->plug;
    if (!plug_merge_open(plug, opf, q))
        return blk_mq_bio_submit_general(b, q, plug_closed);
    if (plug_back_merge_plain(q, list_last_entry(&plug->mq_list, request, queue_link), b, 1))
        return plug_merged_end(b, q);
    return blk_mq_bio_submit_general(b, q, plug_open);
}

void mq_plug_list_flush(task_plug *plug, bool from_schedule)
{
    if (list_empty(&plug->mq_list))
        return;
    LIST_HEAD(list);
    list_splice_init(&plug->mq_list, &list);
    if (plug->rq_count > 2 && plug->multiple_queues)
        list_sort(nullptr, &list, plug_rq_cmp);
    plug->rq_count = 0;
    do {
        request *head = list_first_entry(&list, request, queue_link);
        blk_mq_hw_queue *h = head->hw_queue;
        blk_mq_sw_queue *ctx = head->sw_queue;
        BUG_ON(!h || !ctx);
        LIST_HEAD(rq_list);
        list_head *pos = &head->queue_link;
        while (pos->next != &list) {
            request *n = container_of(pos->next, request, queue_link);
            BUG_ON(!n->hw_queue);
            if (n->hw_queue != h || n->sw_queue != ctx)
                break;
            pos = pos->next;
        }
        list_cut_position(&rq_list, &list, pos);
        sched_insert_list(h, ctx, &rq_list, from_schedule);
    } while (!list_empty(&list));
}

// Running hardware queues.

bool hctx_needs_run(blk_mq_hw_queue *h)
{
    iosched_queue *e = h->queue->elevator;
    return !list_empty(&h->dispatch) || sbitmap_any_bit_set(&h->ctx_map) ||
           (e && e->kind->ops.has_work && e->kind->ops.has_work(h));
}

namespace {

void run_now(blk_mq_hw_queue *h)
{
    if (!cpu_in_set(h, 0) && cpu_online((unsigned)h->next_cpu)) {
        printk(KERN_WARNING "run queue from wrong CPU %d, hctx %s\n", 0, h->cpu_set.bits[0] ? "active" : "inactive");
        dump_stack();
    }
    WARN_ON_ONCE(in_interrupt());
    int slot = 0;
    hctx_dispatch_lock(h, &slot);
    sched_dispatch(h);
    hctx_dispatch_unlock(h, slot);
}

void run_work_fn(work_item *work)
{
    blk_mq_hw_queue *h = container_of(to_delayed_work(work), blk_mq_hw_queue, run_work);
    if (blk_mq_hctx_stopped(h))
        return;
    run_now(h);
}

int next_cpu(blk_mq_hw_queue *h)
{
    if (h->queue->nr_hw_queues == 1)
        return WORK_CPU_UNBOUND;
    if (--h->next_cpu_batch <= 0)
        h->next_cpu_batch = 8;
    return h->next_cpu;
}

} // namespace

void hctx_run_delayed(blk_mq_hw_queue *h, bool async, unsigned long msecs)
{
    if (blk_mq_hctx_stopped(h))
        return;
    if (!async && !(h->flags & tagset_blocking) && cpu_in_set(h, 0)) {
        run_now(h);
        return;
    }
    kblockd_mod_delayed_work_on(next_cpu(h), &h->run_work, msecs_to_jiffies((u32)msecs));
}

void blk_mq_run_hw_queue(blk_mq_hw_queue *h, bool async)
{
    int slot = 0;
    hctx_dispatch_lock(h, &slot);
    bool need_run = !blk_queue_quiesced(h->queue) && hctx_needs_run(h);
    hctx_dispatch_unlock(h, slot);
    if (need_run)
        hctx_run_delayed(h, async, 0);
}

void blk_mq_run_hw_queues(request_queue *q, bool async)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (!blk_mq_hctx_stopped(q->hw_queues[i]))
            blk_mq_run_hw_queue(q->hw_queues[i], async);
}

void blk_mq_delay_run_hw_queue(blk_mq_hw_queue *h, unsigned long msecs) { hctx_run_delayed(h, true, msecs); }

void blk_mq_delay_run_hw_queues(request_queue *q, unsigned long msecs)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (!blk_mq_hctx_stopped(q->hw_queues[i]))
            blk_mq_delay_run_hw_queue(q->hw_queues[i], msecs);
}

void blk_mq_stop_hw_queue(blk_mq_hw_queue *h)
{
    cancel_delayed_work(&h->run_work);
    hctx_state_set(h, hq_stopped);
}

void blk_mq_stop_hw_queues(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        blk_mq_stop_hw_queue(q->hw_queues[i]);
}

void blk_mq_start_hw_queue(blk_mq_hw_queue *h)
{
    hctx_state_clear(h, hq_stopped);
    blk_mq_run_hw_queue(h, false);
}

void blk_mq_start_hw_queues(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        blk_mq_start_hw_queue(q->hw_queues[i]);
}

void blk_mq_start_stopped_hw_queue(blk_mq_hw_queue *h, bool async)
{
    if (!blk_mq_hctx_stopped(h))
        return;
    hctx_state_clear(h, hq_stopped);
    blk_mq_run_hw_queue(h, async);
}

void blk_mq_start_stopped_hw_queues(request_queue *q, bool async)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        blk_mq_start_stopped_hw_queue(q->hw_queues[i], async);
}

bool blk_mq_queue_stopped(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (blk_mq_hctx_stopped(q->hw_queues[i]))
            return true;
    return false;
}

void blk_mq_flush_busy_ctxs(blk_mq_hw_queue *h, list_head *list)
{
    for (unsigned bit = 0; bit < h->ctx_map.depth; bit++) {
        if (!ctx_map_test(&h->ctx_map, bit))
            continue;
        blk_mq_sw_queue *ctx = h->ctxs[bit];
        unsigned long flags;
        spin_lock_irqsave(&ctx->lock, flags);
        list_splice_tail_init(&ctx->rq_lists[h->type], list);
        ctx_map_clear(&h->ctx_map, bit);
        spin_unlock_irqrestore(&ctx->lock, flags);
    }
}

request *dequeue_from_sw_queue(blk_mq_hw_queue *h, blk_mq_sw_queue *start)
{
    const unsigned depth = h->ctx_map.depth;
    const unsigned off = start ? start->index_hw[h->type] : 0;
    for (unsigned n = 0; n < depth; n++) {
        unsigned bit = (off + n) % depth;
        if (!ctx_map_test(&h->ctx_map, bit))
            continue;
        blk_mq_sw_queue *ctx = h->ctxs[bit];
        unsigned long flags;
        spin_lock_irqsave(&ctx->lock, flags);
        list_head *l = &ctx->rq_lists[h->type];
        if (!list_empty(l)) {
            request *rq = list_first_entry(l, request, queue_link);
            list_del_init(&rq->queue_link);
            if (list_empty(l))
                ctx_map_clear(&h->ctx_map, bit);
            spin_unlock_irqrestore(&ctx->lock, flags);
            return rq;
        }
        spin_unlock_irqrestore(&ctx->lock, flags);
    }
    return nullptr;
}

unsigned dispatched_slot(unsigned queued)
{
    if (!queued)
        return 0;
    if (queued >= 64)
        return 6;
    return 1 + (31 - __builtin_clz(queued));
}

namespace {

constexpr int prep_ok = 0;
constexpr int prep_no_tag = 1;
constexpr int prep_no_budget = 2;

int dispatch_wake(wait_entry *wait, unsigned, int, void *)
{
    blk_mq_hw_queue *h = container_of(wait, blk_mq_hw_queue, dispatch_wait);
    {
        irq_save_guard guard;
        if (!list_empty(&wait->link)) {
            list_del_init(&wait->link);
            atomic_dec(&h->tags->tag_bitmap->ws_active);
        }
    }
    blk_mq_run_hw_queue(h, true);
    return 1;
}

bool tag_wait(blk_mq_hw_queue *h, request *rq)
{
    if (!(h->flags & tagset_queue_shared)) {
        blk_mq_sched_mark_restart_hctx(h);
        return driver_tag_get(rq);
    }
    wait_entry *wait = &h->dispatch_wait;
    if (!list_empty(&wait->link))
        return false;
    sbitmap_queue *sbq = h->tags->tag_bitmap;
    int idx = atomic_read(&h->wait_index);
    atomic_set(&h->wait_index, (idx + 1) & (SBQ_WAIT_QUEUES - 1));
    wait_queue *wq = &sbq->ws[idx].wait;
    irq_save_guard guard;
    if (!list_empty(&wait->link))
        return false;
    atomic_inc(&sbq->ws_active);
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    list_add_tail(&wait->link, &wq->entries);
    if (!driver_tag_get(rq))
        return false;
    list_del_init(&wait->link);
    atomic_dec(&sbq->ws_active);
    return true;
}

int prep_dispatch(request *rq, bool need_budget)
{
    request_queue *q = rq->queue;
    if (need_budget && !budget_get(q)) {
        driver_tag_put(rq);
        return prep_no_budget;
    }
    if (!driver_tag_get(rq) && !tag_wait(rq->hw_queue, rq)) {
        if (need_budget)
            budget_put(q);
        return prep_no_tag;
    }
    return prep_ok;
}

} // namespace

bool dispatch_list(blk_mq_hw_queue *h, list_head *list, unsigned nr_budgets)
{
    if (list_empty(list))
        return false;
    request_queue *q = h->queue;
    unsigned queued = 0, errors = 0;
    bool needs_resource = false;
    blk_status_code ret = blk_sts_ok;
    int prep = prep_ok;
    LIST_HEAD(zone_list);
    do {
        request *rq = list_first_entry(list, request, queue_link);
        WARN_ON_ONCE(rq->hw_queue != h);
        prep = prep_dispatch(rq, !nr_budgets);
        if (prep != prep_ok)
            break;
        list_del_init(&rq->queue_link);
        bool last;
        if (list_empty(list)) {
            last = true;
        } else {
            request *nxt = list_first_entry(list, request, queue_link);
            last = !driver_tag_get(nxt);
        }
        if (nr_budgets)
            nr_budgets--;
        const queue_request_args args = {rq, last};
        ret = q->mq_ops->queue_request(h, &args);
        switch (ret) {
        case blk_sts_ok:
            queued++;
            break;
        case blk_sts_resource:
            needs_resource = true;
            [[fallthrough]];
        case blk_sts_dev_resource:
            if (!list_empty(list)) {
                request *nxt = list_first_entry(list, request, queue_link);
                driver_tag_put(nxt);
            }
            list_add(&rq->queue_link, list);
            requeue_in_place(rq);
            goto out;
        case blk_sts_zone_resource:
            list_add(&rq->queue_link, &zone_list);
            requeue_in_place(rq);
            needs_resource = true;
            break;
        default:
            errors++;
            blk_mq_end_request(rq, blk_sts_ioerr);
        }
    } while (!list_empty(list));
out:
    list_splice_tail_init(&zone_list, list);
    h->dispatched[dispatched_slot(queued)]++;
    if ((!list_empty(list) || errors || needs_resource || ret == blk_sts_dev_resource) &&
        q->mq_ops->commit_requests && queued)
        q->mq_ops->commit_requests(h);
    if (!list_empty(list)) {
        for (; nr_budgets; nr_budgets--)
            budget_put(q);
        {
            unsigned long flags;
            spin_lock_irqsave(&h->lock, flags);
            list_splice_tail_init(list, &h->dispatch);
            spin_unlock_irqrestore(&h->lock, flags);
        }
        const bool needs_restart = hctx_state_test(h, hq_sched_restart);
        if (prep == prep_no_budget)
            needs_resource = true;
        const bool no_tag = prep == prep_no_tag && (h->flags & tagset_queue_shared);
        if (!needs_restart || (no_tag && list_empty(&h->dispatch_wait.link)))
            blk_mq_run_hw_queue(h, true);
        else if (needs_resource)
            blk_mq_delay_run_hw_queue(h, 3);
        dispatch_busy_update(h, true);
        return false;
    }
    dispatch_busy_update(h, false);
    return (queued + errors) != 0;
}

// Completion.

namespace {

[[gnu::always_inline]] inline bool complete_remote(request *rq)
{
    WRITE_ONCE(rq->state, rq_complete);
    if ((rq->op_flags & op_hipri) || rq->queue->nr_hw_queues > 1)
        return false;
    irq_save_guard guard;
    list_add_tail(&rq->done_link, &blk_done_list);
    if (blk_done_list.next == &rq->done_link)
        softirq_raise_irqs_off(BLOCK_SOFTIRQ);
    return true;
}

} // namespace

bool blk_mq_complete_request_remote(request *rq) { return complete_remote(rq); }

void blk_mq_complete_request(request *rq)
{
    if (!complete_remote(rq))
        rq->queue->mq_ops->complete_request(rq);
}

namespace {

// The list is taken whole and walked detached, first to last: each
// request leaves it reinitialised before it ends (ends may queue more).
void blk_done_softirq(softirq_action *)
{
    list_head *node, *last;
    {
        irq_save_guard guard;
        if (list_empty(&blk_done_list))
            return;
        node = blk_done_list.next;
        last = blk_done_list.prev;
        INIT_LIST_HEAD(&blk_done_list);
    }
    for (;;) {
        list_head *next = node->next;
        const bool end = node == last;
        INIT_LIST_HEAD(node);
        request *rq = container_of(node, request, done_link);
        rq->queue->mq_ops->complete_request(rq);
        if (end)
            return;
        node = next;
    }
}

int blk_softirq_cpu_dead(unsigned)
{
    // One CPU: its list is the current one; only the softirq is raised.
    irq_save_guard guard;
    softirq_raise_irqs_off(BLOCK_SOFTIRQ);
    return 0;
}

bool hctx_has_requests(blk_mq_hw_queue *h)
{
    blk_mq_tag_table *tags = h->sched_tags ? h->sched_tags : h->tags;
    struct has_rq {
        blk_mq_hw_queue *h;
        bool found;
    } d = {h, false};
    if (!tags)
        return false;
    pool_tag_iter(
        tags,
        [](request *rq, void *data, bool) {
            auto *d = static_cast<has_rq *>(data);
            if (rq->hw_queue != d->h)
                return true;
            d->found = true;
            return false;
        },
        &d);
    return d.found;
}

int hctx_notify_online(unsigned cpu, hlist_node *node)
{
    blk_mq_hw_queue *h = container_of(node, blk_mq_hw_queue, cpuhp_online);
    if (cpu_in_set(h, cpu))
        hctx_state_clear(h, hq_inactive);
    return 0;
}

int hctx_notify_offline(unsigned cpu, hlist_node *node)
{
    blk_mq_hw_queue *h = container_of(node, blk_mq_hw_queue, cpuhp_online);
    if (!cpu_in_set(h, cpu) || cpu != 0)
        return 0;
    hctx_state_set(h, hq_inactive);
    if (percpu_ref_tryget(&h->queue->usage_counter)) {
        while (hctx_has_requests(h))
            msleep(5);
        percpu_ref_put(&h->queue->usage_counter);
    }
    return 0;
}

int hctx_notify_dead(unsigned cpu, hlist_node *node)
{
    blk_mq_hw_queue *h = container_of(node, blk_mq_hw_queue, cpuhp_dead);
    if (!cpu_in_set(h, cpu))
        return 0;
    blk_mq_sw_queue *ctx = &h->queue->sw_queues[cpu];
    LIST_HEAD(tmp);
    {
        unsigned long flags;
        spin_lock_irqsave(&ctx->lock, flags);
        if (!list_empty(&ctx->rq_lists[h->type])) {
            list_splice_init(&ctx->rq_lists[h->type], &tmp);
            ctx_map_clear(&h->ctx_map, ctx->index_hw[h->type]);
        }
        spin_unlock_irqrestore(&ctx->lock, flags);
    }
    if (list_empty(&tmp))
        return 0;
    {
        unsigned long flags;
        spin_lock_irqsave(&h->lock, flags);
        list_splice_tail_init(&tmp, &h->dispatch);
        spin_unlock_irqrestore(&h->lock, flags);
    }
    blk_mq_run_hw_queue(h, true);
    return 0;
}

} // namespace

// Freezing, quiescing and polling.

void blk_freeze_queue_start(request_queue *q)
{
    mutex_lock(&q->freeze_lock);
    if (++q->freeze_depth == 1) {
        percpu_ref_kill(&q->usage_counter);
        mutex_unlock(&q->freeze_lock);
        if (queue_is_mq(q))
            blk_mq_run_hw_queues(q, false);
    } else {
        mutex_unlock(&q->freeze_lock);
    }
}

void blk_mq_freeze_queue_wait(request_queue *q)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        prepare_to_wait(&q->freeze_wait, &w, TASK_UNINTERRUPTIBLE);
        if (percpu_ref_is_zero(&q->usage_counter))
            break;
        schedule();
    }
    finish_wait(&q->freeze_wait, &w);
}

long blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout)
{
    if (percpu_ref_is_zero(&q->usage_counter))
        return timeout ? (long)timeout : 1;
    if (!timeout)
        return 0;
    long left = (long)timeout;
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        prepare_to_wait(&q->freeze_wait, &w, TASK_UNINTERRUPTIBLE);
        if (percpu_ref_is_zero(&q->usage_counter)) {
            if (!left)
                left = 1;
            break;
        }
        if (!left)
            break;
        left = schedule_timeout(left);
    }
    finish_wait(&q->freeze_wait, &w);
    return left;
}

void freeze_queue(request_queue *q)
{
    blk_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void blk_mq_freeze_queue(request_queue *q) { freeze_queue(q); }

void blk_mq_unfreeze_queue(request_queue *q)
{
    mutex_lock(&q->freeze_lock);
    q->freeze_depth--;
    WARN_ON_ONCE(q->freeze_depth < 0);
    if (!q->freeze_depth) {
        percpu_ref_resurrect(&q->usage_counter);
        wake_up_all(&q->freeze_wait);
    }
    mutex_unlock(&q->freeze_lock);
}

void blk_mq_quiesce_queue_nowait(request_queue *q) { blk_queue_flag_set(qflag_quiesced, q); }

void blk_mq_quiesce_queue(request_queue *q)
{
    blk_mq_quiesce_queue_nowait(q);
    bool rcu = false;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        if (q->hw_queues[i]->flags & tagset_blocking)
            synchronize_srcu(hctx_srcu(q->hw_queues[i]));
        else
            rcu = true;
    }
    if (rcu)
        synchronize_rcu();
}

void blk_mq_unquiesce_queue(request_queue *q)
{
    blk_queue_flag_clear(qflag_quiesced, q);
    blk_mq_run_hw_queues(q, true);
}

void wake_waiters(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (blk_mq_hw_queue_mapped(q->hw_queues[i]))
            tag_wake_all(q->hw_queues[i]->tags, true);
}

namespace {

// Zero until the polling statistics exist; the first call installs them.
unsigned poll_nsecs(request_queue *q, request *rq)
{
    if (!blk_queue_flag_test(qflag_poll_stats, q)) {
        if (!blk_queue_flag_test_and_set(qflag_poll_stats, q)) {
            stat_callback_add(q, q->poll_stats_cb);
            return 0;
        }
    }
    int bucket = poll_bucket_of(rq);
    if (bucket < 0 || !q->poll_stat[bucket].nr_samples)
        return 0;
    return (unsigned)((q->poll_stat[bucket].mean + 1) / 2);
}

bool poll_hybrid(request_queue *q, blk_mq_hw_queue *h, blk_qc cookie)
{
    request *rq;
    if (blk_qc_is_sched(cookie)) {
        if (!h->sched_tags || blk_qc_tag(cookie) >= h->sched_tags->nr_tags)
            return false;
        rq = h->sched_tags->pool_rqs[blk_qc_tag(cookie)];
    } else {
        rq = blk_mq_tag_to_rq(h->tags, blk_qc_tag(cookie));
    }
    if (!rq || (rq->state_flags & rqf::poll_slept))
        return false;
    unsigned nsecs = q->poll_delay_ns > 0 ? (unsigned)q->poll_delay_ns : poll_nsecs(q, rq);
    if (!nsecs)
        return false;
    rq->state_flags |= rqf::poll_slept;
    hr_sleeper hs;
    unsigned mode = HRM_REL;
    ktime_t kt = (ktime_t)nsecs;
    hrtimer_init_sleeper(&hs, CLOCK_MONOTONIC, mode);
    hrtimer_set_expires(&hs.timer, kt);
    do {
        if (READ_ONCE(rq->state) == rq_complete)
            break;
        set_current_state(TASK_UNINTERRUPTIBLE);
        hrtimer_sleeper_start_expires(&hs, mode);
        if (hs.task)
            io_schedule();
        hrtimer_cancel(&hs.timer);
        mode = HRM_ABS;
    } while (hs.task && !signal_pending(get_current()));
    set_current_state(TASK_RUNNING);
    return true;
}

} // namespace

int blk_poll(request_queue *q, blk_qc cookie, bool spin)
{
    if (!blk_qc_valid(cookie) || !blk_queue_flag_test(qflag_poll, q))
        return 0;
    task_struct *t = get_current();
    if (t->plug)
        blk_plug_flush_list(t->plug, false);
    blk_mq_hw_queue *h = q->hw_queues[blk_qc_queue(cookie)];
    if (q->poll_delay_ns != -1 && poll_hybrid(q, h, cookie))
        return 1;
    h->poll_considered++;
    const unsigned state = t->state;
    do {
        h->poll_invoked++;
        int ret = q->mq_ops->poll_completions(h);
        if (ret > 0) {
            h->poll_success++;
            set_current_state(TASK_RUNNING);
            return ret;
        }
        if ((state & TASK_INTERRUPTIBLE) && signal_pending(t))
            set_current_state(TASK_RUNNING);
        if (t->state == TASK_RUNNING)
            return 1;
        if (ret < 0 || !spin)
            break;
    } while (!need_resched());
    set_current_state(TASK_RUNNING);
    return 0;
}

// The multi-queue start-up: completion lists, the BLOCK softirq and the
// hot-plug states.
static int __init blk_mq_start()
{
    INIT_LIST_HEAD(&blk_done_list);
    softirq_register_action(BLOCK_SOFTIRQ, blk_done_softirq);
    (void)cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
    (void)cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, hctx_notify_dead);
    (void)cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online", hctx_notify_online,
                                  hctx_notify_offline);
    return 0;
}
subsys_startup_call(blk_mq_start);
