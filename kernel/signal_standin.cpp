// Stand-in for signal generation until it is built: the pending flag
// follows the task's private and shared pending sets less its blocked set.
#include <morvu/sched.h>
#include <morvu/errno.h>

void sigpending_recompute_current()
{
    task_struct *t = get_current();
    sigset64 pending = t->pending.signal | t->signal->shared_pending.signal;
    if (pending & ~t->blocked)
        task_flag_set(t, TIF_SIGPENDING_MASK);
    else
        task_flag_clear(t, TIF_SIGPENDING_MASK);
}

// Until restart_syscall exists nothing calls a restart function; this one
// refuses like the real one.
long restart_none(restart_block *) { return -EINTR; }
