// Policies and the scheduling calls on the host, for an unprivileged
// caller (the capability seam answers no) unless a case says otherwise.
#include <cerrno>
#include "sched_fixture.h"

namespace {

// Calls the scheduling system calls directly and checks both the returned code and what changed in
// the task. Permission depends on two things a test sets before the call: the capability answer,
// which SetUp turns to no, and the resource limits in init_signals, which are global and therefore
// saved and put back around each test. Targets are mostly sleeping tasks, so a change of class
// does not have to requeue them; the nice and interval tests start runnable ones. Several tables
// run against one task, so later checks rely on what the last accepted row left.
class Policy : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        saved_rtprio = init_signals.rlim[RLIMIT_RTPRIO];
        saved_nice = init_signals.rlim[RLIMIT_NICE];
        seam_capable = false;
    }
    void TearDown() override
    {
        init_signals.rlim[RLIMIT_RTPRIO] = saved_rtprio;
        init_signals.rlim[RLIMIT_NICE] = saved_nice;
        SchedTest::TearDown();
    }
    // A sleeping task, so that no real-time queueing is needed.
    task_struct *sleeper(const char *name)
    {
        task_struct *t = make_task(name);
        t->state = TASK_INTERRUPTIBLE;
        return t;
    }
    rlimit saved_rtprio, saved_nice;
};

