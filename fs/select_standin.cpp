// Stand-ins for what select and poll read of the network core and the
// signal code until those exist: busy polling is off, and the temporary
// mask of the p-forms is installed as the signal code will.
#include <morvu/poll.h>
#include <morvu/poll_signal_standin.h>
#include <morvu/errno.h>
#include <morvu/signal_deliver_standin.h>
#include <morvu/uaccess.h>

constinit int busy_poll = 0;

void current_blocked_set_raw(sigset64 set) { current_blocked_set(set); }

int user_sigmask_install(const sigset64 __user *umask, size_t sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset64))
        return -EINVAL;
    sigset64 mask;
    if (_copy_from_user(&mask, umask, sizeof(mask)))
        return -EFAULT;
    task_struct *t = get_current();
    t->saved_sigmask = t->blocked;
    t->local_flags |= TLF_RESTORE_SIGMASK;
    current_blocked_set_raw(mask & ~(sigmask64(SIGKILL) | sigmask64(SIGSTOP)));
    return 0;
}
