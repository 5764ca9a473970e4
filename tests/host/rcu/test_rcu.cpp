// Classic RCU on the host: the split of the pending list at a quiescent
// state, the softirq's run in queue order, the kvfree form, the tick's and
// the idle task's requests, and the waiters' de-duplication.
#include <vector>
#include "locking/lock_fixture.h"
#include "seam/seam.h"
#include <morvu/rcupdate_wait.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>

namespace {

// Queues callbacks on nodes that carry a tag and reads the order of execution from the recorded
// tags. A test moves time by hand: rcu_note_quiescent ends a grace period and raises the softirq,
// run_rcu_softirq then runs what is due, and seam_rcu_quiescent drives the callbacks through in
// one call. The queue, the pending mask and the recordings are global, so the fixture drains and
// clears them around each test.
std::vector<int> ran;
// Grows in step with ran: entry i tells whether callback i ran in softirq context and outside hard
// interrupts.
std::vector<bool> ran_in_softirq;

struct tagged {
    rcu_callback_node node;
    int tag;
};

void record(rcu_callback_node *n)
{
    // The callback receives only the node; container_of steps back to the object around it.
    ran.push_back(container_of(n, tagged, node)->tag);
    ran_in_softirq.push_back(in_softirq() && !in_hardirq());
    // The function pointer is already cleared when the callback runs.
    EXPECT_EQ(n->func, nullptr);
}

bool rcu_softirq_pending() { return softirq_pending_mask() & (1u << RCU_SOFTIRQ); }

// The RCU vector as the softirq loop runs it.
void run_rcu_softirq()
{
    // The bit is cleared before the callbacks run, so a raise made by one of them is not lost.
    irq_stat.__softirq_pending &= ~(1u << RCU_SOFTIRQ);
    preempt_count_add(SOFTIRQ_OFFSET);
    rcu_softirq_run_callbacks(nullptr);
    preempt_count_sub(SOFTIRQ_OFFSET);
}

class RcuTest : public LockTest {
public:
    void SetUp() override
    {
        LockTest::SetUp();
        // Drains leftovers before the recordings are cleared, because a late callback could still
        // add to them.
        seam_rcu_quiescent();
        ran.clear();
        ran_in_softirq.clear();
    }
    void TearDown() override
    {
        seam_rcu_quiescent();
        irq_stat.__softirq_pending &= ~(1u << RCU_SOFTIRQ);
        LockTest::TearDown();
    }
};

TEST_F(RcuTest, callbacks_wait_for_a_quiescent_state_and_run_in_queue_order)
{
    tagged a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
    call_rcu(&a.node, record);
    call_rcu(&b.node, record);
    call_rcu(&c.node, record);
    // The callbacks are queued but no quiescent state has passed, so even a direct run finds
    // nothing due.
    run_rcu_softirq();
    EXPECT_TRUE(ran.empty());

    rcu_note_quiescent();
    EXPECT_TRUE(rcu_softirq_pending());
    // Queued after the quiescent state: waits for the next one.
    call_rcu(&d.node, record);
    // The quiescent state fixed the end of the due part after c; d was queued behind it and stays.
    run_rcu_softirq();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ran_in_softirq, (std::vector<bool>{true, true, true}));

    run_rcu_softirq();
    EXPECT_EQ(ran.size(), 3u);
    rcu_note_quiescent();
    run_rcu_softirq();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    // Nothing left: a quiescent state raises nothing.
    rcu_note_quiescent();
    EXPECT_FALSE(rcu_softirq_pending());
}

void requeue_once(rcu_callback_node *n)
{
    // Records first: record() expects a null function and the old tag, and the lines below change
    // both.
    record(n);
    tagged *t = container_of(n, tagged, node);
    if (t->tag == 1) {
        t->tag = 2;
        call_rcu(n, record);
    }
}

