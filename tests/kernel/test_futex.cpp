// Futex commands on the test user page, with kernel threads as sleepers.
#include <morvu/ktest.h>
#include <morvu/futex.h>
#include <morvu/sched.h>
#include <morvu/timekeeping.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

// Ored into every command in these tests, so they take the process-private path only.
constexpr int PRIV = FUTEX_PRIVATE_FLAG;

// One record per sleeping thread, on the test's stack. The starter fills it before the thread
// runs; the thread writes result and returned. The done counter is shared by a batch, and a test
// must wait for it before the records go out of scope.
struct sleeper {
    u32 *word;
    int op;
    u32 val;
    u32 bitset;
    unsigned long page_dir;
    long result;
    bool returned;
    int *done;
};

int sleeper_fn(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    task_struct *self = get_current();
    // The thread borrows the starter's page directory to reach the test user page. The translation
    // is dropped after each switch, or a stale one could still serve the page.
    const unsigned long saved = self->thread.page_dir;
    self->thread.page_dir = s->page_dir;
    ktest_tlb_drop(KTEST_USER_PAGE);
    // No timeout is passed, so a sleeper stays until a wake reaches it.
    s->result = futex_op_dispatch(s->word, s->op | PRIV, s->val, nullptr, nullptr, 0, s->bitset);
    // Set after result, so a test that sees the flag may take the result as written.
    WRITE_ONCE(s->returned, true);
    // The borrowed directory goes back before mark_done, because the test may finish and give up
    // its page once the count is complete.
    self->thread.page_dir = saved;
    ktest_tlb_drop(KTEST_USER_PAGE);
    ktest::mark_done(s->done);
    do_exit(0);
}

// Starts n sleepers on word, one after the other, each asleep before the next.
bool start_sleepers(sleeper *s, int n, u32 *word, int *done, u32 bitset = FUTEX_BITSET_MATCH_ANY)
{
    // Starting them one by one fixes the queue order: s[0] is the longest waiter, and the tests
    // rely on it being woken first.
    for (int i = 0; i < n; i++) {
        // The expected value is 0, so the word must hold 0 or the wait is refused. A match-any
        // bitset uses plain FUTEX_WAIT, any other FUTEX_WAIT_BITSET.
        s[i] = {word, bitset == FUTEX_BITSET_MATCH_ANY ? FUTEX_WAIT : FUTEX_WAIT_BITSET, 0, bitset,
                get_current()->thread.page_dir, 0, false, done};
        task_struct *t = ktest::thread_start(sleeper_fn, &s[i], "futex-sleeper");
        if (!t)
            return false;
        // Without this a wake could run before the thread is queued, and its count would fall
        // short.
        ktest::idle_until_asleep(t);
    }
    return true;
}

int returned(const sleeper *s, int n)
{
    int r = 0;
    for (int i = 0; i < n; i++)
        r += READ_ONCE(s[i].returned);
    return r;
}

// Lets woken sleepers run.
void settle()
{
    // A fixed number of steps rather than a wait on done, since the callers also check that some
    // sleepers have not returned.
    for (int i = 0; i < 5; i++)
        ktest::wait_step();
}

} // namespace

