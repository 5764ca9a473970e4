// The freezer's counters on a hand-built tree: effective freeze counts,
// frozen-descendant propagation with its growing step, the frozen-task
// count against a cgroup's task count, and migration of a frozen task.
#include "cgroup_fixture.h"
#include <morvu/sched.h>
#include <morvu/bitops.h>
#include <memory>

namespace {

// Drives the freezer's counters by hand. A bundle carries just a number of tasks, and the tests
// set nr_descendants and nr_frozen_tasks themselves. cgroup_freeze_subtree applies a request to a
// whole subtree, while cgroup_frozen_state_update looks again at one cgroup and carries a change
// to its ancestors. The counts must be in place before either call, because the frozen flags are
// decided from them.
class CgroupFreezer : public CgroupTree {
protected:
    cgroup_css_bundle bundles[4];
    cgroup_bundle_link links[4];
    int nbundles = 0;

    // A bundle of n tasks (counted only: no task is on its lists) linked to cg.
    cgroup_css_bundle *tasks(cgroup *cg, int n)
    {
        // Slots go out in call order, so a second call gets bundles[1], which the migration test
        // relies on. A fifth call in one test would run past both arrays.
        cgroup_css_bundle *b = &bundles[nbundles];
        cgroup_bundle_link *l = &links[nbundles++];
        memset(static_cast<void *>(b), 0, sizeof(*b));
        memset(static_cast<void *>(l), 0, sizeof(*l));
        INIT_LIST_HEAD(&b->tasks);
        INIT_LIST_HEAD(&b->mg_tasks);
        INIT_LIST_HEAD(&b->dying_tasks);
        INIT_LIST_HEAD(&b->task_iters);
        b->nr_tasks = n;
        b->dfl_cgrp = cg;
        l->cgrp = cg;
        l->cset = b;
        // Through this link nr_tasks counts towards the cgroup's tasks; without it the cgroup
        // would pass for empty and freeze at once.
        list_add_tail(&l->cset_link, &cg->cset_links);
        return b;
    }

