// Host stand-in for single zeroed pages, on the page blocks of the pool
// seam. A block is two pages here: interior nodes of 64-bit pointers
// outgrow one page on the host.
#include <morvu/gfp.h>
#include "seam.h"
#include "seam_pools.h"

unsigned long __get_free_pages(gfp_t gfp, unsigned int order);

long seam_live_pages() { return seam_live_page_blocks(); }

unsigned long get_zeroed_page(gfp_t gfp)
{
    return __get_free_pages(gfp | __GFP_ZERO, 1);
}