KTEST(futex, refused_commands_and_addresses_change_nothing)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x40));
    *w = 7;
    // The calls run while the table is being initialised, in row order, so the loop below only
    // compares stored answers.
    struct {
        const char *name;
        long got, want;
    } cases[] = {
        {"wait on a changed value", futex_op_dispatch(w, FUTEX_WAIT | PRIV, 6, nullptr, nullptr, 0, 0), -EAGAIN},
        {"misaligned", futex_op_dispatch(reinterpret_cast<u32 *>(page.user(0x41)), FUTEX_WAKE | PRIV, 1, nullptr,
                                         nullptr, 0, 0), -EINVAL},
        {"kernel address", futex_op_dispatch(reinterpret_cast<u32 *>(0xc0000000), FUTEX_WAKE | PRIV, 1, nullptr,
                                             nullptr, 0, 0), -EFAULT},
        {"word across the top of user space", futex_op_dispatch(reinterpret_cast<u32 *>(0xbffffffc), FUTEX_WAKE | PRIV,
                                             1, nullptr, nullptr, 0, 0), 0},
        {"unreadable word", futex_op_dispatch(reinterpret_cast<u32 *>(page.user(4096)), FUTEX_WAIT | PRIV, 0,
                                              nullptr, nullptr, 0, 0), -EFAULT},
        {"command 2", futex_op_dispatch(w, 2 | PRIV, 0, nullptr, nullptr, 0, 0), -ENOSYS},
        {"command 13", futex_op_dispatch(w, 13 | PRIV, 0, nullptr, nullptr, 0, 0), -ENOSYS},
        {"wait with clock-realtime", futex_op_dispatch(w, FUTEX_WAIT | PRIV | FUTEX_CLOCK_REALTIME, 7, nullptr,
                                                      nullptr, 0, 0), -ENOSYS},
        {"zero bitset wait", futex_op_dispatch(w, FUTEX_WAIT_BITSET | PRIV, 7, nullptr, nullptr, 0, 0), -EINVAL},
        {"zero bitset wake", futex_op_dispatch(w, FUTEX_WAKE_BITSET | PRIV, 1, nullptr, nullptr, 0, 0), -EINVAL},
        {"negative requeue count", futex_op_dispatch(w, FUTEX_REQUEUE | PRIV, 1, nullptr, w, (u32)-1, 0), -EINVAL},
        {"compare-requeue mismatch", futex_op_dispatch(w, FUTEX_CMP_REQUEUE | PRIV, 1, nullptr, w, 1, 8), -EAGAIN},
        {"wake with nobody", futex_op_dispatch(w, FUTEX_WAKE | PRIV, 1, nullptr, nullptr, 0, 0), 0},
    };
    for (const auto &c : cases) {
        if (c.got != c.want)
            printk("ktest: futex: %s: %ld\n", c.name, c.got);
        KT_EXPECT_EQ(c.got, c.want);
    }
    // One check after all rows is enough, as none of them may write the word. The compare-requeue
    // row, for instance, expects 8, finds 7 and stops there.
    KT_EXPECT_EQ(*w, 7u);
    KT_EXPECT(futex_atomic_ok);
}

KTEST(futex, wake_op_changes_the_word_even_when_the_comparison_is_unknown)
{
    ktest_user_page page;
    auto *w1 = reinterpret_cast<u32 *>(page.user(0x100));
    // The operation applies to w2, while w1 is only woken. The code packs operation, comparison,
    // operand and comparison value into 4, 4, 12 and 12 bits: 0x10001000 is add, equal, 1, 0.
    auto *w2 = reinterpret_cast<u32 *>(page.user(0x104));
    // Add 1, compare equal 0: the word held 0.
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_WAKE_OP | PRIV, 1, nullptr, w2, 1, 0x10001000), 0);
    KT_EXPECT_EQ(*w2, 1u);
    // Or 4, cmp 6: stored, then refused.
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_WAKE_OP | PRIV, 1, nullptr, w2, 1, 0x26004000), -ENOSYS);
    // 1 | 4 is 5: the store happens before the comparison is looked at, so the error does not undo
    // it.
    KT_EXPECT_EQ(*w2, 5u);
    // Op 5 leaves the word alone.
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_WAKE_OP | PRIV, 1, nullptr, w2, 1, 0x50001000), -ENOSYS);
    KT_EXPECT_EQ(*w2, 5u);
    // Shift by 40 is taken as 8 (set 0x100), with a note in the log.
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_WAKE_OP | PRIV, 1, nullptr, w2, 1, 0x80028000), 0);
    // 40 & 31 is 8, and 1 << 8 is 0x100. The old value 5 fails the comparison with 0, which only
    // skips the second wake.
    KT_EXPECT_EQ(*w2, 0x100u);
    // A word on the unmapped page is faulted in and still fails.
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_WAKE_OP | PRIV, 1, nullptr,
                                   reinterpret_cast<u32 *>(page.user(4096)), 1, 0x10001000),
                 -EFAULT);
}

