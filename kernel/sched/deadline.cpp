// The deadline class: earliest deadline first, each task served by a
// constant-bandwidth server of its declared runtime per period. A task
// that uses up its runtime is throttled until its next period; one that
// wakes too late for its deadline gets a fresh one. Admission keeps the
// total below the real-time share; reclaiming lets a task use bandwidth
// that sleepers left. The timers hold a task reference while armed.
// Everything runs with interrupts masked.
#include "sched.h"
#include <morvu/printk.h>
#include <morvu/errno.h>

// Orders deadline tasks in a red-black tree and charges the running one against its runtime.
// dl_enqueue_task puts a task in the tree, dl_pick_next takes the leftmost, and dl_charge_current
// takes it out when the runtime is gone and arms the replenishment timer, whose handler queues it
// again. Beside this run three sums: admission.total_bw for admitted tasks, this_bw for tasks
// belonging to the queue, and running_bw for those still contending. A sleeping task leaves
// running_bw through the inactive timer, so its flag, its timer and the sums must change together.
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;

// The bits of sched_flags that the entity keeps: dl_params_set stores just these, and
// dl_params_get replaces just these in the caller's record.
constexpr unsigned int SCHED_DL_FLAGS = 0x10000006;
constexpr u64 RUNTIME_INF = ~0ULL;
// Bandwidth is a fixed-point fraction with 20 bits, so a quarter of the processor is 262144.
constexpr u64 BW_UNIT = 1ULL << 20;
constexpr int RATIO_SHIFT = 8;
// Bits dropped from each factor in dl_overflow so that the products are less likely to exceed 64
// bits.
constexpr int DL_SCALE = 10;

constinit dl_budget def_dl_bandwidth = {};
// Each of the two messages is printed once per boot.
constinit bool dl_deboost_reported;
constinit bool dl_lag_reported;

static inline task_struct *dl_task_of(deadline_entity *dl) { return container_of(dl, task_struct, dl); }
static inline bool dl_task(const task_struct *p) { return dl_prio(p->prio); }
// The signed difference keeps the order right when the clock wraps, as long as the two times are
// less than 2^63 apart.
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
// pi_se points at the entity whose parameters are in force: the task's own, or another's while it
// is boosted.
static inline bool dl_boosted(const deadline_entity *dl) { return dl->pi_se != dl; }
static inline bool on_dl_rq(const deadline_entity *dl) { return !RB_EMPTY_NODE(&dl->node); }
static inline bool dl_implicit(const deadline_entity *dl) { return dl->dl_deadline == dl->dl_period; }
// The deadline less its relative part is the start of the current period. With a deadline at 130,
// a relative deadline of 30 and a period of 100, the period began at 100 and the next begins at
// 200.
static inline u64 dl_next_period(const deadline_entity *dl) { return dl->deadline - dl->dl_deadline + dl->dl_period; }

static inline bool state_test(const deadline_entity *dl, unsigned int bit) { return dl->state_bits & bit; }
static inline void state_set(deadline_entity *dl, unsigned int bit) { dl->state_bits |= bit; }
static inline void state_clear(deadline_entity *dl, unsigned int bit) { dl->state_bits &= ~bit; }

// The comparison is strict, so a task with an equal deadline does not preempt.
bool dl_entity_preempt(const deadline_entity *a, const deadline_entity *b)
{
    return dl_time_before(a->deadline, b->deadline);
}

// Start-up and parameters.

void dl_budget_init(dl_budget *b, u64 period, u64 runtime)
{
    b->dl_period = period;
    b->dl_runtime = runtime;
}

// bw_ratio is the inverse of the allowed share with 8 fraction bits, hence the swapped arguments;
// extra_bw is the share itself with 20. For 950 ms in every 1000 ms, bw_ratio is 269 (about 1.05)
// and extra_bw is 996147 (about 0.95).
static void queue_ratios_set(deadline_queue *dl_rq)
{
    const dl_budget *b = &def_dl_bandwidth;
    if (b->dl_runtime == RUNTIME_INF) {
        dl_rq->bw_ratio = 1u << RATIO_SHIFT;
        dl_rq->extra_bw = BW_UNIT;
    } else {
        dl_rq->bw_ratio = sched_bw_ratio(b->dl_runtime, b->dl_period) >> (20 - RATIO_SHIFT);
        dl_rq->extra_bw = sched_bw_ratio(b->dl_period, b->dl_runtime);
    }
}

