// Softirq vectors, the run loop's limits, bottom-half sections and tasklets.
#include "irq/irq_fixture.h"
#include <morvu/sched.h>

using namespace irqtest;

namespace {

// Drives softirq vectors through simulated interrupts, bottom-half sections and direct runs, and
// counts how often the handlers are called. The pending mask, the preempt count, the ksoftirqd
// pointer and the switches below are globals shared by the tests, so the fixture resets the mask,
// the pointer and the switches before each one. Work is raised first and runs later, at interrupt
// exit, when bottom halves are enabled again or on an explicit run. Most checks therefore look at
// both the run counters and what is still pending.
int block_runs, netrx_runs;
bool block_reraises, block_ticks;
void block_action(softirq_action *)
{
    block_runs++;
    if (block_ticks)
        seam_jiffies_advance(1);
    if (block_reraises)
        softirq_raise(BLOCK_SOFTIRQ);
}
void netrx_action(softirq_action *) { netrx_runs++; }

class SoftirqTest : public IrqTest {
protected:
    void SetUp() override
    {
        IrqTest::SetUp();
        // The softirq core is set up once per process; the handlers are registered anew for each
        // test.
        static bool booted;
        if (!booted) {
            softirq_boot_init();
            booted = true;
        }
        softirq_register_action(BLOCK_SOFTIRQ, block_action);
        softirq_register_action(NET_RX_SOFTIRQ, netrx_action);
        block_runs = netrx_runs = 0;
        block_reraises = block_ticks = false;
        irq_stat.__softirq_pending = 0;
        // With no thread and no forced threading, an interrupt exit runs the pending vectors
        // itself. Tests that want work left to the thread change one of these two.
        ksoftirqd = nullptr;
        force_irqthreads = false;
    }
    void TearDown() override
    {
        softirq_register_action(BLOCK_SOFTIRQ, nullptr);
        softirq_register_action(NET_RX_SOFTIRQ, nullptr);
        irq_stat.__softirq_pending = 0;
        ksoftirqd = nullptr;
        IrqTest::TearDown();
    }
    // An interrupt that raises vectors and leaves.
    void interrupt_raising(u32 mask)
    {
        // The flag is 0 from before the entry until after the exit, as the raise call used here is
        // the one for interrupts already off.
        seam_irq_flag = 0;
        hardirq_enter();
        for (unsigned int nr = 0; nr < NR_SOFTIRQS; nr++)
            if (mask & (1u << nr))
                softirq_raise_irqs_off(nr);
        // Pending vectors run inside this call, unless an outer interrupt, a bottom-half section
        // or the thread settings hold them back.
        hardirq_exit();
        seam_irq_flag = 1;
    }
};

TEST_F(SoftirqTest, interrupt_exit_runs_what_the_interrupt_raised)
{
    // The statistics add up over the whole process, so only the difference is compared.
    unsigned int before = kstat.softirqs[BLOCK_SOFTIRQ];
    interrupt_raising(1u << BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs, 1);
    EXPECT_EQ(kstat.softirqs[BLOCK_SOFTIRQ], before + 1);
    EXPECT_EQ(preempt_count(), 0u);
    EXPECT_EQ(softirq_pending_mask(), 0u);
    EXPECT_EQ(seam_irq_flag, 1ul);
}

TEST_F(SoftirqTest, nested_exit_and_bottom_half_sections_leave_the_work)
{
    preempt_count_add(HARDIRQ_OFFSET); // an interrupt already in progress
    interrupt_raising(1u << BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs, 0);
    // Dropping the count directly is not an interrupt exit, so the raised vector stays pending
    // into the next part.
    preempt_count_sub(HARDIRQ_OFFSET);

    local_bh_disable();
    interrupt_raising(1u << BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs, 0);
    local_bh_enable();
    // Both interrupts raised the same vector, which is a single pending bit, so one run settles
    // them.
    EXPECT_EQ(block_runs, 1);
    EXPECT_EQ(preempt_count(), 0u);
}

TEST_F(SoftirqTest, raise_from_process_context_runs_nothing_inline)
{
    softirq_raise(BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs, 0);
    EXPECT_EQ(softirq_pending_mask(), 1u << BLOCK_SOFTIRQ);
    local_bh_disable();
    softirq_raise(BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs, 0);
    // The outermost enable is a point where pending work runs, including the raise made before the
    // section began.
    local_bh_enable();
    EXPECT_EQ(block_runs, 1);
}

TEST_F(SoftirqTest, a_vector_that_keeps_raising_itself_runs_ten_times_per_call)
{
    block_reraises = true;
    interrupt_raising(1u << BLOCK_SOFTIRQ);
    EXPECT_EQ(block_runs, 10);
    // Each run raises the vector again, so after the tenth and last pass the bit is still set for
    // a later run.
    EXPECT_EQ(softirq_pending_mask(), 1u << BLOCK_SOFTIRQ);
}

TEST_F(SoftirqTest, the_loop_stops_restarting_once_the_tick_moves)
{
    block_reraises = true;
    block_ticks = true;
    interrupt_raising(1u << BLOCK_SOFTIRQ);
    // The handler moves jiffies by 1 during the first pass, which ends the restarts long before
    // the limit of ten.
    EXPECT_EQ(block_runs, 1);
}

TEST_F(SoftirqTest, a_running_ksoftirqd_keeps_non_tasklet_work)
{
    task_struct thread = {};
    thread.state = 0; // running
    ksoftirqd = &thread;
    interrupt_raising(1u << NET_RX_SOFTIRQ);
    EXPECT_EQ(netrx_runs, 0);
    EXPECT_EQ(softirq_pending_mask(), 1u << NET_RX_SOFTIRQ);
    // Tasklet work is never left to the thread: everything runs.
    interrupt_raising(1u << TASKLET_SOFTIRQ);
    EXPECT_EQ(netrx_runs, 1);
    // The NET_RX bit left over from the first interrupt is run along with the tasklet vector.
    EXPECT_EQ(softirq_pending_mask(), 0u);
}

TEST_F(SoftirqTest, threadirqs_leaves_every_exit_to_the_thread)
{
    force_irqthreads = true;
    interrupt_raising(1u << BLOCK_SOFTIRQ);
    force_irqthreads = false;
    EXPECT_EQ(block_runs, 0);
    EXPECT_EQ(softirq_pending_mask(), 1u << BLOCK_SOFTIRQ);
}

int tasklet_runs;
tasklet self_tasklet;
void reschedules_itself(tasklet *t)
{
    tasklet_runs++;
    // Scheduling from inside the callback takes effect because the scheduled bit is already
    // cleared when the callback runs.
    tasklet_schedule(t);
}

TEST_F(SoftirqTest, self_rescheduling_tasklet_runs_ten_times_and_stays_pending)
{
    tasklet_runs = 0;
    tasklet_setup(&self_tasklet, reschedules_itself);
    tasklet_schedule(&self_tasklet);
    softirq_run_pending();
    EXPECT_EQ(tasklet_runs, 10);
    EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &self_tasklet.state));
    EXPECT_EQ(softirq_pending_mask(), 1u << TASKLET_SOFTIRQ);
    // Stop it: disabled, it stays queued; kill then waits for nothing.
    tasklet_disable(&self_tasklet);
    // The callback is not called while the tasklet is disabled, but the tasklet stays queued.
    softirq_run_pending();
    tasklet_enable(&self_tasklet);
    // A callback that does not reschedule lets the next run empty the queue, so this global
    // tasklet does not carry over into later tests.
    self_tasklet.callback = [](tasklet *) {};
    softirq_run_pending();
    EXPECT_FALSE(test_bit(TASKLET_STATE_SCHED, &self_tasklet.state));
}

