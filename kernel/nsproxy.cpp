// Name-space sets.
#include <morvu/nsproxy.h>
#include <morvu/utsname.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/cred.h>
#include <morvu/mount.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <net/net_namespace.h>

// No mount name space until the root is mounted; no time name spaces.
constinit nsproxy init_nsproxy = {
    .count = {1},
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns_record,
    .mount_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
    .time_ns = nullptr,
    .time_ns_for_children = nullptr,
    .cgroup_ns = &initial_cgroup_ns,
};

extern kmem_cache *nsproxy_cachep;

// CLONE_NEWUSER is left out because a set holds no user name space; that flag alone does not lead
// to a new set.
constexpr unsigned long CLONE_NS_FLAGS =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP | CLONE_NEWTIME;
static_assert(CLONE_NS_FLAGS == 0x6E020080);
constexpr unsigned long CLONE_SYSVSEM_FLAG = 0x40000;
constexpr int CAP_SYS_ADMIN_NR = 21;

// Also cleans up after nsproxy_create_new fails halfway. The zeroed allocation leaves members not
// yet reached null, and the null checks skip them.
void nsproxy_free(nsproxy *ns)
{
    if (ns->mount_ns)
        mnt_ns_put(ns->mount_ns);
    if (ns->uts_ns)
        uts_ns_put(ns->uts_ns);
    if (ns->ipc_ns)
        ipc_ns_put(ns->ipc_ns);
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
    if (ns->cgroup_ns)
        cgroup_ns_put(ns->cgroup_ns);
    if (ns->net_ns)
        net_ns_put(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

// Accepts null, which nsproxy_switch passes on when the task had no set.
void nsproxy_put(nsproxy *ns)
{
    if (ns && atomic_dec_and_test(&ns->count))
        nsproxy_free(ns);
}

// Each member is the task's own with a reference unless its flag asks for
// a new one; the first failure releases what was built.
nsproxy *nsproxy_create_new(unsigned long flags, task_struct *tsk, user_namespace *user_ns, fs_struct *fs)
{
    auto *n = static_cast<nsproxy *>(kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL));
    if (!n)
        return ERR_PTR<nsproxy>(-ENOMEM);
    atomic_set(&n->count, 1);
    const nsproxy *old = tsk->ns_proxy;
    long err = 0;
    // Without a mount name space the copy simply keeps a null member, but a request for a new one
    // has nothing to start from and is refused.
    if (old->mount_ns) {
        mnt_ns *m = mnt_ns_copy(flags, old->mount_ns, user_ns, fs);
        if (IS_ERR(m)) {
            err = PTR_ERR(m);
            goto fail;
        }
        n->mount_ns = m;
    } else if (flags & CLONE_NEWNS) {
        err = -EINVAL;
        goto fail;
    }
    {
        uts_namespace *u = uts_ns_copy(flags, user_ns, old->uts_ns);
        if (IS_ERR(u)) {
            err = PTR_ERR(u);
            goto fail;
        }
        n->uts_ns = u;
    }
    {
        ipc_ns_record *i = ipc_ns_copy(flags, user_ns, old->ipc_ns);
        if (IS_ERR(i)) {
            err = PTR_ERR(i);
            goto fail;
        }
        n->ipc_ns = i;
    }
    {
        pid_namespace *p = pid_ns_copy(flags, user_ns, old->pid_ns_for_children);
        if (IS_ERR(p)) {
            err = PTR_ERR(p);
            goto fail;
        }
        n->pid_ns_for_children = p;
    }
    {
        cgroup_ns_record *c = cgroup_ns_copy(flags, user_ns, old->cgroup_ns);
        if (IS_ERR(c)) {
            err = PTR_ERR(c);
            goto fail;
        }
        n->cgroup_ns = c;
    }
    {
        net_namespace *nt = net_ns_copy(flags, user_ns, old->net_ns);
        if (IS_ERR(nt)) {
            err = PTR_ERR(nt);
            goto fail;
        }
        n->net_ns = nt;
    }
    if (flags & CLONE_NEWTIME) {
        err = -EINVAL;
        goto fail;
    }
    n->time_ns_for_children = old->time_ns_for_children;
    n->time_ns = nullptr;
    return n;
fail:
    nsproxy_free(n);
    return ERR_PTR<nsproxy>(err);
}

// tsk arrives with a set pointer that has not been counted for it. Sharing therefore only raises
// the count, and replacing the pointer further down does not put the old set. On an error the
// uncounted pointer is still in place, so the caller must not drop it.
int nsproxy_copy_for_clone(unsigned long flags, task_struct *tsk)
{
    nsproxy *old = tsk->ns_proxy;
    if (!(flags & CLONE_NS_FLAGS) && old->time_ns == old->time_ns_for_children) {
        atomic_inc(&old->count);
        return 0;
    }
    // The flags are tested again because a task whose time_ns and time_ns_for_children differ gets
    // here without asking for anything new, and that needs no right.
    if ((flags & CLONE_NS_FLAGS) && !ns_capable(tsk->cred->user_ns, CAP_SYS_ADMIN_NR))
        return -EPERM;
    // A shared undo list would name semaphore sets of the old IPC name space from inside the new
    // one.
    if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM_FLAG))
        return -EINVAL;
    nsproxy *n = nsproxy_create_new(flags, tsk, tsk->cred->user_ns, tsk->fs);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    tsk->ns_proxy = n;
    return 0;
}

// Builds the set but does not install it; the reference in *new_nsp passes to the caller. Without
// name-space flags it returns 0 and leaves *new_nsp untouched, so the caller has to preset it.
// Rights are checked in the user name space of new_cred when given, so a task entering a new one
// is judged there.
int nsproxy_unshare(unsigned long flags, nsproxy **new_nsp, credentials *new_cred, fs_struct *new_fs)
{
    if (!(flags & CLONE_NS_FLAGS))
        return 0;
    user_namespace *user_ns = new_cred ? new_cred->user_ns : get_current()->cred->user_ns;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN_NR))
        return -EPERM;
    task_struct *curr = get_current();
    nsproxy *n = nsproxy_create_new(flags, curr, user_ns, new_fs ? new_fs : curr->fs);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    *new_nsp = n;
    return 0;
}

// Takes over the caller's reference to n. The swap masks interrupts to pair with pidfd_target_get,
// which reads the pointer and raises the count under the same guard. The old set is put after the
// guard ends, so the work of freeing it is not done under it.
void nsproxy_switch(task_struct *tsk, nsproxy *n)
{
    nsproxy *old;
    {
        irq_save_guard irq;
        old = tsk->ns_proxy;
        tsk->ns_proxy = n;
    }
    nsproxy_put(old);
}

// Leaves the pointer null, which pidfd_target_get reports as -ESRCH.
void nsproxy_exit_task(task_struct *tsk) { nsproxy_switch(tsk, nullptr); }
