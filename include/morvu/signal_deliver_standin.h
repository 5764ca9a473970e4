// Stand-ins for the generic signal-delivery and task-work operations that
// the return-to-user work calls, until the signals code exists.
#pragma once

struct task_struct;

// The signal to deliver and its action, as the return work sees them.
struct ksignal {
    int sig;
    unsigned long handler;
    unsigned long sa_flags;
    unsigned long long sa_mask;
    unsigned char info[128]; // the user signal-information record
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

// Mask and alternate-stack operations of the signal-return calls.
using sigset64_t = unsigned long long;
void current_blocked_set(sigset64_t mask);
// The three words of a user stack description; only a fault (-EFAULT) is
// reported.
int altstack_restore_from_user(const void *ustack);
// Forces the signal on the current task.
void force_sig(int sig);
// The restart-block function that refuses a restart (-EINTR).
struct restart_block;
long restart_block_none(restart_block *block);

// Writes the 128-byte signal information to user memory: 0 or -EFAULT.
int siginfo_copy_to_user(void *udst, const ksignal *ksig);
// Writes the alternate stack's base, flags and size as three words.
int altstack_save_to_user(void *ustack, unsigned long sp);
// After a frame was built: a failure forces SIGSEGV, else the handler's
// mask and the signal join the blocked set.
void signal_frame_setup_finish(int failed, ksignal *ksig, int stepping);
