// Reading a system call out of a saved register frame.
#pragma once
// The frame header sits beside this one; host builds reach both by path.
#include "ptrace.h"

// The system-call vector is 0xC00; the low bits of the trap word are flags.
inline bool ppc_trap_is_syscall(const pt_regs *regs) { return regs->trap >= 0xc00 && regs->trap <= 0xc1f; }

// -1 outside a system call.
inline long syscall_get_nr(const pt_regs *regs) { return ppc_trap_is_syscall(regs) ? (long)regs->gpr[0] : -1; }

// The first argument as it was on entry: the call overwrites r3.
inline void syscall_get_arguments(const pt_regs *regs, unsigned long args[6])
{
    args[0] = regs->orig_gpr3;
    for (int i = 1; i < 6; i++)
        args[i] = regs->gpr[3 + i];
}

inline unsigned long user_stack_pointer(const pt_regs *regs) { return regs->gpr[1]; }
inline unsigned long instruction_pointer(const pt_regs *regs) { return regs->nip; }

// Thread-flag masks of the entry and exit paths.
// Entry goes the slow way for tracing (0x1), emulation (0x10), secure
// computing (0x400) and the routing-only bits 0x80, 0x200 and 0x8000.
constexpr unsigned long TIF_SYSCALL_ENTRY_WORK = 0x8691;
// Any of the low 16 flags sends the exit through the work path.
constexpr unsigned long TIF_SYSCALL_EXIT_WORK = 0xffff;
// The entry bits plus single step: the exit hook runs.
constexpr unsigned long TIF_SYSCALL_EXIT_TRACE = 0x8791;

constexpr unsigned NR_SYSCALLS = 441;

// A handler takes the six argument words; r9 holds the caller's frame for
// the handlers that want it.
using syscall_handler = long (*)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                 unsigned long, pt_regs *);
struct syscall_table_words {
    syscall_handler fn[NR_SYSCALLS];
};
extern "C" const syscall_table_words ppc_syscall_table;

// Numbers nobody implements answer -ENOSYS through this handler.
long syscall_not_implemented();

// Tracing hooks of the slow path: the number to run (>= NR_SYSCALLS to skip
// with the frame's r3), and the exit report.
extern "C" long ppc_syscall_trace_enter(pt_regs *regs);
// The filter check alone: the same answer, on a frame the exit may leave
// by the short return.
extern "C" long ppc_syscall_filter_enter(pt_regs *regs);
extern "C" void ppc_syscall_trace_leave(pt_regs *regs);
// Whether the table has a handler for the number (the vDSO's call map).
bool ppc_syscall_implemented(unsigned nr);

// The processor's forms of mmap (90), mmap2 (192) and the old select (82).
long ppc_sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, unsigned long pgoff);
long ppc_sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                  unsigned long fd, unsigned long offset);
long ppc_select(unsigned long n, unsigned long inp, unsigned long outp, unsigned long exp, unsigned long tvp);
