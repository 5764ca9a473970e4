// Scatter-list pools: chunks of 8 to 128 entries from memory pools with a
// guaranteed reserve, so that requests can build their scatter-gather
// tables at I/O time even when memory is short.
#include "sg_pool_internal.h"
#include <morvu/mempool.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/init.h>

constinit sg_pool_record sg_pools[SG_POOLS_NR] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr}, {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
static_assert(SG_CHUNK_SIZE == 128);

namespace {
// 1-8 entries: class 0; then one class per power of two.
unsigned int sg_pool_index(unsigned int nents)
{
    BUG_ON(nents > SG_CHUNK_SIZE);
    if (nents <= 8)
        return 0;
    return (unsigned int)fls(nents - 1) - 3;
}

void sg_pools_destroy()
{
    for (sg_pool_record &p : sg_pools) {
        if (p.pool)
            mempool_destroy(p.pool);
        if (p.slab)
            kmem_cache_destroy(p.slab);
        p.pool = nullptr;
        p.slab = nullptr;
    }
}
} // namespace

sg_entry *sg_pool_alloc(unsigned int nents, gfp_t gfp)
{
    return static_cast<sg_entry *>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp));
}

void sg_pool_free(sg_entry *sgl, unsigned int nents) { mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool); }

void sg_free_table_chained(sg_table *table, unsigned int nents_first_chunk)
{
    // Only the caller's chunk was used.
    if (table->data_entries <= nents_first_chunk)
        return;
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    __sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free);
}

int sg_alloc_table_chained(sg_table *table, int nents, sg_entry *first_chunk, unsigned int nents_first_chunk)
{
    BUG_ON(!nents);
    if (first_chunk && nents_first_chunk && (unsigned int)nents <= nents_first_chunk) {
        // The caller's chunk (already the table's array) holds it all.
        table->mapped_entries = table->data_entries = (unsigned int)nents;
        sg_init_table(table->first_array, (unsigned int)nents);
        return 0;
    }
    // One entry cannot hold both data and a chain link.
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    const int ret = __sg_alloc_table(table, (unsigned int)nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk,
                                     GFP_ATOMIC, sg_pool_alloc);
    if (ret)
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

int __init sg_pool_init()
{
    for (sg_pool_record &p : sg_pools) {
        p.slab = kmem_cache_create(p.name, (unsigned int)(p.size * sizeof(sg_entry)), 0, KMC_HWCACHE_ALIGN, nullptr);
        if (!p.slab) {
            pr_err("SG_POOL: can't init sg slab %s\n", p.name);
            goto fail;
        }
        p.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, p.slab);
        if (!p.pool) {
            pr_err("SG_POOL: can't init sg mempool %s\n", p.name);
            goto fail;
        }
    }
    return 0;
fail:
    sg_pools_destroy();
    return -ENOMEM;
}
device_startup_call(sg_pool_init);