void dl_queue_init(deadline_queue *dl_rq)
{
    dl_rq->root = RB_ROOT_CACHED;
    dl_rq->dl_nr_running = 0;
    dl_rq->running_bw = 0;
    dl_rq->this_bw = 0;
    const dl_budget *b = &def_dl_bandwidth;
    dl_rq->admission.bw = b->dl_runtime == RUNTIME_INF ? RUNTIME_INF : sched_bw_ratio(b->dl_period, b->dl_runtime);
    dl_rq->admission.total_bw = 0;
    queue_ratios_set(dl_rq);
}

void deadline_params_clear(task_struct *p)
{
    deadline_entity *dl = &p->dl;
    dl->dl_runtime = 0;
    dl->dl_deadline = 0;
    dl->dl_period = 0;
    dl->dl_bw = 0;
    dl->dl_density = 0;
    dl->flags = 0;
    dl->state_bits = 0;
    // Pointing back at itself marks the entity as not boosted.
    dl->pi_se = dl;
}

bool dl_params_valid(const sched_attr_rec *attr)
{
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return true;
    // dl_overflow shifts 10 bits out of the runtime, so anything below 1024 ns would count as zero
    // there.
    if (attr->sched_deadline == 0 || attr->sched_runtime < 1024)
        return false;
    // The top bit must stay clear for the signed comparison in dl_time_before.
    if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
        return false;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    if (attr->sched_runtime > attr->sched_deadline || attr->sched_deadline > period)
        return false;
    // The limits are in microseconds. Widening to 64 bits before multiplying keeps a large setting
    // from overflowing.
    u64 min = (u64)sysctl_sched_dl_period_min * 1000, max = (u64)sysctl_sched_dl_period_max * 1000;
    return period >= min && period <= max;
}

bool dl_params_changed(const task_struct *p, const sched_attr_rec *attr)
{
    const deadline_entity *dl = &p->dl;
    return dl->dl_runtime != attr->sched_runtime || dl->dl_deadline != attr->sched_deadline ||
           dl->dl_period != attr->sched_period || dl->flags != (attr->sched_flags & SCHED_DL_FLAGS);
}

void dl_params_set(task_struct *p, const sched_attr_rec *attr)
{
    deadline_entity *dl = &p->dl;
    dl->dl_runtime = attr->sched_runtime;
    dl->dl_deadline = attr->sched_deadline;
    // A period of zero means the period equals the deadline, which makes the task implicit.
    dl->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    dl->flags = (unsigned int)(attr->sched_flags & SCHED_DL_FLAGS);
    // dl_bw is runtime over period and feeds the bandwidth sums; dl_density is runtime over
    // deadline and is used when a constrained task wakes. They are equal when deadline and period
    // are.
    dl->dl_bw = sched_bw_ratio(dl->dl_period, dl->dl_runtime);
    dl->dl_density = sched_bw_ratio(dl->dl_deadline, dl->dl_runtime);
}

void dl_params_get(const task_struct *p, sched_attr_rec *attr)
{
    const deadline_entity *dl = &p->dl;
    attr->sched_priority = p->rt_priority;
    attr->sched_runtime = dl->dl_runtime;
    attr->sched_deadline = dl->dl_deadline;
    attr->sched_period = dl->dl_period;
    attr->sched_flags = (attr->sched_flags & ~(u64)SCHED_DL_FLAGS) | dl->flags;
}

// Bandwidth bookkeeping: a subtraction below zero leaves zero.

static inline u64 bw_sub(u64 v, u64 bw) { return v > bw ? v - bw : 0; }
static void running_bw_add(deadline_entity *dl, deadline_queue *q) { q->running_bw += dl->dl_bw; }
static void running_bw_sub(deadline_entity *dl, deadline_queue *q) { q->running_bw = bw_sub(q->running_bw, dl->dl_bw); }
static void queue_bw_add(deadline_entity *dl, deadline_queue *q) { q->this_bw += dl->dl_bw; }
static void queue_bw_sub(deadline_entity *dl, deadline_queue *q) { q->this_bw = bw_sub(q->this_bw, dl->dl_bw); }

