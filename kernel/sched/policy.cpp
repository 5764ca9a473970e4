// Scheduling policies and priorities: permission checks, the requeue into
// the right class, priority inheritance's change, and the scheduling calls.
#include "sched.h"
#include <morvu/errno.h>
#include <morvu/preempt.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>

// Changes and reports a task's policy, nice value and priority, for user calls and for the kernel
// itself. The calls that set a policy fill a sched_attr_rec and meet in sched_policy_set, which
// checks it, takes the run-queue lock and stores the result; nice changes go through set_user_nice
// and inherited priorities through rt_inherit_prio_set. Lower numbers are stronger. A task carries
// normal_prio, which follows from its own policy, and prio, the effective one, which a donor may
// strengthen. Changes of prio made here lie between change_begin and change_end, or go to the
// real-time class's own de-boost.
constexpr u64 NSEC_PER_TICK = 10000000;

// Each deadline task maps to -1. Real-time priorities are turned round so that stronger is
// smaller: rt_priority 1 gives MAX_RT_PRIO - 2, and MAX_RT_PRIO - 1 gives 0. Other policies use
// static_prio, which holds the nice value.
static int normal_prio_of(int policy, unsigned int rt_priority, int static_prio)
{
    if (dl_policy(policy))
        return -1;
    if (rt_policy(policy))
        return MAX_RT_PRIO - 1 - (int)rt_priority;
    return static_prio;
}

// Goes by the effective priority, not the policy: a SCHED_NORMAL task boosted into the real-time
// range belongs to the real-time class until its boost ends.
static const sched_class_ops *class_for_prio(int prio)
{
    if (dl_prio(prio))
        return &dl_sched_class;
    if (rt_prio(prio))
        return &rt_sched_class;
    return &fair_sched_class;
}

bool task_may_set_nice(const task_struct *p, int nice)
{
    // The limit counts upwards as nice goes down: nice 19 needs 1, nice 0 needs 20 and nice -20
    // needs 40. The capability is asked for only when the limit is too low.
    u32 nice_rlim = (u32)(20 - nice);
    return task_rlimit(p, RLIMIT_NICE) >= nice_rlim || capable(CAP_SYS_NICE);
}

