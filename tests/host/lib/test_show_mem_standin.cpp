// The memory summary's lines.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/show_mem.h>
#include <morvu/string.h>
#include <morvu/mm.h>

// Prints the memory summary into the captured log and checks that its four lines are present and
// in order, taking the RAM figure from _totalram_pages.
TEST(show_mem, summary_lines_in_order)
{
    seam_log_clear();
    show_mem_summary(0, nullptr);
    const char *log = seam_log();
    const char *info = strstr(log, "Mem-Info:\n");
    const char *ram = strstr(log, (std::to_string(_totalram_pages) + " pages RAM\n").c_str());
    const char *high = strstr(log, "0 pages HighMem/MovableOnly\n");
    const char *res = strstr(log, "pages reserved\n");
    // A missing line gives a null pointer, which has to stop the test before the order is
    // compared.
    ASSERT_TRUE(info && ram && high && res) << log;
    EXPECT_LT(info, ram);
    EXPECT_LT(ram, high);
    EXPECT_LT(high, res);
}
