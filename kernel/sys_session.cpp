// Process ids, process groups and sessions as the system calls see them,
// and the times call.
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/tty.h>
#include <morvu/irqflags.h>
#include <morvu/uaccess.h>
#include <morvu/jiffies.h>
#include <morvu/errno.h>


// Turns the pid objects of tasks and their signal groups into numbers of the caller's pid name
// space, and moves processes between groups and sessions. Membership sits in signal->pids, so all
// threads of a process share it. Lookups of other tasks run under the RCU read lock, while setpgid
// and setsid keep their checks and the pid_change calls inside one interrupt mask so that nothing
// shifts in between. The times call stands apart and converts CPU times to clock ticks.
static pid_object *task_pgrp(const task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
static pid_object *task_session(const task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }

long getpid_syscall() { return task_tgid_vnr(get_current()); }
long gettid_syscall() { return task_pid_vnr(get_current()); }

long getppid_syscall()
{
    rcu_read_lock();
    // The parent changes when the old one exits, so the pointer is loaded once and RCU keeps that
    // task valid while its id is read.
    long nr = task_tgid_vnr(READ_ONCE(get_current()->real_parent));
    rcu_read_unlock();
    return nr;
}

long getpgrp_syscall() { return pid_vnr(task_pgrp(get_current())); }

static long task_group_id(int upid, int type)
{
    rcu_read_lock();
    // Id 0 means the caller; an id that finds no task leaves p null and ends in -ESRCH.
    task_struct *p = upid ? task_lookup_by_vnr(upid) : get_current();
    pid_object *grp = p ? p->signal->pids[type] : nullptr;
    long nr = grp ? pid_vnr(grp) : -ESRCH;
    rcu_read_unlock();
    return nr;
}

long getpgid_syscall(int upid) { return task_group_id(upid, PIDTYPE_PGID); }
long getsid_syscall(int upid) { return task_group_id(upid, PIDTYPE_SID); }

// A member of the group in the given session.
static bool pgrp_has_member_in_session(pid_object *pgrp, pid_object *session)
{
    if (!pgrp)
        return false;
    for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        // The node is element PIDTYPE_PGID of the task's pid_links array. Stepping back to element
        // 0 and then by the array's offset gives the task.
        auto *t = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - PIDTYPE_PGID) -
                                                  offsetof(task_struct, pid_links));
        if (task_session(t) == session)
            return true;
    }
    return false;
}

long setpgid_syscall(int upid, int upgid)
{
    task_struct *curr = get_current();
    task_struct *group_leader = curr->group_leader;
    // The order matters, as upgid takes its default from the resolved upid: for process 500,
    // setpgid(0, 0) becomes (500, 500).
    if (!upid)
        upid = task_pid_vnr(group_leader);
    if (!upgid)
        upgid = upid;
    if (upgid < 0)
        return -EINVAL;

    irq_save_guard irq;
    task_struct *p = task_lookup_by_vnr(upid);
    if (!p)
        return -ESRCH;
    if (p->group_leader != p)
        return -EINVAL;
    // A child may be moved only within the caller's session and before it has run exec. Any other
    // target must be the calling process itself.
    if (p->real_parent->signal == curr->signal) {
        if (task_session(p) != task_session(group_leader))
            return -EPERM;
        if (!(p->flags & PF_FORKNOEXEC))
            return -EACCES;
    } else if (p != group_leader) {
        return -ESRCH;
    }
    // A session leader cannot leave its group.
    if (p->signal->leader)
        return -EPERM;
    pid_object *pgrp = p->thread_pid;
    // With equal ids the process gets a group named by its own pid object and needs no existing
    // member. Otherwise the group must already have a member in the caller's session.
    if (upgid != upid) {
        pgrp = find_vpid(upgid);
        if (!pgrp_has_member_in_session(pgrp, task_session(group_leader)))
            return -EPERM;
    }
    if (task_pgrp(p) != pgrp)
        pid_change(p, PIDTYPE_PGID, pgrp);
    return 0;
}

// The caller's group starts a session it leads, in a group of its own id.
static long session_create()
{
    task_struct *curr = get_current();
    task_struct *group_leader = curr->group_leader;
    pid_object *sid = group_leader->thread_pid;
    long nr;
    {
        irq_save_guard irq;
        if (group_leader->signal->leader)
            return -EPERM;
        // A group of this id already exists.
        if (pid_task(sid, PIDTYPE_PGID))
            return -EPERM;
        group_leader->signal->leader = 1;
        if (task_session(group_leader) != sid)
            pid_change(group_leader, PIDTYPE_SID, sid);
        if (task_pgrp(group_leader) != sid)
            pid_change(group_leader, PIDTYPE_PGID, sid);
        nr = pid_vnr(sid);
    }
    tty_task_drop_ctty(group_leader);
    return nr;
}

long setsid_syscall() { return session_create(); }

// Part ticks are dropped: at a USER_HZ of 100 a tick is 10000000 ns, so 25 ms counts as 2.
static u32 ns_to_clock_ticks(u64 ns) { return (u32)(ns / (1000000000ull / USER_HZ)); }

long times_syscall(u32 *tbuf)
{
    task_struct *curr = get_current();
    // A null buffer skips the CPU times, yet the tick count is still returned.
    if (tbuf) {
        u64 ut, st;
        group_cputime_adjusted(curr, &ut, &st);
        const signal_group *sig = curr->signal;
        const u32 t[4] = {ns_to_clock_ticks(ut), ns_to_clock_ticks(st), ns_to_clock_ticks(sig->cutime),
                          ns_to_clock_ticks(sig->cstime)};
        if (_copy_to_user(tbuf, t, sizeof(t)))
            return -EFAULT;
    }
    // Tick counts above 2^31 look like errors otherwise.
    task_flag_set(curr, TIF_NOERROR_MASK);
    // Subtracting the initial value makes the count start at boot. Multiplying before dividing
    // keeps precision, and the cast lets the result wrap at 32 bits.
    return (long)(u32)((get_jiffies_64() - INITIAL_JIFFIES64) * USER_HZ / HZ);
}
