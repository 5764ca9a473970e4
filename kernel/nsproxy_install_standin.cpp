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
