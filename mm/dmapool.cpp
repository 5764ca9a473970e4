// DMA pools. Coherent buffers are cut into blocks that never cross the
// pool's boundary; free blocks hold the offset of the next free one in their
// first four bytes. Page lists change only with interrupts masked; the
// device's pool list and its "pools" attribute are process-context only.
#include <morvu/dmapool.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/device_standin.h>
#include <morvu/dma-mapping.h>
#include <morvu/page_alloc.h>
#include <morvu/mutex.h>

namespace {

// Hands out equal-sized blocks cut from coherent buffers that dma_alloc_attrs supplies. A
// dma_pool_page describes one buffer: its offset field heads the chain of free blocks and in_use
// counts those handed out. dma_pool_alloc pops from the first buffer with a free block and adds a
// buffer when none has one; dma_pool_free finds the buffer by bus address and pushes the block
// back. Buffers stay with the pool until dma_pool_destroy. Locks nest as pools_reg_lock, then
// pools_lock, then the pool's own lock, which guards the page list and the free chains.
DEFINE_MUTEX(pools_lock);     // every device's pool list
// Held across the list change and the attribute's creation or removal, so that two pools of one
// device cannot both act as the first or the last. pools_lock is dropped in between because
// dma_pools_show takes it.
DEFINE_MUTEX(pools_reg_lock); // the "pools" attribute

// Blocks need not be word aligned (align 1, odd sizes).
u32 load_offset(const void *block)
{
    u32 v;
    memcpy(&v, block, sizeof(v));
    return v;
}

void store_offset(void *block, u32 v) { memcpy(block, &v, sizeof(v)); }

constexpr device_attribute dev_attr_pools = {
    .name = "pools",
    .mode = 0444,
    .show = dma_pools_show,
    .store = nullptr,
};

// Strings a new buffer into one chain. With size 100, boundary 512 and a 4096-byte buffer the
// offsets run 0, 100, 200, 300, 400, then 512, because a block at 500 would reach 600.
void pool_initialise_page(dma_pool *pool, dma_pool_page *page)
{
    u32 offset = 0;
    u32 next_boundary = pool->boundary;
    do {
        u32 next = offset + pool->size;
        // A block that would reach the boundary, even end on it, is skipped.
        if (next + pool->size >= next_boundary) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        // With a boundary above the buffer size the rule above does not
        // stop a block from running past the buffer's end.
        if (next < pool->allocation && next + pool->size > pool->allocation)
            next = pool->allocation;
        // The last block gets an offset at or past the allocation, which dma_pool_alloc reads as
        // "no free block". One 5000-byte block with boundary 8192 stores 8192.
        store_offset(static_cast<char *>(page->vaddr) + offset, next);
        offset = next;
    } while (offset < pool->allocation);
}

// Runs without the pool's lock, since the allocations may sleep. The descriptor is on no list yet;
// the caller links it.
dma_pool_page *pool_alloc_page(dma_pool *pool, gfp_t gfp)
{
    auto *page = static_cast<dma_pool_page *>(kmalloc(sizeof(dma_pool_page), gfp & ~__GFP_ZERO));
    if (!page)
        return nullptr;
    page->vaddr = dma_alloc_attrs(pool->dev, pool->allocation, &page->dma, gfp,
                                  (gfp & __GFP_NOWARN) ? DMA_ATTR_QUIET : 0);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    // This writes over the start of each block even in a zeroed buffer, so dma_pool_alloc has to
    // clear blocks again for __GFP_ZERO.
    pool_initialise_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

// The managed resource holds a pointer to the pool, not the pool itself, hence the extra
// dereference here and in the match function.
void dmam_pool_release(device *, void *res) { dma_pool_destroy(*static_cast<dma_pool **>(res)); }

int dmam_pool_match(device *, void *res, void *match_data) { return *static_cast<dma_pool **>(res) == match_data; }

} // namespace

// Returns null for bad geometry as well as for lack of memory. A request for 10 bytes aligned to 8
// becomes 16-byte blocks in a PAGE_SIZE buffer. It may sleep.
dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
    if (align == 0)
        align = 1;
    else if (!is_power_of_2(align))
        return nullptr;
    if (size == 0 || size > U32_MAX - PAGE_SIZE)
        return nullptr;
    // A free block must have room for the four-byte offset of the next one.
    if (size < 4)
        size = 4;
    size = ALIGN(size, align);
    size_t allocation = max<size_t>(size, PAGE_SIZE);
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;

