// A task's set of name spaces, shared until a task asks for a new one.
#pragma once
#include <morvu/atomic.h>
#include <morvu/ns_common.h>
#include <morvu/refcount.h>

struct uts_namespace;
struct ipc_ns_record;
struct mnt_ns;
struct pid_namespace;
struct net_namespace;
struct time_namespace;
struct cgroup_ns_record;
struct task_struct;
struct user_namespace;
struct fs_struct;

struct nsproxy {
    atomic_t count;
    uts_namespace *uts_ns;
    ipc_ns_record *ipc_ns;
    mnt_ns *mount_ns;
    pid_namespace *pid_ns_for_children;
    net_namespace *net_ns;
    time_namespace *time_ns;
    time_namespace *time_ns_for_children;
    cgroup_ns_record *cgroup_ns;
};
extern nsproxy init_nsproxy;

constexpr unsigned long CLONE_NEWTIME = 0x80;
constexpr unsigned long CLONE_NEWNS = 0x20000;
constexpr unsigned long CLONE_NEWCGROUP = 0x02000000;
constexpr unsigned long CLONE_NEWUTS = 0x04000000;
constexpr unsigned long CLONE_NEWIPC = 0x08000000;
constexpr unsigned long CLONE_NEWUSER = 0x10000000;
constexpr unsigned long CLONE_NEWPID = 0x20000000;
constexpr unsigned long CLONE_NEWNET = 0x40000000;

extern ipc_ns_record init_ipc_ns_record;
// A cgroup name space: its tasks see the cgroups of the root bundle as the
// roots of the hierarchies.
struct cgroup_css_bundle;
struct ucount_entry;
struct cgroup_ns_record {
    refcount_t count;
    ns_identity ns;
    user_namespace *user_ns;
    ucount_entry *ucounts;
    cgroup_css_bundle *root_cset;
};
extern cgroup_ns_record initial_cgroup_ns;
inline cgroup_ns_record *get_cgroup_ns(cgroup_ns_record *ns)
{
    refcount_inc(&ns->count);
    return ns;
}
void free_cgroup_ns(cgroup_ns_record *ns);

// Copies for a new set: the old name space when the flag is clear (with
// one more reference); new ones are not built yet.
uts_namespace *uts_ns_copy(unsigned long flags, user_namespace *user_ns, uts_namespace *old);
ipc_ns_record *ipc_ns_copy(unsigned long flags, user_namespace *user_ns, ipc_ns_record *old);
pid_namespace *pid_ns_copy(unsigned long flags, user_namespace *user_ns, pid_namespace *old);
cgroup_ns_record *cgroup_ns_copy(unsigned long flags, user_namespace *user_ns, cgroup_ns_record *old);
net_namespace *net_ns_copy(unsigned long flags, user_namespace *user_ns, net_namespace *old);
struct credentials;
[[nodiscard]] int user_ns_create(credentials *c);
[[nodiscard]] int user_ns_unshare(unsigned long flags, credentials **new_cred);
void pid_ns_kill_all(pid_namespace *ns);
// Releases of the members whose owners are not built yet.
void uts_ns_put(uts_namespace *ns);
void ipc_ns_put(ipc_ns_record *ns);
void cgroup_ns_put(cgroup_ns_record *ns);
void net_ns_put(net_namespace *ns);

// Sets: built member by member, shared by count, switched under the
// task's allocation lock.
nsproxy *nsproxy_create_new(unsigned long flags, task_struct *tsk, user_namespace *user_ns, fs_struct *fs);
[[nodiscard]] int nsproxy_copy_for_clone(unsigned long flags, task_struct *tsk);
[[nodiscard]] int nsproxy_unshare(unsigned long flags, nsproxy **new_nsp, credentials *new_cred, fs_struct *new_fs);
void nsproxy_switch(task_struct *tsk, nsproxy *n);
void nsproxy_exit_task(task_struct *tsk);
void nsproxy_free(nsproxy *ns);
void nsproxy_put(nsproxy *ns);

// What setns builds before it commits anything: the flags, a copy of the
// caller's set, the credentials to install (a prepared copy only with
// CLONE_NEWUSER) and the fs (the caller's own when only the mount name
// space changes, a copy when it changes with others, else none).
struct nsset_stage {
    unsigned int flags;
    ::nsproxy *nsproxy;
    credentials *cred;
    fs_struct *fs;
};
void nsset_release(nsset_stage *set);
long setns_syscall(int fd, int flags);

// Joining one name space of each kind: permission checks, then the target
// replaces the staged member.
[[nodiscard]] int uts_ns_install(nsset_stage *set, uts_namespace *ns);
[[nodiscard]] int ipc_ns_install(nsset_stage *set, ipc_ns_record *ns);
[[nodiscard]] int pid_ns_install(nsset_stage *set, pid_namespace *ns);
[[nodiscard]] int cgroup_ns_install(nsset_stage *set, cgroup_ns_record *ns);
[[nodiscard]] int net_ns_install(nsset_stage *set, net_namespace *ns);
[[nodiscard]] int user_ns_install(nsset_stage *set, user_namespace *ns);
