// Offsets of C++ records that assembly reads. Compiled to assembly only; the
// build turns each marker into a #define in generated/asm-offsets.h.
#include <morvu/kernel.h>
#include <morvu/sched.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/machdep.h>
#include <morvu/hardirq.h>
#include <morvu/irq.h>
#include <uapi/errno.h>

// Emits constants the assembler sources need, since assembly cannot evaluate offsetof or C++
// expressions. Each entry in asm_offsets becomes an .ascii string in the compiled output, such as
// "->TASK_STACK 8" if stack lay at byte 8, and the build picks these strings out. The "i"
// constraint accepts only a compile-time constant, so an entry that is not one fails to compile.
// OFFSET, FRAME and LVL all end in DEFINE and differ only in what they measure from.
#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %0\"" : : "i"(val))
#define OFFSET(sym, str, mem) DEFINE(sym, offsetof(str, mem))
// Frame offsets are from the stack pointer, past the 16-byte header.
#define FRAME(sym, mem) DEFINE(sym, STACK_FRAME_OVERHEAD + offsetof(pt_regs, mem))
// Measured from the same stack pointer as FRAME, but past the whole interrupt frame, where
// exc_level_regs lies.
#define LVL(sym, mem) DEFINE(sym, INT_FRAME_SIZE + offsetof(exc_level_regs, mem))

void asm_offsets();
// The body exists for its text, so the entries may stand in any order.
void asm_offsets()
{
    OFFSET(TASK_THREAD, task_struct, thread);
    OFFSET(TASK_STACK, task_struct, stack);
    OFFSET(TASK_TI_FLAGS, task_struct, thread_flags);
    OFFSET(TASK_LOCAL_FLAGS, task_struct, local_flags);
    OFFSET(TASK_PREEMPT_COUNT, task_struct, preempt_count);
    OFFSET(TASK_FLAGS, task_struct, flags);
    DEFINE(TASK_PF_IDLE, PF_IDLE);
    // Upper half only, to fit a 16-bit immediate that is added shifted; the lower half of
    // HARDIRQ_OFFSET must be zero.
    DEFINE(HARDIRQ_OFFSET_HI, HARDIRQ_OFFSET >> 16);
    OFFSET(MD_IRQ_PENDING_GET, machine_desc, irq_pending_get);
    OFFSET(IRQ_DESC_HANDLE_IRQ, irq_descriptor, handle_irq);
    OFFSET(IRQ_STAT_SOFTIRQ_PENDING, irq_cpustat, __softirq_pending);
    // DEFINE stringizes its first argument unexpanded, so a macro can export its value under its
    // own name.
    DEFINE(NR_IRQS, NR_IRQS);
    OFFSET(THREAD_KSP, thread_struct, kernel_sp);
    OFFSET(THREAD_REGS, thread_struct, regs);
    OFFSET(THREAD_EXC_SCRATCH, thread_struct, exc_scratch);
    OFFSET(THREAD_PGDIR, thread_struct, page_dir);
    OFFSET(THREAD_KSP_LIMIT, thread_struct, kernel_sp_limit);
    OFFSET(THREAD_DBCR0, thread_struct, debug.dbcr0);
    OFFSET(THREAD_EVR0, thread_struct, spe_high_halves);
    OFFSET(THREAD_ACC, thread_struct, spe_acc);
    OFFSET(THREAD_SPEFSCR, thread_struct, saved_spefscr);
    OFFSET(THREAD_USED_SPE, thread_struct, spe_used);
    DEFINE(THREAD_TO_TASK, offsetof(task_struct, thread));
    DEFINE(NR_SYSCALLS, NR_SYSCALLS);
    DEFINE(TIF_SYSCALL_ENTRY_WORK, TIF_SYSCALL_ENTRY_WORK);
    DEFINE(TIF_SYSCALL_EXIT_WORK, TIF_SYSCALL_EXIT_WORK);
    DEFINE(TIF_SYSCALL_EXIT_TRACE, TIF_SYSCALL_EXIT_TRACE);
    DEFINE(TIF_RESTOREALL_MASK, TIF_RESTOREALL_MASK);
    DEFINE(TIF_NOERROR_MASK, TIF_NOERROR_MASK);
    DEFINE(TIF_SECCOMP_MASK, TIF_SECCOMP_MASK);
    DEFINE(TIF_NOTIFY_RESUME_MASK, TIF_NOTIFY_RESUME_MASK);
    DEFINE(TIF_USER_WORK_MASK, TIF_USER_WORK_MASK);
    // andis. tests only the upper 16 bits, so a flag moved below bit 16 would be missed.
    static_assert((TIF_EMULATE_STACK_STORE_MASK & 0xffff) == 0, "tested with andis.");
    DEFINE(TIF_EMULATE_STACK_STORE_HI, TIF_EMULATE_STACK_STORE_MASK >> 16);
    DEFINE(ENOSYS, ENOSYS);

    DEFINE(STACK_FRAME_OVERHEAD, STACK_FRAME_OVERHEAD);
    DEFINE(INT_FRAME_SIZE, INT_FRAME_SIZE);
    DEFINE(EXC_LVL_FRAME_OVERHEAD, EXC_LVL_FRAME_OVERHEAD);
    // Start of the gpr array; other registers are reached by adding their index times the register
    // size.
    DEFINE(GPR0, STACK_FRAME_OVERHEAD + offsetof(pt_regs, gpr));
    FRAME(_NIP, nip);
    FRAME(_MSR, msr);
    FRAME(ORIG_GPR3, orig_gpr3);
    FRAME(_CTR, ctr);
    FRAME(_LINK, link);
    FRAME(_XER, xer);
    FRAME(_CCR, ccr);
    FRAME(_TRAP, trap);
    FRAME(_DAR, dar);
    FRAME(_DSISR, dsisr);
    FRAME(RESULT, result);
    LVL(LVL_MAS0, mas0);
    LVL(LVL_MAS1, mas1);
    LVL(LVL_MAS2, mas2);
    LVL(LVL_MAS3, mas3);
    LVL(LVL_MAS6, mas6);
    LVL(LVL_SRR0, srr0);
    LVL(LVL_SRR1, srr1);
    LVL(LVL_CSRR0, csrr0);
    LVL(LVL_CSRR1, csrr1);
    LVL(LVL_DSRR0, dsrr0);
    LVL(LVL_DSRR1, dsrr1);
    LVL(LVL_STACK_LIMIT, saved_stack_limit);
}
