// The work done on return to user mode when a thread flag asks for it:
// signals, the system-call restart rules and task work.
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/signal_deliver_standin.h>
#include <asm/signal.h>
#include <uapi/errno.h>

void ppc_syscall_restart(pt_regs *regs, bool with_handler, unsigned long sa_flags)
{
    if ((regs->trap & ~0x1ful) != 0xc00 || (regs->trap & TRAP_NORESTART) || !(regs->ccr & CCR_SO))
        return;
    bool restart;
    switch (regs->gpr[3]) {
    case ERESTARTNOINTR:
        restart = true;
        break;
    case ERESTARTSYS:
        restart = !with_handler || (sa_flags & SA_RESTART_FLAG);
        break;
    case ERESTARTNOHAND:
    case ERESTART_RESTARTBLOCK:
        restart = !with_handler;
        break;
    default:
        return;
    }
    if (restart) {
        if (regs->gpr[3] == ERESTART_RESTARTBLOCK)
            regs->gpr[0] = 0; // restart_syscall
        else
            regs->gpr[3] = regs->orig_gpr3;
        regs->nip -= 4;
        regs->result = 0;
    } else {
        regs->gpr[3] = EINTR;
        regs->ccr |= CCR_SO;
        regs->result = (unsigned long)-EINTR;
    }
}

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
