// Interrupt-number services of the architecture and the current interrupt
// frame.
#pragma once
#include <morvu/types.h>

struct pt_regs;

extern pt_regs *__irq_regs;
pt_regs *set_irq_regs(pt_regs *new_regs);
inline pt_regs *get_irq_regs() { return __irq_regs; }

// The hardware number behind an interrupt number.
unsigned int virq_to_hw(unsigned int virq);
unsigned int ppc_irq_target_cpu(const u32 *mask);
u64 ppc_irq_stat_sum(unsigned int cpu);
void ppc_init_irq();
extern "C" void ppc_do_irq(pt_regs *regs);
