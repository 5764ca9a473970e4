// Priority-inheritance mutexes on the host, with the real scheduler: the
// owner word, the waiter order, boosting along chains of owners and back,
// deadlock detection and the depth limit, the timed and interruptible
// failures, trylock's context check and the proxy operations. Waiters are
// queued with the block step directly, as a sleeping locker would have.
#include <cerrno>
#include <cstring>
#include "../sched/sched_fixture.h"
#include <morvu/rtmutex.h>
#include <morvu/sprintf.h>

namespace {

class RtMutex : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        rt_mutex_init(&m1);
        rt_mutex_init(&m2);
        max_lock_depth = 1024;
    }
    void TearDown() override
    {
        max_lock_depth = 1024;
        SchedTest::TearDown();
    }
    // A task asleep, of fair priority 120 or of the given real-time
    // priority (effective priority 99 - rt_priority).
    task_struct *sleeper(const char *name, unsigned int rt_priority = 0)
    {
        task_struct *t = rt_priority ? make_rt_task(name, SCHED_FIFO, rt_priority) : make_task(name);
        t->state = TASK_UNINTERRUPTIBLE;
        return t;
    }
    void become(task_struct *t) { seam_current_task = t; }
    void take(pi_mutex *m, task_struct *t)
    {
        unsigned long flags = arch_local_irq_save();
        ASSERT_TRUE(rtmutex_try_acquire(m, t, nullptr));
        arch_local_irq_restore(flags);
    }
    // The slow path's first try, which sets the has-waiters bit, then the
    // block step.
    int block(pi_mutex *m, pi_mutex_waiter *w, task_struct *t, chain_walk mode = chain_walk::minimum)
    {
        rtmutex_waiter_init(w);
        unsigned long flags = arch_local_irq_save();
        EXPECT_FALSE(rtmutex_try_acquire(m, t, nullptr));
        int ret = rtmutex_block_on(m, w, t, mode);
        arch_local_irq_restore(flags);
        return ret;
    }
    // What the woken top waiter does in its sleep loop.
    bool woken_takes(pi_mutex *m, pi_mutex_waiter *w)
    {
        unsigned long flags = arch_local_irq_save();
        bool ok = rtmutex_try_acquire(m, w->task, w);
        arch_local_irq_restore(flags);
        return ok;
    }
    static unsigned long word(task_struct *t, bool waiters)
    {
        return reinterpret_cast<unsigned long>(t) | (waiters ? RT_MUTEX_HAS_WAITERS : 0);
    }
    pi_mutex m1, m2;
};

TEST_F(RtMutex, uncontended_lock_unlock_and_trylock_use_the_owner_word_alone)
{
    task_struct *a = sleeper("a");
    become(a);
    rt_mutex_lock(&m1);
    EXPECT_EQ(m1.owner, word(a, false));
    EXPECT_EQ(rt_mutex_trylock(&m1), 0);
    rt_mutex_unlock(&m1);
    EXPECT_EQ(m1.owner, 0u);
    EXPECT_EQ(rt_mutex_trylock(&m1), 1);
    rt_mutex_unlock(&m1);
    EXPECT_EQ(m1.owner, 0u);
    // A stale has-waiters bit sends the unlock down the slow path, which
    // still ends free.
    rt_mutex_lock(&m1);
    m1.owner |= RT_MUTEX_HAS_WAITERS;
    rt_mutex_unlock(&m1);
    EXPECT_EQ(m1.owner, 0u);
    become(&init_task);
}

TEST_F(RtMutex, locking_ones_own_mutex_is_a_deadlock_with_no_waiter_left)
{
    task_struct *a = sleeper("a");
    become(a);
    rt_mutex_lock(&m1);
    EXPECT_EQ(rt_mutex_lock_interruptible(&m1), -EDEADLK);
    EXPECT_EQ(m1.owner, word(a, false));
    EXPECT_EQ(rb_first_cached(&m1.waiters), nullptr);
    EXPECT_EQ(a->pi_blocked_on, nullptr);
    EXPECT_EQ(a->state, TASK_RUNNING);
    rt_mutex_unlock(&m1);
    become(&init_task);
}

