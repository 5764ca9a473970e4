// The rcu_sync gate's states: writers entering and leaving, the grace
// period before the gate reopens, and the replay when a writer comes and
// goes while it is pending.
#include "locking/lock_fixture.h"
#include "seam/seam.h"
#include <morvu/rcu_sync.h>

namespace {

// Walks one gate through its states on a single thread, so each expectation follows directly from
// the call before it. Tests enter and leave as writers and call seam_rcu_quiescent() where a
// pending grace period is to end. SetUp makes that call once before initialising the gate, so work
// left by an earlier test is not mixed with this gate's.
class GateTest : public LockTest {
public:
    void SetUp() override
    {
        LockTest::SetUp();
        seam_rcu_quiescent();
        rcu_sync_gate_init(&g);
    }
    rcu_sync_gate g;
};

TEST_F(GateTest, two_writers_close_the_gate_until_a_grace_period_after_the_last)
{
    EXPECT_TRUE(rcu_sync_is_idle(&g));
    rcu_sync_writer_enter(&g);
    EXPECT_EQ(g.state, RCU_SYNC_PASSED);
    rcu_sync_writer_enter(&g);
    EXPECT_EQ(g.writers, 2);
    // Takes the count from 2 to 1; only the exit that brings it to 0 moves the state to EXITING.
    rcu_sync_writer_exit(&g);
    EXPECT_EQ(g.state, RCU_SYNC_PASSED);
    rcu_sync_writer_exit(&g);
    EXPECT_EQ(g.state, RCU_SYNC_EXITING);
    EXPECT_FALSE(rcu_sync_is_idle(&g));
    seam_rcu_quiescent();
    EXPECT_EQ(g.state, RCU_SYNC_IDLE);
    EXPECT_EQ(g.writers, 0);
    EXPECT_EQ(seam_log_last_level(), -1);
}

TEST_F(GateTest, writer_coming_and_going_while_exiting_costs_one_more_grace_period)
{
    rcu_sync_writer_enter(&g);
    rcu_sync_writer_exit(&g);
    ASSERT_EQ(g.state, RCU_SYNC_EXITING);
    // Proceeds at once: the gate is still closed.
    rcu_sync_writer_enter(&g);
    EXPECT_EQ(g.state, RCU_SYNC_EXITING);
    rcu_sync_writer_exit(&g);
    EXPECT_EQ(g.state, RCU_SYNC_REPLAY);
    seam_rcu_quiescent();
    // The grace period that just ended began before the second writer left, so it cannot cover
    // that writer; REPLAY falls back to EXITING for a full new one.
    EXPECT_EQ(g.state, RCU_SYNC_EXITING);
    seam_rcu_quiescent();
    EXPECT_EQ(g.state, RCU_SYNC_IDLE);
}

TEST_F(GateTest, writer_inside_when_the_grace_period_ends_keeps_the_gate_closed)
{
    rcu_sync_writer_enter(&g);
    rcu_sync_writer_exit(&g);
    rcu_sync_writer_enter(&g);
    seam_rcu_quiescent();
    EXPECT_EQ(g.state, RCU_SYNC_PASSED);
    rcu_sync_writer_exit(&g);
    EXPECT_EQ(g.state, RCU_SYNC_EXITING);
    seam_rcu_quiescent();
    EXPECT_EQ(g.state, RCU_SYNC_IDLE);
}

TEST_F(GateTest, slow_mode_start_behaves_as_a_writer_inside)
{
    rcu_sync_start_in_slow_mode(&g);
    EXPECT_EQ(g.state, RCU_SYNC_PASSED);
    rcu_sync_writer_exit(&g);
    seam_rcu_quiescent();
    EXPECT_EQ(g.state, RCU_SYNC_IDLE);
    rcu_sync_teardown(&g);
    EXPECT_EQ(seam_log_last_level(), -1);
}

} // namespace
