// The QoS hook chain: each hook walks the queue's policies in chain order
// and calls the slot of every policy that has one.
#include <morvu/blk-mq.h>
#include "blk.h"

namespace {

template <typename Slot, typename... Args> void walk(request_queue *q, Slot slot, Args... args)
{
    for (qos_policy *p = q->qos_chain; p; p = p->next)
        if (p->ops->*slot)
            (p->ops->*slot)(p, args...);
}

} // namespace

void rq_qos_throttle(request_queue *q, bio *b) { walk(q, &qos_ops::qos_throttle, b); }
void rq_qos_track(request_queue *q, request *rq, bio *b) { walk(q, &qos_ops::qos_track, rq, b); }
void rq_qos_merge(request_queue *q, request *rq, bio *b) { walk(q, &qos_ops::qos_merge, rq, b); }
void rq_qos_issue(request_queue *q, request *rq) { walk(q, &qos_ops::qos_issue, rq); }
void rq_qos_requeue(request_queue *q, request *rq) { walk(q, &qos_ops::qos_requeue, rq); }
void rq_qos_done(request_queue *q, request *rq) { walk(q, &qos_ops::qos_done, rq); }
void rq_qos_done_bio(request_queue *q, bio *b) { walk(q, &qos_ops::qos_done_bio, b); }
void rq_qos_cleanup(request_queue *q, bio *b) { walk(q, &qos_ops::qos_cleanup, b); }
void rq_qos_queue_depth_changed(request_queue *q) { walk(q, &qos_ops::qos_depth_changed); }

// Policies add themselves at the head of the chain.
void qos_policy_add(request_queue *q, qos_policy *p)
{
    p->queue = q;
    p->next = q->qos_chain;
    q->qos_chain = p;
}

void qos_exit_all(request_queue *q)
{
    while (qos_policy *p = q->qos_chain) {
        q->qos_chain = p->next;
        if (p->ops->qos_exit)
            p->ops->qos_exit(p);
    }
}
