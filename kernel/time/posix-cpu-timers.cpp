// CPU-time clocks and timers: clocks of one thread or of a whole process,
// timers that expire when such a clock reaches a value, the CPU-time
// limits, and the per-tick check of the running task.
#include <morvu/posix-timers.h>
#include <morvu/sched.h>
#include <morvu/cputime.h>
#include <morvu/signal.h>
#include <morvu/pid.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// Means that no expiry is cached. Being the largest u64, it lets the "sample >= next_expiry" and
// "newexp < next_expiry" tests work without a special case.
constexpr u64 CACHE_NONE = ~0ull;
// Timers collected per kind and tick; the rest wait for the next tick.
constexpr int MAX_COLLECTED = 19;
constexpr unsigned DL_OVERRUN_BIT = 1u << 4;

pid_object *task_pid_of(task_struct *t, int type) { return *task_pid_ptr(t, type); }

// The pid a CPU clock names, or null. Reading the caller's own thread as
// a process clock means its process.
pid_object *pid_for_clock(s32 clock, bool gettime)
{
    task_struct *curr = get_current();
    bool thread = cpuclock_perthread(clock);
    int upid = cpuclock_pid(clock);
    // Rejecting the kind here keeps it within the arrays of CPUCLOCK_MAX entries that callers
    // later index with it.
    if (cpuclock_which(clock) >= CPUCLOCK_MAX)
        return nullptr;
    if (upid == 0)
        return task_pid_of(curr, thread ? PIDTYPE_PID : PIDTYPE_TGID);
    pid_object *pid = find_vpid(upid);
    if (!pid)
        return nullptr;
    if (thread) {
        task_struct *t = pid_task(pid, PIDTYPE_PID);
        // A thread clock is offered only for threads that share the caller's signal_group; a
        // thread of another process gives null, which callers turn into -EINVAL.
        return t && t->signal == curr->signal ? pid : nullptr;
    }
    if (gettime && pid == task_pid_of(curr, PIDTYPE_PID))
        return task_pid_of(curr, PIDTYPE_TGID);
    // The id has to be that of a process. A mere thread's id finds no task under PIDTYPE_TGID and
    // is refused.
    return pid_task(pid, PIDTYPE_TGID) ? pid : nullptr;
}

int validate_clock_permissions(s32 clock) { return pid_for_clock(clock, false) ? 0 : -EINVAL; }

int clock_pid_type(s32 clock) { return cpuclock_perthread(clock) ? PIDTYPE_PID : PIDTYPE_TGID; }

task_struct *cpu_timer_task(posix_timer *timer)
{
    return pid_task(timer->it.cpu.pid, clock_pid_type(timer->it_clock));
}

u64 cpu_timer_getexpires(const cpu_timer *ctmr) { return (u64)ctmr->node.expires; }
void cpu_timer_setexpires(cpu_timer *ctmr, u64 exp) { ctmr->node.expires = (s64)exp; }

bool cpu_timer_enqueue(timerqueue *head, cpu_timer *ctmr)
{
    ctmr->head = head;
    return timerqueue_add(head, &ctmr->node);
}

// A non-null head is the mark of a queued timer. Clearing it makes a second call return false
// without touching the queue, as happens for a timer that was never armed or has already expired.
bool cpu_timer_dequeue(cpu_timer *ctmr)
{
    if (!ctmr->head)
        return false;
    timerqueue_del(ctmr->head, &ctmr->node);
    ctmr->head = nullptr;
    return true;
}

void task_sample_cputime(task_struct *p, u64 *samples)
{
    samples[CPUCLOCK_PROF] = p->utime + p->stime;
    samples[CPUCLOCK_VIRT] = p->utime;
    samples[CPUCLOCK_SCHED] = task_runtime_now(p);
}

// CPUCLOCK_SCHED returns before the range check, which then guards the array index for the other
// kinds. An unknown kind warns and reads as 0.
u64 cpu_clock_sample(int clkid, task_struct *p)
{
    u64 s[CPUCLOCK_MAX];
    if (clkid == CPUCLOCK_SCHED)
        return task_runtime_now(p);
    if (WARN_ON_ONCE(clkid >= CPUCLOCK_MAX))
        return 0;
    task_sample_cputime(p, s);
    return s[clkid];
}

