// The scheduler's own records: the run queue, the class queues, task groups
// and the class operation tables. Everything here runs with interrupts
// masked: masking is the run-queue lock of this single-processor system.
#pragma once
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/slab.h>
#include <morvu/sched_clock.h>
#include <morvu/jump_label.h>
#include <morvu/cputime.h>
#include <morvu/module.h>
#include <morvu/compiler.h>

struct sched_runqueue;

// Dequeue flags.
constexpr int DEQUEUE_SLEEP = 0x1;
constexpr int DEQUEUE_SAVE = 0x2;
constexpr int DEQUEUE_MOVE = 0x4;
constexpr int DEQUEUE_NOCLOCK = 0x8;
// Enqueue flags.
constexpr int ENQUEUE_WAKEUP = 0x1;
constexpr int ENQUEUE_RESTORE = 0x2;
constexpr int ENQUEUE_MOVE = 0x4;
constexpr int ENQUEUE_NOCLOCK = 0x8;
constexpr int ENQUEUE_HEAD = 0x10;
constexpr int ENQUEUE_REPLENISH = 0x20;
// Wake flags passed to wakeup_preempt (WF_SYNC comes from <morvu/wait.h>).
constexpr int WF_FORK = 0x2;

// Task sched_flags bits.
constexpr u8 SCHED_FLAG_RESET_ON_FORK_BIT = 0x80;
constexpr u8 SCHED_FLAG_CONTRIB_LOAD_BIT = 0x40;
constexpr u8 SCHED_IO_IN_IOWAIT_BIT = 0x20;

// Clock-update flags of the run queue: the word holds these two alone.
constexpr unsigned CLOCK_SKIP_REQUESTED = 0x1;
constexpr unsigned CLOCK_SKIP_ACTIVE = 0x2;

constexpr u64 NICE_0_WEIGHT = 1024;

struct fair_queue {
    load_weight load;
    u32 nr_running;             // entities queued here
    u32 h_nr_running;           // tasks queued here or below
    u32 idle_h_nr_running;      // of those, idle-policy tasks
    u64 min_vruntime;           // only moves forward
    rb_root_cached timeline;    // queued entities by vruntime; the current one is not in it
    fair_entity *curr;
    fair_entity *next;
    fair_entity *last;
    fair_entity *skip;
    sched_runqueue *rq;
    int on_list;
    list_head leaf_link;
    task_group *tg;
    int runtime_enabled;
    s64 runtime_remaining;
    u64 throttled_clock;
    u64 throttled_clock_task;
    u64 throttled_clock_task_time;
    int throttled;
    int throttle_count;
    list_head throttled_list;
};

constexpr int RT_PRIO_WORDS = (MAX_RT_PRIO + 1 + 31) / 32;
struct rt_prio_array {
    list_head queue[MAX_RT_PRIO];
    u32 bitmap[RT_PRIO_WORDS];  // bit 100 always set as the search end
};

struct rt_queue {
    rt_prio_array active;
    unsigned int rt_nr_running;
    unsigned int rr_nr_running;
    int highest_prio;
    int rt_queued;
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime;
    unsigned long rt_nr_boosted;
    sched_runqueue *rq;
    task_group *tg;
};

struct rt_budget {
    u64 rt_period;
    u64 rt_runtime;
    hr_timer rt_period_timer;
    int rt_period_active;
};

struct dl_admission {
    u64 bw;
    u64 total_bw;
};

struct deadline_queue {
    rb_root_cached root;
    unsigned int dl_nr_running;
    dl_admission admission;
    u64 running_bw;
    u64 this_bw;
    u64 extra_bw;
    u64 bw_ratio;
};

struct fair_bandwidth {
    u64 period;
    u64 quota;
    u64 runtime;
    u64 hierarchical_quota;
    u8 idle;
    u8 period_active;
    u8 slack_started;
    u32 nr_periods;
    u32 nr_throttled;
    u64 throttled_time;
    hr_timer period_timer;
    hr_timer slack_timer;
    list_head throttled_queues;
};

