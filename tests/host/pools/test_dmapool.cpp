/*
 * Exercises the DMA pool allocator against real pages from a fixture memory map: block layout,
 * reuse, zeroing, failure paths, misuse reports, the sysfs listing and device-managed pools. The
 * tests hang their pools on a registered pool_device and look straight into the pool's page list
 * and page counters as well as at returned pointers. Allocation failures are injected through
 * global seam switches, which a test must turn off again before it goes on. Blocks have to be
 * freed before their pool is destroyed, except in the test that does the opposite on purpose.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include <morvu/dmapool.h>
#include <morvu/device.h>
#include "kernel/ktest_sysfs.h"
#include <morvu/slab.h>
#include <morvu/page_alloc.h>
#include <morvu/rcupdate.h>
#include "seam/seam.h"
#include "seam/seam_pools.h"

namespace {

// Counts idle pages too, since a page stays on the list after its last block is freed. The list is
// circular, so the walk ends on reaching the head again.
unsigned int page_count(dma_pool *pool)
{
    unsigned int n = 0;
    for (list_head *p = pool->page_list.next; p != &pool->page_list; p = p->next)
        n++;
    return n;
}

// The first three fields are the arguments to dma_pool_create and the rest is what must come out:
// the rounded block size, how many blocks one page yields, and the offsets of the leading blocks.
struct layout_case {
    size_t size, align, boundary;
    u32 block_size;
    unsigned int blocks_per_page;
    std::vector<u32> first_offsets;
};

// Pool pages come from the page allocator on a fixture memory map.
// The pools' device: 32-bit masks, as a driver sets them, registered so
// that its "pools" file has a directory to live in.
struct pool_device : device {
    // dma_mask points at this member, so a pool_device must not be copied or moved while in use.
    u64 mask = 0xffffffff;
    explicit pool_device(const char *name) : device{}
    {
        device_initialize(this);
        // The object lives on a stack or inside a fixture, so dropping the last reference must
        // free nothing.
        release = [](device *) {};
        (void)dev_set_name(this, "%s", name);
        dma_mask = &mask;
        coherent_dma_mask = mask;
        EXPECT_EQ(device_add(this), 0);
    }
    ~pool_device() { device_unregister(this); }
    // The path comes back as an allocated string with a leading slash. The slash is skipped for
    // the lookup, and the string is copied before it is freed.
    bool has_pools_file() const
    {
        char *dir = kobject_get_path(&kobj, GFP_KERNEL);
        std::string path = std::string(dir + 1) + "/pools";
        kfree(dir);
        return sysfs_test_lookup(path.c_str()) != nullptr;
    }
};

// pdev is declared after mem and is therefore destroyed before it, so the device is unregistered
// while the memory map still exists.
class DmaPoolLayout : public ::testing::TestWithParam<layout_case> {
protected:
    void SetUp() override { mem.setup(16); }
    pa_memory mem;
    pool_device pdev{"layout"};
};

class DmaPool : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    pa_memory mem;
    pool_device pdev{"pool"};
};

// Blocks come out of a fresh page in ascending order; the one after the
// last block of the page opens a second page.
TEST_P(DmaPoolLayout, blocks_never_cross_the_boundary)
{
    const layout_case &c = GetParam();
    dma_pool *pool = dma_pool_create("layout", &pdev, c.size, c.align, c.boundary);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->size, c.block_size);
    // Taken from the pool rather than from the case, because a case may pass 0 for no boundary,
    // and that could not be used as a divisor below.
    u32 boundary = pool->boundary;

    std::vector<std::pair<void *, dma_addr_t>> blocks;
    dma_addr_t base = 0;
    for (unsigned int i = 0; i < c.blocks_per_page; i++) {
        dma_addr_t dma;
        void *v = dma_pool_alloc(pool, GFP_KERNEL, &dma);
        ASSERT_NE(v, nullptr);
        if (i == 0)
            base = dma;
        u32 off = dma - base;
        if (i < c.first_offsets.size()) {
            EXPECT_EQ(off, c.first_offsets[i]) << "block " << i;
        }
        // First and last byte must fall in the same window. With size 24 and boundary 64, a block
        // at 48 would end at byte 71, giving 0 and 1, so the third block has to start at 64.
        EXPECT_EQ(off / boundary, (off + pool->size - 1) / boundary) << "block at " << off;
        EXPECT_LE(off + pool->size, pool->allocation);
        // Virtual and bus offsets agree.
        EXPECT_EQ(static_cast<char *>(v) - static_cast<char *>(blocks.empty() ? v : blocks[0].first), (long)off);
        blocks.push_back({v, dma});
    }
    EXPECT_EQ(page_count(pool), 1u);
    dma_addr_t dma;
    void *extra = dma_pool_alloc(pool, GFP_KERNEL, &dma);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(page_count(pool), 2u);
    // The bus address of the extra block must lie outside the first buffer on either side; the
    // second page may be below or above it.
    EXPECT_TRUE(dma < base || dma >= base + pool->allocation);

    dma_pool_free(pool, extra, dma);
    for (auto &b : blocks)
        dma_pool_free(pool, b.first, b.second);
    dma_pool_destroy(pool);
}

std::vector<u32> offsets(std::initializer_list<u32> l) { return l; }

// After the first block of a window, a block must end before the boundary, not on it. In a
// 4096-byte page, size 4 therefore gives 1023 blocks rather than 1024, size 2048 gives one, and
// size 32 with boundary 64 gives one per window, 64 in all. Size 24 fits at 0 and 24 in each
// window, so 128. Size 3 is raised to 4, and 100 is rounded up to its alignment, 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmaPoolLayout,
    ::testing::Values(layout_case{3, 0, 0, 4, 1023, offsets({0, 4, 8})},
                      layout_case{100, 32, 0, 128, 31, offsets({0, 128, 256})},
                      layout_case{2048, 0, 0, 2048, 1, offsets({0})},
                      layout_case{32, 0, 64, 32, 64, offsets({0, 64, 128})},
                      layout_case{48, 0, 64, 48, 64, offsets({0, 64, 128})},
                      layout_case{24, 0, 64, 24, 128, offsets({0, 24, 64, 88, 128})},
                      // Boundary above the buffer: the last block still fits the buffer.
                      layout_case{96, 32, 8192, 96, 42, offsets({0, 96, 192})}));

// In order: an alignment that is no power of two, a block larger than its boundary, a boundary
// that is no power of two, and size zero.
TEST_F(DmaPool, rejects_bad_parameters)
{
    EXPECT_EQ(dma_pool_create("p", &pdev, 16, 3, 0), nullptr);
    EXPECT_EQ(dma_pool_create("p", &pdev, 64, 0, 32), nullptr);
    EXPECT_EQ(dma_pool_create("p", &pdev, 64, 0, 96), nullptr);
    EXPECT_EQ(dma_pool_create("p", &pdev, 0, 0, 0), nullptr);
    // 0 makes the very next allocation fail and -1 turns the injection off. The switch is global,
    // so leaving it on would break whatever allocates afterwards.
    seam_fail_allocations_after(0);
    EXPECT_EQ(dma_pool_create("p", &pdev, 64, 0, 0), nullptr);
    seam_fail_allocations_after(-1);
}

// A 2048-byte block is the only one in its page, so freeing it leaves the page wholly idle. The
// pool still keeps the page and hands the same block out again; only destroying the pool returns
// it to the page allocator.
TEST_F(DmaPool, freed_page_stays_and_is_reused)
{
    long pages = pa_pages_in_use();
    dma_pool *pool = dma_pool_create("reuse", &pdev, 2048, 0, 0);
    ASSERT_NE(pool, nullptr);
    dma_addr_t d1, d2;
    void *a = dma_pool_alloc(pool, GFP_KERNEL, &d1);
    ASSERT_NE(a, nullptr);
    dma_pool_free(pool, a, d1);
    EXPECT_EQ(page_count(pool), 1u);
    void *b = dma_pool_alloc(pool, GFP_KERNEL, &d2);
    EXPECT_EQ(b, a);
    EXPECT_EQ(d2, d1);
    EXPECT_EQ(page_count(pool), 1u);
    dma_pool_free(pool, b, d2);
    dma_pool_destroy(pool);
    EXPECT_EQ(pa_pages_in_use(), pages);
}

TEST_F(DmaPool, zeroes_blocks_on_request)
{
    dma_pool *pool = dma_pool_create("zero", &pdev, 64, 0, 0);
    dma_addr_t d;
    auto *p = static_cast<unsigned char *>(dma_pool_alloc(pool, GFP_KERNEL, &d));
    ASSERT_NE(p, nullptr);
    // Fills the block with a nonzero pattern, so that stale contents would show. The check that q
    // equals p matters for the same reason: a different block might be zero by chance.
    memset(p, 0xa5, 64);
    dma_pool_free(pool, p, d);
    auto *q = static_cast<unsigned char *>(dma_pool_zalloc(pool, GFP_KERNEL, &d));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(q[i], 0) << i;
    dma_pool_free(pool, q, d);
    dma_pool_destroy(pool);
}

TEST_F(DmaPool, allocation_failure_returns_null)
{
    dma_pool *pool = dma_pool_create("nomem", &pdev, 64, 0, 0);
    dma_addr_t d;
    seam_fail_pages_after(0);
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &d), nullptr);
    seam_fail_pages_after(-1);
    // Counted after the pool exists, so the comparison covers only the failed allocation. Equal
    // counts together with an empty page list show that nothing half-built was leaked or linked
    // in.
    long live = seam_live_objects();
    seam_fail_allocations_after(0);
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &d), nullptr);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(seam_live_objects(), live);
    EXPECT_EQ(page_count(pool), 0u);
    dma_pool_destroy(pool);
}

// The shifted bus address lies in no page of the pool, so the free must be logged under the device
// and pool names and change nothing. The in-use count and the next free offset are compared to
// prove that, and the correct free afterwards still works.
TEST_F(DmaPool, bad_dma_free_is_reported_and_ignored)
{
    pool_device dev("eth0");
    dma_pool *pool = dma_pool_create("rx", &dev, 64, 0, 0);
    dma_addr_t d;
    void *p = dma_pool_alloc(pool, GFP_KERNEL, &d);
    ASSERT_NE(p, nullptr);
    u32 offset_before = container_of(pool->page_list.next, dma_pool_page, page_list)->offset;
    seam_log_clear();
    dma_pool_free(pool, p, d + 0x10000);
    std::string log = seam_log();
    EXPECT_NE(log.find("eth0: dma_pool_free rx, "), std::string::npos) << log;
    EXPECT_NE(log.find("(bad dma)"), std::string::npos) << log;
    dma_pool_page *page = container_of(pool->page_list.next, dma_pool_page, page_list);
    EXPECT_EQ(page->in_use, 1u);
    EXPECT_EQ(page->offset, offset_before);
    dma_pool_free(pool, p, d);
    dma_pool_destroy(pool);
}

TEST_F(DmaPool, destroying_a_busy_pool_reports_and_keeps_the_buffer)
{
    long pages = pa_pages_in_use();
    dma_pool *pool = dma_pool_create("busy", &pdev, 64, 0, 0);
    dma_addr_t d;
    void *p = dma_pool_alloc(pool, GFP_KERNEL, &d);
    ASSERT_NE(p, nullptr);
    seam_log_clear();
    dma_pool_destroy(pool);
    std::string log = seam_log();
    EXPECT_NE(log.find("dma_pool_destroy busy, "), std::string::npos) << log;
    EXPECT_NE(log.find(" busy\n"), std::string::npos) << log;
    // One page above the starting count: the pool is gone, but the page with the unfreed block was
    // left allocated on purpose.
    EXPECT_EQ(pa_pages_in_use(), pages + 1);
    // The device may still own it; the test does.
    free_pages(reinterpret_cast<unsigned long>(p) & PAGE_MASK, 0);
}

// Rebuilds one line of the listing with the name padded to 16 columns. A longer name is not cut
// here, so it pushes the other columns to the right.
std::string pool_line(const char *name, unsigned in_use, size_t total, size_t size, unsigned pages)
{
    char buf[128];
    __builtin_snprintf(buf, sizeof(buf), "%-16s %4u %4zu %4zu %2u\n", name, in_use, total, size, pages);
    return buf;
}

// The file appears with the device's first pool and goes with its last, so it must survive the
// destruction of big while small remains.
TEST_F(DmaPool, pools_attribute_lists_each_pool)
{
    pool_device dev("usb1");
    dma_pool *small = dma_pool_create("small", &dev, 32, 0, 0);
    EXPECT_TRUE(dev.has_pools_file());
    dma_pool *big = dma_pool_create("a-rather-long-pool-name-that-is-cut", &dev, 2048, 0, 0);
    EXPECT_TRUE(dev.has_pools_file());
    // The name is cut to 31 characters, which with the terminator makes 32 bytes.
    EXPECT_STREQ(big->name, "a-rather-long-pool-name-that-is");

    dma_addr_t d[3];
    void *s0 = dma_pool_alloc(small, GFP_KERNEL, &d[0]);
    void *s1 = dma_pool_alloc(small, GFP_KERNEL, &d[1]);
    void *b0 = dma_pool_alloc(big, GFP_KERNEL, &d[2]);

    char page[PAGE_SIZE];
    ssize_t n = dma_pools_show(&dev, nullptr, page);
    // The newest pool comes first. The total column is page size over block size times the pages
    // held: 4096 / 2048 = 2 and 4096 / 32 = 128.
    std::string want = "poolinfo - 0.1\n" + pool_line(big->name, 1, 2, 2048, 1) + pool_line("small", 2, 128, 32, 1);
    EXPECT_EQ(std::string(page), want);
    EXPECT_EQ(n, (ssize_t)want.size());

    dma_pool_free(small, s0, d[0]);
    dma_pool_free(small, s1, d[1]);
    dma_pool_free(big, b0, d[2]);
    dma_pool_destroy(big);
    EXPECT_TRUE(dev.has_pools_file());
    dma_pool_destroy(small);
    EXPECT_FALSE(dev.has_pools_file());
}

TEST_F(DmaPool, pools_attribute_stops_at_one_page)
{
    pool_device dev("many");
    std::vector<dma_pool *> pools;
    // A line for a short name takes 35 characters, so 150 of them after the 15-character heading
    // need 5265, more than a page holds.
    for (int i = 0; i < 150; i++)
        pools.push_back(dma_pool_create("p", &dev, 64, 0, 0));
    // The 16 extra bytes act as a guard: the output must end with its terminator in the last byte
    // of the page and leave the x after it untouched.
    std::vector<char> page(PAGE_SIZE + 16, 'x');
    ssize_t n = dma_pools_show(&dev, nullptr, page.data());
    EXPECT_EQ(n, (ssize_t)PAGE_SIZE - 1);
    EXPECT_EQ(page[PAGE_SIZE - 1], 0);
    EXPECT_EQ(page[PAGE_SIZE], 'x');
    for (dma_pool *p : pools)
        dma_pool_destroy(p);
    EXPECT_FALSE(dev.has_pools_file());
}

TEST_F(DmaPool, managed_pool_goes_with_the_device)
{
    pool_device dev("mmc0");
    // Tree nodes of the sysfs ID map go after a grace period: let every
    // queued one go before each count.
    rcu_barrier();
    // Taken while the device exists but has no pools, so the final count must come back to exactly
    // this value.
    long live = seam_live_objects();
    dma_pool *a = dmam_pool_create("a", &dev, 64, 0, 0);
    dma_pool *b = dmam_pool_create("b", &dev, 64, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The failed creation must not leave a managed record behind; the final object count would
    // show one.
    EXPECT_EQ(dmam_pool_create("bad", &dev, 64, 3, 0), nullptr);
    dmam_pool_destroy(a);
    // With a destroyed early and nothing added by the failed call, b is at the head of the
    // device's list. It is left for the release of the device's managed resources, which must also
    // remove the sysfs file.
    EXPECT_EQ(dev.dma_pools.next, &b->pools);
    devres_release_every(&dev);
    EXPECT_TRUE(list_empty(&dev.dma_pools));
    EXPECT_FALSE(dev.has_pools_file());
    rcu_barrier();
    EXPECT_EQ(seam_live_objects(), live);
}

} // namespace
