// Flow handlers and line operations against a call-recording fake chip.
#include "irq/irq_fixture.h"

using namespace irqtest;

namespace {

int handled_count;
irqreturn_t count_handled(int, void *)
{
    handled_count++;
    return IRQ_RET_HANDLED;
}

class ChipTest : public IrqTest {
protected:
    void SetUp() override
    {
        IrqTest::SetUp();
        handled_count = 0;
    }
};

TEST_F(ChipTest, fasteoi_runs_the_handler_and_ends_the_interrupt)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    EXPECT_EQ(joined(), "unmask:7");
    calls().clear();
    fire(irq);
    EXPECT_EQ(handled_count, 1);
    EXPECT_EQ(joined(), "eoi:7");
    irq_descriptor *desc = irq_to_desc(irq);
    EXPECT_EQ(desc->total_count, 1u);
    EXPECT_EQ(*desc->percpu_count, 1u);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, fasteoi_lazy_disable_masks_on_the_next_interrupt_and_still_ends_it)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    calls().clear();
    disable_irq_nosync(irq);
    EXPECT_EQ(joined(), "");  // lazy: the chip is not touched yet
    fire(irq);
    EXPECT_EQ(handled_count, 0);
    EXPECT_EQ(joined(), "mask:7 eoi:7");
    irq_descriptor *desc = irq_to_desc(irq);
    EXPECT_TRUE(desc->core_state & IRQS_PENDING);
    EXPECT_EQ(desc->total_count, 0u);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, level_line_masks_and_acks_then_unmasks_after_handling)
{
    unsigned int irq = make_line(handle_level_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    calls().clear();
    fire(irq);
    EXPECT_EQ(joined(), "mask:7 ack:7 unmask:7");
    EXPECT_EQ(handled_count, 1);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, level_line_with_threads_running_stays_masked)
{
    unsigned int irq = make_line(handle_level_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    irq_to_desc(irq)->oneshot_mask = 1;
    calls().clear();
    fire(irq);
    EXPECT_EQ(joined(), "mask:7 ack:7");
    irq_to_desc(irq)->oneshot_mask = 0;
    free_irq(irq, &handled_count);
}

// An edge that arrives while the handler runs is handled in the same call.
unsigned int edge_irq;
int edge_runs;
irqreturn_t edge_again(int, void *)
{
    if (edge_runs++ == 0)
        handle_edge_irq(irq_to_desc(edge_irq));
    return IRQ_RET_HANDLED;
}

TEST_F(ChipTest, edge_arriving_during_handling_runs_in_the_same_call)
{
    edge_irq = make_line(handle_edge_irq);
    edge_runs = 0;
    ASSERT_EQ(request_irq(edge_irq, edge_again, 0, "edge", &edge_runs), 0);
    calls().clear();
    fire(edge_irq);
    EXPECT_EQ(edge_runs, 2);
    // ack, the nested edge masks and acks, the loop unmasks and runs again.
    EXPECT_EQ(joined(), "ack:7 mask:7 ack:7 unmask:7");
    free_irq(edge_irq, &edge_runs);
}

TEST_F(ChipTest, edge_while_disabled_stays_pending_and_replays_only_through_retrigger)
{
    unsigned int irq = make_line(handle_edge_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    disable_irq_nosync(irq);
    calls().clear();
    fire(irq);
    irq_descriptor *desc = irq_to_desc(irq);
    EXPECT_TRUE(desc->core_state & IRQS_PENDING);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_MASKED);
    EXPECT_EQ(joined(), "mask:7 ack:7");

    // The chip cannot replay it: pending is dropped, nothing runs.
    calls().clear();
    retrigger_result() = 0;
    enable_irq(irq);
    EXPECT_EQ(joined(), "unmask:7 retrigger:7");
    EXPECT_FALSE(desc->core_state & (IRQS_PENDING | IRQS_REPLAY));
    EXPECT_EQ(handled_count, 0);

    // A chip that re-raises it marks the replay.
    disable_irq_nosync(irq);
    fire(irq);
    retrigger_result() = 1;
    enable_irq(irq);
    EXPECT_TRUE(desc->core_state & IRQS_REPLAY);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, resend_on_a_level_line_refuses_and_clears_pending)
{
    unsigned int irq = make_line(handle_level_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    irq_set_irq_type(irq, IRQ_TRIGGER_HIGH);
    desc->core_state |= IRQS_PENDING;
    calls().clear();
    EXPECT_EQ(irq_resend_check(desc, true), -EINVAL);
    EXPECT_FALSE(desc->core_state & IRQS_PENDING);
    EXPECT_EQ(joined(), "");
}

TEST_F(ChipTest, trigger_codes_set_and_clear_level_in_both_words)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_LOW), 0);
    EXPECT_EQ(desc->line_state & IRQ_TRIGGER_MASK, IRQ_TRIGGER_LOW);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_LEVEL);
    EXPECT_TRUE(desc->status_settings & IRQ_LEVEL);
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_RISING), 0);
    EXPECT_FALSE(desc->line_state & IRQ_DATA_LEVEL);
    EXPECT_FALSE(desc->status_settings & IRQ_LEVEL);
    EXPECT_EQ(desc->status_settings & IRQ_TRIGGER_MASK, IRQ_TRIGGER_RISING);
}