    auto *pool = static_cast<dma_pool *>(kmalloc(sizeof(dma_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    size_t i = 0;
    for (; name[i] && i < sizeof(pool->name) - 1; i++)
        pool->name[i] = name[i];
    pool->name[i] = 0;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = (u32)size;
    pool->dev = dev;
    pool->allocation = (u32)allocation;
    pool->boundary = (u32)boundary;
    // Linked to itself, so that the list_del in dma_pool_destroy also works for a pool without a
    // device, which joins no list.
    INIT_LIST_HEAD(&pool->pools);

    if (!dev)
        return pool;

    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    // Has to be read before the list_add, which makes the list non-empty.
    bool first = list_empty(&dev->dma_pools);
    list_add(&pool->pools, &dev->dma_pools);
    mutex_unlock(&pools_lock);
    // On failure the pool leaves the list again, still under pools_reg_lock, so the next pool
    // finds the list empty and retries the attribute.
    if (first && device_create_file(dev, &dev_attr_pools)) {
        mutex_lock(&pools_lock);
        list_del(&pool->pools);
        mutex_unlock(&pools_lock);
        mutex_unlock(&pools_reg_lock);
        kfree(pool);
        return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
    return pool;
}

// Accepts null. The page list is walked without the pool's lock, so no allocation or free on this
// pool may still be running.
void dma_pool_destroy(dma_pool *pool)
{
    if (!pool)
        return;
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    bool empty = pool->dev && list_empty(&pool->dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (empty)
        device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_reg_lock);

    list_head *pos, *n;
    // The next pointer is fetched ahead because the body frees the descriptor that holds it.
    for (pos = pool->page_list.next, n = pos->next; pos != &pool->page_list; pos = n, n = pos->next) {
        dma_pool_page *page = container_of(pos, dma_pool_page, page_list);
        if (page->in_use) {
            // The device may still write there: leak the buffer.
            if (pool->dev)
                _dev_err(pool->dev, "%s %s, %p busy\n", "dma_pool_destroy", pool->name, page->vaddr);
            else
                printk(KERN_ERR "%s %s, %p busy\n", "dma_pool_destroy", pool->name, page->vaddr);
        } else {
            dma_free_attrs(pool->dev, pool->allocation, page->vaddr, page->dma, 0);
        }
        list_del(&page->page_list);
        kfree(page);
    }
    kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle)
{
    unsigned long flags;
    dma_pool_page *page = nullptr;

    spin_lock_irqsave(&pool->lock, flags);
    for (list_head *pos = pool->page_list.next; pos != &pool->page_list; pos = pos->next) {
        dma_pool_page *p = container_of(pos, dma_pool_page, page_list);
        if (p->offset < pool->allocation) {
            page = p;
            break;
        }
    }
    if (!page) {
        // The coherent buffer is allocated with interrupts as the caller had them.
        spin_unlock_irqrestore(&pool->lock, flags);
        page = pool_alloc_page(pool, gfp);
        if (!page)
            return nullptr;
        spin_lock_irqsave(&pool->lock, flags);
        // Until this point no other task can see the buffer, so its first block is surely free.
        // Two callers that both found the pool full each add a buffer, and both buffers stay in
        // use.
        list_add(&page->page_list, &pool->page_list);
    }

    page->in_use++;
    u32 offset = page->offset;
    char *block = static_cast<char *>(page->vaddr) + offset;
    // The link lies inside the block, so it must be read before the block is cleared or handed
    // out.
    page->offset = load_offset(block);
    *handle = page->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);

    if (init_on_alloc || (gfp & __GFP_ZERO))
        memset(block, 0, pool->size);
    return block;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    unsigned long flags;
    dma_pool_page *page = nullptr;

    spin_lock_irqsave(&pool->lock, flags);
    for (list_head *pos = pool->page_list.next; pos != &pool->page_list; pos = pos->next) {
        dma_pool_page *p = container_of(pos, dma_pool_page, page_list);
        // Comparing the distance rather than an end address avoids overflow for a buffer at the
        // top of the bus address range.
        if (dma >= p->dma && dma - p->dma < pool->allocation) {
            page = p;
            break;
        }
    }
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        if (pool->dev)
            _dev_err(pool->dev, "%s %s, %p/%pad (bad dma)\n", "dma_pool_free", pool->name, vaddr, &dma);
        else
            printk(KERN_ERR "%s %s, %p/%pad (bad dma)\n", "dma_pool_free", pool->name, vaddr, &dma);
        return;
    }

    u32 offset = (u32)(static_cast<char *>(vaddr) - static_cast<char *>(page->vaddr));
    // Clearing must come before store_offset, or it would wipe the new link. The block freed last
    // is the first to be handed out again from its buffer.
    if (init_on_free)
        memset(vaddr, 0, pool->size);
    page->in_use--;
    store_offset(vaddr, page->offset);
    page->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation)
{
    // The resource record is allocated first, so a failure here leaves no pool to undo. The last
    // parameter is passed on as dma_pool_create's boundary.
    auto **res = static_cast<dma_pool **>(devres_alloc_node(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL,
                                                            NUMA_NO_NODE));
    if (!res)
        return nullptr;
    dma_pool *pool = *res = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, res);
    else
        devres_free(res);
    return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
    device *dev = pool->dev;
    // devres_release runs dmam_pool_release on the matching record, which destroys the pool; the
    // warning means that no record matched.
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

ssize_t dma_pools_show(device *dev, device_attribute *, char *buf)
{
    // The attribute gets one page.
    size_t len = (size_t)scnprintf(buf, PAGE_SIZE, "poolinfo - 0.1\n");

    mutex_lock(&pools_lock);
    for (list_head *pp = dev->dma_pools.next; pp != &dev->dma_pools; pp = pp->next) {
        dma_pool *pool = container_of(pp, dma_pool, pools);
        unsigned int pages = 0;
        unsigned int blocks = 0;
        {
            // pools_lock keeps the pool alive here, since dma_pool_destroy unlinks under it before
            // freeing. The pool's lock keeps pages and blocks consistent with each other.
            spin_lock_irqsave_guard guard(&pool->lock);
            for (list_head *pos = pool->page_list.next; pos != &pool->page_list; pos = pos->next) {
                pages++;
                blocks += container_of(pos, dma_pool_page, page_list)->in_use;
            }
        }
        // scnprintf returns what it really wrote, so len stays below PAGE_SIZE. The third column
        // is computed from bytes: two 4096-byte buffers of 256-byte blocks show 32.
        len += (size_t)scnprintf(buf + len, PAGE_SIZE - len, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                                 (size_t)pages * pool->allocation / pool->size, (size_t)pool->size, pages);
    }
    mutex_unlock(&pools_lock);
    return (ssize_t)len;
}
