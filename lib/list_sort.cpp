// Stable bottom-up merge sort of a list_head list. Pending sublists are
// chained through their first nodes' prev pointers; each is a power of two
// in size, with at most two of each size, so every merge is at worst 2:1.
#include <morvu/list_sort.h>
#include <morvu/compiler.h>

namespace {

// Merges two null-terminated runs; takes from a on ties (stability).
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
    list_head *head = nullptr, **tail = &head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge: rebuilds the prev links and closes the circle at head.
void merge_final(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
    list_head *tail = head;
    unsigned char count = 0;

    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }
    // Splice the rest; every 256 nodes the compare function gets one call
    // with the same node twice, so that it may yield on very long lists.
    tail->next = b;
    do {
        if (unlikely(!++count))
            cmp(priv, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);
    tail->next = head;
    head->prev = tail;
}

} // namespace

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
    list_head *list = head->next, *pending = nullptr;
    size_t count = 0;

    if (list == head->prev)
        return;
    head->prev->next = nullptr;

    do {
        size_t bits;
        list_head **tail = &pending;
        // The lowest clear bit of count names the size that may merge.
        for (bits = count; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        if (likely(bits)) {
            list_head *a = *tail, *b = a->prev;
            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }
        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head *next = pending->prev;
        if (!next)
            break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}
