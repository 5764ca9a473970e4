// The id calls on the host: from a set of old ids, the call and whether
// the capability tests pass, to the result and the new ids; a refused or
// empty change commits nothing.
#include "kernel/cred_fixture.h"
#include <morvu/errno.h>

// Runs each uid call on a task prepared with chosen old ids and compares the result and the new
// ids with a table. start_as commits the old set and sets this switch, run makes the call, and the
// test then looks at the task's credentials. Credentials are replaced as a whole, so an unchanged
// pointer shows that nothing was committed. The switch is shared with other tests and must be left
// true.
extern bool seam_capable;

namespace {

constexpr u32 U = 0xffffffffu; // leave unchanged

struct ids {
    u32 r, e, s, fs;
};

enum class call { setuid, setreuid, setresuid, setfsuid };

struct id_case {
    const char *what;
    ids old;
    bool capable;
    call c;
    // The arguments in the order of the call. Calls that take fewer ignore the rest, which are 0.
    u32 a, b, d;
    long ret;
    ids want;
};

// The filesystem id follows the effective one, except in setfsuid. In setreuid the saved id
// changes when the new effective id differs from the real one: from 1000, 2000, 3000 an effective
// 3000 is saved too, while going back to the real 1000 keeps the old saved id.
const id_case cases[] = {
    {"root setuid moves all four ids", {0, 0, 0, 0}, true, call::setuid, 1000, 0, 0, 0, {1000, 1000, 1000, 1000}},
    {"setuid to the saved id keeps real and saved", {1000, 1000, 0, 1000}, false, call::setuid, 0, 0, 0, 0,
     {1000, 0, 0, 0}},
    {"setuid to a stranger without capability", {1000, 1000, 1000, 1000}, false, call::setuid, 0, 0, 0, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setreuid effective back to the real keeps saved", {1000, 0, 0, 0}, false, call::setreuid, U, 1000, 0, 0,
     {1000, 1000, 0, 1000}},
    {"setreuid effective to another makes it saved", {1000, 2000, 3000, 2000}, false, call::setreuid, U, 3000, 0,
     0, {1000, 3000, 3000, 3000}},
    {"setreuid real to a stranger", {1000, 2000, 3000, 2000}, false, call::setreuid, 4000, U, 0, -EPERM,
     {1000, 2000, 3000, 2000}},
    {"setresuid of all unchanged", {1000, 2000, 3000, 2000}, false, call::setresuid, U, U, U, 0,
     {1000, 2000, 3000, 2000}},
    {"setresuid by root", {0, 0, 0, 0}, true, call::setresuid, 1000, 1000, 0, 0, {1000, 1000, 0, 1000}},
    {"setresuid among the old ids", {1000, 2000, 3000, 2000}, false, call::setresuid, 3000, 1000, 2000, 0,
     {3000, 1000, 2000, 1000}},
    {"setresuid to a stranger", {1000, 1000, 1000, 1000}, false, call::setresuid, 5, U, U, -EPERM,
     {1000, 1000, 1000, 1000}},
    {"setfsuid of -1 only reports", {1000, 2000, 3000, 4000}, true, call::setfsuid, U, 0, 0, 4000,
     {1000, 2000, 3000, 4000}},
    {"setfsuid to the saved id", {1000, 2000, 3000, 4000}, false, call::setfsuid, 3000, 0, 0, 4000,
     {1000, 2000, 3000, 3000}},
    {"setfsuid to a stranger reports and keeps", {1000, 2000, 3000, 4000}, false, call::setfsuid, 7, 0, 0, 4000,
     {1000, 2000, 3000, 4000}},
};

class SysIdsTest : public CredTaskTest {
protected:
    void SetUp() override
    {
        CredTaskTest::SetUp();
        // Gives the task the limits in init_signals, which the process-limit test lowers.
        task->signal = &init_signals;
    }
    // Commits a set of its own, so a test must take its pointer for comparison after this call.
    void start_as(const ids &old, bool capable)
    {
        credentials *c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->uid = old.r;
        c->euid = old.e;
        c->suid = old.s;
        c->fsuid = old.fs;
        // The capability sets in the credentials and the switch are kept in step, so both ways of
        // asking give the same answer.
        if (capable) {
            c->cap_permitted = init_credentials.cap_permitted;
            c->cap_effective = init_credentials.cap_effective;
        } else {
            c->cap_permitted = c->cap_effective = {{0, 0}};
        }
        commit_creds(c);
        seam_capable = capable;
    }
    long run(const id_case &k)
    {
        switch (k.c) {
        case call::setuid:
            return setuid_syscall(k.a);
        case call::setreuid:
            return setreuid_syscall(k.a, k.b);
        case call::setresuid:
            return setresuid_syscall(k.a, k.b, k.d);
        case call::setfsuid:
            return setfsuid_syscall(k.a);
        }
        // Reached only for a value outside the enumeration.
        return -1;
    }
};

TEST_F(SysIdsTest, each_call_gives_its_ids_and_refusals_commit_nothing)
{
    for (const auto &k : cases) {
        start_as(k.old, k.capable);
        const credentials *before = task->cred;
        EXPECT_EQ(run(k), k.ret) << k.what;
        const credentials *c = task->cred;
        EXPECT_EQ(c->uid, k.want.r) << k.what;
        EXPECT_EQ(c->euid, k.want.e) << k.what;
        EXPECT_EQ(c->suid, k.want.s) << k.what;
        EXPECT_EQ(c->fsuid, k.want.fs) << k.what;
        // Covers refusals and also successes that change nothing, such as setresuid with three
        // unchanged ids.
        const bool unchanged = k.want.r == k.old.r && k.want.e == k.old.e && k.want.s == k.old.s &&
                               k.want.fs == k.old.fs;
        if (unchanged) {
            EXPECT_EQ(c, before) << k.what << ": a set was committed";
        }
        seam_capable = true;
    }
}

TEST_F(SysIdsTest, a_real_uid_change_to_a_user_at_its_limit_marks_the_task_but_succeeds)
{
    start_as({0, 0, 0, 0}, true);
    // init_signals is shared, so the limit is put back at the end.
    const u32 saved = init_signals.rlim[RLIMIT_NPROC].rlim_cur;
    // With a limit of 0 the new user is over it however few processes it has.
    init_signals.rlim[RLIMIT_NPROC].rlim_cur = 0;
    // Cleared first, so that finding it set proves this call set it.
    task->flags &= ~PF_NPROC_EXCEEDED;
    EXPECT_EQ(setuid_syscall(1234), 0);
    EXPECT_TRUE(task->flags & PF_NPROC_EXCEEDED);
    // The credentials must also point at the new user's record, not just carry the number.
    EXPECT_EQ(task->cred->user->uid, 1234u);
    init_signals.rlim[RLIMIT_NPROC].rlim_cur = saved;
}

TEST_F(SysIdsTest, group_ids_follow_the_same_rules_with_their_own_capability)
{
    start_as({1000, 1000, 1000, 1000}, false);
    const credentials *before = task->cred;
    EXPECT_EQ(setgid_syscall(2000), -EPERM);
    EXPECT_EQ(task->cred, before);
    EXPECT_EQ(setresgid_syscall(U, U, U), 0);
    EXPECT_EQ(task->cred, before);
    // Like setfsuid, this reports the old id, and -1 leaves it in place.
    EXPECT_EQ(setfsgid_syscall(U), (long)before->fsgid);
    seam_capable = true;
}

} // namespace
