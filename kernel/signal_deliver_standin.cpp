// Stand-in for signal delivery: no task installs handlers yet, so there is
// never a signal to deliver. Task work runs in the order it was queued.
#include <morvu/signal_deliver_standin.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/uaccess.h>
#include <morvu/fault_standin.h>
#include <uapi/errno.h>

void sigpending_recompute_current();

bool signal_get_deliverable(ksignal *) { return false; }

void task_work_add(task_struct *task, callback_head *work)
{
    {
        irq_save_guard irq;
        callback_head **tail = &task->task_works;
        while (*tail)
            tail = &(*tail)->next;
        work->next = nullptr;
        *tail = work;
    }
    task_flag_set(task, TIF_NOTIFY_RESUME_MASK);
}

void task_work_run()
{
    task_struct *curr = get_current();
    for (;;) {
        callback_head *work;
        {
            irq_save_guard irq;
            work = curr->task_works;
            curr->task_works = nullptr;
        }
        if (!work)
            return;
        while (work) {
            callback_head *next = work->next;
            work->func(work);
            work = next;
        }
    }
}

// The mask goes in less SIGKILL and SIGSTOP, and the pending flag follows.
void current_blocked_set(sigset64_t mask)
{
    task_struct *t = get_current();
    t->blocked = mask & ~(sigmask64(SIGKILL) | sigmask64(SIGSTOP));
    sigpending_recompute_current();
}

// No task can set an alternate stack yet: only the read is checked.
int altstack_restore_from_user(const void *ustack)
{
    u32 words[3];
    return _copy_from_user(words, ustack, sizeof(words)) ? -EFAULT : 0;
}

// Recorded as a forced fault signal until delivery exists.
void force_sig(int sig) { signal_force_fault(sig, 0x80, 0); }

long restart_block_none(restart_block *) { return -EINTR; }

int siginfo_copy_to_user(void *udst, const ksignal *ksig)
{
    return _copy_to_user(udst, ksig->info, sizeof(ksig->info)) ? -EFAULT : 0;
}

// No task has an alternate stack yet: it is described as disabled.
int altstack_save_to_user(void *ustack, unsigned long)
{
    const u32 words[3] = {0, 2, 0}; // base, SS_DISABLE, size
    return _copy_to_user(ustack, words, sizeof(words)) ? -EFAULT : 0;
}

void signal_frame_setup_finish(int failed, ksignal *ksig, int)
{
    if (failed) {
        force_sig(11);
        return;
    }
    sigset64_t add = ksig->sa_mask;
    if (!(ksig->sa_flags & 0x40000000)) // SA_NODEFER
        add |= sigmask64(ksig->sig);
    current_blocked_set(get_current()->blocked | add);
}
