// A bare test mapping (no inode, no operations) and pages of the real
// allocator put into it, for the page-cache suites.
#pragma once
#include <morvu/ktest.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>

namespace ktest {

inline void mapping_setup(address_space *m)
{
    *m = address_space{};
    xa_init_flags(&m->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    m->gfp_mask = GFP_KERNEL;
}

// A new page, locked and in the cache at index; the caller's reference is
// the allocation's.
inline page *cached_page(ktest_ctx *kt, address_space *m, unsigned long index)
{
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    if (!pg)
        return nullptr;
    const int err = add_to_page_cache_lru(pg, m, index, GFP_KERNEL);
    KT_EXPECT_EQ(err, 0);
    if (err) {
        put_page(pg);
        return nullptr;
    }
    return pg;
}

// Removes a locked cached page and drops the caller's reference.
inline void uncache(page *pg)
{
    delete_from_page_cache(pg);
    unlock_page(pg);
    put_page(pg);
}

} // namespace ktest
