// Stand-ins for what select and poll read of the network core and the
// signal code until those exist: busy polling is off, and the temporary
// mask of the p-forms is kept with a private restore flag.
#include <morvu/poll.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/signal_deliver_standin.h>
#include <morvu/uaccess.h>

constinit int busy_poll = 0;

namespace {
constexpr unsigned long restore_sigmask_flag = 0x100;
}

void current_blocked_set_raw(const u64 *set) { current_blocked_set(*set); }

int user_sigmask_install(const void __user *set, size_t size)
{
    if (!set)
        return 0;
    if (size != sizeof(sigset64))
        return -EINVAL;
    sigset64 mask;
    if (_copy_from_user(&mask, set, sizeof(mask)))
        return -EFAULT;
    task_struct *t = get_current();
    t->saved_sigmask = t->blocked;
    task_flag_set(t, restore_sigmask_flag);
    mask &= ~(sigmask64(SIGKILL) | sigmask64(SIGSTOP));
    current_blocked_set_raw(&mask);
    return 0;
}

bool sigmask_restore_test_and_clear()
{
    task_struct *t = get_current();
    if (!task_flag_test(t, restore_sigmask_flag))
        return false;
    task_flag_clear(t, restore_sigmask_flag);
    return true;
}
