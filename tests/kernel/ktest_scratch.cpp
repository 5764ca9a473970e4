// Case buffers from the allocators instead of the image's .bss.
#include "ktest_scratch.h"
#include <morvu/kernel.h>
#include <morvu/printk.h>

namespace ktest {

namespace {

// Reclaim may run, the killer never: a case that cannot have its buffer
// fails on its own.
constexpr gfp_t SCRATCH_GFP = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_RETRY_MAYFAIL;

struct case_slot {
    void **slot;
    unsigned long bytes;
};
// Few cases share more than one or two buffers through their helpers.
constinit case_slot case_slots[8];

} // namespace

bool case_buffer_get(void **slot, unsigned long bytes)
{
    if (*slot)
        return true;
    case_slot *free = nullptr;
    for (case_slot &c : case_slots)
        if (!c.slot) {
            free = &c;
            break;
        }
    if (!free) {
        printk("ktest: more case buffers than %u\n", (unsigned)ARRAY_SIZE(case_slots));
        return false;
    }
    *slot = scratch_alloc(bytes);
    if (!*slot)
        return false;
    *free = {slot, bytes};
    return true;
}

void case_buffers_release()
{
    for (case_slot &c : case_slots) {
        if (!c.slot)
            continue;
        scratch_free(*c.slot, c.bytes);
        *c.slot = nullptr;
        c = {};
    }
}

void *scratch_alloc(unsigned long bytes)
{
    if (bytes < PAGE_SIZE / 2)
        return kmalloc(bytes, SCRATCH_GFP);
    if (bytes <= PAGE_SIZE)
        return (void *)__get_free_pages(SCRATCH_GFP, 0);
    return __vmalloc(bytes, SCRATCH_GFP);
}

void *scratch_alloc_contig(unsigned long bytes)
{
    if (bytes < PAGE_SIZE / 2)
        return kmalloc(bytes, SCRATCH_GFP);
    return (void *)__get_free_pages(SCRATCH_GFP, get_order(bytes));
}

void scratch_free(void *p, unsigned long bytes)
{
    if (!p)
        return;
    if (bytes < PAGE_SIZE / 2)
        kfree(p);
    else if (is_vmalloc_addr(p))
        vfree(p);
    else
        free_pages((unsigned long)p, get_order(bytes));
}

void scratch_failed(ktest_ctx *kt, const char *file, int line, const char *what, unsigned long bytes)
{
    kt->failures++;
    printk("ktest: %s: %s:%d: no memory for %s, %lu bytes (%d)\n", kt->name, file, line, what, bytes,
           -ENOMEM);
}

} // namespace ktest
