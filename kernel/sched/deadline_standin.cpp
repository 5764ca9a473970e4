// Stand-in for the deadline class until it is built: parameters are
// checked and stored as the class will, but no bandwidth is admitted, so a
// deadline request ends in -EBUSY; queueing a task here is a fatal
// assertion.
#include "sched.h"

// Keeps deadline parameters consistent between a request record and a task's entity, and fills the
// scheduler's class table with hooks that run nothing. A request passes the validity check, is
// compared with what the entity holds, is stored with two derived ratios, and can be read back.
// The single run queue's deadline part holds the bandwidth figures, which are set apart from the
// queue's own counters.
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;

// Setting, comparing and reading back share this mask, so request bits outside it are neither
// stored nor seen as a change.
constexpr unsigned int SCHED_DL_FLAGS = 0x10000006;

void dl_queue_init(deadline_queue *dl_rq)
{
    dl_rq->root = RB_ROOT_CACHED;
    dl_rq->dl_nr_running = 0;
    dl_rq->running_bw = 0;
    dl_rq->this_bw = 0;
}

// A runtime of ~0ULL means no limit and skips the ratio calls.
void dl_bandwidth_init(u64 period, u64 runtime)
{
    deadline_queue *dl_rq = &runqueue.dl;
    dl_rq->admission.bw = runtime == ~0ULL ? ~0ULL : sched_bw_ratio(period, runtime);
    dl_rq->admission.total_bw = 0;
    // The arguments are swapped here, giving the inverse ratio. The unlimited value 256 is (1 <<
    // 20) >> 12, in step with extra_bw's 1 << 20.
    dl_rq->bw_ratio = runtime == ~0ULL ? 256 : sched_bw_ratio(runtime, period) >> 12;
    dl_rq->extra_bw = runtime == ~0ULL ? (1u << 20) : sched_bw_ratio(period, runtime);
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
    // With no other entity involved, pi_se points back at its own entity.
    dl->pi_se = dl;
}

void dl_entity_timers_init(deadline_entity *dl_se)
{
    hrtimer_init(&dl_se->replenish_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
}

bool dl_params_valid(const sched_attr_rec *attr)
{
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return true;
    if (attr->sched_deadline == 0 || attr->sched_runtime < 1024)
        return false;
    // Keeping bit 63 clear keeps these spans within the signed comparison in dl_entity_preempt.
    if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
        return false;
    // A zero period stands for the deadline: runtime 2000000, deadline 5000000 and period 0 are
    // checked with period 5000000.
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    if (attr->sched_runtime > attr->sched_deadline || attr->sched_deadline > period)
        return false;
    // Widening comes before the multiplication, since a setting above 4294967 times 1000 would
    // wrap in 32 bits.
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
    dl->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    dl->flags = (unsigned int)(attr->sched_flags & SCHED_DL_FLAGS);
    // Uses the stored period, after the zero fallback; with a zero request period, bandwidth and
    // density therefore come out equal.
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
    // The cast matters: a 32-bit complement would zero-extend and wipe the caller's upper 32 flag
    // bits.
    attr->sched_flags = (attr->sched_flags & ~(u64)SCHED_DL_FLAGS) | dl->flags;
}

// Refuses without reading its arguments, so total_bw stays as initialised here.
int dl_admission_update(task_struct *, const sched_attr_rec *, int) { return -1; }

bool dl_entity_preempt(const deadline_entity *a, const deadline_entity *b)
{
    // The signed difference survives clock wrap: a at 5 and b at 2^64 - 10 differ by 15, so b is
    // earlier. Equal deadlines do not preempt.
    return (s64)(a->deadline - b->deadline) < 0;
}

static void dl_enqueue_task(sched_runqueue *, task_struct *, int) { BUG(); }
static void dl_dequeue_task(sched_runqueue *, task_struct *, int) {}
static void dl_yield(sched_runqueue *) {}
static void dl_wakeup_preempt(sched_runqueue *, task_struct *, int) {}
// Null tells the caller this class has nothing to run.
static task_struct *dl_pick_next(sched_runqueue *) { return nullptr; }
static void dl_put_prev_task(sched_runqueue *, task_struct *) {}
static void dl_set_next_task(sched_runqueue *, task_struct *, bool) {}
static void dl_task_tick(sched_runqueue *, task_struct *, int) {}
static void dl_task_fork(task_struct *) {}
static void dl_leave_class(sched_runqueue *, task_struct *) {}
static void dl_enter_class(sched_runqueue *, task_struct *) {}
static void dl_prio_change(sched_runqueue *, task_struct *, int) {}
static void dl_charge_current(sched_runqueue *) {}

// Null entries, unlike the empty hooks, cannot be called, so a caller must test them first.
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
