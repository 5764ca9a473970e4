// Control groups on the machine: a task walk that survives its cursor's
// task exiting and being released, the fork hooks' order when a
// controller refuses, the task hook lists of one and of two hooks, exits
// that leave a group populated, freezing or empty, and the statistics
// mark a bio counted in an io group leaves on its cgroup.
#include <morvu/ktest.h>
#include <morvu/bitops.h>
#include <morvu/blk-cgroup.h>
#include <morvu/cgroup.h>
#include <morvu/clone.h>
#include <morvu/errno.h>
#include <morvu/kernfs.h>
#include <morvu/nsproxy.h>
#include <morvu/panic.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_blkcg.h"
#include "ktest_cgroup.h"
#include "ktest_block.h"
#include "../../kernel/sched/sched.h"

namespace {

// Stand-alone task records: never scheduled, never freed by a put.
struct fake_tasks {
    task_struct *t[3] = {};
    signal_group sig{};

    bool make()
    {
        atomic_set(&sig.live, 1);
        for (auto *&p : t) {
            p = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
            if (!p)
                return false;
            atomic_set(&p->usage, 1000);
            p->pid = 30000 + static_cast<int>(&p - t);
            p->group_leader = p;
            p->signal = &sig;
            cgroup_fork_init_task(p);
            css_bundle_guard g;
            css_bundle_get(&init_css_bundle);
            init_css_bundle.nr_tasks++;
            css_bundle_move_task(p, nullptr, &init_css_bundle, false);
        }
        return true;
    }
    ~fake_tasks()
    {
        for (auto *p : t) {
            if (!p)
                continue;
            if (!(p->flags & PF_EXITING)) {
                p->flags |= PF_EXITING;
                cgroup_task_exit(p);
            }
            cgroup_task_release(p);
            cgroup_task_free(p);
            kfree(p);
        }
    }
};

KTEST(cgroup, walker_skips_a_task_that_exits_and_is_released_under_it)
{
    fake_tasks f;
    KT_EXPECT(f.make());
    if (!f.t[2])
        return;
    css_task_walker it;
    css_task_iter_begin(&cgrp_dfl_root.cgrp.self, 0, &it);
    task_struct *p;
    while ((p = css_task_iter_step(&it)) && p != f.t[0]) {
    }
    KT_EXPECT(p == f.t[0]);
    // The walker's cursor is on t[1] now: it exits and is reaped.
    f.t[1]->flags |= PF_EXITING;
    cgroup_task_exit(f.t[1]);
    cgroup_task_release(f.t[1]);
    p = css_task_iter_step(&it);
    KT_EXPECT(p == f.t[2]);
    css_task_iter_finish(&it);

    // A process walk returns dying leaders while their group lives, not after.
    f.t[2]->flags |= PF_EXITING;
    cgroup_task_exit(f.t[2]);
    int seen = 0;
    css_task_iter_begin(&cgrp_dfl_root.cgrp.self, CSS_TASK_ITER_PROCS, &it);
    while ((p = css_task_iter_step(&it)))
        seen += p == f.t[2];
    css_task_iter_finish(&it);
    KT_EXPECT_EQ(seen, 1);
    atomic_set(&f.sig.live, 0);
    seen = 0;
    css_task_iter_begin(&cgrp_dfl_root.cgrp.self, CSS_TASK_ITER_PROCS, &it);
    while ((p = css_task_iter_step(&it)))
        seen += p == f.t[2] || p == f.t[1];
    css_task_iter_finish(&it);
    KT_EXPECT_EQ(seen, 0);
}

char fork_calls[16];
int fork_call_count;

void note(char c)
{
    if (fork_call_count < 15)
        fork_calls[fork_call_count++] = c;
    fork_calls[fork_call_count] = 0;
}

int can_fork_ok(task_struct *, cgroup_css_bundle *) { note('A'); return 0; }
int can_fork_refuse(task_struct *, cgroup_css_bundle *) { note('B'); return -EAGAIN; }
void cancel_first(task_struct *, cgroup_css_bundle *) { note('a'); }
void cancel_second(task_struct *, cgroup_css_bundle *) { note('b'); }

KTEST(cgroup, a_refusing_can_fork_cancels_only_the_controllers_before_it)
{
    // Two controllers of the table lend their slots for the case.
    cgroup_subsys *first = &cpuacct_cgrp_subsys, *second = &net_cls_cgrp_subsys;
    const u16 saved_mask = can_fork_hook_mask;
    first->can_fork = can_fork_ok;
    first->cancel_fork = cancel_first;
    second->can_fork = can_fork_refuse;
    second->cancel_fork = cancel_second;
    can_fork_hook_mask |= (1u << cpuacct_cgrp_id) | (1u << net_cls_cgrp_id);
    cgroup_can_fork_list_build();
    const unsigned int refs = refcount_read(&task_css_bundle(get_current())->refcount);

    task_struct child{};
    cgroup_fork_init_task(&child);
    clone_request args{};
    fork_call_count = 0;
    KT_EXPECT_EQ(cgroup_fork_prepare(&child, &args), -EAGAIN);
    KT_EXPECT_STREQ(fork_calls, "ABa");
    KT_EXPECT(args.cset == nullptr);
    KT_EXPECT_EQ(refcount_read(&task_css_bundle(get_current())->refcount), refs);

    // The refusing check alone in the list: the controllers before it in
    // id order still cancel, and everything taken is given back.
    can_fork_hook_mask = 1u << net_cls_cgrp_id;
    cgroup_can_fork_list_build();
    KT_EXPECT(cgroup_can_fork_hook_alone == can_fork_refuse);
    fork_call_count = 0;
    args = {};
    KT_EXPECT_EQ(cgroup_fork_prepare(&child, &args), -EAGAIN);
    KT_EXPECT_STREQ(fork_calls, "Ba");
    KT_EXPECT(args.cset == nullptr);
    KT_EXPECT_EQ(refcount_read(&task_css_bundle(get_current())->refcount), refs);
    can_fork_hook_mask = (u16)(saved_mask | (1u << cpuacct_cgrp_id) | (1u << net_cls_cgrp_id));

    // Once both agree, a later failure of the fork cancels every controller.
    second->can_fork = can_fork_ok;
    cgroup_can_fork_list_build();
    fork_call_count = 0;
    KT_EXPECT_EQ(cgroup_fork_prepare(&child, &args), 0);
    KT_EXPECT(args.cset == task_css_bundle(get_current()));
    cgroup_fork_cancel(&child, &args);
    KT_EXPECT_STREQ(fork_calls, "AAab");
    KT_EXPECT_EQ(refcount_read(&task_css_bundle(get_current())->refcount), refs);
    KT_EXPECT(list_empty(&child.cg_list));

    // With no check at all the fork starts with only its hold taken, and
    // a cancel gives that back. The controllers' cancels stay out of it.
    can_fork_hook_mask = 0;
    cgroup_can_fork_list_build();
    KT_EXPECT(cgroup_can_fork_hooks[0] == nullptr && cgroup_can_fork_hook_alone == nullptr);
    decltype(cgroup_subsys::cancel_fork) saved_cancel[CGROUP_SUBSYS_COUNT];
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        saved_cancel[i] = cgroup_controller_table[i]->cancel_fork;
        cgroup_controller_table[i]->cancel_fork = nullptr;
    }
    fork_call_count = 0;
    fork_calls[0] = 0;
    args = {};
    KT_EXPECT_EQ(cgroup_fork_prepare(&child, &args), 0);
    KT_EXPECT_STREQ(fork_calls, "");
    KT_EXPECT(args.cset == task_css_bundle(get_current()));
    KT_EXPECT_EQ(refcount_read(&task_css_bundle(get_current())->refcount), refs + 1);
    cgroup_fork_cancel(&child, &args);
    KT_EXPECT(args.cset == nullptr);
    KT_EXPECT_EQ(refcount_read(&task_css_bundle(get_current())->refcount), refs);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        cgroup_controller_table[i]->cancel_fork = saved_cancel[i];

