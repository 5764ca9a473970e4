// Per-CPU records for the one CPU, from a static pool of small chunks,
// until the per-CPU allocator exists.
#include "slab_internal.h"
#include <morvu/irqflags.h>
#include <morvu/string.h>

namespace {
constexpr size_t CHUNK = 4 * sizeof(void *);
constexpr size_t NCHUNKS = 1024;
alignas(CHUNK) unsigned char pool[NCHUNKS][CHUNK];
void *free_chunks;
size_t next_unused;
} // namespace

void *__alloc_percpu(size_t size, size_t align)
{
    if (size > CHUNK || align > CHUNK)
        return nullptr;
    irq_save_guard g;
    void *p = free_chunks;
    if (p) {
        free_chunks = *static_cast<void **>(p);
    } else {
        if (next_unused == NCHUNKS)
            return nullptr;
        p = pool[next_unused++];
    }
    memset(p, 0, CHUNK);
    return p;
}

void free_percpu(void *p)
{
    if (!p)
        return;
    irq_save_guard g;
    *static_cast<void **>(p) = free_chunks;
    free_chunks = p;
}
