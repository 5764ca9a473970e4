// Flow handlers and line operations against a call-recording fake chip.
#include "irq/irq_fixture.h"
#include "../../../drivers/char/random_internal.h"

using namespace irqtest;

namespace {

// The handler adds to it, and its address is the dev cookie of most requests here, so free_irq
// must be given the same pointer to find the action.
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
        // The counter is a global that outlives each test, so it goes back to zero before every
        // one.
        handled_count = 0;
    }
};

TEST_F(ChipTest, fasteoi_runs_the_handler_and_ends_the_interrupt)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    EXPECT_EQ(joined(), "unmask:7");
    // The unmask made by the request is dropped, so the next check sees just what the interrupt
    // itself does to the chip.
    calls().clear();
    fire(irq);
    EXPECT_EQ(handled_count, 1);
    EXPECT_EQ(joined(), "eoi:7");
    irq_descriptor *desc = irq_to_desc(irq);
    // One interrupt raises both the total of the line and its per-CPU count by one.
    EXPECT_EQ(desc->total_count, 1u);
    EXPECT_EQ(*desc->percpu_count, 1u);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, fasteoi_lazy_disable_masks_on_the_next_interrupt_and_still_ends_it)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    calls().clear();
    // Disabling only marks the line in the descriptor. The chip is left unmasked until an
    // interrupt really arrives, which saves a chip access when none does.
    disable_irq_nosync(irq);
    EXPECT_EQ(joined(), "");  // lazy: the chip is not touched yet
    fire(irq);
    EXPECT_EQ(handled_count, 0);
    // The flow masks the line because it is disabled, but the eoi must still follow, or the chip
    // would keep treating the interrupt as being served.
    EXPECT_EQ(joined(), "mask:7 eoi:7");
    irq_descriptor *desc = irq_to_desc(irq);
    // The interrupt that was not handled is remembered as pending, while the total below stays 0,
    // since no handler ran for it.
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
    // A level line stays asserted until its handler quiets the device, so it is masked before the
    // handler runs and unmasked only afterwards. Unmasking earlier would raise the same interrupt
    // again at once.
    EXPECT_EQ(joined(), "mask:7 ack:7 unmask:7");
    EXPECT_EQ(handled_count, 1);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, level_line_with_threads_running_stays_masked)
{
    unsigned int irq = make_line(handle_level_irq);
    ASSERT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), 0);
    // A bit in oneshot_mask stands for a threaded handler that has not finished. It is set by
    // hand, so the test needs no real thread.
    irq_to_desc(irq)->oneshot_mask = 1;
    calls().clear();
    fire(irq);
    // The hard handler has run, yet no unmask follows: the device may hold the line up until the
    // thread is done with it.
    EXPECT_EQ(joined(), "mask:7 ack:7");
    // No thread will ever clear the bit, so it is cleared here before the line is freed.
    irq_to_desc(irq)->oneshot_mask = 0;
    free_irq(irq, &handled_count);
}

// An edge that arrives while the handler runs is handled in the same call.
unsigned int edge_irq;
// Counts the runs and also stops the recursion in edge_again, so it has to be zero before the line
// fires.
int edge_runs;
irqreturn_t edge_again(int, void *)
{
    // The first run sees 0 and calls the flow again, as a second edge would. That nested call
    // finds the line in progress, so it masks, acks and leaves the edge pending instead of running
    // the handler. The outer loop then runs the handler once more, which sees 1 and returns,
    // giving two runs in total.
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
    // An edge is not repeated by the device, so a disabled line has to remember it: the flow marks
    // it pending, then masks and acks without running the handler.
    fire(irq);
    irq_descriptor *desc = irq_to_desc(irq);
    EXPECT_TRUE(desc->core_state & IRQS_PENDING);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_MASKED);
    EXPECT_EQ(joined(), "mask:7 ack:7");

    // The chip cannot replay it: pending is dropped, nothing runs.
    calls().clear();
    // Sets what the fake chip answers to a retrigger, 0 meaning that it could not raise the
    // interrupt again.
    retrigger_result() = 0;
    // Enabling unmasks first and asks for the replay second, so that a re-raised edge finds the
    // line open.
    enable_irq(irq);
    EXPECT_EQ(joined(), "unmask:7 retrigger:7");
    EXPECT_FALSE(desc->core_state & (IRQS_PENDING | IRQS_REPLAY));
    EXPECT_EQ(handled_count, 0);

    // A chip that re-raises it marks the replay.
    disable_irq_nosync(irq);
    // The pending mark was dropped above, so a new edge must arrive while the line is disabled
    // before there is anything to replay.
    fire(irq);
    // This must be set before enable_irq, because the retrigger happens inside that call.
    retrigger_result() = 1;
    enable_irq(irq);
    EXPECT_TRUE(desc->core_state & IRQS_REPLAY);
    free_irq(irq, &handled_count);
}

