// Memory pools. The reserve changes only with interrupts masked, so
// non-sleeping allocation and free work from interrupt context.
#include <morvu/mempool.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>

namespace {

// Element arrays of 2^30 pointers or more are refused outright.
constexpr int MAX_MIN_NR = 1 << 30;

void add_element(mempool *pool, void *element)
{
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool *pool)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

// Uninterruptible wait of at most five seconds, or until an element is freed.
void wait_for_element(mempool *pool, unsigned long flags)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    io_schedule_timeout(5 * HZ);
    finish_wait(&pool->wait, &wait);
}

} // namespace

void mempool_exit(mempool *pool)
{
    while (pool->curr_nr) {
        void *element = remove_element(pool);
        pool->free(element, pool->pool_data);
    }
    kfree(pool->elements);
    pool->elements = nullptr;
}

void mempool_destroy(mempool *pool)
{
    if (!pool)
        return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_init_node(mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free,
                      void *pool_data, gfp_t gfp, int)
{
    spin_lock_init(&pool->lock);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    pool->alloc = alloc;
    pool->free = free;
    __init_waitqueue_head(&pool->wait, "&pool->wait", nullptr);
    if (min_nr < 0 || min_nr >= MAX_MIN_NR)
        pool->elements = nullptr;
    else
        pool->elements = static_cast<void **>(kmalloc_array((size_t)min_nr, sizeof(void *), gfp));
    if (!pool->elements)
        return -ENOMEM;
    while (pool->curr_nr < pool->min_nr) {
        void *element = pool->alloc(gfp, pool->pool_data);
        if (!element) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        add_element(pool, element);
    }
    return 0;
}

int mempool_init(mempool *pool, int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *pool_data)
{
    return mempool_init_node(pool, min_nr, alloc, free, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool *mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *pool_data,
                             gfp_t gfp, int node)
{
    auto *pool = static_cast<mempool *>(kzalloc(sizeof(mempool), gfp));
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc, free, pool_data, gfp, node)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

mempool *mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void *pool_data)
{
    return mempool_create_node(min_nr, alloc, free, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

int mempool_resize(mempool *pool, int new_min_nr)
{
    BUG_ON(new_min_nr <= 0);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    if (new_min_nr >= MAX_MIN_NR)
        return -ENOMEM;
    auto *new_elements = static_cast<void **>(kmalloc_array((size_t)new_min_nr, sizeof(void *), GFP_KERNEL));
    if (!new_elements)
        return -ENOMEM;

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        // Someone else grew it meanwhile.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_elements);
        return 0;
    }
    for (int i = 0; i < pool->curr_nr; i++)
        new_elements[i] = pool->elements[i];
    kfree(pool->elements);
    pool->elements = new_elements;
    pool->min_nr = new_min_nr;

    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
        if (!element)
            return 0; // the reserve stays short
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc(mempool *pool, gfp_t gfp)
{
    gfp |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    // The first round neither reclaims nor starts I/O: the reserve is there.
    gfp_t gfp_temp = gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (element)
            return element;

        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            return element;
        }

        // The reserve is empty: let the allocator reclaim this time.
        if (gfp_temp != gfp) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp;
            continue;
        }

        if (!(gfp & __GFP_DIRECT_RECLAIM)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }

        wait_for_element(pool, flags);
    }
}

void mempool_free(void *element, mempool *pool)
{
    if (!element)
        return;
    // Unlocked test first: the common case is a full reserve.
    if (READ_ONCE(pool->curr_nr) < pool->min_nr) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            __wake_up(&pool->wait, TASK_NORMAL, 1, nullptr);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp, void *pool_data)
{
    return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp);
}

void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free(static_cast<kmem_cache *>(pool_data), element);
}

void *mempool_kmalloc(gfp_t gfp, void *pool_data)
{
    return kmalloc(reinterpret_cast<size_t>(pool_data), gfp);
}

void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp, void *pool_data)
{
    return alloc_pages(gfp, (unsigned int)reinterpret_cast<uintptr_t>(pool_data));
}

void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages(static_cast<page *>(element), (unsigned int)reinterpret_cast<uintptr_t>(pool_data));
}