void proc_sample_cputime_atomic(const task_cputime_atomic *at, u64 *samples)
{
    // With interrupts off, a tick on this CPU cannot change the totals between the reads, so the
    // three samples belong to one moment.
    irq_save_guard irq;
    samples[CPUCLOCK_PROF] = at->utime + at->stime;
    samples[CPUCLOCK_VIRT] = at->utime;
    samples[CPUCLOCK_SCHED] = at->sum_exec_runtime;
}

void store_samples(u64 *samples, u64 stime, u64 utime, u64 rtime)
{
    samples[CPUCLOCK_PROF] = stime + utime;
    samples[CPUCLOCK_VIRT] = utime;
    samples[CPUCLOCK_SCHED] = rtime;
}

// The running totals never go back: raise each to at least the sum.
void update_gt_cputime(task_cputime_atomic *at, const task_cputime *sum)
{
    irq_save_guard irq;
    if (sum->utime > at->utime)
        at->utime = sum->utime;
    if (sum->stime > at->stime)
        at->stime = sum->stime;
    if (sum->sum_exec_runtime > at->sum_exec_runtime)
        at->sum_exec_runtime = sum->sum_exec_runtime;
}

// While the group timer is inactive its totals are not relied on, and group_cputime_sum supplies
// the values. Callers about to arm something pass start: the totals are then raised to that sum
// and switched on, which also makes the tick look at the process timers. Plain reads pass false
// and change nothing.
u64 cpu_clock_sample_group(int clkid, task_struct *p, bool start)
{
    task_cputime_atomic *ct = &p->signal->cputimer;
    u64 samples[CPUCLOCK_MAX];
    if (!READ_ONCE(ct->active)) {
        task_cputime sum;
        group_cputime_sum(p, &sum);
        if (start) {
            // The totals are brought up to date before active is set, because whoever sees active
            // takes them as they stand.
            update_gt_cputime(ct, &sum);
            WRITE_ONCE(ct->active, 1);
            proc_sample_cputime_atomic(ct, samples);
        } else {
            store_samples(samples, sum.stime, sum.utime, sum.sum_exec_runtime);
        }
    } else {
        proc_sample_cputime_atomic(ct, samples);
    }
    return samples[clkid];
}

// Clock operations.

int posix_cpu_clock_getres(s32 which_clock, timespec64 *tp)
{
    int error = validate_clock_permissions(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = cpuclock_which(which_clock) == CPUCLOCK_SCHED ? 1 : (s32)TICK_NSEC;
    }
    return error;
}

// A bad clock id gives -EINVAL, and a good one -EPERM, since CPU time cannot be set.
int posix_cpu_clock_set(s32 which_clock, const timespec64 *)
{
    int error = validate_clock_permissions(which_clock);
    return error ? error : -EPERM;
}

int posix_cpu_clock_get(s32 which_clock, timespec64 *tp)
{
    int clkid = cpuclock_which(which_clock);
    pid_object *pid = pid_for_clock(which_clock, true);
    if (!pid)
        return -EINVAL;
    task_struct *tsk = pid_task(pid, clock_pid_type(which_clock));
    if (!tsk)
        return -EINVAL;
    // start is false because a read arms nothing; switching on the group totals would only give
    // the tick more to check.
    u64 t = cpuclock_perthread(which_clock) ? cpu_clock_sample(clkid, tsk) : cpu_clock_sample_group(clkid, tsk, false);
    *tp = ns_to_timespec64((s64)t);
    return 0;
}

int posix_cpu_timer_create(posix_timer *new_timer)
{
    pid_object *pid = pid_for_clock(new_timer->it_clock, false);
    if (!pid)
        return -EINVAL;
    new_timer->kclock = &clock_posix_cpu;
    timerqueue_init(&new_timer->it.cpu.node);
    new_timer->it.cpu.node.expires = 0;
    new_timer->it.cpu.head = nullptr;
    new_timer->it.cpu.firing = 0;
    INIT_LIST_HEAD(&new_timer->it.cpu.elist);
    // The timer holds a reference on the pid and not on the task, so the task may exit first.
    // cpu_timer_task then returns null, and the operations below each handle that.
    // posix_cpu_timer_del drops the reference.
    new_timer->it.cpu.pid = get_pid(pid);
    return 0;
}

// Thread clocks queue on the task itself, process clocks on the signal_group that all its threads
// share. p must therefore be the task that cpu_timer_task found for this timer.
cpu_timer_base *timer_base(posix_timer *timer, task_struct *p)
{
    int clkid = cpuclock_which(timer->it_clock);
    cpu_timer_bases *b = cpuclock_perthread(timer->it_clock) ? &p->posix_cputimers : &p->signal->posix_cputimers;
    return &b->bases[clkid];
}

