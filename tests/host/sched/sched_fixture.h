// A started scheduler on the host: the real run queue and classes, the boot
// task as the idle task, tasks made as creation makes them, a clock the
// test moves (the task clock and the timers' monotonic clock together), the
// real high-resolution timer queue and a tick that does what the timer
// interrupt does. The
// switch only records the pair, so after a switch the test goes on as the
// task that now runs.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_sched.h"
#include "seam/seam_pid.h"
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/task_mm.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include "../kernel/sched/sched.h"
#include "../kernel/time/time_internal.h"

extern unsigned long seam_irq_flag;

class SchedTest : public ::testing::Test {
public:
    static constexpr u64 TICK_NS = 10000000;

    void SetUp() override
    {
        seam_irq_flag = 1;
        __preempt_count = 0;
        clock_set(1000000);
        seam_jiffies_set(1000);
        // An empty timer queue, online as at boot, at the resolution the
        // machine has once high resolution is on; the test runs the expiry.
        hrtimer_boot_init();
        hrtimer_resolution = 1;
        init_task.thread_flags = 0;
        init_task.state = TASK_RUNNING;
        init_task.active_mm = &init_mm;
        init_task.mm = nullptr;
        seam_current_task = &init_task;
        // As at boot: the run queue and the root group start zeroed.
        memset(static_cast<void *>(&runqueue), 0, sizeof(runqueue));
        memset(static_cast<void *>(&root_task_group), 0, sizeof(root_task_group));
        INIT_LIST_HEAD(&task_groups);
        // The tunables at their defaults and the once-only messages unsaid.
        sysctl_sched_rt_period = 1000000;
        sysctl_sched_rt_runtime = 950000;
        sysctl_sched_rr_timeslice_ms = 100;
        sched_rr_timeslice = 10;
        rt_throttle_reported = dl_deboost_reported = dl_lag_reported = false;
        cpu_cgrp_subsys_on_dfl_key = true;
        sched_startup();
        sched_clock_start();
        seam_switches = 0;
        seam_log_clear();
    }

