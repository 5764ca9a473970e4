// Joining a name space: only the initial ones exist, so each install
// checks its rights and puts the target (the same record) in place.
#include <morvu/nsproxy.h>
#include <morvu/utsname.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/fs_struct.h>

namespace {
constexpr int CAP_SYS_ADMIN_NR = 21;

bool may_install(const nsset_stage *set, user_namespace *owner)
{
    return ns_capable(owner ? owner : &init_user_ns, CAP_SYS_ADMIN_NR) &&
           ns_capable(set->cred->user_ns, CAP_SYS_ADMIN_NR);
}
} // namespace

int uts_ns_install(nsset_stage *set, uts_namespace *ns)
{
    if (!may_install(set, ns->user_ns))
        return -EPERM;
    atomic_inc(&ns->count);
    uts_ns_put(set->nsproxy->uts_ns);
    set->nsproxy->uts_ns = ns;
    return 0;
}

int pid_ns_install(nsset_stage *set, pid_namespace *ns)
{
    if (!may_install(set, ns->user_ns))
        return -EPERM;
    // Only the caller's active name space or one below it.
    pid_namespace *active = task_active_pid_ns(get_current());
    if (ns->level < active->level)
        return -EINVAL;
    pid_namespace *up = ns;
    while (up->level > active->level)
        up = up->parent;
    if (up != active)
        return -EINVAL;
    pid_namespace *old = set->nsproxy->pid_ns_for_children;
    set->nsproxy->pid_ns_for_children = get_pid_ns(ns);
    put_pid_ns(old);
    return 0;
}

int cgroup_ns_install(nsset_stage *set, cgroup_ns_record *ns)
{
    if (!may_install(set, ns->user_ns))
        return -EPERM;
    if (set->nsproxy->cgroup_ns == ns)
        return 0;
    atomic_inc(&ns->count);
    cgroup_ns_put(set->nsproxy->cgroup_ns);
    set->nsproxy->cgroup_ns = ns;
    return 0;
}

int user_ns_install(nsset_stage *set, user_namespace *ns)
{
    task_struct *curr = get_current();
    if (ns == current_cred()->user_ns)
        return -EINVAL;
    if (curr->signal->nr_threads > 1)
        return -EINVAL;
    if (curr->fs && curr->fs->users > 1)
        return -EINVAL;
    if (!ns_capable(ns, CAP_SYS_ADMIN_NR))
        return -EPERM;
    if (!(set->flags & CLONE_NEWUSER) || !set->cred)
        return -EINVAL;
    put_user_ns(set->cred->user_ns);
    set->cred->user_ns = get_user_ns(ns);
    return 0;
}
