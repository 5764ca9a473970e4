// The real-time and deadline classes, task groups and the priority-
// inheritance mutexes with real switches: rotation and preemption, boosts
// carried through owners, the deadlock checks, deadline order and yield,
// and the figures of the lock and switch paths. The budgets over whole
// periods run for seconds, so they are opt-in ("ktest_manual=sched_rt").
// Times are checked to a tick.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/rtmutex.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/pid.h>
#include <morvu/task_mm.h>
#include <morvu/log_ring.h>
#include <morvu/sysctl.h>
#include <morvu/sched_clock.h>
#include <morvu/err.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>
#include <morvu/cpu_controller.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

using ktest::tb;
using ktest::idle_until;
using ktest::mark_done;
using ktest::thread_start;
using ktest::asleep;
using ktest::per_op;

namespace {

constexpr u64 MS = 1000000;

int policy_set(task_struct *t, int policy, unsigned int rt_priority)
{
    sched_attr_rec a = {};
    a.sched_policy = (u32)policy;
    a.sched_priority = rt_priority;
    return sched_policy_set(t, &a, false, false);
}

int deadline_set(task_struct *t, u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
    sched_attr_rec a = {};
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime;
    a.sched_deadline = deadline;
    a.sched_period = period;
    a.sched_flags = flags;
    return sched_policy_set(t, &a, false, false);
}

// A thread of a real-time policy, set before it first runs: the boot task
// gives way only when it idles.
task_struct *rt_start(int (*fn)(void *), void *arg, const char *name, int policy, unsigned int rt_priority)
{
    task_struct *t = thread_start(fn, arg, name);
    if (t && policy_set(t, policy, rt_priority))
        printk("ktest: %s stays a fair task\n", name);
    return t;
}

// Sleeps until the flag is set and the task woken.
void wait_for(const int *flag)
{
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(*flag))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
}

void set_and_wake(int *flag, task_struct *t)
{
    WRITE_ONCE(*flag, 1);
    wake_up_process(t);
}


void idle_until_asleep(const task_struct *a, const task_struct *b)
{
    while (!asleep(a) || !asleep(b))
        ktest::wait_step();
}

