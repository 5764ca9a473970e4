// The glue between hardware queues and an I/O scheduler, or the software
// queues when none is attached: where inserted requests go, how a run
// pulls them, bio merging against waiting requests and the scheduler's
// own tag tables.
#include <morvu/blk-mq.h>
#include <morvu/jiffies.h>
#include <morvu/list_sort.h>
#include <morvu/sched.h>
#include "blk.h"

namespace {

bool budget_get(request_queue *q) { return !q->mq_ops->take_budget || q->mq_ops->take_budget(q); }

void budget_put(request_queue *q)
{
    if (q->mq_ops->return_budget)
        q->mq_ops->return_budget(q);
}

int hctx_cmp(void *, const list_head *a, const list_head *b)
{
    const request *ra = container_of(a, request, queue_link);
    const request *rb = container_of(b, request, queue_link);
    return ra->hw_queue > rb->hw_queue;
}

// One pass of dispatch from the scheduler: 1 when something was handed
// over, -EAGAIN when the dispatch list filled meanwhile.
int sched_dispatch_pass(blk_mq_hw_queue *h)
{
    request_queue *q = h->queue;
    iosched_queue *e = q->elevator;
    const unsigned max_dispatch = h->dispatch_busy ? 1 : q->nr_requests;
    LIST_HEAD(rq_list);
    unsigned count = 0;
    bool multi = false, busy = false, kick = false;
    do {
        if (e->kind->ops.has_work && !e->kind->ops.has_work(h))
            break;
        if (!list_empty(&h->dispatch)) {
            busy = true;
            break;
        }
        if (!budget_get(q))
            break;
        request *rq = e->kind->ops.dispatch_request(h);
        if (!rq) {
            budget_put(q);
            kick = true;
            break;
        }
        list_add_tail(&rq->queue_link, &rq_list);
        count++;
        if (rq->hw_queue != h)
            multi = true;
    } while (count < max_dispatch);

    if (!count) {
        if (kick)
            blk_mq_delay_run_hw_queues(q, 3);
    } else if (multi) {
        list_sort(nullptr, &rq_list, hctx_cmp);
        while (!list_empty(&rq_list)) {
            request *head = list_first_entry(&rq_list, request, queue_link);
            blk_mq_hw_queue *hh = head->hw_queue;
            LIST_HEAD(hw_list);
            unsigned n = 0;
            list_head *pos = &rq_list;
            while (pos->next != &rq_list && container_of(pos->next, request, queue_link)->hw_queue == hh) {
                pos = pos->next;
                n++;
            }
            list_cut_position(&hw_list, &rq_list, pos);
            dispatch_list(hh, &hw_list, n);
        }
    } else {
        dispatch_list(h, &rq_list, count);
    }
    if (busy)
        return -EAGAIN;
    return count ? 1 : 0;
}

int dispatch_from_sched(blk_mq_hw_queue *h)
{
    const unsigned long end = jiffies + 100;
    int ret;
    do {
        ret = sched_dispatch_pass(h);
        if (ret != 1)
            break;
        if (need_resched() || time_after(jiffies, end)) {
            blk_mq_run_hw_queue(h, true);
            break;
        }
    } while (true);
    return ret;
}

blk_mq_sw_queue *next_ctx(blk_mq_hw_queue *h, blk_mq_sw_queue *ctx)
{
    unsigned idx = ctx->index_hw[h->type];
    if (++idx == h->nr_ctx)
        idx = 0;
    return h->ctxs[idx];
}

int dispatch_one_by_one(blk_mq_hw_queue *h)
{
    request_queue *q = h->queue;
    LIST_HEAD(rq_list);
    blk_mq_sw_queue *ctx = READ_ONCE(h->dispatch_from);
    int ret = 0;
    request *rq;
    do {
        if (!list_empty(&h->dispatch)) {
            ret = -EAGAIN;
            break;
        }
        if (!sbitmap_any_bit_set(&h->ctx_map))
            break;
        if (!budget_get(q))
            break;
        rq = dequeue_from_sw_queue(h, ctx);
        if (!rq) {
            budget_put(q);
            blk_mq_delay_run_hw_queues(q, 3);
            break;
        }
        list_add(&rq->queue_link, &rq_list);
        ctx = next_ctx(h, rq->sw_queue);
    } while (dispatch_list(rq->hw_queue, &rq_list, 1));
    WRITE_ONCE(h->dispatch_from, ctx);
    return ret;
}

int sched_dispatch_core(blk_mq_hw_queue *h)
{
    request_queue *q = h->queue;
    iosched_queue *e = q->elevator;
    const bool has_sched = e && e->kind->ops.dispatch_request;
    LIST_HEAD(rq_list);
    if (!list_empty(&h->dispatch)) {
        unsigned long flags;
        spin_lock_irqsave(&h->lock, flags);
        list_splice_init(&h->dispatch, &rq_list);
        spin_unlock_irqrestore(&h->lock, flags);
    }
    if (!list_empty(&rq_list)) {
        blk_mq_sched_mark_restart_hctx(h);
        if (!dispatch_list(h, &rq_list, 0))
            return 0;
        return has_sched ? dispatch_from_sched(h) : dispatch_one_by_one(h);
    }
    if (has_sched)
        return dispatch_from_sched(h);
    if (h->dispatch_busy)
        return dispatch_one_by_one(h);
    blk_mq_flush_busy_ctxs(h, &rq_list);
    dispatch_list(h, &rq_list, 0);
    return 0;
}

} // namespace

