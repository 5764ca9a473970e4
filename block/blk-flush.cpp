// Flush and FUA sequencing: a request that needs the device cache flushed
// before or after its data runs through pre-flush, data and post-flush
// steps, and waiting requests share one flush command per hardware queue.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/jiffies.h>
#include <morvu/slab.h>
#include <morvu/timekeeping.h>
#include "blk.h"

namespace {

void flush_end_io(request *flush_rq, blk_status_code error);
void flush_data_end_io(request *rq, blk_status_code error);

u32 cur_seq(const request *rq) { return 1u << __builtin_ctz(~rq->flush.flush_seq); }

void restore_request(request *rq)
{
    rq->bio = rq->biotail;
    rq->state_flags &= ~rqf::in_flush_seq;
    rq->end_io = rq->flush.saved_end_io;
}

void flush_kick(flush_sequencer *fs, u32 flags);

// Moves the request on by the steps just done; the sequencer lock is held.
void complete_seq(request *rq, flush_sequencer *fs, u32 seq, blk_status_code error)
{
    list_head *pending = &fs->flush_lists[fs->pending_idx];
    BUG_ON(rq->flush.flush_seq & seq);
    rq->flush.flush_seq |= seq;
    const u32 cmd_flags = rq->op_flags;
    seq = error ? fseq_done : cur_seq(rq);
    switch (seq) {
    case fseq_preflush:
    case fseq_postflush:
        if (list_empty(pending))
            fs->pending_since = jiffies;
        list_move_tail(&rq->flush.flush_link, pending);
        break;
    case fseq_data:
        list_move_tail(&rq->flush.flush_link, &fs->data_in_flight);
        requeue_add(rq, true, true);
        break;
    case fseq_done:
        BUG_ON(!list_empty(&rq->queue_link));
        list_del_init(&rq->flush.flush_link);
        restore_request(rq);
        blk_mq_end_request(rq, error);
        break;
    default:
        BUG();
    }
    flush_kick(fs, cmd_flags);
}

void flush_kick(flush_sequencer *fs, u32 flags)
{
    list_head *pending = &fs->flush_lists[fs->pending_idx];
    if (fs->pending_idx != fs->running_idx || list_empty(pending))
        return;
    if (!list_empty(&fs->data_in_flight) && time_before(jiffies, fs->pending_since + flush_pending_timeout))
        return;
    request *first = list_first_entry(pending, request, flush.flush_link);
    request *flush_rq = fs->flush_rq;
    request_queue *q = first->queue;
    fs->pending_idx ^= 1;
    blk_rq_init(q, flush_rq);
    flush_rq->sw_queue = first->sw_queue;
    flush_rq->hw_queue = first->hw_queue;
    if (!q->elevator) {
        // It borrows the tag of the request it serves, already counted.
        flush_rq->tag = first->tag;
        if (first->state_flags & rqf::inflight_counted)
            flush_rq->state_flags |= rqf::inflight_counted;
    } else {
        flush_rq->sched_tag = first->sched_tag;
    }
    flush_rq->op_flags = req_op_flush | op_preflush | (flags & (op_driver_private | op_failfast_mask));
    flush_rq->state_flags |= rqf::in_flush_seq;
    flush_rq->disk = first->disk;
    flush_rq->end_io = flush_end_io;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    refcount_set(&flush_rq->ref, 1);
    requeue_add(flush_rq, false, true);
}

void flush_end_io(request *flush_rq, blk_status_code error)
{
    request_queue *q = flush_rq->queue;
    flush_sequencer *fs = flush_rq->hw_queue->flush;
    unsigned long flags;
    spin_lock_irqsave(&fs->lock, flags);
    if (!refcount_dec_and_test(&flush_rq->ref)) {
        fs->rq_status = error;
        spin_unlock_irqrestore(&fs->lock, flags);
        return;
    }
    if (flush_rq->disk)
        part_stat_flush(&flush_rq->disk->whole_part, ktime_get_ns() - flush_rq->start_time_ns);
    WRITE_ONCE(flush_rq->state, rq_idle);
    if (fs->rq_status != blk_sts_ok) {
        error = fs->rq_status;
        fs->rq_status = blk_sts_ok;
    }
    if (!q->elevator) {
        flush_rq->tag = -1;
    } else {
        driver_tag_put(flush_rq);
        flush_rq->sched_tag = -1;
    }
    flush_rq->state_flags &= ~rqf::inflight_counted;
    list_head *running = &fs->flush_lists[fs->running_idx];
    BUG_ON(fs->pending_idx == fs->running_idx);
    fs->running_idx ^= 1;
    request *rq, *n;
    list_for_each_entry_safe(rq, n, running, flush.flush_link) {
        u32 seq = cur_seq(rq);
        BUG_ON(seq != fseq_preflush && seq != fseq_postflush);
        complete_seq(rq, fs, seq, error);
    }
    spin_unlock_irqrestore(&fs->lock, flags);
}

void flush_data_end_io(request *rq, blk_status_code error)
{
    request_queue *q = rq->queue;
    blk_mq_hw_queue *h = rq->hw_queue;
    flush_sequencer *fs = h->flush;
    if (q->elevator) {
        WARN_ON(rq->tag < 0);
        driver_tag_put(rq);
    }
    unsigned long flags;
    spin_lock_irqsave(&fs->lock, flags);
    complete_seq(rq, fs, fseq_data, error);
    spin_unlock_irqrestore(&fs->lock, flags);
    sched_restart(h);
}

} // namespace

