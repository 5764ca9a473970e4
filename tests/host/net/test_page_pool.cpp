// Page pools: parameter checks, allocation and recycling through the cache
// and the ring, pages leaving the pool, DMA mapping and the teardown that
// waits for pages in flight.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dma/dma_fixture.h"
#include "seam/seam_workqueue.h"
#include <net/page_pool.h>
#include <morvu/mm.h>
#include <morvu/preempt.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/workqueue.h>
#include <morvu/timer.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

class PagePool : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem.boot(32, 512);
        test_device_init(&dev, "nic");
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = 0xffffffff;
        pages_before = pa_pages_in_use();
        disconnected = nullptr;
        seam_log_clear();
    }

    static page_pool_params plain(u32 ring = 0)
    {
        page_pool_params p{};
        p.pool_size = ring;
        p.nid = -1;
        return p;
    }
    page_pool *make(const page_pool_params &p)
    {
        page_pool *pool = page_pool_create(&p);
        EXPECT_FALSE(IS_ERR(pool));
        return pool;
    }
    // Tears the pool down at once; it must have nothing in flight.
    void destroy_now(page_pool *pool)
    {
        page_pool_use_xdp_mem(pool, note_disconnect);
        page_pool_destroy(pool);
        page_pool_destroy(pool);
        EXPECT_EQ(disconnected, pool) << "freed by the last reference";
    }
    static void note_disconnect(void *pool) { disconnected = pool; }

    // Runs the pool's pending release work as the wheel and a worker would.
    static void run_release(page_pool *pool)
    {
        ASSERT_TRUE(timer_pending(&pool->release_dw.timer));
        jiffies_64 = pool->release_dw.timer.expires;
        ASSERT_TRUE(del_timer(&pool->release_dw.timer));
        pool->release_dw.timer.function(&pool->release_dw.timer);
        EXPECT_EQ(seam_workqueue_run(), 1u);
    }

    static bool ring_holds(const page_pool *pool, const page *pg)
    {
        for (u32 i = 0; i < pool->ring.size; i++)
            if (pool->ring.queue[i] == pg)
                return true;
        return false;
    }

    dma_memory mem;
    device dev{};
    u64 mask = 0xffffffff;
    long pages_before = 0;
    static inline void *disconnected;
};

struct softirq_scope {
    softirq_scope() { preempt_count_add(SOFTIRQ_OFFSET); }
    ~softirq_scope() { preempt_count_sub(SOFTIRQ_OFFSET); }
};

TEST_F(PagePool, refuses_bad_parameters_with_their_errors)
{
    struct row {
        u32 flags;
        int dir;
        u32 max_len;
        u32 ring;
        int err;
    } rows[] = {
        {4, 0, 0, 0, -EINVAL},
        {PP_FLAG_DMA_SYNC_DEV, 0, 1500, 0, -EINVAL},
        {PP_FLAG_DMA_MAP, DMA_DIR_TO_DEVICE, 0, 0, -EINVAL},
        {PP_FLAG_DMA_MAP | PP_FLAG_DMA_SYNC_DEV, DMA_DIR_FROM_DEVICE, 0, 0, -EINVAL},
        {0, 0, 0, 32769, -E2BIG},
    };
    for (const row &r : rows) {
        seam_log_clear();
        page_pool_params p = plain(r.ring);
        p.flags = r.flags;
        p.dma_dir = r.dir;
        p.max_len = r.max_len;
        p.dev = &dev;
        page_pool *pool = page_pool_create(&p);
        ASSERT_TRUE(IS_ERR(pool)) << r.flags;
        EXPECT_EQ(PTR_ERR(pool), r.err) << r.flags;
        EXPECT_TRUE(log_has(("page_pool_create() gave up with errno " + std::to_string(r.err)).c_str()));
    }
    EXPECT_EQ(refcount_read(&dev.kobj.kref), 1u) << "no refused pool kept the device";
}

