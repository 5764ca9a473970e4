// The spurious-interrupt detector with a controllable jiffies.
#include "irq/irq_fixture.h"
#include <morvu/timer.h>
#include <morvu/moduleparam.h>
#include <cstring>

struct softirq_action;
void timer_wheel_softirq(softirq_action *h);

using namespace irqtest;

namespace {

int polled;
irqreturn_t nobody(int, void *)
{
    polled++;
    return IRQ_RET_NONE;
}
int dev;

class SpuriousTest : public IrqTest {
protected:
    unsigned int irq = 0;
    irq_descriptor *desc = nullptr;

    void SetUp() override
    {
        IrqTest::SetUp();
        polled = 0;
        irq = make_line(handle_fasteoi_irq);
        desc = irq_to_desc(irq);
        ASSERT_EQ(request_irq(irq, nobody, IRQ_REQ_SHARED, "stuck", &dev), 0);
    }
    void TearDown() override
    {
        free_irq(irq, &dev);
        IrqTest::TearDown();
    }

    // 100,000 events of which the first handled_first are handled.
    void window(unsigned int handled_first, unsigned long jiffies_step = 0)
    {
        for (unsigned int i = 0; i < 100000; i++) {
            seam_jiffies_advance(jiffies_step);
            irq_note_result(desc, i < handled_first ? IRQ_RET_HANDLED : IRQ_RET_NONE);
        }
    }
};

TEST_F(SpuriousTest, line_with_99901_unhandled_of_100000_is_disabled_and_polled)
{
    // The wheel's clock starts at the fixture's jiffies.
    timer_wheel_boot_init();
    seam_log_clear();
    window(99);
    char want[96];
    snprintf(want, sizeof want, "irq %u: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    const char *log = seam_log();
    const char *at = strstr(log, want);
    ASSERT_NE(at, nullptr) << log;
    // One line per handler follows.
    at = strstr(at, "handlers:\n[<");
    ASSERT_NE(at, nullptr) << log;
    snprintf(want, sizeof want, "Disabling IRQ #%u\n", irq);
    EXPECT_NE(strstr(at, want), nullptr) << log;
    EXPECT_TRUE(desc->core_state & IRQS_SPURIOUS_OFF);
    EXPECT_TRUE(desc->line_state & IRQ_DATA_DISABLED);
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_EQ(desc->note_count, 0u);
    EXPECT_EQ(desc->unhandled_count, 0u);

    // The poll timer runs every 10 jiffies and calls the disabled line's
    // handlers; the wheel runs a timer one jiffy after its expiry.
    polled = 0;
    timer_wheel_softirq(nullptr);
    EXPECT_EQ(polled, 0);
    seam_jiffies_advance(10);
    timer_wheel_softirq(nullptr);
    EXPECT_EQ(polled, 0);
    seam_jiffies_advance(1);
    timer_wheel_softirq(nullptr);
    EXPECT_EQ(polled, 1);
    seam_jiffies_advance(10);
    timer_wheel_softirq(nullptr);
    EXPECT_EQ(polled, 1);
    seam_jiffies_advance(1);
    timer_wheel_softirq(nullptr);
    EXPECT_EQ(polled, 2);
    // A poll does not count as an event of the line.
    EXPECT_EQ(desc->note_count, 0u);

    // Free stops the polling of this line: it has no action left.
    free_irq(irq, &dev);
    seam_jiffies_advance(11);
    timer_wheel_softirq(nullptr);
    EXPECT_EQ(polled, 2);
    ASSERT_EQ(request_irq(irq, nobody, IRQ_REQ_SHARED, "stuck", &dev), 0);
}

TEST_F(SpuriousTest, line_with_99900_unhandled_is_kept_and_counters_restart)
{
    seam_log_clear();
    window(100);
    EXPECT_EQ(strstr(seam_log(), "nobody cared"), nullptr);
    EXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF);
    EXPECT_EQ(desc->note_count, 0u);
    EXPECT_EQ(desc->unhandled_count, 0u);
}

TEST_F(SpuriousTest, unhandled_events_200ms_apart_never_add_up)
{
    window(0, 20);
    EXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF);
    irq_note_result(desc, IRQ_RET_NONE);
    EXPECT_EQ(desc->unhandled_count, 1u);
    EXPECT_EQ(desc->last_unhandled, (unsigned int)jiffies);
}

TEST_F(SpuriousTest, bogus_results_are_reported_a_hundred_times_in_all)
{
    seam_log_clear();
    for (int i = 0; i < 101; i++)
        irq_note_result(desc, 4);
    char want[64];
    snprintf(want, sizeof want, "irq event %u: bogus return value 4\n", irq);
    EXPECT_EQ(count_of(seam_log(), want), 100);
    EXPECT_EQ(desc->note_count, 0u); // not counted as events
}

TEST_F(SpuriousTest, threaded_verdicts_come_from_what_the_threads_did)
{
    // Each wake after the first is judged by whether a thread reported
    // handled since the previous one.
    irq_note_result(desc, IRQ_WAKE_THREAD);
    EXPECT_EQ(desc->note_count, 0u);
    for (int i = 0; i < 5; i++) {
        atomic_inc(&desc->threads_handled);
        irq_note_result(desc, IRQ_WAKE_THREAD);
    }
    EXPECT_EQ(desc->unhandled_count, 0u);
    EXPECT_EQ(desc->note_count, 5u);
    irq_note_result(desc, IRQ_WAKE_THREAD);
    irq_note_result(desc, IRQ_WAKE_THREAD);
    EXPECT_EQ(desc->unhandled_count, 2u);
    // Handled and woken at once clears the deferral.
    irq_note_result(desc, IRQ_RET_HANDLED | IRQ_WAKE_THREAD);
    EXPECT_FALSE(desc->threads_handled_last & 0x80000000u);
}

