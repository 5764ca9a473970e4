// Stand-ins for the kind records of name spaces whose owners come later:
// only the initial name space of each kind exists, so each record answers
// for that one and for no other.
#include <morvu/proc_ns.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/nsproxy.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/utsname.h>

namespace {

constinit ns_identity initial_cgroup_core = {0, &cgroup_ns_proc_ops, 0xeffffffb};

// Masking interrupts keeps task->ns_proxy in place on one processor.
template <typename T> T *task_ns_member(task_struct *task, T *nsproxy::*member)
{
    irq_save_guard irq;
    nsproxy *ns = task->ns_proxy;
    return ns ? ns->*member : nullptr;
}

ns_identity *cgroup_get(task_struct *t)
{
    return task_ns_member(t, &nsproxy::cgroup_ns) == &initial_cgroup_ns ? &initial_cgroup_core : nullptr;
}

// The initial records are never freed.
void initial_put(ns_identity *) {}
user_namespace *initial_owner(ns_identity *) { return &init_user_ns; }
// Entering the one name space there is changes nothing, for those allowed.
int initial_install(void *, ns_identity *) { return capable(CAP_SYS_ADMIN) ? 0 : -EPERM; }

} // namespace

constinit const ns_operations cgroup_ns_proc_ops = {
    .name = "cgroup", .type = 0x02000000, .get = cgroup_get, .put = initial_put,
    .install = initial_install, .owner = initial_owner,
};
