// Descriptor allocation, dispatch and the common handler step.
#include "irq/irq_fixture.h"

using namespace irqtest;

namespace {

class DescTest : public IrqTest {};

TEST_F(DescTest, fixed_start_that_is_taken_gives_eexist)
{
    // The start is only a lower bound here, so the pair may begin above 300 and the checks below
    // use the number returned.
    int irq = irq_alloc_descs(-1, 300, 2, -1);
    ASSERT_GE(irq, 300);
    // irq + 1 is the second number of the pair. A first argument that is not negative demands
    // exactly that number, so the search may not move on to a free one.
    EXPECT_EQ(irq_alloc_descs(irq + 1, irq + 1, 1, -1), -EEXIST);
    EXPECT_EQ(irq_alloc_descs(irq, irq + 1, 1, -1), -EINVAL); // start below from
    EXPECT_EQ(irq_alloc_descs(-1, 300, 0, -1), -EINVAL);
    irq_free_descs((unsigned int)irq, 2);
    // Lets the work deferred to an RCU grace period finish before the lookup.
    seam_rcu_quiescent();
    EXPECT_EQ(irq_to_desc((unsigned int)irq), nullptr);
}

TEST_F(DescTest, past_the_ceiling_gives_enomem_and_keeps_nr_irqs)
{
    unsigned int before = nr_irqs;
    // Two numbers from the last valid one would end one past the bitmap, so nothing is allocated
    // and nr_irqs does not grow.
    EXPECT_EQ(irq_alloc_descs(-1, IRQ_BITMAP_BITS - 1, 2, -1), -ENOMEM);
    EXPECT_EQ(nr_irqs, before);
    // A range ending past nr_irqs frees nothing.
    int irq = irq_alloc_descs(-1, 400, 1, -1);
    ASSERT_GT(irq, 0);
    // With irq 400 and nr_irqs 500 the count is 101, which reaches number 500, one past the last.
    // The whole range is refused, so the descriptor is still found below.
    irq_free_descs((unsigned int)irq, nr_irqs - (unsigned int)irq + 1);
    seam_rcu_quiescent();
    EXPECT_NE(irq_to_desc((unsigned int)irq), nullptr);
    irq_free_descs((unsigned int)irq, 1);
}

TEST_F(DescTest, allocation_above_nr_irqs_grows_it)
{
    unsigned int before = nr_irqs;
    // With nr_irqs at 100 this asks for number 105, and nr_irqs becomes 106, one more than the
    // highest number in use.
    int irq = irq_alloc_descs((int)before + 5, before + 5, 1, -1);
    ASSERT_EQ(irq, (int)before + 5);
    EXPECT_EQ(nr_irqs, before + 6);
    EXPECT_EQ(irq_next_allocated(before), before + 5);
    irq_free_descs((unsigned int)irq, 1);
    EXPECT_EQ(nr_irqs, before + 6); // never shrinks
}

TEST_F(DescTest, failed_allocation_frees_what_it_made)
{
    // Deferred frees and spare tree nodes would change the object count later, so both are flushed
    // before the baseline is taken and again before it is compared.
    seam_rcu_quiescent();
    radix_tree_drain_cpu_reserve(0);
    long live = seam_live_objects();
    // Two descriptors, then nothing.
    seam_fail_allocations_after(2);
    EXPECT_EQ(irq_alloc_descs(-1, 450, 3, -1), -ENOMEM);
    // Failures are turned off before the checks, which may allocate themselves.
    seam_fail_allocations_after(-1);
    EXPECT_EQ(irq_to_desc(450), nullptr);
    seam_rcu_quiescent();
    radix_tree_drain_cpu_reserve(0);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(DescTest, affinity_without_cpu0_is_refused)
{
    // Mask 0x2 holds CPU 1 alone.
    irq_affinity_desc aff[1] = {{0x2, 0}};
    EXPECT_EQ(__irq_alloc_descs(-1, 460, 1, -1, nullptr, aff), -EINVAL);
    irq_affinity_desc managed[1] = {{0x1, 0x80}};
    int irq = __irq_alloc_descs(-1, 460, 1, -1, nullptr, managed);
    ASSERT_GT(irq, 0);
    // 0xa00000 is 0x800000 plus 0x200000, so the comparison needs both managed flags, where a
    // plain truth test would pass with one.
    EXPECT_EQ(irq_to_desc(irq)->line_state & (IRQ_DATA_MANAGED | IRQ_DATA_MANAGED_DOWN), 0xa00000u);
    irq_free_descs((unsigned int)irq, 1);
}

TEST_F(DescTest, generic_handle_irq_without_descriptor)
{
    EXPECT_EQ(generic_handle_irq(IRQ_BITMAP_BITS + 10), -EINVAL);
}

// Counters of the two handlers. Their addresses double as dev cookies, which must differ between
// actions sharing a line.
int first_runs, second_runs;
irqreturn_t first_handled(int, void *)
{
    first_runs++;
    return IRQ_RET_HANDLED;
}
irqreturn_t second_handled(int, void *)
{
    second_runs++;
    return IRQ_RET_HANDLED;
}

TEST_F(DescTest, every_shared_action_runs_even_after_one_claims_it)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    first_runs = second_runs = 0;
    ASSERT_EQ(request_irq(irq, first_handled, IRQ_REQ_SHARED, "a", &first_runs), 0);
    ASSERT_EQ(request_irq(irq, second_handled, IRQ_REQ_SHARED, "b", &second_runs), 0);
    unsigned int sum = kstat.irqs_sum;
    fire(irq);
    EXPECT_EQ(first_runs, 1);
    EXPECT_EQ(second_runs, 1);
    // The global sum counts interrupts, not handlers, so two actions still add one.
    EXPECT_EQ(kstat.irqs_sum, sum + 1);
    free_irq(irq, &first_runs);
    free_irq(irq, &second_runs);
}

irqreturn_t enables_interrupts(int, void *)
{
    // Stands in for a handler that turns interrupts on and forgets to turn them off again.
    seam_irq_flag = 1;
    return IRQ_RET_HANDLED;
}
bool disabled_when_second_ran;
irqreturn_t notes_mask(int, void *)
{
    // Sees the interrupt state left after the handler before it, so it must be the later action on
    // the line.
    disabled_when_second_ran = !seam_irq_flag;
    return IRQ_RET_HANDLED;
}

TEST_F(DescTest, handler_enabling_interrupts_is_warned_once_and_undone)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    // Actions run in the order they were requested, so this one has to come first for notes_mask
    // to see whether its change was undone.
    ASSERT_EQ(request_irq(irq, enables_interrupts, IRQ_REQ_SHARED, "a", &first_runs), 0);
    ASSERT_EQ(request_irq(irq, notes_mask, IRQ_REQ_SHARED, "b", &second_runs), 0);
    // Alone on its line, the warned handler's result is the line's.
    unsigned int alone = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(alone, enables_interrupts, 0, "c", &first_runs), 0);
    irq_descriptor *desc = irq_to_desc(alone);
    const unsigned int notes = desc->note_count, unhandled = desc->unhandled_count;
    seam_log_clear();
    fire(irq);
    fire(irq);
    EXPECT_TRUE(disabled_when_second_ran);
    fire(alone);
    fire(alone);
    // The bad handler runs four times over two lines, yet the warning appears once, so it is
    // limited globally and not per line.
    EXPECT_EQ(count_of(seam_log(), "enabled interrupts"), 1) << seam_log();
    // Both interrupts on the single line reach the detector, and as handled ones: the warning path
    // must not lose the handler's result.
    EXPECT_EQ(desc->note_count, notes + 2);
    EXPECT_EQ(desc->unhandled_count, unhandled);
    free_irq(alone, &first_runs);
    free_irq(irq, &first_runs);
    free_irq(irq, &second_runs);
}