void arm_timer(posix_timer *timer, task_struct *p)
{
    cpu_timer_base *base = timer_base(timer, p);
    cpu_timer *ctmr = &timer->it.cpu;
    u64 newexp = cpu_timer_getexpires(ctmr);
    // A timer that did not become the earliest in its queue cannot bring the next expiry forward.
    // Even one that did may not: itimers and the CPU limit share next_expiry and can be earlier
    // than the queue's head, so the value is only ever lowered here.
    if (!cpu_timer_enqueue(&base->queue, ctmr))
        return;
    if (newexp < base->next_expiry)
        base->next_expiry = newexp;
}

void bump_cpu_timer(posix_timer *timer, u64 now)
{
    cpu_timer *ctmr = &timer->it.cpu;
    // A one-shot timer keeps its expiry. For a periodic one, cpu_timer_catch_up works out the new
    // expiry from the old one, the interval and now, and it_overrun is handed to it for updating.
    if (!timer->it_interval)
        return;
    u64 exp = cpu_timer_catch_up(cpu_timer_getexpires(ctmr), (u64)timer->it_interval, now, &timer->it_overrun);
    cpu_timer_setexpires(ctmr, exp);
}

u64 cpu_timer_sample(posix_timer *timer, task_struct *p, bool start)
{
    int clkid = cpuclock_which(timer->it_clock);
    return cpuclock_perthread(timer->it_clock) ? cpu_clock_sample(clkid, p) : cpu_clock_sample_group(clkid, p, start);
}

void posix_cpu_timer_rearm(posix_timer *timer)
{
    irq_save_guard irq;
    task_struct *p = cpu_timer_task(timer);
    if (!p)
        return;
    // The sample comes first, as it also switches on the group totals for a process clock. The
    // expiry must be final before arm_timer, because the queue is ordered by it. If the task has
    // gone, the timer simply stays unqueued.
    u64 now = cpu_timer_sample(timer, p, true);
    bump_cpu_timer(timer, now);
    arm_timer(timer, p);
}

// Expects a timer that is already off its queue. An expiry of 0 marks it as disarmed;
// do_cpu_nanosleep waits for exactly that, and posix_cpu_timer_get reports no time left. A
// periodic timer whose signal was sent keeps its expiry and stays unqueued until
// posix_cpu_timer_rearm runs.
void cpu_timer_fire(posix_timer *timer)
{
    cpu_timer *ctmr = &timer->it.cpu;
    if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timer->sigq) {
        // A sleeper's timer.
        wake_up_process(timer->it_process);
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timer->it_interval) {
        posix_timer_send_signal(timer, 0);
        cpu_timer_setexpires(ctmr, 0);
    } else if (posix_timer_send_signal(timer, ++timer->it_requeue_pending)) {
        // Ignored: it keeps running until the next setting.
        posix_cpu_timer_rearm(timer);
        // Second increase on this path. If REQUEUE_PENDING is 1, a count of 4 became 5 for the
        // send and becomes 6 here, so the pending bit is clear again for a timer that is already
        // running.
        ++timer->it_requeue_pending;
    }
}

