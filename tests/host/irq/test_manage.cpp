// Requesting and freeing lines: sharing rules, enable/disable depth, wake
// sources and the messages of misuse.
#include "irq/irq_fixture.h"

using namespace irqtest;

namespace {

int runs;
irqreturn_t handled(int, void *)
{
    runs++;
    return IRQ_RET_HANDLED;
}
// Only their addresses are used, as two distinct dev cookies.
int dev_a, dev_b;

class ManageTest : public IrqTest {
protected:
    void SetUp() override
    {
        IrqTest::SetUp();
        runs = 0;
    }
};

TEST_F(ManageTest, request_checks_flags_and_line)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    // Each row breaks one rule: a number that means no line, sharing without a cookie, sharing
    // with no-autoenable, conditional suspend without sharing, conditional suspend together with
    // no-suspend, and a number past the last descriptor.
    struct {
        unsigned int irq;
        unsigned long flags;
        void *dev;
        int expect;
    } cases[] = {
        {IRQ_NOT_CONNECTED, 0, &dev_a, -ENOTCONN},
        {irq, IRQ_REQ_SHARED, nullptr, -EINVAL},
        {irq, IRQ_REQ_SHARED | IRQ_REQ_NO_AUTOEN, &dev_a, -EINVAL},
        {irq, IRQ_REQ_COND_SUSPEND, &dev_a, -EINVAL},
        {irq, IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_NO_SUSPEND, &dev_a, -EINVAL},
        {IRQ_BITMAP_BITS + 3, 0, &dev_a, -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(request_irq(c.irq, handled, c.flags, "x", c.dev), c.expect) << c.flags;
    // With neither a handler nor a thread function there would be nothing to run.
    EXPECT_EQ(request_threaded_irq(irq, nullptr, nullptr, 0, "x", &dev_a), -EINVAL);
    // A line no domain mapped cannot be requested.
    int raw = irq_alloc_descs(-1, 100, 1, -1);
    lines.push_back((unsigned int)raw);
    EXPECT_EQ(request_irq((unsigned int)raw, handled, 0, "x", &dev_a), -EINVAL);
    // None of the refused requests may leave an action behind on the line.
    EXPECT_EQ(irq_to_desc(irq)->action, nullptr);
}

TEST_F(ManageTest, first_request_starts_and_last_free_shuts_the_line_down)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, "a", &dev_a), 0);
    // The trigger, 4 for high, is set before the unmask, so the line never opens with the wrong
    // type.
    EXPECT_EQ(joined(), "set_type:7=4 unmask:7");
    EXPECT_EQ(desc->depth, 0u);
    EXPECT_TRUE(desc->line_state & (IRQ_DATA_STARTED | IRQ_DATA_ACTIVATED));
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, "b", &dev_b), 0);
    // From here on only the frees are recorded.
    calls().clear();
    // free_irq returns the name given at the request, which lets the caller release it if it was
    // allocated.
    EXPECT_STREQ(free_irq(irq, &dev_a), "a");
    // The second user still needs the line, so the first free does not touch the chip.
    EXPECT_EQ(joined(), "");
    EXPECT_STREQ(free_irq(irq, &dev_b), "b");
    EXPECT_EQ(joined(), "mask:7");
    // With the last user gone the line is masked and back at depth 1, as before any request.
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_FALSE(desc->line_state & (IRQ_DATA_STARTED | IRQ_DATA_ACTIVATED));
}

TEST_F(ManageTest, sharing_with_another_trigger_is_a_flags_mismatch)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_TRIGGER_RISING, "first", &dev_a), 0);
    seam_log_clear();
    EXPECT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_TRIGGER_FALLING, "second", &dev_b), -EBUSY);
    char want[128];
    // 0x80 is the shared flag, with 2 for falling and 1 for rising. The request that failed comes
    // first and the holder second.
    snprintf(want, sizeof want, "genirq: Flags mismatch irq %u. 00000082 (second) vs. 00000081 (first)\n", irq);
    EXPECT_NE(strstr(seam_log(), want), nullptr) << seam_log();
    // Expected mismatches stay silent; a non-shared first user refuses all.
    seam_log_clear();
    // IRQ_REQ_PROBE_SHARED says that the caller expects a refusal, so the same mismatch gives
    // -EBUSY without a message.
    EXPECT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED | IRQ_TRIGGER_FALLING, "probe",
                          &dev_b),
              -EBUSY);
    EXPECT_EQ(strstr(seam_log(), "Flags mismatch"), nullptr);
    free_irq(irq, &dev_a);
    ASSERT_EQ(request_irq(irq, handled, 0, "only", &dev_a), 0);
    // Sharing needs the consent of both sides, so a shared request cannot join an exclusive
    // holder.
    EXPECT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "late", &dev_b), -EBUSY);
    free_irq(irq, &dev_a);
}

