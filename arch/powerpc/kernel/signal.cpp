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
        ksignal ksig;
        bool deliver = signal_get_deliverable(&ksig);
        ppc_syscall_restart(regs, deliver, deliver ? ksig.sa_flags : 0);
        // Frames are built with the signal-frame code; until then nothing
        // hands a signal to a handler.
        BUG_ON(deliver);
        regs->trap |= TRAP_NORESTART;
    }
    if (flags & TIF_NOTIFY_RESUME_MASK) {
        task_flag_clear(get_current(), TIF_NOTIFY_RESUME_MASK);
        if (get_current()->task_works)
            task_work_run();
    }
}
