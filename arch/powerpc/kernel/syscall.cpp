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
// A result other than an allow, a chain or a mode other than filter, or an
// out-of-range number under the filter entry: the frame (r13-r31 already
// stored) is marked full, so that a stop, a signal or a dump sees every
// register, and the exit takes the full return.
noinline long filter_enter_other(pt_regs *regs, u32 ret, const seccomp_filter *match)
{
    const unsigned long flags = get_current()->thread_flags;
    regs->trap &= ~1ul;
    if (!match)
        return trace_enter_finish(regs, flags, false);
    if ((ret & SECCOMP_RET_ACTION_FULL) != SECCOMP_RET_ALLOW) {
        regs->gpr[3] = (unsigned long)-ENOSYS;
        if (seccomp_frame_act(regs, (int)regs->gpr[0], ret, match))
            return -1;
        regs->gpr[3] = regs->orig_gpr3;
    }
    return trace_enter_finish(regs, flags & ~TIF_SECCOMP_MASK, false);
}
} // namespace

// Runs with interrupts on, on a full frame.
extern "C" __unguarded long ppc_syscall_trace_enter(pt_regs *regs)
{
    const unsigned long flags = get_current()->thread_flags;
    if (unlikely(flags & (TIF_SYSCALL_TRACE_MASK | TIF_SYSCALL_EMU_MASK)))
        return trace_enter_traced(regs, get_current(), flags);
    return trace_enter_finish(regs, flags, false);
}

// The entry of a call whose only entry work is the filter check: r13-r31
// are in the frame, which stays marked partial while one filter allows a
// call the table has, and the exit then takes the short return.
extern "C" __unguarded long ppc_syscall_filter_enter(pt_regs *regs)
{
    task_struct *me = get_current();
    const seccomp_filter *chain = READ_ONCE(me->seccomp.filter);
    if (unlikely(me->seccomp.mode != SECCOMP_MODE_FILTER || !chain || chain->prev))
        return filter_enter_other(regs, 0, nullptr);
    const u32 ret = seccomp_run_program_on_frame(chain->prog, regs, (int)regs->gpr[0]);
    const unsigned long nr = regs->gpr[0];
    if (unlikely((ret & SECCOMP_RET_ACTION_FULL) != SECCOMP_RET_ALLOW || nr >= NR_SYSCALLS))
        return filter_enter_other(regs, ret, chain);
    return (long)nr;
}

extern "C" __unguarded void ppc_syscall_trace_leave(pt_regs *regs)
{
    task_struct *curr = get_current();
    if (curr->thread_flags & TIF_SINGLESTEP_MASK)
        ppc_user_single_step_report(regs);
    else if ((curr->thread_flags & TIF_SYSCALL_TRACE_MASK) && (curr->ptrace & PT_PTRACED_FLAG))
        ptrace_report_syscall_stop(2);
}