TEST_F(RtMutex, a_waiter_boosts_the_owner_which_is_back_at_its_priority_before_the_waiter_runs)
{
    task_struct *owner = sleeper("owner");
    task_struct *waiter = sleeper("waiter", 89);
    take(&m1, owner);
    pi_mutex_waiter w;
    EXPECT_EQ(block(&m1, &w, waiter), 0);
    EXPECT_EQ(owner->prio, 10);
    EXPECT_EQ(owner->sched_class, &rt_sched_class);
    EXPECT_EQ(owner->pi_top_task, waiter);
    EXPECT_EQ(m1.owner, word(owner, true));
    become(owner);
    const int usage = atomic_read(&waiter->usage);
    rt_mutex_unlock(&m1);
    // De-boosted and the lock left to the woken waiter, with no reference
    // or wake-list mark left on it.
    EXPECT_EQ(atomic_read(&waiter->usage), usage);
    EXPECT_EQ(waiter->wake_q_next, nullptr);
    EXPECT_EQ(owner->prio, 120);
    EXPECT_EQ(owner->sched_class, &fair_sched_class);
    EXPECT_EQ(m1.owner, RT_MUTEX_HAS_WAITERS);
    EXPECT_EQ(waiter->state, TASK_RUNNING);
    EXPECT_TRUE(task_on_rq_queued(waiter));
    EXPECT_TRUE(woken_takes(&m1, &w));
    EXPECT_EQ(m1.owner, word(waiter, false));
    become(&init_task);
}

TEST_F(RtMutex, waiters_are_served_by_priority_and_in_arrival_order_among_equals)
{
    task_struct *owner = sleeper("owner");
    task_struct *first50 = sleeper("first50", 49), *w20 = sleeper("w20", 79), *second50 = sleeper("second50", 49);
    take(&m1, owner);
    pi_mutex_waiter w[3];
    EXPECT_EQ(block(&m1, &w[0], first50), 0);
    EXPECT_EQ(block(&m1, &w[1], w20), 0);
    EXPECT_EQ(block(&m1, &w[2], second50), 0);
    EXPECT_EQ(owner->prio, 20);
    EXPECT_EQ(rtmutex_next_owner(&m1), w20);
    task_struct *holder = owner;
    const int order[] = {1, 0, 2};
    for (int i : order) {
        become(holder);
        rt_mutex_unlock(&m1);
        EXPECT_EQ(holder->prio, holder->normal_prio);
        ASSERT_TRUE(woken_takes(&m1, &w[i])) << i;
        holder = w[i].task;
        // The new owner carries the next waiter among its top waiters; it
        // is at least as strong, so no boost.
        if (i != 2) {
            EXPECT_EQ(rb_first_cached(&holder->pi_waiters), &w[i == 1 ? 0 : 2].pi_tree_entry) << i;
        }
        EXPECT_EQ(holder->prio, holder->normal_prio) << i;
    }
    become(holder);
    rt_mutex_unlock(&m1);
    EXPECT_EQ(m1.owner, 0u);
    become(&init_task);
}