// With interrupts off, it unqueues the timer, samples the clock, works out the old remaining time
// and then stores and arms the new setting. TIMER_RETRY means that the tick has collected the
// timer but not yet dealt with it: old is filled in, the new setting is not applied, and the
// caller has to call again.
int posix_cpu_timer_set(posix_timer *timer, int timer_flags, const itimerspec64 *nw, itimerspec64 *old)
{
    cpu_timer *ctmr = &timer->it.cpu;
    u64 new_expires = (u64)timespec64_to_ktime(nw->it_value);
    task_struct *p = cpu_timer_task(timer);
    if (!p)
        return -ESRCH;
    int ret = 0;
    unsigned long flags = arch_local_irq_save();
    s64 old_incr = timer->it_interval;
    u64 old_expires = cpu_timer_getexpires(ctmr);
    if (ctmr->firing) {
        // The timer is on the tick's firing list and no longer queued, so there is nothing to
        // dequeue. The value -1 makes cpu_timers_tick_work drop the pending expiry instead of
        // firing it.
        ctmr->firing = -1;
        ret = TIMER_RETRY;
    } else {
        cpu_timer_dequeue(ctmr);
    }
    u64 val = cpu_timer_sample(timer, p, true);
    if (old) {
        if (old_expires == 0) {
            old->it_value = {0, 0};
        } else {
            bump_cpu_timer(timer, val);
            u64 exp = cpu_timer_getexpires(ctmr);
            // A remaining time of 0 would read as a disarmed timer, so an expiry that has been
            // reached is reported as 1 ns.
            if (val < exp)
                old->it_value = ns_to_timespec64((s64)(exp - val));
            else
                old->it_value = {0, 1};
        }
    }
    if (ret) {
        arch_local_irq_restore(flags);
        if (old)
            old->it_interval = ns_to_timespec64(old_incr);
        return ret;
    }
    // A relative value counts from the sample just taken: at 7 s of CPU time, a request for 2 s is
    // stored as 9 s. A value of 0 stays 0, because it means disarm.
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires += val;
    cpu_timer_setexpires(ctmr, new_expires);
    // An expiry that has already been reached is not queued. It fires further down, once the
    // interval and the counters are stored, because cpu_timer_fire reads them.
    if (new_expires != 0 && val < new_expires)
        arm_timer(timer, p);
    timer->it_interval = timespec64_to_ktime(nw->it_interval);
    // Changes the count and clears the pending bit in one step. If REQUEUE_PENDING is 1, both 4
    // and 5 become 6, so a signal sent under the previous setting carries a count that no longer
    // matches.
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
    // Already due: it fires now.
    if (new_expires != 0 && !(val < new_expires))
        cpu_timer_fire(timer);
    arch_local_irq_restore(flags);
    if (old)
        old->it_interval = ns_to_timespec64(old_incr);
    return 0;
}

// Leaves itp untouched if the task has gone, and fills in only the interval for a disarmed timer.
// The caller therefore has to clear itp beforehand.
void posix_cpu_timer_get(posix_timer *timer, itimerspec64 *itp)
{
    cpu_timer *ctmr = &timer->it.cpu;
    irq_save_guard irq;
    task_struct *p = cpu_timer_task(timer);
    if (!p)
        return;
    itp->it_interval = ns_to_timespec64(timer->it_interval);
    u64 expires = cpu_timer_getexpires(ctmr);
    if (!expires)
        return;
    u64 now = cpu_timer_sample(timer, p, false);
    if (now < expires)
        itp->it_value = ns_to_timespec64((s64)(expires - now));
    else
        itp->it_value = {0, 1};
}

// While firing is set, the timer is still linked into the tick's list through elist, so its memory
// must stay; TIMER_RETRY tells the caller to try again before freeing it.
int posix_cpu_timer_del(posix_timer *timer)
{
    cpu_timer *ctmr = &timer->it.cpu;
    int ret = 0;
    {
        irq_save_guard irq;
        task_struct *p = cpu_timer_task(timer);
        if (!p) {
            // The exit clean-up took it off its queue already.
            WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
        } else if (ctmr->firing) {
            ret = TIMER_RETRY;
        } else {
            cpu_timer_dequeue(ctmr);
        }
    }
    // The reference goes only once deletion has succeeded, since a retry still needs the pid to
    // find the task.
    if (!ret && ctmr->pid) {
        put_pid(ctmr->pid);
        ctmr->pid = nullptr;
    }
    return ret;
}

void posix_cpu_timer_wait_noop(posix_timer *) {}