KTEST(futex, wake_counts_and_bitsets_reach_sleeping_threads)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x200));
    int done = 0;
    sleeper s[3];
    KT_EXPECT(start_sleepers(s, 3, w, &done));
    // nr 0 wakes one.
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_WAKE | PRIV, 0, nullptr, nullptr, 0, 0), 1);
    settle();
    KT_EXPECT_EQ(returned(s, 3), 1);
    KT_EXPECT(s[0].returned);
    // The answer counts threads woken, not threads asked for: 5 requested, 2 left.
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_WAKE | PRIV, 5, nullptr, nullptr, 0, 0), 2);
    ktest::idle_until(&done, 3);
    for (auto &x : s)
        KT_EXPECT_EQ(x.result, 0);

    // Reusing the counter is possible only because all three earlier threads have already marked
    // it.
    done = 0;
    sleeper b[2];
    KT_EXPECT(start_sleepers(b, 1, w, &done, 0x1));
    KT_EXPECT(start_sleepers(b + 1, 1, w, &done, 0x3));
    // Bitsets are matched by a bitwise and: 0x1 & 0x2 is 0, so b[0] sleeps on, while 0x3 & 0x2 is
    // 2 and wakes b[1].
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_WAKE_BITSET | PRIV, 5, nullptr, nullptr, 0, 0x2), 1);
    settle();
    KT_EXPECT(!b[0].returned);
    KT_EXPECT(b[1].returned);
    // A plain wake matches any bitset, so it reaches b[0].
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_WAKE | PRIV, 5, nullptr, nullptr, 0, 0), 1);
    ktest::idle_until(&done, 2);
}

KTEST(futex, compare_requeue_wakes_one_and_moves_two)
{
    ktest_user_page page;
    auto *w1 = reinterpret_cast<u32 *>(page.user(0x300));
    auto *w2 = reinterpret_cast<u32 *>(page.user(0x304));
    int done = 0;
    sleeper s[5];
    KT_EXPECT(start_sleepers(s, 5, w1, &done));
    // Wake 1, move up to 2, provided the word still holds 0. The answer adds both: 1 woken plus 2
    // moved is 3. s[3] and s[4] stay on w1.
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_CMP_REQUEUE | PRIV, 1, nullptr, w2, 2, 0), 3);
    settle();
    KT_EXPECT_EQ(returned(s, 5), 1);
    KT_EXPECT(s[0].returned);
    // The moved two now answer on the second word, in their order.
    KT_EXPECT_EQ(futex_op_dispatch(w2, FUTEX_WAKE | PRIV, 1, nullptr, nullptr, 0, 0), 1);
    settle();
    KT_EXPECT(s[1].returned);
    // Only s[2] is left on w2, so 5 requested gives 1.
    KT_EXPECT_EQ(futex_op_dispatch(w2, FUTEX_WAKE | PRIV, 5, nullptr, nullptr, 0, 0), 1);
    KT_EXPECT_EQ(futex_op_dispatch(w1, FUTEX_WAKE | PRIV, 5, nullptr, nullptr, 0, 0), 2);
    ktest::idle_until(&done, 5);
}

KTEST(futex, a_wait_past_its_absolute_limit_times_out)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x400));
    ktime_t limit = ktime_get() + 2 * NSEC_PER_MSEC;
    // The word holds the expected 0 and nobody wakes it, so only the limit can end this wait.
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_WAIT_BITSET | PRIV, 0, &limit, nullptr, 0, ~0u), -ETIMEDOUT);
    KT_EXPECT(ktime_get() >= limit);
    // A limit already past.
    limit = ktime_get() - 1;
    // Plain FUTEX_WAIT takes an absolute time at this level too.
    KT_EXPECT_EQ(futex_op_dispatch(w, FUTEX_WAIT | PRIV, 0, &limit, nullptr, 0, 0), -ETIMEDOUT);
}