// Admitted bandwidth leaves the share left for reclaiming, and returns to it.
static void admitted_add(deadline_queue *q, u64 bw)
{
    q->admission.total_bw += bw;
    q->extra_bw = bw_sub(q->extra_bw, bw);
}

static void admitted_sub(deadline_queue *q, u64 bw)
{
    q->admission.total_bw = bw_sub(q->admission.total_bw, bw);
    q->extra_bw += bw;
}

// Tests the total as it would be after swapping old_bw for new_bw. An infinite limit admits
// everything.
static bool admission_overflows(const deadline_queue *q, u64 old_bw, u64 new_bw)
{
    return q->admission.bw != RUNTIME_INF && q->admission.bw < q->admission.total_bw - old_bw + new_bw;
}

// A cancelled timer gives back the reference it held.
static void timer_cancel_put(hr_timer *timer, task_struct *p)
{
    // Only a result of 1 means that an armed timer was stopped. Otherwise there is no reference to
    // give back here, since a handler that has started drops its own.
    if (hrtimer_try_to_cancel(timer) == 1)
        put_task_struct(p);
}

// Returns 0 if the change fits and -1 if not. It runs while p->dl still holds the old parameters,
// so p->dl.dl_bw is the old share throughout.
int dl_admission_update(task_struct *p, const sched_attr_rec *attr, int policy)
{
    deadline_queue *q = &runqueue.dl;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = dl_policy(policy) ? sched_bw_ratio(period, attr->sched_runtime) : 0;
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return 0;
    if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
        return 0;
    if (dl_policy(policy) && !task_has_dl_policy(p) && !admission_overflows(q, 0, new_bw)) {
        // Still holding its old share until the zero-lag time.
        if (hrtimer_active(&p->dl.inactive_timer))
            admitted_sub(q, p->dl.dl_bw);
        admitted_add(q, new_bw);
        return 0;
    }
    if (dl_policy(policy) && task_has_dl_policy(p) && !admission_overflows(q, p->dl.dl_bw, new_bw)) {
        admitted_sub(q, p->dl.dl_bw);
        admitted_add(q, new_bw);
        // For a task that is not queued, this_bw still holds the old share and is corrected here.
        // A sleeper before its zero-lag time is in running_bw too; that share is removed and its
        // timer stopped, and the next wakeup adds the new one through dl_contending.
        if (!task_on_rq_queued(p)) {
            if (state_test(&p->dl, DL_NON_CONTENDING)) {
                running_bw_sub(&p->dl, q);
                state_clear(&p->dl, DL_NON_CONTENDING);
                timer_cancel_put(&p->dl.inactive_timer, p);
            }
            queue_bw_sub(&p->dl, q);
            q->this_bw += new_bw;
        }
        return 0;
    }
    // Leaving: the share goes at the zero-lag time or when the task dies.
    if (!dl_policy(policy) && task_has_dl_policy(p))
        return 0;
    return -1;
}

int dl_global_validate()
{
    u64 runtime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * 1000;
    u64 period = (u64)sysctl_sched_rt_period * 1000;
    // Refuses a new limit that is smaller than what has already been admitted.
    return sched_bw_ratio(period, runtime) < runqueue.dl.admission.total_bw ? -EBUSY : 0;
}

void dl_global_apply()
{
    deadline_queue *q = &runqueue.dl;
    irq_save_guard irq;
    dl_budget_init(&def_dl_bandwidth, def_rt_bandwidth.rt_period, def_rt_bandwidth.rt_runtime);
    u64 runtime = def_dl_bandwidth.dl_runtime;
    q->admission.bw = runtime == RUNTIME_INF ? RUNTIME_INF : sched_bw_ratio(def_dl_bandwidth.dl_period, runtime);
    // This sets extra_bw back to the full share, so the admitted part has to be subtracted after
    // it, not before.
    queue_ratios_set(q);
    // What is already admitted is not free for reclaiming.
    q->extra_bw = bw_sub(q->extra_bw, q->admission.total_bw);
}

// The server.

static sched_runqueue *rq_of(deadline_entity *) { return &runqueue; }

static void rq_resched_if_dl_current(sched_runqueue *rq, task_struct *p);