    can_fork_hook_mask = saved_mask;
    first->can_fork = nullptr;
    first->cancel_fork = nullptr;
    second->can_fork = nullptr;
    second->cancel_fork = nullptr;
    cgroup_can_fork_list_build();
}

// A child record of its own group leader, as far as the hooks read it.
task_struct *bare_child(signal_group *sig, int pid)
{
    atomic_set(&sig->live, 1);
    auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    if (!t)
        return nullptr;
    atomic_set(&t->usage, 1000);
    t->pid = pid;
    t->group_leader = t;
    t->signal = sig;
    return t;
}

void fork_hook_1(task_struct *) { note('F'); }
void fork_hook_2(task_struct *) { note('f'); }
void exit_hook_1(task_struct *) { note('E'); }
void exit_hook_2(task_struct *) { note('e'); }
void release_hook_1(task_struct *) { note('R'); }
void release_hook_2(task_struct *) { note('r'); }

// Each hook list runs every hook once, in order, whether it holds one hook
// (called without the loop), two or none; the cycle gives back what it took.
KTEST(cgroup, task_hook_lists_of_one_and_of_two_run_each_hook_once)
{
    constexpr size_t n = CGROUP_SUBSYS_COUNT + 1;
    cgroup_task_hook saved_fork[n], saved_exit[n], saved_release[n];
    memcpy(saved_fork, cgroup_fork_hooks, sizeof(saved_fork));
    memcpy(saved_exit, cgroup_exit_hooks, sizeof(saved_exit));
    memcpy(saved_release, cgroup_release_hooks, sizeof(saved_release));
    signal_group sig{};
    task_struct *t = bare_child(&sig, 30100);
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    cgroup_css_bundle *cset = task_css_bundle(get_current());
    const unsigned int refs = refcount_read(&cset->refcount);
    const int tasks = cset->nr_tasks;
    // A fork that makes a cgroup name space takes the commit's other end:
    // the same hooks, then the space's root moves to the child's bundle.
    static cgroup_css_bundle old_root;
    refcount_set(&old_root.refcount, 100);
    cgroup_ns_record ns{};
    nsproxy proxy{};
    proxy.cgroup_ns = &ns;
    const u32 readers = *cgroup_threadgroup_sem.read_count;
    const struct {
        int hooks;
        bool new_ns;
        const char *calls;
    } cases[] = {{1, false, "FER"}, {2, false, "FfEeRr"}, {1, true, "FER"}, {2, true, "FfEeRr"}, {0, false, ""}};
    for (const auto &c : cases) {
        memset(cgroup_fork_hooks, 0, sizeof(saved_fork));
        memset(cgroup_exit_hooks, 0, sizeof(saved_exit));
        memset(cgroup_release_hooks, 0, sizeof(saved_release));
        if (c.hooks >= 1) {
            cgroup_fork_hooks[0] = fork_hook_1;
            cgroup_exit_hooks[0] = exit_hook_1;
            cgroup_release_hooks[0] = release_hook_1;
        }
        if (c.hooks == 2) {
            cgroup_fork_hooks[1] = fork_hook_2;
            cgroup_exit_hooks[1] = exit_hook_2;
            cgroup_release_hooks[1] = release_hook_2;
        }
        cgroup_hook_lists_settle();
        t->flags = 0;
        cgroup_fork_init_task(t);
        clone_request args{};
        ns.root_cset = &old_root;
        t->ns_proxy = c.new_ns ? &proxy : nullptr;
        args.flags = c.new_ns ? CLONE_NEWCGROUP : 0;
        fork_call_count = 0;
        fork_calls[0] = 0;
        const int err = cgroup_fork_prepare(t, &args);
        KT_EXPECT_EQ(err, 0);
        if (err)
            break;
        cgroup_fork_commit(t, &args);
        KT_EXPECT(task_css_bundle(t) == cset);
        KT_EXPECT_EQ(cset->nr_tasks, tasks + 1);
        KT_EXPECT_EQ(*cgroup_threadgroup_sem.read_count, readers);
        KT_EXPECT(ns.root_cset == (c.new_ns ? cset : &old_root));
        KT_EXPECT_EQ(refcount_read(&old_root.refcount), c.new_ns ? 99u : 100u);
        if (c.new_ns) {
            // The space's reference is the case's to give back.
            refcount_set(&old_root.refcount, 100);
            css_bundle_put(cset);
        }
        t->flags |= PF_EXITING;
        cgroup_task_exit(t);
        cgroup_task_release(t);
        KT_EXPECT(list_empty(&t->cg_list));
        cgroup_task_free(t);
        KT_EXPECT_STREQ(fork_calls, c.calls);
        KT_EXPECT_EQ(refcount_read(&cset->refcount), refs);
        KT_EXPECT_EQ(cset->nr_tasks, tasks);
    }
    memcpy(cgroup_fork_hooks, saved_fork, sizeof(saved_fork));
    memcpy(cgroup_exit_hooks, saved_exit, sizeof(saved_exit));
    memcpy(cgroup_release_hooks, saved_release, sizeof(saved_release));
    cgroup_hook_lists_settle();
    kfree(t);
}

