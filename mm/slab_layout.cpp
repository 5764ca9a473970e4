// Slab layout arithmetic: page orders, object counts, alignments, the
// size-class index and the made-up names of mergeable caches. Nothing here
// allocates, so it builds on the host too.
#include "slab_internal.h"
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>

// Turns object sizes into slab orders, alignments, partial-list minimums, class indexes and names.
// slab_order_calc drives slab_best_order with ever looser demands, bounded by the three tunables
// here. Sizes must be non-zero, as they are used as divisors.
u32 slub_min_order;
u32 slub_max_order = 3;
u32 slub_min_objects;

namespace {
constexpr u32 SLAB_PAGE = 4096;
constexpr u32 MAX_OBJS = 32767; // the 15-bit count

unsigned fls32(u32 x) { return x ? 32 - (unsigned)__builtin_clz(x) : 0; }

} // namespace

// Smallest order whose slab holds n bytes: 4096 gives 0 and 4097 gives 1.
unsigned slab_page_order_of(unsigned long n)
{
    unsigned k = 0;
    while (((unsigned long)SLAB_PAGE << k) < n)
        k++;
    return k;
}

// Finds the lowest order that wastes at most 1/fraction of the slab; max_order + 1 means none did.
int slab_best_order(u32 size, u32 min_objects, u32 max_order, u32 fraction)
{
    // Keeps the count within 15 bits: 8-byte objects at minimum order 6 would number 32768, so
    // order 5 is returned.
    if ((SLAB_PAGE << slub_min_order) / size > MAX_OBJS)
        return (int)slab_page_order_of((unsigned long)size * MAX_OBJS) - 1;
    u32 k = max(slub_min_order, (u32)slab_page_order_of((unsigned long)min_objects * size));
    for (; k <= max_order; k++) {
        unsigned long bytes = (unsigned long)SLAB_PAGE << k;
        if (bytes % size <= bytes / fraction)
            return (int)k;
    }
    return (int)max_order + 1;
}

int slab_order_calc(u32 size)
{
    u32 min_objects = slub_min_objects ? slub_min_objects : 8;
    u32 max_objects = (u32)(((unsigned long)SLAB_PAGE << slub_max_order) / size);
    min_objects = min(min_objects, max_objects);
    while (min_objects > 1) {
        // Waste limits loosen from 1/16 to 1/4 before an object is given up. Size 700 wants 8
        // objects, so it starts at order 1, where 492 spare bytes pass the limit of 512.
        for (u32 fraction = 16; fraction >= 4; fraction /= 2) {
            int k = slab_best_order(size, min_objects, slub_max_order, fraction);
            if (k <= (int)slub_max_order)
                return k;
        }
        min_objects--;
    }
    int k = slab_best_order(size, 1, slub_max_order, 1);
    if (k <= (int)slub_max_order)
        return k;
    // Objects too big for slub_max_order get a slab for one object, up to order 10.
    k = slab_best_order(size, 1, 11, 1);
    if (k < 11)
        return k;
    return -ENOSYS;
}

unsigned long slab_min_partial_for(u32 slot_size)
{
    // Half the base-2 logarithm, held between 5 and 10: 4096 gives 6, and 256 gives 4, raised to
    // 5.
    unsigned long m = (fls32(slot_size) - 1) / 2;
    return clamp(m, 5ul, 10ul);
}

u32 slab_align_calc(u32 flags, u32 align, u32 size)
{
    if (flags & KMC_HWCACHE_ALIGN) {
        u32 ralign = 32;
        // Small objects share a 32-byte line: size 12 gets 16, size 20 gets 32.
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    align = max(align, 8u);
    return ALIGN(align, 4u);
}

unsigned kmalloc_index_of(size_t size)
{
    if (!size)
        return 0;
    if (size <= 192)
        return kmalloc_size_index[(size - 1) / 8];
    if (size > KMALLOC_MAX_CACHE_SIZE)
        return 0;
    // Subtracting one keeps exact powers in their own class: 256 gives 8, 257 gives 9.
    return fls32((u32)(size - 1));
}

// With only KMC_RECLAIM_ACCOUNT, slot size 64 gives ":a-0000064"; with no letters the dash is left
// out.
int slab_unique_name_format(char *buf, size_t len, u32 flags, u32 slot_size)
{
    char *p = buf;
    *p++ = ':';
    if (flags & KMC_DMA)
        *p++ = 'd';
    if (flags & KMC_DMA32)
        *p++ = 'D';
    if (flags & KMC_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (flags & KMC_ACCOUNT)
        *p++ = 'A';
    if (p != buf + 1)
        *p++ = '-';
    return (int)(p - buf) + snprintf(p, len - (size_t)(p - buf), "%07u", slot_size);
}