// The replenishment timer fires at the next period, moved from the
// run-queue clock onto the timer's.
static bool replenish_timer_start(task_struct *p)
{
    deadline_entity *dl = &p->dl;
    hr_timer *timer = &dl->replenish_timer;
    sched_runqueue *rq = rq_of(dl);
    ktime_t now = hrtimer_cb_get_time(timer);
    // The run-queue clock may lag the timer's clock, so the difference is added. With the queue
    // clock at 1000, the timer clock at 1040 and the next period at 1500, the timer is set for
    // 1540.
    ktime_t act = (ktime_t)dl_next_period(dl) + (now - (ktime_t)rq->clock);
    // The period has already begun. Nothing is armed, and dl_charge_current then replenishes at
    // once.
    if (act < now)
        return false;
    // A timer already queued holds its reference, so a second one must not be taken.
    if (!hrtimer_is_queued(timer)) {
        get_task_struct(p);
        hrtimer_start(timer, act, HRM_ABS | HRM_HARD);
    }
    return true;
}

void dl_replenish(deadline_entity *dl)
{
    deadline_entity *pi = dl->pi_se;
    sched_runqueue *rq = rq_of(dl);
    // With a zero runtime the loop below would never end.
    BUG_ON(pi->dl_runtime == 0);
    // A task boosted into the class has no deadline of its own.
    if (dl->dl_deadline == 0) {
        dl->deadline = rq->clock + pi->dl_deadline;
        dl->runtime = (s64)pi->dl_runtime;
    }
    // A yield gives up what is left, which forces the loop to move on by at least one period.
    if (state_test(dl, DL_YIELDED) && dl->runtime > 0)
        dl->runtime = 0;
    // An overrun is paid back from later periods. At 5 ms per 20 ms, a runtime of -7 ms takes two
    // rounds: it becomes 3 ms and the deadline moves 40 ms.
    while (dl->runtime <= 0) {
        dl->deadline += pi->dl_period;
        dl->runtime += (s64)pi->dl_runtime;
    }
    // If the deadline is still in the past after the loop, the server starts afresh from now
    // instead of catching up period by period.
    if (dl_time_before(dl->deadline, rq->clock)) {
        if (!dl_lag_reported) {
            dl_lag_reported = true;
            log_printf_deferred("sched: DL replenish lagged too much\n");
        }
        dl->deadline = rq->clock + pi->dl_deadline;
        dl->runtime = (s64)pi->dl_runtime;
    }
    state_clear(dl, DL_YIELDED | DL_THROTTLED);
}

// Whether keeping the deadline would let the task use more than its
// bandwidth until then: runtime / (deadline - t) > dl_runtime / dl_deadline.
static bool dl_overflow(deadline_entity *dl, u64 t)
{
    deadline_entity *pi = dl->pi_se;
    // The division is avoided by cross-multiplying. In ms, with 5 per 10 declared, 4 left and 5
    // until the deadline, left is 10 * 4 = 40 and right is 5 * 5 = 25, so the old deadline cannot
    // be kept.
    u64 left = (pi->dl_deadline >> DL_SCALE) * (u64)(dl->runtime >> DL_SCALE);
    u64 right = ((dl->deadline - t) >> DL_SCALE) * (pi->dl_runtime >> DL_SCALE);
    return dl_time_before(right, left);
}

static void dl_wakeup_update(deadline_entity *dl)
{
    sched_runqueue *rq = rq_of(dl);
    u64 now = rq->clock;
    // The deadline is still ahead and the leftover runtime fits before it, so both stay as they
    // are.
    if (!dl_time_before(dl->deadline, now) && !dl_overflow(dl, now))
        return;
    // A constrained task keeps its deadline with the runtime its density
    // allows for the time left.
    if (!dl_implicit(dl) && !dl_time_before(dl->deadline, now) && !dl_boosted(dl)) {
        // A task with 2 ms per 8 ms of deadline has a density of one quarter; with 4 ms to go it
        // gets 1 ms.
        dl->runtime = (s64)((dl->dl_density * (dl->deadline - now)) >> 20);
        return;
    }
    dl->deadline = now + dl->pi_se->dl_deadline;
    dl->runtime = (s64)dl->pi_se->dl_runtime;
}

