// The external-interrupt entry's portable part and the architecture's rows
// of /proc/interrupts.
#include "irq/irq_fixture.h"
#include <morvu/seq_file.h>
#include <asm/machdep.h>
#include <asm/irq.h>

using namespace irqtest;

namespace {

// Puts a stub behind ppc_md.irq_pending_get and drives ppc_do_irq with it, then checks dispatch,
// spurious accounting and the text of the counter rows. A test sets this variable to choose the
// answer: 0 for nothing pending, otherwise the line to run. The counters in irq_stat are global
// and outlive a test, so the tests compare against earlier values or put them back.
unsigned int pending_answer;
unsigned int answer_pending() { return pending_answer; }
int runs;
irqreturn_t count_runs(int, void *)
{
    runs++;
    return IRQ_RET_HANDLED;
}

class PpcIrqTest : public IrqTest {
protected:
    void SetUp() override
    {
        IrqTest::SetUp();
        ppc_md.irq_pending_get = answer_pending;
        runs = 0;
    }
    void TearDown() override
    {
        // The hook is global, so it is taken out before tests of other fixtures run.
        ppc_md.irq_pending_get = nullptr;
        IrqTest::TearDown();
    }
};

TEST_F(PpcIrqTest, nothing_pending_moves_only_the_spurious_count)
{
    irq_cpustat before = irq_stat;
    unsigned int sum = kstat.irqs_sum;
    pending_answer = 0;
    seam_irq_flag = 0;
    ppc_do_irq(nullptr);
    EXPECT_EQ(irq_stat.spurious_irqs, before.spurious_irqs + 1);
    // Undoes the one expected change, so that comparing the whole structure shows no other counter
    // moved.
    irq_stat.spurious_irqs = before.spurious_irqs;
    EXPECT_EQ(memcmp(&irq_stat, &before, sizeof before), 0);
    EXPECT_EQ(kstat.irqs_sum, sum);
    EXPECT_EQ(preempt_count(), 0u);
}

TEST_F(PpcIrqTest, a_pending_line_is_dispatched_with_the_frame_recorded)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_runs, 0, "dev", &runs), 0);
    pending_answer = irq;
    unsigned int spu = irq_stat.spurious_irqs;
    // A distinct non-null address stands for the register frame; no real frame lies behind it.
    pt_regs *frame = reinterpret_cast<pt_regs *>(&runs);
    seam_irq_flag = 0;
    ppc_do_irq(frame);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(irq_stat.spurious_irqs, spu);
    // The recorded frame must be gone once the entry returns, or later code would see a stale one.
    EXPECT_EQ(get_irq_regs(), nullptr);
    EXPECT_EQ(virq_to_hw(irq), 7u);
    free_irq(irq, &runs);
}

TEST_F(PpcIrqTest, counter_rows_in_order_with_two_loc_rows)
{
    irq_cpustat saved = irq_stat;
    irq_stat.timer_irqs_event = 5;
    irq_stat.timer_irqs_others = 6;
    irq_stat.spurious_irqs = 7;
    irq_stat.doorbell_irqs = 9;
    // The seq_file writes no terminator: the text ends where the zeroes do.
    char buf[1024] = {};
    // Holding back one byte keeps a final zero in buf even if the output fills it.
    seq_file m{buf, sizeof buf - 1, 0};
    EXPECT_EQ(ppc_show_irq_counters(&m, 3), 0);
    EXPECT_STREQ(buf, "LOC:          5   Local timer interrupts for timer event device\n"
                      "BCT:          0   Broadcast timer interrupts for timer event device\n"
                      "LOC:          6   Local timer interrupts for others\n"
                      "SPU:          7   Spurious interrupts\n"
                      "PMI:          0   Performance monitoring interrupts\n"
                      "MCE:          0   Machine check exceptions\n"
                      "NMI:          0   System Reset interrupts\n");
    // The sum is 5 + 6 + 7 + 9: doorbells count towards it although no row above shows them.
    EXPECT_EQ(ppc_irq_stat_sum(0), 27u);
    // /proc/interrupts ends with these rows.
    m.count = 0;
    // A position of nr_irqs lies just past the last line, which is where the architecture's rows
    // are printed.
    irq_interrupts_show(&m, nr_irqs);
    EXPECT_EQ(strncmp(buf, "LOC:", 4), 0);
    irq_stat = saved;
}

} // namespace
