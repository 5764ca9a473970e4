// setns: join the name spaces of a name-space file or of the process behind
// a pidfd. Everything is staged on a copy and committed only when every
// install has passed.
#include <morvu/nsproxy.h>
#include <morvu/nsfs.h>
#include <morvu/pidfd.h>
#include <morvu/pid.h>
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mount.h>
#include <morvu/fs_struct.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sem.h>

namespace {

// CLONE_NEWTIME is not among them, so setns_syscall refuses it for a pidfd, as it does every bit
// of the complement checked below.
constexpr unsigned int PIDFD_KINDS =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWCGROUP;
static_assert(~PIDFD_KINDS == 0x81FDFFFFu);

// A mount name space joined with other kinds moves a private fs; alone it
// moves the caller's own.
bool fs_copied(unsigned int flags) { return (flags & CLONE_NEWNS) && (flags & ~CLONE_NEWNS); }

// Flags of 0 make nsproxy_create_new share every member, which gives a private set whose members
// the installs can replace one by one. On failure everything taken so far is released here, so the
// caller calls nsset_release only after a success.
int nsset_prepare(nsset_stage *set, unsigned int flags)
{
    task_struct *curr = get_current();
    *set = {flags, nullptr, nullptr, nullptr};
    nsproxy *n = nsproxy_create_new(0, curr, current_cred()->user_ns, curr->fs);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    set->nsproxy = n;
    // Joining a user name space needs credentials that can be changed; otherwise the current ones
    // are only referenced and must stay unmodified.
    if (flags & CLONE_NEWUSER)
        set->cred = prepare_creds();
    else
        set->cred = const_cast<credentials *>(get_cred(current_cred()));
    if (!set->cred)
        goto fail;
    if (fs_copied(flags)) {
        set->fs = fs_struct_copy(curr->fs);
        if (!set->fs)
            goto fail;
    } else if (flags & CLONE_NEWNS) {
        // Borrowed without a reference, and nsset_release leaves it alone because fs_copied is
        // false. Working on the live fs is acceptable here, as no install of another kind can fail
        // after this one.
        set->fs = curr->fs;
    }
    return 0;
fail:
    nsset_release(set);
    return -ENOMEM;
}

// The target's set and the two name spaces that live outside it, each
// with its own reference.
struct pidfd_target {
    nsproxy *nsp;
    // Taken from the task itself, since pid_ns_for_children in the set may differ from the name
    // space the task runs in.
    pid_namespace *pid_ns;
    user_namespace *user_ns;
};

// On success the caller owns the references in t and gives them back with pidfd_target_put; on
// error t holds none. A task that has already dropped its set in nsproxy_exit_task counts as gone.
int pidfd_target_get(pid_object *pid, pidfd_target *t)
{
    task_struct *tsk = get_pid_task(pid, PIDTYPE_PID);
    if (!tsk)
        return -ESRCH;
    int err = 0;
    if (!ptrace_access_allowed(tsk, PTRACE_MODE_READ_REALCREDS)) {
        err = -EPERM;
    } else {
        // Keeps nsproxy_switch from swapping and freeing the set between the read of the pointer
        // and the increment.
        irq_save_guard lock;
        t->nsp = tsk->ns_proxy;
        if (t->nsp)
            atomic_inc(&t->nsp->count);
        else
            err = -ESRCH;
    }
    if (!err) {
        pid_namespace *active = task_active_pid_ns(tsk);
        t->pid_ns = active ? get_pid_ns(active) : nullptr;
        const credentials *c = get_task_cred(tsk);
        t->user_ns = get_user_ns(c->user_ns);
        put_cred(c);
    }
    put_task_struct(tsk);
    return err;
}

void pidfd_target_put(pidfd_target *t)
{
    if (t->pid_ns)
        put_pid_ns(t->pid_ns);
    put_user_ns(t->user_ns);
    nsproxy_put(t->nsp);
}

// The requested kinds in their fixed order; the first refusal stops.
int install_from_pidfd(nsset_stage *set, pid_object *pid)
{
    pidfd_target t = {};
    int err = pidfd_target_get(pid, &t);
    if (err)
        return err;
    const unsigned int f = set->flags;
    // The user name space goes first because later installs check rights against set->cred, as
    // cgroup_ns_install does.
    if (f & CLONE_NEWUSER)
        err = user_ns_install(set, t.user_ns);
    if (!err && (f & CLONE_NEWNS))
        err = t.nsp->mount_ns ? mnt_ns_proc_ops.install(set, &t.nsp->mount_ns->ns) : -EINVAL;
    if (!err && (f & CLONE_NEWUTS))
        err = uts_ns_install(set, t.nsp->uts_ns);
    if (!err && (f & CLONE_NEWIPC))
        err = ipc_ns_install(set, t.nsp->ipc_ns);
    if (!err && (f & CLONE_NEWPID))
        err = t.pid_ns ? pid_ns_install(set, t.pid_ns) : -EINVAL;
    if (!err && (f & CLONE_NEWCGROUP))
        err = cgroup_ns_install(set, t.nsp->cgroup_ns);
    if (!err && (f & CLONE_NEWNET))
        err = net_ns_install(set, t.nsp->net_ns);
    pidfd_target_put(&t);
    return err;
}

// Runs only after every install has passed and has no way to report failure. Members handed over
// to the task are set to null, so that the nsset_release that follows does not drop them again.
void nsset_commit(nsset_stage *set)
{
    task_struct *curr = get_current();
    if (set->flags & CLONE_NEWUSER) {
        (void)commit_creds(set->cred);
        set->cred = nullptr;
    }
    if (fs_copied(set->flags)) {
        // Only root and working directory move into the caller's fs; the private copy itself is
        // freed by nsset_release.
        fs_set_root(curr->fs, &set->fs->root);
        fs_set_pwd(curr->fs, &set->fs->pwd);
    }
    // Undo records name sets of the IPC name space being left.
    if (set->flags & CLONE_NEWIPC)
        sem_undo_on_exit(curr);
    nsproxy_switch(curr, set->nsproxy);
    set->nsproxy = nullptr;
}

} // namespace