// An owner of two contended locks carries two top waiters: the unlocks in
// either order leave it at the remaining waiter's priority, then at its
// own, with each waiter's node out of both trees and cleared.
TEST_F(RtMutex, an_owner_of_two_contended_locks_is_deboosted_step_by_step_in_either_unlock_order)
{
    for (bool strong_first : {true, false}) {
        SCOPED_TRACE(strong_first);
        task_struct *owner = sleeper("owner");
        task_struct *strong = sleeper("strong", 89), *weak = sleeper("weak", 69);
        take(&m1, owner);
        take(&m2, owner);
        pi_mutex_waiter ws, ww;
        EXPECT_EQ(block(&m1, &ws, strong), 0);
        EXPECT_EQ(block(&m2, &ww, weak), 0);
        EXPECT_EQ(owner->prio, 10);
        EXPECT_EQ(rb_first_cached(&owner->pi_waiters), &ws.pi_tree_entry);
        struct step {
            pi_mutex *m;
            pi_mutex_waiter *w;
        };
        const step strong_step = {&m1, &ws}, weak_step = {&m2, &ww};
        const step order[] = {strong_first ? strong_step : weak_step, strong_first ? weak_step : strong_step};
        // The priority and the top waiter left after each unlock.
        const int prio_after[] = {strong_first ? 30 : 10, 120};
        pi_mutex_waiter *top_after[] = {strong_first ? &ww : &ws, nullptr};
        for (int i = 0; i < 2; i++) {
            become(owner);
            rt_mutex_unlock(order[i].m);
            EXPECT_EQ(owner->prio, prio_after[i]) << i;
            EXPECT_EQ(owner->sched_class, i ? &fair_sched_class : &rt_sched_class) << i;
            EXPECT_TRUE(RB_EMPTY_NODE(&order[i].w->pi_tree_entry)) << i;
            EXPECT_EQ(rb_first_cached(&owner->pi_waiters), top_after[i] ? &top_after[i]->pi_tree_entry : nullptr)
                << i;
            EXPECT_EQ(order[i].m->owner, RT_MUTEX_HAS_WAITERS) << i;
            EXPECT_EQ(order[i].w->task->state, TASK_RUNNING) << i;
            // The lone waiter takes the lock: its lock's tree is left empty.
            EXPECT_TRUE(woken_takes(order[i].m, order[i].w)) << i;
            EXPECT_TRUE(RB_EMPTY_NODE(&order[i].w->tree_entry)) << i;
            EXPECT_EQ(rb_first_cached(&order[i].m->waiters), nullptr) << i;
            EXPECT_EQ(order[i].m->owner, word(order[i].w->task, false)) << i;
        }
        EXPECT_EQ(owner->pi_waiters.rb_root.rb_node, nullptr);
        for (const step &st : order) {
            become(st.w->task);
            rt_mutex_unlock(st.m);
            EXPECT_EQ(st.m->owner, 0u);
        }
        become(&init_task);
    }
}

TEST_F(RtMutex, boosting_the_head_of_a_chain_boosts_every_owner_and_undoing_it_deboosts_them)
{
    task_struct *a = sleeper("a"), *b = sleeper("b"), *c = sleeper("c");
    take(&m1, b);
    take(&m2, c);
    pi_mutex_waiter wa, wb;
    EXPECT_EQ(block(&m2, &wb, b), 0);
    EXPECT_EQ(block(&m1, &wa, a), 0);
    EXPECT_EQ(b->prio, 120);
    EXPECT_EQ(c->prio, 120);
    sched_attr_rec fifo = {};
    fifo.sched_policy = SCHED_FIFO;
    fifo.sched_priority = 90;
    ASSERT_EQ(sched_policy_set(a, &fifo, false, true), 0);
    EXPECT_EQ(a->prio, 9);
    EXPECT_EQ(wa.prio, 9);
    EXPECT_EQ(b->prio, 9);
    EXPECT_EQ(wb.prio, 9);
    EXPECT_EQ(c->prio, 9);
    EXPECT_EQ(c->sched_class, &rt_sched_class);
    sched_attr_rec normal = {};
    normal.sched_policy = SCHED_NORMAL;
    ASSERT_EQ(sched_policy_set(a, &normal, false, true), 0);
    EXPECT_EQ(b->prio, 120);
    EXPECT_EQ(c->prio, 120);
    EXPECT_EQ(c->sched_class, &fair_sched_class);
    EXPECT_EQ(atomic_read(&b->usage), 1);
    EXPECT_EQ(atomic_read(&c->usage), 1);
}

