// Stand-in for kernel-thread control until kthreadd exists: nothing can ask
// a thread to stop yet, and a created thread is made runnable at once (the
// creator's wake_up_process then finds it running).
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/pid_standin.h>
#include <morvu/sprintf.h>
#include <morvu/err.h>
#include <morvu/errno.h>

bool kthread_should_stop() { return false; }

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int, const char *namefmt, ...)
{
    int pid = start_kernel_thread_fn(threadfn, data, 0);
    if (pid < 0)
        return ERR_PTR<task_struct>(pid);
    task_struct *t = task_lookup_by_vnr(pid);
    if (!t)
        return ERR_PTR<task_struct>(-ESRCH);
    va_list args;
    va_start(args, namefmt);
    (void)vsnprintf(t->comm, sizeof(t->comm), namefmt, args);
    va_end(args);
    return t;
}
