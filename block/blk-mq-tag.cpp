// Tags: tag tables over scalable bitmaps, the fairness rule of shared tag
// sets, taking and giving back driver and scheduler tags, and the
// iterators over busy tags.
#include <morvu/blk-mq.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/timer.h>
#include "blk.h"

blk_mq_tag_table *tag_table_create(u32 depth, u32 reserved, int node, u32 flags)
{
    if (depth == 0xffffffffu) {
        printk(KERN_ERR "blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto *t = static_cast<blk_mq_tag_table *>(kzalloc(sizeof(blk_mq_tag_table), GFP_KERNEL));
    if (!t)
        return nullptr;
    t->nr_tags = depth;
    t->nr_reserved_tags = reserved;
    spin_lock_init(&t->lock);
    INIT_LIST_HEAD(&t->pool_pages);
    if (flags & tagset_hctx_shared)
        return t;
    const bool rr = flags & tagset_alloc_round_robin;
    if (sbitmap_queue_init_node(&t->own_tag_bitmap, depth - reserved, -1, rr, GFP_KERNEL, node))
        goto fail;
    if (sbitmap_queue_init_node(&t->own_reserved_bitmap, reserved, -1, rr, GFP_KERNEL, node)) {
        sbitmap_queue_free(&t->own_tag_bitmap);
        goto fail;
    }
    t->tag_bitmap = &t->own_tag_bitmap;
    t->reserved_bitmap = &t->own_reserved_bitmap;
    return t;
fail:
    kfree(t);
    return nullptr;
}

void tag_table_free(blk_mq_tag_table *tags, u32 flags)
{
    if (!(flags & tagset_hctx_shared)) {
        sbitmap_queue_free(&tags->own_tag_bitmap);
        sbitmap_queue_free(&tags->own_reserved_bitmap);
    }
    kfree(tags);
}

int tag_set_shared_init(blk_mq_tag_set *set)
{
    const bool rr = set->flags & tagset_alloc_round_robin;
    if (sbitmap_queue_init_node(&set->shared_tags, set->queue_depth - set->reserved_tags, -1, rr, GFP_KERNEL,
                                set->numa_node))
        return -ENOMEM;
    if (sbitmap_queue_init_node(&set->shared_reserved, set->reserved_tags, -1, rr, GFP_KERNEL, set->numa_node)) {
        sbitmap_queue_free(&set->shared_tags);
        return -ENOMEM;
    }
    for (u32 i = 0; i < set->nr_hw_queues; i++) {
        if (!set->tags[i])
            continue;
        set->tags[i]->tag_bitmap = &set->shared_tags;
        set->tags[i]->reserved_bitmap = &set->shared_reserved;
    }
    return 0;
}

void tag_set_shared_free(blk_mq_tag_set *set)
{
    sbitmap_queue_free(&set->shared_tags);
    sbitmap_queue_free(&set->shared_reserved);
}

void tag_set_shared_resize(blk_mq_tag_set *set, u32 depth)
{
    sbitmap_queue_resize(&set->shared_tags, depth - set->reserved_tags);
}

bool tag_may_queue(blk_mq_hw_queue *h, sbitmap_queue *bt)
{
    if (!(h->flags & tagset_queue_shared) || bt->sb.depth == 1)
        return true;
    unsigned users;
    if (h->flags & tagset_hctx_shared) {
        if (!blk_queue_flag_test(qflag_hctx_active, h->queue))
            return true;
        users = (unsigned)atomic_read(&h->queue->tag_set->active_queues_shared);
    } else {
        if (!hctx_state_test(h, hq_tag_active))
            return true;
        users = (unsigned)atomic_read(&h->tags->active_queues);
    }
    if (!users)
        return true;
    unsigned depth = max((bt->sb.depth + users - 1) / users, 4u);
    return (unsigned)atomic_read(hctx_active_count(h)) < depth;
}

void tag_mark_shared_busy(blk_mq_hw_queue *h)
{
    if (h->flags & tagset_hctx_shared) {
        if (!blk_queue_flag_test_and_set(qflag_hctx_active, h->queue))
            atomic_inc(&h->queue->tag_set->active_queues_shared);
    } else if (!hctx_state_test_and_set(h, hq_tag_active)) {
        atomic_inc(&h->tags->active_queues);
    }
}

void tag_mark_idle(blk_mq_hw_queue *h)
{
    if (!(h->flags & tagset_queue_shared))
        return;
    blk_mq_tag_table *tags = h->tags;
    if (h->flags & tagset_hctx_shared) {
        request_queue *q = h->queue;
        if (!(__atomic_fetch_and(&q->queue_flags, ~(1ul << qflag_hctx_active), __ATOMIC_SEQ_CST) &
              (1ul << qflag_hctx_active)))
            return;
        atomic_dec(&q->tag_set->active_queues_shared);
    } else {
        if (!hctx_state_test_and_clear(h, hq_tag_active))
            return;
        atomic_dec(&tags->active_queues);
    }
    tag_wake_all(tags, false);
}

void tag_wake_all(blk_mq_tag_table *tags, bool include_reserved)
{
    sbitmap_queue_wake_all(tags->tag_bitmap);
    if (include_reserved)
        sbitmap_queue_wake_all(tags->reserved_bitmap);
}

namespace {

sbq_wait_slot *next_wait_slot(sbitmap_queue *bt, blk_mq_hw_queue *h)
{
    int idx = atomic_read(&h->wait_index);
    atomic_set(&h->wait_index, (idx + 1) & (SBQ_WAIT_QUEUES - 1));
    return &bt->ws[idx];
}

} // namespace

int tag_get_wait(alloc_request_args *a, sbitmap_queue *bt)
{
    int tag;
    sbq_waiter wait;
    sbq_waiter_init(&wait);
    sbq_wait_slot *ws = next_wait_slot(bt, a->hw_queue);
    for (;;) {
        blk_mq_run_hw_queue(a->hw_queue, false);
        tag = try_get_tag(a, bt);
        if (tag != -1)
            break;
        sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
        tag = try_get_tag(a, bt);
        if (tag != -1)
            break;
        sbitmap_queue *prev = bt;
        io_schedule();
        sbitmap_finish_wait(bt, ws, &wait);
        a->sw_queue = blk_mq_current_ctx(a->queue);
        a->hw_queue = blk_mq_map_queue(a->queue, a->op_flags, a->sw_queue);
        blk_mq_tag_table *tags = args_tags(a);
        bt = (a->alloc_flags & alloc_reserved) ? tags->reserved_bitmap : tags->tag_bitmap;
        if (bt != prev)
            sbitmap_queue_wake_up(prev);
        ws = next_wait_slot(bt, a->hw_queue);
    }
    sbitmap_finish_wait(bt, ws, &wait);
    return tag;
}

bool driver_tag_assign(request *rq)
{
    blk_mq_hw_queue *h = rq->hw_queue;
    blk_mq_tag_table *tags = h->tags;
    if (rq->tag == -1) {
        tag_mark_busy(h);
        int tag;
        if (rq->sched_tag >= 0 && h->sched_tags && (u32)rq->sched_tag < h->sched_tags->nr_reserved_tags) {
            tag = __sbitmap_queue_get(tags->reserved_bitmap);
        } else {
            if (!tag_may_queue(h, tags->tag_bitmap))
                return false;
            tag = __sbitmap_queue_get(tags->tag_bitmap);
            if (tag >= 0)
                tag += (int)tags->nr_reserved_tags;
        }
        if (tag < 0)
            return false;
        rq->tag = tag;
    }
    if ((h->flags & tagset_queue_shared) && !(rq->state_flags & rqf::inflight_counted)) {
        rq->state_flags |= rqf::inflight_counted;
        atomic_inc(hctx_active_count(h));
    }
    tags->rq_by_tag[rq->tag] = rq;
    return true;
}

void __driver_tag_put(blk_mq_hw_queue *h, request *rq)
{
    tag_put(h->tags, rq->sw_queue, (unsigned)rq->tag);
    rq->tag = -1;
    if (rq->state_flags & rqf::inflight_counted) {
        rq->state_flags &= ~rqf::inflight_counted;
        atomic_dec(hctx_active_count(h));
    }
}

void driver_tag_put(request *rq)
{
    if (rq->tag != -1 && rq->sched_tag != -1)
        __driver_tag_put(rq->hw_queue, rq);
}

int tag_depth_update(blk_mq_hw_queue *h, blk_mq_tag_table **slot, u32 depth, bool can_grow)
{
    blk_mq_tag_table *tags = *slot;
    if (depth <= tags->nr_reserved_tags)
        return -EINVAL;
    if (depth > tags->nr_tags) {
        if (!can_grow || depth > 2048)
            return -EINVAL;
        blk_mq_tag_set *set = h->queue->tag_set;
        const u32 flags = set->flags & ~tagset_hctx_shared;
        blk_mq_tag_table *n = tag_set_table_build(set, h->queue_num, depth, tags->nr_reserved_tags, flags);
        if (!n)
            return -ENOMEM;
        tag_set_table_free(set, tags, h->queue_num, flags);
        *slot = n;
    } else {
        sbitmap_queue_resize(tags->tag_bitmap, depth - tags->nr_reserved_tags);
    }
    return 0;
}

request *blk_mq_tag_to_rq(blk_mq_tag_table *tags, unsigned tag)
{
    return tag < tags->nr_tags ? tags->rq_by_tag[tag] : nullptr;
}

u32 blk_mq_unique_tag(const request *rq) { return (rq->hw_queue->queue_num << 16) | ((u32)rq->tag & 0xffff); }

request *tag_find_and_get(blk_mq_tag_table *tags, unsigned tag)
{
    unsigned long flags;
    spin_lock_irqsave(&tags->lock, flags);
    request *rq = tags->rq_by_tag[tag];
    if (rq && (rq->tag != (int)tag || !refcount_inc_not_zero(&rq->ref)))
        rq = nullptr;
    spin_unlock_irqrestore(&tags->lock, flags);
    return rq;
}

namespace {

constexpr unsigned iter_reserved = 1;
constexpr unsigned iter_started = 2;
constexpr unsigned iter_pool = 4;

// Visits the set bits of one bitmap; the callback sees each request with a
// reference unless the pool is read directly. False from it ends the walk.
template <typename Fn> void bitmap_walk(blk_mq_tag_table *tags, sbitmap_queue *bt, unsigned flags, Fn fn)
{
    const bool reserved = flags & iter_reserved;
    const sbitmap &sb = bt->sb;
    for (unsigned i = 0; i < sb.map_nr; i++) {
        u32 word = __atomic_load_n(&sb.map[i].word, __ATOMIC_RELAXED) &
                   ~__atomic_load_n(&sb.map[i].cleared, __ATOMIC_RELAXED);
        for (unsigned bit = 0; bit < sb.map[i].depth; bit++) {
            if (!(word & (1u << bit)))
                continue;
            unsigned tag = (i << sb.shift) + bit;
            if (!reserved)
                tag += tags->nr_reserved_tags;
            request *rq = (flags & iter_pool) ? tags->pool_rqs[tag] : tag_find_and_get(tags, tag);
            if (!rq)
                continue;
            bool go_on = true;
            if (!((flags & iter_started) && rq->state == rq_idle))
                go_on = fn(rq, reserved);
            if (!(flags & iter_pool))
                put_rq_ref(rq);
            if (!go_on)
                return;
        }
    }
}

template <typename Fn> void table_walk(blk_mq_tag_table *tags, unsigned flags, Fn fn)
{
    if (!tags->rq_by_tag)
        return;
    if (tags->nr_reserved_tags)
        bitmap_walk(tags, tags->reserved_bitmap, flags | iter_reserved, fn);
    bitmap_walk(tags, tags->tag_bitmap, flags & ~iter_reserved, fn);
}

} // namespace

void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn fn, void *data)
{
    for (u32 i = 0; i < set->nr_hw_queues; i++) {
        if (set->tags && set->tags[i])
            table_walk(set->tags[i], iter_started, [&](request *rq, bool reserved) { return fn(rq, data, reserved); });
    }
}

void blk_mq_tagset_wait_completed_request(blk_mq_tag_set *set)
{
    for (;;) {
        unsigned count = 0;
        blk_mq_tagset_busy_iter(
            set,
            [](request *rq, void *data, bool) {
                if (rq->state == rq_complete)
                    (*static_cast<unsigned *>(data))++;
                return true;
            },
            &count);
        if (!count)
            return;
        msleep(5);
    }
}

void queue_busy_tag_iter(request_queue *q, busy_hctx_iter_fn fn, void *data)
{
    if (!percpu_ref_tryget(&q->usage_counter))
        return;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        if (!blk_mq_hw_queue_mapped(h))
            continue;
        table_walk(h->tags, 0, [&](request *rq, bool reserved) {
            if (rq->queue != q || rq->hw_queue != h)
                return true;
            return fn(h, rq, data, reserved);
        });
    }
    queue_usage_exit(q);
}

void pool_tag_iter(blk_mq_tag_table *tags, pool_tag_iter_fn fn, void *data)
{
    table_walk(tags, iter_pool, [&](request *rq, bool reserved) { return fn(rq, data, reserved); });
}
