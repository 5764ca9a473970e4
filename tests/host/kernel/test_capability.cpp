// Capabilities on the host: the rule over a chain of user name spaces, the
// capable family's privilege flag, capget and capset with their versions,
// the set-uid fix-ups, the securebits options and the low-address check.
#include "cred_fixture.h"
#include <morvu/errno.h>

namespace {

// The current task runs under a copy of the boot set that a test edits.
class CapTest : public CredTaskTest {
protected:
    // Commits a set with these ids and capabilities.
    void run_as(kuid_t uid, cap_set permitted, cap_set effective, cap_set inheritable = CAP_EMPTY_SET)
    {
        // The sets are written straight into the copy, without capset's checks, so a test can
        // start from combinations that capset would refuse. Group ids and securebits carry over
        // from the current set.
        credentials *c = prepare_creds();
        ASSERT_NE(c, nullptr);
        c->uid = c->euid = c->suid = c->fsuid = uid;
        c->cap_permitted = permitted;
        c->cap_effective = effective;
        c->cap_inheritable = inheritable;
        // The commit takes over the reference from prepare_creds(), so there is no put here.
        commit_creds(c);
    }
};

// Takes no reference on the parent, which must outlive the returned value. In the rule test that
// holds because a is declared before b.
user_namespace child_ns(user_namespace *parent, kuid_t owner)
{
    user_namespace ns{};
    ns.parent = parent;
    ns.level = parent->level + 1;
    ns.owner = owner;
    return ns;
}

TEST(CapRule, owner_of_a_child_namespace_holds_everything_below_its_own)
{
    // init -> a (owned by 1000) -> b (owned by 2000); init -> other.
    user_namespace a = child_ns(&init_user_ns, 1000);
    user_namespace b = child_ns(&a, 2000);
    user_namespace other = child_ns(&init_user_ns, 3000);
    credentials c{};
    c.euid = 1000;
    c.user_ns = &init_user_ns;
    // CAP_KILL is the one effective bit, so a granted CAP_SYS_ADMIN can come from ownership alone.
    c.cap_effective = {{1u << CAP_KILL, 0}};
    // This set lives in a, has no effective bits and has the euid that owns b. Ownership of b is
    // its single source of rights.
    credentials in_a = c;
    in_a.user_ns = &a;
    in_a.euid = 2000;
    in_a.cap_effective = CAP_EMPTY_SET;
    struct rule_case {
        const credentials *who;
        const user_namespace *target;
        int cap;
        int expect;
    };
    // For c against b, the deciding step is a: its parent is c's own namespace and its owner 1000
    // equals c's euid. For in_a against other, the levels are equal but the namespaces differ, so
    // level alone must not grant anything.
    const rule_case cases[] = {
        {&c, &init_user_ns, CAP_KILL, 0},         // own namespace: the effective bit
        {&c, &init_user_ns, CAP_SYS_ADMIN, -EPERM},
        {&c, &a, CAP_SYS_ADMIN, 0},               // owner of the child
        {&c, &b, CAP_SYS_ADMIN, 0},               // and of everything below it
        {&c, &other, CAP_SYS_ADMIN, -EPERM},      // a child it does not own
        {&in_a, &b, CAP_SYS_ADMIN, 0},            // owner without any effective bit
        {&in_a, &a, CAP_KILL, -EPERM},
        {&in_a, &init_user_ns, CAP_KILL, -EPERM}, // shallower
        {&in_a, &other, CAP_KILL, -EPERM},        // another branch
    };
    for (const rule_case &rc : cases)
        EXPECT_EQ(cred_has_capability(rc.who, rc.target, rc.cap, 0), rc.expect)
            << rc.who->euid << " in level " << rc.target->level << " cap " << rc.cap;
}

TEST_F(CapTest, capable_marks_privilege_use_and_has_capability_does_not)
{
    // The flag stays set once raised, so it is cleared first and the check that must not raise it
    // runs before capable().
    task->flags = 0;
    EXPECT_TRUE(has_capability(task, CAP_SYS_ADMIN));
    EXPECT_EQ(task->flags & PF_SUPERPRIV, 0u);
    EXPECT_TRUE(capable(CAP_SYS_ADMIN));
    EXPECT_EQ(task->flags & PF_SUPERPRIV, PF_SUPERPRIV);

    run_as(1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
    // The successful capable() above left the flag set. Clearing it lets the last line show that
    // refused checks do not mark the task.
    task->flags = 0;
    EXPECT_FALSE(capable(CAP_SYS_ADMIN));
    EXPECT_FALSE(ns_capable_setid(&init_user_ns, CAP_SETUID));
    EXPECT_EQ(task->flags & PF_SUPERPRIV, 0u);
}

TEST_F(CapTest, capget_probes_versions_and_returns_one_or_two_elements)
{
    // Each set has two words, the second for capabilities 32 and up; 0x3 there means 32 and 33.
    // The values differ between sets so that a mixed-up field would show.
    run_as(0, {{0x11, 0x3}}, {{0x1, 0x1}}, {{0x10, 0x2}});
    // An unknown version with no data buffer is a probe: it succeeds and writes the supported
    // version into the header. The same version with a buffer is an error.
    cap_user_header h = {0x12345678, 0};
    EXPECT_EQ(capget_syscall(&h, nullptr), 0);
    EXPECT_EQ(h.version, CAPABILITY_VERSION_3);
    // The probe replaced the unknown version, so it has to be put back for the second call.
    h.version = 0x12345678;
    cap_user_data d[2] = {};
    EXPECT_EQ(capget_syscall(&h, d), -EINVAL);

    h = {CAPABILITY_VERSION_3, 0};
    ASSERT_EQ(capget_syscall(&h, d), 0);
    EXPECT_EQ(d[0].effective, 0x1u);
    EXPECT_EQ(d[0].permitted, 0x11u);
    EXPECT_EQ(d[0].inheritable, 0x10u);
    EXPECT_EQ(d[1].permitted, 0x3u);

    // The 0xdead marks show whether the call writes past the first element, which is all that
    // version 1 returns.
    cap_user_data one[2] = {{}, {0xdead, 0xdead, 0xdead}};
    h = {CAPABILITY_VERSION_1, 0};
    ASSERT_EQ(capget_syscall(&h, one), 0);
    EXPECT_EQ(one[0].permitted, 0x11u);
    EXPECT_EQ(one[1].permitted, 0xdeadu);  // one element only

    // A negative pid is an invalid argument, while a valid number without a task gives -ESRCH.
    h = {CAPABILITY_VERSION_3, -1};
    EXPECT_EQ(capget_syscall(&h, d), -EINVAL);
    h = {CAPABILITY_VERSION_3, 99999};
    EXPECT_EQ(capget_syscall(&h, d), -ESRCH);
}

TEST_F(CapTest, capset_refuses_other_processes_and_raised_permitted_sets)
{
    // Permitted is 0x30 and effective 0x10, so bit 0x20 is held but not in effect.
    run_as(1000, {{0x30, 0}}, {{0x10, 0}});
    const credentials *before = task->cred;
    cap_user_header h = {CAPABILITY_VERSION_3, 12345};
    // The fields are effective, permitted, inheritable. These match the task's present sets, so
    // the foreign pid is the one reason for the refusal.
    cap_user_data d[2] = {{0x10, 0x30, 0}, {}};
    EXPECT_EQ(capset_syscall(&h, d), -EPERM);
    h.pid = 0;
    // 0x70 asks for bit 0x40, which the present 0x30 lacks.
    d[0].permitted = 0x70;
    EXPECT_EQ(capset_syscall(&h, d), -EPERM);
    d[0] = {0x20, 0x10, 0};  // effective outside the new permitted set
    EXPECT_EQ(capset_syscall(&h, d), -EPERM);
    // The same pointer shows that none of the refused calls committed a set. After the successful
    // call, before is compared but not read, because its set may be gone.
    EXPECT_EQ(task->cred, before);

    d[0] = {0x10, 0x10, 0};
    d[1] = {0xffffffff, 0xffffffff, 0xffffffff};
    EXPECT_EQ(capset_syscall(&h, d), -EPERM);  // word 1 was never permitted
    d[1] = {};
    ASSERT_EQ(capset_syscall(&h, d), 0);
    EXPECT_NE(task->cred, before);
    EXPECT_TRUE(cap_equal(task->cred->cap_permitted, {{0x10, 0}}));
    EXPECT_TRUE(cap_equal(task->real_cred->cap_effective, {{0x10, 0}}));
}

TEST_F(CapTest, capset_drops_bits_above_the_last_capability)
{
    run_as(0, CAP_FULL_SET, CAP_FULL_SET);
    cap_user_header h = {CAPABILITY_VERSION_3, 0};
    // The extra bits of word 1 are dropped before the comparison with the permitted set; otherwise
    // the call would fail with -EPERM, as in the test above.
    cap_user_data d[2] = {{1, 1, 0}, {0xffffffff, 0xffffffff, 0}};
    ASSERT_EQ(capset_syscall(&h, d), 0);
    EXPECT_EQ(task->cred->cap_permitted.word[1], CAP_WORD1_VALID);
}

// (old uid, euid, suid) -> new ids through a setuid kind, with the sets that
// result for a task that held everything.
TEST_F(CapTest, setuid_fixups_follow_the_root_ids)
{
    struct fixup_case {
        kuid_t old_uid, old_euid, old_suid;
        kuid_t new_uid, new_euid, new_suid;
        u32 securebits;
        bool permitted_full, effective_full;
    };
    // The third case parts the two rules: euid leaves 0, so effective is cleared, but suid is
    // still 0, so permitted stays.
    const fixup_case cases[] = {
        {0, 0, 0, 1000, 1000, 1000, 0, false, false},             // root leaves all three ids
        {0, 0, 0, 1000, 1000, 1000, SECBIT_KEEP_CAPS, true, false}, // keep caps, effective still cleared
        {0, 0, 0, 1000, 1000, 0, 0, true, false},                 // saved root keeps permitted
        {1000, 1000, 0, 1000, 0, 0, 0, true, true},               // euid back to root
        {1000, 1000, 1000, 1000, 1000, 1000, 0, true, false},     // nobody was root: nothing moves
    };
    for (const fixup_case &fc : cases) {
        credentials old{}, nw{};
        old.user_ns = nw.user_ns = &init_user_ns;
        old.uid = fc.old_uid;
        old.euid = fc.old_euid;
        old.suid = fc.old_suid;
        old.securebits = fc.securebits;
        nw.uid = fc.new_uid;
        nw.euid = fc.new_euid;
        nw.suid = fc.new_suid;
        // Tasks whose old euid was not root start with an empty effective set. In the fourth case
        // a full result therefore proves that permitted was copied into effective; in the fifth,
        // empty means unchanged.
        const bool start_with_effective = fc.old_euid == 0;
        nw.cap_permitted = CAP_FULL_SET;
        nw.cap_effective = start_with_effective ? CAP_FULL_SET : CAP_EMPTY_SET;
        nw.cap_ambient = {{1, 0}};
        ASSERT_EQ(capability_fixup_setuid(&nw, &old, LSM_SETID_RES), 0);
        EXPECT_EQ(cap_equal(nw.cap_permitted, CAP_FULL_SET), fc.permitted_full) << fc.new_euid << " " << fc.securebits;
        EXPECT_EQ(cap_equal(nw.cap_effective, CAP_FULL_SET), fc.effective_full) << fc.new_euid << " " << fc.securebits;
    }
    // The zeroed old set has fsuid 0, so this is a move of the file-system uid from root to 1000.
    credentials old{}, nw{};
    old.user_ns = &init_user_ns;
    nw.fsuid = 1000;
    nw.cap_permitted = nw.cap_effective = CAP_FULL_SET;
    ASSERT_EQ(capability_fixup_setuid(&nw, &old, LSM_SETID_FS), 0);
    // The mask takes away bits 0 to 4, 9 and 27 of word 0 and bit 0 of word 1. Going back to fsuid
    // 0 below restores them, which works because permitted stayed full.
    EXPECT_TRUE(cap_equal(nw.cap_effective, {{~0x0800021fu, CAP_WORD1_VALID & ~1u}}));
    old.fsuid = 1000;
    nw.fsuid = 0;
    ASSERT_EQ(capability_fixup_setuid(&nw, &old, LSM_SETID_FS), 0);
    EXPECT_TRUE(cap_equal(nw.cap_effective, CAP_FULL_SET));
    EXPECT_EQ(capability_fixup_setuid(&nw, &old, 3), -EINVAL);
}

TEST_F(CapTest, securebits_locks_hold_and_ambient_needs_permitted_and_inheritable)
{
    // Each setting bit has its lock at twice its value. 0x2f sets 0x01 and 0x04 and locks 0x01,
    // 0x04 and 0x10, so bit 0x10 is fixed at off.
    EXPECT_EQ(capability_prctl(28, 0x2f, 0, 0, 0), 0);
    EXPECT_EQ(capability_prctl(27, 0, 0, 0, 0), 0x2f);
    EXPECT_EQ(capability_prctl(28, 0x2e, 0, 0, 0), -EPERM);  // changes the locked bit 0x01
    // Writing the present value again changes no locked bit and is accepted.
    EXPECT_EQ(capability_prctl(28, 0x2f, 0, 0, 0), 0);
    EXPECT_EQ(capability_prctl(28, 0x0f, 0, 0, 0), -EPERM);  // clears a lock
    EXPECT_EQ(capability_prctl(28, 0x12f, 0, 0, 0), -EPERM); // above 0xff
    EXPECT_EQ(capability_prctl(8, 1, 0, 0, 0), -EPERM);      // keep-caps bit is locked
    EXPECT_EQ(capability_prctl(7, 0, 0, 0, 0), 0);

    EXPECT_EQ(capability_prctl(47, 2, CAP_KILL, 0, 0), -EPERM);  // not inheritable
    // With CAP_KILL now both permitted and inheritable, the ambient raise that just failed
    // succeeds.
    run_as(0, CAP_FULL_SET, CAP_FULL_SET, {{1u << CAP_KILL, 0}});
    EXPECT_EQ(capability_prctl(47, 2, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(capability_prctl(47, 1, CAP_KILL, 0, 0), 1);
    EXPECT_EQ(capability_prctl(47, 1, 41, 0, 0), -EINVAL);
    // The clear-all request takes no capability, so a nonzero argument is refused and the ambient
    // bit survives until the next call.
    EXPECT_EQ(capability_prctl(47, 4, 1, 0, 0), -EINVAL);
    EXPECT_EQ(capability_prctl(47, 4, 0, 0, 0), 0);
    EXPECT_EQ(capability_prctl(47, 1, CAP_KILL, 0, 0), 0);
    EXPECT_EQ(capability_prctl(23, 41, 0, 0, 0), -EINVAL);
    EXPECT_EQ(capability_prctl(24, CAP_KILL, 0, 0, 0), 0);
    EXPECT_EQ(capability_prctl(23, CAP_KILL, 0, 0, 0), 0);
    EXPECT_EQ(capability_prctl(99, 0, 0, 0, 0), -ENOSYS);
}

TEST_F(CapTest, low_mappings_need_raw_io)
{
    EXPECT_EQ(mmap_addr_permission(4096), 0);
    EXPECT_EQ(mmap_addr_permission(0), 0);
    run_as(1000, CAP_EMPTY_SET, CAP_EMPTY_SET);
    // 4095 is one below the limit, so an unprivileged task is refused there and allowed at 4096.
    EXPECT_EQ(mmap_addr_permission(4095), -EPERM);
    EXPECT_EQ(mmap_addr_permission(4096), 0);
    run_as(1000, {{1u << CAP_SYS_RAWIO, 0}}, {{1u << CAP_SYS_RAWIO, 0}});
    EXPECT_EQ(mmap_addr_permission(0), 0);
}

TEST_F(CapTest, seam_switch_refuses_every_test)
{
    seam_capable = false;
    EXPECT_FALSE(capable(CAP_KILL));
    seam_capable = true;
    EXPECT_TRUE(capable(CAP_KILL));
}

} // namespace