bool is_flush_rq(const request *rq) { return rq->end_io == flush_end_io; }

u32 flush_policy(unsigned long qflags, const request *rq)
{
    u32 policy = 0;
    if (blk_rq_sectors(rq))
        policy |= fseq_data;
    if (qflags & (1ul << qflag_write_cache)) {
        if (rq->op_flags & op_preflush)
            policy |= fseq_preflush;
        if (!(qflags & (1ul << qflag_fua)) && (rq->op_flags & op_fua))
            policy |= fseq_postflush;
    }
    return policy;
}

void blk_insert_flush(request *rq)
{
    request_queue *q = rq->queue;
    const unsigned long qflags = READ_ONCE(q->queue_flags);
    const u32 policy = flush_policy(qflags, rq);
    flush_sequencer *fs = rq->hw_queue->flush;
    rq->op_flags &= ~op_preflush;
    if (!(qflags & (1ul << qflag_fua)))
        rq->op_flags &= ~op_fua;
    rq->op_flags |= op_sync;
    if (!policy) {
        blk_mq_end_request(rq, blk_sts_ok);
        return;
    }
    BUG_ON(rq->bio != rq->biotail);
    if (policy == fseq_data) {
        insert_dispatch(rq, false, false);
        return;
    }
    rq->flush.flush_seq = 0;
    INIT_LIST_HEAD(&rq->flush.flush_link);
    rq->state_flags |= rqf::in_flush_seq;
    rq->flush.saved_end_io = rq->end_io;
    rq->end_io = flush_data_end_io;
    unsigned long flags;
    spin_lock_irqsave(&fs->lock, flags);
    complete_seq(rq, fs, (fseq_preflush | fseq_data | fseq_postflush) & ~policy, blk_sts_ok);
    spin_unlock_irqrestore(&fs->lock, flags);
}

flush_sequencer *flush_sequencer_alloc(int, unsigned cmd_size, gfp_t gfp)
{
    auto *fs = static_cast<flush_sequencer *>(kzalloc(sizeof(flush_sequencer), gfp));
    if (!fs)
        return nullptr;
    fs->flush_rq = static_cast<request *>(kzalloc(rq_pool_element_size(cmd_size), gfp));
    if (!fs->flush_rq) {
        kfree(fs);
        return nullptr;
    }
    spin_lock_init(&fs->lock);
    INIT_LIST_HEAD(&fs->flush_lists[0]);
    INIT_LIST_HEAD(&fs->flush_lists[1]);
    INIT_LIST_HEAD(&fs->data_in_flight);
    return fs;
}

void flush_sequencer_free(flush_sequencer *fs)
{
    if (!fs)
        return;
    kfree(fs->flush_rq);
    kfree(fs);
}

int blkdev_issue_flush(block_device *bdev, gfp_t gfp)
{
    bio *b = bio_alloc(gfp, 0);
    bio_set_device(b, bdev);
    b->opf = req_op_write | op_preflush;
    int ret = submit_bio_wait(b);
    bio_put(b);
    return ret;
}
