// Free lists of preallocated hash elements, one per processor. A node is
// a word inside the element holding the next node's address. Pushers hold
// a bucket lock with interrupts masked, so the list needs no lock of its
// own.
#include <morvu/bpf_maps.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/percpu.h>

int percpu_freelist_init(percpu_freelist *s)
{
    s->head = static_cast<percpu_freelist_head *>(
        __alloc_percpu_gfp(sizeof(percpu_freelist_head), alignof(percpu_freelist_head), GFP_KERNEL));
    return s->head ? 0 : -ENOMEM;
}

void percpu_freelist_destroy(percpu_freelist *s)
{
    free_percpu(s->head);
    s->head = nullptr;
}

void percpu_freelist_push(percpu_freelist *s, void *node)
{
    *static_cast<void **>(node) = s->head->first;
    s->head->first = node;
}

// In address order, so the last element is popped first.
void percpu_freelist_populate(percpu_freelist *s, void *first, u32 elem_size, u32 count)
{
    irq_save_guard irq;
    u8 *p = static_cast<u8 *>(first);
    for (u32 i = 0; i < count; i++)
        percpu_freelist_push(s, p + (size_t)i * elem_size);
}

void *percpu_freelist_pop_locked(percpu_freelist *s)
{
    void *node = s->head->first;
    if (node)
        s->head->first = *static_cast<void **>(node);
    return node;
}

void *percpu_freelist_pop(percpu_freelist *s)
{
    irq_save_guard irq;
    return percpu_freelist_pop_locked(s);
}