TEST_F(ChipTest, resend_on_a_level_line_refuses_and_clears_pending)
{
    unsigned int irq = make_line(handle_level_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    // The high trigger is what makes this a level line for the resend check, which looks at the
    // state of the line.
    irq_set_irq_type(irq, IRQ_TRIGGER_HIGH);
    // Pending is set by hand, so the check has something to clear without an interrupt being
    // fired.
    desc->core_state |= IRQS_PENDING;
    calls().clear();
    // A level that is still asserted raises the interrupt again by itself once the line is
    // unmasked, so a replay in software is refused and the chip is not asked.
    EXPECT_EQ(irq_resend_check(desc, true), -EINVAL);
    EXPECT_FALSE(desc->core_state & IRQS_PENDING);
    EXPECT_EQ(joined(), "");
}

TEST_F(ChipTest, trigger_codes_set_and_clear_level_in_both_words)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    // The trigger is kept twice, in line_state and in status_settings, and each word also has a
    // level flag derived from it. A low or high trigger sets both flags.
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_LOW), 0);
    EXPECT_EQ(desc->line_state & IRQ_TRIGGER_MASK, IRQ_TRIGGER_LOW);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_LEVEL);
    EXPECT_TRUE(desc->status_settings & IRQ_LEVEL);
    // Going from level to edge must clear the old flags as well as store the new trigger, or the
    // line would still be taken for a level one.
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_RISING), 0);
    EXPECT_FALSE(desc->line_state & IRQ_DATA_LEVEL);
    EXPECT_FALSE(desc->status_settings & IRQ_LEVEL);
    EXPECT_EQ(desc->status_settings & IRQ_TRIGGER_MASK, IRQ_TRIGGER_RISING);
}

TEST_F(ChipTest, failed_set_type_is_reported_and_keeps_the_trigger)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    // A known trigger is put in place first, so the failed change below has something to keep.
    irq_set_irq_type(irq, IRQ_TRIGGER_RISING);
    set_type_result() = -EINVAL;
    seam_log_clear();
    EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_HIGH), -EINVAL);
    EXPECT_EQ(desc->line_state & IRQ_TRIGGER_MASK, IRQ_TRIGGER_RISING);
    // The 4 in the message is the numeric value of IRQ_TRIGGER_HIGH, the type that was asked for
    // and refused.
    EXPECT_NE(strstr(seam_log(), ("genirq: Setting trigger mode 4 for irq " + std::to_string(irq) + " failed").c_str()),
              nullptr)
        << seam_log();
}

// Only the address of this flow matters, as the test never fires the line.
void chained_flow(irq_descriptor *) {}

TEST_F(ChipTest, chained_install_and_uninstall)
{
    unsigned int irq = make_line(handle_level_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    irq_set_chained_handler_and_data(irq, chained_flow, &handled_count);
    // A chained line has no action of its own, so one shared placeholder marks it as taken.
    EXPECT_EQ(desc->action, &irq_chained_action);
    EXPECT_TRUE(desc->status_settings & IRQ_NOREQUEST);
    // Installing the flow also starts the line, since no request_irq will come to do it: depth
    // goes to 0 right away.
    EXPECT_EQ(desc->depth, 0u);
    // IRQ_NOREQUEST is what turns this request away, so a driver cannot attach to a line that
    // feeds another interrupt controller.
    EXPECT_EQ(request_irq(irq, count_handled, 0, "dev", &handled_count), -EINVAL);

    // A null flow uninstalls: the placeholder action goes, handle_bad_irq comes back and the line
    // ends disabled at depth 1.
    irq_set_chained_handler_and_data(irq, nullptr, nullptr);
    EXPECT_EQ(desc->action, nullptr);
    EXPECT_EQ(desc->handle_irq, handle_bad_irq);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_DISABLED);
    EXPECT_EQ(desc->depth, 1u);
}

TEST_F(ChipTest, flow_on_the_none_chip_is_refused)
{
    // Allocated without make_line, so the descriptor has no real chip behind it.
    int irq = irq_alloc_descs(-1, 100, 1, -1);
    lines.push_back((unsigned int)irq);
    __irq_set_handler(irq, handle_level_irq, false, nullptr);
    // A flow needs chip callbacks to mask and ack, so on this line the request is replaced by
    // handle_bad_irq and warned of.
    EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_bad_irq);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
}

