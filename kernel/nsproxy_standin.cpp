// Stand-ins for the name spaces of a later subsystem: the initial IPC and
// cgroup records, and copies that share the old name space and refuse new
// ones.
#include <morvu/nsproxy.h>
#include <morvu/utsname.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>

constinit ipc_namespace init_ipc_ns = {{1}};
constinit cgroup_ns_record initial_cgroup_ns = {{2}, &init_user_ns, 0xeffffffb};

ipc_namespace *ipc_ns_copy(unsigned long flags, user_namespace *, ipc_namespace *old)
{
    if (flags & CLONE_NEWIPC)
        return ERR_PTR<ipc_namespace>(-EINVAL);
    atomic_inc(&old->count);
    return old;
}

cgroup_ns_record *cgroup_ns_copy(unsigned long flags, user_namespace *, cgroup_ns_record *old)
{
    if (flags & CLONE_NEWCGROUP)
        return ERR_PTR<cgroup_ns_record>(-EINVAL);
    atomic_inc(&old->count);
    return old;
}

void ipc_ns_put(ipc_namespace *ns) { atomic_dec(&ns->count); }
void cgroup_ns_put(cgroup_ns_record *ns) { atomic_dec(&ns->count); }