TEST_F(PagePool, ring_size_defaults_and_batches)
{
    struct row {
        u32 asked, size, batch;
    } rows[] = {{0, 1024, 16}, {32768, 32768, 16}, {32, 32, 16}, {31, 31, 1}, {1, 1, 1}};
    for (const row &r : rows) {
        page_pool *pool = make(plain(r.asked));
        ASSERT_FALSE(IS_ERR(pool));
        EXPECT_EQ(pool->ring.size, r.size);
        EXPECT_EQ(pool->ring.batch, r.batch);
        destroy_now(pool);
    }
}

TEST_F(PagePool, recycles_through_cache_in_softirq_and_ring_elsewhere)
{
    page_pool *pool = make(plain(64));
    page *a = page_pool_alloc_pages(pool, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool->pages_state_hold_cnt, 1u);
    {
        softirq_scope s;
        page_pool_recycle_direct(pool, a);
        EXPECT_EQ(pool->alloc.count, 1u) << "the owner's NAPI context puts into the cache";
        EXPECT_EQ(page_pool_alloc_pages(pool, GFP_ATOMIC), a);
    }
    page_pool_recycle_direct(pool, a);
    EXPECT_EQ(pool->alloc.count, 0u) << "direct recycling needs softirq context";
    EXPECT_TRUE(ring_holds(pool, a));
    EXPECT_EQ(page_pool_alloc_pages(pool, GFP_KERNEL), a) << "refilled from the ring";
    EXPECT_EQ(pool->pages_state_hold_cnt, 1u) << "no page came from the page allocator again";
    EXPECT_EQ(page_ref_count(a), 1);
    page_pool_put_full_page(pool, a, false);
    destroy_now(pool);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(PagePool, refill_moves_at_most_64_pages)
{
    page_pool *pool = make(plain(128));
    std::vector<page *> pages;
    for (int i = 0; i < 100; i++)
        pages.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
    for (page *pg : pages)
        page_pool_put_full_page(pool, pg, false);
    std::vector<page *> taken;
    taken.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
    EXPECT_EQ(taken[0], pages[63]) << "the last one moved";
    EXPECT_EQ(pool->alloc.count, 63u);
    for (int i = 0; i < 63; i++)
        taken.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
    EXPECT_EQ(taken.back(), pages[0]);
    taken.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
    EXPECT_EQ(taken.back(), pages[99]) << "the 36 left in the ring came next";
    EXPECT_EQ(pool->alloc.count, 35u);
    EXPECT_EQ(pool->pages_state_hold_cnt, 100u) << "nothing came from the page allocator";
    for (page *pg : taken)
        page_pool_put_full_page(pool, pg, false);
    destroy_now(pool);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(PagePool, the_129th_direct_put_goes_to_the_ring)
{
    page_pool *pool = make(plain(256));
    std::vector<page *> pages;
    for (int i = 0; i < 129; i++)
        pages.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
    {
        softirq_scope s;
        for (page *pg : pages)
            page_pool_recycle_direct(pool, pg);
    }
    EXPECT_EQ(pool->alloc.count, PP_ALLOC_CACHE_SIZE);
    EXPECT_TRUE(ring_holds(pool, pages[128]));
    EXPECT_FALSE(ring_holds(pool, pages[127]));
    destroy_now(pool);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(PagePool, full_ring_releases_the_page)
{
    page_pool *pool = make(plain(2));
    page *pg[3];
    for (page *&p : pg)
        p = page_pool_alloc_pages(pool, GFP_KERNEL);
    long held = pa_pages_in_use();
    for (page *p : pg)
        page_pool_put_full_page(pool, p, false);
    EXPECT_EQ(atomic_read(&pool->pages_state_release_cnt), 1);
    EXPECT_EQ(pa_pages_in_use(), held - 1) << "the third went back to the page allocator";
    EXPECT_TRUE(ring_holds(pool, pg[0]) && ring_holds(pool, pg[1]));
    destroy_now(pool);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(PagePool, shared_or_reserve_page_leaves_the_pool)
{
    page_pool_params p = plain(16);
    p.flags = PP_FLAG_DMA_MAP;
    p.dev = &dev;
    p.dma_dir = DMA_DIR_FROM_DEVICE;
    page_pool *pool = make(p);
    page *shared = page_pool_alloc_pages(pool, GFP_KERNEL);
    EXPECT_EQ(page_pool_get_dma_addr(shared), (dma_addr_t)(page_to_pfn(shared) << PAGE_SHIFT));
    get_page(shared); // a socket still holds it
    page_pool_put_full_page(pool, shared, false);
    EXPECT_EQ(page_ref_count(shared), 1) << "only the caller's reference went";
    EXPECT_EQ(page_pool_get_dma_addr(shared), 0u) << "unmapped";
    EXPECT_EQ(atomic_read(&pool->pages_state_release_cnt), 1);
    EXPECT_FALSE(ring_holds(pool, shared));

    page *reserve = page_pool_alloc_pages(pool, GFP_KERNEL);
    reserve->index = ~0ul;
    page_pool_put_full_page(pool, reserve, false);
    EXPECT_EQ(atomic_read(&pool->pages_state_release_cnt), 2);
    EXPECT_FALSE(ring_holds(pool, reserve));
    EXPECT_EQ(page_pool_inflight(pool), 0);

    EXPECT_EQ(refcount_read(&dev.kobj.kref), 2u) << "a mapping pool holds the device";
    destroy_now(pool);
    EXPECT_EQ(refcount_read(&dev.kobj.kref), 1u);
    put_page(shared);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(PagePool, update_nid_empties_the_cache)
{
    page_pool *pool = make(plain(16));
    page *pg = page_pool_alloc_pages(pool, GFP_KERNEL);
    {
        softirq_scope s;
        page_pool_recycle_direct(pool, pg);
    }
    page_pool_update_nid(pool, 0);
    EXPECT_EQ(pool->alloc.count, 0u);
    EXPECT_EQ(page_pool_inflight(pool), 0);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
    destroy_now(pool);
}

TEST_F(PagePool, teardown_waits_for_pages_in_flight)
{
    page_pool *pool = make(plain(16));
    page_pool_use_xdp_mem(pool, note_disconnect);
    page *held[3];
    for (page *&p : held)
        p = page_pool_alloc_pages(pool, GFP_KERNEL);
    page *cached = page_pool_alloc_pages(pool, GFP_KERNEL);
    page *ringed = page_pool_alloc_pages(pool, GFP_KERNEL);
    {
        softirq_scope s;
        page_pool_recycle_direct(pool, cached);
    }
    page_pool_put_full_page(pool, ringed, false);

    jiffies_64 = 50000;
    page_pool_destroy(pool);
    EXPECT_FALSE(timer_pending(&pool->release_dw.timer)) << "the registry's reference keeps it whole";
    page_pool_destroy(pool);
    EXPECT_EQ(disconnected, nullptr);
    EXPECT_EQ(pool->alloc.count, 0u);
    EXPECT_EQ(page_pool_inflight(pool), 3);
    EXPECT_EQ(pool->destroy_cnt, 1u);
    EXPECT_EQ(pool->release_dw.timer.expires, 50000ul + 100);

    // Retries once a second; a warning at 60 s and every 60 s after.
    for (int s = 1; s <= 121; s++) {
        seam_log_clear();
        run_release(pool);
        bool warned = log_has("page_pool_release_retry() stalled pool shutdown 3 inflight");
        EXPECT_EQ(warned, s == 60 || s == 120) << s;
        if (s == 60) {
            EXPECT_TRUE(log_has("stalled pool shutdown 3 inflight 60 sec"));
        }
        if (s == 120) {
            EXPECT_TRUE(log_has("stalled pool shutdown 3 inflight 120 sec"));
        }
    }
    for (page *p : held)
        page_pool_put_full_page(pool, p, false);
    EXPECT_EQ(disconnected, nullptr);
    run_release(pool);
    EXPECT_EQ(disconnected, pool) << "freed within a second of the last return";
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(PagePool, ring_page_with_extra_reference_is_reported_at_teardown)
{
    page_pool *pool = make(plain(16));
    page *pg = page_pool_alloc_pages(pool, GFP_KERNEL);
    page_pool_put_full_page(pool, pg, false);
    get_page(pg); // a bug elsewhere: the page is referenced while in the ring
    destroy_now(pool);
    EXPECT_TRUE(log_has("page_pool_empty_ring() page_pool refcnt 2 violation"));
    EXPECT_EQ(page_ref_count(pg), 1);
    put_page(pg);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

} // namespace
