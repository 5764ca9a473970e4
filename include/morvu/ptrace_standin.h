// Stand-in for secure computing, until its owner exists.
#pragma once

struct pt_regs;

// Nonzero when the strict filter refuses the call in the frame.
int seccomp_strict_check(pt_regs *regs);
