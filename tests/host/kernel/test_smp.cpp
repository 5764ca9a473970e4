// Cross-CPU calls on one processor and the ISA DMA channel registry.
#include <cerrno>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/printk.h>

// Checks that a cross-CPU call on one processor runs its callback in place with interrupts off,
// and that a DMA channel has one owner at a time. The callback records its runs in ran and
// irqs_off_inside, which the test reads after the call returns. A bad free_dma is judged by the
// kernel log, which this helper searches.
static bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
#include <morvu/smp.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>

namespace {
int ran;
bool irqs_off_inside;
void fn(void *) { ran++; irqs_off_inside = irqs_disabled(); }
bool never(int, void *) { return false; }
} // namespace

TEST(Smp, calls_run_here_with_interrupts_off_and_only_for_cpu0)
{
    ran = 0;
    EXPECT_EQ(smp_call_function_single(1, fn, nullptr, 1), -ENXIO);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(smp_call_function_single(0, fn, nullptr, 1), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(irqs_off_inside);
    EXPECT_FALSE(irqs_disabled());
    // An empty mask and a refusing predicate must both leave the count at 1.
    cpumask empty = {{0}};
    on_each_cpu_mask(&empty, fn, nullptr, true);
    on_each_cpu_cond(never, fn, nullptr, true);
    EXPECT_EQ(ran, 1);
}

TEST(Dma, channels_have_one_owner)
{
    EXPECT_EQ(request_dma(3, "first"), 0);
    EXPECT_EQ(request_dma(3, "second"), -EBUSY);
    char buf[128];
    dma_proc_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, " 3: first\n");
    free_dma(3);
    seam_log_clear();
    // The second free finds no owner and must log it.
    free_dma(3);
    EXPECT_TRUE(log_has("Trying to free free DMA3"));
    EXPECT_EQ(request_dma(8, "x"), -EINVAL);
    free_dma(8);
    EXPECT_TRUE(log_has("Trying to free DMA8"));
}