int rt_write(int which, const char *text)
{
    char buf[32];
    (void)strscpy_pad(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    loff_t pos = 0;
    return rt_sysctl_handler(&sched_rt_sysctls[which], 1, buf, &len, &pos);
}

// Runs that took the processor away from another task, told apart by a
// shared "last runner". Lengths and the budget are in ticks, the system
// time the tick charges the runner: a slice counts the ticks that ran,
// while jiffies catch up at once on a tick the host held back.
struct rotation {
    task_struct *last;  // running, or the one that ran last
    u64 start;          // its system time when its run began
    u64 spent, budget;  // of the runs before the current one, and in all
    bool last_gone;     // the last runner has counted its run and left
    int runs[8];
    int nruns;
    // Each runner's system time and round-robin ticks left as it took
    // over, read together.
    struct look {
        task_struct *who;
        u64 stime;
        unsigned int slice;
    } looks[10];
    int nlooks;
    int *done;
};

u64 stime_of(const task_struct *t)
{
    unsigned long flags;
    local_irq_save(flags);
    u64 v = t->stime;
    local_irq_restore(flags);
    return v;
}

u64 rotation_used(const rotation *r)
{
    if (!r->last || r->last_gone)
        return r->spent;
    return r->spent + (stime_of(r->last) - r->start);
}

int rotate_spin(void *p)
{
    auto *r = static_cast<rotation *>(p);
    task_struct *self = get_current();
    while (rotation_used(r) < r->budget) {
        if (r->last != self) {
            if (r->last) {
                u64 run = stime_of(r->last) - r->start;
                r->spent += run;
                if (r->nruns < 8)
                    r->runs[r->nruns++] = (int)(run / TICK_NSEC);
            }
            r->last = self;
            r->start = stime_of(self);
            if (r->nlooks < 10) {
                unsigned long flags;
                local_irq_save(flags);
                r->looks[r->nlooks++] = {self, self->stime, self->rt.time_slice};
                local_irq_restore(flags);
            }
        }
        (void)_cond_resched();
    }
    if (r->last == self) {
        r->spent += stime_of(self) - r->start;
        r->last_gone = true;
    }
    mark_done(r->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, round_robin_tasks_alternate_every_ten_ticks_and_fifo_is_never_rotated)
{
    static int done;
    static rotation r;
    static constexpr int policies[] = {SCHED_RR, SCHED_FIFO};
    for (int policy : policies) {
        done = 0;
        r = {};
        r.done = &done;
        r.budget = 62 * (u64)TICK_NSEC;
        task_struct *a = rt_start(rotate_spin, &r, "rot_a", policy, 10);
        task_struct *b = rt_start(rotate_spin, &r, "rot_b", policy, 10);
        KT_EXPECT(a && b);
        if (!a || !b)
            return;
        idle_until(&done, 2);
        if (policy == SCHED_RR) {
            // The first slice may begin before the first look. Ticks the
            // host held back are caught up in one interrupt: those after
            // the rotation and before the switch are the rotated task's
            // and come out of its next slice, so a run's length varies
            // with the host. What does not: between two of a task's
            // takeovers it ran the rest of its slice and whole slices of
            // ten ticks, and was rotated at once when each ran out.
            // More than one slice between takeovers needs a hold-up of
            // a slice's length right at a rotation: never at every one.
            KT_EXPECT(r.nruns >= 5 && r.nlooks >= 6);
            int single = 0;
            for (int i = 0; i + 2 < r.nlooks; i++) {
                const auto &x = r.looks[i], &y = r.looks[i + 2];
                KT_EXPECT(x.who == y.who && x.who != r.looks[i + 1].who);
                long ticks = (long)((y.stime - x.stime + TICK_NSEC / 2) / TICK_NSEC);
                long whole = ticks - (long)x.slice + (long)y.slice;
                KT_EXPECT(whole >= 10 && whole % 10 == 0);
                single += whole == 10;
                if (whole < 10 || whole % 10)
                    printk("ktest: %s ran %ld ticks with %u and %u left\n", x.who->comm, ticks, x.slice, y.slice);
            }
            KT_EXPECT(single > 0);
        } else {
            // The first keeps the processor to the end: the second
            // starts after it and finds the time up.
            KT_EXPECT_EQ(r.nruns, 0);
            KT_EXPECT(r.last == a);
        }
    }
}

namespace {

struct preempt_case {
    task_struct *fifo;
    int fifo_ran, seen_before, seen_after, stop;
    int *done;
};

int preempt_fifo(void *p)
{
    auto *c = static_cast<preempt_case *>(p);
    wait_for(&c->stop);
    WRITE_ONCE(c->fifo_ran, 1);
    mark_done(c->done);
    do_exit(0);
}

int preempt_fair(void *p)
{
    auto *c = static_cast<preempt_case *>(p);
    while (!asleep(c->fifo))
        (void)_cond_resched();
    set_and_wake(&c->stop, c->fifo);
    // The wake-up only asks: the fair task keeps the processor until it
    // offers it.
    c->seen_before = READ_ONCE(c->fifo_ran);
    (void)_cond_resched();
    c->seen_after = READ_ONCE(c->fifo_ran);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, a_fifo_wakeup_preempts_a_fair_task_at_its_next_cond_resched)
{
    static int done;
    static preempt_case c;
    done = 0;
    c = {};
    c.done = &done;
    c.fifo = rt_start(preempt_fifo, &c, "pre_fifo", SCHED_FIFO, 50);
    task_struct *fair = thread_start(preempt_fair, &c, "pre_fair");
    KT_EXPECT(c.fifo && fair);
    if (!c.fifo || !fair)
        return;
    idle_until(&done, 2);
    KT_EXPECT_EQ(c.seen_before, 0);
    KT_EXPECT_EQ(c.seen_after, 1);
}

KTEST(sched_rt, runtime_sysctl_refuses_a_runtime_above_the_period_and_minus_one_disables_throttling)
{
    KT_EXPECT_EQ(rt_write(1, "1000001"), -EINVAL);
    KT_EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
    KT_EXPECT_EQ(rt_write(1, "-1"), 0);
    KT_EXPECT(!rt_bandwidth_enabled());
    KT_EXPECT_EQ(rt_write(1, "950000"), 0);
    KT_EXPECT(rt_bandwidth_enabled());
    KT_EXPECT_EQ(def_rt_bandwidth.rt_runtime, 950 * MS);
}

// Deadline tasks: earliest deadline first and ahead of FIFO; a yield
// throttles until the next period; admission and the global share.
namespace {

struct order_case {
    task_struct *who[3];
    int n;
    int *done;
};

int note_order(void *p)
{
    auto *c = static_cast<order_case *>(p);
    if (c->n < 3)
        c->who[c->n++] = get_current();
    mark_done(c->done);
    do_exit(0);
}

struct yield_snap {
    u64 clock, deadline, ran;
    s64 runtime;
    unsigned long switches;
};

struct yield_case {
    yield_snap before, after;
    int *done;
};

// One reading: a tick in between would charge the runtime alone.
void yield_note(yield_snap *s)
{
    task_struct *self = get_current();
    unsigned long flags;
    local_irq_save(flags);
    s->clock = sched_clock();
    s->deadline = self->dl.deadline;
    s->runtime = self->dl.runtime;
    s->ran = self->se.run_time;
    s->switches = self->nvcsw + self->nivcsw;
    local_irq_restore(flags);
}

int dl_yielder(void *p)
{
    auto *c = static_cast<yield_case *>(p);
    yield_note(&c->before);
    yield();
    yield_note(&c->after);
    mark_done(c->done);
    do_exit(0);
}
} // namespace

KTEST(sched_rt, earliest_deadline_runs_first_and_ahead_of_fifo)
{
    static int done;
    static order_case c;
    done = 0;
    c = {};
    c.done = &done;
    task_struct *f = rt_start(note_order, &c, "ord_fifo", SCHED_FIFO, 99);
    task_struct *late = thread_start(note_order, &c, "ord_late");
    task_struct *early = thread_start(note_order, &c, "ord_early");
    KT_EXPECT(f && late && early);
    if (!f || !late || !early)
        return;
    KT_EXPECT_EQ(deadline_set(late, 10 * MS, 50 * MS, 50 * MS), 0);
    KT_EXPECT_EQ(deadline_set(early, 10 * MS, 30 * MS, 30 * MS), 0);
    idle_until(&done, 3);
    KT_EXPECT(c.who[0] == early);
    KT_EXPECT(c.who[1] == late);
    KT_EXPECT(c.who[2] == f);
}

KTEST(sched_rt, a_deadline_yield_throttles_until_the_next_period)
{
    constexpr u64 budget = 10 * MS, period = 100 * MS;
    static int done;
    static yield_case c;
    // The host holding the emulator back can start the task late in its
    // period (a yield after the period's end is refilled at once, without
    // a throttle), charge it a caught-up tick of more than its budget
    // before the yield (the overrun moves its deadline on by more than a
    // period), hold the refill back a whole period (the task starts afresh
    // from that moment) or let the refilled budget run out (throttled
    // again): try again.
    for (int attempt = 0; attempt < 5; attempt++) {
        done = 0;
        c = {};
        c.done = &done;
        task_struct *t = thread_start(dl_yielder, &c, "dl_yield");
        KT_EXPECT(t);
        if (!t)
            return;
        KT_EXPECT_EQ(deadline_set(t, budget, period, period), 0);
        idle_until(&done, 1);
        const yield_snap &b = c.before, &a = c.after;
        if (b.clock + 2 * budget <= b.deadline && a.deadline == b.deadline + period &&
            a.clock < b.deadline + period)
            break;
    }
    const yield_snap &b = c.before, &a = c.after;
    // Switched out once, by the yield, and back in only at the end of its
    // period, in the next one: throttled until the replenishment, however
    // late the host lets the ticks run.
    KT_EXPECT_EQ(a.switches - b.switches, 1ul);
    KT_EXPECT(a.clock >= b.deadline && a.clock < b.deadline + period);
    KT_EXPECT_EQ(a.deadline, b.deadline + period);
    // A fresh budget, the yielded rest dropped: what it misses of the
    // budget it ran since, and what it ran beyond that is no more than the
    // rest it had before the yield (a caught-up tick before the yield can
    // charge up to that rest, past it the overrun is carried over).
    s64 ran = (s64)(a.ran - b.ran);
    s64 missing = (s64)budget - a.runtime;
    KT_EXPECT(b.runtime > 0 && a.runtime > 0 && a.runtime <= (s64)budget);
    KT_EXPECT(missing <= ran && ran <= missing + b.runtime);
}

namespace {
struct stopper {
    int stop;
    int *done;
};

int sleep_until_stopped(void *p)
{
    auto *s = static_cast<stopper *>(p);
    wait_for(&s->stop);
    mark_done(s->done);
    do_exit(0);
}
} // namespace

KTEST(sched_rt, admission_stops_at_the_real_time_share_which_cannot_drop_below_it)
{
    static int done;
    static stopper s;
    done = 0;
    s = {0, &done};
    task_struct *a = thread_start(sleep_until_stopped, &s, "adm_a");
    task_struct *b = thread_start(sleep_until_stopped, &s, "adm_b");
    KT_EXPECT(a && b);
    if (!a || !b)
        return;
    idle_until_asleep(a, b);
    u64 total = runqueue.dl.admission.total_bw;
    KT_EXPECT_EQ(deadline_set(a, 50 * MS, 100 * MS, 100 * MS), 0);
    // 50 % and 46 % pass the 95 % share.
    KT_EXPECT_EQ(deadline_set(b, 46 * MS, 100 * MS, 100 * MS), -EBUSY);
    KT_EXPECT_EQ((int)b->policy, SCHED_NORMAL);
    KT_EXPECT_EQ(deadline_set(b, 45 * MS, 100 * MS, 100 * MS), 0);
    KT_EXPECT_EQ(rt_write(1, "900000"), -EBUSY);
    KT_EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
    // Back to fair, and the bandwidth is returned.
    KT_EXPECT_EQ(policy_set(a, SCHED_NORMAL, 0), 0);
    KT_EXPECT_EQ(policy_set(b, SCHED_NORMAL, 0), 0);
    KT_EXPECT_EQ(runqueue.dl.admission.total_bw, total);
    set_and_wake(&s.stop, a);
    wake_up_process(b);
    idle_until(&done, 2);
}

// Groups: a task moving itself between groups keeps running, attach rules.
namespace {

struct move_case {
    task_group *to;
    u64 ran_after_move;
    bool in_target;
    int *done;
};

int move_self(void *p)
{
    auto *c = static_cast<move_case *>(p);
    task_struct *self = get_current();
    unsigned long until = jiffies + 3;
    while (time_before(jiffies, until))
        (void)_cond_resched();
    task_group_move_task(self, c->to);
    // 30 ms by the task clock, not by jiffies, which jump when they catch
    // up on a tick the host held back; a clock that stopped gives up after
    // 5 s by the time base.
    u64 at = task_runtime_now(self), start = sched_clock();
    while (task_runtime_now(self) - at < 30 * MS && sched_clock() - start < 5000 * MS)
        (void)_cond_resched();
    c->ran_after_move = task_runtime_now(self) - at;
    c->in_target = self->se.queue == c->to->fq[0];
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, a_task_moved_between_groups_keeps_running)
{
    task_group *g = task_group_create(&root_task_group);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return;
    task_group_online(g, &root_task_group);
    static int done;
    static move_case c;
    done = 0;
    c = {g, 0, false, &done};
    task_struct *t = thread_start(move_self, &c, "mover");
    KT_EXPECT(t);
    if (t)
        idle_until(&done, 1);
    KT_EXPECT(c.in_target);
    // It had its 30 ms in the target before the 5 s ran out.
    KT_EXPECT(c.ran_after_move >= 30 * MS);
    task_group_release(g);
    task_group_free(g);
}

// Priority-inheritance mutexes.
namespace {

constinit pi_mutex m1 = PI_MUTEX_INITIALIZER;
constinit pi_mutex m2 = PI_MUTEX_INITIALIZER;

struct boost_case {
    task_struct *owner, *waiter;
    int go, owner_prio_held, owner_prio_after, waiter_saw_owner_prio;
    // The waiter as the unlock leaves it, before it runs.
    unsigned int waiter_state;
    int waiter_queued, usage_before, usage_after;
    bool on_wake_list;
    unsigned long owner_word;
    int *done;
};

int boost_owner(void *p)
{
    auto *c = static_cast<boost_case *>(p);
    rt_mutex_lock(&m1);
    set_and_wake(&c->go, c->waiter);
    // The waiter runs, blocks and boosts this task.
    (void)_cond_resched();
    c->owner_prio_held = get_current()->prio;
    {
        // Masked, so that the waiter cannot run before the look.
        irq_save_guard irq;
        c->usage_before = atomic_read(&c->waiter->usage);
        rt_mutex_unlock(&m1);
        c->owner_prio_after = get_current()->prio;
        c->waiter_state = READ_ONCE(c->waiter->state);
        c->waiter_queued = READ_ONCE(c->waiter->on_rq);
        c->usage_after = atomic_read(&c->waiter->usage);
        c->on_wake_list = READ_ONCE(c->waiter->wake_q_next) != nullptr;
        c->owner_word = READ_ONCE(m1.owner);
    }
    mark_done(c->done);
    do_exit(0);
}

int boost_waiter(void *p)
{
    auto *c = static_cast<boost_case *>(p);
    wait_for(&c->go);
    rt_mutex_lock(&m1);
    c->waiter_saw_owner_prio = c->owner->prio;
    rt_mutex_unlock(&m1);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, a_waiter_boosts_the_owner_which_is_back_before_the_waiter_runs)
{
    static int done;
    static boost_case c;
    done = 0;
    c = {};
    c.done = &done;
    c.waiter = rt_start(boost_waiter, &c, "pi_waiter", SCHED_FIFO, 89);
    c.owner = thread_start(boost_owner, &c, "pi_owner");
    KT_EXPECT(c.waiter && c.owner);
    if (!c.waiter || !c.owner)
        return;
    idle_until(&done, 2);
    KT_EXPECT_EQ(c.owner_prio_held, 10);
    KT_EXPECT_EQ(c.waiter_saw_owner_prio, 120);
    KT_EXPECT_EQ(c.owner_prio_after, 120);
    // The unlock woke the waiter, left the lock to it unowned and kept no
    // reference or wake-list mark on it.
    KT_EXPECT_EQ(c.waiter_state, (unsigned int)TASK_RUNNING);
    KT_EXPECT_EQ(c.waiter_queued, 1);
    KT_EXPECT_EQ(c.usage_after, c.usage_before);
    KT_EXPECT(!c.on_wake_list);
    KT_EXPECT_EQ(c.owner_word, RT_MUTEX_HAS_WAITERS);
    KT_EXPECT_EQ(m1.owner, 0ul);
}

namespace {

// The case's task orders the arrivals: it goes on once each sleeps.
template <typename F>
void idle_until_true(F cond)
{
    while (!cond())
        ktest::wait_step();
}

// Holds a mutex while asleep until released.
struct holder {
    pi_mutex *m;
    int release;
    int *done;
};

int hold_until_released(void *p)
{
    auto *h = static_cast<holder *>(p);
    rt_mutex_lock(h->m);
    wait_for(&h->release);
    rt_mutex_unlock(h->m);
    mark_done(h->done);
    do_exit(0);
}

struct lock_once {
    pi_mutex *m;
    int go;
    task_struct **served;
    int *nserved;
    int *done;
};

int lock_when_told(void *p)
{
    auto *l = static_cast<lock_once *>(p);
    wait_for(&l->go);
    rt_mutex_lock(l->m);
    if (l->served)
        l->served[(*l->nserved)++] = get_current();
    rt_mutex_unlock(l->m);
    mark_done(l->done);
    do_exit(0);
}

bool holds(const pi_mutex *m, const task_struct *t)
{
    return (READ_ONCE(m->owner) & ~RT_MUTEX_HAS_WAITERS) == reinterpret_cast<unsigned long>(t);
}

} // namespace

KTEST(sched_rt, waiters_are_served_by_priority_and_in_arrival_order_among_equals)
{
    static int done, nserved;
    static holder h;
    static lock_once w[3];
    static task_struct *served[3];
    done = nserved = 0;
    h = {&m1, 0, &done};
    task_struct *o = thread_start(hold_until_released, &h, "pi_owner");
    KT_EXPECT(o);
    if (!o)
        return;
    idle_until_true([&] { return holds(&m1, o) && asleep(o); });
    // Priorities 50, 20, 50, each queued before the next arrives.
    const unsigned int rt_prio[3] = {49, 79, 49};
    task_struct *t[3];
    for (int i = 0; i < 3; i++) {
        w[i] = {&m1, 0, served, &nserved, &done};
        t[i] = rt_start(lock_when_told, &w[i], "pi_waiter", SCHED_FIFO, rt_prio[i]);
        KT_EXPECT(t[i]);
        if (!t[i])
            return;
        set_and_wake(&w[i].go, t[i]);
        task_struct *ti = t[i];
        idle_until_true([&] { return ti->pi_blocked_on != nullptr; });
    }
    KT_EXPECT_EQ(o->prio, 20);
    set_and_wake(&h.release, o);
    idle_until(&done, 4);
    KT_EXPECT_EQ(nserved, 3);
    KT_EXPECT(served[0] == t[1]);
    KT_EXPECT(served[1] == t[0]);
    KT_EXPECT(served[2] == t[2]);
    KT_EXPECT_EQ(m1.owner, 0ul);
}

namespace {

// Holds the first mutex, then on the word waits for the second inside it.
struct nested {
    int go;
    int *done;
};

int hold_then_wait(void *p)
{
    auto *n = static_cast<nested *>(p);
    rt_mutex_lock(&m1);
    wait_for(&n->go);
    rt_mutex_lock(&m2);
    rt_mutex_unlock(&m2);
    rt_mutex_unlock(&m1);
    mark_done(n->done);
    do_exit(0);
}

} // namespace

// A waits for m1, which B holds while it waits for m2, which C holds.
KTEST(sched_rt, boosting_the_head_of_a_chain_boosts_every_owner)
{
    static int done;
    static holder hc;
    static nested nb;
    static lock_once la;
    done = 0;
    hc = {&m2, 0, &done};
    nb = {0, &done};
    la = {&m1, 0, nullptr, nullptr, &done};
    task_struct *c = thread_start(hold_until_released, &hc, "chain_c");
    task_struct *b = thread_start(hold_then_wait, &nb, "chain_b");
    task_struct *a = rt_start(lock_when_told, &la, "chain_a", SCHED_FIFO, 89);
    KT_EXPECT(a && b && c);
    if (!a || !b || !c)
        return;
    idle_until_true([&] { return holds(&m2, c) && asleep(c) && holds(&m1, b) && asleep(b) && asleep(a); });
    set_and_wake(&nb.go, b);
    idle_until_true([&] { return b->pi_blocked_on != nullptr; });
    KT_EXPECT_EQ(c->prio, 120);
    set_and_wake(&la.go, a);
    idle_until_true([&] { return a->pi_blocked_on != nullptr; });
    KT_EXPECT_EQ(b->prio, 10);
    KT_EXPECT_EQ(c->prio, 10);
    set_and_wake(&hc.release, c);
    idle_until(&done, 3);
    KT_EXPECT_EQ(m1.owner | m2.owner, 0ul);
}

// A waits for m1 (B), B for m2 (C); A's priority rises while it waits, so
// the walk starts at A and needs two owners.
KTEST(sched_rt, the_depth_limit_stops_a_chain_walk_and_reports_once_per_limit)
{
    static int done;
    static holder hc;
    static nested nb;
    static lock_once la;
    done = 0;
    hc = {&m2, 0, &done};
    nb = {0, &done};
    la = {&m1, 0, nullptr, nullptr, &done};
    task_struct *c = thread_start(hold_until_released, &hc, "depth_c");
    task_struct *b = thread_start(hold_then_wait, &nb, "depth_b");
    task_struct *a = thread_start(lock_when_told, &la, "depth_a");
    KT_EXPECT(a && b && c);
    if (!a || !b || !c)
        return;
    idle_until_true([&] { return holds(&m2, c) && asleep(c) && holds(&m1, b) && asleep(b) && asleep(a); });
    set_and_wake(&nb.go, b);
    idle_until_true([&] { return b->pi_blocked_on != nullptr; });
    set_and_wake(&la.go, a);
    idle_until_true([&] { return a->pi_blocked_on != nullptr; });
    static const char depth_message[] = "Maximum lock depth 1 reached task: depth_a (";
    u64 seq = log_ring_next_seq(log_ring_current);
    struct depth_step {
        int limit;
        unsigned int rt_priority;
        int b_prio, c_prio, messages;
    };
    // The first walk at a limit reports, the next at the same limit does
    // not; two owners pass a limit of 2.
    const depth_step steps[] = {{1, 89, 10, 120, 1}, {1, 79, 20, 120, 1}, {2, 89, 10, 10, 1}};
    for (const depth_step &st : steps) {
        max_lock_depth = st.limit;
        sched_attr_rec attr = {};
        attr.sched_policy = SCHED_FIFO;
        attr.sched_priority = st.rt_priority;
        KT_EXPECT_EQ(sched_policy_set(a, &attr, false, true), 0);
        KT_EXPECT_EQ(b->prio, st.b_prio);
        KT_EXPECT_EQ(c->prio, st.c_prio);
        // The message has no newline: the next line ends its record.
        printk("ktest: depth limit %d, priority %d\n", st.limit, a->prio);
        int messages = ktest_log_count(seq, depth_message);
        KT_EXPECT_EQ(messages, st.messages);
    }
    max_lock_depth = 1024;
    set_and_wake(&hc.release, c);
    idle_until(&done, 3);
    KT_EXPECT_EQ(m1.owner | m2.owner, 0ul);
}

namespace {

// A (priority 120) holds m1 and waits for m2, which B (priority 10) holds;
// B then asks for m1.
struct abba_case {
    pi_mutex *first, *second;
    bool interruptible;
    task_struct *a, *b;
    int b_ready, go_b, b_result, a_prio_after, first_waiters_left;
    int *done;
};

bool has_waiter(const pi_mutex *m) { return m->waiters.rb_leftmost != nullptr || (m->owner & RT_MUTEX_HAS_WAITERS); }

int abba_b(void *p)
{
    auto *c = static_cast<abba_case *>(p);
    rt_mutex_lock(c->second);
    WRITE_ONCE(c->b_ready, 1);
    wait_for(&c->go_b);
    if (c->interruptible) {
        c->b_result = rt_mutex_lock_interruptible(c->first);
    } else {
        // Does not come back: asleep for good, never owning it.
        rt_mutex_lock(c->first);
        c->b_result = 1;
    }
    c->first_waiters_left = has_waiter(c->first);
    c->a_prio_after = c->a->prio;
    if (!c->b_result)
        rt_mutex_unlock(c->first);
    rt_mutex_unlock(c->second);
    mark_done(c->done);
    do_exit(0);
}

int abba_a(void *p)
{
    auto *c = static_cast<abba_case *>(p);
    rt_mutex_lock(c->first);
    // B runs once this task sleeps on the second.
    set_and_wake(&c->go_b, c->b);
    rt_mutex_lock(c->second);
    rt_mutex_unlock(c->second);
    rt_mutex_unlock(c->first);
    mark_done(c->done);
    do_exit(0);
}

// B (priority 10) holds the second mutex; A (priority 120) takes the first
// and waits for the second; B then asks for the first.
bool abba_start(ktest_ctx *kt, abba_case *c)
{
    c->b = rt_start(abba_b, c, "abba_b", SCHED_FIFO, 89);
    KT_EXPECT(c->b);
    if (!c->b)
        return false;
    idle_until(&c->b_ready, 1);
    c->a = thread_start(abba_a, c, "abba_a");
    KT_EXPECT(c->a);
    return c->a != nullptr;
}

} // namespace

KTEST(sched_rt, abba_is_detected_by_the_interruptible_lock_and_leaves_no_waiter)
{
    static int done;
    static abba_case c;
    done = 0;
    c = {};
    c.first = &m1;
    c.second = &m2;
    c.interruptible = true;
    c.done = &done;
    if (!abba_start(kt, &c))
        return;
    idle_until(&done, 2);
    KT_EXPECT_EQ(c.b_result, -EDEADLK);
    KT_EXPECT_EQ(c.first_waiters_left, 0);
    KT_EXPECT_EQ(c.a_prio_after, 120);
    KT_EXPECT_EQ(m1.owner | m2.owner, 0ul);
}

// The two tasks stay blocked for good, on mutexes of their own.
KTEST_REPORTS(sched_rt, abba_with_the_plain_lock_warns_and_keeps_the_locker_asleep_without_the_mutex)
{
    static pi_mutex m3 = PI_MUTEX_INITIALIZER, m4 = PI_MUTEX_INITIALIZER;
    static int done;
    static abba_case c;
    ktest_expect_report("at kernel/locking/rtmutex.cpp:");
    done = 0;
    c = {};
    c.first = &m3;
    c.second = &m4;
    c.done = &done;
    u64 seq = log_ring_next_seq(log_ring_current);
    if (!abba_start(kt, &c))
        return;
    idle_until_true([&] { return ktest_log_count(seq, "rtmutex deadlock detected") && asleep(c.b) && asleep(c.a); });
    KT_EXPECT_EQ(ktest_log_count(seq, "rtmutex deadlock detected"), 1);
    KT_EXPECT_EQ(c.b_result, 0);
    KT_EXPECT_EQ(done, 0);
    // B is not queued on m3 and does not own it; A is back at its priority.
    KT_EXPECT(holds(&m3, c.a) && !m3.waiters.rb_leftmost);
    KT_EXPECT(holds(&m4, c.b));
    KT_EXPECT(c.b->pi_blocked_on == nullptr);
    KT_EXPECT_EQ(c.a->prio, 120);
    KT_EXPECT_EQ(c.b->state, TASK_INTERRUPTIBLE);
    // Woken, it goes back to sleep.
    wake_up_process(c.b);
    idle_until_true([&] { return asleep(c.b); });
    KT_EXPECT_EQ(c.b_result, 0);
}

namespace {

struct lone_case {
    int self_result, self_waiters, timed_result, timed_waiters;
    u64 timed_ns;
    bool timer_woke, expiry_kept, timer_idle;
    int *done;
};

int lone_locker(void *p)
{
    auto *c = static_cast<lone_case *>(p);
    // Its own mutex: a deadlock, found before any waiter is queued.
    rt_mutex_lock(&m2);
    c->self_result = rt_mutex_lock_interruptible(&m2);
    c->self_waiters = m2.waiters.rb_leftmost != nullptr || (m2.owner & RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&m2);
    // A sleeping holder keeps m1: give up 50 ms from now.
    hr_sleeper to;
    hrtimer_init_sleeper(&to, CLOCK_MONOTONIC, HRM_ABS);
    u64 t0 = sched_clock();
    hrtimer_set_expires(&to.timer, (ktime_t)t0 + (ktime_t)(50 * MS));
    c->timed_result = rt_mutex_timed_lock(&m1, &to);
    c->timed_ns = sched_clock() - t0;
    // Only the sleeper's timer function lets go of the task; the expiry
    // stays the absolute one asked for, and the timer is off its queue.
    c->timer_woke = to.task == nullptr;
    c->expiry_kept = hrtimer_get_expires(&to.timer) == (ktime_t)t0 + (ktime_t)(50 * MS);
    c->timer_idle = !hrtimer_is_queued(&to.timer);
    c->timed_waiters = m1.waiters.rb_leftmost != nullptr || (m1.owner & RT_MUTEX_HAS_WAITERS);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, own_mutex_deadlocks_and_a_timed_lock_times_out_leaving_no_waiter)
{
    static int done;
    static lone_case c;
    done = 0;
    c = {};
    c.done = &done;
    static holder h;
    h = {&m1, 0, &done};
    task_struct *o = thread_start(hold_until_released, &h, "pi_holder");
    KT_EXPECT(o);
    if (!o)
        return;
    idle_until_true([&] { return holds(&m1, o) && asleep(o); });
    task_struct *t = thread_start(lone_locker, &c, "pi_lone");
    KT_EXPECT(t);
    if (t)
        idle_until(&done, 1);
    KT_EXPECT(holds(&m1, o));
    set_and_wake(&h.release, o);
    idle_until(&done, 2);
    KT_EXPECT_EQ(c.self_result, -EDEADLK);
    KT_EXPECT_EQ(c.self_waiters, 0);
    KT_EXPECT_EQ(c.timed_result, -ETIMEDOUT);
    // Never early, and ended by its own timer at the time it was given: how
    // late the wake-up comes is the host's doing (a held-back emulator sees
    // its clock run on), so no elapsed time bounds it.
    KT_EXPECT(c.timed_ns >= 50 * MS);
    KT_EXPECT(c.timer_woke);
    KT_EXPECT(c.expiry_kept);
    KT_EXPECT(c.timer_idle);
    KT_EXPECT_EQ(c.timed_waiters, 0);
    KT_EXPECT_EQ(m1.owner | m2.owner, 0ul);
}

KTEST_REPORTS(sched_rt, trylock_while_serving_softirqs_warns_once_and_fails)
{
    KT_EXPECT_WARNING_FROM("kernel/locking/rtmutex.cpp");
    for (int i = 0; i < 2; i++) {
        __preempt_count += SOFTIRQ_OFFSET;
        int r = rt_mutex_trylock(&m1);
        __preempt_count -= SOFTIRQ_OFFSET;
        KT_EXPECT_EQ(r, 0);
    }
    KT_EXPECT_EQ(m1.owner, 0ul);
    KT_EXPECT_EQ(rt_mutex_trylock(&m1), 1);
    rt_mutex_unlock(&m1);
    KT_EXPECT_EQ(m1.owner, 0ul);
}

// Real-time runtime of groups: attach and runtime rules, and a task boosted
// into real time inside a group without runtime.
namespace {

task_group *group_make()
{
    task_group *g = task_group_create(&root_task_group);
    if (IS_ERR(g))
        return nullptr;
    task_group_online(g, &root_task_group);
    return g;
}

void group_drop(task_group *g)
{
    task_group_release(g);
    task_group_free(g);
}

struct boosted_spin {
    pi_mutex *m;
    int go;
    u64 ran;
    int saw_prio, saw_throttled;
    int *done;
};

int spin_while_holding(void *p)
{
    auto *b = static_cast<boosted_spin *>(p);
    task_struct *self = get_current();
    rt_mutex_lock(b->m);
    wait_for(&b->go);
    b->saw_prio = self->prio;
    // 200 ms by the task clock, not by jiffies, which jump when they catch
    // up on a tick the host held back.
    u64 at = task_runtime_now(self), start = sched_clock();
    while (sched_clock() - start < 200 * MS) {
        b->saw_throttled |= self->sched_task_group->rt_rq[0]->rt_throttled;
        (void)_cond_resched();
    }
    b->ran = task_runtime_now(self) - at;
    rt_mutex_unlock(b->m);
    mark_done(b->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, group_real_time_runtime_rules_for_attach_and_change)
{
    task_group *g = group_make();
    KT_EXPECT(g);
    if (!g)
        return;
    static int done;
    static stopper s;
    done = 0;
    s = {0, &done};
    task_struct *t = rt_start(sleep_until_stopped, &s, "grp_fifo", SCHED_FIFO, 10);
    KT_EXPECT(t);
    if (!t) {
        group_drop(g);
        return;
    }
    idle_until_true([&] { return asleep(t); });
    // A new group has no real-time runtime.
    KT_EXPECT_EQ(rt_group_runtime_us(g), 0);
    KT_EXPECT_EQ(cpu_controller_can_attach(g, &t, 1), -EINVAL);
    KT_EXPECT_EQ(rt_group_set_runtime(g, 100000), 0);
    KT_EXPECT_EQ(cpu_controller_can_attach(g, &t, 1), 0);
    cpu_controller_attach(g, &t, 1);
    KT_EXPECT(t->sched_task_group == g);
    // Its real-time task would starve.
    KT_EXPECT_EQ(rt_group_set_runtime(g, 0), -EBUSY);
    KT_EXPECT_EQ(rt_group_runtime_us(g), 100000);
    // Not yet the scheduler's to move.
    static task_struct fresh;
    fresh.prio = DEFAULT_PRIO;
    fresh.state = TASK_NEW;
    task_struct *fp = &fresh;
    KT_EXPECT_EQ(cpu_controller_can_attach(g, &fp, 1), -EINVAL);
    task_group_move_task(t, &root_task_group);
    set_and_wake(&s.stop, t);
    idle_until(&done, 1);
    group_drop(g);
}

KTEST(sched_rt, a_task_boosted_in_a_group_without_runtime_is_never_throttled)
{
    task_group *g = group_make();
    KT_EXPECT(g);
    if (!g)
        return;
    static int done;
    static boosted_spin b;
    static lock_once w;
    done = 0;
    b = {&m1, 0, 0, 0, 0, &done};
    w = {&m1, 0, nullptr, nullptr, &done};
    task_struct *o = thread_start(spin_while_holding, &b, "grp_owner");
    task_struct *wt = rt_start(lock_when_told, &w, "grp_waiter", SCHED_FIFO, 89);
    KT_EXPECT(o && wt);
    if (!o || !wt) {
        group_drop(g);
        return;
    }
    idle_until_true([&] { return holds(&m1, o) && asleep(o) && asleep(wt); });
    task_group_move_task(o, g);
    set_and_wake(&w.go, wt);
    idle_until_true([&] { return wt->pi_blocked_on != nullptr; });
    set_and_wake(&b.go, o);
    idle_until(&done, 2);
    KT_EXPECT_EQ(b.saw_prio, 10);
    KT_EXPECT_EQ(b.saw_throttled, 0);
    KT_EXPECT(b.ran >= 190 * MS);
    group_drop(g);
}

// Budgets over whole periods: seconds each, opt-in.
namespace {

// Run-time readings at each return to the processor after a gap of more
// than a tick; the gaps are throttled spells.
struct resumes {
    task_struct *other;
    u64 self_at[12], other_at[12];
    int n, overruns;
    void note(task_struct *self)
    {
        if (n < 12) {
            self_at[n] = task_runtime_now(self);
            other_at[n] = other ? task_runtime_now(other) : 0;
        }
        n++;
    }
};

struct hog {
    resumes r;
    u64 ran;
    unsigned long until;
    bool mark_overruns;
    int *done;
};

int hog_loop(void *p)
{
    auto *h = static_cast<hog *>(p);
    task_struct *self = get_current();
    ktest::signal_accepted xcpu(SIGXCPU);
    u64 start = task_runtime_now(self);
    // A return after the end still counts: the throttle before it did.
    for (unsigned long last = jiffies;;) {
        unsigned long now = jiffies;
        if (now - last > 1) {
            h->r.note(self);
            // The tick's CPU-time check turns the mark into SIGXCPU; a
            // mark it has not seen yet counts too.
            irq_save_guard irq;
            if (self->dl.state_bits & DL_OVERRUN) {
                h->r.overruns++;
                self->dl.state_bits &= ~DL_OVERRUN;
            } else if (self->signal->shared_pending.signal & sigbit(SIGXCPU)) {
                h->r.overruns++;
                sigqueue_flush_mask(sigbit(SIGXCPU), &self->signal->shared_pending);
                recalc_sigpending();
            }
        }
        if (!time_before(now, h->until))
            break;
        last = now;
        (void)_cond_resched();
    }
    h->ran = task_runtime_now(self) - start;
    mark_done(h->done);
    do_exit(0);
}

int busy_until(void *p)
{
    auto *h = static_cast<hog *>(p);
    while (time_before(jiffies, h->until))
        (void)_cond_resched();
    mark_done(h->done);
    do_exit(0);
}

bool within(u64 v, u64 lo, u64 hi) { return v >= lo && v <= hi; }

} // namespace

KTEST_MANUAL(sched_rt, a_fifo_hog_gets_the_budget_of_every_full_period_and_throttling_is_reported_once)
{
    static int done;
    static hog f, o;
    done = 0;
    f = {};
    o = {};
    f.done = o.done = &done;
    f.until = o.until = jiffies + 320;
    rt_throttle_reported = false;
    u64 seq = log_ring_next_seq(log_ring_current);
    task_struct *ft = rt_start(hog_loop, &f, "hog_fifo", SCHED_FIFO, 50);
    task_struct *ot = thread_start(busy_until, &o, "hog_fair");
    KT_EXPECT(ft && ot);
    if (!ft || !ot)
        return;
    f.r.other = ot;
    idle_until(&done, 2);
    // A return at each period's start: the periods between them are full.
    KT_EXPECT(f.r.n >= 3);
    for (int i = 1; i < f.r.n && i < 12; i++) {
        u64 fifo = f.r.self_at[i] - f.r.self_at[i - 1];
        u64 fair = f.r.other_at[i] - f.r.other_at[i - 1];
        printk("ktest: period %d: fifo %llu us, fair %llu us\n", i, fifo / 1000, fair / 1000);
        KT_EXPECT(within(fifo, 940 * MS, 970 * MS));
        KT_EXPECT(within(fifo + fair, 990 * MS, 1020 * MS));
    }
    KT_EXPECT_EQ(ktest_log_count(seq, "sched: RT throttling activated"), 1);
}

KTEST_MANUAL(sched_rt, a_busy_deadline_task_gets_its_runtime_each_period_and_marks_each_overrun)
{
    static int done;
    static hog d, o;
    done = 0;
    d = {};
    o = {};
    d.done = o.done = &done;
    d.until = o.until = jiffies + 100;
    task_struct *dt = thread_start(hog_loop, &d, "hog_dl");
    task_struct *ot = thread_start(busy_until, &o, "hog_fair");
    KT_EXPECT(dt && ot);
    if (!dt || !ot)
        return;
    KT_EXPECT_EQ(deadline_set(dt, 10 * MS, 100 * MS, 100 * MS, SCHED_FLAG_DL_OVERRUN), 0);
    idle_until(&done, 2);
    KT_EXPECT(d.r.n >= 8);
    // Ten periods; a run past the runtime is taken from the next one.
    printk("ktest: deadline task ran %llu us in 1 s\n", d.ran / 1000);
    KT_EXPECT(within(d.ran, 100 * MS, 200 * MS));
    // Each return followed an exhaustion.
    KT_EXPECT_EQ(d.r.overruns, d.r.n);
}

KTEST_MANUAL(sched_rt, run_time_follows_group_shares)
{
    task_group *g1 = group_make(), *g2 = group_make();
    KT_EXPECT(g1 && g2);
    if (!g1 || !g2)
        return;
    char w1[] = "1024", w2[] = "2048";
    KT_EXPECT_EQ(cpu_shares_write(g1, w1), 0);
    KT_EXPECT_EQ(cpu_shares_write(g2, w2), 0);
    static int done;
    static hog a, b;
    done = 0;
    a = {};
    b = {};
    a.done = b.done = &done;
    a.until = b.until = jiffies + 200;
    task_struct *at = thread_start(busy_until, &a, "shares_1k");
    task_struct *bt = thread_start(busy_until, &b, "shares_2k");
    KT_EXPECT(at && bt);
    if (!at || !bt)
        return;
    task_group_move_task(at, g1);
    task_group_move_task(bt, g2);
    // Both exit at once: read the run times before they go.
    static u64 ra, rb;
    get_task_struct(at);
    get_task_struct(bt);
    idle_until(&done, 2);
    ra = task_runtime_now(at);
    rb = task_runtime_now(bt);
    put_task_struct(at);
    put_task_struct(bt);
    printk("ktest: shares 1024 ran %llu us, 2048 ran %llu us\n", ra / 1000, rb / 1000);
    KT_EXPECT(rb * 10 >= ra * 17 && rb * 10 <= ra * 24);
    group_drop(g1);
    group_drop(g2);
}

namespace {

// The quota case runs for this many returns from a throttle, not for a
// span of time: on a loaded host the emulator stretches its idle spells.
constexpr int QUOTA_RESUMES = 6;

struct quota_case {
    task_group *g;
    resumes r;
    unsigned long until, resumed_at;
    u32 throttled_at_end;
    int phase, lifted;
    int *done;
};

int quota_loop(void *p)
{
    auto *c = static_cast<quota_case *>(p);
    task_struct *self = get_current();
    unsigned long last = jiffies;
    for (;;) {
        unsigned long now = jiffies;
        if (now - last > 1)
            c->r.note(self);
        if (c->r.n >= QUOTA_RESUMES || !time_before(now, c->until))
            break;
        last = now;
        (void)_cond_resched();
    }
    c->throttled_at_end = c->g->fair_bw.nr_throttled;
    WRITE_ONCE(c->phase, 1);
    // Runs on to the next throttle, during which the limit is lifted; a
    // second without that ends the case.
    unsigned long give_up = jiffies + HZ;
    while (!READ_ONCE(c->lifted) && time_before(jiffies, give_up))
        (void)_cond_resched();
    c->resumed_at = jiffies;
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST_MANUAL(sched_rt, a_quota_throttles_each_period_until_the_refill_and_unlimited_lifts_it_at_once)
{
    task_group *g = group_make();
    KT_EXPECT(g);
    if (!g)
        return;
    char quota[] = "50000 100000";
    KT_EXPECT_EQ(cpu_max_write(g, quota), 0);
    static int done;
    static quota_case c;
    done = 0;
    c = {};
    c.g = g;
    c.done = &done;
    // Ten seconds only if the throttle never lets go.
    c.until = jiffies + 10 * HZ;
    task_struct *t = thread_start(quota_loop, &c, "quota");
    KT_EXPECT(t);
    if (!t)
        return;
    task_group_move_task(t, g);
    idle_until_true([&] { return (READ_ONCE(c.phase) == 1 && g->fq[0]->throttled) || READ_ONCE(done); });
    unsigned long write_at = jiffies;
    char unlimited[] = "max 100000";
    KT_EXPECT_EQ(cpu_max_write(g, unlimited), 0);
    KT_EXPECT(!g->fq[0]->throttled);
    WRITE_ONCE(c.lifted, 1);
    idle_until(&done, 1);
    KT_EXPECT_EQ(c.r.n, QUOTA_RESUMES);
    for (int i = 1; i < c.r.n && i < 12; i++) {
        printk("ktest: quota %d: %llu us\n", i, (c.r.self_at[i] - c.r.self_at[i - 1]) / 1000);
        KT_EXPECT(within(c.r.self_at[i] - c.r.self_at[i - 1], 40 * MS, 60 * MS));
    }
    // One throttle for each period that ended in one.
    KT_EXPECT_EQ(c.throttled_at_end, (u32)c.r.n);
    // Not at the refill, up to 50 ms on.
    KT_EXPECT(c.resumed_at - write_at <= 1);
    group_drop(g);
}

// Figures of the lock, switch and hand-off paths.
namespace {

constexpr unsigned BATCH = 200;
constexpr int BATCHES = 8;

unsigned long bench_lock_unlock()
{
    unsigned long best = ~0ul;
    for (int b = 0; b < BATCHES; b++) {
        unsigned long t0 = tb();
        for (unsigned i = 0; i < BATCH; i++) {
            rt_mutex_lock(&m1);
            rt_mutex_unlock(&m1);
        }
        unsigned long t = tb() - t0;
        if (per_op(t, BATCH) < best)
            best = per_op(t, BATCH);
    }
    return best;
}

struct fifo_yield {
    unsigned long best;
    int stop;
    int *done;
};

int fifo_yield_loop(void *p)
{
    auto *y = static_cast<fifo_yield *>(p);
    task_struct *self = get_current();
    for (int b = 0; b < BATCHES && !READ_ONCE(y->stop); b++) {
        unsigned long sw = self->nivcsw + self->nvcsw;
        unsigned long t0 = tb();
        for (unsigned i = 0; i < BATCH; i++)
            yield();
        unsigned long t = tb() - t0;
        // Only batches where every yield went to the other task.
        if (self->nivcsw + self->nvcsw - sw == BATCH && per_op(t, 2 * BATCH) < y->best)
            y->best = per_op(t, 2 * BATCH);
    }
    // The partner stops with the first to finish.
    WRITE_ONCE(y->stop, 1);
    mark_done(y->done);
    do_exit(0);
}

struct handoff {
    task_struct *owner, *waiter;
    unsigned long t0, best, unlock_best, deboost_best;
    int rounds, go, stop;
    int *done;
};

int handoff_waiter(void *p)
{
    auto *h = static_cast<handoff *>(p);
    for (;;) {
        wait_for(&h->go);
        WRITE_ONCE(h->go, 0);
        if (READ_ONCE(h->stop))
            break;
        rt_mutex_lock(&m1);
        unsigned long t = per_op(tb() - h->t0, 1);
        if (t < h->best)
            h->best = t;
        rt_mutex_unlock(&m1);
    }
    mark_done(h->done);
    do_exit(0);
}

int handoff_owner(void *p)
{
    auto *h = static_cast<handoff *>(p);
    for (int i = 0; i < h->rounds; i++) {
        rt_mutex_lock(&m1);
        set_and_wake(&h->go, h->waiter);
        // The waiter blocks on m1 and boosts this task.
        (void)_cond_resched();
        h->t0 = tb();
        rt_mutex_unlock(&m1);
        unsigned long u = per_op(tb() - h->t0, 1);
        if (u < h->unlock_best)
            h->unlock_best = u;
        (void)_cond_resched();
    }
    // The de-boost alone: the waiter, asleep, lends its priority.
    for (int i = 0; i < h->rounds; i++) {
        irq_save_guard irq;
        rt_inherit_prio_set(get_current(), h->waiter);
        unsigned long t0 = tb();
        rt_inherit_prio_set(get_current(), nullptr);
        unsigned long t = per_op(tb() - t0, 1);
        if (t < h->deboost_best)
            h->deboost_best = t;
    }
    WRITE_ONCE(h->stop, 1);
    set_and_wake(&h->go, h->waiter);
    mark_done(h->done);
    do_exit(0);
}

} // namespace

namespace {

// The charge of a running FIFO task of the root queue under each budget
// state the charge passes without throttling: the task's run time, the
// root group's usage and the queue's run time (when limited) each take
// the same delta, and the queue stays in service.
struct root_charge_case {
    const char *name;
    bool bandwidth;   // throttling on
    int runtime;      // 0: unlimited; 1: the period; 2: well inside the period
    bool rt_time_grows;
};
constexpr root_charge_case ROOT_CHARGES[] = {
    {"throttling off", false, 2, false},
    {"unlimited queue", true, 0, false},
    {"runtime of the whole period", true, 1, true},
    {"inside the runtime", true, 2, true},
};
struct root_charge_seen {
    u64 delta, run_time, usage, rt_time;
    bool restarted, throttled, resched;
};
struct root_charge_run {
    root_charge_seen seen[sizeof(ROOT_CHARGES) / sizeof(ROOT_CHARGES[0])];
    int *done;
};

int root_charge_fn(void *arg)
{
    auto *r = static_cast<root_charge_run *>(arg);
    sched_runqueue *rq = &runqueue;
    task_struct *me = get_current();
    rt_queue *q = me->rt.queue;
    int i = 0;
    for (const root_charge_case &c : ROOT_CHARGES) {
        root_charge_seen &s = r->seen[i++];
        unsigned long flags = arch_local_irq_save();
        const int saved_sysctl = sysctl_sched_rt_runtime;
        const u64 saved_runtime = q->rt_runtime, saved_rt_time = q->rt_time;
        const bool resched_before = test_tsk_need_resched(me);
        if (!c.bandwidth)
            sysctl_sched_rt_runtime = -1;
        q->rt_runtime = c.runtime == 0 ? ~0ULL : c.runtime == 1 ? q->tg->rt_bandwidth.rt_period : q->rt_time + 1000 * MS;
        // A clock that moved since the task's last charge.
        do
            rq_clock_update(rq);
        while (rq->clock_task == me->se.start_time);
        const u64 run_time = me->se.run_time, usage = root_cpuacct.usage, rt_time = q->rt_time;
        s.delta = rq->clock_task - me->se.start_time;
        me->sched_class->account_current(rq);
        s.run_time = me->se.run_time - run_time;
        s.usage = root_cpuacct.usage - usage;
        s.rt_time = q->rt_time - rt_time;
        s.restarted = me->se.start_time == rq->clock_task;
        s.throttled = q->rt_throttled;
        s.resched = !resched_before && test_tsk_need_resched(me);
        q->rt_runtime = saved_runtime;
        q->rt_time = saved_rt_time;
        sysctl_sched_rt_runtime = saved_sysctl;
        arch_local_irq_restore(flags);
    }
    mark_done(r->done);
    do_exit(0);
}

} // namespace

KTEST(sched_rt, a_root_fifo_tasks_charge_reaches_its_run_time_the_root_group_and_its_queue)
{
    static int done;
    static root_charge_run r;
    done = 0;
    r = {};
    r.done = &done;
    task_struct *t = rt_start(root_charge_fn, &r, "rt_charge", SCHED_FIFO, 20);
    KT_EXPECT(t);
    if (!t)
        return;
    idle_until(&done, 1);
    for (size_t i = 0; i < sizeof(ROOT_CHARGES) / sizeof(ROOT_CHARGES[0]); i++) {
        const root_charge_case &c = ROOT_CHARGES[i];
        const root_charge_seen &s = r.seen[i];
        printk("ktest: root charge case: %s\n", c.name);
        KT_EXPECT(s.delta > 0);
        KT_EXPECT_EQ(s.run_time, s.delta);
        KT_EXPECT_EQ(s.usage, s.delta);
        KT_EXPECT(s.restarted);
        KT_EXPECT_EQ(s.rt_time, c.rt_time_grows ? s.delta : 0);
        KT_EXPECT(!s.throttled && !s.resched);
    }
}

KTEST(sched_rt, bench_pi_mutex_and_fifo_switch)
{
    unsigned long lock = bench_lock_unlock();

    static int done;
    static fifo_yield y;
    done = 0;
    y = {~0ul, 0, &done};
    task_struct *a = rt_start(fifo_yield_loop, &y, "fyield_a", SCHED_FIFO, 10);
    task_struct *b = rt_start(fifo_yield_loop, &y, "fyield_b", SCHED_FIFO, 10);
    KT_EXPECT(a && b);
    if (a && b)
        idle_until(&done, 2);

    static handoff h;
    done = 0;
    h = {};
    h.best = h.unlock_best = h.deboost_best = ~0ul;
    h.rounds = BATCH;
    h.done = &done;
    h.waiter = rt_start(handoff_waiter, &h, "ho_waiter", SCHED_FIFO, 50);
    h.owner = thread_start(handoff_owner, &h, "ho_owner");
    KT_EXPECT(h.waiter && h.owner);
    if (h.waiter && h.owner)
        idle_until(&done, 2);

    printk("bench: rt_mutex lock+unlock %lu instructions (uncontended)\n", lock);
    printk("bench: sched switch between two FIFO tasks (yield, half a round trip) %lu instructions\n", y.best);
    printk("bench: rt_mutex contended hand-off (unlock of a boosted owner to the waiter running) %lu instructions"
           " (the unlock with its de-boost and wake-up %lu, the de-boost alone %lu)\n", h.best, h.unlock_best,
           h.deboost_best);
    KT_EXPECT(lock && lock != ~0ul);
    KT_EXPECT(y.best && y.best != ~0ul);
    KT_EXPECT(h.best && h.best != ~0ul);
    KT_EXPECT_EQ(m1.owner, 0ul);
}
