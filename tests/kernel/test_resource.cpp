// The memory tree after start-up: RAM registered from the early memory
// map, shown by /proc/iomem, and claims of device ranges.
#include <morvu/ktest.h>
#include <morvu/ioport.h>
#include <morvu/memblock.h>
#include <morvu/mm.h>
#include <morvu/proc_fs.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

KTEST(resource, iomem_begins_with_the_system_ram_of_the_board)
{
    static char buf[4096];
    long n = proc_standin_read("iomem", buf, sizeof(buf));
    KT_EXPECT(n > 0);
    char first[64];
    snprintf(first, sizeof(first), "00000000-%08x : System RAM\n", (unsigned)(memblock_dram_end() - 1));
    KT_EXPECT(!strncmp(buf, first, strlen(first)));
    KT_EXPECT(memblock_dram_end() == 0x8000000u || memblock_dram_end() == 0x10000000u);
    KT_EXPECT(proc_standin_lookup("ioports") != nullptr);

    KT_EXPECT_EQ(page_is_ram(0), 1);
    KT_EXPECT_EQ(page_is_ram(PFN_DOWN(memblock_dram_end())), 0);
    KT_EXPECT_EQ(page_is_ram(PFN_DOWN(0xe0000000u)), 0);
}

KTEST(resource, claims_of_the_soc_range_conflict_and_release)
{
    resource_node *a = request_mem_region(0xe00e0000u, 0x1000, "guts-test");
    KT_EXPECT(a != nullptr);
    KT_EXPECT(request_mem_region(0xe00e0800u, 0x10, "again") == nullptr);
    static char buf[4096];
    KT_EXPECT(proc_standin_read("iomem", buf, sizeof(buf)) > 0);
    KT_EXPECT(strstr(buf, "e00e0000-e00e0fff : guts-test\n") != nullptr);
    release_mem_region(0xe00e0000u, 0x1000);
    KT_EXPECT(proc_standin_read("iomem", buf, sizeof(buf)) > 0);
    KT_EXPECT(strstr(buf, "guts-test") == nullptr);
}
