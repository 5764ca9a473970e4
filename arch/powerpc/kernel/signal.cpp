// The work done on return to user mode when a thread flag asks for it:
// signals, the system-call restart rules and task work.
#include <morvu/blk-cgroup.h>
#include <morvu/memcontrol.h>
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/task_work_push.h>
#include <asm/signal_restart.h>
#include <asm/sigframe.h>

namespace {

// Out of line: the delivery record and its stack guard stay off the path
// that only runs task work.
noinline void notify_signals(pt_regs *regs)
{
    BUG_ON(regs != get_current()->thread.regs);
    task_struct *t = get_current();
    // After sigsuspend and the mask-taking waits the saved mask goes
    // into the frame, or comes back at once when nothing is delivered.
    signal_delivery ksig;
    bool deliver = signal_get_deliverable(&ksig);
    sigset64 oldset = (t->local_flags & TLF_RESTORE_SIGMASK) ? t->saved_sigmask : t->blocked;
    ppc_syscall_restart(regs, deliver, deliver ? ksig.sa_flags : 0);
    regs->trap |= TRAP_NORESTART;
    if (deliver) {
        int failed = (ksig.sa_flags & SA_SIGINFO_FLAG) ? handle_rt_signal32(&ksig, oldset, t)
                                                       : handle_signal32(&ksig, oldset, t);
        signal_frame_setup_finish(failed, &ksig, (int)task_flag_test(t, 0x100));
    } else if (t->local_flags & TLF_RESTORE_SIGMASK) {
        t->local_flags &= ~TLF_RESTORE_SIGMASK;
        current_blocked_set(t->saved_sigmask);
    }
}

} // namespace

// Called by the return-to-user path with interrupts on and a full frame.
extern "C" void ppc_do_notify_resume(pt_regs *regs, unsigned long flags);
extern "C" void ppc_do_notify_resume(pt_regs *regs, unsigned long flags)
{
    if (flags & (TIF_SIGPENDING_MASK | TIF_NOTIFY_SIGNAL_MASK))
        notify_signals(regs);
    if (flags & TIF_NOTIFY_RESUME_MASK) {
        task_struct *t = get_current();
        task_flag_clear(t, TIF_NOTIFY_RESUME_MASK);
        if (t->task_works)
            task_callbacks_run_inline(t);
        // The reclaim a memory group's high mark asked for, then the delay
        // of an I/O policy, on the way out; each call is a no-op without
        // its own mark.
        if (t->memcg_nr_pages_over_high)
            memcg_throttle_over_high();
        if (t->throttle_queue)
            blkcg_throttle_current_task();
    }
}
