// Lock-less list operations: compare-and-exchange loops on the first
// pointer (reservation-based load and conditional store on this processor).
#include <morvu/llist.h>

bool llist_add_batch(llist_link *new_first, llist_link *new_last, llist *head)
{
    llist_link *first = READ_ONCE(head->first);
    do {
        new_last->next = first;
    } while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return !first;
}

// One consumer at a time: a second one could pop a node whose next it read
// before another consumer removed and re-pushed it.
llist_link *llist_del_first(llist *head)
{
    llist_link *entry = READ_ONCE(head->first);
    do {
        if (!entry)
            return nullptr;
    } while (!__atomic_compare_exchange_n(&head->first, &entry, READ_ONCE(entry->next), false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return entry;
}

llist_link *llist_reverse_order(llist_link *head)
{
    llist_link *new_head = nullptr;
    while (head) {
        llist_link *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}
