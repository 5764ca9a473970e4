// Wait-queue bookkeeping without a scheduler: a wake-up runs the entry's
// function, which for the default entry just records it.
#include <morvu/wait.h>
#include <morvu/irqflags.h>

void init_waitqueue_head(wait_queue *wq_head)
{
    INIT_LIST_HEAD(&wq_head->entries);
}

void init_wait_entry(wait_entry *wq_entry, int flags)
{
    wq_entry->flags = (unsigned int)flags;
    wq_entry->task = nullptr;
    wq_entry->callback = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->link);
}

int autoremove_wake_function(wait_entry *wq_entry, unsigned int, int, void *)
{
    wq_entry->flags |= WQ_FLAG_WOKEN;
    list_del_init(&wq_entry->link);
    return 1;
}

void add_wait_queue(wait_queue *wq_head, wait_entry *wq_entry)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    list_add(&wq_entry->link, &wq_head->entries);
}

void remove_wait_queue(wait_queue *, wait_entry *wq_entry)
{
    irq_save_guard irq;
    list_del_init(&wq_entry->link);
}

void prepare_to_wait_exclusive(wait_queue *wq_head, wait_entry *wq_entry, int)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    if (list_empty(&wq_entry->link))
        list_add_tail(&wq_entry->link, &wq_head->entries);
}

void finish_wait(wait_queue *, wait_entry *wq_entry)
{
    irq_save_guard irq;
    if (!list_empty(&wq_entry->link))
        list_del_init(&wq_entry->link);
}

void __wake_up(wait_queue *wq_head, unsigned int mode, int nr, void *key)
{
    irq_save_guard irq;
    list_head *pos = wq_head->entries.next;
    while (pos != &wq_head->entries) {
        list_head *next = pos->next;
        auto *curr = container_of(pos, wait_entry, link);
        unsigned int wflags = curr->flags;
        int ret = curr->callback(curr, mode, 0, key);
        if (ret < 0)
            break;
        if (ret && (wflags & WQ_FLAG_EXCLUSIVE) && !--nr)
            break;
        pos = next;
    }
}

void prepare_to_wait(wait_queue *wq_head, wait_entry *wq_entry, int)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    if (list_empty(&wq_entry->link))
        list_add(&wq_entry->link, &wq_head->entries);
}

// No hashed bit-wait queues yet.
void bitwait_queues_init() {}
