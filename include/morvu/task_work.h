// Callbacks a task runs in its own context: on its way back to user mode,
// before tracer stops, and at exit.
#pragma once

struct task_struct;

struct callback_head {
    callback_head *next;
    void (*func)(callback_head *head);
};

// Notify modes of task_callback_queue.
constexpr int TWA_NONE = 0;
constexpr int TWA_RESUME = 1;
constexpr int TWA_SIGNAL = 2;

// Pushes the work (newest first): 0, or -ESRCH once the task has exited.
[[nodiscard]] int task_callback_queue(task_struct *task, callback_head *work, int notify);
// Removes and returns the newest queued work that match accepts, or none.
callback_head *task_callback_cancel_matching(task_struct *task, bool (*match)(callback_head *, void *), void *data);
callback_head *task_callback_cancel(task_struct *task, void (*func)(callback_head *));
// Runs the current task's work until none is left; an exiting task's empty
// list becomes the exited mark.
void task_callbacks_run();
