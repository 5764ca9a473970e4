// Process ids on a name space of the test's own: cyclic allocation past the
// reserved range, requested ids, publication, and the task links.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_sched.h"
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/radix-tree.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Checks number allocation and the links between tasks and pids on a pid_namespace the fixture
// builds itself, so numbering starts at 1 in each test. Most allocations go through alloc(), which
// folds the pid or the error into one int and records each success for TearDown to free. The link
// test calls pid_alloc() directly, because there the detaches release the pids. Tests move the
// cursor by writing idr_next and read pid_allocated as a count on top of PIDNS_ADDING.
void seam_rcu_quiescent();

namespace {

class PidMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The node cache is global and no teardown destroys it, so only the first set-up may
        // create it.
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        ns.count = REFCOUNT_INIT(1);
        idr_init(&ns.pid_idr);
        ns.pid_allocated = PIDNS_ADDING;
        ns.pid_cachep = kmem_cache_create("test_pid", sizeof(pid_object), 4, 0, nullptr);
        ns.user_ns = &init_user_ns;
    }
    void TearDown() override
    {
        // The pids come from this fixture's own cache, so they must be freed before the cache is
        // destroyed below.
        for (pid_object *p : held)
            pid_free(p);
        seam_rcu_quiescent();
        kmem_cache_destroy(ns.pid_cachep);
        // The flag is global; restoring it here keeps one test's unprivileged state out of the
        // next.
        seam_capable = true;
    }
    int alloc(const int *set_tid = nullptr, size_t n = 0)
    {
        pid_object *p = pid_alloc(&ns, set_tid, n);
        if (IS_ERR(p))
            return (int)PTR_ERR(p);
        held.push_back(p);
        return pid_nr(p);
    }
    pid_namespace ns{};
    std::vector<pid_object *> held;
};

TEST_F(PidMapTest, numbers_run_cyclically_and_skip_the_reserved_range_after_a_wrap)
{
    EXPECT_EQ(alloc(), 1);
    EXPECT_EQ(alloc(), 2);
    EXPECT_EQ(ns.pid_allocated, PIDNS_ADDING + 2);
    ns.pid_idr.idr_next = 32767;
    EXPECT_EQ(alloc(), 32767);
    EXPECT_EQ(alloc(), 300);
    EXPECT_EQ(alloc(), 301);
    // A taken number is skipped.
    ns.pid_idr.idr_next = 32766;
    // The search then meets 32767, wraps to 300, and finds 300 and 301 taken as well, which leaves
    // 302.
    EXPECT_EQ(alloc(), 32766);
    EXPECT_EQ(alloc(), 302);
}

TEST_F(PidMapTest, requested_ids_are_checked_for_range_reaper_privilege_and_use)
{
    // 32768 is one past the highest number, 32767.
    const int one = 1, five = 5, zero = 0, max = 32768;
    EXPECT_EQ(alloc(&five, 1), -EINVAL);  // no reaper yet
    EXPECT_EQ(alloc(&one, 1), 1);
    task_struct reaper{};
    ns.child_reaper = &reaper;
    EXPECT_EQ(alloc(&five, 1), 5);
    EXPECT_EQ(alloc(&five, 1), -EEXIST);
    EXPECT_EQ(alloc(&zero, 1), -EINVAL);
    EXPECT_EQ(alloc(&max, 1), -EINVAL);
    const int two[] = {7, 8};
    EXPECT_EQ(alloc(two, 2), -EINVAL);  // more ids than levels
    seam_capable = false;
    const int six = 6;
    EXPECT_EQ(alloc(&six, 1), -EPERM);
    seam_capable = true;
    // Only 1 and 5 succeeded, so none of the refused requests may leave a count behind.
    EXPECT_EQ(ns.pid_allocated, PIDNS_ADDING + 2);
    EXPECT_EQ(alloc(&six, 1), 6);
    // The reaper lives on this test's stack, while the name space is used again in TearDown.
    ns.child_reaper = nullptr;
}

TEST_F(PidMapTest, a_closed_namespace_refuses_and_releases_the_number)
{
    EXPECT_EQ(alloc(), 1);
    pid_alloc_disable(&ns);
    EXPECT_EQ(alloc(), -ENOMEM);
    EXPECT_EQ(find_pid_ns(2, &ns), nullptr);
    ns.pid_allocated |= PIDNS_ADDING;
    EXPECT_EQ(alloc(), 3);  // the cursor moved on past the refused number
}

TEST_F(PidMapTest, links_find_the_task_and_the_last_detach_frees_the_number)
{
    // These pids stay out of held: the last detach frees them, and TearDown would free them a
    // second time.
    pid_object *a = pid_alloc(&ns, nullptr, 0);
    pid_object *b = pid_alloc(&ns, nullptr, 0);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    task_struct left{}, right{};
    left.thread_pid = a;
    left.pid = pid_nr(a);
    right.thread_pid = b;
    right.pid = pid_nr(b);
    pid_attach(&left, PIDTYPE_PID);
    pid_attach(&right, PIDTYPE_PID);
    EXPECT_EQ(find_pid_ns(pid_nr(a), &ns), a);
    EXPECT_EQ(task_lookup_by_nr_in_ns(pid_nr(b), &ns), &right);
    EXPECT_EQ(pid_nr_ns(a, &ns), 1);
    EXPECT_EQ(pid_nr_ns(a, &init_pid_ns), 0);  // not on its chain

    pid_links_swap(&left, &right);
    EXPECT_EQ(left.thread_pid, b);
    EXPECT_EQ(right.thread_pid, a);
    EXPECT_EQ(left.pid, 2);
    EXPECT_EQ(pid_task(a, PIDTYPE_PID), &right);
    EXPECT_EQ(pid_task(b, PIDTYPE_PID), &left);

    task_struct heir{};
    pid_link_transfer(&right, &heir, PIDTYPE_PID);
    EXPECT_EQ(pid_task(a, PIDTYPE_PID), &heir);
    EXPECT_EQ(heir.thread_pid, a);

    pid_detach(&heir, PIDTYPE_PID);
    pid_detach(&left, PIDTYPE_PID);
    // Each pid had a single task left, so one detach was enough to free its number. The zero below
    // also shows that the PIDNS_ADDING bit is gone, not just both counts.
    EXPECT_EQ(find_pid_ns(1, &ns), nullptr);
    EXPECT_EQ(find_pid_ns(2, &ns), nullptr);
    // As if the first process of the name space had failed to fork.
    EXPECT_EQ(ns.pid_allocated, 0u);
}

} // namespace
