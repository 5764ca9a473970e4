// Bit and variable waits on the shared hashed queues: the hash, the key
// filter of waiters that share a queue, the bit lock and the timed action.
#include "locking/lock_fixture.h"
#include <morvu/wait.h>
#include <morvu/bitops.h>

namespace {

class WaitBitTest : public LockTest {
protected:
    void SetUp() override
    {
        LockTest::SetUp();
        bit_wait_table_init();
    }
    // The entry a sleeper on this bit leaves on the hashed queue.
    void queue_bit_waiter(bit_wait_entry *be, wait_queue *q, void *word, int bit, task_struct *t)
    {
        be->key = {word, bit, 0};
        be->wq_entry = {0, t, wake_bit_function, {}};
        INIT_LIST_HEAD(&be->wq_entry.link);
        add_wait_queue(q, &be->wq_entry);
    }
};

int actions;
unsigned long *action_word;
// Fails as a signal would, after the holder let the bit go.
int interrupted_after_release(bit_wait_key *, int)
{
    actions++;
    clear_bit(0, action_word);
    return -EINTR;
}

} // namespace

TEST_F(WaitBitTest, queues_follow_the_golden_ratio_hash)
{
    void *w = reinterpret_cast<void *>(0xc0123450ul);
    wait_queue *base = bit_waitqueue(reinterpret_cast<void *>(0ul), 0);
    // ((0xc0123450 << 5) | 3) * 0x61C88647 mod 2^32, top eight bits.
    u32 h = (((u32)0xc0123450u << 5) | 3u) * 0x61C88647u >> 24;
    EXPECT_EQ(bit_waitqueue(w, 3) - base, (long)h);
    u32 hv = (u32)0xc0123450u * 0x61C88647u >> 24;
    EXPECT_EQ(__var_waitqueue(w) - base, (long)hv);
}

TEST_F(WaitBitTest, wake_up_bit_wakes_only_waiters_of_its_own_word)
{
    // Two words whose bit 0 hashes to one queue.
    static unsigned long words[4096];
    unsigned long *a = &words[0], *b = nullptr;
    for (auto &w : words)
        if (&w != a && bit_waitqueue(&w, 0) == bit_waitqueue(a, 0)) {
            b = &w;
            break;
        }
    ASSERT_NE(b, nullptr);
    wait_queue *q = bit_waitqueue(a, 0);
    bit_wait_entry ea, eb;
    task_struct *ta = sleeper("a"), *tb = sleeper("b");
    queue_bit_waiter(&ea, q, a, 0, ta);
    queue_bit_waiter(&eb, q, b, 0, tb);
    // A bit still set wakes nobody.
    *a = 1;
    wake_up_bit(a, 0);
    EXPECT_FALSE(woken(ta));
    *a = 0;
    wake_up_bit(a, 0);
    EXPECT_TRUE(woken(ta));
    EXPECT_FALSE(woken(tb));
    EXPECT_TRUE(wait_entry_queued(&eb.wq_entry));
    EXPECT_FALSE(wait_entry_queued(&ea.wq_entry));
    list_del_init(&eb.wq_entry.link);
}

TEST_F(WaitBitTest, wake_up_var_skips_a_bit_31_waiter_on_the_same_address)
{
    static unsigned long var;
    wait_queue *q = __var_waitqueue(&var);
    task_struct *tv = sleeper("var"), *tb = sleeper("bit");
    as(tv);
    bit_wait_entry ev;
    init_wait_var_entry(&ev, &var, 0);
    add_wait_queue(q, &ev.wq_entry);
    bit_wait_entry eb;
    queue_bit_waiter(&eb, q, &var, 31, tb);
    as(&init_task);
    wake_up_var(&var);
    EXPECT_TRUE(woken(tv));
    EXPECT_FALSE(woken(tb));
    list_del_init(&eb.wq_entry.link);
    // An empty queue is not walked at all.
    seam_wake_log_clear();
    wake_up_var(&var);
    EXPECT_EQ(seam_wake_count(), 0);
}

TEST_F(WaitBitTest, bit_lock_is_taken_when_the_bit_clears_even_if_the_action_failed)
{
    static unsigned long word = 1;
    word = 1;
    action_word = &word;
    actions = 0;
    task_struct *t = make_task("locker");
    t->state = TASK_RUNNING;
    as(t);
    EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 0, interrupted_after_release, TASK_INTERRUPTIBLE), 0);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(word, 1ul);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 0)));
    EXPECT_EQ(t->state, TASK_RUNNING);
    // A clear bit is taken without any action.
    word = 0;
    EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 0, interrupted_after_release, TASK_INTERRUPTIBLE), 0);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(word, 1ul);
    // A plain wait returns at once on a clear bit.
    word = 0;
    EXPECT_EQ(out_of_line_wait_on_bit(&word, 0, bit_wait, TASK_UNINTERRUPTIBLE), 0);
}

TEST_F(WaitBitTest, timed_action_past_its_deadline_does_not_sleep)
{
    static unsigned long word = 1;
    word = 1;
    task_struct *t = make_task("timed");
    t->state = TASK_RUNNING;
    as(t);
    unsigned long switches = seam_switches;
    bit_wait_key key = {&word, 0, jiffies};
    EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
    key.timeout = jiffies - 1;
    EXPECT_EQ(bit_wait_io_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
    // The timed wait gives up with the action's answer and leaves the queue.
    EXPECT_EQ(out_of_line_wait_on_bit_timeout(&word, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 0)));
    EXPECT_EQ(seam_switches, switches);
}