irqreturn_t wakes_thread(int, void *) { return IRQ_WAKE_THREAD; }

TEST_F(DescTest, wake_thread_without_thread_is_reported_once_per_action)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, wakes_thread, 0, "nothread", &first_runs), 0);
    irq_descriptor *desc = irq_to_desc(irq);
    seam_log_clear();
    fire(irq);
    fire(irq);
    // The second interrupt finds the action already marked as warned, which keeps a busy line from
    // flooding the log.
    EXPECT_EQ(count_of(seam_log(), "device nothread returned IRQ_WAKE_THREAD but no thread function available."), 1)
        << seam_log();
    // The detector saw the result as it was: the first wake defers.
    EXPECT_TRUE(desc->threads_handled_last & 0x80000000u);
    free_irq(irq, &first_runs);
}

TEST_F(DescTest, bad_irq_prints_the_descriptor_and_counts_it)
{
    // No flow is set on this descriptor, so firing it ends in handle_bad_irq.
    int irq = irq_alloc_descs(-1, 100, 1, -1);
    lines.push_back((unsigned int)irq);
    unsigned int sum = kstat.irqs_sum;
    seam_log_clear();
    fire((unsigned int)irq);
    // Level 2 is critical on the kernel's log scale.
    EXPECT_EQ(seam_log_last_level(), 2);
    EXPECT_EQ(kstat.irqs_sum, sum + 1);
    // An interrupt nobody expected is still counted, both here and in the global sum.
    EXPECT_EQ(irq_total_count((unsigned int)irq), 1u);
    const char *log = seam_log();
    EXPECT_NE(strstr(log, ("irq " + std::to_string(irq) + ", desc: ").c_str()), nullptr) << log;
    EXPECT_NE(strstr(log, "depth: 1, count: 0, unhandled: 0"), nullptr) << log;
    EXPECT_NE(strstr(log, "\n IRQ_NOREQUEST set\n"), nullptr) << log;
    char trap[64];
    // The trap message gives the number in hex and the descriptor line gives it in decimal, so 100
    // would read 64 here.
    snprintf(trap, sizeof trap, "unexpected IRQ trap at vector %02x", irq);
    EXPECT_NE(strstr(log, trap), nullptr) << log;
}

TEST_F(DescTest, setters_refuse_missing_descriptors)
{
    EXPECT_EQ(irq_set_chip_data(IRQ_BITMAP_BITS + 1, nullptr), -EINVAL);
    EXPECT_EQ(irq_set_handler_data(IRQ_BITMAP_BITS + 1, nullptr), -EINVAL);
    EXPECT_EQ(irq_set_chip(IRQ_BITMAP_BITS + 1, nullptr), -EINVAL);
    EXPECT_EQ(irq_get_irq_data(IRQ_BITMAP_BITS + 1), nullptr);
    unsigned int irq = make_line(handle_level_irq);
    // A null chip is accepted and replaced by no_irq_chip, so the chip pointer of a descriptor
    // does not become null.
    EXPECT_EQ(irq_set_chip(irq, nullptr), 0);
    EXPECT_EQ(irq_get_irq_data(irq)->chip, &no_irq_chip);
}

} // namespace
