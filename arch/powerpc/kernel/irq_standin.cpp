// Stand-in for interrupt entry: external interrupts stay masked.
#include <asm/ptrace.h>

extern "C" void ppc_do_irq(pt_regs *regs);
extern "C" void ppc_do_irq(pt_regs *) {}

#include <morvu/hardirq_standin.h>
constinit irq_cpustat irq_stat = {};