// Cost of a private wake that finds no waiter.
KTEST(futex, bench_private_wake_without_waiters)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x500));
    constexpr int N = 64;
    const unsigned long t0 = ktest::tb();
    // The answers are summed and checked after the second clock reading, which keeps the check out
    // of the measured time.
    long sum = 0;
    for (int i = 0; i < N; i++)
        sum += futex_op_dispatch(w, FUTEX_WAKE | PRIV, 1, nullptr, nullptr, 0, 0);
    const unsigned long t1 = ktest::tb();
    printk("bench: futex: private FUTEX_WAKE without waiters %lu instructions\n", ktest::per_op(t1 - t0, N));
    KT_EXPECT_EQ(sum, 0);
}

namespace {

// Two threads taking turns on one word: 1 is the first thread's turn, 2
// the second's; each hands over with a wake and waits with a wait.
struct ping_pong {
    u32 *word;
    unsigned long page_dir;
    int *done;
    int rounds;
    unsigned long ticks;
};

void turn_wait(u32 *w, u32 mine)
{
    // The value just read is also the expected one. If the word changes before the wait is queued,
    // the wait returns at once and the loop reads again, so no hand-over is lost. The result can
    // be ignored because the word alone decides.
    for (u32 v; (v = READ_ONCE(*w)) != mine;)
        (void)futex_op_dispatch(w, FUTEX_WAIT | PRIV, v, nullptr, nullptr, 0, 0);
}

void turn_give(u32 *w, u32 other)
{
    // The store must come before the wake, or the woken thread could see the old value and sleep
    // again with no wake to follow.
    WRITE_ONCE(*w, other);
    (void)futex_op_dispatch(w, FUTEX_WAKE | PRIV, 1, nullptr, nullptr, 0, 0);
}

int ping_fn(void *arg)
{
    auto *p = static_cast<ping_pong *>(arg);
    get_current()->thread.page_dir = p->page_dir;
    ktest_tlb_drop(KTEST_USER_PAGE);
    for (int i = 0; i < p->rounds; i++) {
        turn_wait(p->word, 1);
        turn_give(p->word, 2);
    }
    ktest::mark_done(p->done);
    do_exit(0);
}

int pong_fn(void *arg)
{
    auto *p = static_cast<ping_pong *>(arg);
    get_current()->thread.page_dir = p->page_dir;
    ktest_tlb_drop(KTEST_USER_PAGE);
    const unsigned long t0 = ktest::tb();
    // This side gives first, since the word starts at 0 and the other thread waits for 1. Each
    // round holds two hand-offs.
    for (int i = 0; i < p->rounds; i++) {
        turn_give(p->word, 1);
        turn_wait(p->word, 2);
    }
    p->ticks = ktest::tb() - t0;
    ktest::mark_done(p->done);
    do_exit(0);
}

} // namespace

// A futex hand-off between two threads: wake, wait and the switch.
KTEST(futex, bench_hand_off_between_two_threads)
{
    ktest_user_page page;
    auto *w = reinterpret_cast<u32 *>(page.user(0x600));
    *w = 0;
    int done = 0;
    ping_pong p = {w, get_current()->thread.page_dir, &done, 64, 0};
    task_struct *ping = ktest::thread_start(ping_fn, &p, "futex-ping");
    KT_EXPECT(ping);
    if (!ping)
        return;
    // The first thread must already sleep on the word, so that the first hand-over wakes a real
    // waiter.
    ktest::idle_until_asleep(ping);
    KT_EXPECT(ktest::thread_start(pong_fn, &p, "futex-pong"));
    ktest::idle_until(&done, 2);
    // The last store is the first thread's final hand-over.
    KT_EXPECT_EQ(*w, 2u);
    printk("bench: futex hand-off between two threads %lu instructions per direction\n",
           ktest::per_op(p.ticks, 2 * p.rounds));
}