TEST_F(Policy, parameter_checks_come_first)
{
    task_struct *t = sleeper("t");
    // With privilege granted, a refusal in the table can come only from the parameter checks and
    // not from a missing permission.
    seam_capable = true;
    struct param_case {
        int policy;
        unsigned int prio;
        long result;
    };
    // Real-time policies take 1 to 99 and the others only 0. The last row is accepted and sets the
    // state checked after the loop.
    const param_case cases[] = {
        {SCHED_FIFO, 0, -EINVAL},  {SCHED_NORMAL, 5, -EINVAL}, {SCHED_RR, 100, -EINVAL},
        {4, 0, -EINVAL},           {7, 0, -EINVAL},            {-2, 0, -EINVAL},
        {SCHED_BATCH, 0, 0},       {SCHED_IDLE, 0, 0},         {SCHED_RR, 99, 0},
        {SCHED_FIFO | SCHED_RESET_ON_FORK, 1, 0},
    };
    for (const param_case &c : cases) {
        unsigned int prio = c.prio;
        EXPECT_EQ(sched_setscheduler_syscall(t->pid, c.policy, &prio), c.result) << c.policy << "/" << c.prio;
    }
    // The reset flag is split off and kept apart from the policy; reading the policy back joins
    // the two again.
    EXPECT_EQ((int)t->policy, SCHED_FIFO);
    // The internal scale runs the other way: real-time priority 1 becomes 99 - 1 = 98, and a
    // smaller number is more urgent.
    EXPECT_EQ(t->prio, 98);
    EXPECT_EQ(t->sched_class, &rt_sched_class);
    EXPECT_EQ(sched_getscheduler_syscall(t->pid), SCHED_FIFO | SCHED_RESET_ON_FORK);
    unsigned int got = 0;
    EXPECT_EQ(sched_getparam_syscall(t->pid, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(sched_setscheduler_syscall(t->pid, SCHED_FIFO, nullptr), -EINVAL);
    EXPECT_EQ(sched_setscheduler_syscall(-1, SCHED_FIFO, &got), -EINVAL);
    // A negative pid is an invalid argument, while a valid number that no task has is reported as
    // a missing process.
    EXPECT_EQ(sched_setscheduler_syscall(9999, SCHED_FIFO, &got), -ESRCH);
}

TEST_F(Policy, real_time_priority_limit_bounds_an_unprivileged_task)
{
    struct limit_case {
        u32 limit;
        unsigned int prio;
        long result;
    };
    // The limit itself is still allowed: 10 passes under a limit of 10 and 11 does not. A limit of
    // 0 rules out real time altogether.
    const limit_case cases[] = {{10, 10, 0}, {10, 11, -EPERM}, {0, 1, -EPERM}, {99, 99, 0}};
    for (const limit_case &c : cases) {
        // Each row needs a fresh task, because one that is already real-time could be let through
        // by the rule for lowering a priority.
        task_struct *t = sleeper("rt");
        init_signals.rlim[RLIMIT_RTPRIO] = {c.limit, c.limit};
        unsigned int prio = c.prio;
        EXPECT_EQ(sched_setscheduler_syscall(t->pid, SCHED_FIFO, &prio), c.result) << c.limit << "/" << c.prio;
        EXPECT_EQ((int)t->policy, c.result ? SCHED_NORMAL : SCHED_FIFO);
    }
    // A real-time task may lower its priority without a limit.
    task_struct *t = sleeper("lower");
    init_signals.rlim[RLIMIT_RTPRIO] = {20, 20};
    unsigned int prio = 20;
    ASSERT_EQ(sched_setscheduler_syscall(t->pid, SCHED_FIFO, &prio), 0);
    // The limit now lies below the task's priority of 20. Going to 15 passes because it lowers the
    // priority, although 15 is above 5. From 15, a step to 16 is a raise and is measured against
    // the limit.
    init_signals.rlim[RLIMIT_RTPRIO] = {5, 5};
    prio = 15;
    EXPECT_EQ(sched_setparam_syscall(t->pid, &prio), 0);
    prio = 16;
    EXPECT_EQ(sched_setparam_syscall(t->pid, &prio), -EPERM);
}

TEST_F(Policy, reset_on_fork_cannot_be_cleared_without_privilege)
{
    task_struct *t = sleeper("t");
    unsigned int zero = 0;
    EXPECT_EQ(sched_setscheduler_syscall(t->pid, SCHED_NORMAL | SCHED_RESET_ON_FORK, &zero), 0);
    EXPECT_TRUE(t->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT);
    EXPECT_EQ(sched_setscheduler_syscall(t->pid, SCHED_NORMAL, &zero), -EPERM);
    // Changing the policy is fine as long as the flag stays set; only a call that would drop it
    // needs privilege.
    EXPECT_EQ(sched_setscheduler_syscall(t->pid, SCHED_BATCH | SCHED_RESET_ON_FORK, &zero), 0);
    seam_capable = true;
    EXPECT_EQ(sched_setscheduler_syscall(t->pid, SCHED_NORMAL, &zero), 0);
    EXPECT_FALSE(t->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT);
}

TEST_F(Policy, errors_come_in_their_order)
{
    task_struct *t = sleeper("t");
    auto attr_of = [](int policy, u64 flags) {
        sched_attr_rec a = {};
        a.size = SCHED_ATTR_SIZE_VER1;
        a.sched_policy = (u32)policy;
        a.sched_flags = flags;
        // The three times are valid and equal, so the attributes pass the parameter checks and the
        // request fails on its share of 100 %.
        if (policy == SCHED_DEADLINE) {
            // The whole processor: more than the 95 % admitted.
            a.sched_runtime = 10000000;
            a.sched_deadline = 10000000;
            a.sched_period = 10000000;
        }
        return a;
    };
    struct order_case {
        const char *name;
        sched_attr_rec attr;
        bool privileged;
        int result;
    };
    // The pairs fix the order. An unknown flag gives -EINVAL even without privilege, so the
    // parameters come before permission. The oversized deadline request gives -EPERM without
    // privilege and -EBUSY with it, so permission comes before admission.
    const order_case cases[] = {
        {"unknown flag", attr_of(SCHED_NORMAL, 0x80), false, -EINVAL},
        {"deadline unprivileged", attr_of(SCHED_DEADLINE, 0), false, -EPERM},
        {"special flag from user space", attr_of(SCHED_NORMAL, SCHED_FLAG_SUGOV), true, -EINVAL},
        {"clamping", attr_of(SCHED_NORMAL, SCHED_FLAG_UTIL_CLAMP_MIN), true, -EOPNOTSUPP},
        {"deadline beyond the admitted share", attr_of(SCHED_DEADLINE, 0), true, -EBUSY},
        {"nothing to change", attr_of(SCHED_NORMAL, 0), false, 0},
    };
    for (const order_case &c : cases) {
        seam_capable = c.privileged;
        EXPECT_EQ(sched_policy_set(t, &c.attr, true, true), c.result) << c.name;
        // Also holds for the refused rows: an error must leave the task's policy as it was.
        EXPECT_EQ((int)t->policy, SCHED_NORMAL) << c.name;
    }
    // A kernel caller is not asked for privilege.
    seam_capable = false;
    sched_attr_rec batch = attr_of(SCHED_BATCH, 0);
    EXPECT_EQ(sched_policy_set(t, &batch, false, false), 0);
    EXPECT_EQ((int)t->policy, SCHED_BATCH);
}

TEST_F(Policy, attribute_record_sizes_are_checked_and_answered)
{
    task_struct *t = sleeper("t");
    // Aligned for the 64-bit fields of the record laid over it, and larger than the record so that
    // a tail of zero or nonzero bytes can follow.
    alignas(8) unsigned char buf[128];
    auto *rec = reinterpret_cast<sched_attr_rec *>(buf);
    struct size_case {
        u32 size;
        bool dirty_tail;
        long result;
        u32 size_after;
    };
    // Sizes under 48 or over a page are refused, and the known size of 56 is written back. A
    // larger record passes only if the bytes past 56 are zero, hence the two rows with 64. Size 0
    // is accepted and stays 0 in the caller's record.
    const size_case cases[] = {
        {40, false, -E2BIG, 56}, {4097, false, -E2BIG, 56}, {64, true, -E2BIG, 56},
        {64, false, 0, 64},      {0, false, 0, 0},          {48, false, 0, 48},
    };
    for (const size_case &c : cases) {
        memset(buf, 0, sizeof(buf));
        rec->size = c.size;
        rec->sched_policy = SCHED_BATCH;
        if (c.dirty_tail)
            buf[60] = 1;
        EXPECT_EQ(sched_attr_set_syscall(t->pid, rec, 0), c.result) << c.size;
        EXPECT_EQ(rec->size, c.size_after) << c.size;
    }
    // Clamp flags need the full record; a negative policy is refused.
    memset(buf, 0, sizeof(buf));
    // A record of 48 bytes ends just before the clamp fields, so a clamp flag in it refers to
    // values that were not passed.
    rec->size = 48;
    rec->sched_flags = SCHED_FLAG_UTIL_CLAMP_MAX;
    EXPECT_EQ(sched_attr_set_syscall(t->pid, rec, 0), -EINVAL);
    memset(buf, 0, sizeof(buf));
    rec->size = 56;
    // The field is unsigned, so the cast stores a large number that turns negative again when read
    // as a policy.
    rec->sched_policy = (u32)-3;
    EXPECT_EQ(sched_attr_set_syscall(t->pid, rec, 0), -EINVAL);
    EXPECT_EQ(sched_attr_set_syscall(t->pid, rec, 1), -EINVAL);
    EXPECT_EQ(sched_attr_set_syscall(t->pid, nullptr, 0), -EINVAL);
    // Keeping the policy changes only the nice value (clamped to 19).
    memset(buf, 0, sizeof(buf));
    rec->size = 56;
    // The cleared record has policy 0, which is SCHED_NORMAL. The flag makes the call ignore it,
    // so the task stays with the SCHED_BATCH it got from the table.
    rec->sched_flags = SCHED_FLAG_KEEP_POLICY;
    rec->sched_nice = 40;
    EXPECT_EQ(sched_attr_set_syscall(t->pid, rec, 0), 0);
    EXPECT_EQ((int)t->policy, SCHED_BATCH);
    EXPECT_EQ(task_nice(t), 19);
}

TEST_F(Policy, attribute_read_writes_what_the_caller_knows)
{
    task_struct *t = sleeper("t");
    set_user_nice(t, 7);
    alignas(8) unsigned char buf[64];
    // The fill pattern shows which bytes the call wrote: after a read of 48 bytes, byte 48 must
    // still hold it.
    memset(buf, 0xee, sizeof(buf));
    auto *rec = reinterpret_cast<sched_attr_rec *>(buf);
    EXPECT_EQ(sched_attr_get_syscall(t->pid, rec, 48, 0), 0);
    EXPECT_EQ(rec->size, 48u);
    EXPECT_EQ(rec->sched_nice, 7);
    EXPECT_EQ(rec->sched_policy, (u32)SCHED_NORMAL);
    EXPECT_EQ(buf[48], 0xee); // no clamp fields
    EXPECT_EQ(sched_attr_get_syscall(t->pid, rec, 64, 0), 0);
    // The caller offered 64 bytes, but the size reports the 56 that were filled in.
    EXPECT_EQ(rec->size, 56u);
    EXPECT_EQ(rec->sched_util_max, 0u);
    // 40 bytes is less than the smallest record of 48, and the flags argument below must be zero.
    EXPECT_EQ(sched_attr_get_syscall(t->pid, rec, 40, 0), -EINVAL);
    EXPECT_EQ(sched_attr_get_syscall(t->pid, rec, 48, 2), -EINVAL);
}

TEST_F(Policy, lowering_nice_needs_the_limit)
{
    task_struct *a = start_task("a");
    offer();
    // nice_syscall works on the calling task, so a has to be current.
    ASSERT_EQ(get_current(), a);
    // A limit of 20 allows nice values down to 20 - 20 = 0. Reaching -1 therefore needs 21, which
    // is why the same step of -2 from 1 passes further down.
    init_signals.rlim[RLIMIT_NICE] = {20, 20};
    EXPECT_EQ(nice_syscall(-1), -EPERM);
    EXPECT_EQ(nice_syscall(3), 0);
    EXPECT_EQ(task_nice(a), 3);
    EXPECT_EQ(nice_syscall(-2), 0); // back to 1: within the limit of 20
    EXPECT_EQ(task_nice(a), 1);
    init_signals.rlim[RLIMIT_NICE] = {21, 21};
    EXPECT_EQ(nice_syscall(-2), 0);
    EXPECT_EQ(task_nice(a), -1);
    // The sum of 99 is cut to 19 rather than refused. Raising the nice value needs no limit, and
    // 15 is the weight that belongs to 19.
    EXPECT_EQ(nice_syscall(100), 0);
    EXPECT_EQ(task_nice(a), 19);
    EXPECT_EQ(a->se.load.weight, 15u);
}

TEST_F(Policy, affinity_is_processor_zero_only)
{
    task_struct *t = sleeper("t");
    u32 mask[2] = {0, 0};
    // The length is in bytes and must hold whole mask words, so 2 and 0 are refused. With 8 the
    // call returns the 4 bytes it wrote, not the size of the buffer.
    EXPECT_EQ(affinity_get_syscall(t->pid, 2, mask), -EINVAL);
    EXPECT_EQ(affinity_get_syscall(t->pid, 0, mask), -EINVAL);
    EXPECT_EQ(affinity_get_syscall(t->pid, 8, mask), 4);
    EXPECT_EQ(mask[0], 1u);
    // The value 2 has only the bit of processor one, so no usable processor is left in the mask.
    u32 one = 1, two = 2;
    EXPECT_EQ(affinity_set_syscall(t->pid, 4, &one), 0);
    EXPECT_EQ(affinity_set_syscall(t->pid, 4, &two), -EINVAL);
    // The mask accepted above is now refused because of the task's flag alone.
    t->flags |= PF_NO_SETAFFINITY;
    EXPECT_EQ(affinity_set_syscall(t->pid, 4, &one), -EINVAL);
}

TEST_F(Policy, priority_ranges_and_round_robin_interval)
{
    struct range_case {
        int policy;
        long max, min;
    };
    const range_case cases[] = {{SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_NORMAL, 0, 0},
                                {SCHED_BATCH, 0, 0}, {SCHED_IDLE, 0, 0}, {SCHED_DEADLINE, 0, 0},
                                {4, -EINVAL, -EINVAL}};
    for (const range_case &c : cases) {
        EXPECT_EQ(sched_get_priority_max_syscall(c.policy), c.max) << c.policy;
        EXPECT_EQ(sched_get_priority_min_syscall(c.policy), c.min) << c.policy;
    }
    task_struct *a = start_task("a");
    // A second runnable task makes a share the processor, so its slice is shorter than a tick and
    // rounds down to zero.
    start_task("b");
    kernel_timespec ts = {};
    EXPECT_EQ(sched_rr_get_interval_time64_syscall(a->pid, &ts), 0);
    // A 3 ms slice is 0 whole ticks.
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    task_struct *rr = sleeper("rr");
    seam_capable = true;
    unsigned int prio = 5;
    ASSERT_EQ(sched_setscheduler_syscall(rr->pid, SCHED_RR, &prio), 0);
    old_timespec32 ts32 = {};
    EXPECT_EQ(sched_rr_get_interval_syscall(rr->pid, &ts32), 0);
    // The round-robin slice is 100 ms, ten whole ticks, so nothing is lost in rounding here.
    EXPECT_EQ(ts32.tv_nsec, 100000000);
    EXPECT_EQ(sched_rr_get_interval_syscall(-1, &ts32), -EINVAL);
}

} // namespace