TEST_F(ChipTest, modify_status_mirrors_settings_into_the_line_state)
{
    unsigned int irq = make_line(handle_level_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    // The second argument holds the bits to clear and the third the bits to set. Callers change
    // the settings word, and the flags derived from it in line_state must follow.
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

namespace {

// One action of a line in the table below: what its handler answers and
// does, and whether it has a thread to wake.
struct action_spec {
    irqreturn_t result;
    // A handler that answers IRQ_WAKE_THREAD with this false is the case of a missing thread.
    bool thread;
};

// Passed to request_irq as the dev cookie, so each record must keep its address until its action
// is freed.
struct action_rec {
    int id;
    action_spec spec;
    std::string *trace;
};

// Appends the id and a space, so the trace shows both which handlers ran and in what order.
irqreturn_t recording_handler(int, void *dev)
{
    auto *a = static_cast<action_rec *>(dev);
    *a->trace += std::to_string(a->id) + " ";
    return a->spec.result;
}
// Gives an action a non-null thread function; the fake thread never calls it.
irqreturn_t unused_thread_fn(int, void *) { return IRQ_RET_HANDLED; }

// The end-of-interrupt flow as its steps read, for a line that is free to
// run, enabled, has handlers and is not one-shot: the general run of the
// handlers, then the end.
void fasteoi_by_steps(irq_descriptor *desc)
{
    // Cleared before the handlers run, so that a replay or probe mark set while they run is not
    // lost.
    desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
    irq_desc_count(desc);
    irq_event_run(desc);
    desc->irq_data.chip->irq_eoi(&desc->irq_data);
}

// What the caller of a flow can see of a line after an interrupt.
struct line_view {
    // Every field takes part in the comparison, so a new one is checked as soon as both ways fill
    // it in.
    std::string handlers, chip;
    u32 line_state, core_state;
    unsigned int total, cpu, notes, unhandled, last_unhandled;
    u32 threads_handled_last;
    unsigned long oneshot_mask;
    int threads_active;
    std::vector<unsigned long> thread_flags;
    int thread_warnings;
    unsigned int kstat_sum, entropy_count;
    bool irqs_off;

    bool operator==(const line_view &) const = default;
};

// The test framework prints both views with this when they differ. Only the two state words are in
// hex, and std::dec puts the stream back for the counts.
std::ostream &operator<<(std::ostream &os, const line_view &v)
{
    os << "handlers [" << v.handlers << "] chip [" << v.chip << "] line " << std::hex << v.line_state << " core "
       << v.core_state << std::dec << " counts " << v.total << "/" << v.cpu << " notes " << v.notes << " unhandled "
       << v.unhandled << "/" << v.last_unhandled << " threads " << v.threads_handled_last << "/" << v.oneshot_mask
       << "/" << v.threads_active << " flags";
    for (unsigned long f : v.thread_flags)
        os << " " << f;
    return os << " warnings " << v.thread_warnings << " sums " << v.kstat_sum << "/"
              << v.entropy_count << " irqs off " << v.irqs_off;
}

} // namespace

// The flow's in-line usual end and its way on past the first handler
// against the general run over the same lines: one handler or several,
// handled or not, threads woken or missing, and note counts at the
// detector's in-line limit. (A handler that enables interrupts is warned
// of once a boot: test_irqdesc.cpp has it on the flow.)
TEST_F(ChipTest, fasteoi_answers_as_the_general_run_over_action_lists)
{
    constexpr irqreturn_t H = IRQ_RET_HANDLED, N = IRQ_RET_NONE, W = IRQ_WAKE_THREAD;
    const struct {
        const char *what;
        std::vector<action_spec> actions;
        int notes_below_limit; // the note count starts this far below the limit
    } rows[] = {
        {"one handled", {{H, false}}, 1000},
        {"one handled at the last in-line note", {{H, false}}, 1},
        {"one handled at the limit", {{H, false}}, 0},
        {"one not handled", {{N, false}}, 1000},
        {"one waking its thread", {{W, true}}, 1000},
        {"one waking a missing thread", {{W, false}}, 1000},
        {"two handled", {{H, false}, {H, false}}, 1000},
        {"first not handled, second handled", {{N, false}, {H, false}}, 1000},
        {"three mixed", {{N, false}, {H, false}, {W, true}}, 1000},
        {"first wakes, second has no thread", {{W, true}, {W, false}}, 1000},
        {"first wakes, second handled", {{W, true}, {H, false}}, 1000},
    };
    static task_struct fake_thread; // running: its wake changes nothing
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        line_view seen[2];
        // The first way is the real flow and the second the reference. Each gets a new line, so
        // nothing is carried over from one to the other.
        for (int way = 0; way < 2; way++) {
            unsigned int irq = make_line(way == 0 ? handle_fasteoi_irq : fasteoi_by_steps);
            irq_descriptor *desc = irq_to_desc(irq);
            std::string trace;
            // Sized once before the loop: the actions hold pointers into this vector, and growing
            // it would move the records.
            std::vector<action_rec> recs(r.actions.size());
            for (size_t i = 0; i < r.actions.size(); i++) {
                recs[i] = {(int)i, r.actions[i], &trace};
                ASSERT_EQ(request_irq(irq, recording_handler, r.actions.size() > 1 ? IRQ_REQ_SHARED : 0, "dev",
                                      &recs[i]),
                          0);
            }
            size_t i = 0;
            // Threads are attached by hand after the request, so no real one is created. The list
            // is in request order, so i finds the matching row entry.
            for (irq_handler_action *a = desc->action; a; a = a->next, i++) {
                if (r.actions[i].thread) {
                    a->thread_fn = unused_thread_fn;
                    a->thread = &fake_thread;
                    // Each action gets its own bit, 1, 2, 4 and so on, so oneshot_mask tells which
                    // threads were woken.
                    a->thread_mask = 1ul << i;
                }
            }
            // With 1 the first interrupt starts one note short of the limit and the second starts
            // at it, so one row crosses the edge. With 1000 both stay well below.
            desc->note_count = desc->note_fast_limit - (unsigned int)r.notes_below_limit;
            // The states a run clears, so that both ways show they are gone.
            desc->core_state |= IRQS_REPLAY | IRQS_WAITING | IRQS_PENDING;
            seam_log_clear();
            calls().clear();
            // These totals are global and grow over all rows, so only their change is compared.
            const unsigned int sum = kstat.irqs_sum, entropy = irq_randomness.count;
            // Twice: a thread already running is not woken again, a missing
            // one is warned of once.
            bool irqs_off = true;
            for (int n = 0; n < 2; n++) {
                // Interrupts are off when a real one is taken, and the flow must return with them
                // still off.
                seam_irq_flag = 0;
                hardirq_enter();
                generic_handle_irq(irq);
                // Read before hardirq_exit, so the flow alone is judged, and combined so that one
                // bad run of the two is enough to show.
                irqs_off = irqs_off && !seam_irq_flag;
                hardirq_exit();
                seam_irq_flag = 1;
            }
            line_view &v = seen[way];
            v.handlers = trace;
            v.chip = joined();
            v.line_state = desc->line_state;
            v.core_state = desc->core_state;
            v.total = desc->total_count;
            v.cpu = desc->cpu_count;
            // Unsigned, so a count past the limit wraps to a large number, which still compares
            // equal when both ways agree.
            v.notes = desc->note_fast_limit - desc->note_count;
            v.unhandled = desc->unhandled_count;
            v.last_unhandled = desc->last_unhandled;
            v.threads_handled_last = desc->threads_handled_last;
            v.oneshot_mask = desc->oneshot_mask;
            v.threads_active = atomic_read(&desc->threads_active);
            for (irq_handler_action *a = desc->action; a; a = a->next)
                v.thread_flags.push_back(a->thread_flags);
            v.thread_warnings = count_of(seam_log(), "but no thread function available");
            v.kstat_sum = kstat.irqs_sum - sum;
            v.entropy_count = (irq_randomness.count - entropy) & 0xffff; // less the in-flight mark
            v.irqs_off = irqs_off;
            // The fake thread is no task that could be stopped, so it is taken off each action
            // before free_irq sees it.
            for (irq_handler_action *a = desc->action; a; a = a->next) {
                a->thread = nullptr;
                a->thread_fn = nullptr;
            }
            // No thread will run to bring this count down, so it is reset before the lines are
            // freed.
            atomic_set(&desc->threads_active, 0);
            for (auto &rec : recs)
                free_irq(irq, &rec);
        }
        EXPECT_EQ(seen[0], seen[1]);
        // An id and its space are 2 characters and the line fires twice, which makes 4 per action:
        // three actions give "0 1 2 0 1 2 ", 12 in all. Without this, two ways that both ran
        // nothing would pass as equal.
        EXPECT_EQ(seen[0].handlers.size(), 4 * r.actions.size()) << "every handler ran twice";
    }
}
