// Credential sets on the host: commit's trust test, reference counts of
// prepare, abort, override and fork, the exec preparation and the
// file-access order.
#include "cred_fixture.h"
#include <morvu/mm_types.h>
#include <morvu/sysctl.h>
#include <morvu/clone.h>
#include <morvu/err.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>

namespace {



// The current task runs under a set of its own, uid 1000 with a few
// capabilities, so that commits can raise and lower trust.
class CredTest : public CredTaskTest {
protected:
    void SetUp() override
    {
        CredTaskTest::SetUp();
        credentials *c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->gid = c->egid = c->sgid = c->fsgid = 1000;
        // A single capability leaves others, such as CAP_SYS_ADMIN, free to be added as new ones.
        c->cap_permitted = c->cap_effective = {{1u << CAP_KILL, 0}};
        commit_creds(c);
        // Read after the commit, so base is the set with uid 1000. Its count is 2, one each for
        // cred and real_cred, and several tests compare against that.
        base = task->cred;
    }

    const credentials *base = nullptr;
};

TEST_F(CredTest, commit_lowers_trust_only_for_effective_fs_ids_or_new_capabilities)
{
    // Each lambda captures nothing, so it converts to a plain function pointer and makes a single
    // edit to the prepared copy.
    struct trust_case {
        const char *what;
        void (*edit)(credentials *c);
        bool lowers;
    };
    const trust_case cases[] = {
        {"real uid", [](credentials *c) { c->uid = 1001; }, false},
        {"saved uid", [](credentials *c) { c->suid = 1001; }, false},
        {"fewer capabilities", [](credentials *c) { c->cap_permitted = CAP_EMPTY_SET; }, false},
        {"effective uid", [](credentials *c) { c->euid = 1001; }, true},
        {"effective gid", [](credentials *c) { c->egid = 1001; }, true},
        {"fs uid", [](credentials *c) { c->fsuid = 1001; }, true},
        {"fs gid", [](credentials *c) { c->fsgid = 1001; }, true},
        {"new capability", [](credentials *c) { cap_raise(c->cap_permitted, CAP_SYS_ADMIN); }, true},
    };
    mm_struct mm{};
    task->mm = &mm;
    const int saved_dumpable = suid_dumpable;
    // 2 differs from the 1 given to mm.flags in each round, so the low bits show whether the
    // commit lowered trust.
    suid_dumpable = 2;
    for (const trust_case &tc : cases) {
        // Both marks are set again for each case because an earlier lowering would otherwise carry
        // over.
        mm.flags = 1;
        task->pdeath_signal = 9;
        // Each copy starts from the set committed in the previous round, not from base. The edits
        // add up, so every case changes a field that earlier cases left alone or, for the
        // capability, had emptied.
        credentials *c = prepare_creds();
        ASSERT_NE(c, nullptr);
        tc.edit(c);
        EXPECT_EQ(commit_creds(c), 0);
        EXPECT_EQ(task->cred, c) << tc.what;
        EXPECT_EQ(task->real_cred, c) << tc.what;
        EXPECT_EQ(mm.flags & 3, tc.lowers ? 2u : 1u) << tc.what;
        EXPECT_EQ(task->pdeath_signal, tc.lowers ? 0 : 9) << tc.what;
    }
    suid_dumpable = saved_dumpable;
    // mm is a local variable, so the task must let go of it before the fixture releases the task.
    task->mm = nullptr;
}

TEST_F(CredTest, prepare_and_abort_leave_every_count_as_before)
{
    auto *b = const_cast<credentials *>(base);
    const int groups = atomic_read(&b->groups->usage);
    const unsigned users = refcount_read(&b->user->usage);
    const int ns = atomic_read(&b->user_ns->count);
    // The copy takes one reference each on the groups, the user record and the user namespace, and
    // abort has to return all three.
    credentials *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(atomic_read(&c->usage), 1);
    EXPECT_EQ(c->non_rcu, 0);
    EXPECT_EQ(atomic_read(&b->groups->usage), groups + 1);
    EXPECT_EQ(refcount_read(&b->user->usage), users + 1);
    EXPECT_EQ(atomic_read(&b->user_ns->count), ns + 1);
    // A private set freed at once, without a grace period.
    c->non_rcu = 1;
    abort_creds(c);
    EXPECT_EQ(atomic_read(&b->groups->usage), groups);
    EXPECT_EQ(refcount_read(&b->user->usage), users);
    EXPECT_EQ(atomic_read(&b->user_ns->count), ns);
    // Copying reads the base set but does not hold it, so its count is still 2.
    EXPECT_EQ(atomic_read(&b->usage), 2);
}

TEST_F(CredTest, override_changes_only_the_subjective_set_until_revert)
{
    credentials *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->fsuid = 0;
    const credentials *old = override_creds(c);
    EXPECT_EQ(old, base);
    EXPECT_EQ(task->cred, c);
    EXPECT_EQ(task->real_cred, base);
    EXPECT_EQ(current_fsuid(), 0u);
    // One reference is from prepare and one from the override. The put below drops the first, and
    // revert_creds() drops the second.
    EXPECT_EQ(atomic_read(&c->usage), 2);
    put_cred(c);
    revert_creds(old);
    EXPECT_EQ(task->cred, base);
    EXPECT_EQ(current_fsuid(), 1000u);
    EXPECT_EQ(atomic_read(&base->usage), 2);
}

TEST_F(CredTest, a_thread_shares_the_set_and_a_process_gets_a_copy)
{
    const int processes = atomic_read(&base->user->processes);
    task_struct child{};
    // The child starts with the parent's pointers but holds no references yet; task_creds_copy()
    // adds them.
    child.cred = child.real_cred = base;
    ASSERT_EQ(task_creds_copy(&child, CLONE_THREAD), 0);
    EXPECT_EQ(child.cred, base);
    EXPECT_EQ(child.real_cred, base);
    // The parent's two references plus two for the child make 4. The process count rises for a
    // thread as well.
    EXPECT_EQ(atomic_read(&base->usage), 4);
    EXPECT_EQ(atomic_read(&base->user->processes), processes + 1);
    task_creds_release(&child);
    EXPECT_EQ(atomic_read(&base->usage), 2);

    // The release cleared the pointers, so the second round has to fill them in again.
    child.cred = child.real_cred = base;
    ASSERT_EQ(task_creds_copy(&child, 0), 0);
    EXPECT_NE(child.cred, base);
    EXPECT_EQ(child.cred, child.real_cred);
    EXPECT_EQ(atomic_read(&child.cred->usage), 2);
    EXPECT_EQ(child.cred->euid, 1000u);
    task_creds_release(&child);
    EXPECT_EQ(child.cred, nullptr);
    // Each of the two copies raised the process count by one and the releases did not lower it, so
    // the test takes both back.
    atomic_sub(2, &base->user->processes);
}

// A file answers for its opener's rights after the opener has dropped them:
// an open under a short override, then a write that acts with the file's
// set (as cgroup.procs does), then the last put of the file.
TEST_F(CredTest, a_file_holds_the_set_it_was_opened_with)
{
    credentials *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->fsuid = 4321;
    const credentials *old = override_creds(c);
    // Drops the maker's reference early. The override keeps the set alive until the revert, and
    // from then on the file does.
    put_cred(c);
    file *f = file_alloc_uncounted(0, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    revert_creds(old);
    // Deferred frees run here, so a set without the file's reference would be gone before the read
    // below.
    seam_rcu_quiescent();
    EXPECT_EQ(f->f_creds->fsuid, 4321u);

    const credentials *saved = override_creds(f->f_creds);
    EXPECT_EQ(current_fsuid(), 4321u);
    revert_creds(saved);
    seam_rcu_quiescent();
    // One reference remains, the file's own, which shows that the override and revert balanced.
    EXPECT_EQ(atomic_read(&f->f_creds->usage), 1);

    // __fput_sync() is meant for kernel threads, so the task poses as one for that call.
    task->flags |= PF_KTHREAD;
    __fput_sync(f);
    task->flags &= ~PF_KTHREAD;
    seam_rcu_quiescent();
    EXPECT_EQ(atomic_read(&base->usage), 2);
}

// A mount context made by fsopen is used by later calls, after its maker
// may have committed other ids: it keeps the set it was made under.
TEST_F(CredTest, a_mount_context_keeps_its_makers_set_across_a_commit)
{
    // Static, so the type outlives the test body, and the lambda sets its name once.
    static fs_type type = [] {
        fs_type t;
        t.name = "credctx";
        return t;
    }();
    fs_context *fc = fs_context_for_mount(&type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    credentials *c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->fsuid = 2000;
    commit_creds(c);
    seam_rcu_quiescent();
    // The commit replaced the task's set, yet the context still reads fsuid 1000 and not 2000.
    EXPECT_EQ(fc->cred->fsuid, 1000u);
    put_fs_context(fc);
    seam_rcu_quiescent();
}

TEST_F(CredTest, get_task_cred_counts_and_clears_the_private_flag)
{
    auto *b = const_cast<credentials *>(base);
    // A set marked private could be freed without a grace period. Taking a counted reference
    // shares it, so the mark must go; the count becomes 2 + 1 = 3.
    b->non_rcu = 1;
    const credentials *c = get_task_cred(task);
    EXPECT_EQ(c, base);
    EXPECT_EQ(atomic_read(&b->usage), 3);
    EXPECT_EQ(b->non_rcu, 0);
    put_cred(c);
}

TEST_F(CredTest, exec_preparation_copies_the_effective_ids_to_saved_and_fs)
{
    credentials *c = prepare_creds();
    // Only the effective ids change here; the saved and file-system ids stay 1000. The 0 and 5
    // seen below must therefore come from the exec preparation.
    c->euid = 0;
    c->egid = 5;
    commit_creds(c);
    credentials *e = cred_prepare_for_exec();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uid, 1000u);
    EXPECT_EQ(e->suid, 0u);
    EXPECT_EQ(e->fsuid, 0u);
    EXPECT_EQ(e->sgid, 5u);
    EXPECT_EQ(e->fsgid, 5u);
    abort_creds(e);
}

TEST_F(CredTest, a_changed_user_record_moves_the_process_count)
{
    uid_accounting *u = uid_struct_get_or_create(4242);
    ASSERT_NE(u, nullptr);
    uid_accounting *old = base->user;
    const int before = atomic_read(&old->processes);
    credentials *c = prepare_creds();
    // The copy holds a reference on the old record, which is dropped before the pointer is
    // replaced. The reference from uid_struct_get_or_create() passes to the set.
    uid_struct_put(c->user);
    c->user = u;
    c->uid = 4242;
    commit_creds(c);
    EXPECT_EQ(atomic_read(&u->processes), 1);
    EXPECT_EQ(atomic_read(&old->processes), before - 1);
    // The move is undone by hand so that both process counts end as they began.
    atomic_inc(&old->processes);
    atomic_dec(&u->processes);
}

TEST(CredOrder, fscmp_orders_fs_uid_then_gid_then_groups)
{
    // Kept in static variables and not freed; the local sets a and b borrow the lists without
    // counting them.
    static group_list *two = groups_alloc(2);
    two->gid[0] = 1;
    two->gid[1] = 2;
    static group_list *two_b = groups_alloc(2);
    two_b->gid[0] = 1;
    two_b->gid[1] = 3;
    credentials a{}, b{};
    struct order_case {
        kuid_t au, bu;
        kgid_t ag, bg;
        group_list *agr, *bgr;
        int expect;
    };
    // The first case has the larger gid on the left, so -1 shows that the uid decides first. The
    // third has groups on one side only, but the gids 1 and 2 settle it before groups are
    // compared. The two lists share gid 1 and differ in the second, 2 against 3.
    const order_case cases[] = {
        {1, 2, 9, 0, two, two, -1},
        {0xffffffffu, 1, 0, 0, two, two, 1},  // unsigned order
        {1, 1, 1, 2, two, nullptr, -1},
        {1, 1, 1, 1, nullptr, two, -1},       // no groups sorts first
        {1, 1, 1, 1, &empty_group_list, two, -1},
        {1, 1, 1, 1, two, two_b, -1},
        {1, 1, 1, 1, two_b, two, 1},
        {1, 1, 1, 1, two, two, 0},
    };
    for (const order_case &c : cases) {
        a.fsuid = c.au;
        b.fsuid = c.bu;
        a.fsgid = c.ag;
        b.fsgid = c.bg;
        a.groups = c.agr;
        b.groups = c.bgr;
        EXPECT_EQ(cred_fscmp(&a, &b), c.expect) << c.au << " " << c.bu << " " << c.ag << " " << c.bg;
    }
    // Comparing a set with itself must give 0 as well, whatever the last case left in it.
    EXPECT_EQ(cred_fscmp(&a, &a), 0);
}

} // namespace