struct task_group {
    void *css;
    fair_entity **se;
    fair_queue **fq;
    unsigned long shares;
    fair_bandwidth fair_bw;
    rt_entity **rt_se;
    rt_queue **rt_rq;
    rt_budget rt_bandwidth;
    list_head list;
    task_group *parent;
    list_head siblings;
    list_head children;
};

struct sched_runqueue {
    unsigned int nr_running;
    u64 nr_switches;
    fair_queue fair;
    rt_queue rt;
    deadline_queue dl;
    list_head leaf_fair_queues;
    unsigned int nr_uninterruptible;
    task_struct *curr;
    task_struct *idle;
    mm_struct *prev_mm;
    unsigned int clock_update_flags;
    u64 clock;
    u64 clock_task;
    // sched_clock_now's value in line: opened by sched_clock_start.
    sched_clock_gate clock_gate;
    atomic_t nr_iowait;
    unsigned int membarrier_state;
    unsigned long load_sample_time;
    long load_last_active;
    hr_timer hrtick_timer;
};

// A scheduling class: 17 slots; a null slot is "not provided".
struct sched_class_ops {
    void (*enqueue)(sched_runqueue *rq, task_struct *p, int flags);
    void (*dequeue)(sched_runqueue *rq, task_struct *p, int flags);
    void (*yield_current)(sched_runqueue *rq);
    bool (*yield_toward)(sched_runqueue *rq, task_struct *p);
    void (*wakeup_preempt)(sched_runqueue *rq, task_struct *p, int wake_flags);
    task_struct *(*pick_next)(sched_runqueue *rq);
    void (*put_prev)(sched_runqueue *rq, task_struct *p);
    void (*set_next)(sched_runqueue *rq, task_struct *p, bool first);
    void (*tick)(sched_runqueue *rq, task_struct *p, int queued);
    void (*fork_hook)(task_struct *p);
    void (*dead_hook)(task_struct *p);
    void (*leave_class)(sched_runqueue *rq, task_struct *p);
    void (*enter_class)(sched_runqueue *rq, task_struct *p);
    void (*prio_change)(sched_runqueue *rq, task_struct *p, int oldprio);
    unsigned int (*rr_interval)(sched_runqueue *rq, task_struct *p);
    void (*account_current)(sched_runqueue *rq);
    void (*group_change)(task_struct *p, int kind);
};
static_assert(sizeof(sched_class_ops) == 17 * sizeof(void *));

// The four instances sit consecutively, weakest first; each is placed in
// its own section and the linker lays the sections out in this order.
extern const sched_class_ops idle_sched_class;
extern const sched_class_ops fair_sched_class;
extern const sched_class_ops rt_sched_class;
extern const sched_class_ops dl_sched_class;
#define SCHED_CLASS_SECTION(n) __attribute__((section("sched_class_" #n), used, aligned(sizeof(void *))))

// Stronger classes sit at higher addresses.
inline bool sched_class_above(const sched_class_ops *a, const sched_class_ops *b) { return a > b; }

extern sched_runqueue runqueue;
extern task_group root_task_group;
extern list_head task_groups;
extern kmem_cache *task_group_cache;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_child_runs_first;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
extern bool sched_clock_running;
extern bool scheduler_running;

