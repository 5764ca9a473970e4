// Page pools. A pool page has reference count 1 while the pool owns it and
// keeps its DMA address in its descriptor; pages in flight are those
// handed out minus those released, and teardown waits for them.
#include <net/page_pool.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/jiffies.h>
#include <morvu/hardirq.h>
#include <morvu/preempt.h>
#include <morvu/string.h>

static constexpr unsigned long PP_DEFER_TIME = HZ;
static constexpr unsigned long PP_DEFER_WARN_INTERVAL = 60 * HZ;
static constexpr u32 PP_RING_BATCH = 16;

dma_addr_t page_pool_get_dma_addr(const page *pg) { return (dma_addr_t)pg->private_; }
static void page_pool_set_dma_addr(page *pg, dma_addr_t addr) { pg->private_ = addr; }

static size_t pool_page_bytes(const page_pool *pool) { return (size_t)PAGE_SIZE << pool->p.order; }

// ---- the recycle ring ----

static int ring_init(page_pool_ring *r, u32 size)
{
    r->queue = static_cast<page **>(kcalloc(size, sizeof(page *), GFP_KERNEL));
    if (!r->queue)
        return -ENOMEM;
    r->size = size;
    r->batch = size < 2 * PP_RING_BATCH ? 1 : PP_RING_BATCH;
    r->producer = r->consumer_head = r->consumer_tail = 0;
    spin_lock_init(&r->producer_lock);
    spin_lock_init(&r->consumer_lock);
    return 0;
}

// Producer lock held. -ENOSPC when the slot is still taken.
static int ring_produce_locked(page_pool_ring *r, page *pg)
{
    if (!r->size || __atomic_load_n(&r->queue[r->producer], __ATOMIC_RELAXED))
        return -ENOSPC;
    __atomic_store_n(&r->queue[r->producer], pg, __ATOMIC_RELEASE);
    if (++r->producer >= r->size)
        r->producer = 0;
    return 0;
}

static bool ring_empty(const page_pool_ring *r)
{
    return !r->size || !__atomic_load_n(&r->queue[r->consumer_head], __ATOMIC_ACQUIRE);
}

// Consumer lock held.
static page *ring_consume_locked(page_pool_ring *r)
{
    if (!r->size)
        return nullptr;
    page *pg = __atomic_load_n(&r->queue[r->consumer_head], __ATOMIC_ACQUIRE);
    if (!pg)
        return nullptr;
    // Slots are cleared newest first, so the producer never sees a hole
    // behind a slot it cannot take yet.
    u32 head = r->consumer_head++;
    if (r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size) {
        for (u32 i = head + 1; i-- > r->consumer_tail;)
            __atomic_store_n(&r->queue[i], (page *)nullptr, __ATOMIC_RELAXED);
        r->consumer_tail = r->consumer_head;
    }
    if (r->consumer_head >= r->size)
        r->consumer_head = r->consumer_tail = 0;
    return pg;
}

// ---- creation ----

static int page_pool_init(page_pool *pool, const page_pool_params *params)
{
    memcpy(&pool->p, params, sizeof(pool->p));
    u32 flags = pool->p.flags;
    if (flags & ~PP_FLAG_ALL)
        return -EINVAL;
    if ((flags & PP_FLAG_DMA_SYNC_DEV) && !(flags & PP_FLAG_DMA_MAP))
        return -EINVAL;
    if ((flags & PP_FLAG_DMA_MAP) && pool->p.dma_dir != DMA_DIR_BIDIRECTIONAL && pool->p.dma_dir != DMA_DIR_FROM_DEVICE)
        return -EINVAL;
    if ((flags & PP_FLAG_DMA_SYNC_DEV) && !pool->p.max_len)
        return -EINVAL;
    u32 ring_size = pool->p.pool_size ? pool->p.pool_size : PP_RING_DEFAULT;
    if (ring_size > PP_RING_MAX)
        return -E2BIG;
    pool->p.pool_size = ring_size;
    if (ring_init(&pool->ring, ring_size))
        return -ENOMEM;
    atomic_set(&pool->pages_state_release_cnt, 0);
    refcount_set(&pool->user_cnt, 1);
    if (flags & PP_FLAG_DMA_MAP)
        get_device(pool->p.dev);
    return 0;
}

