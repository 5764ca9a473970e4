// Stand-in for the decrementer handler: the decrementer is never started.
#include <asm/ptrace.h>

extern "C" void timer_interrupt(pt_regs *regs);
extern "C" void timer_interrupt(pt_regs *) {}
