// Signals through a process descriptor: the pid comes from the file, so a
// reused number cannot redirect the signal.
#include <morvu/signal.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/pidfd.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/irqflags.h>
#include <morvu/err.h>
#include <uapi/errno.h>

namespace {

// The pid must live in the caller's name space or below it.
bool pid_visible_from_caller(const pid_object *pid)
{
    const pid_namespace *active = task_active_pid_ns(get_current());
    const pid_namespace *ns = pid->numbers[pid->level].ns;
    while (ns && ns->level > active->level)
        ns = ns->parent;
    return ns == active;
}

} // namespace

long pidfd_send_signal_syscall(int pidfd, int sig, const void *uinfo, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    if ((unsigned)sig > (unsigned)_NSIG)
        return -EINVAL;
    file *f = fget((unsigned)pidfd);
    if (!f)
        return -EBADF;
    long ret;
    pid_object *pid = pidfd_file_pid(f);
    kernel_siginfo info;
    if (IS_ERR(pid)) {
        ret = -EBADF;
    } else if (!pid_visible_from_caller(pid)) {
        ret = -EINVAL;
    } else if (uinfo) {
        ret = siginfo_copy_from_user(&info, uinfo);
        if (!ret && info.si_signo != sig)
            ret = -EINVAL;
        // Kernel and tkill codes may only be forged toward oneself.
        else if (!ret && (info.si_code >= 0 || info.si_code == SI_TKILL) && pid != get_current()->thread_pid)
            ret = -EPERM;
    } else {
        info = kill_siginfo(sig, SI_USER);
        ret = 0;
    }
    if (!ret) {
        irq_save_guard irq;
        ret = kill_pid_info_send(sig, &info, pid);
    }
    fput(f);
    return ret;
}