static void dl_contending(deadline_entity *dl)
{
    // A zero runtime means the task has no bandwidth of its own, as when it was only boosted into
    // the class.
    if (dl->dl_runtime == 0)
        return;
    // Woken before the zero-lag time, the task is still counted in running_bw, so adding it again
    // would count it twice. Clearing the flag also stops the inactive handler from subtracting it.
    if (state_test(dl, DL_NON_CONTENDING)) {
        state_clear(dl, DL_NON_CONTENDING);
        timer_cancel_put(&dl->inactive_timer, dl_task_of(dl));
    } else {
        running_bw_add(dl, &rq_of(dl)->dl);
    }
}

// A sleeper stays contending until its zero-lag time, when the bandwidth
// it could still claim runs out.
static void dl_non_contending(task_struct *p)
{
    deadline_entity *dl = &p->dl;
    sched_runqueue *rq = rq_of(dl);
    deadline_queue *q = &rq->dl;
    if (dl->dl_runtime == 0 || (dl->flags & SCHED_FLAG_SUGOV))
        return;
    WARN_ON(state_test(dl, DL_NON_CONTENDING));
    // The zero-lag time is the deadline less the time the remaining runtime is worth at the task's
    // bandwidth. With 10 ms per 100 ms, 4 ms left and the deadline 60 ms away, it lies 60 - 4 *
    // 100 / 10 = 20 ms ahead.
    s64 zerolag = (s64)(dl->deadline - (u64)(dl->runtime * (s64)dl->dl_period / (s64)dl->dl_runtime) - rq->clock);
    // With the zero-lag time past, the bandwidth is given up now. A task that has left the class
    // or died also returns its admitted share, and its parameters are cleared last because the
    // subtractions read dl_bw.
    if (zerolag < 0 || hrtimer_active(&dl->inactive_timer)) {
        if (dl_task(p))
            running_bw_sub(dl, q);
        if (!dl_task(p) || p->state == TASK_DEAD) {
            if (p->state == TASK_DEAD)
                queue_bw_sub(dl, q);
            admitted_sub(q, dl->dl_bw);
            deadline_params_clear(p);
        }
        return;
    }
    state_set(dl, DL_NON_CONTENDING);
    get_task_struct(p);
    hrtimer_start(&dl->inactive_timer, zerolag, HRM_REL | HRM_HARD);
}

static bool dl_entity_less(const rb_node *a, const rb_node *b)
{
    return dl_time_before(rb_entry(a, deadline_entity, node)->deadline, rb_entry(b, deadline_entity, node)->deadline);
}

static void timeline_insert(sched_runqueue *rq, deadline_entity *dl)
{
    // Linking a node that is already in the tree would corrupt it.
    BUG_ON(on_dl_rq(dl));
    rb_add_cached(&dl->node, &rq->dl.root, dl_entity_less);
    rq->dl.dl_nr_running++;
    rq->nr_running++;
    WARN_ON(!dl_prio(dl_task_of(dl)->prio));
}

static void timeline_remove(sched_runqueue *rq, deadline_entity *dl)
{
    // The entity may be absent already: dl_charge_current removes it on throttling, and
    // dl_dequeue_task then calls here again.
    if (!on_dl_rq(dl))
        return;
    rb_erase_cached(&dl->node, &rq->dl.root);
    RB_CLEAR_NODE(&dl->node);
    WARN_ON(!dl_prio(dl_task_of(dl)->prio));
    WARN_ON(!rq->dl.dl_nr_running);
    rq->dl.dl_nr_running--;
    rq->nr_running--;
}

static void entity_enqueue(sched_runqueue *rq, deadline_entity *dl, int flags)
{
    BUG_ON(on_dl_rq(dl));
    // A wakeup may keep the old deadline and a replenishment moves it by whole periods. A restored
    // entity changes only if its deadline has passed. All of this must precede the insertion,
    // because the tree is sorted by deadline.
    if (flags & ENQUEUE_WAKEUP) {
        dl_contending(dl);
        dl_wakeup_update(dl);
    } else if (flags & ENQUEUE_REPLENISH) {
        dl_replenish(dl);
    } else if ((flags & ENQUEUE_RESTORE) && dl_time_before(dl->deadline, rq->clock)) {
        // A new instance.
        WARN_ON(dl_boosted(dl));
        WARN_ON(dl_time_before(rq->clock, dl->deadline));
        if (!state_test(dl, DL_THROTTLED)) {
            dl->deadline = rq->clock + dl->dl_deadline;
            dl->runtime = (s64)dl->dl_runtime;
        }
    }
    timeline_insert(rq, dl);
}

