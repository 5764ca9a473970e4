// Stand-in for the interrupt counters of the processor until the interrupt
// core keeps them.
#pragma once

struct irq_cpustat {
    unsigned int __softirq_pending;
    unsigned int timer_irqs_event;
    unsigned int broadcast_irqs_event;
    unsigned int timer_irqs_others;
    unsigned int pmu_irqs;
    unsigned int mce_exceptions;
    unsigned int spurious_irqs;
    unsigned int sreset_irqs;
    unsigned int doorbell_irqs;
};
static_assert(sizeof(irq_cpustat) == 9 * 4);
extern irq_cpustat irq_stat;
