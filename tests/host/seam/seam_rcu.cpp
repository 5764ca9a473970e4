#include "seam.h"
#include <morvu/rcupdate.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>

// The RCU vector alone, as the softirq loop would run it: other vectors a
// test left pending stay pending, and no task need be current.
void seam_rcu_quiescent()
{
    rcu_note_quiescent();
    irq_save_guard g;
    irq_stat.__softirq_pending &= ~(1u << RCU_SOFTIRQ);
    preempt_count_add(SOFTIRQ_OFFSET);
    arch_local_irq_enable();
    rcu_softirq_run_callbacks(nullptr);
    arch_local_irq_disable();
    preempt_count_sub(SOFTIRQ_OFFSET);
}
