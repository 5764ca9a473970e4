// Credentials, capabilities, user counts and pids on the machine: the trust
// test of commit, shared sets of threads, the privilege flag, a count limit
// and the pid map's wrap and requested ids.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/clone.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

namespace {

// Runs as the test thread with other ids, then puts the thread's own back.
class cred_restore {
public:
    // The reference keeps the saved set alive after a commit replaces it; put_cred() in the
    // destructor pairs with it.
    cred_restore() : saved_(get_cred(current_cred())) {}
    // Puts the values back through a new set, not the saved pointer, so the thread's cred address
    // differs afterwards. It copies four user ids and two capability sets; a test that changes
    // another field of the set must add it here.
    ~cred_restore()
    {
        credentials *c = prepare_creds();
        c->uid = saved_->uid;
        c->euid = saved_->euid;
        c->suid = saved_->suid;
        c->fsuid = saved_->fsuid;
        c->cap_permitted = saved_->cap_permitted;
        c->cap_effective = saved_->cap_effective;
        commit_creds(c);
        put_cred(saved_);
    }
    cred_restore(const cred_restore &) = delete;

private:
    const credentials *saved_;
};

} // namespace

KTEST(cred, commit_of_the_real_uid_keeps_the_parent_death_signal_an_euid_change_clears_it)
{
    // Declared first, so its own commit runs after the last check of pdeath_signal.
    cred_restore restore;
    task_struct *t = get_current();
    t->pdeath_signal = 9;
    credentials *c = prepare_creds();
    KT_EXPECT(c != nullptr);
    c->uid = 1000;
    commit_creds(c);
    KT_EXPECT_EQ(t->pdeath_signal, 9);
    // The commit installs the prepared object itself in both pointers and takes over its
    // reference, so no put_cred() follows.
    KT_EXPECT(t->cred == c && t->real_cred == c);
    // Copied from the set just committed, so uid is already 1000 and euid is the sole difference.
    c = prepare_creds();
    c->euid = 1000;
    commit_creds(c);
    KT_EXPECT_EQ(t->pdeath_signal, 0);
}

KTEST(cred, a_new_thread_shares_its_parents_set)
{
    const credentials *mine = current_cred();
    const int usage = atomic_read(&mine->usage);
    static task_struct child;
    child.cred = child.real_cred = mine;
    KT_EXPECT_EQ(task_creds_copy(&child, CLONE_THREAD), 0);
    KT_EXPECT(child.cred == mine);
    KT_EXPECT_EQ(atomic_read(&mine->usage), usage + 2);
    // Lowers by hand the user's process count raised for the child; the release gives back the two
    // references, one for cred and one for real_cred.
    atomic_dec(&mine->user->processes);
    task_creds_release(&child);
    KT_EXPECT_EQ(atomic_read(&mine->usage), usage);
}

KTEST(cred, capable_marks_privilege_use_and_has_capability_does_not)
{
    task_struct *t = get_current();
    const unsigned int saved = t->flags;
    // Starts from a clear flag. has_capability() is asked first, because capable() sets the flag
    // and would hide a wrong mark.
    t->flags &= ~PF_SUPERPRIV;
    KT_EXPECT(has_capability(t, CAP_SYS_ADMIN));
    KT_EXPECT_EQ(t->flags & PF_SUPERPRIV, 0u);
    KT_EXPECT(capable(CAP_SYS_ADMIN));
    KT_EXPECT_EQ(t->flags & PF_SUPERPRIV, PF_SUPERPRIV);
    t->flags = saved;
}

KTEST(cred, the_third_charge_over_a_limit_of_two_fails)
{
    static user_namespace ns;
    ns.level = 0;
    for (int &m : ns.ucount_max)
        m = 2;
    ucount_entry *a = ucount_charge(&ns, 1000, UCOUNT_UTS_NAMESPACES);
    ucount_entry *b = ucount_charge(&ns, 1000, UCOUNT_UTS_NAMESPACES);
    KT_EXPECT(a != nullptr && a == b);
    KT_EXPECT(ucount_charge(&ns, 1000, UCOUNT_UTS_NAMESPACES) == nullptr);
    // The refused charge leaves the count at 2. The two uncharges below match the two charges that
    // succeeded, though a and b are one entry.
    KT_EXPECT_EQ(atomic_read(&a->ucount[UCOUNT_UTS_NAMESPACES]), 2);
    ucount_uncharge(a, UCOUNT_UTS_NAMESPACES);
    ucount_uncharge(b, UCOUNT_UTS_NAMESPACES);
}

