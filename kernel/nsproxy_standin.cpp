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

cgroup_ns_record *cgroup_ns_copy(unsigned long flags, user_namespace *, cgroup_ns_record *old)
{
    if (flags & CLONE_NEWCGROUP)
        return ERR_PTR<cgroup_ns_record>(-EINVAL);
    atomic_inc(&old->count);
    return old;
}

void cgroup_ns_put(cgroup_ns_record *ns) { atomic_dec(&ns->count); }
