// The early memory map: merging, splitting, allocation placement, limits and
// growth of the region arrays.
#include <sys/mman.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include <cerrno>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/memblock.h>
#include <morvu/slab.h>

// Slab readiness as the early memory map sees it; tests switch it.
static bool test_slab_ready;
// Decides where a grown region array comes from: while false it is carved out of the early memory
// map and reserved there, while true it comes from the slab allocator.
bool slab_is_available() { return test_slab_ready; }

namespace {

constexpr phys_addr_t MB = 1u << 20;

struct R {
    phys_addr_t base, size;
    u32 flags;
    bool operator==(const R &o) const { return base == o.base && size == o.size && flags == o.flags; }
};

// Copies the live entries in list order, leaving out everything but base, size and flags. An empty
// list still holds one zeroed entry, so it reads as {{0, 0, 0}} and not as an empty vector.
std::vector<R> regions(const memblock_list &l)
{
    std::vector<R> v;
    for (u32 i = 0; i < l.count; i++)
        v.push_back({l.regions[i].base, l.regions[i].size, l.regions[i].flags});
    return v;
}

// Physical memory for the tests: early allocations are written through the
// kernel's view of physical memory, which points at this arena.
uint8_t *arena()
{
    // Mapped once, on the first call, and shared by all tests. SetUp does not clear it, so a test
    // that cares about old contents must write them itself. A failed mapping becomes nullptr,
    // which SetUp checks.
    static uint8_t *a = [] {
        void *p = mmap(nullptr, 512u * MB, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return static_cast<uint8_t *>(p == MAP_FAILED ? nullptr : p);
    }();
    return a;
}

class memblock_test : public ::testing::Test {
protected:
    // Rebuilds the global map from nothing. Tests also call it directly to start a new scenario
    // halfway through.
    void SetUp() override
    {
        ASSERT_NE(arena(), nullptr);
        // Physical address 0 becomes the first arena byte, so address x is seen at arena() + x.
        memblock_virt_base = reinterpret_cast<uintptr_t>(arena());
        test_slab_ready = false;
        std::memset(memory_init_regions, 0, sizeof(memory_init_regions));
        std::memset(reserved_init_regions, 0, sizeof(reserved_init_regions));
        // An empty list has count 1 and one zeroed region. Pointing back at the static arrays
        // matters because an earlier test may have left a grown array in place.
        memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
        memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"};
        memblock.current_limit = PHYS_ADDR_MAX;
        memblock.bottom_up = false;
        // Growth stays off until a test calls memblock_resize_enable().
        memblock_can_resize = false;
        seam_log_clear();
    }
};

TEST_F(memblock_test, merging_into_the_memory_list)
{
    // In the overlap case 0x1000..0x3000 and 0x2000..0x5000 join to 0x1000..0x5000, size 0x4000.
    // In the capped case base plus size would overflow, so the size is cut to what fits below
    // PHYS_ADDR_MAX.
    struct {
        const char *what;
        std::vector<std::pair<phys_addr_t, phys_addr_t>> adds;
        std::vector<R> expect;
    } cases[] = {
        {"touching ranges join", {{0x1000, 0x1000}, {0x2000, 0x1000}}, {{0x1000, 0x2000, 0}}},
        {"overlap extends", {{0x1000, 0x2000}, {0x2000, 0x3000}}, {{0x1000, 0x4000, 0}}},
        {"identical is a no-op", {{0x1000, 0x1000}, {0x1000, 0x1000}}, {{0x1000, 0x1000, 0}}},
        {"gap stays", {{0x5000, 0x1000}, {0x1000, 0x1000}}, {{0x1000, 0x1000, 0}, {0x5000, 0x1000, 0}}},
        {"bridging fills gaps",
         {{0x1000, 0x1000}, {0x3000, 0x1000}, {0x0, 0x8000}},
         {{0x0, 0x8000, 0}}},
        {"zero size ignored", {{0x1000, 0}}, {{0, 0, 0}}},
        {"size capped at the top", {{0x1000, PHYS_ADDR_MAX}}, {{0x1000, PHYS_ADDR_MAX - 0x1000, 0}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases work on the one global map, so each needs a fresh one.
        SetUp();
        for (auto &a : c.adds)
            EXPECT_EQ(memblock_add(a.first, a.second), 0);
        EXPECT_EQ(regions(memblock.memory), c.expect);
        phys_addr_t total = 0;
        for (auto &r : c.expect)
            total += r.size;
        // The total must count overlapping bytes once, so it is checked against the merged regions
        // and not against the sizes added.
        EXPECT_EQ(memblock.memory.total_size, total);
    }
}

TEST_F(memblock_test, removing_splits_and_empties)
{
    memblock_add(0x10000, 0x10000);
    // Cutting 0x14000..0x18000 out of 0x10000..0x20000 leaves 0x4000 bytes below and 0x8000 above,
    // 0xc000 together.
    EXPECT_EQ(memblock_remove(0x14000, 0x4000), 0);
    EXPECT_EQ(regions(memblock.memory),
              (std::vector<R>{{0x10000, 0x4000, 0}, {0x18000, 0x8000, 0}}));
    EXPECT_EQ(memblock.memory.total_size, 0xc000u);
    EXPECT_EQ(memblock_remove(0, PHYS_ADDR_MAX), 0);
    // Removing the last region brings back the single zeroed entry; the count does not drop to 0.
    EXPECT_EQ(memblock.memory.count, 1u);
    EXPECT_EQ(regions(memblock.memory), (std::vector<R>{{0, 0, 0}}));
    EXPECT_EQ(memblock.memory.total_size, 0u);

    memblock_reserve(0x1000, 0x3000);
    EXPECT_EQ(memblock_free(0x2000, 0x1000), 0);
    EXPECT_EQ(regions(memblock.reserved), (std::vector<R>{{0x1000, 0x1000, 0}, {0x3000, 0x1000, 0}}));
}

TEST_F(memblock_test, flags_split_and_merge_back)
{
    memblock_add(0, 16 * MB);
    EXPECT_EQ(memblock_flag_nomap(4 * MB, 4 * MB), 0);
    EXPECT_EQ(regions(memblock.memory), (std::vector<R>{{0, 4 * MB, 0},
                                                        {4 * MB, 4 * MB, MEMBLOCK_NOMAP},
                                                        {8 * MB, 8 * MB, 0}}));
    // Setting and clearing a flag over the whole range must leave the other flags alone: the
    // middle region is still NOMAP, so the three cannot merge.
    EXPECT_EQ(memblock_flag_hotplug(0, 16 * MB), 0);
    EXPECT_EQ(memblock_clear_hotplug(0, 16 * MB), 0);
    EXPECT_EQ(memblock.memory.count, 3u);
    // A NOMAP region still counts as memory, while 16 MB is the exclusive end of the map.
    EXPECT_EQ(memblock_addr_is_memory(5 * MB), 1);
    EXPECT_EQ(memblock_addr_is_memory(16 * MB), 0);
}

TEST_F(memblock_test, allocation_placement)
{
    memblock_add(0, 64 * MB);
    // With bottom_up false the search runs from the top, so the highest page that fits is taken.
    EXPECT_EQ(memblock_phys_alloc_bounded(4096, 4096, 0, 0), 64 * MB - 4096);
    EXPECT_EQ(memblock_phys_alloc_bounded(100, 0, 0, 0) % 32, 0u); // align 0 becomes 32
    // Max 0 and 1 both mean the current limit.
    memblock_set_alloc_limit(16 * MB);
    // The page taken at 64 MB above lies beyond the new limit and does not affect this result.
    EXPECT_EQ(memblock_phys_alloc_bounded(4096, 4096, 0, 1), 16 * MB - 4096);
    // The page just below 16 MB is now reserved, so the next one down is used.
    EXPECT_EQ(memblock_phys_alloc_node(4096, 4096, NUMA_NO_NODE), 16 * MB - 8192);
    // Never below the first page.
    memblock_set_alloc_limit(8192);
    // Of the two pages under the limit only the one at 4096 can be given out. Address 0 is the
    // failure value, which the second call returns once that page is taken.
    EXPECT_EQ(memblock_phys_alloc_bounded(4096, 4096, 0, 0), 4096u);
    EXPECT_EQ(memblock_phys_alloc_bounded(4096, 4096, 0, 0), 0u);
    memblock_set_alloc_limit(PHYS_ADDR_MAX);
    // Too big: failure, nothing reserved.
    phys_addr_t reserved = memblock.reserved.total_size;
    EXPECT_EQ(memblock_phys_alloc_bounded(128 * MB, 4096, 0, 0), 0u);
    EXPECT_EQ(memblock.reserved.total_size, reserved);
    // The search skips reserved ranges and respects [start, end).
    EXPECT_EQ(memblock_find_free_range(1 * MB, 2 * MB, 4096, 4096), 2 * MB - 4096);
}

TEST_F(memblock_test, virtual_allocations_are_zeroed_and_bounded)
{
    memblock_add(0, 64 * MB);
    // Dirties the very page the allocation should return, so reading 0 afterwards proves that it
    // was cleared.
    std::memset(arena() + 64 * MB - 4096, 0xaa, 4096);
    void *p = memblock_alloc(4096, 4096);
    ASSERT_EQ(p, arena() + 64 * MB - 4096);
    EXPECT_EQ(static_cast<uint8_t *>(p)[100], 0);
    std::memset(arena() + 64 * MB - 8192, 0xaa, 4096);
    void *raw = memblock_alloc_try_nid_raw(4096, 4096, 0, 0, NUMA_NO_NODE);
    ASSERT_EQ(raw, arena() + 64 * MB - 8192);
    // The raw variant leaves the old bytes in place.
    EXPECT_EQ(static_cast<uint8_t *>(raw)[100], 0xaa);
    // min_addr above all free memory falls back to 0.
    void *low = memblock_alloc_try_nid(4096, 4096, 63 * MB, 32 * MB, 0);
    // The minimum of 63 MB cannot be met below the maximum of 32 MB. Only the minimum is dropped;
    // the maximum still holds.
    EXPECT_EQ(low, arena() + 32 * MB - 4096);
    EXPECT_EQ(memblock_alloc_exact_nid_raw(256 * MB, 4096, 0, 0, 0), nullptr);
    // Two bytes from 32 MB - 1 touch the last byte of the page just allocated. A range starting at
    // 32 MB only touches its exclusive end and does not overlap.
    EXPECT_TRUE(memblock_range_overlaps_reserved(32 * MB - 1, 2));
    EXPECT_FALSE(memblock_range_overlaps_reserved(32 * MB, 4096));
}

TEST_F(memblock_test, free_ranges_walk_both_ways)
{
    memblock_add(0, 16 * MB);
    memblock_add(32 * MB, 16 * MB);
    memblock_reserve(4 * MB, 1 * MB);
    memblock_reserve(40 * MB, 1 * MB);
    std::vector<std::pair<phys_addr_t, phys_addr_t>> fwd, back;
    phys_addr_t s, e;
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e)
        fwd.emplace_back(s, e);
    for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e)
        back.emplace_back(s, e);
    // Memory minus reservations, with exclusive ends. The hole from 16 to 32 MB is not memory, so
    // no range spans it. The reverse walk swaps the order of the ranges, not their start and end.
    std::vector<std::pair<phys_addr_t, phys_addr_t>> expect = {
        {0, 4 * MB}, {5 * MB, 16 * MB}, {32 * MB, 40 * MB}, {41 * MB, 48 * MB}};
    EXPECT_EQ(fwd, expect);
    std::reverse(expect.begin(), expect.end());
    EXPECT_EQ(back, expect);
}

TEST_F(memblock_test, memory_limit_and_capping)
{
    memblock_add(0, 64 * MB);
    memblock_add(128 * MB, 64 * MB);
    memblock_reserve(60 * MB, 8 * MB); // crosses nothing, but lies past the cut below
    memblock_reserve(130 * MB, 1 * MB);
    memblock_apply_mem_limit(32 * MB);
    EXPECT_EQ(regions(memblock.memory), (std::vector<R>{{0, 32 * MB, 0}}));
    // Both reservations lie above the cut at 32 MB, so the list is back to its one zeroed entry.
    EXPECT_EQ(memblock.reserved.count, 1u);
    EXPECT_EQ(memblock.reserved.regions[0].size, 0u);

    SetUp();
    memblock_add(0, 64 * MB);
    memblock_add(128 * MB, 64 * MB);
    // The limit is an amount of memory, not an address: 64 MB from the first bank plus 32 MB from
    // the second puts the cut at 160 MB.
    memblock_apply_mem_limit(96 * MB); // lands 32 MB into the second bank
    EXPECT_EQ(regions(memblock.memory), (std::vector<R>{{0, 64 * MB, 0}, {128 * MB, 32 * MB, 0}}));
    memblock_apply_mem_limit(512 * MB); // more than there is: nothing happens
    EXPECT_EQ(memblock.memory.count, 2u);
    // A limit of 0 means no limit, not an empty map.
    memblock_apply_mem_limit(0);
    EXPECT_EQ(memblock.memory.count, 2u);

    SetUp();
    memblock_add(0, 64 * MB);
    memblock_add(128 * MB, 64 * MB);
    // Splits the second bank in three, so that capping can drop the plain parts and keep the NOMAP
    // one.
    memblock_flag_nomap(160 * MB, 1 * MB);
    memblock_reserve(1 * MB, 1 * MB);
    memblock_reserve(150 * MB, 1 * MB);
    memblock_cap_to_limit(16 * MB);
    EXPECT_EQ(regions(memblock.memory),
              (std::vector<R>{{0, 16 * MB, 0}, {160 * MB, 1 * MB, MEMBLOCK_NOMAP}}));
    // Reservations get no such exception: the one at 150 MB goes with the memory above the cut.
    EXPECT_EQ(regions(memblock.reserved), (std::vector<R>{{1 * MB, 1 * MB, 0}}));
}

TEST_F(memblock_test, arrays_grow_only_when_allowed)
{
    memblock_add(0, 256 * MB);
    // 128 disjoint reservations fill the static array.
    for (u32 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(MB + i * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.count, 128u);
    // The array is full and growth is off, so the call fails and leaves the list as it was.
    EXPECT_EQ(memblock_reserve(100 * MB, 0x1000), -ENOMEM);
    EXPECT_EQ(memblock.reserved.count, 128u);

    memblock_resize_enable();
    ASSERT_EQ(memblock_reserve(100 * MB, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 256u);
    EXPECT_NE(memblock.reserved.regions, reserved_init_regions);
    // The new array is itself reserved, page-rounded, at the top of memory.
    phys_addr_t arr = (phys_addr_t)(reinterpret_cast<uintptr_t>(memblock.reserved.regions) -
                                    memblock_virt_base);
    // The array's physical address is its pointer less memblock_virt_base. It is kept in arr
    // because the second growth below must release this page.
    EXPECT_EQ(arr, 256 * MB - 4096);
    EXPECT_TRUE(memblock_range_overlaps_reserved(arr, 4096));
    // 128 old reservations, the one at 100 MB, and the new array's own page.
    EXPECT_EQ(memblock.reserved.count, 130u);
    // Contents survived the move.
    EXPECT_EQ(memblock.reserved.regions[0].base, MB);
    // Regions are sorted by base, so 100 MB follows the 128 low ones and the array's page comes
    // last.
    EXPECT_EQ(memblock.reserved.regions[128].base, 100 * MB);

    // Growing again frees the early array's reservation.
    for (u32 i = 0; memblock.reserved.count < 256; i++)
        ASSERT_EQ(memblock_reserve(120 * MB + i * 0x2000, 0x1000), 0);
    // All 256 entries are in use here, so this reservation forces the next doubling.
    ASSERT_EQ(memblock_reserve(200 * MB, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 512u);
    EXPECT_FALSE(memblock_range_overlaps_reserved(arr, 4096));
}

TEST_F(memblock_test, growth_fails_without_free_memory)
{
    memblock_resize_enable();
    // Covers the first 256 MB, where all memory added below lies. Growth is enabled but finds no
    // free room for a new array.
    memblock_reserve(0, 0x10000000);
    for (u32 i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_add(0x400000 + i * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock_add(0x8000000, 0x1000), -ENOMEM);
    // A failed growth must leave the old array, its count and its capacity in use.
    EXPECT_EQ(memblock.memory.count, 128u);
    EXPECT_EQ(memblock.memory.capacity, 128u);
    // SetUp cleared the log, so the message can only come from this test.
    EXPECT_NE(__builtin_strstr(seam_log(),
                     "memblock: Failed to double memory array from 128 to 256 entries !"),
              nullptr);
}

TEST_F(memblock_test, slab_backed_growth)
{
    memblock_add(0, 64 * MB);
    memblock_resize_enable();
    test_slab_ready = true;
    // The bound is inclusive: 129 reservations, one more than the static array holds, so the last
    // one triggers growth.
    for (u32 i = 0; i <= INIT_MEMBLOCK_REGIONS; i++)
        ASSERT_EQ(memblock_reserve(MB + i * 0x2000, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 256u);
    EXPECT_EQ(memblock.reserved.count, 129u); // no early-memory reservation for the array

    // Growing from early memory afterwards hands the slab array back.
    test_slab_ready = false;
    for (u32 i = 0; memblock.reserved.count < 256; i++)
        ASSERT_EQ(memblock_reserve(32 * MB + i * 0x2000, 0x1000), 0);
    // The list is full again and the slab is now marked unavailable, so the new array must come
    // from the early map.
    ASSERT_EQ(memblock_reserve(60 * MB, 0x1000), 0);
    EXPECT_EQ(memblock.reserved.capacity, 512u);
    // 256 entries filled one page in the test above, so 512 take two, at the top of the 64 MB.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memblock.reserved.regions) - memblock_virt_base,
              64 * MB - 8192);
}

} // namespace
