/*
 * Tests the memory pool that keeps a minimum reserve of elements for when its allocator fails.
 * Most tests use either the real kmalloc callbacks with injected failures or `fake_alloc`, whose
 * failures, recorded flags and outstanding elements can be read directly. A request tries the
 * allocator first, then the reserve, and sleeps only if its flags permit. Sleep hooks stand in for
 * other threads by changing the state while a request is asleep. Tests return their elements
 * before the pool goes away and then check that nothing is still outstanding.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include "support/pa_fixture.h"
#include <morvu/mempool.h>
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include "seam/seam.h"
#include "seam/seam_pools.h"

namespace {

// An allocator that fails on demand and records the flags it was given.
struct fake_alloc {
    // A positive value counts down one failure per call, and zero lets calls succeed while a
    // storage slot is free.
    int fail_next = 0; // <0: always fail
    int calls = 0;
    // Holds the flags of the first eight calls; later calls are still counted but not recorded.
    // Setting `calls` to 0 starts the recording again at index 0.
    gfp_t flags[8] = {};
    int elements_out = 0;
    char storage[16][8];
    bool used[16] = {};
};

void *fake_alloc_fn(gfp_t gfp, void *data)
{
    auto *f = static_cast<fake_alloc *>(data);
    if (f->calls < 8)
        f->flags[f->calls] = gfp;
    f->calls++;
    if (f->fail_next < 0)
        return nullptr;
    if (f->fail_next > 0) {
        f->fail_next--;
        return nullptr;
    }
    for (int i = 0; i < 16; i++) {
        if (!f->used[i]) {
            f->used[i] = true;
            f->elements_out++;
            return f->storage[i];
        }
    }
    return nullptr;
}

void fake_free_fn(void *element, void *data)
{
    auto *f = static_cast<fake_alloc *>(data);
    // Casting to a pointer to a whole row makes the subtraction count slots, not bytes. The
    // element must come from `storage` for this to be valid.
    int i = (int)((static_cast<char(*)[8]>(element)) - f->storage);
    // Catches an element freed twice, before `elements_out` could go wrong.
    ASSERT_TRUE(f->used[i]);
    f->used[i] = false;
    f->elements_out--;
}

class Mempool : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    // The injected failures and the hook are global and would leak into the next test. Resetting
    // them here also covers a test that stops early at a failed ASSERT.
    void TearDown() override
    {
        seam_fail_allocations_after(-1);
        seam_fail_pages_after(-1);
        seam_set_sleep_hook(nullptr, nullptr);
    }
    pa_memory mem;
};

TEST_F(Mempool, keeps_reserve_when_allocator_fails)
{
    long live = seam_live_objects();
    // The last argument is handed to the callbacks as their data; for the kmalloc pair it is the
    // element size, 64 bytes, carried in a pointer.
    mempool *pool = mempool_create(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(64));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->curr_nr, 2);
    void *r0 = pool->elements[0], *r1 = pool->elements[1];

    seam_fail_allocations_after(0);
    void *a = mempool_alloc(pool, GFP_ATOMIC);
    void *b = mempool_alloc(pool, GFP_ATOMIC);
    EXPECT_EQ(a, r1); // the reserve is a stack
    EXPECT_EQ(b, r0);
    EXPECT_EQ(pool->curr_nr, 0);
    // An atomic request may not sleep, so an empty reserve gives null at once.
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);

    // A free below the minimum refills the reserve instead of the allocator.
    mempool_free(a, pool);
    EXPECT_EQ(pool->curr_nr, 1);
    EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), a);
    mempool_free(a, pool);
    mempool_free(b, pool);
    seam_fail_allocations_after(-1);

    // Full reserve: the element goes back to the allocator.
    void *c = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool->curr_nr, 2);
    // Counted while `c` is still held, so one object fewer afterwards proves that it went to the
    // allocator and not into the full reserve.
    long before = seam_live_objects();
    mempool_free(c, pool);
    EXPECT_EQ(seam_live_objects(), before - 1);
    EXPECT_EQ(pool->curr_nr, 2);

    mempool_destroy(pool);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(Mempool, first_round_neither_reclaims_nor_starts_io)
{
    fake_alloc f;
    mempool pool = {};
    ASSERT_EQ(mempool_init(&pool, 1, fake_alloc_fn, fake_free_fn, &f), 0);
    // Filling the reserve during init already called the allocator once. Without this reset
    // `flags[0]` would show that call and not the request under test.
    f.calls = 0;

    void *e = mempool_alloc(&pool, GFP_KERNEL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.flags[0] & (__GFP_DIRECT_RECLAIM | __GFP_IO), 0u);
    EXPECT_EQ(f.flags[0] & (__GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN),
              __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);

    // Reserve taken, allocator failing: a second round with the full flags.
    f.fail_next = 1;
    void *r = mempool_alloc(&pool, GFP_KERNEL); // takes the reserve
    // Taking an element lowers `curr_nr` but leaves the pointer in the array, so the slot can
    // still be compared.
    ASSERT_EQ(r, pool.elements[0]);
    EXPECT_EQ(pool.curr_nr, 0);
    f.fail_next = 2;
    f.calls = 0;
    void *g = mempool_alloc(&pool, GFP_KERNEL);
    ASSERT_NE(g, nullptr);
    // The first call has the reduced flags and fails, the second has the full flags and fails,
    // then the request sleeps once and the third call succeeds.
    EXPECT_EQ(f.calls, 3);
    EXPECT_EQ(f.flags[1] & (__GFP_DIRECT_RECLAIM | __GFP_IO), __GFP_DIRECT_RECLAIM | __GFP_IO);
    EXPECT_EQ(seam_sleeps(), 1); // after the full-flag round failed once

    mempool_free(e, &pool);
    mempool_free(r, &pool);
    mempool_free(g, &pool);
    mempool_exit(&pool);
    EXPECT_EQ(f.elements_out, 0);
}

struct wake_ctx {
    mempool *pool;
    void *element;
    bool queued_while_asleep;
};

// Plays the thread that frees an element while the request sleeps. The queue is looked at before
// the free, because a waiter that was not queued yet would miss the wakeup.
void free_on_sleep(void *arg)
{
    auto *w = static_cast<wake_ctx *>(arg);
    w->queued_while_asleep = !list_empty(&w->pool->wait.entries);
    mempool_free(w->element, w->pool);
}

TEST_F(Mempool, sleeping_request_waits_for_a_freed_element)
{
    fake_alloc f;
    mempool pool = {};
    ASSERT_EQ(mempool_init(&pool, 1, fake_alloc_fn, fake_free_fn, &f), 0);
    f.fail_next = -1;
    wake_ctx w = {&pool, nullptr, false};
    // Take the reserve element so the pool is empty, then sleep.
    w.element = mempool_alloc(&pool, GFP_ATOMIC);
    ASSERT_NE(w.element, nullptr);
    EXPECT_EQ(mempool_alloc(&pool, GFP_ATOMIC), nullptr);
    seam_set_sleep_hook(free_on_sleep, &w);
    void *got = mempool_alloc(&pool, GFP_KERNEL);
    // The allocator still fails, so the result can only be the element that the hook put back into
    // the reserve.
    EXPECT_EQ(got, w.element);
    EXPECT_EQ(seam_sleeps(), 1);
    EXPECT_TRUE(w.queued_while_asleep);
    EXPECT_TRUE(list_empty(&pool.wait.entries));

    f.fail_next = 0;
    mempool_free(got, &pool);
    mempool_exit(&pool);
    EXPECT_EQ(f.elements_out, 0);
}

// Lets the allocator recover during the second sleep; the count already includes the sleep in
// progress.
void allow_after_two(void *arg)
{
    auto *f = static_cast<fake_alloc *>(arg);
    if (seam_sleeps() == 2)
        f->fail_next = 0;
}

TEST_F(Mempool, sleeping_request_retries_the_allocator_after_the_timeout)
{
    fake_alloc f;
    mempool pool = {};
    ASSERT_EQ(mempool_init(&pool, 1, fake_alloc_fn, fake_free_fn, &f), 0);
    f.fail_next = -1;
    void *reserve = mempool_alloc(&pool, GFP_ATOMIC);
    ASSERT_NE(reserve, nullptr);
    ASSERT_EQ(mempool_alloc(&pool, GFP_ATOMIC), nullptr);
    seam_set_sleep_hook(allow_after_two, &f);
    // Nothing is freed while this request sleeps, so it can only finish by trying the allocator
    // again after each sleep. The first retry fails and the one after the second sleep succeeds.
    void *e = mempool_alloc(&pool, GFP_KERNEL);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(seam_sleeps(), 2);
    mempool_free(e, &pool);
    mempool_free(reserve, &pool);
    mempool_exit(&pool);
    EXPECT_EQ(f.elements_out, 0);
}

TEST_F(Mempool, resize_shrinks_and_grows_the_reserve)
{
    fake_alloc f;
    mempool pool = {};
    ASSERT_EQ(mempool_init(&pool, 4, fake_alloc_fn, fake_free_fn, &f), 0);
    EXPECT_EQ(f.elements_out, 4);
    // Shrinking hands the two surplus elements back to the allocator at once, and growing
    // allocates the two missing ones.
    EXPECT_EQ(mempool_resize(&pool, 2), 0);
    EXPECT_EQ(pool.min_nr, 2);
    EXPECT_EQ(pool.curr_nr, 2);
    EXPECT_EQ(f.elements_out, 2);

    EXPECT_EQ(mempool_resize(&pool, 4), 0);
    EXPECT_EQ(pool.min_nr, 4);
    EXPECT_EQ(pool.curr_nr, 4);
    EXPECT_EQ(f.elements_out, 4);

    // Growing while the allocator fails: success, reserve stays short.
    f.fail_next = -1;
    // The new minimum takes effect although no element could be added. The reserve stays at 4 of
    // 6, and later frees can fill the gap.
    EXPECT_EQ(mempool_resize(&pool, 6), 0);
    EXPECT_EQ(pool.min_nr, 6);
    EXPECT_EQ(pool.curr_nr, 4);

    // No memory for the larger array: -ENOMEM and nothing changes.
    seam_fail_allocations_after(0);
    // The pointer array comes from the general allocator, not from `fake_alloc`, so this failure
    // has to be injected through the seam.
    EXPECT_EQ(mempool_resize(&pool, 8), -ENOMEM);
    EXPECT_EQ(pool.min_nr, 6);
    seam_fail_allocations_after(-1);

    mempool_exit(&pool);
    EXPECT_EQ(f.elements_out, 0);
    EXPECT_EQ(pool.elements, nullptr);
}

TEST_F(Mempool, creation_failure_releases_everything)
{
    long live = seam_live_objects();
    // Record, array and one element succeed; the second element fails.
    seam_fail_allocations_after(3);
    EXPECT_EQ(mempool_create(3, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(32)), nullptr);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(seam_live_objects(), live);

    mempool pool = {};
    // Refused because of the size of the pointer array: 2^30 pointers take 8 GiB on a 64-bit host.
    EXPECT_EQ(mempool_init(&pool, 1 << 30, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(32)),
              -ENOMEM);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(Mempool, null_free_and_destroy_do_nothing)
{
    fake_alloc f;
    mempool pool = {};
    ASSERT_EQ(mempool_init(&pool, 1, fake_alloc_fn, fake_free_fn, &f), 0);
    mempool_free(nullptr, &pool);
    EXPECT_EQ(pool.curr_nr, 1);
    EXPECT_EQ(f.elements_out, 1);
    mempool_destroy(nullptr);
    mempool_exit(&pool);
}

TEST_F(Mempool, page_pool_falls_back_to_reserved_blocks)
{
    long pages = pa_pages_in_use();
    // For the page callbacks the data is the block order, so 1 means two pages per element.
    mempool *pool = mempool_create(1, mempool_alloc_pages, mempool_free_pages, reinterpret_cast<void *>(1));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pa_pages_in_use(), pages + 2); // one reserved block of order 1
    seam_fail_pages_after(0);
    // Without direct reclaim the request cannot sleep, so with the page allocator failing it gets
    // either the reserve or null.
    void *p = mempool_alloc(pool, GFP_NOIO & ~__GFP_DIRECT_RECLAIM);
    ASSERT_NE(p, nullptr);
    // Elements are page records, not addresses. A block of order 1 starts at an even frame number.
    EXPECT_EQ(page_to_pfn(static_cast<page *>(p)) % 2, 0u);
    seam_fail_pages_after(-1);
    mempool_free(p, pool);
    mempool_destroy(pool);
    EXPECT_EQ(pa_pages_in_use(), pages);
}

TEST_F(Mempool, slab_pool_uses_the_cache)
{
    kmem_cache *cache = kmem_cache_create("pool-test", 48, 0, 0, nullptr);
    mempool *pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, cache);
    ASSERT_NE(pool, nullptr);
    void *e = mempool_alloc(pool, GFP_KERNEL);
    EXPECT_NE(e, nullptr);
    mempool_free(e, pool);
    // The pool goes first, because its reserve holds objects of the cache that have to be returned
    // before the cache is destroyed.
    mempool_destroy(pool);
    kmem_cache_destroy(cache);
}

} // namespace
