// irq_work: a pending item is queued once, lists run newest first, an item
// that re-queues itself stays claimed, and lazy items raise nothing and
// wait for the tick.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam_time.h"
#include <morvu/irq_work.h>
#include <morvu/irqflags.h>

namespace {

std::string order;
int self_requeues;

void note(irq_work *w) { order += static_cast<char>(w->flags >> 24); }

// The tag rides in the top byte of the flags, which the queue leaves alone.
irq_work tagged(char tag, u32 extra = 0) { return {nullptr, (u32)tag << 24 | extra, note}; }

void run_masked(void (*run)())
{
    unsigned long f = arch_local_irq_save();
    run();
    arch_local_irq_restore(f);
}

TEST(IrqWork, queued_twice_runs_once_and_raises_once)
{
    order.clear();
    irq_work a = tagged('a');
    const unsigned long raises = seam_irq_work_raises;
    EXPECT_TRUE(irq_work_queue(&a));
    EXPECT_FALSE(irq_work_queue(&a));
    EXPECT_EQ(a.flags & 0xff, IRQ_WORK_CLAIMED | IRQ_WORK_TYPE);
    EXPECT_EQ(seam_irq_work_raises, raises + 1);
    run_masked(irq_work_run);
    EXPECT_EQ(order, "a");
    EXPECT_EQ(a.flags & (IRQ_WORK_PENDING | IRQ_WORK_BUSY), 0u);
    irq_work_sync(&a); // not busy: returns at once
    run_masked(irq_work_run);
    EXPECT_EQ(order, "a");
}

TEST(IrqWork, newest_first_and_one_raise_per_burst)
{
    order.clear();
    irq_work a = tagged('A'), b = tagged('B'), c = tagged('C');
    const unsigned long raises = seam_irq_work_raises;
    EXPECT_TRUE(irq_work_queue(&a));
    EXPECT_TRUE(irq_work_queue(&b));
    EXPECT_TRUE(irq_work_queue(&c));
    EXPECT_EQ(seam_irq_work_raises, raises + 1);
    run_masked(irq_work_run);
    EXPECT_EQ(order, "CBA");
}

TEST(IrqWork, self_requeue_runs_again_and_stays_busy)
{
    order.clear();
    self_requeues = 0;
    static irq_work s = {nullptr, 0, [](irq_work *w) {
                             order += 's';
                             if (self_requeues++ == 0) {
                                 EXPECT_TRUE(irq_work_queue(w));
                             }
                         }};
    s.flags = 0;
    EXPECT_TRUE(irq_work_queue(&s));
    run_masked(irq_work_run);
    EXPECT_EQ(order, "s");
    EXPECT_EQ(s.flags & IRQ_WORK_CLAIMED, IRQ_WORK_CLAIMED) << "queued from its own function";
    run_masked(irq_work_run);
    EXPECT_EQ(order, "ss");
    EXPECT_EQ(s.flags & IRQ_WORK_CLAIMED, 0u);
}

TEST(IrqWork, lazy_items_raise_nothing_and_run_on_the_tick)
{
    order.clear();
    irq_work l = tagged('L', IRQ_WORK_LAZY), r = tagged('R');
    const unsigned long raises = seam_irq_work_raises;
    EXPECT_TRUE(irq_work_queue(&l));
    EXPECT_EQ(seam_irq_work_raises, raises);
    run_masked(irq_work_run_on_tick);
    EXPECT_EQ(order, "L");
    EXPECT_EQ(l.flags & IRQ_WORK_LAZY, IRQ_WORK_LAZY);
    // The tick runs only lazy items; a raised run takes both lists.
    EXPECT_TRUE(irq_work_queue(&r));
    EXPECT_TRUE(irq_work_queue(&l));
    run_masked(irq_work_run_on_tick);
    EXPECT_EQ(order, "LL");
    // An empty lazy list: the tick runs nothing, the raised item stays.
    run_masked(irq_work_run_on_tick);
    EXPECT_EQ(order, "LL");
    EXPECT_EQ(r.flags & IRQ_WORK_CLAIMED, IRQ_WORK_CLAIMED);
    EXPECT_TRUE(irq_work_queue(&l));
    run_masked(irq_work_run);
    EXPECT_EQ(order, "LLRL");
}

} // namespace
