// The system-call restart rules: a call interrupted by a signal either
// runs again (its sc re-executed with the entry r3) or fails with EINTR.
#include <asm/signal_restart.h>
#include <morvu/errno.h>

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