// The strongest fair priority would read 0, so real-time tasks read negative: prio MAX_RT_PRIO - 1
// shows as -1, and a deadline task as -1 - MAX_RT_PRIO.
int task_prio_user_view(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

// A change of priority or class takes the task off its queue (and out of
// being current) and puts it back afterwards.
struct sched_change {
    // What change_begin found, kept because change_end must restore exactly these two states; a
    // task that was neither is only updated in place.
    bool queued, running;
};

// Must run before policy, prio, normal_prio or sched_class is changed. The real-time class finds
// the task's list by prio, and takes it out of its round-robin and boosted counts by policy and
// normal_prio; new values would unlist it from the wrong place or unbalance those counts.
static sched_change change_begin(sched_runqueue *rq, task_struct *p, int dequeue_flags)
{
    sched_change c = {task_on_rq_queued(p), task_current(rq, p)};
    if (c.queued)
        rq_dequeue_task(rq, p, dequeue_flags);
    if (c.running)
        p->sched_class->put_prev(rq, p);
    return c;
}

// Uses p->sched_class as it is now, so after a class change the new class receives the task that
// the old one gave up.
static void change_end(sched_runqueue *rq, task_struct *p, const sched_change &c, int enqueue_flags)
{
    if (c.queued)
        rq_enqueue_task(rq, p, enqueue_flags);
    if (c.running)
        p->sched_class->set_next(rq, p, false);
}

// Called with the task off its queue. A real-time or deadline policy leaves static_prio alone, so
// the nice value survives until the task returns to a fair policy. normal_prio is derived after
// static_prio and rt_priority are stored, and ignores any boost; the caller sets prio itself.
static void set_params(task_struct *p, const sched_attr_rec *attr, int policy)
{
    p->policy = (unsigned int)policy;
    if (dl_policy(policy))
        dl_params_set(p, attr);
    else if (fair_policy(policy))
        p->static_prio = nice_to_prio(attr->sched_nice);
    p->rt_priority = attr->sched_priority;
    p->normal_prio = normal_prio_of(policy, p->rt_priority, p->static_prio);
    load_weight_set(p, true);
}

// Checks without the lock first, then locks, repeats what may have changed and applies. A negative
// sched_policy means keep the task's present one. user turns on the permission checks; pi keeps an
// inherited boost in the new priority and has the mutex code look at the task afterwards. Returns
// 0 or a negative error.
int sched_policy_set(task_struct *p, const sched_attr_rec *attr, bool user, bool pi)
{
    sched_runqueue *rq = &runqueue;
    BUG_ON(pi && in_interrupt());
    // Stays -1 when the caller names a policy; otherwise it remembers the policy read without the
    // lock, for the comparison made under it.
    int oldpolicy = -1;
recheck:
    int policy = (int)attr->sched_policy;
    bool reset_on_fork;
    if (policy < 0) {
        reset_on_fork = p->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
        if (!valid_policy(policy))
            return -EINVAL;
    }
    // SCHED_FLAG_SUGOV passes here for callers inside the kernel and is refused further down for
    // user calls.
    if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
        return -EINVAL;
    // The field is unsigned, so a negative number given by a user arrives as a huge one and fails
    // here too.
    if (attr->sched_priority > MAX_RT_PRIO - 1)
        return -EINVAL;
    if (dl_policy(policy) && !dl_params_valid(attr))
        return -EINVAL;
    // A real-time policy needs a priority of at least 1 and the others need exactly 0: SCHED_FIFO
    // with 0 and SCHED_NORMAL with 5 are both refused.
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;

    // Without the capability a task may weaken itself but gain strength only within its resource
    // limits.
    if (user && !capable(CAP_SYS_NICE)) {
        if (policy == SCHED_NORMAL || policy == SCHED_BATCH) {
            if (attr->sched_nice < task_nice(p) && !task_may_set_nice(p, attr->sched_nice))
                return -EPERM;
        }
        if (rt_policy(policy)) {
            u32 rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
            if (policy != (int)p->policy && !rlim_rtprio)
                return -EPERM;
            // Refused only when above both the present priority and the limit. At priority 10 with
            // a limit of 5, a move to 8 passes and one to 11 fails.
            if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
                return -EPERM;
        }
        if (dl_policy(policy))
            return -EPERM;
        // Leaving SCHED_IDLE makes a task stronger even at an unchanged nice value, so it needs
        // the right to that nice value.
        if (task_has_idle_policy(p) && policy != SCHED_IDLE && !task_may_set_nice(p, task_nice(p)))
            return -EPERM;
        if (!cred_same_owner(p))
            return -EPERM;
        // Without the capability the reset-on-fork mark can be set but not taken off.
        if ((p->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT) && !reset_on_fork)
            return -EPERM;
    }
    if (user) {
        if (attr->sched_flags & SCHED_FLAG_SUGOV)
            return -EINVAL;
        int ret = setscheduler_permission(p);
        if (ret)
            return ret;
    }
    // No utilisation clamping in this system.
    if (attr->sched_flags & (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX))
        return -EOPNOTSUPP;

    unsigned long flags = rq_lock_task(p);
    // The clock is brought up to date once here; the later dequeue and enqueue carry
    // DEQUEUE_NOCLOCK and rely on it.
    rq_clock_update(rq);
    if (policy == (int)p->policy) {
        bool changed = ((policy == SCHED_NORMAL || policy == SCHED_BATCH) && attr->sched_nice != task_nice(p)) ||
                       (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                       (dl_policy(policy) && dl_params_changed(p, attr));
        // With nothing to change but the fork mark, the task is not requeued and so keeps its
        // place among its equals.
        if (!changed) {
            if (reset_on_fork)
                p->sched_flags |= SCHED_FLAG_RESET_ON_FORK_BIT;
            else
                p->sched_flags &= ~SCHED_FLAG_RESET_ON_FORK_BIT;
            rq_unlock(flags);
            return 0;
        }
    }
    task_group *tg = p->sched_task_group ? p->sched_task_group : &root_task_group;
    // A group with no runtime, as new groups start out, takes no real-time tasks through user
    // calls. Calls from inside the kernel skip this.
    if (user && rt_bandwidth_enabled() && rt_policy(policy) && rt_group_runtime(tg) == 0) {
        rq_unlock(flags);
        return -EPERM;
    }
    // The policy was read before the lock was taken. If it has changed since, the checks above
    // judged the wrong one, so the lock is dropped and they run again.
    if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
        oldpolicy = -1;
        rq_unlock(flags);
        goto recheck;
    }
    // Asked on entering, changing and leaving the deadline policy. It is the last step that can
    // refuse: the changes to the task begin after it.
    if ((dl_policy(policy) || task_has_dl_policy(p)) && dl_admission_update(p, attr, policy)) {
        rq_unlock(flags);
        return -EBUSY;
    }

    if (reset_on_fork)
        p->sched_flags |= SCHED_FLAG_RESET_ON_FORK_BIT;
    else
        p->sched_flags &= ~SCHED_FLAG_RESET_ON_FORK_BIT;
    int oldprio = p->prio;
    int newprio = normal_prio_of(policy, attr->sched_priority,
                                 fair_policy(policy) ? nice_to_prio(attr->sched_nice) : p->static_prio);
    // A boost outlasts the policy change: with a donor at 49, a task set to a weaker priority
    // still runs at 49, while normal_prio takes the new value.
    if (pi && p->pi_top_task && p->pi_top_task->prio < newprio)
        newprio = p->pi_top_task->prio;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    // At an unchanged priority the save goes without the move, which makes the real-time class
    // leave the task where it stands in its list.
    if (newprio == oldprio)
        queue_flags &= ~DEQUEUE_MOVE;

    sched_change c = change_begin(rq, p, queue_flags);
    const sched_class_ops *prev_class = p->sched_class;
    // With SCHED_FLAG_KEEP_PARAMS the task goes off its queue and back with policy, priority and
    // class as they were.
    if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
        set_params(p, attr, policy);
        p->prio = newprio;
        p->sched_class = class_for_prio(newprio);
    }
    // A weakened task goes to the head of its new list, a strengthened one to the tail. From
    // rt_priority 50 to 40, prio rises by 10, so oldprio is smaller and ENQUEUE_HEAD is set.
    change_end(rq, p, c, queue_flags | (oldprio < p->prio ? ENQUEUE_HEAD : 0));
    class_change_handle(rq, p, prev_class, oldprio);
    rq_unlock(flags);
    if (pi)
        rtmutex_adjust_pi_task(p);
    return 0;
}