static void dl_enqueue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    deadline_entity *dl = &p->dl;
    if (dl_boosted(dl)) {
        // The boost overrides a throttle.
        if (state_test(dl, DL_THROTTLED)) {
            timer_cancel_put(&dl->replenish_timer, p);
            state_clear(dl, DL_THROTTLED);
        }
    } else if (!dl_prio(p->normal_prio)) {
        // Being de-boosted while out of runtime: going back to its own
        // class, it needs no replenishment.
        state_clear(dl, DL_THROTTLED);
        if (!(flags & ENQUEUE_REPLENISH) && !dl_deboost_reported) {
            dl_deboost_reported = true;
            log_printf_deferred("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", p->pid);
        }
        return;
    }
    // A constrained task woken after its deadline but before its next
    // period waits for that period.
    if (!state_test(dl, DL_THROTTLED) && !dl_implicit(dl) && dl_time_before(dl->deadline, rq->clock) &&
        dl_time_before(rq->clock, dl_next_period(dl))) {
        if (!dl_boosted(dl) && replenish_timer_start(p)) {
            state_set(dl, DL_THROTTLED);
            // dl_replenish adds a period only when no runtime is left, so a positive rest would
            // keep the task on its expired deadline.
            if (dl->runtime > 0)
                dl->runtime = 0;
        }
    }
    // Matches the subtraction in dl_dequeue_task for the same cases, so that a save and restore
    // leaves both sums balanced.
    if (p->on_rq == 2 || (flags & ENQUEUE_RESTORE)) {
        queue_bw_add(dl, &rq->dl);
        running_bw_add(dl, &rq->dl);
    }
    // A throttled task stays out of the tree until the timer queues it with ENQUEUE_REPLENISH. If
    // it was just woken, its bandwidth must still count as running.
    if (state_test(dl, DL_THROTTLED) && !(flags & ENQUEUE_REPLENISH)) {
        if (flags & ENQUEUE_WAKEUP)
            dl_contending(dl);
        return;
    }
    entity_enqueue(rq, dl, flags);
}

static void dl_charge_current(sched_runqueue *rq)
{
    task_struct *curr = rq->curr;
    deadline_entity *dl = &curr->dl;
    // A current task that is not in the tree has been throttled already and is not charged again.
    if (!dl_task(curr) || !on_dl_rq(dl))
        return;
    u64 now = rq->clock_task;
    s64 delta = (s64)(now - curr->se.start_time);
    if (delta <= 0) {
        // A yield must throttle the task even if no time has passed, so only a task that did not
        // yield can return here.
        if (!state_test(dl, DL_YIELDED))
            return;
        delta = 0;
    } else {
        task_run_time_charge(curr, now, (u64)delta);
        u64 scaled = (u64)delta;
        if (unlikely(dl->flags & SCHED_FLAG_RECLAIM)) {
            // Reclaim what inactive tasks and the unadmitted share leave.
            deadline_queue *q = &rq->dl;
            // Scales the charge by the bandwidth in use, but never below the task's own minimum.
            // With bandwidth 0.25, a ratio of 1, 0.25 inactive and 0.25 extra, u_act is 1 - 0.25 -
            // 0.25 = 0.5, and 1 ms of running costs 0.5 ms.
            u64 u_inact = q->this_bw - q->running_bw;
            u64 u_act_min = (dl->dl_bw * q->bw_ratio) >> RATIO_SHIFT;
            u64 u_act = u_inact + q->extra_bw > BW_UNIT - u_act_min ? u_act_min : BW_UNIT - u_inact - q->extra_bw;
            scaled = (scaled * u_act) >> 20;
        }
        dl->runtime -= (s64)scaled;
    }
    if (dl->runtime <= 0 || state_test(dl, DL_YIELDED)) {
        state_set(dl, DL_THROTTLED);
        if (dl->runtime <= 0 && (dl->flags & SCHED_FLAG_DL_OVERRUN))
            state_set(dl, DL_OVERRUN);
        // The entity has to leave the tree before anything changes its deadline, and
        // dl_enqueue_task needs it unlinked. A boosted task does not wait for the timer: it is
        // replenished and queued again at once.
        timeline_remove(rq, dl);
        if (unlikely(dl_boosted(dl) || !replenish_timer_start(curr)))
            dl_enqueue_task(rq, curr, ENQUEUE_REPLENISH);
        // Either the task is throttled or its later deadline puts another first; in both cases it
        // must give way.
        if (rb_first_cached(&rq->dl.root) != &dl->node)
            rq_resched_current(rq);
    }
    // Deadline tasks draw on the real-time budget too.
    if (delta > 0 && rt_bandwidth_enabled() && rt_budget_accountable(&rq->rt))
        rq->rt.rt_time += (u64)delta;
}

