// Wait-queue bookkeeping without a scheduler: a wake-up runs the entry's
// function, which for the default entry just records it.
#include <morvu/wait.h>

// Keeps wait entries on a list under the head's lock and runs their callbacks on a wake-up. An
// entry whose node points to itself is off the queue; the prepare functions add just such entries
// and finish_wait skips them, so both can be repeated. Shared entries go to the front and
// exclusive ones to the tail, so a walk meets the shared ones first.
void init_waitqueue_head(wait_queue_head *wq_head)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = (unsigned int)flags;
    wq_entry->private_data = nullptr;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned int, int, void *)
{
    wq_entry->flags |= WQ_FLAG_WOKEN;
    // The node is reinitialized, not merely unlinked, so that finish_wait and a later
    // prepare_to_wait see it as off the queue.
    list_del_init(&wq_entry->entry);
    return 1;
}

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_add(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_del_init(&wq_entry->entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int)
{
    unsigned long flags;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (list_empty(&wq_entry->entry))
        list_add_tail(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (!list_empty(&wq_entry->entry))
        list_del_init(&wq_entry->entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr, void *key)
{
    unsigned long flags;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_head *pos = wq_head->head.next;
    while (pos != &wq_head->head) {
        // The next node and the flags are read before the callback, which may unlink the entry;
        // its next would then point to itself and the walk would never end.
        list_head *next = pos->next;
        auto *curr = container_of(pos, wait_queue_entry, entry);
        unsigned int wflags = curr->flags;
        int ret = curr->func(curr, mode, 0, key);
        if (ret < 0)
            break;
        // Just exclusive entries that were really woken count. With nr 1 the walk stops after the
        // first of them; with nr 0 the count goes to -1 and never hits zero, so everyone is
        // visited.
        if (ret && (wflags & WQ_FLAG_EXCLUSIVE) && !--nr)
            break;
        pos = next;
    }
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int)
{
    unsigned long flags;
    // An entry last used for an exclusive wait becomes a shared one again.
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (list_empty(&wq_entry->entry))
        list_add(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

// No hashed bit-wait queues yet.
void bitwait_queues_init() {}