// Reads param directly, so it must be a kernel pointer. The present nice value is passed along, or
// a fair policy would set it to 0.
int sched_policy_apply_internal(task_struct *p, int policy, const unsigned int *param)
{
    sched_attr_rec attr = {};
    attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    attr.sched_priority = *param;
    attr.sched_nice = task_nice(p);
    if (policy & SCHED_RESET_ON_FORK)
        attr.sched_flags = SCHED_FLAG_RESET_ON_FORK;
    return sched_policy_set(p, &attr, false, true);
}

// Gives the middle of the real-time range. The caller gets no result; a failure shows only as a
// warning.
void sched_set_fifo(task_struct *p)
{
    sched_attr_rec attr = {};
    attr.sched_policy = SCHED_FIFO;
    attr.sched_priority = MAX_RT_PRIO / 2;
    WARN_ON_ONCE(sched_policy_set(p, &attr, false, true) != 0);
}

void sched_set_fifo_low(task_struct *p)
{
    sched_attr_rec attr = {};
    attr.sched_policy = SCHED_FIFO;
    attr.sched_priority = 1;
    WARN_ON_ONCE(sched_policy_set(p, &attr, false, true) != 0);
}

void sched_set_normal(task_struct *p, int nice)
{
    sched_attr_rec attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    WARN_ON_ONCE(sched_policy_set(p, &attr, false, true) != 0);
}

