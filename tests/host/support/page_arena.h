// kmalloc served from the page allocator (seam_slab_arena_hook), for crypto
// code that puts its own kmalloc'd buffers in scatterlists: on the host the
// C library's heap has no page records.
#pragma once
#include <map>
#include "seam.h"
#include <morvu/page_alloc.h>

struct page_arena {
    struct block {
        page *pg;
        unsigned int order;
        size_t size;
    };
    static std::map<const void *, block> &blocks()
    {
        static std::map<const void *, block> b;
        return b;
    }
    static void *alloc(size_t size)
    {
        unsigned int order = get_order(size);
        page *pg = alloc_pages(GFP_KERNEL, order);
        if (!pg)
            return nullptr;
        void *p = page_address(pg);
        blocks()[p] = {pg, order, size};
        return p;
    }
    static bool release(const void *p)
    {
        auto it = blocks().find(p);
        if (it == blocks().end())
            return false;
        __free_pages(it->second.pg, it->second.order);
        blocks().erase(it);
        return true;
    }
    static size_t size(const void *p)
    {
        auto it = blocks().find(p);
        return it == blocks().end() ? 0 : it->second.size;
    }
    static seam_slab_arena *hooks()
    {
        static seam_slab_arena h = {alloc, release, size};
        return &h;
    }
};
