// Request timeouts: one timer per queue no earlier than the earliest
// deadline, a scan on "kblockd" that hands expired requests to the
// driver, and aborting a request by expiring it now.
#include <morvu/blk-mq.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include "blk.h"

// Starting a request arms its deadline and the queue's timer; the scan then visits the busy
// requests, and the earliest deadline still ahead sets the timer again. An abort takes the same
// scan, so it too ends in the driver's on_timeout, where there is one.
constinit u32 timeout_round_mask;

namespace {

void rq_timed_out(request *rq, bool reserved)
{
    // Set before the callback, so later scans skip the request until request_deadline_arm clears
    // the flag; after blk_eh_done it stays set.
    rq->state_flags |= rqf::timed_out;
    const blk_mq_ops *ops = rq->queue->mq_ops;
    if (ops->on_timeout) {
        int ret = ops->on_timeout(rq, reserved);
        if (ret == blk_eh_done)
            return;
        WARN_ON_ONCE(ret != blk_eh_reset_timer);
    }
    request_deadline_arm(rq);
}

bool check_expired(blk_mq_hw_queue *, request *rq, void *data, bool reserved)
{
    u32 *next = static_cast<u32 *>(data);
    if (READ_ONCE(rq->state) != rq_in_flight || (rq->state_flags & rqf::timed_out))
        return true;
    const u32 deadline = READ_ONCE(rq->deadline);
    if (time_after_eq(jiffies, deadline))
        rq_timed_out(rq, reserved);
    else if (!*next || time_after(*next, deadline))
        *next = deadline;
    return true;
}

} // namespace

void blk_mq_timeout_work(work_item *work)
{
    request_queue *q = container_of(work, request_queue, timeout_work);
    if (!percpu_ref_tryget(&q->usage_counter))
        return;
    u32 next = 0;
    queue_busy_tag_iter(q, check_expired, &next);
    // Zero means the scan met no deadline still ahead, so the mapped hardware queues' tags are
    // marked idle.
    if (next) {
        mod_timer(&q->timeout_timer, next);
    } else {
        for (unsigned i = 0; i < q->nr_hw_queues; i++)
            if (blk_mq_hw_queue_mapped(q->hw_queues[i]))
                tag_mark_idle(q->hw_queues[i]);
    }
    queue_usage_exit(q);
}

void blk_abort_request(request *rq)
{
    WRITE_ONCE(rq->deadline, jiffies);
    kblockd_schedule_work(&rq->queue->timeout_work);
}

static int __init request_timeout_mask_init()
{
    unsigned v = 1;
    // With HZ at 250, v stops at 256 and the mask is 255, so request_deadline_arm adds 256 ticks.
    while (v < HZ)
        v <<= 1;
    timeout_round_mask = v - 1;
    return 0;
}
late_startup_call(request_timeout_mask_init);