    // Marks the live-descendant counts the file system keeps.
    static void count_descendants(cgroup *cg, int n) { cg->nr_descendants = n; }
    static bool frozen(const cgroup *cg) { return test_bit(CGRP_FROZEN, &cg->flags); }
    static bool requested(const cgroup *cg) { return test_bit(CGRP_FREEZE, &cg->flags); }
};

TEST_F(CgroupFreezer, frozen_state_propagates_to_ancestors_with_a_growing_step)
{
    cgroup *a = child(root());
    cgroup *b = child(a);
    cgroup *c = child(a);
    count_descendants(root(), 3);
    count_descendants(a, 2);
    // The root gets no request, so it stays unfrozen even with 3 of 3 descendants frozen.
    for (cgroup *cg : {a, b, c})
        set_bit(CGRP_FREEZE, &cg->flags);
    tasks(b, 2);

    // c has no bundle, so 0 frozen tasks match 0 tasks and it freezes, as 1 of a's 2 descendants.
    cgroup_frozen_state_update(c);
    EXPECT_TRUE(frozen(c));
    EXPECT_FALSE(frozen(a)) << "b is not frozen yet";
    EXPECT_EQ(a->nr_frozen_descendants, 1);
    EXPECT_EQ(root()->nr_frozen_descendants, 1);

    b->nr_frozen_tasks = 1;
    cgroup_frozen_state_update(b);
    EXPECT_FALSE(frozen(b)) << "one of two tasks parked";
    b->nr_frozen_tasks = 2;
    // b brings a to 2 of 2 frozen descendants, so a freezes as well and the step above it grows to
    // 2: the root goes from 1 to 3.
    cgroup_frozen_state_update(b);
    EXPECT_TRUE(frozen(b));
    EXPECT_TRUE(frozen(a)) << "all its descendants froze";
    EXPECT_EQ(a->nr_frozen_descendants, 2);
    EXPECT_EQ(root()->nr_frozen_descendants, 3) << "b and a reach the root together";
    EXPECT_FALSE(frozen(root())) << "the root never asked";

    // One task leaves the parked state: b and a thaw, the root loses both.
    b->nr_frozen_tasks = 1;
    // The thaw uses the same step: a loses 1, the root loses 2 and keeps 1, which is c.
    cgroup_frozen_state_update(b);
    EXPECT_FALSE(frozen(b));
    EXPECT_FALSE(frozen(a));
    EXPECT_EQ(a->nr_frozen_descendants, 1);
    EXPECT_EQ(root()->nr_frozen_descendants, 1);

    // An unchanged state propagates nothing.
    cgroup_frozen_state_update(b);
    EXPECT_EQ(root()->nr_frozen_descendants, 1);
}

// e_freeze is a cgroup's own request plus those of its ancestors; b's goes through 1, 2, 1 and 0
// here.
TEST_F(CgroupFreezer, effective_count_keeps_a_subtree_frozen_while_any_ancestor_asks)
{
    cgroup *a = child(root());
    cgroup *b = child(a);
    count_descendants(root(), 2);
    count_descendants(a, 1);

    cgroup_freeze_subtree(a, true);
    EXPECT_EQ(a->e_freeze, 1);
    EXPECT_EQ(b->e_freeze, 1);
    EXPECT_TRUE(requested(b));
    EXPECT_TRUE(frozen(b)) << "an empty cgroup is frozen at once";
    EXPECT_TRUE(frozen(a));
    EXPECT_EQ(b->freeze_requested, 0) << "b's own file is untouched";

    cgroup_freeze_subtree(a, true);
    EXPECT_EQ(a->e_freeze, 1) << "a repeated write changes nothing";

    cgroup_freeze_subtree(b, true);
    EXPECT_EQ(b->e_freeze, 2);
    cgroup_freeze_subtree(b, false);
    // Were this counted again, b would drop from 1 to 0 and thaw while a still asks.
    cgroup_freeze_subtree(b, false);
    EXPECT_EQ(b->e_freeze, 1) << "a repeated thaw must not drop the parent's share";
    EXPECT_TRUE(frozen(b));

    cgroup_freeze_subtree(a, false);
    EXPECT_EQ(a->e_freeze, 0);
    EXPECT_EQ(b->e_freeze, 0);
    EXPECT_FALSE(requested(a) || requested(b) || frozen(a) || frozen(b));
    EXPECT_EQ(a->nr_frozen_descendants, 0);
    EXPECT_EQ(root()->nr_frozen_descendants, 0);
}

TEST_F(CgroupFreezer, parent_freezes_over_a_child_frozen_by_its_own_request_once_its_tasks_park)
{
    cgroup *a = child(root());
    cgroup *b = child(a);
    count_descendants(root(), 2);
    count_descendants(a, 1);
    tasks(a, 1);

    cgroup_freeze_subtree(b, true);
    EXPECT_TRUE(frozen(b));
    EXPECT_EQ(a->nr_frozen_descendants, 1);
    EXPECT_FALSE(frozen(a));

    cgroup_freeze_subtree(a, true);
    EXPECT_EQ(b->e_freeze, 2);
    EXPECT_TRUE(frozen(b));
    EXPECT_FALSE(frozen(a)) << "its task has not parked";
    a->nr_frozen_tasks = 1;
    // b froze before a asked, so no change in b will bring a along; a's own count reaching 1 of 1
    // has to.
    cgroup_frozen_state_update(a);
    EXPECT_TRUE(frozen(a));
}

TEST_F(CgroupFreezer, a_frozen_task_moves_its_count_and_kernel_threads_are_ignored)
{
    cgroup *s = child(root());
    cgroup *d = child(root());
    count_descendants(root(), 2);
    cgroup_css_bundle *sb = tasks(s, 1);
    tasks(d, 0);
    cgroup_freeze_subtree(s, true);
    s->nr_frozen_tasks = 1;
    cgroup_frozen_state_update(s);
    ASSERT_TRUE(frozen(s));

    // No signal handlers: the trap bit is left alone, the counts still move.
    auto t = std::make_unique<task_struct>();
    memset(static_cast<void *>(t.get()), 0, sizeof(task_struct));
    t->frozen = 1;
    t->flags = PF_KTHREAD;
    cgroup_freezer_migrate(t.get(), s, d);
    EXPECT_EQ(s->nr_frozen_tasks, 1) << "a kernel thread is never counted";

    t->flags = 0;
    // The task counts are moved by hand before the call. The source then has 0 of 0 tasks frozen,
    // where 0 of 1 would thaw it; the destination has 1 of 1 but no request.
    sb->nr_tasks = 0;
    bundles[1].nr_tasks = 1;
    cgroup_freezer_migrate(t.get(), s, d);
    EXPECT_EQ(s->nr_frozen_tasks, 0);
    EXPECT_EQ(d->nr_frozen_tasks, 1) << "counted where it went until it thaws";
    EXPECT_TRUE(frozen(s)) << "the emptied source stays frozen";
    EXPECT_FALSE(frozen(d)) << "the destination does not freeze";
}

} // namespace
