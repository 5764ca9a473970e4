// Whole zeroed pages before the page allocator exists: carved from the
// early object arena, page aligned. Frees are not reclaimed.
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
constinit kmem_cache *page_cache = nullptr;
} // namespace

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    if (!page_cache)
        page_cache = kmem_cache_create("standin_pages", 4096, 4096, 0, nullptr);
    if (!page_cache)
        return 0;
    void *p = kmem_cache_alloc(page_cache, gfp_mask);
    if (p)
        memset(p, 0, 4096);
    return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int)
{
    if (addr && page_cache)
        kmem_cache_free(page_cache, reinterpret_cast<void *>(addr));
}
