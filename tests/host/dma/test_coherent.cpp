/*
 * Exercises coherent allocation for a device that has its own memory area. Each test starts with a
 * hand-built area of 16 pages attached to the device, and dma_alloc_coherent() takes page runs
 * from it, tracked in a one-word bitmap. While the area is attached, a request it cannot meet
 * fails instead of going to the page allocator. Freeing goes by the block's address, so a block
 * from elsewhere still returns to the page allocator.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "dma/dma_fixture.h"

namespace {

// A device whose coherent area is 16 pages of the fixture's memory at
// 24 MB, seen by the device at 0x80000000.
class DmaCoherentArea : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem.setup(32);
        dma_test_device(&dev, "sram", &mask);
        area = {};
        area.virt_base = va(24u << 20);
        area.device_base = 0x80000000;
        area.pfn_base = (24u << 20) >> PAGE_SHIFT;
        area.size = 16;
        area.bitmap = bits;
        spin_lock_init(&area.lock);
        dev.dma_mem = &area;
        // A non-zero pattern, so the tests can tell pages cleared by an allocation from untouched
        // ones.
        memset(va(24u << 20), 0xee, 16 * PAGE_SIZE);
    }
    pa_memory mem;
    device dev;
    u64 mask = 0xffffffff;
    dma_coherent_area area;
    unsigned long bits[1] = {};
};

TEST_F(DmaCoherentArea, hands_out_aligned_zeroed_runs)
{
    dma_addr_t h1, h2, h3;
    void *a = dma_alloc_coherent(&dev, 3 * PAGE_SIZE, &h1, GFP_KERNEL); // a run of 4
    void *b = dma_alloc_coherent(&dev, 100, &h2, GFP_KERNEL);
    void *c = dma_alloc_coherent(&dev, 2 * PAGE_SIZE, &h3, GFP_KERNEL);
    EXPECT_EQ(a, va(24u << 20));
    EXPECT_EQ(h1, 0x80000000u);
    // The first run holds pages 0 to 3, so this is page 4. The next run of two must start on an
    // even page and skips 5 for 6.
    EXPECT_EQ(h2, 0x80004000u);
    EXPECT_EQ(h3, 0x80006000u); // naturally aligned after the single page
    EXPECT_EQ(static_cast<u8 *>(a)[3 * PAGE_SIZE - 1], 0);
    EXPECT_EQ(static_cast<u8 *>(a)[3 * PAGE_SIZE], 0xee); // the run's fourth page is not cleared
    EXPECT_EQ(static_cast<u8 *>(b)[99], 0);
    EXPECT_NE(c, nullptr);
    dma_free_coherent(&dev, 100, b, h2);
    dma_addr_t h4;
    // Pages 4 and 5 are both free now; the lower one is taken.
    EXPECT_EQ(dma_alloc_coherent(&dev, PAGE_SIZE, &h4, GFP_KERNEL), b);
    EXPECT_EQ(h4, h2);
}

TEST_F(DmaCoherentArea, full_area_gives_null_without_the_page_allocator)
{
    dma_addr_t h;
    ASSERT_NE(dma_alloc_coherent(&dev, 16 * PAGE_SIZE, &h, GFP_KERNEL), nullptr);
    long before = pa_pages_in_use();
    EXPECT_EQ(dma_alloc_coherent(&dev, PAGE_SIZE, &h, GFP_KERNEL), nullptr);
    // Larger than the whole area, and still not passed on.
    EXPECT_EQ(dma_alloc_coherent(&dev, 32 * PAGE_SIZE, &h, GFP_KERNEL), nullptr);
    EXPECT_EQ(pa_pages_in_use(), before);
}

TEST_F(DmaCoherentArea, reserved_memory_area_uses_the_device_offset)
{
    area.use_dev_dma_pfn_offset = 1;
    dev.dma_offset = 0x100000;
    dma_addr_t h;
    ASSERT_NE(dma_alloc_coherent(&dev, PAGE_SIZE, &h, GFP_KERNEL), nullptr);
    ASSERT_NE(dma_alloc_coherent(&dev, PAGE_SIZE, &h, GFP_KERNEL), nullptr);
    // The second page: 0x1800000 + 0x100000 + 0x1000 = 0x1901000. The area's device_base plays no
    // part.
    EXPECT_EQ(h, (24u << 20) + 0x100000u + PAGE_SIZE);
}

TEST_F(DmaCoherentArea, blocks_outside_the_area_go_to_the_page_allocator)
{
    // Detached for the allocation only, so that the free meets a device with an area and a block
    // outside it.
    dev.dma_mem = nullptr;
    dma_addr_t h;
    void *p = dma_alloc_coherent(&dev, PAGE_SIZE, &h, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    dev.dma_mem = &area;
    long before = pa_pages_in_use();
    dma_free_coherent(&dev, PAGE_SIZE, p, h);
    EXPECT_EQ(pa_pages_in_use(), before - 1);
    EXPECT_EQ(dma_coherent_default_init(), -ENOMEM);
}

} // namespace
