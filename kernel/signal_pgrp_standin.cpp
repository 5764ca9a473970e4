// Stand-in for process-group signalling: no process groups exist before the
// processes issue, so a signal is only recorded.
#include <morvu/signal_pgrp_standin.h>
#include <morvu/errno.h>

constinit pid_object *kill_pgrp_standin_last_group;
constinit int kill_pgrp_standin_last_sig;
constinit int kill_pgrp_standin_calls;

int kill_pgrp(pid_object *pgrp, int sig, int)
{
    if (!pgrp)
        return -ESRCH;
    kill_pgrp_standin_last_group = pgrp;
    kill_pgrp_standin_last_sig = sig;
    kill_pgrp_standin_calls++;
    return 0;
}

constinit task_struct *group_signal_standin_last_task;
constinit int group_signal_standin_last_sig;

int group_signal_send_checked(int sig, void *, task_struct *task, int)
{
    group_signal_standin_last_task = task;
    group_signal_standin_last_sig = sig;
    return 0;
}
