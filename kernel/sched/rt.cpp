// The real-time class: FIFO and round-robin tasks, and tasks boosted into
// the real-time range, always run strongest priority first. Entities are
// tasks or the groups of the task-group tree; a change anywhere in a line
// takes the whole line off its queues top-down and puts it back bottom-up,
// so a group's priority is always that of its strongest member. A budget
// per group (950 ms in 1 s by default) throttles the class. Everything runs
// with interrupts masked.
#include "sched.h"
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/mutex.h>
#include <morvu/jiffies.h>
#include <morvu/sysctl.h>

constexpr u64 RUNTIME_INF = ~0ULL;
// Largest group runtime the ratio arithmetic can carry.
constexpr u64 RT_MAX_RUNTIME = (1ULL << 44) - 1;
constexpr int RR_TIMESLICE = 10;

constinit int sched_rr_timeslice = RR_TIMESLICE;
constinit rt_budget def_rt_bandwidth = {};
// The throttling message is printed once per boot.
constinit bool rt_throttle_reported;

static DEFINE_MUTEX(rt_constraints_mutex);

bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
u64 rt_group_runtime(const task_group *tg) { return tg->rt_bandwidth.rt_runtime; }

static u64 global_rt_period() { return (u64)sysctl_sched_rt_period * NSEC_PER_USEC; }
static u64 global_rt_runtime()
{
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

static inline task_struct *rt_task_of(rt_entity *se) { return container_of(se, task_struct, rt); }
static inline rt_budget *queue_budget(rt_queue *q) { return &q->tg->rt_bandwidth; }
static inline bool queue_throttled(const rt_queue *q) { return q->rt_throttled && !q->rt_nr_boosted; }

// A task's priority is its effective one; a group's that of its queue.
static inline int entity_prio(rt_entity *se)
{
    return se->own_queue ? se->own_queue->highest_prio : rt_task_of(se)->prio;
}

static inline bool entity_boosted(rt_entity *se)
{
    if (se->own_queue)
        return se->own_queue->rt_nr_boosted != 0;
    task_struct *p = rt_task_of(se);
    return p->prio != p->normal_prio;
}

static inline unsigned int entity_nr_running(rt_entity *se)
{
    return se->own_queue ? se->own_queue->rt_nr_running : 1;
}

static inline unsigned int entity_rr_nr_running(rt_entity *se)
{
    if (se->own_queue)
        return se->own_queue->rr_nr_running;
    return rt_task_of(se)->policy == SCHED_RR;
}

// A save without move leaves the entity where it is in its list.
static inline bool moves_entity(int flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

// Bit p of the map is the most significant bit of word p / 32 shifted
// right by p % 32, so the first set bit is one count of leading zeros.
static inline u32 prio_bit(int prio) { return 0x80000000u >> (prio & 31); }
// A queued priority is never negative: the word's index takes one shift.
static inline unsigned int prio_word(int prio) { return (unsigned int)prio / 32; }

static inline int prio_first(const rt_prio_array *a)
{
    static_assert(RT_PRIO_WORDS == 4);
    if (a->bitmap[0])
        return __builtin_clz(a->bitmap[0]);
    if (a->bitmap[1])
        return 32 + __builtin_clz(a->bitmap[1]);
    if (a->bitmap[2])
        return 64 + __builtin_clz(a->bitmap[2]);
    return 96 + __builtin_clz(a->bitmap[3]);
}

void rt_queue_init(rt_queue *q)
{
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&q->active.queue[i]);
    for (int i = 0; i < RT_PRIO_WORDS; i++)
        q->active.bitmap[i] = 0;
    q->active.bitmap[MAX_RT_PRIO / 32] |= prio_bit(MAX_RT_PRIO);
    q->rt_nr_running = 0;
    q->rr_nr_running = 0;
    q->highest_prio = MAX_RT_PRIO;
    q->rt_queued = 0;
    q->rt_throttled = 0;
    q->rt_time = 0;
    q->rt_runtime = 0;
    q->rt_nr_boosted = 0;
}

void rt_budget_init(rt_budget *b, u64 period, u64 runtime)
{
    b->rt_period = period;
    b->rt_runtime = runtime;
    hrtimer_init(&b->rt_period_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    b->rt_period_timer.function = rt_period_timer_fire;
    b->rt_period_active = 0;
}

static void budget_start(rt_budget *b)
{
    if (b->rt_period_active)
        return;
    b->rt_period_active = 1;
    hrtimer_forward_now(&b->rt_period_timer, 0);
    hrtimer_start(&b->rt_period_timer, hrtimer_get_expires(&b->rt_period_timer), HRM_ABS | HRM_PINNED | HRM_HARD);
}

static void budget_start_if_limited(rt_budget *b)
{
    if (!rt_bandwidth_enabled() || b->rt_runtime == RUNTIME_INF)
        return;
    budget_start(b);
}

// The root queue's tasks in the run queue's runnable count.

static void root_uncount(sched_runqueue *rq)
{
    rt_queue *q = &rq->rt;
    if (!q->rt_queued)
        return;
    SCHED_BUG_ON_ZERO(rq->nr_running);
    rq->nr_running -= q->rt_nr_running;
    q->rt_queued = 0;
}

static void root_count(sched_runqueue *rq)
{
    rt_queue *q = &rq->rt;
    if (q->rt_queued || queue_throttled(q))
        return;
    if (q->rt_nr_running) {
        rq->nr_running += q->rt_nr_running;
        q->rt_queued = 1;
    }
}

// One entity in its queue.

static __always_inline void delist(rt_entity *se, rt_prio_array *a, int prio)
{
    list_del_init(&se->run_list);
    if (list_empty(&a->queue[prio]))
        a->bitmap[prio_word(prio)] &= ~prio_bit(prio);
    se->on_list = 0;
}

// Task: as for entity_remove. Budget: the budget's start is made (the
// caller may have found it made already).
template <bool Task = false, bool Budget = true>
static __always_inline void entity_add_body(rt_entity *se, int flags)
{
    rt_queue *q = se->queue;
    rt_prio_array *a = &q->active;
    const task_struct *p = Task ? rt_task_of(se) : nullptr;
    rt_queue *group = Task ? nullptr : se->own_queue;
    if (group && (queue_throttled(group) || !group->rt_nr_running)) {
        if (se->on_list)
            delist(se, a, entity_prio(se));
        return;
    }
    int prio = Task ? p->prio : entity_prio(se);
    BUG_ON(prio >= MAX_RT_PRIO);
    if (moves_entity(flags)) {
        WARN_ON_ONCE(se->on_list);
        if (flags & ENQUEUE_HEAD)
            list_add(&se->run_list, &a->queue[prio]);
        else
            list_add_tail(&se->run_list, &a->queue[prio]);
        a->bitmap[prio_word(prio)] |= prio_bit(prio);
        se->on_list = 1;
    }
    se->on_rq = 1;
    q->rt_nr_running += Task ? 1 : entity_nr_running(se);
    q->rr_nr_running += Task ? p->policy == SCHED_RR : entity_rr_nr_running(se);
    if (prio < q->highest_prio)
        q->highest_prio = prio;
    if (Task ? p->prio != p->normal_prio : entity_boosted(se))
        q->rt_nr_boosted++;
    if (Budget)
        budget_start_if_limited(queue_budget(q));
}

// Task: se is a task's entity, which never has a queue of its own. q is
// se's queue. Queued: se is a queued task's entity, which is on its list
// (only a save without move keeps an entity listed off the queue, and the
// restore puts it back on the queue).
template <bool Task = false, bool Queued = false>
static __always_inline void entity_remove_from(rt_queue *q, rt_entity *se, int flags)
{
    const task_struct *p = Task ? rt_task_of(se) : nullptr;
    int prio = Task ? p->prio : entity_prio(se);
    if (moves_entity(flags)) {
        if (!Queued)
            WARN_ON_ONCE(!se->on_list);
        delist(se, &q->active, prio);
    }
    se->on_rq = 0;
    SCHED_BUG_ON_ZERO(q->rt_nr_running);
    q->rt_nr_running -= Task ? 1 : entity_nr_running(se);
    q->rr_nr_running -= Task ? p->policy == SCHED_RR : entity_rr_nr_running(se);
    if (!q->rt_nr_running)
        q->highest_prio = MAX_RT_PRIO;
    else if (prio == q->highest_prio)
        q->highest_prio = prio_first(&q->active);
    // Nothing above stores the task's priority.
    if (Task ? prio != p->normal_prio : entity_boosted(se))
        q->rt_nr_boosted--;
}

template <bool Task = false>
static __always_inline void entity_remove(rt_entity *se, int flags)
{
    entity_remove_from<Task>(se->queue, se, flags);
}

static void entity_add(rt_entity *se, int flags) { entity_add_body(se, flags); }

static noinline void stack_remove_levels(rt_entity *se, int flags);

// The whole line, top-down; the back links keep the order for the walk.
// A task of the root queue, a line of one, needs no walk: in line.
static __always_inline void stack_remove(rt_entity *se, int flags)
{
    if (unlikely(se->parent))
        return stack_remove_levels(se, flags);
    se->back = nullptr;
    root_uncount(&runqueue);
    if (se->on_rq)
        entity_remove(se, flags);
}

static noinline void stack_remove_levels(rt_entity *se, int flags)
{
    rt_entity *back = nullptr;
    for (; se; se = se->parent) {
        se->back = back;
        back = se;
    }
    root_uncount(&runqueue);
    for (se = back; se; se = se->back)
        if (se->on_rq)
            entity_remove(se, flags);
}

static __always_inline void line_enqueue(rt_entity *se, int flags)
{
    stack_remove(se, flags);
    // A task of the root queue, a line of one: its add in line.
    if (likely(!se->parent))
        entity_add_body(se, flags);
    else
        for (; se; se = se->parent)
            entity_add(se, flags);
    root_count(&runqueue);
}

static __always_inline void line_dequeue(rt_entity *se, int flags)
{
    stack_remove(se, flags);
    for (; se; se = se->parent)
        if (se->own_queue && se->own_queue->rt_nr_running)
            entity_add(se, flags);
    root_count(&runqueue);
}

// A queue out of service and back.

static void queue_out_of_service(rt_queue *q)
{
    rt_entity *se = q->tg->rt_se[0];
    if (!se)
        root_uncount(q->rq);
    else if (se->on_rq)
        line_dequeue(se, 0);
}

static void queue_into_service(rt_queue *q)
{
    sched_runqueue *rq = q->rq;
    if (!q->rt_nr_running)
        return;
    rt_entity *se = q->tg->rt_se[0];
    if (!se)
        root_count(rq);
    else if (!se->on_rq)
        line_enqueue(se, 0);
    if (q->highest_prio < rq->curr->prio)
        rq_resched_current(rq);
}

// Whether the queue has used its runtime: a throttled queue stays out of
// service, a group without runtime (it ran only through inheritance)
// forgets its run time.
static bool runtime_exceeded(rt_queue *q)
{
    if (q->rt_throttled)
        return queue_throttled(q);
    rt_budget *b = queue_budget(q);
    u64 runtime = q->rt_runtime;
    if (runtime >= b->rt_period)
        return false;
    if (q->rt_time > runtime) {
        if (likely(b->rt_runtime)) {
            q->rt_throttled = 1;
            if (!rt_throttle_reported) {
                rt_throttle_reported = true;
                log_printf_deferred("sched: RT throttling activated\n");
            }
        } else {
            q->rt_time = 0;
        }
        if (queue_throttled(q)) {
            queue_out_of_service(q);
            return true;
        }
    }
    return false;
}

static noinline void rt_charge_delta(sched_runqueue *rq, task_struct *curr, u64 now, s64 delta);

// A queue whose run time may have passed its runtime.
static noinline void rt_queue_charge_end(sched_runqueue *rq, rt_queue *q)
{
    if (runtime_exceeded(q)) {
        rq_resched_current(rq);
        budget_start(queue_budget(q));
    }
}

static noinline void charge_current_calls(sched_runqueue *rq);

// The charge when it makes no call: a class change charges twice in a row
// (the dequeue and the put), the second time with nothing to charge; a
// task of the root queue and the boot bundle, with no process timer,
// inside its runtime (nearly every charge) is charged here. False, with
// nothing done, for the charges that make calls.
// curr: the current task, of this class. Start: the start time is moved
// to now (the de-boost leaves it to the fair class's set-next, which
// stores the same task clock).
template <bool Start = true>
static __always_inline bool charge_task_plain(sched_runqueue *rq, task_struct *curr)
{
    u64 now = rq->clock_task;
    s64 delta = (s64)(now - curr->se.start_time);
    if (delta <= 0)
        return true;
    // The parent and the bundle in one branch; the signal's load after it.
    const unsigned long off = reinterpret_cast<unsigned long>(curr->rt.parent) |
                              (reinterpret_cast<unsigned long>(curr->cgroups) ^
                               reinterpret_cast<unsigned long>(&init_css_bundle));
    if (unlikely(off || curr->signal->cputimer.active))
        return false;
    // Without a parent, the task is of the root queue.
    rt_queue *q = &rq->rt;
    const bool limited = rt_bandwidth_enabled() && q->rt_runtime != RUNTIME_INF;
    // What runtime_exceeded finds without a change; the period's test,
    // through the group, only once the run time is past the runtime. The
    // sum tested is the one stored, ahead of the stores it might alias.
    const u64 rt_time = q->rt_time + (u64)delta;
    if (limited && unlikely(q->rt_throttled || (rt_time > q->rt_runtime && q->rt_runtime < queue_budget(q)->rt_period)))
        return false;
    if (Start)
        curr->se.start_time = now;
    if (limited)
        q->rt_time = rt_time;
    curr->se.run_time += (u64)delta;
    root_cpuacct.usage += (u64)delta;
    return true;
}

static __always_inline bool charge_current_plain(sched_runqueue *rq)
{
    task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return true;
    return charge_task_plain(rq, curr);
}

static __always_inline void charge_current(sched_runqueue *rq)
{
    if (unlikely(!charge_current_plain(rq)))
        charge_current_calls(rq);
}

static void rt_charge_current(sched_runqueue *rq) { charge_current(rq); }

// The charges charge_current_plain leaves: a task of a group, of another
// bundle or with a process timer, or a queue at or past its runtime.
static noinline void charge_current_calls(sched_runqueue *rq)
{
    task_struct *curr = rq->curr;
    u64 now = rq->clock_task;
    s64 delta = (s64)(now - curr->se.start_time);
    if (curr->rt.parent || curr->signal->cputimer.active || !task_in_boot_bundle(curr))
        return rt_charge_delta(rq, curr, now, delta);
    curr->se.run_time += (u64)delta;
    curr->se.start_time = now;
    root_cpuacct.usage += (u64)delta;
    rt_queue *q = curr->rt.queue;
    q->rt_time += (u64)delta;
    rt_queue_charge_end(rq, q);
}

static noinline void rt_charge_delta(sched_runqueue *rq, task_struct *curr, u64 now, s64 delta)
{
    task_run_time_charge(curr, now, (u64)delta);
    if (!rt_bandwidth_enabled())
        return;
    for (rt_entity *se = &curr->rt; se; se = se->parent) {
        rt_queue *q = se->queue;
        if (q->rt_runtime == RUNTIME_INF)
            continue;
        q->rt_time += (u64)delta;
        rt_queue_charge_end(rq, q);
    }
}

// Class slots.

void rt_enqueue_general(sched_runqueue *, task_struct *p, int flags)
{
    if (flags & ENQUEUE_WAKEUP)
        p->rt.timeout = 0;
    line_enqueue(&p->rt, flags);
}

// Whether a task joins the root queue on the short path: it is of the root
// queue and not on it, and the queue is counted or empty and not throttled.
static __always_inline bool rt_root_join_plain(const rt_entity *se, const rt_queue *q)
{
    return !se->parent && !se->on_rq && !q->rt_throttled && (q->rt_queued || !q->rt_nr_running);
}

// The short path's join: the uncount, the add and the count again come to
// one task more, the queue counted. Budget: as for entity_add_body.
template <bool Budget = true>
static __always_inline void rt_root_join(sched_runqueue *rq, rt_entity *se, int flags)
{
    rt_queue *q = &rq->rt;
    // The back link is the walk's scratch, set before it is read: a task
    // of the root queue, a line of one, takes no walk.
    BUG_ON(q->rt_queued && !rq->nr_running);
    entity_add_body<true, Budget>(se, flags);
    rq->nr_running++;
    q->rt_queued = 1;
}

static void rt_enqueue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    rt_entity *se = &p->rt;
    if (unlikely(!rt_root_join_plain(se, &rq->rt)))
        return rt_enqueue_general(rq, p, flags);
    if (flags & ENQUEUE_WAKEUP)
        se->timeout = 0;
    rt_root_join(rq, se, flags);
}

static void rt_wakeup_preempt(sched_runqueue *rq, task_struct *p, int);

// A task of the root queue woken into it, the queue counted or empty and
// not throttled, its budget's period timer running or not needed: the
// enqueue makes no call, and the preemption check is the class's own or
// a class above the current task's. The state and the clock-skip request
// as the general steps leave them.
int wake_up_other_class(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags)
{
    rt_entity *se = &p->rt;
    rt_queue *q = &rq->rt;
    if (unlikely(p->sched_class != &rt_sched_class || !rt_root_join_plain(se, q)))
        return wake_up_class_general(rq, p, wake_flags, flags);
    const rt_budget *b = queue_budget(q);
    if (unlikely(rt_bandwidth_enabled() && b->rt_runtime != RUNTIME_INF && !b->rt_period_active))
        return wake_up_class_general(rq, p, wake_flags, flags);
    rq_clock_update(rq);
    rq_wake_counts(rq, p);
    se->timeout = 0;
    rt_root_join<false>(rq, se, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
    p->on_rq = 1;
    task_struct *curr = rq->curr;
    if (curr->sched_class == &rt_sched_class)
        rt_wakeup_preempt(rq, p, wake_flags);
    else if (sched_class_above(&rt_sched_class, curr->sched_class))
        rq_resched_current(rq);
    if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
        rq_clock_skip_update(rq);
    p->state = TASK_RUNNING;
    arch_local_irq_restore(flags);
    return 1;
}

// line_dequeue for a task, which has no queue of its own to put back: the
// walk starts at its parent.
void rt_dequeue_general(sched_runqueue *, task_struct *p, int flags)
{
    rt_entity *se = &p->rt;
    stack_remove(se, flags);
    for (se = se->parent; se; se = se->parent)
        if (se->own_queue && se->own_queue->rt_nr_running)
            entity_add(se, flags);
    root_count(&runqueue);
}

// Whether the dequeue past the charge takes the short path: a queued task
// of the root queue while that queue is counted.
static __always_inline bool dequeue_charged_plain(const sched_runqueue *rq, const task_struct *p)
{
    const rt_entity *se = &p->rt;
    return !se->parent && se->on_rq && rq->rt.rt_queued;
}

// The short path: the uncount, the removal and the count again come to
// one task less, or to the queue's whole count once it is left empty or
// throttled.
static __always_inline void dequeue_charged_body(sched_runqueue *rq, task_struct *p, int flags)
{
    rt_entity *se = &p->rt;
    rt_queue *q = &rq->rt;
    // No walk, so no back link to set (see rt_root_join).
    SCHED_BUG_ON_ZERO(rq->nr_running);
    // Without a parent, the task is of the root queue.
    entity_remove_from<true, true>(q, se, flags);
    if (likely(q->rt_nr_running && !queue_throttled(q))) {
        rq->nr_running--;
        return;
    }
    rq->nr_running -= q->rt_nr_running + 1;
    q->rt_queued = 0;
}

// The class's dequeue past the charge.
static __always_inline void dequeue_charged(sched_runqueue *rq, task_struct *p, int flags)
{
    if (unlikely(!dequeue_charged_plain(rq, p)))
        return rt_dequeue_general(rq, p, flags);
    dequeue_charged_body(rq, p, flags);
}

// A charge that makes calls: after it, the queue may be out of service.
static noinline void dequeue_after_calls(sched_runqueue *rq, task_struct *p, int flags)
{
    charge_current_calls(rq);
    dequeue_charged(rq, p, flags);
}

// The class's dequeue, which the de-boost calls directly: without a call
// but the general removal's, a tail one, it keeps no frame.
void rt_dequeue_running(sched_runqueue *rq, task_struct *p, int flags)
{
    if (unlikely(!charge_current_plain(rq)))
        return dequeue_after_calls(rq, p, flags);
    dequeue_charged(rq, p, flags);
}

static __always_inline void dequeue_current_body(sched_runqueue *rq, task_struct *p, int flags)
{
    if (unlikely(!charge_task_plain(rq, p)))
        return dequeue_after_calls(rq, p, flags);
    dequeue_charged(rq, p, flags);
}

void rt_dequeue_current(sched_runqueue *rq, task_struct *p, int flags) { dequeue_current_body(rq, p, flags); }

constexpr int DEBOOST_FLAGS = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;

// The de-boost past its dequeue: the class change and the fair class's
// entry, a tail call.
static __always_inline void deboost_enter_fair(sched_runqueue *rq, task_struct *p, int prio)
{
    p->rt.timeout = 0;
    p->sched_class = &fair_sched_class;
    p->prio = prio;
    fair_enter_running(rq, p, DEBOOST_FLAGS);
}

// The de-boosts whose dequeue makes a call: a charge that makes calls
// (charged false) or, after a charge, the general removal.
static noinline void deboost_general(sched_runqueue *rq, task_struct *p, int prio, bool charged)
{
    if (charged)
        rt_dequeue_general(rq, p, DEBOOST_FLAGS);
    else
        dequeue_after_calls(rq, p, DEBOOST_FLAGS);
    deboost_enter_fair(rq, p, prio);
}

// The dequeue in line: the priority set reaches here by a tail branch, and
// the fair class's entry is one too. The dequeues that make calls take
// the whole de-boost apart, so that this path keeps nothing across a call.
void rt_deboost_current(sched_runqueue *rq, task_struct *p, int prio)
{
    rq_clock_update(rq);
    if (unlikely(!charge_task_plain<false>(rq, p)))
        return deboost_general(rq, p, prio, false);
    if (unlikely(!dequeue_charged_plain(rq, p)))
        return deboost_general(rq, p, prio, true);
    dequeue_charged_body(rq, p, DEBOOST_FLAGS);
    deboost_enter_fair(rq, p, prio);
}

static void requeue_line(task_struct *p)
{
    for (rt_entity *se = &p->rt; se; se = se->parent)
        if (se->on_rq)
            list_move_tail(&se->run_list, &se->queue->active.queue[entity_prio(se)]);
}

static void rt_yield(sched_runqueue *rq) { requeue_line(rq->curr); }

static void rt_wakeup_preempt(sched_runqueue *rq, task_struct *p, int)
{
    if (p->prio < rq->curr->prio)
        rq_resched_current(rq);
}

static task_struct *rt_pick_next(sched_runqueue *rq)
{
    if (!rq->rt.rt_queued)
        return nullptr;
    rt_queue *q = &rq->rt;
    rt_entity *se;
    do {
        int idx = prio_first(&q->active);
        BUG_ON(idx >= MAX_RT_PRIO);
        se = list_first_entry(&q->active.queue[idx], rt_entity, run_list);
        q = se->own_queue;
    } while (q);
    task_struct *p = rt_task_of(se);
    p->se.start_time = rq->clock_task;
    return p;
}

static void rt_put_prev_task(sched_runqueue *rq, task_struct *) { rt_charge_current(rq); }


static void rt_set_next_task(sched_runqueue *rq, task_struct *p, bool) { p->se.start_time = rq->clock_task; }

// The run-time limit only arms the CPU-timer check; the check itself is
// the CPU-time timers'.
static void runtime_limit_tick(task_struct *p)
{
    u32 soft = task_rlimit(p, RLIMIT_RTTIME);
    if (soft == RLIM_INFINITY)
        return;
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    u32 hard = p->signal->rlim[RLIMIT_RTTIME].rlim_max;
    u32 lim = soft < hard ? soft : hard;
    unsigned long next = DIV_ROUND_UP((unsigned long)lim, 1000000 / HZ);
    if (p->rt.timeout > next)
        p->posix_cputimers.bases[2].next_expiry = p->se.run_time;
}

static void rt_task_tick(sched_runqueue *rq, task_struct *p, int)
{
    rt_charge_current(rq);
    runtime_limit_tick(p);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = (unsigned int)sched_rr_timeslice;
    for (rt_entity *se = &p->rt; se; se = se->parent) {
        if (se->run_list.prev != se->run_list.next) {
            requeue_line(p);
            rq_resched_current(rq);
            return;
        }
    }
}

static void rt_enter_class(sched_runqueue *rq, task_struct *p)
{
    if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
        rq_resched_current(rq);
}

static void rt_prio_change(sched_runqueue *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p)) {
        if (oldprio < p->prio)
            rq_resched_current(rq);
    } else if (p->prio < rq->curr->prio) {
        rq_resched_current(rq);
    }
}