TEST_F(SpuriousTest, noirqdebug_turns_the_detector_off)
{
    noirqdebug = true;
    irq_note_settings_changed();
    for (int i = 0; i < 10; i++)
        fire(irq);
    noirqdebug = false;
    irq_note_settings_changed();
    EXPECT_EQ(desc->note_count, 0u);
    EXPECT_EQ(desc->unhandled_count, 0u);
    fire(irq);
    EXPECT_EQ(desc->note_count, 1u);
}

} // namespace

namespace {
irqreturn_t answer;
irqreturn_t answering(int, void *) { return answer; }
} // namespace

// The flow's in-line count against the detector called directly on a twin
// line, for each setting of the two switches and each verdict.
TEST_F(SpuriousTest, flow_counts_as_the_detector_does_under_every_setting)
{
    // The last cases start at the window's end, on a polled line, and with
    // the poller's mark on the line as the flow starts.
    const struct {
        bool off;
        int fixup;
        irqreturn_t ret;
        unsigned int start;
        bool polled;
        bool polling;
    } cases[] = {
        {false, 0, IRQ_RET_HANDLED, 0, false, false}, {false, 0, IRQ_RET_NONE, 0, false, false},
        {false, 1, IRQ_RET_HANDLED, 0, false, false}, {false, 1, IRQ_RET_NONE, 0, false, false},
        {false, 2, IRQ_RET_HANDLED, 0, false, false}, {true, 0, IRQ_RET_HANDLED, 0, false, false},
        {true, 0, IRQ_RET_NONE, 0, false, false},     {true, 1, IRQ_RET_HANDLED, 0, false, false},
        {true, 1, IRQ_RET_NONE, 0, false, false},     {false, 0, IRQ_RET_HANDLED, 99998, false, false},
        {false, 0, IRQ_RET_HANDLED, 5, true, false},  {false, 0, IRQ_RET_NONE, 5, true, false},
        {false, 0, IRQ_RET_HANDLED, 0, false, true},
    };
    for (const auto &c : cases) {
        unsigned int line = make_line(handle_fasteoi_irq), twin = make_line(handle_fasteoi_irq);
        int a;
        ASSERT_EQ(request_irq(line, answering, 0, "answer", &a), 0);
        answer = c.ret;
        noirqdebug = c.off;
        irqfixup = c.fixup;
        irq_note_settings_changed();
        irq_descriptor *d = irq_to_desc(line), *t = irq_to_desc(twin);
        d->note_count = t->note_count = c.start;
        if (c.polled) {
            irq_modify_status(line, 0, IRQ_POLLED);
            irq_modify_status(twin, 0, IRQ_POLLED);
        }
        if (c.polling) {
            d->core_state |= IRQS_POLLING;
            t->core_state |= IRQS_POLLING;
        }
        for (int i = 0; i < 3; i++) {
            fire(line);
            if (!c.off)
                irq_note_result(t, c.ret);
        }
        d->core_state &= ~IRQS_POLLING;
        t->core_state &= ~IRQS_POLLING;
        noirqdebug = false;
        irqfixup = 0;
        irq_note_settings_changed();
        SCOPED_TRACE(testing::Message() << "off " << c.off << " fixup " << c.fixup << " ret " << c.ret
                                        << " polled " << c.polled << " polling " << c.polling);
        EXPECT_EQ(d->note_count, t->note_count);
        EXPECT_EQ(d->unhandled_count, t->unhandled_count);
        if (!c.start) {
            EXPECT_EQ(d->note_count, c.off || c.polling ? 0u : 3u);
        }
        EXPECT_FALSE(d->line_state & IRQ_DATA_INPROGRESS);
        irq_modify_status(line, IRQ_POLLED, 0);
        irq_modify_status(twin, IRQ_POLLED, 0);
        free_irq(line, &a);
    }
}

// The settings written as parameters reach the flow's in-line test: the
// detector goes off and on with "spurious.noirqdebug", and either switch
// turns the flow's one-word test on.
TEST_F(SpuriousTest, parameter_writes_reach_the_flow)
{
    auto set = [](const char *arg) {
        char buf[40];
        strcpy(buf, arg);
        param_args_parse("test", buf, __start___param, (unsigned)(__stop___param - __start___param), -1, -1,
                         nullptr, nullptr);
    };
    set("spurious.noirqdebug=1");
    EXPECT_TRUE(noirqdebug);
    EXPECT_NE(irq_note_general, 0);
    fire(irq);
    EXPECT_EQ(desc->note_count, 0u);
    set("spurious.noirqdebug=0");
    EXPECT_EQ(irq_note_general, 0);
    fire(irq);
    EXPECT_EQ(desc->note_count, 1u);
    set("spurious.irqfixup=2");
    EXPECT_EQ(irqfixup, 2);
    EXPECT_NE(irq_note_general, 0);
    set("spurious.irqfixup=0");
    EXPECT_EQ(irq_note_general, 0);
}