// A child still on a list when its fork commits takes the general path:
// the warning, then the same linking and counts as for any child, and its
// exit, release and free give back what the fork took.
KTEST_REPORTS(cgroup, commit_of_a_child_already_on_a_list_warns_and_links_it)
{
    signal_group sig{};
    task_struct *t = bare_child(&sig, 30200);
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    // The cpu controller's fork hook points the child at its group.
    t->sched_class = &fair_sched_class;
    t->sched_task_group = get_current()->sched_task_group;
    cgroup_css_bundle *cset = task_css_bundle(get_current());
    const unsigned int refs = refcount_read(&cset->refcount);
    const int tasks = cset->nr_tasks;
    const unsigned long taints = tainted_mask;
    cgroup_fork_init_task(t);
    list_head stray;
    INIT_LIST_HEAD(&stray);
    list_add(&t->cg_list, &stray);
    clone_request args{};
    KT_EXPECT_EQ(cgroup_fork_prepare(t, &args), 0);
    KT_EXPECT_WARNING_FROM("kernel/cgroup/bundle.cpp");
    cgroup_fork_commit(t, &args);
    KT_EXPECT(args.cset == nullptr);
    KT_EXPECT(task_css_bundle(t) == cset);
    KT_EXPECT(cset->tasks.prev == &t->cg_list && t->cg_list.next == &cset->tasks);
    KT_EXPECT_EQ(cset->nr_tasks, tasks + 1);
    KT_EXPECT_EQ(refcount_read(&cset->refcount), refs + 1);
    t->flags |= PF_EXITING;
    cgroup_task_exit(t);
    cgroup_task_release(t);
    KT_EXPECT(list_empty(&t->cg_list));
    cgroup_task_free(t);
    KT_EXPECT_EQ(cset->nr_tasks, tasks);
    KT_EXPECT_EQ(refcount_read(&cset->refcount), refs);
    tainted_mask = taints;
    kfree(t);
}

} // namespace

