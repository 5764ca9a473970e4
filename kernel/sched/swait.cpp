// Simple wait queues: a list of sleeping tasks, woken first come first
// served. Changes of the list run with interrupts masked.
#include <morvu/swait.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>

void __init_swait_queue_head(swait_queue *q, const char *, void *) { INIT_LIST_HEAD(&q->task_list); }

// The caller masks interrupts. An unqueued entry's link must point to itself, or the list_empty
// test misreads it. A repeat call in a wait loop keeps the entry's place.
void swait_prepare_locked(swait_queue *q, swait_entry *w)
{
    w->task = get_current();
    if (list_empty(&w->link))
        list_add_tail(&w->link, &q->task_list);
}

void swait_finish_locked(swait_queue *, swait_entry *w)
{
    set_current_state(TASK_RUNNING);
    if (!list_empty(&w->link))
        list_del_init(&w->link);
}

void prepare_to_swait_exclusive(swait_queue *q, swait_entry *w, int state)
{
    irq_save_guard irq;
    swait_prepare_locked(q, w);
    // Set under the same mask as the queueing: a wake-up in between would unlink the entry, and
    // the task would then mark itself sleeping while no longer queued.
    set_current_state((unsigned int)state);
}

long prepare_to_swait_event(swait_queue *q, swait_entry *w, int state)
{
    irq_save_guard irq;
    if (signal_pending_state((unsigned int)state, get_current())) {
        list_del_init(&w->link);
        return -ERESTARTSYS;
    }
    swait_prepare_locked(q, w);
    set_current_state((unsigned int)state);
    return 0;
}

void finish_swait(swait_queue *, swait_entry *w)
{
    set_current_state(TASK_RUNNING);
    // The waker unlinks the entry it wakes: usually nothing to mask for.
    if (!list_empty(&w->link)) {
        irq_save_guard irq;
        list_del_init(&w->link);
    }
}

void swake_up_locked(swait_queue *q)
{
    if (list_empty(&q->task_list))
        return;
    swait_entry *w = list_first_entry(&q->task_list, swait_entry, link);
    wake_up_process(w->task);
    // Taken off whatever the wake-up achieved, so each call shortens the list and the loop in
    // swait_wake_all_locked ends.
    list_del_init(&w->link);
}

void swait_wake_all_locked(swait_queue *q)
{
    while (!list_empty(&q->task_list))
        swake_up_locked(q);
}

void swake_up_one(swait_queue *q)
{
    irq_save_guard irq;
    swake_up_locked(q);
}

void swake_up_all(swait_queue *q)
{
    LIST_HEAD(tmp);
    // Interrupts must be enabled on entry, since the end of the function enables them without
    // restoring an earlier state.
    arch_local_irq_disable();
    // Waiters that queue while the mask is briefly lifted land on q, not on tmp, so this pass
    // cannot chase newcomers for ever.
    list_splice_init(&q->task_list, &tmp);
    while (!list_empty(&tmp)) {
        swait_entry *w = list_first_entry(&tmp, swait_entry, link);
        wake_up_state(w->task, TASK_NORMAL);
        list_del_init(&w->link);
        if (list_empty(&tmp))
            break;
        // Each wake-up gets its own short masked section.
        arch_local_irq_enable();
        arch_local_irq_disable();
    }
    arch_local_irq_enable();
}
