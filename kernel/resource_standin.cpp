// Stand-in for the resource trees until they exist: busy regions claimed
// directly under a root, from a fixed pool, without nesting or windows.
#include <morvu/ioport.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>

// Claims and releases busy address ranges as children of a root. The children form a sibling list
// sorted by start and free of overlaps, an order the request walk both relies on and keeps.
// Records for every parent come from one shared pool, and list and pool change together with
// interrupts masked.
constinit resource_node iomem_resource = {0, ~(resource_size_t)0, "PCI mem", IORESOURCE_MEM, 0,
                                          nullptr, nullptr, nullptr};
constinit resource_node ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0,
                                           nullptr, nullptr, nullptr};

namespace {
constexpr int REGION_POOL = 32;
constinit resource_node region_pool[REGION_POOL] = {};
constinit bool region_used[REGION_POOL] = {};
} // namespace

resource_node *__request_region(resource_node *parent, resource_size_t start, resource_size_t n,
                                const char *name, int flags)
{
    resource_size_t end = start + n - 1;
    // A wrapped range shows as end < start, but n 0 at start 0 makes end the highest address, so
    // zero needs its own test.
    if (!n || end < start || start < parent->start || end > parent->end)
        return nullptr;
    irq_save_guard irq;
    resource_node **link = &parent->child;
    for (; *link && (*link)->start <= end; link = &(*link)->sibling) {
        // With 0x100-0x10f claimed, a request starting at 0x10f fails here, while one at 0x110
        // walks on.
        if ((*link)->end >= start)
            return nullptr; // overlaps a claimed region
    }
    for (int i = 0; i < REGION_POOL; i++) {
        if (region_used[i])
            continue;
        region_used[i] = true;
        resource_node *r = &region_pool[i];
        *r = {start, end, name, (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | (unsigned long)flags,
              0, parent, *link, nullptr};
        *link = r;
        return r;
    }
    return nullptr; // as when no record can be allocated
}

void __release_region(resource_node *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    irq_save_guard irq;
    for (resource_node **link = &parent->child; *link; link = &(*link)->sibling) {
        resource_node *r = *link;
        // Both bounds must match: releasing 0x100-0x107 out of a claimed 0x100-0x10f frees nothing
        // and ends in the warning.
        if (r->start != start || r->end != end)
            continue;
        *link = r->sibling;
        region_used[r - region_pool] = false;
        return;
    }
    pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
            (unsigned long long)end);
}
