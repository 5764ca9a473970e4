// The system-call restart rules applied on the way back to user mode.
#pragma once
#include "ptrace.h"

// Error codes a call leaves for the restart rules; user space never sees them.
constexpr unsigned long ERESTARTSYS = 512;
constexpr unsigned long ERESTARTNOINTR = 513;
constexpr unsigned long ERESTARTNOHAND = 514;
constexpr unsigned long ERESTART_RESTARTBLOCK = 516;
constexpr unsigned long SA_RESTART_FLAG = 0x10000000;
constexpr unsigned long SA_SIGINFO_FLAG = 0x4;
constexpr unsigned long CCR_SO = 0x10000000;
// Trap bit: the frame is not to be restarted again.
constexpr unsigned long TRAP_NORESTART = 0x10;

// Applies the restart rules to a system-call frame that returned an error:
// with_handler says a handler is about to run, sa_flags are its flags.
void ppc_syscall_restart(pt_regs *regs, bool with_handler, unsigned long sa_flags);
