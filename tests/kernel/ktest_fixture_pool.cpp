// Memory for the suites' big fixtures (test disks of megabytes): a reserved
// range the harness turns on when it lies outside the kernel's memory, as
// the test flashes do, so that a suite run in a small memory does not take
// its fixtures from it. Without the range, or when it is full, a fixture
// comes from vmalloc without retrying and without a warning: a fixture
// that does not fit fails its case, it never wakes the out-of-memory killer.
#include "ktest_fixture.h"
#include <morvu/bitmap.h>
#include <morvu/gfp.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <morvu/memremap.h>
#include <morvu/of.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/printk.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

namespace {

constexpr unsigned long GRANULE = 64ul << 10;
constexpr unsigned GRANULES_MAX = 256; // 16 MiB of range at most

constinit u8 *pool_base;
constinit unsigned long pool_granules;
constinit unsigned long pool_used[GRANULES_MAX / BITS_PER_LONG];
// Each allocation's length in granules, at its first granule.
constinit u16 pool_len[GRANULES_MAX];
DEFINE_SPINLOCK(pool_lock);

int __init fixture_pool_init()
{
    of_node *np = of_find_compatible_node(nullptr, nullptr, "morvu,test-fixture-pool");
    if (!np || !of_device_is_available(np))
        return 0;
    of_node *mem = of_parse_phandle(np, "memory-region", 0);
    reserved_mem_region *rmem = mem && of_device_is_available(mem) ? of_reserved_mem_lookup(mem) : nullptr;
    if (!rmem || rmem->size < GRANULE) {
        pr_err("ktd: fixture pool without its range\n");
        return 0;
    }
    void *base = memremap(rmem->base, rmem->size, memremap_wb);
    if (!base) {
        pr_err("ktd: fixture pool range not mapped\n");
        return 0;
    }
    pool_base = static_cast<u8 *>(base);
    pool_granules = min<unsigned long>(rmem->size / GRANULE, GRANULES_MAX);
    pr_info("ktd: fixture pool %lu KiB at %pa\n", pool_granules * (GRANULE >> 10), &rmem->base);
    return 0;
}

void *pool_take(unsigned long bytes)
{
    const unsigned long n = (bytes + GRANULE - 1) / GRANULE;
    if (!pool_base || !n || n > pool_granules)
        return nullptr;
    spin_lock_irqsave_guard g(&pool_lock);
    const unsigned long at = bitmap_find_next_zero_area(pool_used, pool_granules, 0, (unsigned)n, 0);
    if (at >= pool_granules)
        return nullptr;
    bitmap_set(pool_used, (unsigned)at, (unsigned)n);
    pool_len[at] = (u16)n;
    return pool_base + at * GRANULE;
}

} // namespace

namespace ktd {

void *fixture_alloc(unsigned long bytes)
{
    void *p = pool_take(bytes);
    if (p) {
        memset(p, 0, bytes);
        return p;
    }
    return __vmalloc(bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NORETRY | __GFP_NOWARN);
}

unsigned long fixture_pool_bytes() { return pool_base ? pool_granules * GRANULE : 0; }

bool fixture_in_pool(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    return pool_base && b >= pool_base && b < pool_base + pool_granules * GRANULE;
}

void fixture_free(void *p)
{
    if (!p)
        return;
    if (!fixture_in_pool(p)) {
        vfree(p);
        return;
    }
    const unsigned long at = (unsigned long)(static_cast<u8 *>(p) - pool_base) / GRANULE;
    spin_lock_irqsave_guard g(&pool_lock);
    bitmap_clear(pool_used, (unsigned)at, pool_len[at]);
    pool_len[at] = 0;
}

} // namespace ktd

device_startup_call(fixture_pool_init);
