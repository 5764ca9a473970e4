// call_rcu's enqueue, in line for a hot caller (the final release of a
// file); kernel/rcu/rcu.cpp's call_rcu is the same code.
#pragma once
#include <morvu/compiler.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>

__always_inline void call_rcu_inline(rcu_callback_node *head, rcu_callback_t func)
{
    head->func = func;
    head->next = nullptr;
    {
        irq_save_guard g;
        *rcu_pending.tail = head;
        rcu_pending.tail = &head->next;
    }
    // The idle task never passes the scheduler by itself.
    task_struct *cur = get_current();
    if (cur && (cur->flags & PF_IDLE) && READ_ONCE(scheduler_running))
        rq_resched_cpu(0);
}
