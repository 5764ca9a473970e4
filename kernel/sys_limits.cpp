// Resource limits and nice values of processes, groups and users.
#include <morvu/resource.h>
#include <morvu/sched.h>
#include <morvu/fdtable.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/uaccess.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>

// Reads and changes resource limits and nice values. The limit calls convert their own user-space
// format and meet in rlimit_get_set, which does the checks and the exchange. The priority calls
// share prio_targets, which resolves a process, group or user selector and passes the threads
// found to a callback that folds them into one result. Interrupts are off while limits are
// exchanged and while threads are walked.
void cpu_rlimit_timer_update(task_struct *task, u64 seconds);

constexpr int CAP_SYS_NICE_NR = 23;
constexpr int CAP_SYS_RESOURCE_NR = 24;
constexpr int RLIMIT_NOFILE_NR = 7;
constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;

// A null new_rlim makes this a pure read, and a null old_rlim skips the report. On an error
// nothing is stored in either place.
int rlimit_get_set(task_struct *tsk, unsigned int resource, const rlimit *new_rlim, rlimit *old_rlim)
{
    if (resource >= (unsigned)RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        // This ceiling applies to privileged callers too, as it is tested before any capability.
        if (resource == RLIMIT_NOFILE_NR && new_rlim->rlim_max > (u32)sysctl_nr_open)
            return -EPERM;
    }
    if (!tsk->sighand)
        return -ESRCH;
    rlimit *r = &tsk->signal->rlim[resource];
    {
        irq_save_guard irq;
        // Only raising the hard limit needs the capability. Lowering it, or moving the soft limit
        // up to it, does not.
        if (new_rlim && new_rlim->rlim_max > r->rlim_max && !capable(CAP_SYS_RESOURCE_NR))
            return -EPERM;
        // Saved before the store below, so a combined call reports the limits it replaced.
        if (old_rlim)
            *old_rlim = *r;
        if (new_rlim)
            *r = *new_rlim;
    }
    if (new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        cpu_rlimit_timer_update(tsk, new_rlim->rlim_cur);
    return 0;
}

long getrlimit_syscall(unsigned int resource, rlimit *urlim)
{
    rlimit value;
    int err = rlimit_get_set(get_current(), resource, nullptr, &value);
    if (err)
        return err;
    return _copy_to_user(urlim, &value, sizeof(value)) ? -EFAULT : 0;
}

long old_getrlimit_syscall(unsigned int resource, rlimit *urlim)
{
    rlimit value;
    int err = rlimit_get_set(get_current(), resource, nullptr, &value);
    if (err)
        return err;
    // Callers of the old form may hold limits in signed 32-bit values, so anything larger,
    // unlimited included, is shown as 0x7fffffff.
    if (value.rlim_cur > 0x7fffffffu)
        value.rlim_cur = 0x7fffffffu;
    if (value.rlim_max > 0x7fffffffu)
        value.rlim_max = 0x7fffffffu;
    return _copy_to_user(urlim, &value, sizeof(value)) ? -EFAULT : 0;
}

long setrlimit_syscall(unsigned int resource, const rlimit *urlim)
{
    rlimit value;
    if (_copy_from_user(&value, urlim, sizeof(value)))
        return -EFAULT;
    return rlimit_get_set(get_current(), resource, &value, nullptr);
}

// Saturates instead of truncating: 0x100000005 becomes unlimited, not 5. The reverse helper widens
// unlimited to all ones, so it survives a round trip.
static u32 rlim_from_64(u64 v) { return v >= 0xffffffffull ? RLIM_INFINITY : (u32)v; }
static u64 rlim_to_64(u32 v) { return v == RLIM_INFINITY ? ~0ull : v; }

// Another task's limits need its ids to be all the caller's, or privilege.
static bool prlimit_allowed(const task_struct *task)
{
    const credentials *c = current_cred(), *t = task->real_cred;
    // The caller's real ids are compared with the target's real, effective and saved ones, so a
    // target running with any other id needs the capability.
    if (c->uid == t->euid && c->uid == t->suid && c->uid == t->uid && c->gid == t->egid && c->gid == t->sgid &&
        c->gid == t->gid)
        return true;
    return ns_capable(t->user_ns, CAP_SYS_RESOURCE_NR);
}

long prlimit64_syscall(int upid, unsigned int resource, const rlimit64_rec *unew, rlimit64_rec *uold)
{
    rlimit new_rlim;
    if (unew) {
        rlimit64_rec r;
        if (_copy_from_user(&r, unew, sizeof(r)))
            return -EFAULT;
        new_rlim = {rlim_from_64(r.rlim_cur), rlim_from_64(r.rlim_max)};
    }
    task_struct *tsk;
    if (upid) {
        tsk = task_get_by_vnr(upid);
        if (!tsk)
            return -ESRCH;
    } else {
        tsk = get_current();
        // Takes a reference on the caller itself so that the single put below is right for both
        // branches.
        get_task_struct(tsk);
    }
    long ret = (tsk != get_current() && !prlimit_allowed(tsk)) ? -EPERM : 0;
    rlimit old_rlim;
    if (!ret)
        ret = rlimit_get_set(tsk, resource, unew ? &new_rlim : nullptr, uold ? &old_rlim : nullptr);
    put_task_struct(tsk);
    // The old limits are copied out after the change, so a bad uold gives -EFAULT with the new
    // limits already in force.
    if (!ret && uold) {
        const rlimit64_rec r = {rlim_to_64(old_rlim.rlim_cur), rlim_to_64(old_rlim.rlim_max)};
        if (_copy_to_user(uold, &r, sizeof(r)))
            return -EFAULT;
    }
    return ret;
}

// Priorities.

static int prio_set_one(task_struct *p, int niceval, int error)
{
    const credentials *c = current_cred(), *pc = p->real_cred;
    if (pc->uid != c->euid && pc->euid != c->euid && !ns_capable(pc->user_ns, CAP_SYS_NICE_NR))
        return -EPERM;
    if (niceval < task_nice(p) && !task_may_set_nice(p, niceval))
        return -EACCES;
    int err = setnice_permission(p, niceval);
    if (err)
        return err;
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
    return error;
}

// Every thread the selector names, in turn.
template <typename F> static void prio_targets(int which, int who, F fn)
{
    task_struct *curr = get_current();
    if (which == PRIO_PROCESS) {
        task_struct *p = who ? task_lookup_by_vnr(who) : curr;
        if (p)
            fn(p);
        return;
    }
    if (which == PRIO_PGRP) {
        pid_object *pgrp = who ? find_vpid(who) : curr->signal->pids[PIDTYPE_PGID];
        if (!pgrp)
            return;
        for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
            // The node is element PIDTYPE_PGID of the pid_links array. Stepping back to element 0
            // and subtracting the array's offset gives the task, whose thread list is then walked.
            auto *g = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - PIDTYPE_PGID) -
                                                      offsetof(task_struct, pid_links));
            task_struct *t;
            list_for_each_entry(t, &g->signal->thread_head, thread_node)
                fn(t);
        }
        return;
    }
    kuid_t uid = who ? make_kuid(current_user_ns(), (u32)who) : current_cred()->uid;
    // For another user the accounting record shows whether that user exists here at all; without
    // one the long walk is skipped. The reference is dropped at once, as the walk compares ids
    // only.
    if (uid != current_cred()->uid) {
        uid_accounting *up = uid_struct_lookup(uid);
        if (!up)
            return;
        uid_struct_put(up);
    }
    task_struct *g;
    list_for_each_entry(g, &init_task.tasks, tasks) {
        task_struct *t;
        // Threads with no pid in the caller's pid name space are passed over.
        list_for_each_entry(t, &g->signal->thread_head, thread_node)
            if (t->real_cred->uid == uid && task_pid_vnr(t))
                fn(t);
    }
}

long setpriority_syscall(int which, int who, int niceval)
{
    // The cast turns negative selectors into large values, so one comparison rejects both ends.
    if ((unsigned)which > PRIO_USER)
        return -EINVAL;
    // Out-of-range values are clamped, not refused: -100 becomes -20 and 50 becomes 19.
    if (niceval < -20)
        niceval = -20;
    if (niceval > 19)
        niceval = 19;
    int error = -ESRCH;
    irq_save_guard irq;
    prio_targets(which, who, [&](task_struct *p) { error = prio_set_one(p, niceval, error); });
    return error;
}

long getpriority_syscall(int which, int who)
{
    if ((unsigned)which > PRIO_USER)
        return -EINVAL;
    long best = -ESRCH;
    irq_save_guard irq;
    prio_targets(which, who, [&](task_struct *p) {
        // Nice -20 to 19 maps to 40 down to 1, so a real answer is always positive and cannot be
        // taken for an error. The highest value found wins, and -ESRCH remains if no thread
        // matched.
        long v = 20 - task_nice(p);
        if (v > best)
            best = v;
    });
    return best;
}
