// Stand-ins for the name spaces of a later subsystem: the initial cgroup
// record, and copies that share the old name space and refuse new
// ones.
#include <morvu/nsproxy.h>
#include <morvu/utsname.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>

constinit cgroup_ns_record initial_cgroup_ns = {{2}, &init_user_ns, 0xeffffffb};

uts_namespace *uts_ns_copy(unsigned long flags, user_namespace *, uts_namespace *old)
{
    if (flags & CLONE_NEWUTS)
        return ERR_PTR<uts_namespace>(-EINVAL);
    atomic_inc(&old->count);
    return old;
}

pid_namespace *pid_ns_copy(unsigned long flags, user_namespace *, pid_namespace *old)
{
    if (flags & CLONE_NEWPID)
        return ERR_PTR<pid_namespace>(-EINVAL);
    return get_pid_ns(old);
}

cgroup_ns_record *cgroup_ns_copy(unsigned long flags, user_namespace *, cgroup_ns_record *old)
{
    if (flags & CLONE_NEWCGROUP)
        return ERR_PTR<cgroup_ns_record>(-EINVAL);
    atomic_inc(&old->count);
    return old;
}

int user_ns_create(credentials *) { return -EINVAL; }

int user_ns_unshare(unsigned long flags, credentials **new_cred)
{
    *new_cred = nullptr;
    return (flags & CLONE_NEWUSER) ? -EINVAL : 0;
}

// Only the initial pid name space exists, and its reaper never leaves.
void pid_ns_kill_all(pid_namespace *) {}

void uts_ns_put(uts_namespace *ns) { atomic_dec(&ns->count); }
void cgroup_ns_put(cgroup_ns_record *ns) { atomic_dec(&ns->count); }
