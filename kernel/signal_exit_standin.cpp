// Stand-in for the group exit until process exit is built: the group is
// marked exiting, the other threads get SIGKILL, and this one exits.
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/irqflags.h>
#include <morvu/exit_standin.h>

void thread_group_exit(int code)
{
    signal_group *sig = get_current()->signal;
    {
        irq_save_guard irq;
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            code = sig->group_exit_code;
        } else if (!list_is_singular(&sig->thread_head)) {
            sig->group_exit_code = code;
            sig->flags = SIGNAL_GROUP_EXIT;
            kill_other_threads(get_current());
        }
    }
    do_exit(code);
}