// Sleeping on a CPU clock: a signal-less timer on the stack that wakes us.
int do_cpu_nanosleep(s32 which_clock, int flags, const timespec64 *rqtp)
{
    posix_timer timer;
    // Zeroing leaves sigq null, which is how cpu_timer_fire knows to wake it_process instead of
    // sending a signal.
    memset(&timer, 0, sizeof(timer));
    INIT_LIST_HEAD(&timer.list);
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    int error = posix_cpu_timer_create(&timer);
    timer.it_process = get_current();
    if (error)
        return error;
    itimerspec64 it = {{0, 0}, *rqtp};
    // Interrupts stay off from arming the timer through the first expiry test and the change of
    // task state, so a tick on this CPU cannot fire it in between.
    unsigned long irqf = arch_local_irq_save();
    error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (error) {
        arch_local_irq_restore(irqf);
        (void)posix_cpu_timer_del(&timer);
        return error;
    }
    task_struct *curr = get_current();
    while (!signal_pending(curr)) {
        // The cleared expiry, not the wake-up, is the proof that the timer fired. A wake-up for
        // some other reason goes round the loop and sleeps again.
        if (cpu_timer_getexpires(&timer.it.cpu) == 0) {
            arch_local_irq_restore(irqf);
            (void)posix_cpu_timer_del(&timer);
            return 0;
        }
        // Set before interrupts come back on. If the timer fires between there and schedule(), the
        // wake-up undoes this state and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        arch_local_irq_restore(irqf);
        schedule();
        irqf = arch_local_irq_save();
    }
    // Read before the timer is cleared. Being absolute, it lets posix_cpu_nsleep_restart sleep
    // until the original moment, whatever CPU time was used in the meantime.
    u64 expires = cpu_timer_getexpires(&timer.it.cpu);
    itimerspec64 zero = {};
    error = posix_cpu_timer_set(&timer, 0, &zero, &it);
    arch_local_irq_restore(irqf);
    // The timer lives on this stack, so the function must not return while the tick may still have
    // it on its firing list. This loop and the next repeat until neither call reports TIMER_RETRY.
    while (error == TIMER_RETRY) {
        irqf = arch_local_irq_save();
        error = posix_cpu_timer_set(&timer, 0, &zero, &it);
        arch_local_irq_restore(irqf);
    }
    while (posix_cpu_timer_del(&timer) == TIMER_RETRY) {
    }
    if (!it.it_value.tv_sec && !it.it_value.tv_nsec)
        return 0; // it fired as the signal came
    nanosleep_restart_set(restart_none, which_clock, (ktime_t)expires);
    if (nanosleep_wants_remaining())
        return nanosleep_remaining_copy(&it.it_value);
    return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(restart_block *rb)
{
    s32 which = nanosleep_restart_clockid(rb);
    timespec64 t = ns_to_timespec64(nanosleep_restart_expires(rb));
    return do_cpu_nanosleep(which, TIMER_ABSTIME, &t);
}

int posix_cpu_nsleep(s32 which_clock, int flags, const timespec64 *rqtp)
{
    // Our own thread clock never advances while we sleep.
    if (cpuclock_perthread(which_clock) &&
        (cpuclock_pid(which_clock) == 0 || cpuclock_pid(which_clock) == task_pid_vnr(get_current())))
        return -EINVAL;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp);
    if (error == -ERESTART_RESTARTBLOCK) {
        // An absolute sleep can be restarted with its original arguments and still end at the same
        // moment. A relative one would start its full length again, so it resumes through the
        // restart function and the saved expiry.
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        get_current()->restart.fn = posix_cpu_nsleep_restart;
    }
    return error;
}

