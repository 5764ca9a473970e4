// The system-call restart rules applied on the way back to user mode, for
// the codes ERESTARTSYS, ERESTARTNOINTR, ERESTARTNOHAND and
// ERESTART_RESTARTBLOCK of <morvu/errno.h>.
#pragma once
#include "ptrace.h"

constexpr unsigned long SA_RESTART_FLAG = 0x10000000;
constexpr unsigned long SA_SIGINFO_FLAG = 0x4;
constexpr unsigned long CCR_SO = 0x10000000;
// Trap bit: the frame is not to be restarted again.
constexpr unsigned long TRAP_NORESTART = 0x10;

// Applies the restart rules to a system-call frame that returned an error:
// with_handler says a handler is about to run, sa_flags are its flags.
void ppc_syscall_restart(pt_regs *regs, bool with_handler, unsigned long sa_flags);
