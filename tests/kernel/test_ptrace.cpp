// The tracing access rule over credential sets of a caller and a target
// record: ids, CAP_SYS_PTRACE, the dumpable mode and the subset rule.
#include <morvu/ktest.h>
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mm_types.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>

namespace {

constinit task_struct ptrace_target;
constinit signal_group ptrace_target_group;
constinit mm_struct ptrace_target_mm;

credentials *ids_cred(kuid_t uid, kgid_t gid, bool ptrace_cap, bool full_caps)
{
    credentials *c = prepare_creds();
    if (!c)
        return nullptr;
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = gid;
    c->cap_permitted = c->cap_effective = full_caps ? CAP_FULL_SET : CAP_EMPTY_SET;
    if (ptrace_cap) {
        cap_raise(c->cap_permitted, CAP_SYS_PTRACE);
        cap_raise(c->cap_effective, CAP_SYS_PTRACE);
    }
    return c;
}

} // namespace

KTEST(ptrace, access_check_over_ids_capabilities_dumpable_and_modes)
{
    struct {
        const char *name;
        kuid_t caller_uid, caller_fsuid;
        bool caller_cap;
        kuid_t target_uid;
        bool target_full_caps;
        int dumpable; // -1: no mm
        unsigned int mode;
        int want;
    } cases[] = {
        {"same ids", 1000, 1000, false, 1000, false, -1, PTRACE_MODE_ATTACH_REALCREDS, 0},
        {"other ids", 1000, 1000, false, 1001, false, -1, PTRACE_MODE_ATTACH_REALCREDS, -EPERM},
        {"other ids, CAP_SYS_PTRACE", 1000, 1000, true, 1001, false, -1, PTRACE_MODE_ATTACH_REALCREDS, 0},
        {"target holds more capabilities", 1000, 1000, false, 1000, true, -1, PTRACE_MODE_READ_REALCREDS, -EPERM},
        {"dumpable by its user", 1000, 1000, false, 1000, false, 1, PTRACE_MODE_READ_REALCREDS, 0},
        {"not dumpable", 1000, 1000, false, 1000, false, 0, PTRACE_MODE_READ_REALCREDS, -EPERM},
        {"not dumpable, CAP_SYS_PTRACE", 1000, 1000, true, 1000, false, 0, PTRACE_MODE_READ_REALCREDS, 0},
        {"file-system ids match", 1001, 1000, false, 1000, false, -1, PTRACE_MODE_READ_FSCREDS, 0},
        {"real ids do not", 1001, 1000, false, 1000, false, -1, PTRACE_MODE_READ_REALCREDS, -EPERM},
        {"both credential modes", 1000, 1000, true, 1000, false, -1, PTRACE_MODE_READ | 0x18, -EPERM},
        {"neither credential mode", 1000, 1000, true, 1000, false, -1, PTRACE_MODE_READ, -EPERM},
    };
    task_struct *t = &ptrace_target;
    t->signal = &ptrace_target_group;
    ptrace_target_mm.user_ns = &init_user_ns;
    for (const auto &c : cases) {
        credentials *caller = ids_cred(c.caller_uid, c.caller_uid, c.caller_cap, false);
        credentials *target = ids_cred(c.target_uid, c.target_uid, false, c.target_full_caps);
        KT_EXPECT(caller && target);
        if (!caller || !target)
            return;
        caller->fsuid = c.caller_fsuid;
        caller->fsgid = c.caller_fsuid;
        t->cred = t->real_cred = target;
        t->mm = nullptr;
        if (c.dumpable >= 0) {
            ptrace_target_mm.flags = (unsigned long)c.dumpable;
            t->mm = &ptrace_target_mm;
        }
        u64 seq = log_ring_next_seq(log_ring_current);
        const credentials *old = override_creds(caller);
        int got = ptrace_access_check(t, c.mode);
        bool allowed = ptrace_access_allowed(t, c.mode);
        revert_creds(old);
        if (got != c.want)
            printk("ktest: ptrace: %s: %d\n", c.name, got);
        KT_EXPECT_EQ(got, c.want);
        KT_EXPECT_EQ(allowed, c.want == 0);
        bool warned = (c.mode & 0x18) == 0 || (c.mode & 0x18) == 0x18;
        KT_EXPECT_EQ(ktest_log_count(seq, "denying ptrace access check without PTRACE_MODE_*CREDS"),
                     warned ? 2 : 0);
        put_cred(caller);
        put_cred(target);
    }
    // Within one's own thread group everything is allowed.
    KT_EXPECT_EQ(ptrace_access_check(get_current(), PTRACE_MODE_ATTACH_REALCREDS), 0);
    t->cred = t->real_cred = nullptr;
    t->mm = nullptr;
}
