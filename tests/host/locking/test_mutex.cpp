// Sleeping mutexes as a state machine of the owner word over hand-built
// waiter lists: fast paths, release and hand-off, interrupted waits, and the
// two wound-wait rules with explicit stamps.
#include "lock_fixture.h"
#include <morvu/mutex.h>

namespace {

class MutexTest : public LockTest {
protected:
    unsigned long word(task_struct *t, unsigned long flags = 0) { return reinterpret_cast<unsigned long>(t) | flags; }
    // A sleeper queued on m as its slow path would have left it.
    void queue(sleep_mutex *m, mutex_waiter_entry *w, task_struct *t, ww_acquire_context *ctx = nullptr)
    {
        *w = {{}, t, ctx};
        list_add_tail(&w->link, &m->waiters);
        m->owner |= MUTEX_FLAG_WAITERS;
    }
};

} // namespace

TEST_F(MutexTest, uncontended_lock_and_unlock_touch_only_the_owner_word)
{
    DEFINE_MUTEX(m);
    task_struct *a = make_task("a");
    as(a);
    mutex_lock(&m);
    EXPECT_EQ(m.owner, word(a));
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock_recursive(&m), 2);
    EXPECT_EQ(m.owner, word(a));
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, 0ul);
    EXPECT_EQ(mutex_trylock(&m), 1);
    mutex_unlock(&m);
    EXPECT_TRUE(list_empty(&m.waiters));
}

TEST_F(MutexTest, unlock_with_waiters_releases_and_wakes_the_first)
{
    DEFINE_MUTEX(m);
    task_struct *a = make_task("a"), *b = sleeper("b"), *c = sleeper("c");
    m.owner = word(a);
    mutex_waiter_entry wb, wc;
    queue(&m, &wb, b);
    queue(&m, &wc, c);
    as(a);
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, MUTEX_FLAG_WAITERS);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(wakes(), std::vector<task_struct *>{b});
    EXPECT_TRUE(woken(b));
    EXPECT_FALSE(woken(c));
    // A newcomer may still take it before b runs.
    task_struct *n = make_task("n");
    as(n);
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_EQ(m.owner, word(n, MUTEX_FLAG_WAITERS));
}

TEST_F(MutexTest, hand_off_gives_the_mutex_to_the_first_waiter_and_nobody_else)
{
    DEFINE_MUTEX(m);
    task_struct *a = make_task("a"), *b = sleeper("b"), *c = make_task("c");
    m.owner = word(a);
    mutex_waiter_entry wb;
    queue(&m, &wb, b);
    // b slept once while first and asked for the hand-off.
    m.owner |= MUTEX_FLAG_HANDOFF;
    as(a);
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, word(b, MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP));
    EXPECT_EQ(wakes(), std::vector<task_struct *>{b});
    as(c);
    EXPECT_EQ(mutex_trylock(&m), 0);
    EXPECT_EQ(m.owner, word(b, MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP));
    // b picks it up; pick-up and hand-off go, waiters stays.
    as(b);
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_EQ(m.owner, word(b, MUTEX_FLAG_WAITERS));
}

TEST_F(MutexTest, interrupted_only_waiter_leaves_no_flag_bits)
{
    DEFINE_MUTEX(m);
    task_struct *h = make_task("holder"), *w = make_task("w");
    m.owner = word(h);
    w->state = TASK_RUNNING;
    signal(w, 10);
    as(w);
    unsigned long switches = seam_switches;
    EXPECT_EQ(mutex_lock_interruptible(&m), -EINTR);
    EXPECT_EQ(m.owner, word(h));
    EXPECT_TRUE(list_empty(&m.waiters));
    EXPECT_EQ(w->state, TASK_RUNNING);
    EXPECT_EQ(seam_switches, switches);
    // A plain signal does not end a killable wait; SIGKILL does.
    signal(w, SIGKILL);
    EXPECT_EQ(mutex_lock_killable(&m), -EINTR);
    EXPECT_EQ(m.owner, word(h));
    as(h);
    mutex_unlock(&m);
    EXPECT_EQ(m.owner, 0ul);
}

