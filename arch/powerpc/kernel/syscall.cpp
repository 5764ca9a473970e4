// The C side of the system-call path: the warning for a kernel-mode call
// and the tracing hooks of the slow path.
#include <morvu/compiler.h>
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/seccomp.h>
#include <morvu/ptrace.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <uapi/errno.h>

// Called from the vector with interrupts off; the caller fails the call.
extern "C" void ppc_syscall_from_kernel();
extern "C" void ppc_syscall_from_kernel() { WARN_ON(1); }

constexpr unsigned long TIF_SINGLESTEP_MASK = 0x100;
constexpr unsigned int PT_PTRACED_FLAG = 0x1;

namespace {
// The filter check, then the number: a tracer that set an out-of-range
// number (-1) at its stop chose the result in r3 itself; a number the task
// passed gets -ENOSYS.
__always_inline long trace_enter_finish(pt_regs *regs, unsigned long flags, bool tracer_renumbered)
{
    if (flags & TIF_SECCOMP_MASK) {
        regs->gpr[3] = (unsigned long)-ENOSYS;
        if (seccomp_strict_check(regs))
            return -1;
        regs->gpr[3] = regs->orig_gpr3;
    }
    if (regs->gpr[0] >= NR_SYSCALLS) {
        if (!tracer_renumbered)
            regs->gpr[3] = (unsigned long)-ENOSYS;
        return -1;
    }
    return (long)regs->gpr[0];
}

// Traced or emulated: the tracer's stop comes first.
noinline long trace_enter_traced(pt_regs *regs, task_struct *curr, unsigned long flags)
{
    bool tracer_renumbered = false;
    if (curr->ptrace & PT_PTRACED_FLAG) {
        const unsigned long nr = regs->gpr[0];
        ptrace_report_syscall_stop(1);
        tracer_renumbered = regs->gpr[0] != nr;
    }
    bool killed = fatal_signal_pending(curr);
    if (flags & TIF_SYSCALL_EMU_MASK)
        return -1;
    if (killed) {
        regs->gpr[3] = (unsigned long)-ENOSYS;
        return -1;
    }
    return trace_enter_finish(regs, flags, tracer_renumbered);
}
} // namespace

// Runs with interrupts on, on a full frame. A filtered call that nobody
// traces takes no frame beyond the filter check's.
extern "C" __unguarded long ppc_syscall_trace_enter(pt_regs *regs)
{
    const unsigned long flags = get_current()->thread_flags;
    if (unlikely(flags & (TIF_SYSCALL_TRACE_MASK | TIF_SYSCALL_EMU_MASK)))
        return trace_enter_traced(regs, get_current(), flags);
    return trace_enter_finish(regs, flags, false);
}

extern "C" __unguarded void ppc_syscall_trace_leave(pt_regs *regs)
{
    task_struct *curr = get_current();
    if (curr->thread_flags & TIF_SINGLESTEP_MASK)
        ppc_user_single_step_report(regs);
    else if ((curr->thread_flags & TIF_SYSCALL_TRACE_MASK) && (curr->ptrace & PT_PTRACED_FLAG))
        ptrace_report_syscall_stop(2);
}