TEST_F(ChipTest, failed_set_type_is_reported_and_keeps_the_trigger)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    irq_set_irq_type(irq, IRQ_TRIGGER_RISING);
    set_type_result() = -EINVAL;
    seam_log_clear();
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_HIGH), -EINVAL);
    EXPECT_EQ(desc->line_state & IRQ_TRIGGER_MASK, IRQ_TRIGGER_RISING);
    EXPECT_NE(strstr(seam_log(), ("genirq: Setting trigger mode 4 for irq " + std::to_string(irq) + " failed").c_str()),
              nullptr)
        << seam_log();
}

void chained_flow(irq_descriptor *) {}

TEST_F(ChipTest, chained_install_and_uninstall)
{
    unsigned int irq = make_line(handle_level_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    irq_set_chained_handler_and_data(irq, chained_flow, &handled_count);
    EXPECT_EQ(desc->action, &irq_chained_action);
    EXPECT_TRUE(desc->status_settings & IRQ_NOREQUEST);
    EXPECT_EQ(desc->depth, 0u);
    EXPECT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), -EINVAL);

    irq_set_chained_handler_and_data(irq, nullptr, nullptr);
    EXPECT_EQ(desc->action, nullptr);
    EXPECT_EQ(desc->handle_irq, handle_bad_irq);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_DISABLED);
    EXPECT_EQ(desc->depth, 1u);
}

TEST_F(ChipTest, flow_on_the_none_chip_is_refused)
{
    int irq = irq_alloc_descs(-1, 100, 1, -1);
    lines.push_back((unsigned int)irq);
    __irq_set_handler(irq, handle_level_irq, false, nullptr);
    EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_bad_irq);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
}

TEST_F(ChipTest, modify_status_mirrors_settings_into_the_line_state)
{
    unsigned int irq = make_line(handle_level_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    irq_modify_status(irq, 0, IRQ_NOBALANCE | IRQ_LEVEL | IRQ_TRIGGER_HIGH);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_NOBALANCE);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_LEVEL);
    EXPECT_EQ(desc->line_state & IRQ_TRIGGER_MASK, IRQ_TRIGGER_HIGH);
    irq_modify_status(irq, IRQ_NOBALANCE | IRQ_LEVEL | IRQ_TRIGGER_MASK, 0);
    EXPECT_FALSE(desc->line_state & (IRQ_DATA_NOBALANCE | IRQ_DATA_LEVEL));
    // No trigger in the settings: the line keeps its own.
    EXPECT_EQ(desc->line_state & IRQ_TRIGGER_MASK, IRQ_TRIGGER_HIGH);
}

} // namespace