TEST_F(RtMutex, the_depth_limit_ends_a_walk_with_a_deadlock_and_reports_once_per_limit)
{
    task_struct *a = sleeper("a"), *b = sleeper("b"), *c = sleeper("c");
    take(&m1, b);
    take(&m2, c);
    pi_mutex_waiter wa, wb;
    EXPECT_EQ(block(&m2, &wb, b), 0);
    EXPECT_EQ(block(&m1, &wa, a), 0);
    a->prio = 9; // a new priority the chain has not seen
    seam_log_clear();
    struct depth_case {
        int limit;
        bool reported;
    };
    // Printed at the first limit reached, not again at the same limit, and
    // again at another.
    const depth_case cases[] = {{1, true}, {1, false}, {2, false}, {0, true}};
    for (const depth_case &d : cases) {
        max_lock_depth = d.limit;
        seam_log_clear();
        get_task_struct(a);
        int ret = rtmutex_chain_adjust(a, chain_walk::minimum, nullptr, &m1, nullptr, a);
        // Two owners deep: a limit below two stops the walk.
        EXPECT_EQ(ret, d.limit < 2 ? -EDEADLK : 0) << d.limit;
        char want[64];
        snprintf(want, sizeof(want), "Maximum lock depth %d reached task: a (%d)", d.limit, a->pid);
        EXPECT_EQ(strstr(seam_log(), want) != nullptr, d.reported) << d.limit;
        EXPECT_EQ(atomic_read(&a->usage), 1);
        EXPECT_EQ(atomic_read(&b->usage), 1);
        EXPECT_EQ(atomic_read(&c->usage), 1);
        a->prio = a->prio == 9 ? 8 : 9;
    }
}

TEST_F(RtMutex, abba_is_detected_when_the_second_locker_is_stronger_and_the_first_is_deboosted)
{
    task_struct *a = sleeper("a"), *b = sleeper("b", 89);
    take(&m1, a);
    take(&m2, b);
    pi_mutex_waiter wa;
    EXPECT_EQ(block(&m2, &wa, a), 0);
    EXPECT_EQ(b->prio, 10);
    become(b);
    EXPECT_EQ(rt_mutex_lock_interruptible(&m1), -EDEADLK);
    EXPECT_EQ(rb_first_cached(&m1.waiters), nullptr);
    EXPECT_EQ(m1.owner, word(a, false));
    EXPECT_EQ(b->pi_blocked_on, nullptr);
    EXPECT_EQ(a->prio, 120);
    EXPECT_EQ(a->sched_class, &fair_sched_class);
    EXPECT_EQ(atomic_read(&a->usage), 1);

    // At equal priorities the minimum walk stops before it sees the cycle;
    // the full walk finds it.
    sched_attr_rec normal = {};
    normal.sched_policy = SCHED_NORMAL;
    ASSERT_EQ(sched_policy_set(b, &normal, false, true), 0);
    pi_mutex_waiter wb;
    EXPECT_EQ(block(&m1, &wb, b), 0);
    EXPECT_EQ(rb_first_cached(&m1.waiters), &wb.tree_entry);
    unsigned long flags = arch_local_irq_save();
    rtmutex_waiter_remove(&m1, &wb);
    arch_local_irq_restore(flags);
    EXPECT_EQ(block(&m1, &wb, b, chain_walk::full), -EDEADLK);
    flags = arch_local_irq_save();
    rtmutex_waiter_remove(&m1, &wb);
    arch_local_irq_restore(flags);
    EXPECT_EQ(rb_first_cached(&m1.waiters), nullptr);
    EXPECT_EQ(atomic_read(&a->usage), 1);
    become(&init_task);
}

TEST_F(RtMutex, timed_and_interruptible_waits_fail_cleanly)
{
    task_struct *owner = sleeper("owner"), *t = sleeper("t");
    take(&m1, owner);
    become(t);
    struct wait_case {
        const char *name;
        bool expired, signal;
        int result;
    };
    const wait_case cases[] = {
        {"timed out", true, false, -ETIMEDOUT},
        {"timed out and signalled", true, true, -ETIMEDOUT},
        {"signalled", false, true, -EINTR},
    };
    for (const wait_case &c : cases) {
        hr_sleeper sl;
        hrtimer_init_sleeper(&sl, CLOCK_MONOTONIC, HRM_ABS);
        hrtimer_set_expires(&sl.timer, (ktime_t)seam_sched_clock_ns + 1000000);
        if (c.expired)
            sl.task = nullptr;
        if (c.signal) {
            t->pending.signal = sigmask64(10);
            task_flag_set(t, TIF_SIGPENDING_MASK);
        }
        EXPECT_EQ(rt_mutex_timed_lock(&m1, &sl), c.result) << c.name;
        EXPECT_EQ(rb_first_cached(&m1.waiters), nullptr) << c.name;
        EXPECT_EQ(m1.owner, word(owner, false)) << c.name;
        EXPECT_EQ(t->pi_blocked_on, nullptr) << c.name;
        EXPECT_FALSE(hrtimer_active(&sl.timer)) << c.name;
        EXPECT_EQ(t->state, TASK_RUNNING) << c.name;
        t->pending.signal = 0;
        task_flag_clear(t, TIF_SIGPENDING_MASK);
    }
    // The only waiter leaving takes the has-waiters bit with it; another
    // waiter keeps it.
    pi_mutex_waiter other;
    task_struct *o = sleeper("o");
    EXPECT_EQ(block(&m1, &other, o), 0);
    hr_sleeper sl;
    hrtimer_init_sleeper(&sl, CLOCK_MONOTONIC, HRM_ABS);
    sl.task = nullptr;
    EXPECT_EQ(rt_mutex_timed_lock(&m1, &sl), -ETIMEDOUT);
    EXPECT_EQ(m1.owner, word(owner, true));
    become(&init_task);
}

