// Host stand-in for whole pages: aligned heap blocks, zeroed, counted, with
// failure injection of their own. Order 1 is two pages (interior nodes of
// 64-bit pointers need them).
#include <morvu/gfp.h>
#include "seam.h"

extern "C" void *aligned_alloc(size_t, size_t);
extern "C" void free(void *);

namespace {
long page_fail_after = -1;
long live_pages;
} // namespace

void seam_fail_pages_after(long n) { page_fail_after = n; }
long seam_live_pages() { return live_pages; }

unsigned long get_zeroed_page(gfp_t)
{
    if (page_fail_after == 0)
        return 0;
    if (page_fail_after > 0)
        page_fail_after--;
    // Two pages' worth, so either order fits in one block.
    void *p = aligned_alloc(4096, 8192);
    if (!p)
        return 0;
    __builtin_memset(p, 0, 8192);
    live_pages++;
    return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int)
{
    if (!addr)
        return;
    live_pages--;
    free(reinterpret_cast<void *>(addr));
}