TEST_F(RcuTest, a_node_queued_again_by_its_callback_waits_for_the_next_grace_period)
{
    tagged a{{}, 1};
    call_rcu(&a.node, requeue_once);
    seam_rcu_quiescent();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    seam_rcu_quiescent();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A function value this small is not called. It is taken as the node's offset in its object: 16 is
// subtracted from the node's address and the result is freed.
TEST_F(RcuTest, small_function_value_frees_the_object_before_the_node)
{
    struct object {
        char head[16];
        rcu_callback_node node;
    };
    // Ties the layout to the literal 16 passed to call_rcu below.
    static_assert(offsetof(object, node) == 16);
    auto *o = static_cast<object *>(kvmalloc(sizeof(object), GFP_KERNEL));
    ASSERT_NE(o, nullptr);
    // Counted after the allocation, so one fewer later means this object was freed.
    long live = seam_live_objects();
    call_rcu(&o->node, reinterpret_cast<rcu_callback_t>(16ul));
    seam_rcu_quiescent();
    // The sanitizer fails a free of any other address.
    EXPECT_EQ(seam_live_objects(), live - 1);
}

TEST_F(RcuTest, tick_asks_for_a_switch_in_the_kernel_and_ends_the_grace_period_in_user_mode)
{
    // Without waiting callbacks the tick does nothing. With them, a tick in user mode is itself a
    // quiescent state, while one in the kernel can only ask for a reschedule.
    struct {
        bool waiting;
        int user;
        bool resched;
        bool softirq;
    } cases[] = {
        {false, 0, false, false},
        {false, 1, false, false},
        {true, 0, true, false},
        {true, 1, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "waiting " << c.waiting << " user " << c.user);
        tagged a{{}, 1};
        if (c.waiting)
            call_rcu(&a.node, record);
        task_flag_clear(get_current(), TIF_NEED_RESCHED_MASK);
        rcu_tick_check(c.user);
        EXPECT_EQ(need_resched(), c.resched);
        EXPECT_EQ(rcu_softirq_pending(), c.softirq);
        // The node is a local of this pass, so its callback has to run before the scope ends.
        seam_rcu_quiescent();
        task_flag_clear(get_current(), TIF_NEED_RESCHED_MASK);
    }
}

TEST_F(RcuTest, call_rcu_from_the_idle_task_asks_for_a_switch)
{
    tagged a{{}, 1}, b{{}, 2};
    task_struct *t = make_task("plain");
    as(t);
    call_rcu(&a.node, record);
    EXPECT_FALSE(task_flag_test(t, TIF_NEED_RESCHED_MASK));
    as(&init_task);
    ASSERT_TRUE(task_is_idle_thread(&init_task));
    // Cleared first, so that a set flag afterwards must come from call_rcu.
    task_flag_clear(&init_task, TIF_NEED_RESCHED_MASK);
    call_rcu(&b.node, record);
    EXPECT_TRUE(task_flag_test(&init_task, TIF_NEED_RESCHED_MASK));
    // init_task is global; a flag left set would leak into later tests.
    task_flag_clear(&init_task, TIF_NEED_RESCHED_MASK);
    seam_rcu_quiescent();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

int fake_queue_calls;
void fake_queue(rcu_callback_node *n, rcu_callback_t func)
{
    fake_queue_calls++;
    // A flavour whose grace period has already passed.
    func(n);
}

TEST_F(RcuTest, wait_queues_once_per_distinct_function_and_can_skip_plain_rcu)
{
    fake_queue_calls = 0;
    const rcu_queue_fn funcs[] = {fake_queue, fake_queue, call_rcu};
    rcu_gp_waiter waiters[3];
    __wait_rcu_gp(true, 3, funcs, waiters);
    EXPECT_EQ(fake_queue_calls, 1);
    // call_rcu was skipped: nothing waits for a grace period.
    rcu_note_quiescent();
    // Had call_rcu been used, its callback would be waiting and the quiescent state would have
    // raised the softirq.
    EXPECT_FALSE(rcu_softirq_pending());
}

} // namespace
