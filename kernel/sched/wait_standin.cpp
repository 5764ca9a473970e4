// Wait-queue bookkeeping until the scheduler provides it: entries are queued
// and woken; with a single task nothing else runs while one waits.
#include <morvu/wait_standin.h>
#include <morvu/irqflags.h>

void __init_waitqueue_head(wait_queue_head *wq, const char *name, void *)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
    wq->name = name;
}

namespace {
int autoremove_wake(wait_queue_entry *entry, unsigned int, int, void *)
{
    list_del_init(&entry->entry);
    return 1;
}
} // namespace

void init_wait_entry(wait_queue_entry *entry, int flags)
{
    entry->flags = (unsigned int)flags;
    entry->private_data = nullptr;
    entry->func = autoremove_wake;
    INIT_LIST_HEAD(&entry->entry);
}

void prepare_to_wait(wait_queue_head *wq, wait_queue_entry *entry, int)
{
    irq_save_guard guard;
    if (list_empty(&entry->entry))
        list_add(&entry->entry, &wq->head);
}

void finish_wait(wait_queue_head *, wait_queue_entry *entry)
{
    irq_save_guard guard;
    if (!list_empty(&entry->entry))
        list_del_init(&entry->entry);
}

void __wake_up(wait_queue_head *wq, unsigned int mode, int, void *key)
{
    irq_save_guard guard;
    list_head *pos, *n;
    for (pos = wq->head.next, n = pos->next; pos != &wq->head; pos = n, n = pos->next) {
        wait_queue_entry *e = container_of(pos, wait_queue_entry, entry);
        e->func(e, mode, 0, key);
    }
}
