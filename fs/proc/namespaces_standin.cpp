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

constinit ns_core initial_uts_core = {0, &uts_ns_proc_ops, 0xeffffffe};
constinit ns_core initial_pid_core = {0, &pid_ns_proc_ops, 0xeffffffc};
constinit ns_core initial_user_core = {0, &user_ns_proc_ops, 0xeffffffd};
constinit ns_core initial_cgroup_core = {0, &cgroup_ns_proc_ops, 0xeffffffb};

// Masking interrupts keeps task->ns_proxy in place on one processor.
template <typename T> T *task_ns_member(task_struct *task, T *nsproxy::*member)
{
    irq_save_guard irq;
    nsproxy *ns = task->ns_proxy;
    return ns ? ns->*member : nullptr;
}

ns_core *uts_get(task_struct *t)
{
    return task_ns_member(t, &nsproxy::uts_ns) == &init_uts_ns ? &initial_uts_core : nullptr;
}
ns_core *pid_get(task_struct *t) { return task_active_pid_ns(t) == &init_pid_ns ? &initial_pid_core : nullptr; }
ns_core *pid_children_get(task_struct *t)
{
    // The same name space as "pid" answers, under its own kind's record.
    return task_ns_member(t, &nsproxy::pid_ns_for_children) == &init_pid_ns ? &initial_pid_core : nullptr;
}
ns_core *user_get(task_struct *t)
{
    rcu_read_lock();
    bool initial = t->cred && t->cred->user_ns == &init_user_ns;
    rcu_read_unlock();
    return initial ? &initial_user_core : nullptr;
}
ns_core *cgroup_get(task_struct *t)
{
    return task_ns_member(t, &nsproxy::cgroup_ns) == &initial_cgroup_ns ? &initial_cgroup_core : nullptr;
}

// The initial records are never freed.
void initial_put(ns_core *) {}
user_namespace *initial_owner(ns_core *) { return &init_user_ns; }
// Entering the one name space there is changes nothing, for those allowed.
int initial_install(void *, ns_core *) { return capable(CAP_SYS_ADMIN) ? 0 : -EPERM; }

} // namespace

constinit const ns_kind_ops uts_ns_proc_ops = {
    .name = "uts", .type = 0x04000000, .get = uts_get, .put = initial_put,
    .install = initial_install, .owner = initial_owner,
};
constinit const ns_kind_ops pid_ns_proc_ops = {
    .name = "pid", .type = 0x20000000, .get = pid_get, .put = initial_put,
    .install = initial_install, .owner = initial_owner,
};
constinit const ns_kind_ops pid_ns_for_children_proc_ops = {
    .name = "pid_for_children", .type = 0x20000000, .get = pid_children_get, .put = initial_put,
    .install = initial_install, .owner = initial_owner, .real_name = "pid",
};
constinit const ns_kind_ops user_ns_proc_ops = {
    .name = "user", .type = 0x10000000, .get = user_get, .put = initial_put,
    .install = initial_install, .owner = initial_owner,
};
constinit const ns_kind_ops cgroup_ns_proc_ops = {
    .name = "cgroup", .type = 0x02000000, .get = cgroup_get, .put = initial_put,
    .install = initial_install, .owner = initial_owner,
};