TEST_F(RtMutex, trylock_while_serving_softirqs_warns_once_and_fails)
{
    task_struct *t = sleeper("t");
    become(t);
    seam_log_clear();
    __preempt_count += SOFTIRQ_OFFSET;
    EXPECT_EQ(rt_mutex_trylock(&m1), 0);
    EXPECT_EQ(rt_mutex_trylock(&m1), 0);
    __preempt_count -= SOFTIRQ_OFFSET;
    const char *log = seam_log();
    const char *first = strstr(log, "WARNING:");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(strstr(first + 1, "WARNING:"), nullptr);
    EXPECT_EQ(m1.owner, 0u);
    EXPECT_EQ(rt_mutex_trylock(&m1), 1);
    rt_mutex_unlock(&m1);
    become(&init_task);
}

TEST_F(RtMutex, proxy_and_futex_operations)
{
    task_struct *owner = sleeper("owner"), *t = sleeper("t", 50);
    become(owner);
    pi_mutex_waiter w;
    rtmutex_waiter_init(&w);
    // Free: taken for the other task at once.
    EXPECT_EQ(rtmutex_proxy_start(&m1, &w, t), 1);
    EXPECT_EQ(m1.owner, word(t, false));
    rtmutex_proxy_release(&m1);
    EXPECT_EQ(m1.owner, 0u);
    // Owned: t is queued and the owner boosted.
    rtmutex_init_proxy_owned(&m1, owner);
    EXPECT_EQ(m1.owner, word(owner, false));
    rtmutex_waiter_init(&w);
    EXPECT_EQ(rtmutex_proxy_start(&m1, &w, t), 0);
    EXPECT_EQ(rtmutex_next_owner(&m1), t);
    EXPECT_EQ(owner->prio, 49);
    // The task that already owns it cannot wait for it.
    pi_mutex_waiter w2;
    rtmutex_waiter_init(&w2);
    EXPECT_EQ(rtmutex_proxy_start(&m1, &w2, owner), -EDEADLK);
    EXPECT_TRUE(RB_EMPTY_NODE(&w2.tree_entry));
    EXPECT_EQ(rtmutex_futex_trylock(&m1), 0);
    // Hand-off through the futex unlock, then t takes it and cleans up.
    rtmutex_futex_unlock(&m1);
    EXPECT_EQ(owner->prio, 120);
    EXPECT_EQ(m1.owner, RT_MUTEX_HAS_WAITERS);
    become(t);
    EXPECT_FALSE(rtmutex_proxy_cleanup(&m1, &w));
    EXPECT_EQ(m1.owner, word(t, false));
    wakeq wake;
    wakeq_init(&wake);
    unsigned long flags = arch_local_irq_save();
    EXPECT_FALSE(rtmutex_futex_unlock_locked(&m1, &wake));
    arch_local_irq_restore(flags);
    EXPECT_EQ(m1.owner, 0u);
    EXPECT_TRUE(wakeq_empty(&wake));
    EXPECT_EQ(rtmutex_futex_trylock(&m1), 1);
    EXPECT_EQ(m1.owner, word(t, false));
    become(&init_task);
}

} // namespace
