// Page pools: per-receive-queue page allocators that recycle pages coming
// back from the driver and from XDP frame returns, keeping their DMA
// mapping. The allocation cache belongs to the owner's NAPI context; the
// ring takes pages from everywhere else.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue.h>
#include <morvu/gfp.h>

struct page;
struct device;

constexpr u32 PP_FLAG_DMA_MAP = 1u << 0;
constexpr u32 PP_FLAG_DMA_SYNC_DEV = 1u << 1; // needs PP_FLAG_DMA_MAP
constexpr u32 PP_FLAG_ALL = PP_FLAG_DMA_MAP | PP_FLAG_DMA_SYNC_DEV;

constexpr unsigned int PP_ALLOC_CACHE_SIZE = 128;
constexpr unsigned int PP_ALLOC_CACHE_REFILL = 64;
constexpr u32 PP_RING_DEFAULT = 1024;
constexpr u32 PP_RING_MAX = 32768;

struct page_pool_params {
    u32 flags;
    u32 order;
    u32 pool_size; // ring entries, 0 for the default
    int nid;
    device *dev;
    int dma_dir;
    u32 max_len; // bytes synced for the device on reuse
    u32 offset;  // where the device writes inside the page
};

// A fixed ring of page pointers; an empty slot is null. The consumer
// clears the slots it took in batches, so the producer sees them full a
// little longer than they are.
struct page_pool_ring {
    page **queue;
    u32 producer;
    u32 consumer_head;
    u32 consumer_tail;
    u32 size;
    u32 batch;
    spinlock_t producer_lock;
    spinlock_t consumer_lock;
};

struct page_pool {
    page_pool_params p;
    u32 pages_state_hold_cnt; // pages taken from the page allocator
    delayed_work_item release_dw;
    unsigned long defer_start;
    unsigned long defer_warn;
    void (*disconnect)(void *pool);
    u32 destroy_cnt;
    struct {
        u32 count;
        page *cache[PP_ALLOC_CACHE_SIZE];
    } alloc;
    page_pool_ring ring;
    atomic_t pages_state_release_cnt; // pages that left the pool
    refcount_t user_cnt;
};

[[nodiscard]] page_pool *page_pool_create(const page_pool_params *params);
page *page_pool_alloc_pages(page_pool *pool, gfp_t gfp);
void page_pool_put_page(page_pool *pool, page *pg, unsigned int dma_sync_size, bool allow_direct);
inline void page_pool_put_full_page(page_pool *pool, page *pg, bool allow_direct)
{
    page_pool_put_page(pool, pg, ~0u, allow_direct);
}
inline void page_pool_recycle_direct(page_pool *pool, page *pg) { page_pool_put_full_page(pool, pg, true); }
inline page *page_pool_dev_alloc_pages(page_pool *pool) { return page_pool_alloc_pages(pool, GFP_ATOMIC | __GFP_NOWARN); }
void page_pool_release_page(page_pool *pool, page *pg);
void page_pool_destroy(page_pool *pool);
void page_pool_update_nid(page_pool *pool, int new_nid);
// The XDP memory registry takes a user reference and is told when the
// pool is finally freed.
void page_pool_use_xdp_mem(page_pool *pool, void (*disconnect)(void *pool));
// Pages handed out and not yet back.
s32 page_pool_inflight(const page_pool *pool);
// The DMA address a pool page keeps.
dma_addr_t page_pool_get_dma_addr(const page *pg);
