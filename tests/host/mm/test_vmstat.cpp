// VM statistics: the /proc/vmstat order and its end, and the fragmentation
// measures over hand-made free areas.
#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/mmzone.h>
#include <morvu/proc_fs.h>
#include "kernel/ktest_proc.h"
#include <morvu/seq_file.h>
#include <morvu/vmstat.h>
#include <morvu/mm.h>

namespace {

// Splits the text of a proc file into lines and checks the VM counters and fragmentation measures
// against planted values. The first test writes known numbers into the global counter arrays,
// reads "vmstat" through the proc test reader, checks lines by index and then puts the counters
// back. The second builds zones that hold nothing but free-block counts and checks the measures
// both as numbers and as printed text. A final newline adds no empty entry to the split, so the
// line count is exact.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(vmstat, proc_file_lists_every_item_in_order)
{
    // The static flag keeps the setup to one run per process, even when the test is repeated.
    static bool made;
    if (!made) {
        vmstat_setup();
        made = true;
    }
    long saved_free = vm_zone_stat[NR_FREE_PAGES];
    unsigned long saved_pgpgin = vm_event_states[PGPGIN], saved_fault = vm_event_states[PGFAULT];
    vm_zone_stat[NR_FREE_PAGES] = 1234;
    vm_event_states[PGPGIN] = 7;
    vm_event_states[PGFAULT] = 99;
    vm_node_stat[NR_FILE_PAGES] = 5;
    const long saved_inactive = vm_node_stat[NR_INACTIVE_FILE], saved_active = vm_node_stat[NR_ACTIVE_FILE];
    vm_node_stat[NR_INACTIVE_FILE] = 3000;
    vm_node_stat[NR_ACTIVE_FILE] = 1000;
    // Free less the reserves, plus the file lists, plus one; 20% and 10%
    // in 4096ths.
    const unsigned long dirtyable = 1234 - std::min<unsigned long>(1234, totalreserve_pages) + 4000 + 1;
    // Both products round down. With no reserves dirtyable is 1234 + 4000 + 1 = 5235, which gives
    // 5235 * 819 / 4096 = 1046 here and 5235 * 409 / 4096 = 522 for the background line. The min
    // above keeps the unsigned subtraction from wrapping when the reserves exceed 1234.
    const std::string thresh = "nr_dirty_threshold " + std::to_string(dirtyable * 819 / 4096);
    const std::string bg = "nr_dirty_background_threshold " + std::to_string(dirtyable * 409 / 4096);

    static char buf[16384];
    ASSERT_GT(ktest::proc_test_read("vmstat", buf, sizeof(buf)), 0);
    const auto lines = lines_of(buf);
    // Zone items take indexes 0 to 11, node items start at 12, the two thresholds sit at 49 and
    // 50, and events start at 51, so an event's line is 51 plus its enum value.
    ASSERT_EQ(lines.size(), 113u);
    EXPECT_EQ(lines[0], "nr_free_pages 1234");
    EXPECT_EQ(lines[11], "nr_free_cma 0");
    EXPECT_EQ(lines[12], "nr_inactive_anon 0");
    EXPECT_EQ(lines[12 + NR_FILE_PAGES], "nr_file_pages 5");
    EXPECT_EQ(lines[48], "nr_kernel_stack 0");
    EXPECT_EQ(lines[49], thresh);
    EXPECT_EQ(lines[50], bg);
    EXPECT_EQ(lines[51], "pgpgin 3"); // shown halved
    EXPECT_EQ(lines[51 + PGFAULT], "pgfault 99");
    // rfind with position 0 tests for a prefix; the test does not set these counters, so just the
    // name is compared.
    EXPECT_EQ(lines[51 + SLABS_SCANNED].rfind("slabs_scanned ", 0), 0u);
    EXPECT_EQ(lines[51 + COMPACTSTALL].rfind("compact_stall ", 0), 0u);
    EXPECT_EQ(lines[111].rfind("swap_ra_hit ", 0), 0u);
    EXPECT_EQ(lines[112], "nr_unstable 0");

    vm_zone_stat[NR_FREE_PAGES] = saved_free;
    vm_event_states[PGPGIN] = saved_pgpgin;
    vm_event_states[PGFAULT] = saved_fault;
    vm_node_stat[NR_FILE_PAGES] = 0;
    vm_node_stat[NR_INACTIVE_FILE] = saved_inactive;
    vm_node_stat[NR_ACTIVE_FILE] = saved_active;
}

// A zone with the given free blocks per order (only nr_free matters).
struct frag_zone {
    zone z{};
    pglist_data pgdat{};
    // Each pair is an order and its number of free blocks; orders not listed stay at zero.
    explicit frag_zone(std::initializer_list<std::pair<unsigned, unsigned long>> blocks)
    {
        z.name = "Normal";
        for (auto [o, n] : blocks)
            z.free_area[o].nr_free = n;
    }
    std::string line(bool fragmentation)
    {
        // The seq_file is built by hand over this shared buffer, and the string copies exactly
        // m.count bytes, so a later call cannot change an earlier result.
        static char buf[512];
        seq_file m{ buf, sizeof(buf), 0 };
        extfrag_show_zone(&m, &pgdat, &z, fragmentation);
        return std::string(buf, m.count);
    }
};

std::string repeat(const char *cell) { std::string s; for (int i = 0; i < MAX_ORDER; i++) s += cell; return s; }

TEST(vmstat, fragmentation_texts)
{
    frag_zone empty({});
    EXPECT_EQ(empty.line(false), "Node 0, zone   Normal " + repeat("1.000 ") + "\n");
    EXPECT_EQ(empty.line(true), "Node 0, zone   Normal " + repeat("0.000 ") + "\n");
    // There are no blocks to divide by here, and the answer is 0.
    EXPECT_EQ(fragmentation_index(&empty.z, 3), 0);
    EXPECT_EQ(extfrag_for_order(&empty.z, 3), 0u);

    // 8 single pages and one order-2 block: 12 free pages in 9 blocks.
    frag_zone z({ { 0, 8 }, { 2, 1 } });
    // The order-2 block can serve orders 0 to 2, and a request that can be met gives -1000,
    // printed as -1.000.
    EXPECT_EQ(fragmentation_index(&z.z, 0), -1000);
    EXPECT_EQ(fragmentation_index(&z.z, 2), -1000);
    // Order 3: 1000 - (1000 + 12000 / 8) / 9 = 1000 - 277.
    EXPECT_EQ(fragmentation_index(&z.z, 3), 723);
    EXPECT_EQ(extfrag_for_order(&z.z, 1), 66u); // 8 of 12 pages unusable
    EXPECT_EQ(extfrag_for_order(&z.z, 3), 100u);
    const std::string idx = z.line(true);
    EXPECT_EQ(idx.rfind("Node 0, zone   Normal -1.000 -1.000 -1.000 0.723 ", 0), 0u) << idx;
    const std::string unusable = z.line(false);
    EXPECT_EQ(unusable.rfind("Node 0, zone   Normal 0.000 0.666 0.666 1.000 ", 0), 0u) << unusable;
}

} // namespace
