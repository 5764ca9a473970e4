// Allocation failure on demand for the test image: the Nth allocation made
// by the armed task (slab object or pages, in process context) fails.
// Arming rewrites the allocators' first instructions while it lasts.
// Objects the task allocated while armed are remembered until their free.
#pragma once
#include <morvu/types.h>

struct kmem_cache;

namespace ktest {

struct fault_result {
    bool fired;
    kmem_cache *cache; // the failed object's cache, or null for pages
    unsigned order;    // the failed page allocation's order
};

void fault_arm(int nth);
fault_result fault_disarm();
// Objects of the cache allocated while armed and not freed since.
int fault_unfreed(const kmem_cache *cache);
void fault_forget();

} // namespace ktest