static void dl_dequeue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    // The charge comes first because dl_charge_current ignores an entity that is not in the tree.
    // It may throttle the task or queue it again, and the removal copes with both.
    dl_charge_current(rq);
    timeline_remove(rq, &p->dl);
    if (p->on_rq == 2 || (flags & DEQUEUE_SAVE)) {
        running_bw_sub(&p->dl, &rq->dl);
        queue_bw_sub(&p->dl, &rq->dl);
    }
    if (flags & DEQUEUE_SLEEP)
        dl_non_contending(p);
}

static void dl_yield(sched_runqueue *rq)
{
    // The flag is set before the charge, which is what turns the charge into a throttle with
    // runtime still left. The clock update lets it count the time up to now.
    state_set(&rq->curr->dl, DL_YIELDED);
    rq_clock_update(rq);
    dl_charge_current(rq);
    rq_clock_skip_update(rq);
}

static void dl_wakeup_preempt(sched_runqueue *rq, task_struct *p, int)
{
    if (dl_entity_preempt(&p->dl, &rq->curr->dl))
        rq_resched_current(rq);
}

static void rq_resched_if_dl_current(sched_runqueue *rq, task_struct *p)
{
    if (dl_task(rq->curr))
        dl_wakeup_preempt(rq, p, 0);
    else
        rq_resched_current(rq);
}

static task_struct *dl_pick_next(sched_runqueue *rq)
{
    // Null tells the caller that this class has nothing to run; throttled tasks are not counted.
    if (!rq->dl.dl_nr_running)
        return nullptr;
    rb_node *left = rb_first_cached(&rq->dl.root);
    BUG_ON(!left);
    task_struct *p = dl_task_of(rb_entry(left, deadline_entity, node));
    // Charging measures from start_time, so without this the task would pay for time when it was
    // not running.
    p->se.start_time = rq->clock_task;
    return p;
}

static void dl_put_prev_task(sched_runqueue *rq, task_struct *) { dl_charge_current(rq); }

static void dl_set_next_task(sched_runqueue *rq, task_struct *p, bool) { p->se.start_time = rq->clock_task; }

static void dl_task_tick(sched_runqueue *rq, task_struct *, int) { dl_charge_current(rq); }

static void dl_task_fork(task_struct *) {}

static void dl_leave_class(sched_runqueue *rq, task_struct *p)
{
    // A task that was only boosted into the class has no runtime and nothing to give up.
    if (task_on_rq_queued(p) && p->dl.dl_runtime)
        dl_non_contending(p);
    // A sleeper is in this_bw, and in running_bw too until its zero-lag time, so both are settled
    // here. The timer handler no longer touches these sums once the flag is cleared.
    if (!task_on_rq_queued(p)) {
        if (state_test(&p->dl, DL_NON_CONTENDING))
            running_bw_sub(&p->dl, &rq->dl);
        queue_bw_sub(&p->dl, &rq->dl);
    }
    // The inactive timer, if armed, now only releases the admitted share.
    state_clear(&p->dl, DL_NON_CONTENDING);
    // Left while asleep with no timer armed: nothing would release the
    // admitted share later, and entering again would count it twice.
    if (!task_on_rq_queued(p) && !task_has_dl_policy(p) && !hrtimer_active(&p->dl.inactive_timer)) {
        admitted_sub(&rq->dl, p->dl.dl_bw);
        deadline_params_clear(p);
    }
}

