// Hard-interrupt accounting and bottom-half sections. Disabling bottom halves
// raises the softirq count by SOFTIRQ_DISABLE_OFFSET inline; enabling runs
// what became pending meanwhile.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/preempt.h>

constexpr unsigned int SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;

inline void preempt_count_add(unsigned int val) { __preempt_count += val; }
inline void preempt_count_sub(unsigned int val) { __preempt_count -= val; }
inline void preempt_count_set(unsigned int val) { __preempt_count = val; }
inline bool in_hardirq() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }

void hardirq_enter();
void hardirq_exit();
// hardirq_exit's work past the count, when softirqs are pending outside
// any interrupt.
void hardirq_exit_softirqs();

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void _local_bh_enable();
inline void local_bh_disable()
{
    preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    barrier();
}
inline void local_bh_enable()
{
    barrier();
    __local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
}

// The processor's interrupt counters; word 0 is the softirq pending mask.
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

// Runs the softirq loop on the architecture's softirq stack.
void ppc_softirq_on_own_stack();

// Hooks of the tick and the per-CPU thread service the softirq code calls.
void tick_irq_enter_hook();