// A value outside -20 to 19 is ignored without an error, so callers that must report one have to
// check or clamp it first.
void set_user_nice(task_struct *p, int nice)
{
    if (task_nice(p) == nice || nice < -20 || nice > 19)
        return;
    sched_runqueue *rq = &runqueue;
    unsigned long flags = rq_lock_task(p);
    rq_clock_update(rq);
    // Real-time and deadline tasks keep it for their return to a fair policy.
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
        p->static_prio = nice_to_prio(nice);
        rq_unlock(flags);
        return;
    }
    // The save goes without a move, so a fair task boosted onto a real-time list keeps its place
    // there. The weight is changed while the task is off its queue.
    sched_change c = change_begin(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    p->static_prio = nice_to_prio(nice);
    load_weight_set(p, true);
    int old_prio = p->prio;
    p->normal_prio = normal_prio_of((int)p->policy, p->rt_priority, p->static_prio);
    // A fair task boosted into the real-time range keeps the boost; its new nice value shows in
    // normal_prio and takes effect when the boost ends.
    if (!rt_prio(p->prio))
        p->prio = p->normal_prio;
    change_end(rq, p, c, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    p->sched_class->prio_change(rq, p, old_prio);
    rq_unlock(flags);
}

// The general priority change of rt_inherit_prio_set, out of line: the
// usual de-boost then needs no frame for it.
static noinline void inherit_prio_change(sched_runqueue *rq, task_struct *p, task_struct *donor, int prio)
{
    int oldprio = p->prio;
    const sched_class_ops *prev_class = p->sched_class;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    // Equal priorities reach this point only for deadline, where each task has -1 and just the
    // lent parameters may differ.
    if (oldprio == prio)
        queue_flags &= ~DEQUEUE_MOVE;
    sched_change c = change_begin(rq, p, queue_flags);
    if (dl_prio(prio)) {
        // Only a deadline donor has parameters to lend.
        if (!dl_prio(p->normal_prio) || (donor && dl_prio(donor->prio) && dl_entity_preempt(donor->dl.pi_se, &p->dl))) {
            // If the task is not a deadline one itself, prio can only have come from the donor, so
            // donor is not null here. Taking the donor's pi_se, not its own entity, passes on
            // parameters that the donor has itself borrowed.
            p->dl.pi_se = donor->dl.pi_se;
            queue_flags |= ENQUEUE_REPLENISH;
        } else {
            p->dl.pi_se = &p->dl;
        }
        p->sched_class = &dl_sched_class;
    } else if (rt_prio(prio)) {
        // Leaving the deadline range ends the loan: pi_se points back to the task's own entity.
        if (dl_prio(oldprio))
            p->dl.pi_se = &p->dl;
        if (oldprio < prio)
            queue_flags |= ENQUEUE_HEAD;
        p->sched_class = &rt_sched_class;
    } else {
        if (dl_prio(oldprio))
            p->dl.pi_se = &p->dl;
        // The count that the real-time tick compares with RLIMIT_RTTIME starts afresh once the
        // task leaves the real-time range.
        if (rt_prio(oldprio))
            p->rt.timeout = 0;
        p->sched_class = &fair_sched_class;
    }
    // Stored between the removal, which needs the old value to find the list, and the return,
    // which needs the new one.
    p->prio = prio;
    change_end(rq, p, c, queue_flags);
    class_change_handle(rq, p, prev_class, oldprio);
}

// The idle task is never boosted: its warnings, apart, so that the
// priority set's usual paths need no frame.
static noinline void inherit_prio_idle(const sched_runqueue *rq, const task_struct *p)
{
    WARN_ON(p != rq->curr);
    WARN_ON(p->pi_blocked_on);
}

// Called with interrupts masked by the priority-inheritance mutexes.
void rt_inherit_prio_set(task_struct *p, task_struct *donor)
{
    // The result is the stronger of the task's own priority and the donor's: 120 with a donor at
    // 49 gives 49, with one at 130 stays 120. A null donor ends the boost.
    sched_runqueue *rq = &runqueue;
    int prio = p->normal_prio;
    if (donor && donor->prio < prio)
        prio = donor->prio;
    // The usual de-boost, an unlocking owner's back to the fair class: its
    // class's steps without the generic change's calls. A task of the
    // real-time class runs at a real-time priority, so one outside that
    // range is a change; a queued task is not being moved. The idle task,
    // never boosted, is never of the real-time class. Its clock update is
    // the de-boost's first step.
    if (p->sched_class == &rt_sched_class && !rt_prio(prio) && task_current(rq, p) && task_on_rq_queued(p)) {
        p->pi_top_task = donor;
        return rt_deboost_current(rq, p, prio);
    }
    // At a deadline priority equal numbers prove nothing, since the donor's parameters may have
    // changed, so that case goes on to the full change.
    if (p->pi_top_task == donor && prio == p->prio && !dl_prio(prio))
        return;
    while (READ_ONCE(p->on_rq) == 2)
        barrier();
    rq_clock_update(rq);
    p->pi_top_task = donor;
    // A new donor of the same strength needs only the pointer stored above; the task stays where
    // it is queued.
    if (prio == p->prio && !dl_prio(prio))
        return;
    if (p == rq->idle)
        return inherit_prio_idle(rq, p);
    inherit_prio_change(rq, p, donor, prio);
}

// Visits each process from init_task and, inside it, each thread, passing over kernel threads.
// Fair tasks with a negative nice value go to 0; those at a real-time or deadline priority are set
// to SCHED_NORMAL. The test is on prio, so a boosted fair task takes the second way.
void rt_tasks_normalize()
{
    task_struct *g = &init_task;
    do {
        task_struct *t = g;
        do {
            if (!(t->flags & PF_KTHREAD)) {
                t->se.start_time = 0;
                if (!dl_prio(t->prio) && !rt_prio(t->prio)) {
                    if (task_nice(t) < 0)
                        set_user_nice(t, 0);
                } else {
                    sched_attr_rec attr = {};
                    attr.sched_policy = SCHED_NORMAL;
                    (void)sched_policy_set(t, &attr, false, false);
                }
            }
            t = list_entry(t->thread_group.next, task_struct, thread_group);
        } while (t != g);
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
}

// The calls. A pid of 0 is the caller; the task is held across the call.

static task_struct *task_find_get(int pid)
{
    // No reference is taken when nothing is found, so callers return -ESRCH without a put and owe
    // exactly one put after that.
    task_struct *p = pid ? task_lookup_by_vnr(pid) : get_current();
    if (p)
        get_task_struct(p);
    return p;
}

long nice_syscall(int increment)
{
    task_struct *curr = get_current();
    // Clamped before the addition so that it cannot overflow; 40 is enough to cross the whole
    // range. From nice 5, an increment of -100 becomes -40, then -35, then -20.
    increment = increment < -40 ? -40 : (increment > 40 ? 40 : increment);
    int nice = task_nice(curr) + increment;
    nice = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
    if (increment < 0 && !task_may_set_nice(curr, nice))
        return -EPERM;
    int ret = setnice_permission(curr, nice);
    if (ret)
        return ret;
    set_user_nice(curr, nice);
    return 0;
}

// A policy of -1 stands for the task's present one. The present nice value goes into the record so
// that a change between fair policies leaves it alone.
static long sched_setscheduler_common(int pid, int policy, const unsigned int *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    unsigned int prio;
    if (_copy_from_user(&prio, param, sizeof(prio)))
        return -EFAULT;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    sched_attr_rec attr = {};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = prio;
    attr.sched_nice = task_nice(p);
    // -1 has every bit set and would seem to carry the reset-on-fork bit, so it is ruled out
    // first.
    if (policy != -1 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    }
    long ret = sched_policy_set(p, &attr, true, true);
    put_task_struct(p);
    return ret;
}

long sched_setscheduler_syscall(int pid, int policy, const unsigned int *param)
{
    // Keeps a user from passing the -1 that sched_setparam_syscall uses internally.
    if (policy < 0)
        return -EINVAL;
    return sched_setscheduler_common(pid, policy, param);
}

long sched_setparam_syscall(int pid, const unsigned int *param) { return sched_setscheduler_common(pid, -1, param); }

long sched_getscheduler_syscall(int pid)
{
    if (pid < 0)
        return -EINVAL;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    long ret = p->policy;
    if (p->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT)
        ret |= SCHED_RESET_ON_FORK;
    put_task_struct(p);
    return ret;
}

long sched_getparam_syscall(int pid, unsigned int *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    // Deadline and fair tasks report 0. The value is taken while the task is held, so the copy to
    // the user can follow the put.
    unsigned int prio = task_has_rt_policy(p) ? p->rt_priority : 0;
    put_task_struct(p);
    return _copy_to_user(param, &prio, sizeof(prio)) ? -EFAULT : 0;
}

// Tells the caller, through its own size field, which size this kernel knows. A failed write there
// is ignored, as the error is returned either way.
static long sched_attr_e2big(sched_attr_rec *uattr)
{
    u32 size = SCHED_ATTR_SIZE_VER1;
    (void)_copy_to_user(&uattr->size, &size, sizeof(size));
    return -E2BIG;
}

// Reads the caller's record of any accepted size into the kernel's.
static long sched_attr_copy_in(sched_attr_rec *uattr, sched_attr_rec *attr)
{
    if (!user_range_ok(uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    u32 size;
    if (_copy_from_user(&size, &uattr->size, sizeof(size)))
        return -EFAULT;
    // A size of 0 is taken as the first version's size.
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > 4096)
        return sched_attr_e2big(uattr);
    if (size > SCHED_ATTR_SIZE_VER1) {
        // A newer caller: what this kernel does not know must be zero.
        const u8 *tail = reinterpret_cast<const u8 *>(uattr) + SCHED_ATTR_SIZE_VER1;
        u32 left = size - SCHED_ATTR_SIZE_VER1;
        // Read in pieces of at most 64 bytes to keep the stack small: 100 extra bytes come as 64
        // and then 36.
        while (left) {
            u8 chunk[64];
            u32 n = left < sizeof(chunk) ? left : (u32)sizeof(chunk);
            if (_copy_from_user(chunk, tail, n))
                return -EFAULT;
            for (u32 i = 0; i < n; i++)
                if (chunk[i])
                    return sched_attr_e2big(uattr);
            tail += n;
            left -= n;
        }
    }
    // Cleared first, so the fields that a shorter record lacks read as zero.
    memset(attr, 0, sizeof(*attr));
    u32 n = size < SCHED_ATTR_SIZE_VER1 ? size : SCHED_ATTR_SIZE_VER1;
    if (_copy_from_user(attr, uattr, n))
        return -EFAULT;
    // The copy above read the size from the user a second time; the value that was checked
    // replaces it.
    attr->size = size;
    return 0;
}

long sched_attr_set_syscall(int pid, sched_attr_rec *uattr, unsigned int flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    sched_attr_rec attr;
    long ret = sched_attr_copy_in(uattr, &attr);
    if (ret)
        return ret;
    // The clamp fields lie beyond the first version's record, so a short record cannot ask for
    // them.
    if ((attr.sched_flags & (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)) &&
        attr.size < SCHED_ATTR_SIZE_VER1)
        return -EINVAL;
    attr.sched_nice = attr.sched_nice < -20 ? -20 : (attr.sched_nice > 19 ? 19 : attr.sched_nice);
    // Tested before the keep-policy flag is handled, so a negative policy comes only from that
    // flag and never from the caller's field.
    if ((s32)attr.sched_policy < 0)
        return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
        attr.sched_policy = (u32)-1;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    ret = sched_policy_set(p, &attr, true, true);
    put_task_struct(p);
    return ret;
}

long sched_attr_get_syscall(int pid, sched_attr_rec *uattr, unsigned int usize, unsigned int flags)
{
    if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > 4096 || flags)
        return -EINVAL;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    sched_attr_rec kattr = {};
    kattr.sched_policy = p->policy;
    if (p->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT)
        kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    // Only the fields that belong to the task's policy are filled; the others stay zero from the
    // initialiser.
    if (task_has_dl_policy(p))
        dl_params_get(p, &kattr);
    else if (task_has_rt_policy(p))
        kattr.sched_priority = p->rt_priority;
    else
        kattr.sched_nice = task_nice(p);
    put_task_struct(p);
    // A larger buffer gets only the bytes this kernel knows, and size says how many; the rest of
    // the buffer is left untouched.
    u32 size = usize < SCHED_ATTR_SIZE_VER1 ? usize : SCHED_ATTR_SIZE_VER1;
    kattr.size = size;
    if (!user_range_ok(uattr, usize) || _copy_to_user(uattr, &kattr, size))
        return -EFAULT;
    return 0;
}

long sched_yield_syscall()
{
    yield();
    return 0;
}

long sched_get_priority_max_syscall(int policy)
{
    // This bound and the minimum of 1 below match what sched_policy_set accepts for real-time
    // policies.
    if (rt_policy(policy))
        return MAX_RT_PRIO - 1;
    return fair_policy(policy) || dl_policy(policy) ? 0 : -EINVAL;
}

long sched_get_priority_min_syscall(int policy)
{
    if (rt_policy(policy))
        return 1;
    return fair_policy(policy) || dl_policy(policy) ? 0 : -EINVAL;
}

int rr_interval_get(int pid, u64 *interval_ns)
{
    if (pid < 0)
        return -EINVAL;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    unsigned long flags = rq_lock_task(p);
    // A class without this slot reports 0, as the real-time class does for FIFO tasks. The default
    // round-robin slice of 10 ticks becomes 100,000,000 ns.
    unsigned int ticks = p->sched_class->rr_interval ? p->sched_class->rr_interval(&runqueue, p) : 0;
    rq_unlock(flags);
    put_task_struct(p);
    *interval_ns = (u64)ticks * NSEC_PER_TICK;
    return 0;
}

long sched_rr_get_interval_syscall(int pid, old_timespec32 *interval)
{
    u64 ns;
    int ret = rr_interval_get(pid, &ns);
    if (ret)
        return ret;
    // Splits the nanoseconds: 100,000,000 gives 0 seconds and 100,000,000 ns.
    old_timespec32 ts = {(s32)(ns / NSEC_PER_SEC), (s32)(ns % NSEC_PER_SEC)};
    return _copy_to_user(interval, &ts, sizeof(ts)) ? -EFAULT : 0;
}

long sched_rr_get_interval_time64_syscall(int pid, kernel_timespec *interval)
{
    u64 ns;
    int ret = rr_interval_get(pid, &ns);
    if (ret)
        return ret;
    kernel_timespec ts = {(s64)(ns / NSEC_PER_SEC), (s64)(ns % NSEC_PER_SEC)};
    return _copy_to_user(interval, &ts, sizeof(ts)) ? -EFAULT : 0;
}

// The single processor's mask is one 32-bit word; bit 0 is processor 0.
long affinity_set_syscall(int pid, unsigned int len, const u32 *user_mask)
{
    // Starts at zero so that bytes a short mask leaves out count as clear; a length of 0 therefore
    // ends in -EINVAL. Bytes past the fourth are not read.
    u32 mask = 0;
    if (_copy_from_user(&mask, user_mask, len < 4 ? len : 4))
        return -EFAULT;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    long ret = 0;
    if (p->flags & PF_NO_SETAFFINITY)
        ret = -EINVAL;
    else if (!cred_same_owner(p) && !capable(CAP_SYS_NICE))
        ret = -EPERM;
    else
        ret = setscheduler_permission(p);
    // The mask must include processor 0, the only one. Nothing is stored, and a permission error
    // takes precedence over a bad mask.
    if (!ret && !(mask & 1))
        ret = -EINVAL;
    put_task_struct(p);
    return ret;
}

long affinity_get_syscall(int pid, unsigned int len, u32 *user_mask)
{
    if (!len || len % 4)
        return -EINVAL;
    task_struct *p = task_find_get(pid);
    if (!p)
        return -ESRCH;
    u32 mask;
    {
        irq_save_guard irq;
        mask = (u32)p->cpus_mask & 1u;
    }
    put_task_struct(p);
    u32 size = len < 4 ? len : 4;
    if (_copy_to_user(user_mask, &mask, size))
        return -EFAULT;
    // Success returns the number of bytes written, not 0. The length test above lets through only
    // multiples of 4, so this is 4.
    return size;
}