namespace {

// A cgroup directory below the root, for a blkcg of the case's own to name.
cgroup *cgroup_dir(const char *name)
{
    kernfs_node *parent = cgrp_dfl_root.cgrp.kn;
    if (!kernfs_active_get(parent))
        return nullptr;
    int ret = cgroup_dir_make(parent, name, 0755);
    kernfs_active_put(parent);
    if (ret)
        return nullptr;
    kernfs_node *kn = kernfs_child_find(parent, name, nullptr);
    return kn ? static_cast<cgroup *>(kn->priv) : nullptr;
}

void cgroup_dir_drop(cgroup *cg)
{
    if (kernfs_active_get(cg->kn)) {
        kernfs_node *kn = cg->kn;
        (void)cgroup_dir_remove(kn);
        kernfs_active_put(kn);
    }
}

} // namespace

namespace {

// A group's count of reads on this processor: bytes and submissions.
struct read_count {
    u64 bytes, ios;
};
read_count reads_of(blkg *g) { return {g->stat_percpu->cur.bytes[0], g->stat_percpu->cur.ios[0]}; }

} // namespace

// A bio counted in a group below the root marks that group's cgroup for
// the statistics flush, as a root group's never is; either group counts
// the bio's bytes once and each of its countings.
KTEST(cgroup, an_io_group_below_the_root_marks_its_cgroup_when_a_bio_is_counted)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    ktest_block::pages pg;
    KT_REQUIRE(pg.pg);
    KT_REQUIRE(blkcg_on_unified);
    cgroup *cg = cgroup_dir("kt_blkacct");
    KT_REQUIRE(cg);
    blkcg *child = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(child);
    bio *b = ktest_blkcg::make_bio(d, child, req_op_read, 0, 4096, pg.pg);
    KT_REQUIRE(ktest_blkcg::group_of(b));
    // The case's blkcg stands for the directory's while the bio is counted.
    child->css.cgrp = cg;
    KT_EXPECT(!cg->rstat_cpu->updated_next);
    const read_count before = reads_of(ktest_blkcg::group_of(b));
    blkcg_bio_account(b);
    KT_EXPECT(cg->rstat_cpu->updated_next != nullptr);
    blkcg_bio_account(b);
    const read_count after = reads_of(ktest_blkcg::group_of(b));
    KT_EXPECT_EQ(after.bytes - before.bytes, 4096ull);
    KT_EXPECT_EQ(after.ios - before.ios, 2ull);
    child->css.cgrp = nullptr;
    bio_put(b);

    // The root's group: counted the same way, without the mark.
    bio *rb = ktest_blkcg::make_bio(d, &blkcg_root, req_op_read, 8, 4096, pg.pg);
    KT_REQUIRE(ktest_blkcg::group_of(rb) == d->q->root_group);
    const read_count root_before = reads_of(ktest_blkcg::group_of(rb));
    blkcg_bio_account(rb);
    blkcg_bio_account(rb);
    const read_count root_after = reads_of(ktest_blkcg::group_of(rb));
    KT_EXPECT_EQ(root_after.bytes - root_before.bytes, 4096ull);
    KT_EXPECT_EQ(root_after.ios - root_before.ios, 2ull);
    bio_put(rb);
    cgroup_rstat_flush_all(&cgrp_dfl_root.cgrp);
    KT_EXPECT(!cg->rstat_cpu->updated_next);
    ktest_blkcg::offline(child);
    cgroup_dir_drop(cg);
    ktd::destroy(d);
}