static void dl_enter_class(sched_runqueue *rq, task_struct *p)
{
    // dl_admission_update has already taken out the old share of a task whose timer was armed, so
    // the timer must not fire and release it again.
    timer_cancel_put(&p->dl.inactive_timer, p);
    // A sleeping task joins this_bw only; dl_contending adds it to running_bw when it wakes.
    if (!task_on_rq_queued(p)) {
        queue_bw_add(&p->dl, &rq->dl);
        return;
    }
    if (rq->curr != p)
        rq_resched_if_dl_current(rq, p);
}

static void dl_prio_change(sched_runqueue *rq, task_struct *p, int)
{
    if (task_on_rq_queued(p) || task_current(rq, p))
        rq_resched_current(rq);
}

// Dequeue, yield, put_prev, tick and account_current all reach dl_charge_current, so run time is
// charged by one rule wherever it is noticed.
SCHED_CLASS_SECTION(3) constinit const sched_class_ops dl_sched_class = {
    .enqueue = dl_enqueue_task,
    .dequeue = dl_dequeue_task,
    .yield_current = dl_yield,
    .yield_toward = nullptr,
    .wakeup_preempt = dl_wakeup_preempt,
    .pick_next = dl_pick_next,
    .put_prev = dl_put_prev_task,
    .set_next = dl_set_next_task,
    .tick = dl_task_tick,
    .fork_hook = dl_task_fork,
    .dead_hook = nullptr,
    .leave_class = dl_leave_class,
    .enter_class = dl_enter_class,
    .prio_change = dl_prio_change,
    .rr_interval = nullptr,
    .account_current = dl_charge_current,
    .group_change = nullptr,
};

// Timers.

hrtimer_restart dl_replenish_timer_fire(hr_timer *timer)
{
    deadline_entity *dl = container_of(timer, deadline_entity, replenish_timer);
    task_struct *p = dl_task_of(dl);
    sched_runqueue *rq = rq_of(dl);
    unsigned long flags = rq_lock_task(p);
    // The task may have changed class, been boosted or been replenished since the timer was armed,
    // and then there is nothing to do but drop the reference.
    if (dl_task(p) && !dl_boosted(dl) && state_test(dl, DL_THROTTLED)) {
        rq_clock_update(rq);
        // A sleeping task gets its runtime and loses the throttle but stays out of the tree; its
        // wakeup will queue it.
        if (!task_on_rq_queued(p)) {
            dl_replenish(dl);
        } else {
            dl_enqueue_task(rq, p, ENQUEUE_REPLENISH);
            rq_resched_if_dl_current(rq, p);
        }
    }
    rq_unlock(flags);
    // Gives back the reference taken when the timer was armed. It comes last because the timer
    // lies inside the task, which may be freed here.
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

hrtimer_restart dl_inactive_timer_fire(hr_timer *timer)
{
    deadline_entity *dl = container_of(timer, deadline_entity, inactive_timer);
    task_struct *p = dl_task_of(dl);
    sched_runqueue *rq = rq_of(dl);
    deadline_queue *q = &rq->dl;
    unsigned long flags = rq_lock_task(p);
    rq_clock_update(rq);
    // The task has left the class or died, so its admitted share ends now. It is subtracted before
    // deadline_params_clear sets dl_bw to zero.
    if (!dl_task(p) || p->state == TASK_DEAD) {
        if (p->state == TASK_DEAD && state_test(dl, DL_NON_CONTENDING)) {
            running_bw_sub(dl, q);
            queue_bw_sub(dl, q);
            state_clear(dl, DL_NON_CONTENDING);
        }
        admitted_sub(q, dl->dl_bw);
        // A task still in the class but asleep loses only its running share, which others can then
        // reclaim; it stays in this_bw and admitted.
        deadline_params_clear(p);
    } else if (state_test(dl, DL_NON_CONTENDING)) {
        running_bw_sub(dl, q);
        state_clear(dl, DL_NON_CONTENDING);
    }
    rq_unlock(flags);
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

void dl_replenish_timer_init(deadline_entity *dl)
{
    hrtimer_init(&dl->replenish_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    dl->replenish_timer.function = dl_replenish_timer_fire;
}

void dl_inactive_timer_init(deadline_entity *dl)
{
    hrtimer_init(&dl->inactive_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    dl->inactive_timer.function = dl_inactive_timer_fire;
}
