// The sleeping primitives on a started host scheduler: tasks made as
// creation makes them and put to sleep by hand, the test acting as any of
// them, and the record of the wake-ups that reached the scheduler. Nothing
// here blocks: waiter lists are built by hand where a real waiter would
// sleep.
#pragma once
#include <vector>
#include "sched/sched_fixture.h"
#include "seam/seam_wake.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include <morvu/errno.h>

class LockTest : public SchedTest {
public:
    void SetUp() override
    {
        SchedTest::SetUp();
        seam_wake_log_clear();
    }
    void TearDown() override
    {
        seam_current_task = &init_task;
        init_task.state = TASK_RUNNING;
        SchedTest::TearDown();
    }

    // A task asleep in the given state, off the run queue.
    task_struct *sleeper(const char *name, unsigned int state = TASK_UNINTERRUPTIBLE)
    {
        task_struct *t = make_task(name);
        t->state = state;
        return t;
    }
    // The test goes on as this task.
    static void as(task_struct *t) { seam_current_task = t; }
    static bool woken(const task_struct *t) { return t->state == TASK_RUNNING && t->on_rq == 1; }
    static void signal(task_struct *t, int sig)
    {
        t->pending.signal |= sigmask64(sig);
        task_flag_set(t, TIF_SIGPENDING_MASK);
    }
    // The tasks the scheduler was asked to wake, in order; sleepers that a
    // call actually woke, or every task of a wake list.
    static std::vector<task_struct *> wakes()
    {
        std::vector<task_struct *> v;
        for (int i = 0; i < seam_wake_count(); i++)
            if (seam_wake_at(i)->woken)
                v.push_back(seam_wake_at(i)->task);
        return v;
    }
};
