// Stand-ins for the generic signal-delivery and task-work operations that
// the return-to-user work calls, until the signals code exists.
#pragma once

struct task_struct;

// The signal to deliver and its action, as the return work sees them.
struct ksignal {
    int sig;
    unsigned long handler;
    unsigned long sa_flags;
};

// True with a signal to deliver through a handler; false when there is none.
bool signal_get_deliverable(ksignal *ksig);

// Work a task runs for itself on its way back to user mode.
struct callback_head {
    callback_head *next;
    void (*func)(callback_head *head);
};
// Queues the work on the task and asks it to run it (notify-resume).
void task_work_add(task_struct *task, callback_head *work);
void task_work_run();
