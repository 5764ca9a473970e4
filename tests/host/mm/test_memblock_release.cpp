// Early reservations given back after the hand-over: whole pages only.
#include "support/pa_fixture.h"

namespace {

TEST(MemblockFreeLate, only_whole_pages_of_the_range_reach_the_allocator)
{
    pa_memory mem;
    mem.setup(16, [] { memblock_reserve(0x200000, 0x4000); });
    zone *z = normal_zone();
    struct {
        phys_addr_t base, size;
        unsigned long pages;
    } cases[] = {
        {0x200800, 0x2000, 1}, // page 0x201 only: both ends are cut
        {0x200000, 0x0fff, 0}, // less than a page
        {0x202000, 0x2000, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base);
        unsigned long ram = _totalram_pages;
        unsigned long free_before = zone_page_state(z, NR_FREE_PAGES);
        __memblock_free_late(c.base, c.size);
        EXPECT_EQ(_totalram_pages - ram, c.pages);
        pcp_drain_local(z);
        EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES) - free_before, c.pages);
    }
    EXPECT_EQ(seam_log(), std::string()); // quiet without debug output
    memblock_debug = true;
    __memblock_free_late(0x200000, 0x1000);
    memblock_debug = false;
    EXPECT_TRUE(log_has("__memblock_free_late: [")) << seam_log();
}

} // namespace