// Three children forked into a group of their own exit in turn: the first
// leaves the group populated, the second, with the group freezing and the
// one task left counted frozen, leaves it frozen, and the last leaves it
// empty. A fourth child committed to the emptied bundle fills it again.
KTEST(cgroup, exits_leave_a_group_populated_frozen_or_empty)
{
    cgroup *g = cgroup_dir("kt_exits");
    KT_EXPECT(g != nullptr);
    if (!g)
        return;
    signal_group sig{};
    task_struct *t[4] = {};
    auto child = [&](int i) {
        t[i] = bare_child(&sig, 30300 + i);
        if (!t[i])
            return false;
        t[i]->sched_class = &fair_sched_class;
        t[i]->sched_task_group = get_current()->sched_task_group;
        cgroup_fork_init_task(t[i]);
        return true;
    };
    const bool moved = !ktest::cgroup_move_current(g);
    KT_EXPECT(moved);
    for (int i = 0; moved && i < 3; i++) {
        KT_EXPECT(child(i));
        if (!t[i])
            break;
        clone_request args{};
        KT_EXPECT_EQ(cgroup_fork_prepare(t[i], &args), 0);
        cgroup_fork_commit(t[i], &args);
    }
    KT_EXPECT_EQ(ktest::cgroup_move_current(&cgrp_dfl_root.cgrp), 0);
    if (t[2]) {
        KT_EXPECT(cgroup_has_tasks(g));
        KT_EXPECT_EQ(cgroup_count_tasks(g), 3);
        t[0]->flags |= PF_EXITING;
        cgroup_task_exit(t[0]);
        KT_EXPECT(cgroup_has_tasks(g));
        KT_EXPECT(!test_bit(CGRP_FROZEN, &g->flags));
        {
            css_bundle_guard lock;
            set_bit(CGRP_FREEZE, &g->flags);
            g->nr_frozen_tasks = 1;
        }
        t[1]->flags |= PF_EXITING;
        cgroup_task_exit(t[1]);
        KT_EXPECT(test_bit(CGRP_FROZEN, &g->flags));
        KT_EXPECT(cgroup_has_tasks(g));
        {
            css_bundle_guard lock;
            clear_bit(CGRP_FREEZE, &g->flags);
            g->nr_frozen_tasks = 0;
            cgroup_frozen_state_update(g);
        }
        KT_EXPECT(!test_bit(CGRP_FROZEN, &g->flags));
        t[2]->flags |= PF_EXITING;
        cgroup_task_exit(t[2]);
        KT_EXPECT(!cgroup_has_tasks(g));
        KT_EXPECT_EQ(cgroup_count_tasks(g), 0);
        // The fourth fork's target is the bundle the others left, as a
        // fork into a named group would have it.
        cgroup_css_bundle *emptied = task_css_bundle(t[2]);
        clone_request args{};
        const bool prepared = child(3) && cgroup_fork_prepare(t[3], &args) == 0;
        KT_EXPECT(prepared);
        if (prepared) {
            css_bundle_get(emptied);
            css_bundle_put(static_cast<cgroup_css_bundle *>(args.cset));
            args.cset = emptied;
            cgroup_fork_commit(t[3], &args);
            KT_EXPECT(task_css_bundle(t[3]) == emptied);
            KT_EXPECT(cgroup_has_tasks(g));
            KT_EXPECT_EQ(cgroup_count_tasks(g), 1);
        }
    }
    for (task_struct *c : t) {
        if (!c)
            continue;
        if (!(c->flags & PF_EXITING)) {
            c->flags |= PF_EXITING;
            cgroup_task_exit(c);
        }
        cgroup_task_release(c);
        KT_EXPECT(list_empty(&c->cg_list));
        cgroup_task_free(c);
        kfree(c);
    }
    cgroup_dir_drop(g);
}

// A task marked frozen when it exits is warned about, and leaves for the
// dying list as any other.
KTEST_REPORTS(cgroup, exit_of_a_task_marked_frozen_warns)
{
    fake_tasks f;
    KT_EXPECT(f.make());
    if (!f.t[2])
        return;
    const unsigned long taints = tainted_mask;
    const int tasks = init_css_bundle.nr_tasks;
    f.t[0]->frozen = 1;
    KT_EXPECT_WARNING_FROM("kernel/cgroup/bundle.cpp");
    f.t[0]->flags |= PF_EXITING;
    cgroup_task_exit(f.t[0]);
    f.t[0]->frozen = 0;
    KT_EXPECT(init_css_bundle.dying_tasks.prev == &f.t[0]->cg_list);
    KT_EXPECT_EQ(init_css_bundle.nr_tasks, tasks - 1);
    tainted_mask = taints;
}