page_pool *page_pool_create(const page_pool_params *params)
{
    auto *pool = static_cast<page_pool *>(kzalloc(sizeof(page_pool), GFP_KERNEL));
    int err = -ENOMEM;
    if (pool) {
        err = page_pool_init(pool, params);
        if (!err)
            return pool;
        kfree(pool);
    }
    pr_warn("%s() gave up with errno %d\n", "page_pool_create", err);
    return ERR_PTR<page_pool>(err);
}

// ---- allocation ----

static void page_pool_dma_sync_for_device(page_pool *pool, page *pg, unsigned int len)
{
    dma_sync_single_for_device(pool->p.dev, page_pool_get_dma_addr(pg) + pool->p.offset, len, pool->p.dma_dir);
}

static page *page_pool_alloc_slow(page_pool *pool, gfp_t gfp)
{
    if (pool->p.order)
        gfp |= __GFP_COMP;
    page *pg = __alloc_pages_nodemask(gfp, pool->p.order, pool->p.nid < 0 ? 0 : pool->p.nid, nullptr);
    if (!pg)
        return nullptr;
    if (pool->p.flags & PP_FLAG_DMA_MAP) {
        dma_addr_t dma = dma_map_page_attrs(pool->p.dev, pg, 0, pool_page_bytes(pool), pool->p.dma_dir,
                                            DMA_ATTR_NO_CPU_SYNC);
        if (dma_mapping_error(pool->p.dev, dma)) {
            put_page(pg);
            return nullptr;
        }
        page_pool_set_dma_addr(pg, dma);
        if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV)
            page_pool_dma_sync_for_device(pool, pg, pool->p.max_len);
    }
    pool->pages_state_hold_cnt++;
    return pg;
}

// Called from the owner's NAPI context with the cache empty.
static page *page_pool_refill_alloc_cache(page_pool *pool)
{
    page_pool_ring *r = &pool->ring;
    if (ring_empty(r))
        return nullptr;
    page *pg = nullptr;
    spin_lock(&r->consumer_lock);
    while (pool->alloc.count < PP_ALLOC_CACHE_REFILL) {
        page *next = ring_consume_locked(r);
        if (!next)
            break;
        pool->alloc.cache[pool->alloc.count++] = next;
    }
    if (pool->alloc.count)
        pg = pool->alloc.cache[--pool->alloc.count];
    spin_unlock(&r->consumer_lock);
    return pg;
}

page *page_pool_alloc_pages(page_pool *pool, gfp_t gfp)
{
    if (pool->alloc.count)
        return pool->alloc.cache[--pool->alloc.count];
    page *pg = page_pool_refill_alloc_cache(pool);
    if (pg)
        return pg;
    return page_pool_alloc_slow(pool, gfp);
}

// ---- return ----

s32 page_pool_inflight(const page_pool *pool)
{
    u32 released = (u32)atomic_read(&pool->pages_state_release_cnt);
    return (s32)(pool->pages_state_hold_cnt - released);
}

void page_pool_release_page(page_pool *pool, page *pg)
{
    if (pool->p.flags & PP_FLAG_DMA_MAP) {
        dma_unmap_page_attrs(pool->p.dev, page_pool_get_dma_addr(pg), pool_page_bytes(pool), pool->p.dma_dir,
                             DMA_ATTR_NO_CPU_SYNC);
        page_pool_set_dma_addr(pg, 0);
    }
    atomic_inc(&pool->pages_state_release_cnt);
}

static void page_pool_return_page(page_pool *pool, page *pg)
{
    page_pool_release_page(pool, pg);
    put_page(pg);
}

static bool page_pool_recycle_in_ring(page_pool *pool, page *pg)
{
    page_pool_ring *r = &pool->ring;
    int ret;
    if (in_serving_softirq()) {
        spin_lock(&r->producer_lock);
        ret = ring_produce_locked(r, pg);
        spin_unlock(&r->producer_lock);
    } else {
        local_bh_disable();
        spin_lock(&r->producer_lock);
        ret = ring_produce_locked(r, pg);
        spin_unlock(&r->producer_lock);
        local_bh_enable();
    }
    return ret == 0;
}

