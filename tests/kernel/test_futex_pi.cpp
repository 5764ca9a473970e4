// PI futexes and robust lists on the test user page, with kernel threads
// playing the user threads. A PI owner must not be a kernel thread, so the
// owning thread drops PF_KTHREAD while it plays one.
#include <morvu/ktest.h>
#include <morvu/futex.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

constexpr int PRIV = FUTEX_PRIVATE_FLAG;

// Passes no timeout, so a contended lock blocks until the word is handed over.
long pi(u32 *w, int cmd) { return futex_op_dispatch(w, cmd | PRIV, 0, nullptr, nullptr, 0, 0); }

void sleep_until(const int *flag)
{
    for (;;) {
        // The state is set before the flag is read. A wake that arrives between the check and
        // schedule() then makes the thread runnable again; in the other order it would be lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(*flag))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
}

// Shared by the owner and the waiter of one test, and kept on the test's stack, so the test waits
// for the final done count before it returns.
struct pi_case {
    u32 *word;
    unsigned long page_dir;
    int *done;
    int go;         // tells the owner to unlock, or to exit
    long locked;    // the owner's lock result
    long unlocked;  // the owner's unlock result
    int prio_after_unlock;
    long waited;    // the waiter's lock result
    u32 seen_by_waiter;
    u32 robust[3];  // the owner's robust head, in kernel memory: copied to the page
};

// Needed before a thread locks a PI word: an owner with PF_KTHREAD set is refused with -EPERM, as
// the table in word_rules_without_contention shows. The callers set the flag again before do_exit.
void as_user_thread(unsigned long page_dir)
{
    task_struct *self = get_current();
    self->thread.page_dir = page_dir;
    ktest_tlb_drop(KTEST_USER_PAGE);
    self->flags &= ~PF_KTHREAD;
}

// Marks done twice, once with the lock held and once after the unlock, so the test can act in
// between.
int owner_fn(void *arg)
{
    auto *c = static_cast<pi_case *>(arg);
    as_user_thread(c->page_dir);
    c->locked = pi(c->word, FUTEX_LOCK_PI);
    ktest::mark_done(c->done);
    sleep_until(&c->go);
    c->unlocked = pi(c->word, FUTEX_UNLOCK_PI);
    // Read straight after the unlock, when any boost must already be gone, and stored because the
    // thread is about to exit.
    c->prio_after_unlock = get_current()->prio;
    get_current()->flags |= PF_KTHREAD;
    ktest::mark_done(c->done);
    do_exit(0);
}

int waiter_fn(void *arg)
{
    auto *c = static_cast<pi_case *>(arg);
    as_user_thread(c->page_dir);
    c->waited = pi(c->word, FUTEX_LOCK_PI);
    // Read before the waiter's own unlock, which would overwrite what the hand-over left in the
    // word.
    c->seen_by_waiter = READ_ONCE(*c->word);
    if (!c->waited)
        (void)pi(c->word, FUTEX_UNLOCK_PI);
    get_current()->flags |= PF_KTHREAD;
    ktest::mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(futex_pi, word_rules_without_contention)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x300));
    const u32 me = static_cast<u32>(task_pid_vnr(get_current()));
    const u32 kthreadd_tid = 2;
    // Each row gives the word before and after the call. A lock that finds another owner's tid
    // sets FUTEX_WAITERS before that owner is looked up, so the bit remains even when the lookup
    // fails: 2 becomes 0x80000002.
    struct {
        const char *name;
        u32 before;
        int cmd;
        long want;
        u32 after;
    } cases[] = {
        {"lock on 0 stores the tid", 0, FUTEX_LOCK_PI, 0, me},
        {"lock on one's own tid", me, FUTEX_LOCK_PI, -EDEADLK, me},
        {"lock naming a missing tid", 0x3ffffff0, FUTEX_LOCK_PI, -ESRCH, 0x3ffffff0 | FUTEX_WAITERS},
        {"lock naming a kernel thread", kthreadd_tid, FUTEX_LOCK_PI, -EPERM, kthreadd_tid | FUTEX_WAITERS},
        {"unlock of a word someone else owns", 5, FUTEX_UNLOCK_PI, -EPERM, 5},
        {"unlock without waiters writes 0 over owner-died", me | FUTEX_OWNER_DIED, FUTEX_UNLOCK_PI, 0, 0},
        {"trylock on 0", 0, FUTEX_TRYLOCK_PI, 0, me},
    };
    for (const auto &c : cases) {
        *w = c.before;
        // The call runs inside the loop because each row first stores its own starting word.
        const long got = pi(w, c.cmd);
        if (got != c.want || *w != c.after)
            printk("ktest: futex_pi: %s: %ld, word %#x\n", c.name, got, *w);
        KT_EXPECT_EQ(got, c.want);
        KT_EXPECT_EQ(*w, c.after);
    }
    auto *w2 = reinterpret_cast<u32 *>(page.user(0x304));
    // The expected value is the word itself, so a mismatch cannot be the reason for the refusals.
    // The first call asks to wake 2 where only 1 is allowed, the second names the same word as
    // source and target.
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_CMP_REQUEUE_PI | PRIV, 2, nullptr, w2, 1, *w), -EINVAL);
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_CMP_REQUEUE_PI | PRIV, 1, nullptr, w, 1, *w), -EINVAL);
    // The length must be that of the robust head, three 32-bit words or 12 bytes. A null head of
    // the right length is accepted.
    KT_EXPECT_EQ(robust_list_set_syscall(nullptr, 16), -EINVAL);
    KT_EXPECT_EQ(robust_list_set_syscall(nullptr, 12), 0);
}