inline sched_runqueue *task_rq(const task_struct *) { return &runqueue; }
inline bool task_on_rq_queued(const task_struct *p) { return p->on_rq == 1; }
inline bool task_current(const sched_runqueue *rq, const task_struct *p) { return rq->curr == p; }
inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE; }
inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
inline bool valid_policy(int policy) { return fair_policy(policy) || rt_policy(policy) || dl_policy(policy); }
inline bool task_has_idle_policy(const task_struct *p) { return p->policy == SCHED_IDLE; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool task_is_realtime(const task_struct *p) { return rt_prio(p->prio); }
inline bool task_has_dl_policy(const task_struct *p) { return dl_policy((int)p->policy); }
inline bool task_has_rt_policy(const task_struct *p) { return rt_policy((int)p->policy); }
inline void resched_flag_clear(task_struct *p) { task_flag_clear(p, TIF_NEED_RESCHED_MASK); }
inline bool test_tsk_need_resched(const task_struct *p) { return task_flag_test(p, TIF_NEED_RESCHED_MASK); }

// Locks the task's run queue: masks interrupts, waiting out a move in
// progress. Returns the old mask.
unsigned long rq_lock_task(task_struct *p);
inline void rq_unlock(unsigned long flags) { arch_local_irq_restore(flags); }

extern static_key sched_clock_key;
// The run queue's clock catches up with sched_clock; the task clock moves
// by the same delta. Returns the task clock, for callers that read it
// next: the new value stays in its registers. For callers where no skip
// can be active.
inline u64 rq_clock_catch_up(sched_runqueue *rq)
{
    u64 now = sched_clock_gate_read(&rq->clock_gate);
    s64 delta = (s64)(now - rq->clock);
    if (delta < 0)
        return rq->clock_task;
    rq->clock = now;
    u64 task = rq->clock_task + (u64)delta;
    rq->clock_task = task;
    return task;
}
// The same unless a skip is active.
inline u64 rq_clock_task_update(sched_runqueue *rq)
{
    if (rq->clock_update_flags & CLOCK_SKIP_ACTIVE)
        return rq->clock_task;
    return rq_clock_catch_up(rq);
}
inline void rq_clock_update(sched_runqueue *rq) { (void)rq_clock_task_update(rq); }
inline void rq_clock_skip_update(sched_runqueue *rq) { rq->clock_update_flags |= CLOCK_SKIP_REQUESTED; }
void rq_check_preempt(sched_runqueue *rq, task_struct *p, int wake_flags);
// No other processor to interrupt: the flag is all.
inline void rq_resched_current(sched_runqueue *rq)
{
    task_struct *curr = rq->curr;
    if (!test_tsk_need_resched(curr))
        task_flag_set(curr, TIF_NEED_RESCHED_MASK);
}
// A fatal assertion that a count is not zero: the trap tests the count
// itself, with no truth value made of it first.
#ifdef __BUG_ENTRY
#define SCHED_BUG_ON_ZERO(count) __BUG_ENTRY("tweqi %3,0", 0, "r"(static_cast<unsigned long>(count)))
#else
#define SCHED_BUG_ON_ZERO(count) BUG_ON(!(count))
#endif
// The same with interrupts masked on the one processor: nothing else
// changes the flags meanwhile, so a plain read and write set the bit (and
// the reservation loop's frame is not paid).
// curr: the run queue's current task.
inline void rq_resched_task_masked(task_struct *curr)
{
    if (!(curr->thread_flags & TIF_NEED_RESCHED_MASK))
        curr->thread_flags |= TIF_NEED_RESCHED_MASK;
}
void class_change_handle(sched_runqueue *rq, task_struct *p, const sched_class_ops *prev_class, int oldprio);
void rq_enqueue_task(sched_runqueue *rq, task_struct *p, int flags);
void rq_dequeue_task(sched_runqueue *rq, task_struct *p, int flags);
void sched_atomic_sleep_report(task_struct *p);
hrtimer_restart rq_hrtick_fire(hr_timer *timer);

// Fair class (fair.cpp).
extern const u32 fair_nice_weights[40];
extern const u32 fair_nice_inverses[40];
extern int sched_thermal_decay_shift;
void fair_queue_init(fair_queue *fq);
task_struct *fair_pick_full(sched_runqueue *rq, task_struct *prev);
// A sleeper's wake-up leaves the counts of the sleep. The two bits sit in
// adjacent bytes, and most sleepers set neither: one halfword's test says
// so, in either byte order. The uninterruptible count is taken down by
// one without a branch.
static_assert(offsetof(task_struct, sched_io_flags) == offsetof(task_struct, sched_flags) + 1 &&
              offsetof(task_struct, sched_flags) % alignof(u16) == 0);
inline void rq_wake_counts(sched_runqueue *rq, const task_struct *p)
{
    struct count_bytes {
        u8 sched, io;
    };
    using u16_alias [[gnu::may_alias]] = u16;
    constexpr u16 contrib = __builtin_bit_cast(u16, count_bytes{SCHED_FLAG_CONTRIB_LOAD_BIT, 0});
    constexpr u16 iowait = __builtin_bit_cast(u16, count_bytes{0, SCHED_IO_IN_IOWAIT_BIT});
    const u16 bits =
        *reinterpret_cast<const u16_alias *>(reinterpret_cast<const u8 *>(p) + offsetof(task_struct, sched_flags));
    if (likely(!(bits & (contrib | iowait))))
        return;
    rq->nr_uninterruptible -= (bits & contrib) != 0;
    if (bits & iowait)
        atomic_dec(&rq->nr_iowait);
}
// The rest of task_wake_up_core for a task that is not queued, with
// interrupts masked (flags: the mask to restore), through its class's
// slots: the clock, the counts, the enqueue, the preemption check and the
// state. Returns 1.
int wake_up_class_general(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags);
// The same for a task of another class than the fair one: a real-time
// task whose enqueue makes no call takes the steps in line.
int wake_up_other_class(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags);
// The rest of task_wake_up_core for a fair task that is not queued, with
// interrupts masked (flags: the mask to restore): the clock, the counts,
// the enqueue, the preemption check and the state. Returns 1.
int fair_task_wake_up(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags);
// The same for any such task and waker: the path fair_task_wake_up takes
// for what its own short one leaves out.
int fair_task_wake_up_general(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags);
// sched_tick for a fair current task: the clock, the class's tick and the
// load sample.
void fair_sched_tick_rest(sched_runqueue *rq, task_struct *curr);
task_struct *fair_yield_pick(sched_runqueue *rq, task_struct *prev);
// A fair yield whose class part may run inside the switch: another task
// is runnable and the task is not a batch one (whose yield reads no
// clock), so that the class's yield reads the clock, charges and asks for
// the skip, all of which the switch's start may do instead.
inline bool fair_yield_in_switch(const sched_runqueue *rq, const task_struct *p)
{
    return rq->nr_running > 1 && p->policy != SCHED_BATCH;
}
// And, at the pick (the quiescent-state note at the switch's start may
// wake a task): every runnable task is fair, and the task is the root
// queue's current entity (so of the root queue: a queue's current entity
// is one of its own) and queued, the queue without bandwidth.
inline bool fair_yield_pick_ok(const sched_runqueue *rq, const task_struct *p)
{
    return rq->nr_running == rq->fair.h_nr_running && rq->fair.curr == &p->se && p->se.on_rq &&
           !rq->fair.runtime_enabled;
}
// A fair task's sleep: its dequeue and the pick that follows in one call,
// for a task that fair_sleep_pick_ok accepts. Nullptr: no fair task is
// left, the idle task runs.
task_struct *fair_sleep_pick(sched_runqueue *rq, task_struct *prev);
// The same for any such sleeper and queue: the path fair_sleep_pick takes
// for the sleepers its own short one leaves out.
task_struct *fair_sleep_pick_general(sched_runqueue *rq, task_struct *prev);
// Every runnable task is fair, and the sleeper is the root queue's current
// entity (so of the root queue: a queue's current entity is one of its
// own). The root group takes no bandwidth: its queue is never limited or
// throttled.
inline bool fair_sleep_pick_ok(const sched_runqueue *rq, const task_struct *p)
{
    return p->sched_class == &fair_sched_class && rq->nr_running == rq->fair.h_nr_running &&
           rq->fair.curr == &p->se;
}
// A queue's load takes or gives back an entity's weight: its cached
// inverse is spent.
inline void queue_load_add(fair_queue *q, u32 w)
{
    q->load.weight += w;
    q->load.inv_weight = 0;
}
inline void queue_load_sub(fair_queue *q, u32 w)
{
    q->load.weight -= w;
    q->load.inv_weight = 0;
}
// A running, queued task's class change into the fair class: its
// enqueue, set-next and the class's entry, in that order, for any such
// task and queue.
void fair_enter_running_general(sched_runqueue *rq, task_struct *p, int flags);
// The same where it makes no call, in line in the de-boost, which then
// keeps one frame for both classes' steps: p is the current task and
// queued, the flags hold no wake-up. A task of the root queue without
// bandwidth, with no current entity there, never enters the time line:
// the enqueue's insert and the set-next's erase would leave it as it was.
// The charge finds no current entity, and the entry's fix-up is that of a
// queued task. A queue off the leaf list takes the steps one by one.
inline void fair_enter_running(sched_runqueue *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    // The tests that want zero in one branch. Without a parent, the
    // entity's queue is the root one, whose group takes no bandwidth.
    fair_queue *q = &rq->fair;
    const unsigned long off =
        reinterpret_cast<unsigned long>(se->parent) | se->on_rq | reinterpret_cast<unsigned long>(q->curr);
    if (unlikely(off || !q->on_list))
        return fair_enter_running_general(rq, p, flags);
    // The set-next's current entity: no step before the end reads it.
    q->curr = se;
    se->vruntime += q->min_vruntime;
    queue_load_add(q, se->load.weight);
    q->nr_running++;
    se->on_rq = 1;
    se->depth = 0;
    q->h_nr_running++;
    q->idle_h_nr_running += task_has_idle_policy(p);
    if (likely(!q->throttled))
        rq->nr_running++;
    se->start_time = rq->clock_task;
    se->prev_run_time = se->run_time;
    // The de-boost's priority set runs with interrupts masked.
    rq_resched_task_masked(p);
}
void load_weight_set(task_struct *p, bool update_load);
u64 fair_slice(fair_queue *fq, fair_entity *se);
u64 fair_scaled_delta(u64 delta, u32 weight, load_weight *lw);
void fair_charge_current(fair_queue *fq);
void fair_place_entity(fair_queue *fq, fair_entity *se, bool initial);
void fair_entity_attach(fair_entity *se);
void sched_fair_class_startup();
inline bool entity_is_task(const fair_entity *se) { return !se->own_queue; }
task_struct *fair_task_of(fair_entity *se);

void fair_entity_enqueue(fair_queue *q, fair_entity *se, int flags);
void fair_entity_dequeue(fair_queue *q, fair_entity *se, int flags);

// Task groups and fair bandwidth (group.cpp).
using task_group_visitor = int (*)(task_group *tg, void *data);
// Depth-first over the subtree: down on entry, up on exit of each group;
// a non-zero result stops the walk and is returned.
int task_group_walk(task_group *from, task_group_visitor down, task_group_visitor up, void *data);
int task_group_walk_nop(task_group *tg, void *data);
[[nodiscard]] task_group *task_group_create(task_group *parent);
void task_group_online(task_group *tg, task_group *parent);
void task_group_release(task_group *tg);
void task_group_free(task_group *tg);
// The group is the one of the task's control-group state, passed by the
// caller until control groups exist.
void task_group_move_task(task_struct *p, task_group *tg);
// A task's entities hang off its group's queues (one processor: slot 0).
inline void task_point_at_group(task_struct *p, task_group *tg)
{
    p->se.queue = tg->fq[0];
    p->se.parent = tg->se[0];
    p->rt.queue = tg->rt_rq[0];
    p->rt.parent = tg->rt_se[0];
}
// The fair class's group change of a task on no queue: its entities point
// at the group's and its depth follows.
inline void fair_task_point_at_group(task_struct *p)
{
    task_point_at_group(p, p->sched_task_group);
    p->se.depth = p->se.parent ? p->se.parent->depth + 1 : 0;
}
int fair_group_alloc(task_group *tg, task_group *parent);
void fair_group_entry_init(task_group *tg, fair_queue *fq, fair_entity *se, int cpu, fair_entity *parent);
void fair_group_online(task_group *tg);
void fair_group_unlink(task_group *tg);
void fair_group_free(task_group *tg);
[[nodiscard]] int fair_group_shares_set(task_group *tg, unsigned long shares);
void fair_group_weight_update(fair_entity *se);
void fair_leaf_list_add(fair_queue *fq);
void fair_leaf_list_del(fair_queue *fq);
// A queue counts throttled ancestors, itself included.
inline bool fair_throttled_hierarchy(const fair_queue *fq) { return fq->throttle_count != 0; }
void fair_bandwidth_init(fair_bandwidth *b);
[[nodiscard]] int fair_bandwidth_set(task_group *tg, u64 period, u64 quota);
void fair_bandwidth_start(fair_bandwidth *b);
hrtimer_restart sched_cfs_period_timer(hr_timer *timer);
hrtimer_restart fair_bandwidth_slack_fire(hr_timer *timer);
void fair_runtime_account(fair_queue *fq, u64 delta);
bool fair_queue_throttle(fair_queue *fq);
void fair_queue_unthrottle(fair_queue *fq);
void fair_bandwidth_distribute(fair_bandwidth *b);
bool fair_bandwidth_check_put(fair_queue *fq);
void fair_bandwidth_check_enqueue(fair_queue *fq);
void fair_bandwidth_return_surplus(fair_queue *fq);
void fair_group_charge_zero(fair_queue *fq);
void fair_group_change(task_struct *p, int kind);
extern unsigned int sysctl_sched_cfs_bandwidth_slice_us;
// Set while the CPU controller is bound to the unified hierarchy.
extern bool &cpu_cgrp_subsys_on_dfl_key;
// Whether the task's default-hierarchy cgroup is the root.
bool cgroup_task_in_root(const task_struct *task);

// Real-time class (rt.cpp).
struct sysctl_entry;
extern rt_budget def_rt_bandwidth;
extern int sysctl_sched_rr_timeslice_ms;
extern sysctl_entry sched_rt_sysctls[3];
extern bool rt_throttle_reported;
void rt_queue_init(rt_queue *rt_rq);
void rt_budget_init(rt_budget *b, u64 period, u64 runtime);
void rt_group_entry_init(task_group *tg, rt_queue *rt_rq, rt_entity *rt_se, int cpu, rt_entity *parent);
int rt_group_alloc(task_group *tg, task_group *parent);
void rt_group_free(task_group *tg);
[[nodiscard]] int rt_group_set_bandwidth(task_group *tg, u64 period, u64 runtime);
[[nodiscard]] int rt_group_set_runtime(task_group *tg, s64 us);
[[nodiscard]] int rt_group_set_period(task_group *tg, u64 us);
s64 rt_group_runtime_us(const task_group *tg);
u64 rt_group_period_us(const task_group *tg);
bool rt_group_can_attach(const task_group *tg, const task_struct *p);
bool rt_budget_accountable(rt_queue *rt_rq);
hrtimer_restart rt_period_timer_fire(hr_timer *timer);
int rt_schedulable_check(task_group *tg, void *data);
int rt_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int rr_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
u64 rt_group_runtime(const task_group *tg);
bool rt_bandwidth_enabled();
// The class's dequeue.
void rt_dequeue_running(sched_runqueue *rq, task_struct *p, int flags);
// The same for p the current task, of this class and queued, as a running
// task's dequeue and put in a class change out of the class (the put would
// charge nothing the dequeue left): the de-boost's, in line in
// rt_deboost_current, whose tests answer the charge's.
void rt_dequeue_current(sched_runqueue *rq, task_struct *p, int flags);
// Its removal for any task and queue, past the charge: the path the short
// one leaves the rest to.
void rt_dequeue_general(sched_runqueue *rq, task_struct *p, int flags);
// The class's enqueue for any task and queue.
void rt_enqueue_general(sched_runqueue *rq, task_struct *p, int flags);
// The usual de-boost: p, the current task of this class and queued, goes
// back to the fair class at priority prio (not a real-time one). Its
// clock update, its dequeue (save, move, clock updated), then the fair
// class's entry; the real-time class has no leave hook.
void rt_deboost_current(sched_runqueue *rq, task_struct *p, int prio);

// Deadline class (deadline.cpp). Entity state bits.
constexpr unsigned int DL_THROTTLED = 0x80;
constexpr unsigned int DL_YIELDED = 0x40;
constexpr unsigned int DL_NON_CONTENDING = 0x20;
constexpr unsigned int DL_OVERRUN = 0x10;
struct dl_budget {
    u64 dl_period;
    u64 dl_runtime;
};
extern dl_budget def_dl_bandwidth;
extern bool dl_deboost_reported;
extern bool dl_lag_reported;
void dl_budget_init(dl_budget *b, u64 period, u64 runtime);
void dl_queue_init(deadline_queue *dl_rq);
void deadline_params_clear(task_struct *p);
void dl_replenish_timer_init(deadline_entity *dl_se);
void dl_inactive_timer_init(deadline_entity *dl_se);
struct sched_attr_rec;
bool dl_params_valid(const sched_attr_rec *attr);
bool dl_params_changed(const task_struct *p, const sched_attr_rec *attr);
void dl_params_set(task_struct *p, const sched_attr_rec *attr);
void dl_params_get(const task_struct *p, sched_attr_rec *attr);
// 0 when admitted, -1 when not (the caller reports -EBUSY).
int dl_admission_update(task_struct *p, const sched_attr_rec *attr, int policy);
int dl_global_validate();
void dl_global_apply();
bool dl_entity_preempt(const deadline_entity *a, const deadline_entity *b);
void dl_replenish(deadline_entity *dl_se);
hrtimer_restart dl_replenish_timer_fire(hr_timer *timer);
hrtimer_restart dl_inactive_timer_fire(hr_timer *timer);

// Priority-inheritance mutexes (kernel/locking/rtmutex.cpp).
void rtmutex_adjust_pi_task(task_struct *p);

// CPU-time accounting and load average (cputime.cpp, loadavg.cpp, cpuacct.cpp).
void load_average_tick(sched_runqueue *rq);
extern unsigned long load_sample_time;
extern atomic_t load_active_tasks;
extern unsigned long load_avgs[3];

// Hooks of other subsystems (those of asynchronous rings, block plugs and
// control groups are stand-ins until their owners land).
void worker_note_sleeping(task_struct *p);
void worker_mark_running(task_struct *p);
void worker_info_print(const char *log_lvl, task_struct *p);
void io_wq_worker_blocking(task_struct *t);
void io_wq_worker_resumed(task_struct *t);
void blk_plug_flush_list(task_plug *plug, bool from_schedule);
bool blk_plug_has_work(const task_plug *plug);
void rcu_note_quiescent();
void group_cputime_running_add(signal_group *sig, int field, u64 ns);
struct cgroup;
void cgroup_cputime_account(cgroup *cg, u64 ns);
void cgroup_cputime_account_field(cgroup *cg, int kind, u64 ns);
cgroup *task_dfl_cgroup(const task_struct *task);

// A task of the boot bundle sits in every hierarchy's root group: its run
// time goes to the root cpuacct record alone, and no control group keeps
// its own totals. Most tasks are there, so the charges test it first.
extern cgroup_css_bundle init_css_bundle;
inline bool task_in_boot_bundle(const task_struct *p) { return p->cgroups == &init_css_bundle; }

void task_groups_charge_slow(task_struct *p, u64 delta);

// The run time's charge to the task's cpuacct and control groups.
inline void task_groups_charge(task_struct *p, u64 delta)
{
    if (likely(task_in_boot_bundle(p)))
        root_cpuacct.usage += delta;
    else
        task_groups_charge_slow(p, delta);
}

// The run time of a real-time or deadline task, with its accounting.
inline void task_run_time_charge(task_struct *curr, u64 now, u64 delta)
{
    curr->se.run_time += delta;
    if (unlikely(curr->signal->cputimer.active))
        group_cputime_running_add(curr->signal, 2, delta);
    curr->se.start_time = now;
    task_groups_charge(curr, delta);
}
void sigpending_recompute_current();