TEST_F(ManageTest, depth_counts_nested_disables_and_warns_when_unbalanced)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "a", &dev_a), 0);
    disable_irq(irq);
    disable_irq(irq);
    EXPECT_EQ(desc->depth, 2u);
    // Depth goes from 2 to 1, so the line stays off: each disable needs its own enable.
    enable_irq(irq);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_DISABLED);
    enable_irq(irq);
    EXPECT_EQ(desc->depth, 0u);
    EXPECT_FALSE(desc->line_state & IRQ_DATA_DISABLED);
    seam_log_clear();
    // One enable too many is reported and depth stays at 0. Counting down would wrap the unsigned
    // value and leave the line disabled for good.
    enable_irq(irq);
    EXPECT_EQ(desc->depth, 0u);
    char want[64];
    snprintf(want, sizeof want, "Unbalanced enable for IRQ %u\n", irq);
    EXPECT_NE(strstr(seam_log(), want), nullptr) << seam_log();
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    free_irq(irq, &dev_a);
}

// disable_irq and enable_irq do the usual line in line; every state of
// depth, masking, pending, suspend and trigger, and a chip with a disable
// slot or an eager line, must end as the general calls leave it: the same
// descriptor words and chip calls, and the same warnings.
TEST_F(ManageTest, disable_and_enable_match_the_general_path_in_every_line_state)
{
    // A copy of the fake chip with a disable callback. With one the chip is told at once, without
    // one the disable is lazy, so both branches get covered.
    const irq_chip_ops disabling = [] {
        irq_chip_ops c = fake_chip;
        c.irq_disable = fake_disable;
        return c;
    }();
    // All that a call may change on a line, plus the chip calls it made. Two paths agree when
    // these are equal.
    struct outcome {
        unsigned int depth;
        u32 line, core, status;
        std::string calls;
        bool operator==(const outcome &) const = default;
    };
    // The words of a new line, which set_up takes as the base for every state. The lambda holds it
    // by reference, so it sees the value stored later.
    outcome fresh{};
    // Builds one state out of n: the remainder by 3 is the depth, and each bit from 4 upwards
    // turns on one flag. 70 is 64 + 4 + 2, which gives depth 1, started and suspended.
    auto set_up = [&](unsigned int irq, unsigned int n) {
        irq_descriptor *desc = irq_to_desc(irq);
        desc->depth = n % 3;
        desc->line_state = fresh.line | IRQ_DATA_ACTIVATED;
        desc->core_state = fresh.core;
        desc->status_settings = fresh.status;
        if (n & 4)
            desc->line_state |= IRQ_DATA_STARTED;
        if (n & 8)
            desc->line_state |= IRQ_DATA_MASKED;
        if (n & 16)
            desc->line_state |= IRQ_DATA_DISABLED;
        if (n & 32)
            desc->core_state |= IRQS_PENDING;
        if (n & 64)
            desc->core_state |= IRQS_SUSPEND;
        if (n & 128)
            desc->status_settings |= IRQ_LEVEL;
        if (n & 256)
            desc->status_settings |= IRQ_UNLAZY;
        if (n & 512)
            desc->core_state |= IRQS_REPLAY;
        calls().clear();
    };
    // Reads the shared call log, so it must run before set_up clears that log for the other line.
    auto result = [&](unsigned int irq) {
        irq_descriptor *desc = irq_to_desc(irq);
        return outcome{desc->depth, desc->line_state, desc->core_state, desc->status_settings, joined()};
    };
    // The reference for enable_irq: look up and lock the descriptor, run the common enable step,
    // unlock. The lock is needed because that step changes depth and state together.
    auto general_enable = [](unsigned int irq) {
        unsigned long flags;
        irq_descriptor *desc = irq_desc_lock_get(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
        irq_enable_core(desc);
        irq_desc_lock_put(desc, flags, true);
    };
    // The reference for disable_irq: disable first, then wait for a running handler. Waiting first
    // would let a new one start in between.
    auto general_disable = [](unsigned int irq) {
        disable_irq_nosync(irq);
        synchronize_irq(irq);
    };
    int differ = 0;
    for (const irq_chip_ops *chip : {&fake_chip, &disabling}) {
        // Two lines with the same 7 and the same chip, one for each path, so that their recorded
        // calls can be compared as text.
        const unsigned int a = make_line(handle_fasteoi_irq, 7, chip), b = make_line(handle_fasteoi_irq, 7, chip);
        // Taken before any state is forced on the line, and used for both.
        fresh = result(a);
        // 1024 states cover every mix of the eight flags in bits 4 to 512, with the depth changing
        // along the way.
        for (unsigned int n = 0; n < 1024; n++) {
            for (bool enable : {true, false}) {
                // Unbalanced, or the last enable of a suspended line: a few
                // states show each path warns once (reading the log is slow).
                const bool unbalanced = enable && (n % 3 == 0 || (n % 3 == 1 && (n & 64)));
                const bool logged = n < 128;
                if (unbalanced && !logged)
                    continue;
                if (logged)
                    seam_log_clear();
                set_up(a, n);
                if (enable)
                    enable_irq(a);
                else
                    disable_irq(a);
                const outcome fast = result(a);
                const int fast_warned = logged ? count_of(seam_log(), "WARNING") : 0;
                if (logged)
                    seam_log_clear();
                set_up(b, n);
                if (enable)
                    general_enable(b);
                else
                    general_disable(b);
                const outcome general = result(b);
                const int general_warned = logged ? count_of(seam_log(), "WARNING") : 0;
                EXPECT_EQ(fast_warned, general_warned) << n;
                // Equal counts alone would also hold if neither path warned, so the expected
                // number is checked too.
                EXPECT_EQ(fast_warned, unbalanced ? 1 : 0) << n;
                // The counter moves only on a difference, and only the first eight are printed in
                // full, so one broken rule does not fill the output.
                if (!(fast == general) && differ++ < 8)
                    ADD_FAILURE() << (enable ? "enable" : "disable") << " state " << n << " chip " << chip->name
                                  << (chip == &disabling ? "+disable" : "") << ": depth " << fast.depth << "/"
                                  << general.depth << " line " << fast.line << "/" << general.line << " core "
                                  << fast.core << "/" << general.core << " status " << fast.status << "/"
                                  << general.status << " calls '" << fast.calls << "'/'" << general.calls << "'";
            }
        }
    }
    // Fails the test on the total, including differences that were not printed.
    EXPECT_EQ(differ, 0);
}

TEST_F(ManageTest, no_autoen_request_leaves_the_line_off)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_NO_AUTOEN, "a", &dev_a), 0);
    // The request succeeds but keeps the line at depth 1 with the chip untouched, so the driver
    // chooses when interrupts may start.
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_FALSE(desc->line_state & IRQ_DATA_STARTED);
    EXPECT_EQ(joined(), "");
    // This first enable does the startup that the request left out.
    enable_irq(irq);
    EXPECT_EQ(joined(), "unmask:7");
    free_irq(irq, &dev_a);
}