void blk_mq_sched_request_inserted(request *) {}

void blk_mq_sched_mark_restart_hctx(blk_mq_hw_queue *h) { hctx_state_set(h, hq_sched_restart); }

void sched_dispatch(blk_mq_hw_queue *h)
{
    request_queue *q = h->queue;
    if (blk_mq_hctx_stopped(h) || blk_queue_quiesced(q))
        return;
    h->run++;
    if (sched_dispatch_core(h) == -EAGAIN && sched_dispatch_core(h) == -EAGAIN)
        blk_mq_run_hw_queue(h, true);
}

bool sw_queue_bio_merge(request_queue *q, blk_mq_sw_queue *ctx, unsigned type, bio *b, unsigned nr_segs)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    bool ret = blk_bio_list_merge(q, &ctx->rq_lists[type], b, nr_segs);
    if (ret)
        ctx->rq_merged++;
    spin_unlock_irqrestore(&ctx->lock, flags);
    return ret;
}

bool blk_mq_sched_try_insert_merge(request_queue *q, request *rq)
{
    return rq_mergeable(rq) && elevator_insert_merge(q, rq);
}

void sched_insert(request *rq, bool at_head, bool run, bool async)
{
    request_queue *q = rq->queue;
    iosched_queue *e = q->elevator;
    blk_mq_hw_queue *h = rq->hw_queue;
    WARN_ON(e && rq->tag != -1);
    if (rq->state_flags & rqf::in_flush_seq) {
        insert_dispatch(rq, true, false);
    } else if (blk_rq_is_passthrough(rq)) {
        insert_dispatch(rq, at_head, false);
    } else if (e && e->kind->ops.insert_requests) {
        rq->state_flags |= rqf::sorted;
        LIST_HEAD(list);
        list_add(&rq->queue_link, &list);
        e->kind->ops.insert_requests(h, &list, at_head);
    } else {
        if (e)
            rq->state_flags |= rqf::sorted;
        blk_mq_sw_queue *ctx = rq->sw_queue;
        unsigned long flags;
        spin_lock_irqsave(&ctx->lock, flags);
        insert_sw_queue(h, rq, at_head);
        spin_unlock_irqrestore(&ctx->lock, flags);
    }
    if (run)
        blk_mq_run_hw_queue(h, async);
}

void sched_insert_list(blk_mq_hw_queue *h, blk_mq_sw_queue *ctx, list_head *list, bool async)
{
    request_queue *q = h->queue;
    percpu_ref_get(&q->usage_counter);
    iosched_queue *e = q->elevator;
    if (e && e->kind->ops.insert_requests) {
        e->kind->ops.insert_requests(h, list, false);
    } else {
        if (!h->dispatch_busy && !async) {
            try_issue_list_directly(h, list);
            if (list_empty(list))
                goto out;
        }
        insert_sw_queue_list(h, ctx, list);
    }
    blk_mq_run_hw_queue(h, async);
out:
    percpu_ref_put(&q->usage_counter);
}

// I/O contexts come with the I/O-context code: until then no task has one.
void sched_assign_ioc(request *rq)
{
    if (!get_current()->ioc)
        return;
    rq->elv.icq = nullptr;
}

u32 sched_depth_for(u32 queue_depth) { return 2 * min(queue_depth, 128u); }

void sched_free_requests(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (q->hw_queues[i]->sched_tags)
            tag_set_pool_free(set, q->hw_queues[i]->sched_tags, i);
}

namespace {

void sched_tables_free(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        if (h->sched_tags) {
            tag_set_table_free(set, h->sched_tags, i, set->flags & ~tagset_hctx_shared);
            h->sched_tags = nullptr;
        }
    }
}

} // namespace

int sched_init(request_queue *q, iosched_kind *kind)
{
    blk_mq_tag_set *set = q->tag_set;
    if (!kind) {
        q->elevator = nullptr;
        q->nr_requests = set->queue_depth;
        return 0;
    }
    q->nr_requests = sched_depth_for(set->queue_depth);
    int ret = -ENOMEM;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        h->sched_tags = tag_set_table_build(set, i, q->nr_requests, set->reserved_tags, set->flags & ~tagset_hctx_shared);
        if (!h->sched_tags)
            goto err_free_tags;
    }
    ret = kind->ops.init_sched(q, kind);
    if (ret)
        goto err_free_tags;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        if (!kind->ops.init_hctx)
            break;
        ret = kind->ops.init_hctx(q->hw_queues[i], i);
        if (ret) {
            iosched_queue *eq = q->elevator;
            sched_free_requests(q);
            sched_exit(q, eq);
            // The caller still owns the module reference.
            eq->kind = nullptr;
            kobject_put(&eq->kobj);
            return ret;
        }
    }
    return 0;
err_free_tags:
    sched_tables_free(q);
    q->elevator = nullptr;
    return ret;
}

void sched_exit(request_queue *q, iosched_queue *eq)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_queue *h = q->hw_queues[i];
        if (h->sched_data) {
            if (eq->kind->ops.exit_hctx)
                eq->kind->ops.exit_hctx(h, i);
            h->sched_data = nullptr;
        }
    }
    if (eq->kind->ops.exit_sched)
        eq->kind->ops.exit_sched(eq);
    sched_tables_free(q);
    q->elevator = nullptr;
}
