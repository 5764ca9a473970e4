// Queued RCU callbacks, run at the quiescent points the kernel offers.
#include <morvu/rcupdate.h>
#include <morvu/irqflags.h>

namespace {
rcu_head *queue_head;
rcu_head **queue_tail = &queue_head;
} // namespace

void call_rcu(rcu_head *head, void (*func)(rcu_head *))
{
    irq_save_guard g;
    head->func = func;
    head->next = nullptr;
    *queue_tail = head;
    queue_tail = &head->next;
}

void rcu_standin_quiescent()
{
    // Passed on every switch: mostly nothing is queued.
    if (!READ_ONCE(queue_head))
        return;
    rcu_head *list;
    {
        irq_save_guard g;
        list = queue_head;
        queue_head = nullptr;
        queue_tail = &queue_head;
    }
    while (list) {
        rcu_head *next = list->next;
        list->func(list);
        list = next;
    }
}

void rcu_barrier() { rcu_standin_quiescent(); }

// The scheduler's quiescent-state mark; the callbacks run from
// rcu_standin_quiescent() after the switch instead.
void rcu_note_quiescent() {}

// The callbacks run at the quiescent points above; the tick adds none until
// grace periods exist.
void rcu_tick_check(int) {}