TEST_F(ManageTest, free_of_an_unknown_device_warns_and_returns_null)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "a", &dev_a), 0);
    seam_log_clear();
    // The cookie selects the action, so an unknown one matches nothing, and the action of the real
    // owner must stay in place.
    EXPECT_EQ(free_irq(irq, &dev_b), nullptr);
    char want[64];
    snprintf(want, sizeof want, "Trying to free already-free IRQ %u\n", irq);
    EXPECT_NE(strstr(seam_log(), want), nullptr) << seam_log();
    EXPECT_NE(irq_to_desc(irq)->action, nullptr);
    free_irq(irq, &dev_a);
}

TEST_F(ManageTest, free_from_interrupt_context_frees_nothing)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    ASSERT_EQ(request_irq(irq, handled, 0, "a", &dev_a), 0);
    seam_log_clear();
    // Raising the preempt count makes the code believe it runs in a hard interrupt, where free_irq
    // may not be used because it can sleep.
    preempt_count_add(HARDIRQ_OFFSET);
    EXPECT_EQ(free_irq(irq, &dev_a), nullptr);
    // Must be undone before the real free at the end, which would be refused as well.
    preempt_count_sub(HARDIRQ_OFFSET);
    char want[64];
    snprintf(want, sizeof want, "Trying to free IRQ %u from IRQ context!\n", irq);
    EXPECT_NE(strstr(seam_log(), want), nullptr) << seam_log();
    ASSERT_NE(irq_to_desc(irq)->action, nullptr);
    // The early return must not leave the request mutex held, or the next request or free on this
    // line would hang.
    EXPECT_FALSE(mutex_is_locked(&irq_to_desc(irq)->request_mutex));
    EXPECT_STREQ(free_irq(irq, &dev_a), "a");
}

