// Host stand-in for the register frame: only the saved machine state, whose
// problem-state bit tells user mode from kernel mode.
#pragma once

struct pt_regs {
    unsigned long msr;
};

inline bool user_mode(const pt_regs *regs) { return regs->msr & 0x4000; }
