// Bucket arrays of the IPsec hash tables: small ones from the general
// allocator, larger ones as whole pages.
#include <net/xfrm_hash.h>
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include <morvu/gfp.h>

void *xfrm_hash_table_alloc(unsigned int size)
{
    if (size <= 4096)
        return kzalloc(size, GFP_KERNEL);
    return reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, get_order(size)));
}

void xfrm_hash_table_free(void *mem, unsigned int size)
{
    if (!mem)
        return;
    if (size <= 4096)
        kfree(mem);
    else
        free_pages(reinterpret_cast<unsigned long>(mem), get_order(size));
}