TEST_F(ManageTest, a_later_shared_request_revives_a_line_disabled_as_spurious)
{
    unsigned int irq = make_line(handle_fasteoi_irq);
    irq_descriptor *desc = irq_to_desc(irq);
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "a", &dev_a), 0);
    // Puts the line by hand into the state the spurious detector leaves: flag set, depth raised
    // from 0 to 1, line disabled.
    desc->core_state |= IRQS_SPURIOUS_OFF;
    desc->depth++;
    irq_line_disable(desc);
    desc->unhandled_count = 50;
    // A new handler may be the one that can quiet the device, so the line gets another chance: the
    // flag goes, depth returns to 0 and the unhandled count starts over.
    ASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "b", &dev_b), 0);
    EXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF);
    EXPECT_EQ(desc->depth, 0u);
    EXPECT_FALSE(desc->line_state & IRQ_DATA_DISABLED);
    EXPECT_EQ(desc->unhandled_count, 0u);
    free_irq(irq, &dev_a);
    free_irq(irq, &dev_b);
}

int wake_calls;
int set_wake(irq_data *, unsigned int)
{
    // Counts how often the chip is really asked, as opposed to how often a driver calls.
    wake_calls++;
    return 0;
}

TEST_F(ManageTest, wake_depth_asks_the_chip_at_the_edges_only)
{
    // A copy, so that fake_chip itself stays without a wake callback for the plain line at the
    // end.
    static irq_chip_ops chip = fake_chip;
    chip.irq_set_wake = set_wake;
    unsigned int irq = make_line(handle_fasteoi_irq, 7, &chip);
    irq_descriptor *desc = irq_to_desc(irq);
    wake_calls = 0;
    EXPECT_EQ(enable_irq_wake(irq), 0);
    EXPECT_EQ(enable_irq_wake(irq), 0);
    // Only the step from 0 to 1 reaches the chip; the second enable just raises the depth.
    EXPECT_EQ(wake_calls, 1);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_WAKEUP);
    EXPECT_EQ(disable_irq_wake(irq), 0);
    EXPECT_EQ(disable_irq_wake(irq), 0);
    // Going from 2 to 1 is silent and from 1 to 0 asks the chip, which makes two calls over the
    // whole sequence.
    EXPECT_EQ(wake_calls, 2);
    EXPECT_FALSE(desc->line_state & IRQ_DATA_WAKEUP);
    seam_log_clear();
    // The depth is already 0, so this is warned of, yet the return value is still 0.
    EXPECT_EQ(disable_irq_wake(irq), 0);
    EXPECT_NE(strstr(seam_log(), "wake disable"), nullptr);

    unsigned int plain = make_line(handle_fasteoi_irq);
    EXPECT_EQ(enable_irq_wake(plain), -ENXIO);
    // The failed call must leave the depth at 0, or a later enable would take the chip as already
    // armed.
    EXPECT_EQ(irq_to_desc(plain)->wake_depth, 0u);
}

} // namespace
