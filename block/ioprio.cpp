// I/O priority calls: a value kept in the task's I/O context, set and read
// for one process, a process group or a user's processes. No scheduler
// here reads it; it is stored and reported only.
#include <morvu/ioprio.h>
#include <morvu/iocontext.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/list.h>
#include <morvu/pid.h>
#include <morvu/sched.h>

namespace {

// Stores and reports an I/O priority, a number with the class from bit 13 up and the level in the
// low bits. ioprio_set_call checks the value once, then finds its targets by process, group or
// user and passes each thread to set_task_ioprio, which tests permission and writes the task's I/O
// context. ioprio_get_call walks the same targets and keeps the best value found. Both walk the
// task lists with interrupts off, so nothing called on the way may sleep, and both start from
// -ESRCH, which remains when no thread matches.
constexpr int IOPRIO_CLASS_NONE = 0;
constexpr int IOPRIO_CLASS_RT = 1;
constexpr int IOPRIO_CLASS_BE = 2;
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_WHO_PGRP = 2;
constexpr int IOPRIO_WHO_USER = 3;
// A task without a context: class none, level 4.
constexpr int IOPRIO_DEFAULT = 4;
// Class none compares as best-effort level 4.
constexpr int IOPRIO_NONE_AS_BE = (IOPRIO_CLASS_BE << 13) | 4;

int prio_class(int v) { return v >> 13; }

int task_ioprio(const task_struct *t) { return t->ioc ? t->ioc->io_priority : IOPRIO_DEFAULT; }

// The smaller number wins, as a lower class or level is more urgent. Class none is replaced only
// for the comparison and the original value is returned: for 4 and 8192 the keys are 16388 and
// 8192, so 8192 is the answer. A tie gives a.
int ioprio_best(int a, int b)
{
    int ka = prio_class(a) == IOPRIO_CLASS_NONE ? IOPRIO_NONE_AS_BE : a;
    int kb = prio_class(b) == IOPRIO_CLASS_NONE ? IOPRIO_NONE_AS_BE : b;
    return kb < ka ? b : a;
}

// The node is the task's own pid_links entry for process groups. Stepping back PIDTYPE_PGID
// entries reaches the start of that array, and taking off the array's offset reaches the task.
task_struct *pid_link_task(hlist_node *n)
{
    return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - PIDTYPE_PGID) -
                                           offsetof(task_struct, pid_links));
}

// The processes of a group in turn; fn(process) walks its threads.
template <typename F> bool for_each_pgrp_process(int who, F fn)
{
    // Zero stands for the caller's own group.
    pid_object *pgrp = who ? find_vpid(who) : get_current()->signal->pids[PIDTYPE_PGID];
    if (!pgrp)
        return false;
    for (hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next)
        fn(pid_link_task(n));
    return true;
}

// The user the number names: -ESRCH for one that is invalid or unknown.
int target_uid(int who, kuid_t *out)
{
    if (!who) {
        *out = current_cred()->uid;
        return 0;
    }
    kuid_t uid = make_kuid(current_user_ns(), (u32)who);
    if (uid == INVALID_UID)
        return -ESRCH;
    // The caller's own user surely exists. For another one the lookup serves only as proof, so its
    // reference is dropped at once.
    if (uid != current_cred()->uid) {
        uid_accounting *up = uid_struct_lookup(uid);
        if (!up)
            return -ESRCH;
        uid_struct_put(up);
    }
    *out = uid;
    return 0;
}

} // namespace

int ioprio_check_class(int value)
{
    // Negative values are sent to the default case. The accepted classes end at 3, so a valid
    // value is at most 0x7FFF and fits the 16-bit field it is stored in.
    switch (value < 0 ? -1 : prio_class(value)) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        // The level may use only the low three bits, 0 to 7. For real-time, 0x2004 is level 4 and
        // passes, while 0x2008 has bit 3 set and gives -EINVAL.
        return (value & 0x1FF8) ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return value ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

int set_task_ioprio(task_struct *task, int value)
{
    const credentials *c = current_cred();
    const credentials *tc = task->real_cred;
    // The target's real user must match the caller's effective or real user, unless the caller has
    // CAP_SYS_NICE.
    if (tc->uid != c->euid && tc->uid != c->uid && !capable(CAP_SYS_NICE))
        return -EPERM;
    int err = setioprio_permission(task, value);
    if (err)
        return err;
    // The allocation must not sleep, because ioprio_set_call comes here with interrupts off.
    io_context *ioc = ioc_get_for_task(task, GFP_ATOMIC, -1);
    if (ioc) {
        ioc->io_priority = (u16)value;
        ioc_put(ioc);
    }
    return 0;
}

long ioprio_set_call(int which, int who, int value)
{
    int ret = ioprio_check_class(value);
    if (ret)
        return ret;
    ret = -ESRCH;
    irq_save_guard irq;
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct *p = who ? task_lookup_by_vnr(who) : get_current();
        return p ? set_task_ioprio(p, value) : -ESRCH;
    }
    case IOPRIO_WHO_PGRP:
        for_each_pgrp_process(who, [&](task_struct *g) {
            task_struct *t;
            list_for_each_entry(t, &g->signal->thread_head, thread_node) {
                ret = set_task_ioprio(t, value);
                if (ret)
                    break;
            }
        });
        return ret;
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        if (target_uid(who, &uid))
            return -ESRCH;
        task_struct *g;
        list_for_each_entry(g, &init_task.tasks, tasks) {
            task_struct *t;
            list_for_each_entry(t, &g->signal->thread_head, thread_node) {
                // Threads without a number in the caller's pid namespace are passed over, as if
                // they did not exist.
                if (t->real_cred->uid != uid || !task_pid_vnr(t))
                    continue;
                ret = set_task_ioprio(t, value);
                // The walk stops at the first failure; threads already handled keep their new
                // value.
                if (ret)
                    return ret;
            }
        }
        return ret;
    }
    default:
        return -EINVAL;
    }
}

long ioprio_get_call(int which, int who)
{
    int ret = -ESRCH;
    auto combine = [&](task_struct *t) {
        int v = task_ioprio(t);
        // -ESRCH marks that no thread has been seen yet. Stored priorities are never negative, so
        // the two cannot be confused.
        ret = ret == -ESRCH ? v : ioprio_best(ret, v);
    };
    irq_save_guard irq;
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct *p = who ? task_lookup_by_vnr(who) : get_current();
        return p ? task_ioprio(p) : -ESRCH;
    }
    case IOPRIO_WHO_PGRP:
        for_each_pgrp_process(who, [&](task_struct *g) {
            task_struct *t;
            list_for_each_entry(t, &g->signal->thread_head, thread_node)
                combine(t);
        });
        return ret;
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        if (target_uid(who, &uid))
            return -ESRCH;
        task_struct *g;
        list_for_each_entry(g, &init_task.tasks, tasks) {
            task_struct *t;
            list_for_each_entry(t, &g->signal->thread_head, thread_node)
                if (t->real_cred->uid == uid && task_pid_vnr(t))
                    combine(t);
        }
        return ret;
    }
    default:
        return -EINVAL;
    }
}
