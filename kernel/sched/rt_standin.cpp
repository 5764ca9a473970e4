// Stand-in for the real-time class until it is built: its queue and records
// are set up, it never has a task to offer, and queueing a task in it is a
// fatal assertion, so a premature FIFO or round-robin request fails loudly.
#include "sched.h"

// Handed out by rt_rr_interval alone here; the empty tick hook never counts a slice down.
constinit int sched_rr_timeslice = 10;
constinit rt_budget def_rt_bandwidth = {};

// Leaves rq and tg alone: rt_group_entry_init fills those, but sets up neither the lists nor the
// bitmap, so a group's queue needs both calls.
void rt_queue_init(rt_queue *rt_rq)
{
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&rt_rq->active.queue[i]);
    for (int i = 0; i < RT_PRIO_WORDS; i++)
        rt_rq->active.bitmap[i] = 0;
    // The search-end bit must follow the clearing loop. With MAX_RT_PRIO at 100 it is bit 4 of
    // word 3, the last of four words.
    rt_rq->active.bitmap[MAX_RT_PRIO / 32] |= 1u << (MAX_RT_PRIO % 32);
    rt_rq->rt_nr_running = 0;
    rt_rq->rr_nr_running = 0;
    // One past the weakest real-time priority, so rt_prio() is false for it: the queue is empty.
    rt_rq->highest_prio = MAX_RT_PRIO;
    rt_rq->rt_queued = 0;
    rt_rq->rt_throttled = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_runtime = 0;
    rt_rq->rt_nr_boosted = 0;
}

void rt_group_entry_init(task_group *tg, rt_queue *rt_rq, rt_entity *rt_se, int cpu, rt_entity *parent)
{
    rt_rq->highest_prio = MAX_RT_PRIO;
    rt_rq->rt_nr_boosted = 0;
    rt_rq->rq = &runqueue;
    rt_rq->tg = tg;
    // Both slots are written before the null test, so a group without an entity still records its
    // queue.
    tg->rt_rq[cpu] = rt_rq;
    tg->rt_se[cpu] = rt_se;
    if (!rt_se)
        return;
    // The parent's own_queue is read here, so parents must be set up before their children; a
    // parentless entity hangs off the run queue itself.
    rt_se->queue = parent ? parent->own_queue : &runqueue.rt;
    rt_se->own_queue = rt_rq;
    rt_se->parent = parent;
    INIT_LIST_HEAD(&rt_se->run_list);
}

void rt_budget_init(rt_budget *b, u64 period, u64 runtime)
{
    b->rt_period = period;
    b->rt_runtime = runtime;
    // The timer is only initialised, not started, which the zero rt_period_active matches.
    hrtimer_init(&b->rt_period_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    b->rt_period_active = 0;
}

u64 rt_group_runtime(const task_group *tg) { return tg->rt_bandwidth.rt_runtime; }

// A negative runtime means no limit; zero still counts as enabled.
bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

void rtmutex_adjust_pi_task(task_struct *) {}

static void rt_enqueue_task(sched_runqueue *, task_struct *, int) { BUG(); }
static void rt_dequeue_task(sched_runqueue *, task_struct *, int) {}
static void rt_yield(sched_runqueue *) {}
static void rt_wakeup_preempt(sched_runqueue *, task_struct *, int) {}
static task_struct *rt_pick_next(sched_runqueue *) { return nullptr; }
static void rt_put_prev_task(sched_runqueue *, task_struct *) {}
static void rt_set_next_task(sched_runqueue *, task_struct *, bool) {}
static void rt_task_tick(sched_runqueue *, task_struct *, int) {}
static void rt_enter_class(sched_runqueue *, task_struct *) {}
static void rt_prio_change(sched_runqueue *, task_struct *, int) {}
static void rt_charge_current(sched_runqueue *) {}

static unsigned int rt_rr_interval(sched_runqueue *, task_struct *p)
{
    return p->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

// Section 2 places this table above the idle and fair ones and below the deadline one;
// sched_class_above compares these addresses, so the number sets the class's rank.
SCHED_CLASS_SECTION(2) constinit const sched_class_ops rt_sched_class = {
    .enqueue = rt_enqueue_task,
    .dequeue = rt_dequeue_task,
    .yield_current = rt_yield,
    .yield_toward = nullptr,
    .wakeup_preempt = rt_wakeup_preempt,
    .pick_next = rt_pick_next,
    .put_prev = rt_put_prev_task,
    .set_next = rt_set_next_task,
    .tick = rt_task_tick,
    .fork_hook = nullptr,
    .dead_hook = nullptr,
    .leave_class = nullptr,
    .enter_class = rt_enter_class,
    .prio_change = rt_prio_change,
    .rr_interval = rt_rr_interval,
    .account_current = rt_charge_current,
    .group_change = nullptr,
};
