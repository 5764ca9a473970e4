// Completions and the simple wait queue under them: counting, saturation,
// the order waiters are released in, and the waits that must not sleep.
#include "locking/lock_fixture.h"
#include <morvu/completion.h>

namespace {

// Plays both sides of a completion from one thread. waiter_on becomes a new task, queues its wait
// entry without calling the scheduler, and returns to the boot task, which then completes and
// reads the wake log. runner instead leaves its task current, so the real wait functions can be
// called as that task. Those calls are made where the wait must end at once, and an unchanged
// switch count shows that it did not sleep.
class CompletionTest : public LockTest {
protected:
    // A task that went to sleep in a wait on x: its entry is queued.
    task_struct *waiter_on(completion_event *x, swait_entry *w, const char *name)
    {
        task_struct *t = make_task(name);
        // The switch comes before the entry is set up: init_swait_entry gets only the entry, so
        // the task it records is the current one.
        as(t);
        init_swait_entry(w);
        prepare_to_swait_exclusive(&x->wait, w, TASK_UNINTERRUPTIBLE);
        as(&init_task);
        return t;
    }
    task_struct *runner(const char *name)
    {
        task_struct *t = make_task(name);
        t->state = TASK_RUNNING;
        as(t);
        return t;
    }
};

} // namespace

TEST_F(CompletionTest, each_complete_releases_one_wait_and_complete_all_releases_all)
{
    DECLARE_COMPLETION(x);
    complete(&x);
    complete(&x);
    EXPECT_TRUE(try_wait_for_completion(&x));
    runner("w");
    unsigned long switches = seam_switches;
    // Takes the second of the two units: the count went 2, then 1 after the try, and is 0 after
    // this wait.
    wait_for_completion(&x);
    EXPECT_EQ(seam_switches, switches);
    EXPECT_FALSE(try_wait_for_completion(&x));
    EXPECT_FALSE(completion_done(&x));

    complete_all(&x);
    // Waits do not use up the mark complete_all leaves, so any number of them pass until
    // reinit_completion.
    for (int i = 0; i < 3; i++) {
        wait_for_completion(&x);
        EXPECT_TRUE(try_wait_for_completion(&x));
    }
    complete(&x);
    EXPECT_EQ(x.done, COMPLETION_ALL_DONE);
    EXPECT_TRUE(completion_done(&x));
    reinit_completion(&x);
    EXPECT_FALSE(completion_done(&x));
}

TEST_F(CompletionTest, complete_wakes_only_the_oldest_waiter)
{
    DECLARE_COMPLETION(x);
    swait_entry w[3];
    task_struct *t[3];
    for (int i = 0; i < 3; i++)
        t[i] = waiter_on(&x, &w[i], "waiter");
    complete(&x);
    EXPECT_EQ(wakes(), std::vector<task_struct *>{t[0]});
    EXPECT_TRUE(woken(t[0]));
    EXPECT_FALSE(woken(t[1]) || woken(t[2]));
    // The waker unlinks the entry it wakes, so the next waiter is already at the head before the
    // first has run.
    EXPECT_EQ(x.wait.task_list.next, &w[1].link);
    // complete_all takes the rest, oldest first.
    seam_wake_log_clear();
    complete_all(&x);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(wakes(), (std::vector<task_struct *>{t[1], t[2]}));
    EXPECT_FALSE(swait_active(&x.wait));
}

TEST_F(CompletionTest, timed_wait_with_no_time_does_not_sleep)
{
    DECLARE_COMPLETION(x);
    runner("w");
    unsigned long switches = seam_switches;
    EXPECT_EQ(wait_for_completion_timeout(&x, 0), 0ul);
    EXPECT_EQ(wait_for_completion_io_timeout(&x, 0), 0ul);
    complete(&x);
    // With no time left, success still returns 1, because 0 would read as a timeout.
    EXPECT_EQ(wait_for_completion_timeout(&x, 0), 1ul);
    EXPECT_EQ(x.done, 0u);
    EXPECT_EQ(seam_switches, switches);
    EXPECT_FALSE(swait_active(&x.wait));
}

TEST_F(CompletionTest, signals_end_only_the_waits_whose_state_they_break)
{
    DECLARE_COMPLETION(x);
    task_struct *t = runner("w");
    signal(t, 10);
    unsigned long switches = seam_switches;
    EXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&x, 5), -ERESTARTSYS);
    EXPECT_EQ(seam_switches, switches);
    // A wait ended by a signal must undo its preparation: a sleep state left behind would put the
    // task to sleep at its next schedule().
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_FALSE(swait_active(&x.wait));
    // Done wins over a pending signal, and one unit is consumed.
    complete(&x);
    EXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    EXPECT_EQ(x.done, 0u);
    // Only SIGKILL ends a killable wait.
    signal(t, SIGKILL);
    EXPECT_EQ(wait_for_completion_killable(&x), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_killable_timeout(&x, 5), -ERESTARTSYS);
}

TEST_F(CompletionTest, swake_up_all_wakes_in_order_and_leaves_interrupts_on)
{
    DECLARE_SWAIT_QUEUE_HEAD(q);
    swait_entry w[3];
    task_struct *t[3];
    for (int i = 0; i < 3; i++) {
        t[i] = make_task("s");
        as(t[i]);
        init_swait_entry(&w[i]);
        prepare_to_swait_exclusive(&q, &w[i], TASK_INTERRUPTIBLE);
    }
    as(&init_task);
    swake_up_all(&q);
    EXPECT_EQ(wakes(), (std::vector<task_struct *>{t[0], t[1], t[2]}));
    EXPECT_FALSE(swait_active(&q));
    EXPECT_FALSE(irqs_disabled());
    // finish of a woken entry touches nothing.
    as(t[0]);
    finish_swait(&q, &w[0]);
    EXPECT_FALSE(swait_active(&q));
    // prepare with a signal pending unlinks the entry.
    signal(t[1], 10);
    as(t[1]);
    // swake_up_all already took this entry off, so it is linked again by hand to give the signal
    // path something to unlink.
    list_add_tail(&w[1].link, &q.task_list);
    // An interrupted waiter may not stay queued, or a later single wake-up could be spent on a
    // task that is leaving.
    EXPECT_EQ(prepare_to_swait_event(&q, &w[1], TASK_INTERRUPTIBLE), -ERESTARTSYS);
    EXPECT_FALSE(swait_active(&q));
}