TEST_F(MutexTest, dec_and_lock_takes_the_mutex_only_for_the_last_count)
{
    DEFINE_MUTEX(m);
    as(make_task("a"));
    atomic_t cnt = ATOMIC_INIT(3);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    EXPECT_EQ(atomic_read(&cnt), 2);
    EXPECT_FALSE(mutex_is_locked(&m));
    atomic_set(&cnt, 1);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
    EXPECT_EQ(atomic_read(&cnt), 0);
    EXPECT_EQ(mutex_owner(&m), get_current());
    mutex_unlock(&m);
}

TEST_F(MutexTest, ww_same_context_again_is_already_and_unlock_keeps_counts_sane)
{
    ww_sleep_mutex ww = {SLEEP_MUTEX_INITIALIZER(ww.base), nullptr};
    ww_acquire_context ctx = {10, 0, 0, 1};
    as(make_task("a"));
    EXPECT_EQ(ww_mutex_lock(&ww, &ctx), 0);
    EXPECT_EQ(ctx.acquired, 1u);
    EXPECT_EQ(ww.ctx, &ctx);
    EXPECT_EQ(ww_mutex_lock(&ww, &ctx), -EALREADY);
    ww_mutex_unlock(&ww);
    EXPECT_EQ(ctx.acquired, 0u);
    EXPECT_EQ(ww.ctx, nullptr);
    EXPECT_FALSE(mutex_is_locked(&ww.base));
    // A context that somehow holds nothing stays at 0.
    EXPECT_EQ(ww_mutex_lock(&ww, &ctx), 0);
    ctx.acquired = 0;
    ww_mutex_unlock(&ww);
    EXPECT_EQ(ctx.acquired, 0u);
}

TEST_F(MutexTest, wait_die_younger_holder_of_a_lock_dies_without_queueing)
{
    ww_sleep_mutex ww = {SLEEP_MUTEX_INITIALIZER(ww.base), nullptr};
    task_struct *h = make_task("holder"), *o = sleeper("older"), *y = make_task("younger");
    ww_acquire_context hctx = {3, 1, 0, 1}, octx = {1, 1, 0, 1}, yctx = {5, 1, 0, 1};
    ww.base.owner = word(h);
    ww.ctx = &hctx;
    mutex_waiter_entry wo;
    queue(&ww.base, &wo, o, &octx);
    as(y);
    unsigned long switches = seam_switches;
    EXPECT_EQ(ww_mutex_lock(&ww, &yctx), -EDEADLK);
    EXPECT_EQ(list_count_nodes(&ww.base.waiters), 1u);
    EXPECT_EQ(ww.base.owner, word(h, MUTEX_FLAG_WAITERS));
    EXPECT_EQ(yctx.acquired, 1u);
    EXPECT_EQ(seam_switches, switches);
    EXPECT_TRUE(wakes().empty());
}

TEST_F(MutexTest, wound_wait_older_waiter_wounds_the_younger_holder)
{
    ww_sleep_mutex ww = {SLEEP_MUTEX_INITIALIZER(ww.base), nullptr};
    task_struct *y = sleeper("younger"), *o = make_task("older");
    ww_acquire_context yctx = {7, 1, 0, 0}, octx = {2, 1, 0, 0};
    ww.base.owner = word(y);
    ww.ctx = &yctx;
    // The older context queues (then a signal sends it away again).
    o->state = TASK_RUNNING;
    signal(o, 10);
    as(o);
    EXPECT_EQ(ww_mutex_lock_interruptible(&ww, &octx), -EINTR);
    EXPECT_EQ(yctx.wounded, 1);
    EXPECT_EQ(wakes(), std::vector<task_struct *>{y});
    EXPECT_EQ(ww.base.owner, word(y));
    EXPECT_TRUE(list_empty(&ww.base.waiters));

    // The wounded context's next contended lock backs off while it holds one.
    ww_sleep_mutex other = {SLEEP_MUTEX_INITIALIZER(other.base), nullptr};
    other.base.owner = word(o);
    y->state = TASK_RUNNING;
    as(y);
    EXPECT_EQ(ww_mutex_lock(&other, &yctx), -EDEADLK);
    EXPECT_TRUE(list_empty(&other.base.waiters));
    EXPECT_EQ(other.base.owner, word(o));
}
