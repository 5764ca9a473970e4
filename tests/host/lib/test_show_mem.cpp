// The memory summary over a fixture memory map: the free-area report, then
// the page counts of the populated zones.
#include "support/pa_fixture.h"
#include <morvu/show_mem.h>

TEST(show_mem, summary_counts_present_and_reserved_pages_after_the_free_areas)
{
    pa_memory mem;
    mem.setup(8);
    zone *z = normal_zone();
    unsigned long present = z->present_pages, managed = zone_managed_pages(z);
    // The fixture's 1 MB "kernel image" and the memory map are reserved.
    ASSERT_EQ(present, 2048ul);
    ASSERT_GT(present - managed, 256ul);
    seam_log_clear();
    show_mem_summary(0, nullptr);
    std::string log = seam_log();
    size_t info = log.find("Mem-Info:\n");
    size_t areas = log.find("Normal: ");
    size_t ram = log.find("\n2048 pages RAM\n");
    size_t high = log.find("\n0 pages HighMem/MovableOnly\n");
    size_t res = log.find("\n" + std::to_string(present - managed) + " pages reserved\n");
    ASSERT_NE(info, std::string::npos) << log;
    ASSERT_NE(areas, std::string::npos) << log;
    ASSERT_NE(ram, std::string::npos) << log;
    ASSERT_NE(high, std::string::npos) << log;
    ASSERT_NE(res, std::string::npos) << log;
    EXPECT_LT(info, areas);
    EXPECT_LT(areas, ram);
    EXPECT_LT(ram, high);
    EXPECT_LT(high, res);
}