static unsigned int rt_rr_interval(sched_runqueue *, task_struct *p)
{
    return p->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

SCHED_CLASS_SECTION(2) constinit const sched_class_ops rt_sched_class = {
    .enqueue = rt_enqueue_task,
    .dequeue = rt_dequeue_running,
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

// The period timer: refill, and bring throttled queues back.

// True when the budget has nothing left to do.
static bool budget_refill(rt_budget *b, u64 overrun)
{
    task_group *tg = container_of(b, task_group, rt_bandwidth);
    rt_queue *q = tg->rt_rq[0];
    sched_runqueue *rq = q->rq;
    bool idle = true, throttled = false, enqueue = false;
    if (q->rt_runtime != RUNTIME_INF)
        q->rt_runtime = b->rt_runtime;
    if (q->rt_time || q->rt_nr_running) {
        rq_clock_update(rq);
        if (q->rt_time) {
            u64 runtime = q->rt_runtime;
            u64 pay = overrun * runtime;
            if (runtime && pay / runtime != overrun)
                pay = ~0ULL;
            q->rt_time -= q->rt_time < pay ? q->rt_time : pay;
            if (q->rt_throttled && q->rt_time < runtime) {
                q->rt_throttled = 0;
                enqueue = true;
                // A wake-up while idle asked to skip the next clock
                // update; the time since then was not this queue's.
                if (q->rt_nr_running && rq->curr == rq->idle)
                    rq->clock_update_flags &= ~CLOCK_SKIP_REQUESTED;
            }
            if (q->rt_time || q->rt_nr_running)
                idle = false;
        } else {
            idle = false;
            if (!queue_throttled(q))
                enqueue = true;
        }
        if (q->rt_throttled)
            throttled = true;
        if (enqueue)
            queue_into_service(q);
    }
    if (!throttled && (!rt_bandwidth_enabled() || b->rt_runtime == RUNTIME_INF))
        return true;
    return idle;
}

hrtimer_restart rt_period_timer_fire(hr_timer *timer)
{
    rt_budget *b = container_of(timer, rt_budget, rt_period_timer);
    irq_save_guard irq;
    bool idle = false;
    for (;;) {
        u64 overrun = hrtimer_forward_now(timer, (ktime_t)b->rt_period);
        if (!overrun)
            break;
        idle = budget_refill(b, overrun);
    }
    if (idle)
        b->rt_period_active = 0;
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

bool rt_budget_accountable(rt_queue *q)
{
    rt_budget *b = queue_budget(q);
    return hrtimer_active(&b->rt_period_timer) || q->rt_time < b->rt_runtime;
}

// Groups.

void rt_group_entry_init(task_group *tg, rt_queue *q, rt_entity *se, int cpu, rt_entity *parent)
{
    q->highest_prio = MAX_RT_PRIO;
    q->rt_nr_boosted = 0;
    q->rq = &runqueue;
    q->tg = tg;
    tg->rt_rq[cpu] = q;
    tg->rt_se[cpu] = se;
    if (!se)
        return;
    se->queue = parent ? parent->own_queue : &runqueue.rt;
    se->own_queue = q;
    se->parent = parent;
    INIT_LIST_HEAD(&se->run_list);
}

int rt_group_alloc(task_group *tg, task_group *parent)
{
    tg->rt_rq = static_cast<rt_queue **>(kzalloc(sizeof(rt_queue *), GFP_KERNEL));
    if (!tg->rt_rq)
        return 0;
    tg->rt_se = static_cast<rt_entity **>(kzalloc(sizeof(rt_entity *), GFP_KERNEL));
    if (!tg->rt_se)
        return 0;
    // New groups may not run real-time tasks until given runtime.
    rt_budget_init(&tg->rt_bandwidth, def_rt_bandwidth.rt_period, 0);
    auto *q = static_cast<rt_queue *>(kzalloc(sizeof(rt_queue), GFP_KERNEL));
    if (!q)
        return 0;
    auto *se = static_cast<rt_entity *>(kzalloc(sizeof(rt_entity), GFP_KERNEL));
    if (!se) {
        kfree(q);
        return 0;
    }
    rt_queue_init(q);
    q->rt_runtime = tg->rt_bandwidth.rt_runtime;
    rt_group_entry_init(tg, q, se, 0, parent->rt_se[0]);
    return 1;
}

void rt_group_free(task_group *tg)
{
    if (tg->rt_bandwidth.rt_period_timer.function)
        hrtimer_cancel(&tg->rt_bandwidth.rt_period_timer);
    if (tg->rt_rq)
        kfree(tg->rt_rq[0]);
    if (tg->rt_se)
        kfree(tg->rt_se[0]);
    kfree(tg->rt_rq);
    kfree(tg->rt_se);
    tg->rt_rq = nullptr;
    tg->rt_se = nullptr;
}

// Until control groups exist the tasks charged to a group are found on
// the task list.
static bool group_has_rt_task(task_group *tg)
{
    task_struct *g = &init_task;
    do {
        task_struct *t = g;
        do {
            if (t->sched_task_group == tg && rt_prio(t->prio))
                return true;
            t = list_entry(t->thread_group.next, task_struct, thread_group);
        } while (t != g);
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
    return false;
}

struct rt_schedulable_data {
    task_group *tg;
    u64 rt_period;
    u64 rt_runtime;
};

int rt_schedulable_check(task_group *tg, void *data)
{
    auto *d = static_cast<rt_schedulable_data *>(data);
    u64 period = tg->rt_bandwidth.rt_period;
    u64 runtime = tg->rt_bandwidth.rt_runtime;
    if (d && tg == d->tg) {
        period = d->rt_period;
        runtime = d->rt_runtime;
    }
    if (runtime > period && runtime != RUNTIME_INF)
        return -EINVAL;
    // Existing real-time tasks must not starve.
    if (rt_bandwidth_enabled() && !runtime && tg->rt_bandwidth.rt_runtime && group_has_rt_task(tg))
        return -EBUSY;
    u32 total = sched_bw_ratio(period, runtime);
    if (total > sched_bw_ratio(global_rt_period(), global_rt_runtime()))
        return -EINVAL;
    u64 sum = 0;
    task_group *child;
    list_for_each_entry(child, &tg->children, siblings) {
        period = child->rt_bandwidth.rt_period;
        runtime = child->rt_bandwidth.rt_runtime;
        if (d && child == d->tg) {
            period = d->rt_period;
            runtime = d->rt_runtime;
        }
        sum += sched_bw_ratio(period, runtime);
    }
    return sum > total ? -EINVAL : 0;
}

int rt_group_set_bandwidth(task_group *tg, u64 period, u64 runtime)
{
    if (tg == &root_task_group && runtime == 0)
        return -EINVAL;
    if (period == 0)
        return -EINVAL;
    if (runtime != RUNTIME_INF && runtime > RT_MAX_RUNTIME)
        return -EINVAL;
    mutex_lock(&rt_constraints_mutex);
    rt_schedulable_data data = {tg, period, runtime};
    int err = task_group_walk(&root_task_group, rt_schedulable_check, task_group_walk_nop, &data);
    if (!err) {
        irq_save_guard irq;
        tg->rt_bandwidth.rt_period = period;
        tg->rt_bandwidth.rt_runtime = runtime;
        tg->rt_rq[0]->rt_runtime = runtime;
    }
    mutex_unlock(&rt_constraints_mutex);
    return err;
}

int rt_group_set_runtime(task_group *tg, s64 us)
{
    u64 runtime = RUNTIME_INF;
    if (us >= 0) {
        if ((u64)us > ~0ULL / NSEC_PER_USEC)
            return -EINVAL;
        runtime = (u64)us * NSEC_PER_USEC;
    }
    return rt_group_set_bandwidth(tg, tg->rt_bandwidth.rt_period, runtime);
}

int rt_group_set_period(task_group *tg, u64 us)
{
    if (us > ~0ULL / NSEC_PER_USEC)
        return -EINVAL;
    return rt_group_set_bandwidth(tg, us * NSEC_PER_USEC, tg->rt_bandwidth.rt_runtime);
}

s64 rt_group_runtime_us(const task_group *tg)
{
    u64 runtime = tg->rt_bandwidth.rt_runtime;
    return runtime == RUNTIME_INF ? -1 : (s64)(runtime / NSEC_PER_USEC);
}

u64 rt_group_period_us(const task_group *tg) { return tg->rt_bandwidth.rt_period / NSEC_PER_USEC; }

bool rt_group_can_attach(const task_group *tg, const task_struct *p)
{
    return !(rt_prio(p->prio) && tg->rt_bandwidth.rt_runtime == 0);
}

// Sysctl handlers.

static constinit int int_one = 1;
static constinit int int_minus_one = -1;
static constinit int int_max = 0x7fffffff;

constinit sysctl_entry sched_rt_sysctls[] = {
    {"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, nullptr, rt_sysctl_handler, nullptr, &int_one,
     &int_max},
    {"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, nullptr, rt_sysctl_handler, nullptr,
     &int_minus_one, &int_max},
    {"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice_ms, sizeof(int), 0644, nullptr, rr_sysctl_handler, nullptr,
     nullptr, nullptr},
};

static int rt_global_validate()
{
    if (sysctl_sched_rt_runtime != -1 &&
        (sysctl_sched_rt_runtime > sysctl_sched_rt_period ||
         (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC > RT_MAX_RUNTIME))
        return -EINVAL;
    return 0;
}

int rt_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static DEFINE_MUTEX(mutex);
    mutex_lock(&mutex);
    int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        ret = rt_global_validate();
        if (!ret)
            ret = dl_global_validate();
        if (!ret) {
            mutex_lock(&rt_constraints_mutex);
            ret = task_group_walk(&root_task_group, rt_schedulable_check, task_group_walk_nop, nullptr);
            mutex_unlock(&rt_constraints_mutex);
        }
        if (!ret) {
            {
                irq_save_guard irq;
                def_rt_bandwidth.rt_runtime = global_rt_runtime();
                def_rt_bandwidth.rt_period = global_rt_period();
            }
            dl_global_apply();
        }
    }
    if (ret) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    mutex_unlock(&mutex);
    return ret;
}

int rr_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static DEFINE_MUTEX(mutex);
    mutex_lock(&mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        int ms = sysctl_sched_rr_timeslice_ms;
        sched_rr_timeslice = ms <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned int)ms);
        if (ms <= 0)
            sysctl_sched_rr_timeslice_ms = RR_TIMESLICE * (1000 / HZ);
    }
    mutex_unlock(&mutex);
    return ret;
}
