// Services the slab allocator needs from later subsystems: the node's slab
// page counters.
#include "slab_internal.h"
#include <morvu/printk.h>
#include <morvu/bug.h>

namespace {
long node_slab_pages[2];
} // namespace

void slab_node_pages_mod(bool reclaimable, long pages)
{
    __atomic_add_fetch(&node_slab_pages[reclaimable ? 1 : 0], pages, __ATOMIC_RELAXED);
}

long slab_node_pages(bool reclaimable) { return __atomic_load_n(&node_slab_pages[reclaimable ? 1 : 0], __ATOMIC_RELAXED); }

