// Tracing access: who may read or attach to a task, judged by ids,
// CAP_SYS_PTRACE, the address space's dumpable mode and the capability
// subset rule.
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mm_types.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>

namespace {

bool ptrace_has_cap(user_namespace *ns, unsigned int mode)
{
    return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE) : ns_capable(ns, CAP_SYS_PTRACE);
}

// The security layer's rule: the target holds no capability the caller
// lacks, within one user name space, unless the caller may trace anyway.
int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
    const credentials *cred = current_cred();
    const credentials *child_cred = child->cred;
    const cap_set &caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
    if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
        return 0;
    if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        return 0;
    return -EPERM;
}

} // namespace

int ptrace_access_check(task_struct *task, unsigned int mode)
{
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        printk(KERN_WARNING "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (task->signal == get_current()->signal)
        return 0;
    const credentials *cred = current_cred();
    const credentials *tcred = task->cred;
    kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
    kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
    bool ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
               gid == tcred->sgid && gid == tcred->gid;
    if (!ids && !ptrace_has_cap(tcred->user_ns, mode))
        return -EPERM;
    // An address space that is not dumpable by its user needs the
    // capability where it was made.
    mm_struct *mm = task->mm;
    if (mm && (mm->flags & 3) != 1 && !ptrace_has_cap(mm->user_ns, mode))
        return -EPERM;
    return cap_ptrace_access_check(task, mode);
}

bool ptrace_access_allowed(task_struct *task, unsigned int mode)
{
    // The allocation lock keeps task->mm and task->cred still; on one
    // processor masking interrupts does that.
    irq_save_guard irq;
    return !ptrace_access_check(task, mode);
}
