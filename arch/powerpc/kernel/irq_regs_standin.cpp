// Stand-in for the interrupt frame of the interrupt entry: no interrupt is
// delivered yet.
#include <asm/ptrace.h>

constinit pt_regs *__irq_regs = nullptr;
