// Control-group hot paths in guest instructions: the fork, exit and
// release hooks of a task that forks where its parent is, also with the
// pids controller counting; the CPU-time charge to a group already on the
// statistics tree; and showing a leaf's cpu.stat after one charge.
#include <morvu/ktest.h>
#include <morvu/cgroup.h>
#include <morvu/clone.h>
#include <morvu/kernfs.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/rcupdate.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_cgroup.h"
#include "ktest_threads.h"
#include "../../kernel/sched/sched.h"

namespace {

constexpr unsigned rounds = 32, batches = 5;
template <typename Timed> unsigned long best_of(Timed timed) { return ktest::smallest_per_op(batches, rounds, timed); }

constexpr u16 PIDS_BIT = 1u << pids_cgrp_id;

cgroup *make(cgroup *parent, const char *name)
{
    if (!kernfs_active_get(parent->kn))
        return nullptr;
    int ret = cgroup_dir_make(parent->kn, name, 0755);
    kernfs_active_put(parent->kn);
    if (ret)
        return nullptr;
    kernfs_node *kn = kernfs_child_find(parent->kn, name, nullptr);
    return kn ? static_cast<cgroup *>(kn->priv) : nullptr;
}

void remove(cgroup *cg)
{
    if (cg && kernfs_active_get(cg->kn)) {
        kernfs_node *kn = cg->kn;
        (void)cgroup_dir_remove(kn);
        kernfs_active_put(kn);
    }
}

int control(cgroup *cg, u16 enable, u16 disable)
{
    mutex_lock(&cgroup_tree_mutex);
    cgroup_control_save(cg);
    cg->subtree_control = static_cast<u16>((cg->subtree_control | enable) & ~disable);
    int ret = cgroup_control_apply(cg);
    cgroup_control_finalize(cg, ret);
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

// A move of a task opens the thread-group lock's gate for writers; readers
// take the slow path until grace periods close it again. Waited out, so
// that a case's figures do not depend on the moves of the cases before.
void threadgroup_gate_settle()
{
    for (int i = 0; i < 8 && !rcu_sync_is_idle(&cgroup_threadgroup_sem.gate); i++)
        rcu_barrier();
}

// A task record that goes through the hooks of a fork of the current
// task and of its exit and reaping, again and again; never scheduled.
struct hook_child {
    task_struct *t = nullptr;
    signal_group sig{};
    int err = 0;

    hook_child()
    {
        t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
        if (!t)
            return;
        atomic_set(&sig.live, 1);
        atomic_set(&t->usage, 1000);
        t->pid = 31000;
        t->group_leader = t;
        t->signal = &sig;
        t->sched_class = &fair_sched_class;
        t->sched_task_group = get_current()->sched_task_group;
    }
    ~hook_child() { kfree(t); }

    // The fork's request is the caller's, made before the hooks run: it is
    // zeroed once here, and the hooks leave its two pointers null again.
    clone_request args{};

    void cycle()
    {
        t->flags = 0;
        cgroup_fork_init_task(t);
        err |= cgroup_fork_prepare(t, &args);
        cgroup_fork_commit(t, &args);
        t->flags |= PF_EXITING;
        cgroup_task_exit(t);
        cgroup_task_release(t);
        cgroup_task_free(t);
    }
};

KTEST(cgroup_bench, fork_hooks_without_and_with_pids)
{
    hook_child c;
    KT_EXPECT(c.t != nullptr);
    if (!c.t)
        return;
    cgroup_css_bundle *cset = task_css_bundle(get_current());
    const unsigned int refs = refcount_read(&cset->refcount);
    const int tasks = cset->nr_tasks;
    threadgroup_gate_settle();
    KT_EXPECT(rcu_sync_is_idle(&cgroup_threadgroup_sem.gate));
    c.cycle();
    const unsigned long bare = best_of([] { asm volatile("" ::: "memory"); });
    const unsigned long plain = best_of([&] { c.cycle(); }) - bare;
    KT_EXPECT_EQ(c.err, 0);
    KT_EXPECT(c.args.cset == nullptr && c.args.cgrp == nullptr);
    // Every cycle gives back what it took.
    KT_EXPECT_EQ(refcount_read(&cset->refcount), refs);
    KT_EXPECT_EQ(cset->nr_tasks, tasks);

    // The same with the current task in a group the pids controller counts.
    const bool had_pids = cgrp_dfl_root.cgrp.subtree_control & PIDS_BIT;
    KT_EXPECT_EQ(control(&cgrp_dfl_root.cgrp, PIDS_BIT, 0), 0);
    cgroup *g = make(&cgrp_dfl_root.cgrp, "kt_forkbench");
    KT_EXPECT(g != nullptr);
    long pids = -1;
    if (g && !ktest::cgroup_move_current(g)) {
        // The move opened the gate again: the forks are timed once it has
        // closed, as above.
        threadgroup_gate_settle();
        KT_EXPECT(rcu_sync_is_idle(&cgroup_threadgroup_sem.gate));
        c.cycle();
        pids = (long)(best_of([&] { c.cycle(); }) - bare);
        KT_EXPECT_EQ(c.err, 0);
        KT_EXPECT(task_css_bundle(get_current())->dfl_cgrp == g);
        KT_EXPECT_EQ(ktest::cgroup_move_current(&cgrp_dfl_root.cgrp), 0);
    }
    // The cpu controller's own share: its fork hook alone.
    c.t->cgroups = task_css_bundle(get_current());
    const unsigned long cpu_hook = best_of([&] { cpu_cgrp_subsys.fork(c.t); }) - bare;
    c.t->cgroups = nullptr;
    printk("bench: cgroup fork hooks without clone-into-cgroup %lu instructions, with pids %ld (cpu fork hook %lu)\n",
           plain, pids, cpu_hook);
    KT_EXPECT(pids > 0);
    remove(g);
    if (!had_pids)
        (void)control(&cgrp_dfl_root.cgrp, 0, PIDS_BIT);
}

namespace {
cgroup_file_type *pids_file(cgroup *g, const char *name)
{
    kernfs_node *kn = kernfs_child_find(g->kn, name, nullptr);
    return kn ? static_cast<cgroup_file_type *>(kn->priv) : nullptr;
}

s64 pids_current(cgroup *g)
{
    cgroup_file_type *cft = pids_file(g, "pids.current");
    return cft ? cft->read_s64(g->subsys[pids_cgrp_id], cft) : -1;
}

bool pids_max_set(cgroup *g, const char *text)
{
    kernfs_node *kn = kernfs_child_find(g->kn, "pids.max", nullptr);
    if (!kn)
        return false;
    kernfs_open_handle of{};
    of.kn = kn;
    char buf[16];
    const ssize_t n = strscpy(buf, text, sizeof(buf));
    return n > 0 && static_cast<cgroup_file_type *>(kn->priv)->write(&of, buf, (size_t)n, 0) == n;
}
} // namespace

// The fork check charges every level below the root and refuses the first
// fork past a limit at any of them, leaving every count as it was; a fork
// that reaches a limit exactly is let through.
KTEST(cgroup_bench, pids_fork_check_counts_to_each_level_limit)
{
    const bool had_pids = cgrp_dfl_root.cgrp.subtree_control & PIDS_BIT;
    KT_EXPECT_EQ(control(&cgrp_dfl_root.cgrp, PIDS_BIT, 0), 0);
    cgroup *a = make(&cgrp_dfl_root.cgrp, "kt_pids_a");
    KT_EXPECT(a != nullptr);
    cgroup *b = a ? make(a, "kt_pids_b") : nullptr;
    KT_EXPECT(b != nullptr);
    if (b && !control(a, PIDS_BIT, 0) && pids_max_set(a, "2") && !ktest::cgroup_move_current(b)) {
        KT_EXPECT_EQ(pids_current(a), 1);
        KT_EXPECT_EQ(pids_current(b), 1);
        hook_child first, second;
        KT_EXPECT(first.t && second.t);
        if (first.t && second.t) {
            cgroup_fork_init_task(first.t);
            KT_EXPECT_EQ(cgroup_fork_prepare(first.t, &first.args), 0);
            cgroup_fork_commit(first.t, &first.args);
            KT_EXPECT_EQ(pids_current(a), 2);
            KT_EXPECT_EQ(pids_current(b), 2);
            // a at its limit: refused, and b's charge taken back.
            cgroup_fork_init_task(second.t);
            KT_EXPECT_EQ(cgroup_fork_prepare(second.t, &second.args), -EAGAIN);
            KT_EXPECT_EQ(pids_current(a), 2);
            KT_EXPECT_EQ(pids_current(b), 2);
            // The reaping uncounts both levels.
            first.t->flags |= PF_EXITING;
            cgroup_task_exit(first.t);
            cgroup_task_release(first.t);
            cgroup_task_free(first.t);
            KT_EXPECT_EQ(pids_current(a), 1);
            KT_EXPECT_EQ(pids_current(b), 1);
            // Now the lower level's limit is the one met.
            KT_EXPECT(pids_max_set(b, "1"));
            cgroup_fork_init_task(second.t);
            KT_EXPECT_EQ(cgroup_fork_prepare(second.t, &second.args), -EAGAIN);
            KT_EXPECT_EQ(pids_current(a), 1);
            KT_EXPECT_EQ(pids_current(b), 1);
        }
        KT_EXPECT_EQ(ktest::cgroup_move_current(&cgrp_dfl_root.cgrp), 0);
        KT_EXPECT_EQ(pids_current(a), 0);
        KT_EXPECT_EQ(pids_current(b), 0);
    }
    if (a)
        (void)control(a, 0, PIDS_BIT);
    remove(b);
    remove(a);
    if (!had_pids)
        (void)control(&cgrp_dfl_root.cgrp, 0, PIDS_BIT);
    threadgroup_gate_settle();
}

KTEST(cgroup_bench, cputime_charge_and_cpu_stat_show)
{
    cgroup *g = make(&cgrp_dfl_root.cgrp, "kt_statbench");
    KT_EXPECT(g != nullptr);
    if (!g)
        return;
    cgroup_cputime_account(g, 1000);
    const unsigned long bare = best_of([] { asm volatile("" ::: "memory"); });
    const unsigned long charge = best_of([&] { cgroup_cputime_account(g, 1); }) - bare;

    // The show of cpu.stat through its file type, as a read calls it.
    kernfs_node *kn = kernfs_child_find(g->kn, "cpu.stat", nullptr);
    KT_EXPECT(kn != nullptr);
    long show = -1;
    if (kn) {
        auto *cft = static_cast<cgroup_file_type *>(kn->priv);
        static char text[256];
        kernfs_open_handle of{};
        of.kn = kn;
        seq_file sf{};
        sf.buf = text;
        sf.size = sizeof(text);
        sf.private_data = &of;
        int err = 0;
        show = (long)(best_of([&] {
                          cgroup_cputime_account(g, 1000);
                          sf.count = 0;
                          err |= cft->seq_show(&sf, nullptr);
                      }) -
                      bare - charge);
        KT_EXPECT_EQ(err, 0);
        text[sf.count < sizeof(text) ? sf.count : sizeof(text) - 1] = 0;
        KT_EXPECT(!strncmp(text, "usage_usec ", 11));
        // 1000 ns a round and the set-up charge: whole microseconds show.
        KT_EXPECT(strncmp(text, "usage_usec 0\n", 13) != 0);
    }
    printk("bench: cgroup cgroup_cputime_account on a linked group %lu, cpu.stat show of a leaf after one update %ld "
           "instructions\n",
           charge, show);
    remove(g);
}

} // namespace

// The cpu controller's fork hook points a new task's entities at its
// group's: a fair task by the in-line step, a real-time one by the
// general one; a fair child of its parent's group keeps the pointers the
// fork's group step gave it and gets its depth. The current task, moved
// into the group by migration, holds the pointers and the depth the hook
// must give.
KTEST(cgroup_bench, cpu_fork_hook_points_at_the_group)
{
    constexpr u16 CPU_BIT = 1u << cpu_cgrp_id;
    hook_child c;
    KT_EXPECT(c.t != nullptr);
    if (!c.t)
        return;
    const bool had_cpu = cgrp_dfl_root.cgrp.subtree_control & CPU_BIT;
    KT_EXPECT_EQ(control(&cgrp_dfl_root.cgrp, CPU_BIT, 0), 0);
    cgroup *g = make(&cgrp_dfl_root.cgrp, "kt_cpufork");
    KT_EXPECT(g != nullptr);
    if (g && !ktest::cgroup_move_current(g)) {
        const task_struct *cur = get_current();
        KT_EXPECT(cur->sched_task_group != &root_task_group);
        KT_EXPECT(cur->se.parent != nullptr);
        const sched_class_ops *const classes[] = {&fair_sched_class, &rt_sched_class};
        for (const sched_class_ops *cls : classes) {
            task_struct *t = c.t;
            t->sched_class = cls;
            t->sched_task_group = &root_task_group;
            t->se.queue = nullptr;
            t->se.parent = nullptr;
            t->se.depth = 99;
            t->rt.queue = nullptr;
            t->rt.parent = nullptr;
            t->cgroups = task_css_bundle(cur);
            cpu_cgrp_subsys.fork(t);
            t->cgroups = nullptr;
            KT_EXPECT(t->sched_task_group == cur->sched_task_group);
            KT_EXPECT(t->se.queue == cur->se.queue);
            KT_EXPECT(t->se.parent == cur->se.parent);
            KT_EXPECT(t->rt.queue == cur->rt.queue);
            KT_EXPECT(t->rt.parent == cur->rt.parent);
            // Only the fair class sets the depth.
            KT_EXPECT_EQ(t->se.depth, cls == &fair_sched_class ? cur->se.depth : 99);
        }
        // A fair child of the group its parent runs in, pointed there by the
        // fork's group step, still gets its depth.
        task_struct *t = c.t;
        t->sched_class = &fair_sched_class;
        t->sched_task_group = cur->sched_task_group;
        task_point_at_group(t, cur->sched_task_group);
        t->se.depth = 99;
        t->cgroups = task_css_bundle(cur);
        cpu_cgrp_subsys.fork(t);
        t->cgroups = nullptr;
        KT_EXPECT(t->sched_task_group == cur->sched_task_group);
        KT_EXPECT(t->se.queue == cur->se.queue && t->se.parent == cur->se.parent);
        KT_EXPECT(t->rt.queue == cur->rt.queue && t->rt.parent == cur->rt.parent);
        KT_EXPECT_EQ(t->se.depth, cur->se.depth);
        KT_EXPECT_EQ(cur->se.depth, 1);
        KT_EXPECT_EQ(ktest::cgroup_move_current(&cgrp_dfl_root.cgrp), 0);
    }
    remove(g);
    if (!had_cpu)
        (void)control(&cgrp_dfl_root.cgrp, 0, CPU_BIT);
}