KTEST(pid, after_32767_the_next_number_is_300_or_the_next_free_above)
{
    const unsigned int cursor = init_pid_ns.pid_idr.idr_next;
    // Points the allocator at the top number: the first call takes 32767 and the second must wrap.
    init_pid_ns.pid_idr.idr_next = 32767;
    pid_object *last = pid_alloc(&init_pid_ns, nullptr, 0);
    pid_object *wrapped = pid_alloc(&init_pid_ns, nullptr, 0);
    KT_EXPECT(!IS_ERR(last) && !IS_ERR(wrapped));
    KT_EXPECT_EQ(pid_nr(last), 32767);
    // A range, since 300 may be in use: with 300 and 301 taken the answer is 302.
    KT_EXPECT(pid_nr(wrapped) >= 300 && pid_nr(wrapped) < 32767);
    KT_EXPECT(find_pid_ns(pid_nr(wrapped), &init_pid_ns) == wrapped);
    pid_free(last);
    pid_free(wrapped);
    init_pid_ns.pid_idr.idr_next = cursor;
}

KTEST(pid, requested_ids_taken_out_of_range_or_unprivileged)
{
    const unsigned int allocated = init_pid_ns.pid_allocated;
    // pid_max is itself out of range; the highest usable id is one below it.
    const int one = 1, zero = 0, max = pid_max, free_id = 32000;
    KT_EXPECT_EQ(PTR_ERR(pid_alloc(&init_pid_ns, &one, 1)), -EEXIST);
    KT_EXPECT_EQ(PTR_ERR(pid_alloc(&init_pid_ns, &zero, 1)), -EINVAL);
    KT_EXPECT_EQ(PTR_ERR(pid_alloc(&init_pid_ns, &max, 1)), -EINVAL);
    credentials *c = prepare_creds();
    c->cap_effective = CAP_EMPTY_SET;
    const credentials *old = override_creds(c);
    // The override holds the set by now, so the reference from prepare_creds() can go.
    put_cred(c);
    KT_EXPECT_EQ(PTR_ERR(pid_alloc(&init_pid_ns, &free_id, 1)), -EPERM);
    revert_creds(old);
    KT_EXPECT_EQ(init_pid_ns.pid_allocated, allocated);
    // The id refused above succeeds with privilege, so -EPERM came from the empty capability set.
    pid_object *p = pid_alloc(&init_pid_ns, &free_id, 1);
    KT_EXPECT(!IS_ERR(p));
    KT_EXPECT_EQ(pid_nr(p), 32000);
    pid_free(p);
}

namespace {
unsigned long tb()
{
    unsigned long v;
    // Volatile keeps the compiler from merging two reads, which would make their difference zero.
    asm volatile("mftb %0" : "=r"(v));
    return v;
}
} // namespace

// Guest instructions per capable() on the granting path and per
// prepare_creds + commit_creds of an unchanged set (time base at 400 MHz,
// one instruction per ns with -icount shift=0).
KTEST(cred, bench_capable_and_an_unchanged_commit)
{
    const unsigned N = 1000;
    unsigned ok = 0;
    unsigned long t0 = tb();
    for (unsigned i = 0; i < N; i++)
        ok += capable(CAP_SYS_ADMIN);
    const unsigned long c = tb() - t0;
    t0 = tb();
    for (unsigned i = 0; i < N; i++) {
        credentials *nc = prepare_creds();
        KT_EXPECT(nc != nullptr);
        commit_creds(nc);
    }
    const unsigned long p = tb() - t0;
    // A tick is 2.5 ns, hence 5 / 2: 40,000 ticks over 1,000 calls give 100. Multiplying first
    // keeps the fraction.
    printk("bench: cred: capable %lu instructions, prepare_creds+commit_creds %lu\n", c * 5 / 2 / N,
           p * 5 / 2 / N);
    KT_EXPECT_EQ(ok, N);
}
