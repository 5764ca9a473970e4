// Membarrier on the host: the command table for an unregistered and a
// registered address space, the state word and its run-queue copy, and
// the reset at exec.
#include <cerrno>
#include "sched_fixture.h"
#include <morvu/membarrier.h>

namespace {

class Membarrier : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        user = start_task("user");
        offer();
        user->mm = user->active_mm = &mm;
    }
    void TearDown() override
    {
        user->mm = user->active_mm = nullptr;
        SchedTest::TearDown();
    }
    mm_struct mm;
    task_struct *user = nullptr;
};

TEST_F(Membarrier, commands_need_their_registration_and_refuse_flags_and_unknown_numbers)
{
    ASSERT_EQ(get_current(), user);
    struct call_case {
        int cmd;
        unsigned int flags;
        int result;
        unsigned int state_after;
    };
    const call_case cases[] = {
        {0, 0, 127, 0},
        {0, 1, -EINVAL, 0},
        {8, 0, -EPERM, 0},
        {32, 0, -EPERM, 0},
        {1, 0, 0, 0},
        {2, 0, 0, 0},
        {128, 0, -EINVAL, 0},
        {128, 1, -EINVAL, 0},
        {128, 2, -EINVAL, 0},
        {3, 0, -EINVAL, 0},
        {16, 4, -EINVAL, 0},
        {16, 0, 0, 0x3},
        {8, 0, 0, 0x3},
        {16, 0, 0, 0x3},
        {64, 0, 0, 0x33},
        {32, 0, 0, 0x33},
        {4, 0, 0, 0x3f},
    };
    for (const call_case &c : cases) {
        EXPECT_EQ(membarrier_syscall(c.cmd, c.flags), c.result) << c.cmd << "/" << c.flags;
        EXPECT_EQ(mm.membarrier_state, c.state_after) << c.cmd << "/" << c.flags;
    }
    // The run queue saw the registered bits before the ready ones were set.
    EXPECT_EQ(runqueue.membarrier_state, 0x3bu);
}

TEST_F(Membarrier, exec_starts_the_address_space_unregistered)
{
    ASSERT_EQ(membarrier_syscall(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0), 0);
    ASSERT_NE(runqueue.membarrier_state, 0u);
    membarrier_state_reset_on_exec(&mm);
    EXPECT_EQ(mm.membarrier_state, 0u);
    EXPECT_EQ(runqueue.membarrier_state, 0u);
    EXPECT_EQ(membarrier_syscall(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0), -EPERM);
}

} // namespace
