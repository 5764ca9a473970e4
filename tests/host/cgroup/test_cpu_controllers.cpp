// The cpu and cpuacct records over the scheduler: a cpu state leads to a
// task group linked below the root one, a fork in a bundle with that state
// lands on the group's queues and cpu.stat's extra lines come from its
// bandwidth; cpuacct charges go to the group of the task's bundle and its
// ancestors, the root's categories staying the processor's own.
#include "../sched/sched_fixture.h"
#include <morvu/cgroup.h>
#include <morvu/cputime.h>
#include <morvu/seq_file.h>

namespace {

class CpuControllerRecords : public SchedTest {};

TEST_F(CpuControllerRecords, a_state_leads_to_a_linked_group_that_forks_land_in)
{
    cgroup_subsys *ss = &cpu_cgrp_subsys;
    cgroup_controller_state *root = ss->css_alloc(nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(root));
    cgroup_controller_state *child = ss->css_alloc(root);
    ASSERT_FALSE(IS_ERR_OR_NULL(child));
    child->parent = root;
    ASSERT_EQ(ss->css_online(child), 0);

    task_struct *t = make_task("w");
    cgroup_css_bundle cset{};
    cset.subsys[cpu_cgrp_id] = child;
    t->cgroups = &cset;
    ss->fork(t);
    task_group *tg = t->sched_task_group;
    ASSERT_NE(tg, &root_task_group);
    EXPECT_EQ(tg->parent, &root_task_group);
    EXPECT_EQ(tg->css, child);
    EXPECT_EQ(t->se.queue, tg->fq[0]);
    EXPECT_EQ(t->se.parent, tg->se[0]);
    EXPECT_EQ(root_task_group.css, root);

    char text[128] = {};
    seq_file sf{};
    sf.buf = text;
    sf.size = sizeof(text);
    EXPECT_EQ(ss->css_extra_stat_show(&sf, child), 0);
    EXPECT_STREQ(text, "nr_periods 0\nnr_throttled 0\nthrottled_usec 0\n");

    task_group_move_task(t, &root_task_group);
    t->cgroups = nullptr;
    ss->css_released(child);
    ss->css_free(child);
    // The root state is static and outlives any free.
    ss->css_free(root);
    EXPECT_EQ(root_task_group.css, root);
}

TEST(CpuacctRecords, charges_follow_the_bundle_and_stop_above_the_root)
{
    cgroup_subsys *ss = &cpuacct_cgrp_subsys;
    cgroup_controller_state *root = ss->css_alloc(nullptr);
    cgroup_controller_state *mid = ss->css_alloc(root);
    ASSERT_FALSE(IS_ERR_OR_NULL(mid));
    cgroup_controller_state *leaf = ss->css_alloc(mid);
    ASSERT_FALSE(IS_ERR_OR_NULL(leaf));

    auto *t = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
    auto *u = static_cast<task_struct *>(calloc(1, sizeof(task_struct)));
    cgroup_css_bundle in_leaf{}, in_mid{}, without{};
    in_leaf.subsys[cpuacct_cgrp_id] = leaf;
    in_mid.subsys[cpuacct_cgrp_id] = mid;

    // No bundle yet, or one without a cpuacct state: the root record.
    EXPECT_EQ(task_cpuacct(t), &root_cpuacct);
    t->cgroups = &without;
    EXPECT_EQ(task_cpuacct(t), &root_cpuacct);

    t->cgroups = &in_leaf;
    u->cgroups = &in_mid;
    cpuacct *ca_leaf = task_cpuacct(t), *ca_mid = task_cpuacct(u);
    ASSERT_NE(ca_leaf, &root_cpuacct);
    ASSERT_NE(ca_mid, &root_cpuacct);
    EXPECT_EQ(ca_leaf->parent, ca_mid);
    EXPECT_EQ(ca_mid->parent, &root_cpuacct);

    const u64 root_usage = root_cpuacct.usage, root_user = kcpustat.cpustat[CPUTIME_USER];
    cpuacct_add_runtime(t, 500);
    cpuacct_add_runtime(u, 20);
    EXPECT_EQ(cpuacct_usage_read(ca_leaf), 500u);
    EXPECT_EQ(cpuacct_usage_read(ca_mid), 520u);
    EXPECT_EQ(root_cpuacct.usage - root_usage, 520u);
    cpuacct_category_add(t, CPUTIME_USER, 7);
    EXPECT_EQ(cpuacct_usage_user_read(ca_leaf), 7u);
    EXPECT_EQ(cpuacct_usage_user_read(ca_mid), 7u);
    EXPECT_EQ(kcpustat.cpustat[CPUTIME_USER], root_user);

    ss->css_free(leaf);
    ss->css_free(mid);
    ss->css_free(root);
    free(t);
    free(u);
}

} // namespace