    void TearDown() override
    {
        timers_forget();
        hrtimer_resolution = TICK_NSEC;
        seam_sched_clock_step_ns = 0;
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            task_group_release(*it);
            task_group_free(*it);
        }
        groups.clear();
        // Pids first: their release queues RCU work behind the records.
        for (task_struct *t : tasks)
            seam_task_pid_detach(t);
        seam_rcu_quiescent();
        for (task_struct *t : tasks) {
            list_del(&t->tasks);
            free(t);
        }
        tasks.clear();
        kfree(root_task_group.fq);
        kmem_cache_destroy(task_group_cache);
        // Later tests run as the boot task with nothing asked of it.
        memset(static_cast<void *>(&runqueue), 0, sizeof(runqueue));
        scheduler_running = false;
        init_task.thread_flags = 0;
        seam_current_task = &init_task;
        seam_capable = true;
        seam_irq_flag = 1;
        __preempt_count = 0;
    }

    // A kernel thread as creation leaves it: set up for the scheduler,
    // attached to the root group, not yet woken.
    task_struct *make_task(const char *name, int nice = 0)
    {
        auto *t = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
        t->real_cred = t->cred = &init_credentials;
        t->static_prio = t->normal_prio = t->prio = DEFAULT_PRIO;
        t->policy = SCHED_NORMAL;
        t->sched_class = &fair_sched_class;
        t->se.load = {1024, 4194304};
        t->signal = &init_signals;
        t->sighand = &init_sighand;
        t->flags = PF_KTHREAD;
        seam_task_pid_attach(t, next_pid++);
        t->cpus_mask = 1;
        t->cpus_ptr = &t->cpus_mask;
        atomic_set(&t->usage, 1);
        atomic_set(&t->rcu_users, 2);
        atomic_set(&t->stack_refcount, 1);
        INIT_LIST_HEAD(&t->thread_group);
        INIT_LIST_HEAD(&t->pending.list);
        list_add_tail(&t->tasks, &init_task.tasks);
        t->real_parent = &init_task;
        strscpy_host(t->comm, name);
        EXPECT_EQ(sched_task_fork_init(0, t), 0);
        sched_task_fork_group_attach(t, nullptr);
        if (nice)
            set_user_nice(t, nice);
        tasks.push_back(t);
        return t;
    }

    task_struct *start_task(const char *name, int nice = 0)
    {
        task_struct *t = make_task(name, nice);
        sched_new_task_wake(t);
        return t;
    }

    // A new task of a real-time policy (FIFO or round-robin).
    task_struct *make_rt_task(const char *name, int policy, unsigned int rt_priority)
    {
        task_struct *t = make_task(name);
        sched_attr_rec a = {};
        a.sched_policy = (u32)policy;
        a.sched_priority = rt_priority;
        EXPECT_EQ(sched_policy_set(t, &a, false, false), 0);
        return t;
    }

    task_struct *start_rt_task(const char *name, int policy, unsigned int rt_priority)
    {
        task_struct *t = make_rt_task(name, policy, rt_priority);
        sched_new_task_wake(t);
        return t;
    }

    // A task group, online below parent; freed by the fixture.
    task_group *make_group(task_group *parent = &root_task_group)
    {
        task_group *tg = task_group_create(parent);
        EXPECT_FALSE(IS_ERR(tg));
        task_group_online(tg, parent);
        groups.push_back(tg);
        return tg;
    }

    // Ticks with a give-way after each, the current task busy throughout.
    void run_ticks(int n)
    {
        for (int i = 0; i < n; i++) {
            tick();
            offer();
        }
    }

    // The timer interrupt: the clock moves a tick and the tick's work runs
    // in hard-interrupt context, the timers that are due among it (the
    // periodic tick's expiry step, as before high resolution is on).
    void tick(u64 ns = TICK_NS)
    {
        clock_advance(ns);
        seam_jiffies_advance(1);
        seam_irq_flag = 0;
        __preempt_count += HARDIRQ_OFFSET;
        tick_cputime_account(get_current(), 0);
        hrtimer_tick_expire();
        sched_tick();
        load_average_update();
        __preempt_count -= HARDIRQ_OFFSET;
        seam_irq_flag = 1;
    }

    // The timers due at the clock's reading run, in hard-interrupt context,
    // with no other tick work.
    static void expire_timers()
    {
        seam_irq_flag = 0;
        __preempt_count += HARDIRQ_OFFSET;
        hrtimer_tick_expire();
        __preempt_count -= HARDIRQ_OFFSET;
        seam_irq_flag = 1;
    }

    static void clock_set(u64 ns)
    {
        seam_sched_clock_ns = ns;
        seam_ktime_set((long long)ns);
    }
    static void clock_advance(u64 ns) { clock_set(seam_sched_clock_ns + ns); }

    // Every started timer taken off the queue unrun, for cases that start
    // over.
    static void timers_forget()
    {
        for (hr_clock_base &base : hrtimer_bases.clock_base) {
            timerqueue_link *node;
            while ((node = timerqueue_getnext(&base.active)))
                (void)hrtimer_try_to_cancel(container_of(node, hr_timer, node));
        }
    }

    // The current task gives way if the tick asked it to; the idle task
    // goes through its loop's switch instead.
    void offer()
    {
        if (get_current() == &init_task)
            schedule_from_idle();
        else
            (void)_cond_resched();
    }

    static void strscpy_host(char *dst, const char *src)
    {
        size_t i = 0;
        for (; src[i] && i < 15; i++)
            dst[i] = src[i];
        dst[i] = 0;
    }

    static fair_entity *leftmost() { return rb_entry_safe(rb_first_cached(&runqueue.fair.timeline), fair_entity, run_node); }

    std::vector<task_struct *> tasks;
    std::vector<task_group *> groups;
    int next_pid = 100;
};
