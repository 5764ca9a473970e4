/*
 * Drives the DMA mapping, mask and coherent allocation calls on the host and checks what they
 * return, what they copy and what they log. The mapping tests vary the buffer's address, the
 * device's mask and its offset, which decide whether a mapping is direct, goes through the bounce
 * buffer or is refused. They then compare bytes on both sides and expect io_tlb_used to fall back
 * to zero. The coherent tests run on a second fixture, where the count of pages in use shows what
 * was taken and given back. Both fixtures point the device at their own mask member, so assigning
 * that member changes the device's reach at once.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "dma/dma_fixture.h"
#include "support/in_child.h"
#include <morvu/scatterlist.h>
#include <morvu/slab.h>

namespace {

// 32 MB of memory with a 1 MB bounce buffer at 1 MB; a device whose
// streaming mask is 24 bits reaches the first 16 MB only.
class DmaMapping : public ::testing::Test {
protected:
    // The 512 slots of 2 KB make up the 1 MB bounce buffer. The log is cleared last, so a test
    // that counts or compares messages sees only those it caused itself.
    void SetUp() override
    {
        mem.boot(32, 512);
        device_standin_init(&dev, "edu");
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = 0xffffffff;
        seam_log_clear();
    }
    // The shift drops the offset within the page, so a test passes any such offset to the mapping
    // call separately.
    page *page_at(phys_addr_t pa) { return pfn_to_page(pa >> PAGE_SHIFT); }
    dma_memory mem;
    device dev;
    u64 mask = 0xffffff;
};

// One reachability question: addr is a bus address, while offset is what the device adds to a
// physical address to get one.
struct reach_case {
    u32 offset;
    u64 mask, limit;
    dma_addr_t addr;
    size_t size;
    bool reachable;
};

class DmaReach : public ::testing::TestWithParam<reach_case> {};

// The end must lie within the smaller non-zero of mask and limit, and
// neither end below the lowest memory page's bus address.
TEST_P(DmaReach, decides_by_mask_limit_and_lowest_page)
{
    const reach_case &c = GetParam();
    device dev;
    device_standin_init(&dev, "d");
    u64 mask = c.mask;
    dev.dma_mask = &mask;
    dev.bus_dma_limit = c.limit;
    dev.dma_offset = c.offset;
    EXPECT_EQ(dma_addr_reachable(&dev, c.addr, c.size), c.reachable);
}

// The end is addr + size - 1. With mask 0x3fffffff, 0x3ffff000 + 0x1000 ends at 0x3fffffff and
// passes, while starting one byte later ends at 0x40000000 and fails. When mask and limit are both
// zero nothing is reachable. An offset of 0x10000000 puts the lowest page at that bus address, so
// 0x0fffffff is refused. In the last case size 0 makes the end 0xfff, below the lowest page at
// 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmaReach,
    ::testing::Values(reach_case{0, 0xffffffff, 0, 0x1000, 0x1000, true},
                      reach_case{0, 0xffffffff, 0, DMA_ADDR_ERROR, 1, false},
                      reach_case{0, 0x3fffffff, 0, 0x3ffff000, 0x1000, true},
                      reach_case{0, 0x3fffffff, 0, 0x3ffff001, 0x1000, false},
                      reach_case{0, 0xffffffff, 0xfffffff, 0x0ffff000, 0x1001, false},
                      reach_case{0, 0xfffffff, 0xffffffff, 0x0ffff000, 0x1000, true},
                      reach_case{0, 0, 0xfffffff, 0x0ffff000, 0x1000, true},
                      reach_case{0, 0, 0, 0x1000, 0x10, false},
                      reach_case{0x10000000, 0xffffffff, 0, 0x0fffffff, 1, false},
                      reach_case{0x10000000, 0xffffffff, 0, 0x10000000, 1, true},
                      reach_case{0x1000, 0xffffffff, 0, 0x1000, 0, false}));

// The widened mask makes the buffer at 20 MB directly reachable: 0x1400000 + 0x10 within the page
// + 0x100 device offset gives 0x1400110. No slot is taken, so there is nothing to sync.
TEST_F(DmaMapping, reachable_buffer_maps_to_physical_plus_offset)
{
    dev.dma_offset = 0x100;
    mask = 0xffffffff;
    dma_addr_t bus = dma_map_page_attrs(&dev, page_at(0x1400000), 0x10, 64, DMA_DIR_TO_DEVICE, 0);
    EXPECT_EQ(bus, 0x1400110u);
    EXPECT_FALSE(dma_need_sync(&dev, bus));
    dma_unmap_page_attrs(&dev, bus, 64, DMA_DIR_TO_DEVICE, 0);
    EXPECT_EQ(io_tlb_used, 0ul);
}

// The buffer at 20 MB lies past the 16 MB reach, so the returned address is inside the bounce
// buffer. The device has no offset here, which is why the bus address can be passed to va and
// is_swiotlb_buffer as a physical one.
TEST_F(DmaMapping, buffer_beyond_mask_bounces_and_comes_back)
{
    const phys_addr_t buf = 20u << 20;
    memset(va(buf), 0x42, 1500);
    dma_addr_t bus = dma_map_page_attrs(&dev, page_at(buf), 0, 1500, DMA_DIR_BIDIRECTIONAL, 0);
    ASSERT_NE(bus, DMA_ADDR_ERROR);
    EXPECT_TRUE(is_swiotlb_buffer(bus));
    EXPECT_LE(bus + 1500 - 1, mask);
    EXPECT_TRUE(dma_need_sync(&dev, bus));
    EXPECT_EQ(va(bus)[1499], 0x42);
    memset(va(bus), 0x24, 1500); // the device writes
    // The direction given to the sync decides whether bytes move: FROM_DEVICE brings the bounce
    // copy back for the CPU, and TO_DEVICE below pushes the CPU's write out again.
    dma_sync_single_for_cpu(&dev, bus, 1500, DMA_DIR_FROM_DEVICE);
    EXPECT_EQ(va(buf)[0], 0x24);
    va(buf)[1] = 0x99; // the CPU writes, then hands it back
    dma_sync_single_for_device(&dev, bus, 1500, DMA_DIR_TO_DEVICE);
    EXPECT_EQ(va(bus)[1], 0x99);
    va(bus)[2] = 0x77;
    // Unmapping copies back once more before the slots are released, so a device write made after
    // the last sync still arrives.
    dma_unmap_page_attrs(&dev, bus, 1500, DMA_DIR_FROM_DEVICE, 0);
    EXPECT_EQ(va(buf)[2], 0x77);
    EXPECT_EQ(io_tlb_used, 0ul);
    EXPECT_EQ(seam_log(), std::string());
}

// The lambda returns null when every check holds, otherwise a text naming the first that failed.
// Both attempts must fail, yet the message and the warning appear once between them.
TEST_F(DmaMapping, noforce_fails_beyond_mask_and_warns_once)
{
    in_child([&]() -> const char * {
        swiotlb_mode = SWIOTLB_NO_FORCE;
        page *p = page_at(20u << 20);
        if (dma_map_page_attrs(&dev, p, 0, 4096, DMA_DIR_TO_DEVICE, 0) != DMA_ADDR_ERROR)
            return "mapped";
        if (dma_map_page_attrs(&dev, p, 0, 4096, DMA_DIR_TO_DEVICE, 0) != DMA_ADDR_ERROR)
            return "mapped twice";
        // 0x01400000 is the 20 MB page. The bus limit prints as 0 because the device sets none,
        // leaving the mask as the only bound.
        if (log_count(" edu: DMA addr 0x01400000+4096 overflow (mask ffffff, bus limit 0).") != 1)
            return seam_log();
        if (log_count("WARNING:") != 1)
            return "one warning with a trace";
        return io_tlb_used ? "bounced" : nullptr;
    });
}

// The 32-bit mask covers the buffer at 16 MB, so only the forced mode can explain the bounce. The
// mapping size is then capped at one segment, 128 slots of 2048 bytes = 262144, even for a device
// that reaches everything.
TEST_F(DmaMapping, force_bounces_even_reachable_buffers)
{
    swiotlb_mode = SWIOTLB_FORCE;
    mask = 0xffffffff;
    dma_addr_t bus = dma_map_page_attrs(&dev, page_at(0x1000000), 0, 100, DMA_DIR_TO_DEVICE, 0);
    EXPECT_TRUE(is_swiotlb_buffer(bus));
    EXPECT_EQ(dma_max_mapping_size(&dev), 262144u);
    dma_unmap_page_attrs(&dev, bus, 100, DMA_DIR_TO_DEVICE, 0);
    EXPECT_EQ(io_tlb_used, 0ul);
}

// Once the buffer is released the failure is reported as a full buffer with zero slots in total.
// The size limit becomes 0xffffffff although the mask is still 24 bits, since there is no segment
// left to limit it.
TEST_F(DmaMapping, without_buffer_bouncing_fails_as_full)
{
    EXPECT_EQ(swiotlb_boot_check(), 0); // no bridge asked: released
    dma_addr_t bus = dma_map_page_attrs(&dev, page_at(20u << 20), 0, 4096, DMA_DIR_TO_DEVICE, 0);
    EXPECT_EQ(bus, DMA_ADDR_ERROR);
    EXPECT_TRUE(log_has("edu: swiotlb buffer is full (sz: 4096 bytes), total 0 (slots), used 0 (slots)"))
        << seam_log();
    EXPECT_EQ(dma_max_mapping_size(&dev), 0xffffffffu);
}

// The offset of 16 MB lifts the bounce buffer at 1 MB to bus addresses above 0xffffff. The slots
// are taken before that is known, so the failing call has to give them back, which io_tlb_used
// confirms.
TEST_F(DmaMapping, bounce_address_the_device_cannot_reach_is_released)
{
    in_child([&]() -> const char * {
        dev.dma_offset = 0x1000000; // the buffer's bus addresses pass 24 bits
        if (dma_map_page_attrs(&dev, page_at(0x1000000), 0, 64, DMA_DIR_TO_DEVICE, 0) != DMA_ADDR_ERROR)
            return "mapped";
        if (io_tlb_used)
            return "slots kept";
        return log_has("edu: swiotlb addr ") && log_has("+64 overflow (mask ffffff, bus limit 0).") ? nullptr
                                                                                                  : seam_log();
    });
}

// Each of the three entry points warns for itself, hence a count of three. Failure reads
// differently by call: the single mappings return DMA_ADDR_ERROR, the list returns 0 entries. The
// resource address is far above the 32 MB of memory, so it is not refused for being RAM.
TEST_F(DmaMapping, missing_mask_warns_and_fails)
{
    in_child([&]() -> const char * {
        dev.dma_mask = nullptr;
        sg_entry sg;
        sg_init_table(&sg, 1);
        sg_set_page(&sg, page_at(0x100000), 64, 0);
        if (dma_map_page_attrs(&dev, page_at(0x100000), 0, 64, DMA_DIR_TO_DEVICE, 0) != DMA_ADDR_ERROR)
            return "page mapped";
        if (dma_map_sg_attrs(&dev, &sg, 1, DMA_DIR_TO_DEVICE, 0) != 0)
            return "list mapped";
        if (dma_map_resource(&dev, 0x80000000, 64, DMA_DIR_TO_DEVICE, 0) != DMA_ADDR_ERROR)
            return "resource mapped";
        return log_count("WARNING:") == 3 ? nullptr : seam_log();
    });
}

// A direction that names no transfer, or a number outside the set, ends the process instead of
// returning an error; mapping and syncing both check it.
TEST_F(DmaMapping, bad_direction_is_fatal)
{
    EXPECT_DEATH(dma_map_page_attrs(&dev, page_at(0x100000), 0, 64, DMA_DIR_NONE, 0), "");
    EXPECT_DEATH(dma_sync_single_for_cpu(&dev, 0x100000, 64, 7), "");
}

// Entries 0 and 2 lie below 16 MB and map directly, while entry 1 at 20 MB has to bounce, so one
// list covers both paths. The return value 3 and the per-entry addresses show that entries are not
// merged.
TEST_F(DmaMapping, list_maps_each_entry_and_undoes_on_failure)
{
    sg_entry sg[3];
    sg_init_table(sg, 3);
    sg_set_page(&sg[0], page_at(0x300000), 512, 0x10);
    sg_set_page(&sg[1], page_at(0x1400000), 3000, 0);
    sg_set_page(&sg[2], page_at(0x400000), 100, 0);
    memset(va(0x1400000), 0x61, 3000);
    ASSERT_EQ(dma_map_sg_attrs(&dev, sg, 3, DMA_DIR_BIDIRECTIONAL, 0), 3);
    EXPECT_EQ(sg[0].dma_address, 0x300010u);
    EXPECT_EQ(sg[0].dma_length, 512u);
    EXPECT_TRUE(is_swiotlb_buffer(sg[1].dma_address));
    EXPECT_EQ(va(sg[1].dma_address)[2999], 0x61);
    EXPECT_EQ(sg[2].dma_address, 0x400000u);
    va(sg[1].dma_address)[0] = 0x16;
    dma_sync_sg_for_cpu(&dev, sg, 3, DMA_DIR_FROM_DEVICE);
    EXPECT_EQ(va(0x1400000)[0], 0x16);
    dma_unmap_sg_attrs(&dev, sg, 3, DMA_DIR_BIDIRECTIONAL, 0);
    EXPECT_EQ(io_tlb_used, 0ul);

    // The third entry cannot bounce (larger than a segment): the second's
    // slots go back and nothing is mapped.
    sg_set_page(&sg[2], page_at(0x1500000), 300000, 0);
    // 300000 bytes exceed the 262144 of a segment. Entry 1 has taken its two slots for 3000 bytes
    // by then, so a zero io_tlb_used proves the undo. The list call reports failure as 0, not as a
    // negative error.
    EXPECT_EQ(dma_map_sg_attrs(&dev, sg, 3, DMA_DIR_TO_DEVICE, DMA_ATTR_QUIET), 0);
    EXPECT_EQ(io_tlb_used, 0ul);
    EXPECT_EQ(swiotlb_runs_check(), "");
}

// The mask is widened first so that only the RAM check can refuse the address at 16 MB. The second
// address lies outside memory and must come back unchanged despite the offset of 0x100.
TEST_F(DmaMapping, resource_inside_ram_is_refused)
{
    in_child([&]() -> const char * {
        mask = 0xffffffff;
        if (dma_map_resource(&dev, 0x1000000, 16, DMA_DIR_TO_DEVICE, 0) != DMA_ADDR_ERROR)
            return "ram mapped";
        if (!log_has("WARNING:"))
            return "no warning";
        dev.dma_offset = 0x100; // resources take no offset
        return dma_map_resource(&dev, 0xe0008000, 16, DMA_DIR_TO_DEVICE, 0) == 0xe0008000 ? nullptr : "mmio";
    });
}

// A 64-bit mask is cut to the 32 bits of a bus address before it is stored. Memory ends at
// 0x1ffffff, so 25 bits suffice and 24 do not. A refused mask leaves the old value in place and
// does not reach the arch hook, so the hook counts two calls for three requests.
TEST_F(DmaMapping, masks_are_cut_to_the_bus_and_checked_against_memory)
{
    seam_dma_arch_calls = 0;
    EXPECT_EQ(dma_set_mask(&dev, ~0ull), 0);
    EXPECT_EQ(mask, 0xffffffffu);
    EXPECT_EQ(seam_dma_arch_mask, 0xffffffffu);
    EXPECT_EQ(dma_set_mask(&dev, 0x1ffffff), 0); // the last page is within
    EXPECT_EQ(dma_set_mask(&dev, 0xffffff), -EIO);
    EXPECT_EQ(mask, 0x1ffffffu);
    EXPECT_EQ(seam_dma_arch_calls, 2);
    EXPECT_EQ(dma_set_coherent_mask(&dev, ~0ull), 0);
    EXPECT_EQ(dev.coherent_dma_mask, 0xffffffffu);
    EXPECT_EQ(dma_set_coherent_mask(&dev, 0xffffff), -EIO);
    dev.dma_mask = nullptr;
    EXPECT_EQ(dma_set_mask(&dev, ~0ull), -EIO);
    // The required mask comes from the last byte of memory and the offset, so it works with a null
    // dma_mask. An offset of 0x2000000 moves that byte to 0x3ffffff, and a 25-bit mask no longer
    // does.
    EXPECT_EQ(dma_get_required_mask(&dev), 0x1ffffffu);
    dev.dma_offset = 0x2000000;
    EXPECT_EQ(dma_get_required_mask(&dev), 0x3ffffffu);
    EXPECT_FALSE(dma_supported(&dev, 0x1ffffff));
}

// An alignment mask of 0xfff costs 4096 bytes of the segment, leaving 258048. The limit applies
// only while some memory is out of reach: widening the mask lifts it, and a 24-bit bus limit
// brings it back although the mask stays wide.
TEST_F(DmaMapping, limited_device_is_told_the_bounce_limit)
{
    device_dma_parameters parms = {};
    parms.min_align_mask = 0xfff;
    dev.dma_parms = &parms;
    EXPECT_EQ(dma_max_mapping_size(&dev), 262144u - 4096);
    mask = 0xffffffff;
    EXPECT_EQ(dma_max_mapping_size(&dev), 0xffffffffu);
    dev.bus_dma_limit = 0xffffff;
    EXPECT_EQ(dma_max_mapping_size(&dev), 262144u - 4096);
    EXPECT_EQ(dma_get_merge_boundary(&dev), 0ul);
}

// Equal CPU and bus starts need no translation, so the first call succeeds without creating a map.
// The second creates one entry followed by an entry of size zero. A device that already has a map
// refuses another range with -EINVAL.
TEST_F(DmaMapping, offset_range_is_recorded_once)
{
    EXPECT_EQ(dma_direct_set_offset(&dev, 0x1000, 0x1000, 0x10000), 0);
    EXPECT_EQ(dev.dma_range_map, nullptr);
    ASSERT_EQ(dma_direct_set_offset(&dev, 0x0, 0x80000000, 0x10000000), 0);
    ASSERT_NE(dev.dma_range_map, nullptr);
    EXPECT_EQ(dev.dma_range_map[0].offset, 0x80000000ull);
    EXPECT_EQ(dev.dma_range_map[0].size, 0x10000000ull);
    EXPECT_EQ(dev.dma_range_map[1].size, 0ull);
    EXPECT_EQ(dev.dma_offset, 0u); // conversions use the offset field only
    EXPECT_EQ(dma_direct_set_offset(&dev, 0x0, 0x40000000, 0x1000), -EINVAL);
    EXPECT_TRUE(log_has("edu: attempt to add DMA range to existing map"));
    // The map outlives the calls that made it, so the test gives it back itself.
    kfree(dev.dma_range_map);
}

} // namespace

namespace {

// The device starts with a full 32-bit mask here, and the tests narrow the coherent mask, set a
// bus limit or add an offset as they need.
class DmaCoherent : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem.setup(32);
        dma_test_device(&dev, "nic", &mask);
    }
    pa_memory mem;
    device dev;
    u64 mask = 0xffffffff;
};

// 5000 bytes take two whole pages, so zeroing is checked up to byte 8191. Freeing with the same
// 5000 must return both pages.
TEST_F(DmaCoherent, memory_is_zeroed_and_at_its_bus_address)
{
    dma_addr_t h;
    auto *p = static_cast<u8 *>(dma_alloc_attrs(&dev, 5000, &h, GFP_KERNEL | __GFP_DMA, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h, __pa(p));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[8191], 0);
    long used = pa_pages_in_use();
    dma_free_attrs(&dev, 5000, p, h, 0);
    EXPECT_EQ(pa_pages_in_use(), used - 2);
    dma_free_attrs(&dev, 4096, nullptr, 0, 0); // nothing to do
}

// 64 blocks of 256 KB add up to 16 MB. Single requests may fail under the 24-bit mask, but a block
// that is handed out must end at or below 0xffffff. Every block is freed before the mask is
// widened, after which the same size must succeed.
TEST_F(DmaCoherent, limited_mask_gets_low_memory_or_nothing)
{
    // No zone keeps low memory apart: blocks beyond 16 MB are refused.
    dev.coherent_dma_mask = 0xffffff;
    std::vector<std::pair<void *, dma_addr_t>> got;
    for (int i = 0; i < 64; i++) {
        dma_addr_t h = 0;
        void *p = dma_alloc_attrs(&dev, 256 * 1024, &h, GFP_KERNEL, DMA_ATTR_QUIET);
        if (p) {
            EXPECT_LE(h + 256 * 1024 - 1, 0xffffffu);
            got.push_back({p, h});
        }
    }
    for (auto &g : got)
        dma_free_attrs(&dev, 256 * 1024, g.first, g.second, 0);
    dev.coherent_dma_mask = 0xffffffff;
    dma_addr_t h;
    void *p = dma_alloc_attrs(&dev, 256 * 1024, &h, GFP_KERNEL, 0);
    EXPECT_NE(p, nullptr);
    dma_free_attrs(&dev, 256 * 1024, p, h, 0);
}

// The limit 0x81ffffff is the bus address of the last byte of 32 MB once the offset is added. The
// returned handle includes the offset, the CPU pointer does not.
TEST_F(DmaCoherent, offset_device_limit_counts_bus_addresses)
{
    dev.dma_offset = 0x80000000;
    dev.bus_dma_limit = 0x80000000u + (32u << 20) - 1;
    dma_addr_t h;
    void *p = dma_alloc_attrs(&dev, PAGE_SIZE, &h, GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h, __pa(p) + 0x80000000u);
    dma_free_attrs(&dev, PAGE_SIZE, p, h, 0);
}

// DMA_ATTR_QUIET does not silence this warning, and the second call adds no other.
TEST_F(DmaCoherent, zero_coherent_mask_warns_once)
{
    in_child([&]() -> const char * {
        dev.coherent_dma_mask = 0;
        dma_addr_t h;
        dma_alloc_attrs(&dev, PAGE_SIZE, &h, GFP_KERNEL, DMA_ATTR_QUIET);
        dma_alloc_attrs(&dev, PAGE_SIZE, &h, GFP_KERNEL, DMA_ATTR_QUIET);
        return log_count("WARNING:") == 1 ? nullptr : seam_log();
    });
}

// With DMA_ATTR_NO_KMAP the result is a page pointer, not an address to read or write through. The
// same attribute must go to the free call, so that the cookie is taken for a page there too.
TEST_F(DmaCoherent, page_cookie_without_kernel_mapping)
{
    dma_addr_t h;
    void *cookie = dma_alloc_attrs(&dev, PAGE_SIZE, &h, GFP_KERNEL, DMA_ATTR_NO_KMAP);
    ASSERT_NE(cookie, nullptr);
    auto *pg = static_cast<page *>(cookie);
    EXPECT_EQ(PFN_PHYS(page_to_pfn(pg)), h);
    long used = pa_pages_in_use();
    dma_free_attrs(&dev, PAGE_SIZE, cookie, h, DMA_ATTR_NO_KMAP);
    EXPECT_EQ(pa_pages_in_use(), used - 1);
}

// A zone flag is refused with a warning and a null result. The same 100 bytes without it succeed,
// and byte 4095 is checked because the whole page is cleared, not just the bytes asked for.
TEST_F(DmaCoherent, pages_refuse_zone_flags_and_come_zeroed)
{
    in_child([&]() -> const char * {
        dma_addr_t h;
        if (dma_alloc_pages(&dev, 100, &h, DMA_DIR_FROM_DEVICE, GFP_KERNEL | __GFP_DMA32))
            return "zone flags taken";
        if (!log_has("WARNING:"))
            return "no warning";
        memset(va(0x1800000), 0xff, PAGE_SIZE);
        void *v = dma_alloc_noncoherent(&dev, 100, &h, DMA_DIR_FROM_DEVICE, GFP_KERNEL);
        if (!v || h != __pa(v) || static_cast<u8 *>(v)[4095] != 0)
            return "noncoherent";
        dma_free_noncoherent(&dev, 100, v, h, DMA_DIR_FROM_DEVICE);
        return nullptr;
    });
}

// Freeing the first block early must also drop its record with the device. Two pages then remain
// for the second block, and the final release returns just those, without freeing the first again.
TEST_F(DmaCoherent, managed_block_goes_with_the_device)
{
    long used = pa_pages_in_use();
    dma_addr_t h1, h2;
    void *a = dmam_alloc_attrs(&dev, PAGE_SIZE, &h1, GFP_KERNEL, 0);
    void *b = dmam_alloc_attrs(&dev, 2 * PAGE_SIZE, &h2, GFP_KERNEL, 0);
    ASSERT_TRUE(a && b);
    dmam_free_coherent(&dev, PAGE_SIZE, a, h1);
    EXPECT_EQ(pa_pages_in_use(), used + 2);
    devres_release_every(&dev);
    EXPECT_EQ(pa_pages_in_use(), used);
}

// The table holds one entry of 8192 bytes, the 5000 rounded up to whole pages. It only describes
// the block: the table is released first, and the block still needs its own free.
TEST_F(DmaCoherent, table_describes_the_whole_block)
{
    dma_addr_t h;
    void *p = dma_alloc_attrs(&dev, 5000, &h, GFP_KERNEL, 0);
    sg_table sgt;
    ASSERT_EQ(dma_get_sgtable_attrs(&dev, &sgt, p, h, 5000, 0), 0);
    EXPECT_EQ(sg_page(sgt.first_array), virt_to_page(p));
    EXPECT_EQ(sgt.first_array->length, 8192u);
    EXPECT_EQ(sgt.first_array->offset, 0u);
    EXPECT_TRUE(dma_can_mmap(&dev));
    sg_free_table(&sgt);
    dma_free_attrs(&dev, 5000, p, h, 0);
}

} // namespace
