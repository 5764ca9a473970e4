// The work done on return to user mode when a thread flag asks for it:
// signals, the system-call restart rules and task work.
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/signal_deliver_standin.h>
#include <asm/signal_restart.h>
#include <asm/sigframe.h>

// Called by the return-to-user path with interrupts on and a full frame.
extern "C" void ppc_do_notify_resume(pt_regs *regs, unsigned long flags);
extern "C" void ppc_do_notify_resume(pt_regs *regs, unsigned long flags)
{
    if (flags & (TIF_SIGPENDING_MASK | TIF_NOTIFY_SIGNAL_MASK)) {
        BUG_ON(regs != get_current()->thread.regs);
        task_struct *t = get_current();
        // No task sets the restore-mask flag yet: the blocked set is saved.
        sigset64_t oldset = t->blocked;
        ksignal ksig;
        bool deliver = signal_get_deliverable(&ksig);
        ppc_syscall_restart(regs, deliver, deliver ? ksig.sa_flags : 0);
        regs->trap |= TRAP_NORESTART;
        if (deliver) {
            int failed = (ksig.sa_flags & SA_SIGINFO_FLAG) ? handle_rt_signal32(&ksig, oldset, t)
                                                           : handle_signal32(&ksig, oldset, t);
            signal_frame_setup_finish(failed, &ksig, (int)task_flag_test(t, 0x100));
        }
    }
    if (flags & TIF_NOTIFY_RESUME_MASK) {
        task_flag_clear(get_current(), TIF_NOTIFY_RESUME_MASK);
        if (get_current()->task_works)
            task_work_run();
    }
}