std::vector<unsigned long> order;
void record_data(unsigned long data) { order.push_back(data); }

TEST_F(SoftirqTest, tasklets_run_once_in_order_and_disabled_ones_wait)
{
    order.clear();
    tasklet a, b, c;
    tasklet_init(&a, record_data, 1);
    tasklet_init(&b, record_data, 2);
    tasklet_init(&c, record_data, 3);
    tasklet_disable(&a);
    tasklet_schedule(&a);
    tasklet_schedule(&b);
    // The second schedule of b does nothing, as its scheduled bit is already set; b shows up once
    // in the order.
    tasklet_schedule(&b);
    tasklet_schedule(&c);
    softirq_run_pending();
    EXPECT_EQ(order, (std::vector<unsigned long>{2, 3}));
    // The disabled tasklet keeps its scheduled bit and its vector stays pending, so it runs after
    // the enable without being scheduled again.
    EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &a.state));
    EXPECT_EQ(softirq_pending_mask(), 1u << TASKLET_SOFTIRQ);
    tasklet_enable(&a);
    softirq_run_pending();
    EXPECT_EQ(order, (std::vector<unsigned long>{2, 3, 1}));
    EXPECT_EQ(softirq_pending_mask(), 0u);

    // High-priority tasklets run from vector 0.
    unsigned int hi = kstat.softirqs[HI_SOFTIRQ];
    tasklet_hi_schedule(&b);
    softirq_run_pending();
    EXPECT_EQ(order.back(), 2u);
    EXPECT_EQ(kstat.softirqs[HI_SOFTIRQ], hi + 1);
}

void leaks_a_bh_level(unsigned long) { local_bh_disable(); }

TEST_F(SoftirqTest, a_handler_leaking_a_bottom_half_level_is_reported_and_repaired)
{
    tasklet t;
    tasklet_init(&t, leaks_a_bh_level, 0);
    tasklet_schedule(&t);
    seam_log_clear();
    local_bh_disable();
    // Closing an empty section is enough to run the tasklet that is already pending.
    local_bh_enable();
    const char *log = seam_log();
    EXPECT_NE(strstr(log, "softirq: huh, entered softirq 6 TASKLET "), nullptr) << log;
    // The counts differ by 0x200, the one level the handler's local_bh_disable left behind. The
    // final check shows that this level was taken off again.
    EXPECT_NE(strstr(log, " with preempt_count 00000101, exited with 00000301?\n"), nullptr) << log;
    EXPECT_EQ(preempt_count(), 0u);
}

TEST_F(SoftirqTest, tasklet_kill)
{
    tasklet t;
    tasklet_init(&t, record_data, 9);
    tasklet_kill(&t);
    EXPECT_EQ(t.state, 0u);

    // In interrupt context a scheduled tasklet cannot be waited for.
    tasklet_schedule(&t);
    // Raising the count by hand makes this look like softirq context. Waiting there could not end,
    // as the tasklet cannot run until that context is left, so kill only logs and returns.
    preempt_count_add(SOFTIRQ_OFFSET);
    seam_log_clear();
    tasklet_kill(&t);
    preempt_count_sub(SOFTIRQ_OFFSET);
    EXPECT_NE(strstr(seam_log(), "softirq: Attempt to kill tasklet from interrupt\n"), nullptr);
    EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
    order.clear();
    // The tasklet lives on this stack frame, so it has to run and leave the queue before the test
    // returns.
    softirq_run_pending();
    EXPECT_EQ(order, (std::vector<unsigned long>{9}));
}

} // namespace
