// Counting semaphores: the count, the hand-over of a unit to the oldest
// sleeper, and the waits that end without sleeping.
#include "lock_fixture.h"
#include <morvu/semaphore.h>

namespace {
class SemaphoreTest : public LockTest {};
} // namespace

TEST_F(SemaphoreTest, units_are_counted_and_trylock_has_the_inverted_sense)
{
    DEFINE_SEMAPHORE(s, 2);
    as(make_task("a"));
    down(&s);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(down_trylock(&s), 1);
    EXPECT_EQ(s.count, 0u);
    up(&s);
    up(&s);
    EXPECT_EQ(s.count, 2u);
}

TEST_F(SemaphoreTest, up_hands_its_unit_to_the_oldest_sleeper)
{
    DEFINE_SEMAPHORE(s, 0);
    task_struct *b = sleeper("b"), *c = sleeper("c");
    count_sem_waiter wb = {{}, b, false}, wc = {{}, c, false};
    list_add_tail(&wb.link, &s.waiters);
    list_add_tail(&wc.link, &s.waiters);
    as(make_task("a"));
    up(&s);
    EXPECT_EQ(s.count, 0u);
    EXPECT_TRUE(wb.up);
    EXPECT_FALSE(wc.up);
    EXPECT_EQ(wakes(), std::vector<task_struct *>{b});
    // The unit is b's: a newcomer finds nothing.
    EXPECT_EQ(down_trylock(&s), 1);
    EXPECT_EQ(s.waiters.next, &wc.link);
    list_del(&wc.link);
}

TEST_F(SemaphoreTest, waits_that_end_before_sleeping_leave_no_waiter)
{
    DEFINE_SEMAPHORE(s, 0);
    task_struct *t = make_task("w");
    t->state = TASK_RUNNING;
    as(t);
    unsigned long switches = seam_switches;
    EXPECT_EQ(down_timeout(&s, 0), -ETIME);
    signal(t, 10);
    EXPECT_EQ(down_interruptible(&s), -EINTR);
    // An uninterruptible wait ignores it and only runs out of time.
    EXPECT_EQ(down_timeout(&s, -1), -ETIME);
    signal(t, SIGKILL);
    EXPECT_EQ(down_killable(&s), -EINTR);
    EXPECT_EQ(seam_switches, switches);
    EXPECT_TRUE(list_empty(&s.waiters));
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(t->state, TASK_RUNNING);
}
