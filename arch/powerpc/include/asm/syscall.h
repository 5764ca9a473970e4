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