// A pid of 0 stands for the caller and is resolved by pid_for_clock at run time, so one constant
// serves every caller.
constexpr s32 PROCESS_CLOCK = make_process_cpuclock(0, CPUCLOCK_SCHED);
constexpr s32 THREAD_CLOCK = make_thread_cpuclock(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(s32, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(s32, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(posix_timer *timer)
{
    // it_clock is replaced first, because posix_cpu_timer_create and the later operations decode
    // it as a CPU clock id.
    timer->it_clock = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(s32, int flags, const timespec64 *rqtp) { return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp); }
int thread_cpu_clock_getres(s32, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(s32, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(posix_timer *timer)
{
    timer->it_clock = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

// The per-tick check.

bool expiry_cache_is_inactive(const cpu_timer_bases *pct)
{
    // CACHE_NONE has all bits set, so the AND equals it only if all three entries do. With just 5
    // s cached, 0x12A05F200 ns, the halves fold to 0x2A05F200 & 0x1 = 0, which counts as active.
    const u64 all = pct->bases[CPUCLOCK_PROF].next_expiry & pct->bases[CPUCLOCK_VIRT].next_expiry &
                    pct->bases[CPUCLOCK_SCHED].next_expiry;
    // Both halves folded into one word: one compare and branch, not two.
    return ((u32)all & (u32)(all >> 32)) == (u32)CACHE_NONE;
}

bool task_cputimers_expired(const u64 *samples, const cpu_timer_bases *pct)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        if (samples[i] >= pct->bases[i].next_expiry)
            return true;
    return false;
}

bool dl_overrun_pending(const task_struct *t) { return dl_prio(t->prio) && (t->dl.state_bits & DL_OVERRUN_BIT); }

// Only reads, and may be out of date by the time the real work starts, so the two check functions
// take fresh samples. The process part is skipped while expiry_active is set, because its expiry
// is then being handled already.
bool fastpath_timer_check(task_struct *tsk)
{
    u64 samples[CPUCLOCK_MAX];
    const cpu_timer_bases *pct = &tsk->posix_cputimers;
    if (!expiry_cache_is_inactive(pct)) {
        task_sample_cputime(tsk, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    signal_group *sig = tsk->signal;
    if (READ_ONCE(sig->cputimer.active) && !sig->posix_cputimers.expiry_active) {
        proc_sample_cputime_atomic(&sig->cputimer, samples);
        if (task_cputimers_expired(samples, &sig->posix_cputimers))
            return true;
    }
    return dl_overrun_pending(tsk);
}

// Moves due timers to firing, earliest first, and returns the next expiry to cache. With 25 timers
// due, 19 are taken and the expiry of the 20th is returned although it has passed, which makes the
// next tick's check succeed and collect the other six.
u64 collect_timerqueue(timerqueue *head, list_head *firing, u64 now)
{
    timerqueue_link *next;
    for (int i = 0; (next = timerqueue_getnext(head)); i++) {
        cpu_timer *ctmr = container_of(next, cpu_timer, node);
        u64 expires = cpu_timer_getexpires(ctmr);
        if (i == MAX_COLLECTED || now < expires)
            return expires;
        ctmr->firing = 1;
        cpu_timer_dequeue(ctmr);
        list_add_tail(&ctmr->elist, firing);
    }
    return CACHE_NONE;
}

// Overwrites next_expiry from the queues alone. Itimers and the CPU limit are not in the queues,
// so check_process_timers has to merge them in afterwards.
void collect_posix_cputimers(cpu_timer_bases *pct, const u64 *samples, list_head *firing)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        pct->bases[i].next_expiry = collect_timerqueue(&pct->bases[i].queue, firing, samples[i]);
}

void check_dl_overrun(task_struct *tsk)
{
    if (dl_overrun_pending(tsk)) {
        // Cleared along with the send, so one recorded overrun gives one SIGXCPU and not one per
        // tick.
        tsk->dl.state_bits &= ~DL_OVERRUN_BIT;
        (void)group_signal_send_locked(SIGXCPU, SEND_SIG_PRIV(), tsk);
    }
}

// time and limit must be in the same unit: the callers pass microseconds for the realtime limit
// and nanoseconds for the CPU limit. Reaching the limit exactly counts as exceeding it.
bool check_rlimit(task_struct *tsk, u64 time, u64 limit, int signo, bool rt, bool hard)
{
    if (time < limit)
        return false;
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", tsk->comm,
                task_pid_vnr(tsk));
    (void)group_signal_send_locked(signo, SEND_SIG_PRIV(), tsk);
    return true;
}

void check_thread_timers(task_struct *tsk, list_head *firing)
{
    cpu_timer_bases *pct = &tsk->posix_cputimers;
    // Comes before the early return, because an overrun can be pending while no thread timer is
    // armed.
    check_dl_overrun(tsk);
    if (expiry_cache_is_inactive(pct))
        return;
    u64 samples[CPUCLOCK_MAX];
    task_sample_cputime(tsk, samples);
    collect_posix_cputimers(pct, samples, firing);
    rlimit *rl = &tsk->signal->rlim[RLIMIT_RTTIME];
    u32 soft = rl->rlim_cur;
    if (soft != RLIM_INFINITY) {
        // Scales the count by the microseconds in a tick: with HZ at 250, a count of 250 gives
        // 1,000,000.
        u64 rttime = (u64)tsk->rt.timeout * (u64)(USEC_PER_SEC / HZ);
        u32 hard = rl->rlim_max;
        if (hard != RLIM_INFINITY && check_rlimit(tsk, rttime, hard, SIGKILL, true, true))
            return;
        // Raising the soft limit by a second after each SIGXCPU spaces the signals out; otherwise
        // each later check would send another.
        if (check_rlimit(tsk, rttime, soft, SIGXCPU, true, false))
            rl->rlim_cur = soft + (u32)USEC_PER_SEC;
    }
}

// it[0] is the next expiry and it[1] the interval. One interval is added per call: an expiry of 10
// ms with an interval of 4 ms, seen at 11 ms, moves to 14 ms. If that has passed too, the next
// tick signals again. An interval of 0 disarms the itimer.
void check_cpu_itimer(task_struct *tsk, u64 *it, u64 *expires, u64 cur_time, int signo)
{
    if (!it[0])
        return;
    if (cur_time >= it[0]) {
        it[0] = it[1] ? it[0] + it[1] : 0;
        (void)group_signal_send_locked(signo, SEND_SIG_PRIV(), tsk);
    }
    if (it[0] && it[0] < *expires)
        *expires = it[0];
}

void check_process_timers(task_struct *tsk, list_head *firing)
{
    signal_group *sig = tsk->signal;
    cpu_timer_bases *pct = &sig->posix_cputimers;
    if (!READ_ONCE(sig->cputimer.active) || pct->expiry_active)
        return;
    // Keeps the tick checks from entering the process part again until the caches below have been
    // rebuilt.
    pct->expiry_active = 1;
    u64 samples[CPUCLOCK_MAX];
    proc_sample_cputime_atomic(&sig->cputimer, samples);
    collect_posix_cputimers(pct, samples, firing);
    check_cpu_itimer(tsk, sig->it_values[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].next_expiry,
                     samples[CPUCLOCK_PROF], SIGPROF);
    check_cpu_itimer(tsk, sig->it_values[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].next_expiry,
                     samples[CPUCLOCK_VIRT], SIGVTALRM);
    rlimit *rl = &sig->rlim[RLIMIT_CPU];
    u32 soft = rl->rlim_cur;
    if (soft != RLIM_INFINITY) {
        u32 hard = rl->rlim_max;
        u64 ptime = samples[CPUCLOCK_PROF];
        u64 softns = (u64)soft * NSEC_PER_SEC;
        // The process dies; its expiry handling is not resumed.
        if (hard != RLIM_INFINITY && check_rlimit(tsk, ptime, (u64)hard * NSEC_PER_SEC, SIGKILL, false, true))
            return;
        // With a soft limit of 5, reaching 5 s sends SIGXCPU, stores 6 as the limit and makes 6 s
        // a candidate for the next expiry, so the reminder comes once per further second of CPU
        // time.
        if (check_rlimit(tsk, ptime, softns, SIGXCPU, false, false)) {
            rl->rlim_cur = soft + 1;
            softns += NSEC_PER_SEC;
        }
        if (softns < pct->bases[CPUCLOCK_PROF].next_expiry)
            pct->bases[CPUCLOCK_PROF].next_expiry = softns;
    }
    // Nothing is left to wait for, so the group totals are switched off and the tick can return
    // early. The next cpu_clock_sample_group with start set brings them up to date again.
    if (expiry_cache_is_inactive(pct))
        WRITE_ONCE(sig->cputimer.active, 0);
    pct->expiry_active = 0;
}

// Only unqueues: the timers keep their pid references, which posix_cpu_timer_del drops later. Each
// pass removes the queue's head, so the loop ends when the queue is empty.
void cpu_timers_detach_bases(cpu_timer_bases *pct)
{
    for (cpu_timer_base &b : pct->bases) {
        timerqueue_link *next;
        while ((next = timerqueue_getnext(&b.queue)))
            cpu_timer_dequeue(container_of(next, cpu_timer, node));
    }
}

} // namespace

const posix_clock_ops clock_posix_cpu = {
    .res_read = posix_cpu_clock_getres,
    .time_write = posix_cpu_clock_set,
    .time_read = posix_cpu_clock_get,
    .timer_init_op = posix_cpu_timer_create,
    .sleep_op = posix_cpu_nsleep,
    .timer_set_op = posix_cpu_timer_set,
    .timer_del_op = posix_cpu_timer_del,
    .timer_get_op = posix_cpu_timer_get,
    .timer_rearm_op = posix_cpu_timer_rearm,
    .timer_wait_op = posix_cpu_timer_wait_noop,
};

// posix_cpu_timer_create points a new timer's kclock at clock_posix_cpu, and that table holds the
// operations to set, read, rearm and delete it.
const posix_clock_ops clock_process = {
    .res_read = process_cpu_clock_getres,
    .time_read = process_cpu_clock_get,
    .timer_init_op = process_cpu_timer_create,
    .sleep_op = process_cpu_nsleep,
};

const posix_clock_ops clock_thread = {
    .res_read = thread_cpu_clock_getres,
    .time_read = thread_cpu_clock_get,
    .timer_init_op = thread_cpu_timer_create,
};

// The tick's work once something is armed: kept out of line, so the
// common nothing-armed return has no sample buffer, list head or stack
// guard to set up.
static noinline void cpu_timers_tick_work(task_struct *tsk)
{
    if (!fastpath_timer_check(tsk))
        return;
    list_head firing;
    INIT_LIST_HEAD(&firing);
    {
        irq_save_guard irq;
        // A task without sighand is past the point of taking signals, so its timers are not
        // collected.
        if (!tsk->sighand)
            return;
        check_thread_timers(tsk, &firing);
        check_process_timers(tsk, &firing);
    }
    while (!list_empty(&firing)) {
        cpu_timer *ctmr = container_of(firing.next, cpu_timer, elist);
        posix_timer *timer = container_of(ctmr, posix_timer, it.cpu);
        // Each timer fires in its own section, which lets interrupts in between two of them. A set
        // or delete in such a gap finds the timer still listed, with firing non-zero.
        irq_save_guard irq;
        // Unlinked, with firing cleared, before the timer fires: cpu_timer_fire may queue it
        // again, and a queued timer still marked as firing would make set and delete ask for a
        // retry.
        list_del_init(&ctmr->elist);
        int cpu_firing = ctmr->firing;
        ctmr->firing = 0;
        // A setting made meanwhile wins over this expiry.
        if (cpu_firing >= 0)
            cpu_timer_fire(timer);
    }
}

// No buffer here to guard, and the guard's frame would be the check's
// largest cost.
__attribute__((no_stack_protector)) void cpu_timers_tick_check()
{
    task_struct *tsk = get_current();
    const signal_group *sig = tsk->signal;
    // Nothing armed: no thread expiry cached, no process timer running and
    // no deadline overrun to report.
    if (expiry_cache_is_inactive(&tsk->posix_cputimers) &&
        !(READ_ONCE(sig->cputimer.active) && !sig->posix_cputimers.expiry_active) && !dl_overrun_pending(tsk))
        return;
    cpu_timers_tick_work(tsk);
}

void group_cpu_timers_init(signal_group *sig, u32 cpu_limit)
{
    cpu_timer_bases *pct = &sig->posix_cputimers;
    for (cpu_timer_base &b : pct->bases) {
        b.next_expiry = CACHE_NONE;
        timerqueue_init_head(&b.queue);
    }
    pct->timers_active = 0;
    pct->expiry_active = 0;
    if (cpu_limit != RLIM_INFINITY) {
        // A finite limit is cached like a timer's expiry, so 10 s becomes 10,000,000,000 ns.
        // active must be set with it, or the tick would not look at the process caches.
        pct->bases[CPUCLOCK_PROF].next_expiry = (u64)cpu_limit * NSEC_PER_SEC;
        sig->cputimer.active = 1;
    }
}

// With oldval, both values are converted in place: at 3 s of CPU time, an old expiry of 5 s comes
// back as 2 s left, and a new value of 4 s becomes 7 s. Without oldval, newval is already
// absolute.
void process_cpu_timer_update(task_struct *tsk, int clkid, u64 *newval, u64 *oldval)
{
    if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
        return;
    u64 *nextevt = &tsk->signal->posix_cputimers.bases[clkid].next_expiry;
    u64 now = cpu_clock_sample_group(clkid, tsk, true);
    if (oldval) {
        if (*oldval) {
            // An old expiry that has been reached is reported as one tick, because 0 would mean
            // that none was set.
            if (*oldval <= now)
                *oldval = TICK_NSEC;
            else
                *oldval -= now;
        }
        // Disarming leaves next_expiry alone. A value that is too early costs one extra check,
        // which then rebuilds the cache.
        if (!*newval)
            return;
        *newval += now;
    }
    if (*newval < *nextevt)
        *nextevt = *newval;
}

// Only a limit earlier than the cached expiry changes it. After a raise, the old expiry still
// triggers a check, and check_process_timers then works with the limit in force.
void cpu_rlimit_timer_update(task_struct *task, u64 rlim_new)
{
    u64 nsecs = rlim_new * NSEC_PER_SEC;
    irq_save_guard irq;
    process_cpu_timer_update(task, CPUCLOCK_PROF, &nsecs, nullptr);
}

void group_cputime_read(task_struct *tsk, u64 *samples)
{
    task_cputime_atomic *ct = &tsk->signal->cputimer;
    // The totals are kept current only while active is set, so reading them otherwise is a
    // caller's mistake. It warns, but still returns what they hold.
    WARN_ON_ONCE(!READ_ONCE(ct->active));
    proc_sample_cputime_atomic(ct, samples);
}

void thread_cpu_timers_detach(task_struct *tsk) { cpu_timers_detach_bases(&tsk->posix_cputimers); }

void group_cpu_timers_detach(signal_group *sig) { cpu_timers_detach_bases(&sig->posix_cputimers); }
