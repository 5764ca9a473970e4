// Services the slab allocator needs from later subsystems: the node's slab
// page counters and the user-copy abort report.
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

__weak void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                           unsigned long len)
{
    pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
             to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
             detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
    BUG();
}

