// Special-purpose pool allocator. Bitmap words are claimed with
// compare-and-exchange and the chunk list is read under RCU, so allocation
// and free work in any context; chunk additions hold the pool lock.
#include <morvu/genalloc.h>
#include <morvu/bitmap.h>
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/device.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/rcupdate.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

size_t chunk_size(const gen_pool_chunk *chunk) { return chunk->last_addr - chunk->start_addr + 1; }

// Sets the bits of mask in one word unless one of them is already set.
bool set_bits_ll(unsigned long *addr, unsigned long mask)
{
    unsigned long val = READ_ONCE(*addr);
    for (;;) {
        if (val & mask)
            return false;
        unsigned long old = cmpxchg(addr, val, val | mask);
        if (old == val)
            return true;
        val = old;
    }
}

bool clear_bits_ll(unsigned long *addr, unsigned long mask)
{
    unsigned long val = READ_ONCE(*addr);
    for (;;) {
        if ((val & mask) != mask)
            return false;
        unsigned long old = cmpxchg(addr, val, val & ~mask);
        if (old == val)
            return true;
        val = old;
    }
}

// Both return the number of bits they could not change (0 on success).
template <bool (*op)(unsigned long *, unsigned long)>
unsigned long bitmap_op_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    unsigned long *p = map + BIT_WORD(start);
    unsigned long bit = start % BITS_PER_LONG;
    while (nr) {
        unsigned long n = min<unsigned long>(nr, BITS_PER_LONG - bit);
        unsigned long mask = (n == BITS_PER_LONG ? ~0UL : ((1UL << n) - 1)) << bit;
        if (!op(p, mask))
            return nr;
        nr -= n;
        bit = 0;
        p++;
    }
    return 0;
}

unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_op_ll<set_bits_ll>(map, start, nr);
}

unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_op_ll<clear_bits_ll>(map, start, nr);
}

void devm_gen_pool_release(device *, void *res) { gen_pool_destroy(*static_cast<gen_pool **>(res)); }

// A null name matches only an unnamed pool.
int devm_gen_pool_match(device *, void *res, void *data)
{
    gen_pool *pool = *static_cast<gen_pool **>(res);
    const char *name = static_cast<const char *>(data);
    if (!name && !pool->name)
        return 1;
    if (!name || !pool->name)
        return 0;
    return !strcmp(name, pool->name);
}

} // namespace

gen_pool *gen_pool_create(int granule_order, int)
{
    auto *pool = static_cast<gen_pool *>(kmalloc(sizeof(gen_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    INIT_LIST_HEAD(&pool->chunks);
    pool->granule_order = granule_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    pool->name = nullptr;
    spin_lock_init(&pool->lock);
    return pool;
}

int gen_pool_add_owner(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int, void *owner)
{
    unsigned long nbits = size >> pool->granule_order;
    size_t nbytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
    auto *chunk = static_cast<gen_pool_chunk *>(vzalloc(nbytes));
    if (!chunk)
        return -ENOMEM;
    chunk->phys_start = phys;
    chunk->start_addr = addr;
    chunk->last_addr = addr + size - 1;
    chunk->owner = owner;
    atomic_set(&chunk->avail, (int)size);

    spin_lock(&pool->lock);
    // Readers may be walking the list: publish the initialised chunk.
    chunk->next_chunk.prev = &pool->chunks;
    chunk->next_chunk.next = pool->chunks.next;
    rcu_assign_pointer(pool->chunks.next, &chunk->next_chunk);
    chunk->next_chunk.next->prev = &chunk->next_chunk;
    spin_unlock(&pool->lock);
    return 0;
}

void gen_pool_destroy(gen_pool *pool)
{
    int order = pool->granule_order;
    while (!list_empty(&pool->chunks)) {
        gen_pool_chunk *chunk = container_of(pool->chunks.next, gen_pool_chunk, next_chunk);
        list_del(&chunk->next_chunk);
        unsigned long end_bit = chunk_size(chunk) >> order;
        // Every allocation must have been returned.
        BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
        vfree(chunk);
    }
    kfree_const(pool->name);
    kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, gen_pool_algo algo, void *data, void **owner)
{
    int order = pool->granule_order;
    unsigned long addr = 0;

    if (owner)
        *owner = nullptr;
    if (size == 0)
        return 0;
    unsigned long nbits = (size + (1UL << order) - 1) >> order;

    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk *chunk = container_of(pos, gen_pool_chunk, next_chunk);
        if (size > (size_t)atomic_read(&chunk->avail))
            continue;
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long start_bit = 0;
        for (;;) {
            start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool, chunk->start_addr);
            if (start_bit >= end_bit)
                break;
            unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
            if (!remain)
                break;
            // Another context took part of the run: give back what we claimed.
            remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
            BUG_ON(remain);
        }
        if (start_bit >= end_bit)
            continue;
        addr = chunk->start_addr + (start_bit << order);
        atomic_sub((int)(nbits << order), &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        break;
    }
    rcu_read_unlock();
    return addr;
}

void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
    int order = pool->granule_order;
    if (owner)
        *owner = nullptr;
    unsigned long nbits = (size + (1UL << order) - 1) >> order;

    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk *chunk = container_of(pos, gen_pool_chunk, next_chunk);
        if (addr >= chunk->start_addr && addr <= chunk->last_addr) {
            BUG_ON(addr + size - 1 > chunk->last_addr);
            unsigned long start_bit = (addr - chunk->start_addr) >> order;
            unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
            BUG_ON(remain);
            atomic_add((int)(nbits << order), &chunk->avail);
            if (owner)
                *owner = chunk->owner;
            rcu_read_unlock();
            return;
        }
    }
    rcu_read_unlock();
    BUG();
}

phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr)
{
    phys_addr_t paddr = (phys_addr_t)-1;
    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk *chunk = container_of(pos, gen_pool_chunk, next_chunk);
        if (addr >= chunk->start_addr && addr <= chunk->last_addr) {
            paddr = chunk->phys_start + (phys_addr_t)(addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}

void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
                             void *data)
{
    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next))
        func(pool, container_of(pos, gen_pool_chunk, next_chunk), data);
    rcu_read_unlock();
}

bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size)
{
    bool found = false;
    unsigned long end = start + size - 1;
    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next)) {
        gen_pool_chunk *chunk = container_of(pos, gen_pool_chunk, next_chunk);
        if (start >= chunk->start_addr && start <= chunk->last_addr) {
            found = end >= start && end <= chunk->last_addr;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

size_t gen_pool_avail(gen_pool *pool)
{
    size_t avail = 0;
    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next))
        avail += (size_t)atomic_read(&container_of(pos, gen_pool_chunk, next_chunk)->avail);
    rcu_read_unlock();
    return avail;
}

size_t gen_pool_size(gen_pool *pool)
{
    size_t size = 0;
    rcu_read_lock();
    for (list_head *pos = rcu_dereference(pool->chunks.next); pos != &pool->chunks;
         pos = rcu_dereference(pos->next))
        size += chunk_size(container_of(pos, gen_pool_chunk, next_chunk));
    rcu_read_unlock();
    return size;
}

void gen_pool_set_algo(gen_pool *pool, gen_pool_algo algo, void *data)
{
    rcu_read_lock();
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
    rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *, gen_pool *, unsigned long)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, 0, 0);
}

// Aligns the address, not just the bit number, so a chunk that starts
// off the alignment still yields aligned blocks.
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
    auto *alignment = static_cast<gen_pool_align_data *>(data);
    int order = pool->granule_order;
    unsigned long align = (unsigned long)alignment->align;
    unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
    unsigned long align_off = (start_addr & (align - 1)) >> order;
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                   void *data, gen_pool *pool, unsigned long)
{
    auto *fixed = static_cast<gen_pool_fixed_data *>(data);
    int order = pool->granule_order;
    unsigned long offset_bit = fixed->offset >> order;
    if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
        return size;
    unsigned long start_bit = bitmap_find_next_zero_area_off(map, size, start + offset_bit, nr, 0, 0);
    if (start_bit != offset_bit)
        start_bit = size;
    return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *, gen_pool *, unsigned long)
{
    unsigned long align_mask = roundup_pow_of_two(nr) - 1;
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *, gen_pool *, unsigned long)
{
    unsigned long start_bit = size;
    unsigned long len = size + 1;
    unsigned long index = bitmap_find_next_zero_area_off(map, size, start, nr, 0, 0);
    while (index < size) {
        unsigned long next_bit = find_next_bit(map, size, index + nr);
        if (next_bit - index < len) {
            len = next_bit - index;
            start_bit = index;
            if (len == nr)
                return start_bit;
        }
        index = bitmap_find_next_zero_area_off(map, size, next_bit + 1, nr, 0, 0);
    }
    return start_bit;
}

void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, gen_pool_algo algo, void *data)
{
    if (!pool)
        return nullptr;
    unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return reinterpret_cast<void *>(vaddr);
}

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    gen_pool_align_data data = {align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, gen_pool_algo algo, void *data)
{
    void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    gen_pool_align_data data = {align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

gen_pool *gen_pool_get(device *dev, const char *name)
{
    auto **p = static_cast<gen_pool **>(
        devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, const_cast<char *>(name)));
    return p ? *p : nullptr;
}

gen_pool *devm_gen_pool_create(device *dev, int granule_order, int node, const char *name)
{
    if (gen_pool_get(dev, name))
        return ERR_PTR<gen_pool>(-EINVAL);
    const char *pool_name = nullptr;
    if (name) {
        pool_name = kstrdup_const(name, GFP_KERNEL);
        if (!pool_name)
            return ERR_PTR<gen_pool>(-ENOMEM);
    }
    auto **res = static_cast<gen_pool **>(
        devres_alloc_node(devm_gen_pool_release, sizeof(gen_pool *), GFP_KERNEL, node));
    if (!res) {
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    gen_pool *pool = gen_pool_create(granule_order, node);
    if (!pool) {
        devres_free(res);
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    *res = pool;
    pool->name = pool_name;
    devres_add(dev, res);
    return pool;
}
