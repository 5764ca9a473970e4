// Sleepable RCU on the host, without readers in the way (a grace period
// that must sleep is the in-kernel suite's): cookies, the slot readers
// take, grace periods driven by the work item and a second run for a
// request that arrived during the first.
#include <vector>
#include "locking/lock_fixture.h"
#include <morvu/srcu.h>
#include <morvu/hardirq.h>

namespace {

// Steps a sleepable RCU domain by hand: requests schedule the domain's work item, and
// workqueue_standin_run executes it in the test's own thread. The domain's 16-bit index goes up by
// two per grace period and is odd while one is running. Cookies, the reader slot and the need for
// another run all follow from that index, so several tests simply set it.
std::vector<int> ran;
std::vector<bool> bh_off;
// A callback is given only its node, so the domain to queue on again is passed through this
// global.
srcu_domain *requeue_domain;

struct tagged {
    rcu_callback_node node;
    int tag;
};

void record(rcu_callback_node *n)
{
    ran.push_back(container_of(n, tagged, node)->tag);
    bh_off.push_back(in_softirq());
}

tagged second{{}, 2};
void record_and_queue_another(rcu_callback_node *n)
{
    record(n);
    call_srcu(requeue_domain, &second.node, record);
}

class SrcuTest : public LockTest {
public:
    void SetUp() override
    {
        LockTest::SetUp();
        rcu_core_init();
        // Finishes work left by earlier tests before the recordings are cleared and the domain is
        // initialised.
        while (workqueue_standin_run())
            ;
        ran.clear();
        bh_off.clear();
        init_srcu_struct(&d);
    }
    srcu_domain d;
};

TEST_F(SrcuTest, cookie_and_poll_compare_on_sixteen_bits)
{
    // A cookie is the index at which a full grace period is sure to have passed. From idle 4 that
    // is 6; from 5 the running period does not count, so it is 8. From 0xfffe it wraps to 0, and
    // 0xffff must still count as before it.
    struct {
        u16 index_at_get;
        u16 cookie;
        u16 index_at_poll;
        bool passed;
    } cases[] = {
        {4, 6, 5, false}, {4, 6, 6, true}, {5, 8, 7, false}, {5, 8, 8, true},
        {0xfffe, 0, 0xffff, false}, {0xfffe, 0, 0, true}, {0xfffe, 0, 2, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index_at_get << " then " << c.index_at_poll);
        d.index = c.index_at_get;
        EXPECT_EQ(get_state_synchronize_srcu(&d), c.cookie);
        d.index = c.index_at_poll;
        EXPECT_EQ(poll_state_synchronize_srcu(&d, c.cookie), c.passed);
    }
}

TEST_F(SrcuTest, readers_take_the_slot_the_next_grace_period_does_not_wait_for)
{
    struct {
        u16 index;
        int slot;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 0}};
    // The slot is bit 1 of index + 1: index 1 gives 2, so slot 1, and index 3 gives 4, so slot 0.
    for (auto &c : cases) {
        d.index = c.index;
        int slot = srcu_read_lock(&d);
        EXPECT_EQ(slot, c.slot) << "index " << c.index;
        EXPECT_EQ(d.nesting[slot], 1);
        // The unlock must name the slot the lock returned, since the index may have moved on in
        // between.
        srcu_read_unlock(&d, slot);
        EXPECT_EQ(d.nesting[slot], 0);
    }
}

TEST_F(SrcuTest, work_item_runs_the_grace_period_and_then_the_callbacks_in_order)
{
    tagged a{{}, 1}, b{{}, 2};
    call_srcu(&d, &a.node, record);
    call_srcu(&d, &b.node, record);
    EXPECT_TRUE(work_pending(&d.work));
    // Both requests came at index 0, so one grace period ending at 2 serves them and one work item
    // is enough.
    EXPECT_EQ(d.wanted, 2);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(workqueue_standin_run(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(bh_off, (std::vector<bool>{true, true}));
    EXPECT_EQ(d.index, 2);
    EXPECT_FALSE(d.running);
    EXPECT_FALSE(d.waiting);
    EXPECT_FALSE(work_pending(&d.work));
    cleanup_srcu_struct(&d);
    // Level -1 means that the clean-up logged nothing.
    EXPECT_EQ(seam_log_last_level(), -1);
}

TEST_F(SrcuTest, request_during_a_grace_period_gets_a_second_run)
{
    requeue_domain = &d;
    tagged a{{}, 1};
    call_srcu(&d, &a.node, record_and_queue_another);
    EXPECT_EQ(workqueue_standin_run(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    EXPECT_EQ(d.index, 2);
    // The callback queued its node at index 2, which asks for index 4; the work item sees more
    // wanted than done and schedules itself again.
    EXPECT_EQ(d.wanted, 4);
    EXPECT_TRUE(work_pending(&d.work));
    EXPECT_EQ(workqueue_standin_run(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.index, 4);
    EXPECT_FALSE(work_pending(&d.work));
}

TEST_F(SrcuTest, polling_request_starts_a_grace_period_once)
{
    u16 cookie = start_poll_synchronize_srcu(&d);
    EXPECT_EQ(cookie, 2);
    // The second request gets the same cookie and adds no work: the queue below runs a single
    // item.
    EXPECT_EQ(start_poll_synchronize_srcu(&d), 2);
    EXPECT_FALSE(poll_state_synchronize_srcu(&d, cookie));
    EXPECT_EQ(workqueue_standin_run(), 1u);
    EXPECT_TRUE(poll_state_synchronize_srcu(&d, cookie));
}

} // namespace