KTEST(futex_pi, a_waiter_boosts_the_owner_until_the_unlock_hands_the_word_over)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x340));
    *w = 0;
    int done = 0;
    pi_case c = {};
    c.word = w;
    c.page_dir = get_current()->thread.page_dir;
    c.done = &done;
    task_struct *owner = ktest::thread_start(owner_fn, &c, "pi-owner");
    KT_EXPECT(owner);
    if (!owner)
        return;
    ktest::idle_until(&done, 1);
    KT_EXPECT_EQ(c.locked, 0);
    const u32 owner_tid = static_cast<u32>(task_pid_vnr(owner));
    KT_EXPECT_EQ(*w, owner_tid);
    // Taken before a waiter exists, as the value to which the priority must return.
    const int owner_prio = owner->prio;

    // A contended trylock fails without blocking.
    KT_EXPECT_EQ(pi(w, FUTEX_TRYLOCK_PI), -EAGAIN);
    // Even the failed trylock leaves FUTEX_WAITERS set, which sends the owner's unlock through the
    // kernel.
    KT_EXPECT_EQ(*w, owner_tid | FUTEX_WAITERS);

    task_struct *waiter = ktest::thread_start(waiter_fn, &c, "pi-waiter");
    KT_EXPECT(waiter);
    if (!waiter)
        return;
    // Gives the waiter a more urgent priority than the owner, a lower number; otherwise there
    // would be nothing to inherit.
    sched_set_fifo(waiter);
    const u32 waiter_tid = static_cast<u32>(task_pid_vnr(waiter));
    ktest::idle_until_asleep(waiter);
    KT_EXPECT_EQ(owner->prio, waiter->prio);
    KT_EXPECT(owner->prio < owner_prio);
    KT_EXPECT_EQ(*w, owner_tid | FUTEX_WAITERS);

    // The flag is written before the wake, since sleep_until goes back to sleep if it still reads
    // 0.
    WRITE_ONCE(c.go, 1);
    wake_up_process(owner);
    // Three marks: the owner's lock, the owner's unlock and the waiter's end.
    ktest::idle_until(&done, 3);
    const int owner_prio_after = c.prio_after_unlock;
    KT_EXPECT_EQ(c.unlocked, 0);
    KT_EXPECT_EQ(c.waited, 0);
    // The unlock stores the new owner's tid itself, so the waiter returns already holding the
    // lock.
    KT_EXPECT_EQ(c.seen_by_waiter, waiter_tid | FUTEX_WAITERS);
    KT_EXPECT_EQ(owner_prio_after, owner_prio);
    // The waiter's own unlock, with nobody left, frees the word.
    KT_EXPECT_EQ(*w, 0u);
}

namespace {

// Locks the word, registers a robust list naming it and exits without unlocking, which leaves the
// release to the exit path.
int dying_owner_fn(void *arg)
{
    auto *c = static_cast<pi_case *>(arg);
    as_user_thread(c->page_dir);
    c->locked = pi(c->word, FUTEX_LOCK_PI);
    // The robust head sits on the page just before the word's entry.
    auto *head = reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(c->word) - 16);
    // With the word at offset 0x400 the head fills 0x3f0 to 0x3fb and the entry sits at 0x3fc.
    auto *entry = reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(c->word) - 4);
    head[0] = reinterpret_cast<unsigned long>(entry) | 1; // a PI futex
    // Added to an entry's address to find its futex word: 0x3fc + 4 is 0x400.
    head[1] = 4;                                          // the word follows its entry
    // No lock operation is pending.
    head[2] = 0;
    // The list is circular, so its single entry points back to the head and ends the walk.
    entry[0] = reinterpret_cast<unsigned long>(head);
    (void)robust_list_set_syscall(head, 12);
    // Marked only after the list is registered, so the test cannot let the thread exit too early.
    ktest::mark_done(c->done);
    sleep_until(&c->go);
    // Exit with the lock held; the clean-up needs no PF_KTHREAD any more.
    get_current()->flags |= PF_KTHREAD;
    do_exit(0);
}

} // namespace

KTEST(futex_pi, an_owner_that_dies_marks_the_word_and_hands_it_to_the_waiter)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x400));
    *w = 0;
    int done = 0;
    pi_case c = {};
    c.word = w;
    c.page_dir = get_current()->thread.page_dir;
    c.done = &done;
    task_struct *owner = ktest::thread_start(dying_owner_fn, &c, "pi-dying");
    KT_EXPECT(owner);
    if (!owner)
        return;
    ktest::idle_until(&done, 1);
    KT_EXPECT_EQ(c.locked, 0);
    task_struct *waiter = ktest::thread_start(waiter_fn, &c, "pi-heir");
    KT_EXPECT(waiter);
    if (!waiter)
        return;
    const u32 heir = static_cast<u32>(task_pid_vnr(waiter));
    ktest::idle_until_asleep(waiter);
    KT_EXPECT_EQ(*w, static_cast<u32>(task_pid_vnr(owner)) | FUTEX_WAITERS);
    WRITE_ONCE(c.go, 1);
    wake_up_process(owner);
    // The dying owner marks done once, before it exits, and the waiter once.
    ktest::idle_until(&done, 2);
    KT_EXPECT_EQ(c.waited, 0);
    // The lock still succeeds; FUTEX_OWNER_DIED in the word is what tells the new owner how it got
    // it.
    KT_EXPECT_EQ(c.seen_by_waiter, heir | FUTEX_WAITERS | FUTEX_OWNER_DIED);
    // Its unlock found nobody waiting.
    KT_EXPECT_EQ(*w, 0u);
}