// Serves a half-prepared stage, a refused install and a committed one alike, skipping null
// members. The flags must still be those given to nsset_prepare, since they tell owned credentials
// and fs from borrowed ones.
void nsset_release(nsset_stage *set)
{
    if (set->cred) {
        if (set->flags & CLONE_NEWUSER)
            abort_creds(set->cred);
        else
            put_cred(set->cred);
    }
    if (set->fs && fs_copied(set->flags))
        fs_struct_free(set->fs);
    if (set->nsproxy)
        nsproxy_put(set->nsproxy);
    *set = {};
}

long setns_syscall(int fd, int flags)
{
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    unsigned int kinds = (unsigned int)flags;
    ns_identity *ns = nullptr;
    pid_object *pid = nullptr;
    long err = 0;
    if (is_ns_file(f)) {
        ns = static_cast<ns_identity *>(file_inode(f)->i_private);
        // For a name-space file, flags of 0 accept whatever kind it is; otherwise they must match
        // exactly, so CLONE_NEWNET with a UTS file gives -EINVAL.
        if (kinds && kinds != (unsigned int)ns->ops->type)
            err = -EINVAL;
        kinds = (unsigned int)ns->ops->type;
    } else if (pid = pidfd_file_pid(f); !IS_ERR(pid)) {
        // A pidfd does not imply a kind, so at least one must be named.
        if (!kinds || (kinds & ~PIDFD_KINDS))
            err = -EINVAL;
    } else {
        err = -EINVAL;
    }
    if (!err) {
        nsset_stage set;
        err = nsset_prepare(&set, kinds);
        if (!err) {
            if (ns)
                err = ns->ops->install ? ns->ops->install(&set, ns) : -EINVAL;
            else
                err = install_from_pidfd(&set, pid);
            if (!err)
                nsset_commit(&set);
            nsset_release(&set);
        }
    }
    // The file reference is held until here because ns and pid were taken from the file without
    // references of their own.
    fput(f);
    return err;
}
