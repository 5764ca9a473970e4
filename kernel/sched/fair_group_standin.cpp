// Stand-in for task groups and fair bandwidth until they are built: only
// the root group exists, it has no entity of its own and no quota, so
// group weights never change and no queue is ever throttled.
#include "sched.h"

void fair_group_entry_init(task_group *tg, fair_queue *fq, fair_entity *se, int cpu, fair_entity *parent)
{
    fq->tg = tg;
    fq->rq = &runqueue;
    fq->runtime_enabled = 0;
    INIT_LIST_HEAD(&fq->throttled_list);
    tg->fq[cpu] = fq;
    tg->se[cpu] = se;
    if (!se)
        return;
    se->queue = parent ? parent->own_queue : &runqueue.fair;
    se->depth = parent ? parent->depth + 1 : 0;
    se->own_queue = fq;
    se->load.weight = NICE_0_WEIGHT;
    se->load.inv_weight = 0;
    se->parent = parent;
}

// Task entities carry their own weight; the root group has no entity.
void fair_group_weight_update(fair_entity *) {}

void fair_leaf_list_add(fair_queue *fq)
{
    if (fq->on_list)
        return;
    list_add(&fq->leaf_link, &runqueue.leaf_fair_queues);
    fq->on_list = 1;
}

void fair_leaf_list_del(fair_queue *fq)
{
    if (!fq->on_list)
        return;
    list_del_init(&fq->leaf_link);
    fq->on_list = 0;
}

// Reached only with a runtime limit, which no queue has yet.
void fair_runtime_account(fair_queue *, u64) {}
void fair_group_charge_zero(fair_queue *) {}
bool fair_bandwidth_check_put(fair_queue *) { return false; }
void fair_bandwidth_check_enqueue(fair_queue *) {}
void fair_bandwidth_return_surplus(fair_queue *) {}

void fair_bandwidth_init(fair_bandwidth *b)
{
    b->runtime = 0;
    b->quota = ~0ULL;
    b->period = 100000000;
    INIT_LIST_HEAD(&b->throttled_queues);
    hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, HRM_ABS | HRM_PINNED);
    hrtimer_init(&b->slack_timer, CLOCK_MONOTONIC, HRM_REL);
    b->slack_started = 0;
}

// Every task belongs to the root group.
void fair_group_change(task_struct *p, int)
{
    task_group *tg = p->sched_task_group;
    p->se.queue = tg->fq[0];
    p->se.parent = tg->se[0];
    p->se.depth = 0;
}