void page_pool_put_page(page_pool *pool, page *pg, unsigned int dma_sync_size, bool allow_direct)
{
    if (page_ref_count(pg) != 1 || pg->index == ~0ul) {
        // Someone else holds the page (or it came from the reserves): it
        // leaves the pool and only loses the caller's reference.
        page_pool_return_page(pool, pg);
        return;
    }
    if (pool->p.flags & PP_FLAG_DMA_SYNC_DEV)
        page_pool_dma_sync_for_device(pool, pg, dma_sync_size < pool->p.max_len ? dma_sync_size : pool->p.max_len);
    if (allow_direct && in_serving_softirq() && pool->alloc.count < PP_ALLOC_CACHE_SIZE) {
        pool->alloc.cache[pool->alloc.count++] = pg;
        return;
    }
    if (page_pool_recycle_in_ring(pool, pg))
        return;
    page_pool_return_page(pool, pg);
}

// ---- teardown ----

static void page_pool_free(page_pool *pool)
{
    if (pool->disconnect)
        pool->disconnect(pool);
    kfree(pool->ring.queue);
    if (pool->p.flags & PP_FLAG_DMA_MAP)
        put_device(pool->p.dev);
    kfree(pool);
}

static void page_pool_empty_alloc_cache_once(page_pool *pool)
{
    while (pool->alloc.count)
        page_pool_return_page(pool, pool->alloc.cache[--pool->alloc.count]);
}

static void page_pool_empty_ring(page_pool *pool)
{
    page_pool_ring *r = &pool->ring;
    for (;;) {
        local_bh_disable();
        spin_lock(&r->consumer_lock);
        page *pg = ring_consume_locked(r);
        spin_unlock(&r->consumer_lock);
        local_bh_enable();
        if (!pg)
            break;
        if (page_ref_count(pg) != 1)
            pr_crit("%s() page_pool refcnt %d violation\n", "page_pool_empty_ring", page_ref_count(pg));
        page_pool_return_page(pool, pg);
    }
}

// One release pass: the in-flight count left, 0 when the pool was freed.
static s32 page_pool_release(page_pool *pool)
{
    if (!pool->destroy_cnt)
        page_pool_empty_alloc_cache_once(pool);
    pool->destroy_cnt++;
    page_pool_empty_ring(pool);
    s32 inflight = page_pool_inflight(pool);
    WARN(inflight < 0, "Negative(%d) inflight packet-pages", inflight);
    if (!inflight)
        page_pool_free(pool);
    return inflight;
}

static void page_pool_release_retry(work_item *work)
{
    page_pool *pool = container_of(to_delayed_work(work), page_pool, release_dw);
    s32 inflight = page_pool_release(pool);
    if (!inflight)
        return;
    if (time_after_eq(jiffies, pool->defer_warn)) {
        int sec = (int)((jiffies - pool->defer_start) / HZ);
        pr_warn("%s() stalled pool shutdown %d inflight %d sec\n", "page_pool_release_retry", inflight, sec);
        pool->defer_warn = jiffies + PP_DEFER_WARN_INTERVAL;
    }
    queue_delayed_work(system_wq, &pool->release_dw, PP_DEFER_TIME);
}

void page_pool_destroy(page_pool *pool)
{
    if (!pool)
        return;
    if (!refcount_dec_and_test(&pool->user_cnt))
        return;
    if (!page_pool_release(pool))
        return;
    pool->defer_start = jiffies;
    pool->defer_warn = jiffies + PP_DEFER_WARN_INTERVAL;
    INIT_DELAYED_WORK(&pool->release_dw, page_pool_release_retry);
    queue_delayed_work(system_wq, &pool->release_dw, PP_DEFER_TIME);
}

void page_pool_use_xdp_mem(page_pool *pool, void (*disconnect)(void *pool))
{
    refcount_inc(&pool->user_cnt);
    pool->disconnect = disconnect;
}

void page_pool_update_nid(page_pool *pool, int new_nid)
{
    pool->p.nid = new_nid;
    while (pool->alloc.count)
        page_pool_return_page(pool, pool->alloc.cache[--pool->alloc.count]);
}
