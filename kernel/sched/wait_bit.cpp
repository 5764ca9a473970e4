// Bit and variable waits: any bit of any word, or any variable, can be
// waited on without a queue of its own. 256 hashed queues serve them all;
// a waiter's callback skips wake-ups for other keys on the same queue.
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/bitops.h>
#include <morvu/jiffies.h>
#include <morvu/errno.h>
#include <morvu/init.h>

namespace {

// Hashes the address of a word, with a bit number or alone, to a shared queue, and sleeps there
// until the bit clears. Each bit waiter's key sits in its bit_wait_entry; a waker passes a key of
// the same form, and the callback compares the two. The out_of_line functions build the entry and
// pick the queue, then the loops repeat three steps: queue, test the bit, run the action that
// sleeps. A waker has to clear the bit before it calls wake_up_bit, because wake_bit_function
// refuses while the bit is set.
constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;
constexpr unsigned int BIT_WAIT_TABLE_BITS = 8;
constinit wait_queue bit_wait_table[1u << BIT_WAIT_TABLE_BITS] = {};

// The product wraps at 32 bits and its top 8 bits remain, so the index is 0 to 255. A val of 1
// gives 0x61C88647 >> 24 = 0x61, queue 97.
u32 hash_32(u32 val) { return (val * GOLDEN_RATIO_32) >> (32 - BIT_WAIT_TABLE_BITS); }

bool key_bit_set(const bit_wait_key *key)
{
    return test_bit((unsigned long)key->bit_nr, static_cast<const unsigned long *>(key->word));
}

bool same_key(const bit_wait_key *a, const bit_wait_key *b) { return a->word == b->word && a->bit_nr == b->bit_nr; }

// Sleeping on a bit ends with -EINTR when a signal breaks this state.
int bit_wait_result(int state) { return signal_pending_state((unsigned int)state, get_current()) ? -EINTR : 0; }

void bit_wait_entry_init(bit_wait_entry *be, void *word, int bit, unsigned long timeout)
{
    be->key = {word, bit, timeout};
    be->wq_entry.flags = 0;
    be->wq_entry.task = get_current();
    be->wq_entry.callback = wake_bit_function;
    INIT_LIST_HEAD(&be->wq_entry.link);
}

} // namespace

void __init bit_wait_table_init()
{
    for (wait_queue &q : bit_wait_table)
        init_waitqueue_head(&q);
}

wait_queue *bit_waitqueue(void *word, int bit)
{
    // The shift frees five low bits for bit numbers 0 to 31: address 0x1000 with bit 3 hashes
    // 0x20003.
    u32 w = (u32)reinterpret_cast<uintptr_t>(word);
    return &bit_wait_table[hash_32((w << 5) | (u32)bit)];
}

wait_queue *__var_waitqueue(void *var) { return &bit_wait_table[hash_32((u32)reinterpret_cast<uintptr_t>(var))]; }

void init_wait_var_entry(bit_wait_entry *wbq_entry, void *var, int flags)
{
    // The bit number -1 keeps variable waiters apart from bit waiters on the same address.
    wbq_entry->key = {var, -1, 0};
    wbq_entry->wq_entry.flags = (unsigned int)flags;
    wbq_entry->wq_entry.task = get_current();
    wbq_entry->wq_entry.callback = wait_var_wake_callback;
    INIT_LIST_HEAD(&wbq_entry->wq_entry.link);
}

int wake_bit_function(wait_entry *wq_entry, unsigned int mode, int flags, void *arg)
{
    auto *key = static_cast<bit_wait_key *>(arg);
    bit_wait_entry *be = container_of(wq_entry, bit_wait_entry, wq_entry);
    // Returning 0 leaves the entry queued and does not use up the waker's count of one exclusive
    // waiter. If the bit was taken again before the wake-up ran, the waiter sleeps on.
    if (!same_key(&be->key, key) || key_bit_set(key))
        return 0;
    return autoremove_wake_function(wq_entry, mode, flags, key);
}

int wait_var_wake_callback(wait_entry *wq_entry, unsigned int mode, int flags, void *arg)
{
    auto *key = static_cast<bit_wait_key *>(arg);
    bit_wait_entry *be = container_of(wq_entry, bit_wait_entry, wq_entry);
    if (!same_key(&be->key, key))
        return 0;
    return autoremove_wake_function(wq_entry, mode, flags, key);
}

void __wake_up_bit(wait_queue *wq_head, void *word, int bit)
{
    bit_wait_key key = {word, bit, 0};
    // The cleared bit must be visible to other CPUs before this look at the queue, or a waiter
    // that still saw it set could be missed.
    if (waitqueue_active(wq_head))
        __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void *var)
{
    wait_queue *q = __var_waitqueue(var);
    bit_wait_key key = {var, -1, 0};
    if (waitqueue_active(q))
        __wake_up(q, TASK_NORMAL, 1, &key);
}

int __wait_on_bit(wait_queue *wq_head, bit_wait_entry *wbq_entry, wait_bit_action_t action, unsigned int state)
{
    int ret = 0;
    do {
        // Queueing comes before the test, so a wake-up between the test and the sleep still finds
        // the entry. It is repeated on each pass because a wake-up takes the entry off the queue.
        prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)state);
        if (key_bit_set(&wbq_entry->key))
            ret = action(&wbq_entry->key, (int)state);
    } while (key_bit_set(&wbq_entry->key) && !ret);
    finish_wait(wq_head, &wbq_entry->wq_entry);
    return ret;
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_t action, unsigned int state)
{
    bit_wait_entry be;
    bit_wait_entry_init(&be, word, bit, 0);
    return __wait_on_bit(bit_waitqueue(word, bit), &be, action, state);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_t action, unsigned int state,
                                    unsigned long timeout)
{
    bit_wait_entry be;
    // The deadline is fixed once, so early wake-ups do not extend it.
    bit_wait_entry_init(&be, word, bit, jiffies + timeout);
    return __wait_on_bit(bit_waitqueue(word, bit), &be, action, state);
}

int __wait_on_bit_lock(wait_queue *wq_head, bit_wait_entry *wbq_entry, wait_bit_action_t action, unsigned int state)
{
    auto *word = static_cast<unsigned long *>(wbq_entry->key.word);
    auto nr = (unsigned long)wbq_entry->key.bit_nr;
    for (;;) {
        // Each pass judges only its own action's result.
        int ret = 0;
        // Exclusive, so that one cleared bit wakes one contender instead of the whole crowd.
        prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)state);
        if (test_bit(nr, word)) {
            ret = action(&wbq_entry->key, (int)state);
            // A waiter whose action failed leaves the queue, yet still tries the bit below. It may
            // have used up the exclusive wake-up, which would otherwise be lost with the bit free
            // and others asleep.
            if (ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
        }
        if (!test_and_set_bit(nr, word)) {
            // Taken, even when the action failed meanwhile.
            if (!ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
            return 0;
        }
        if (ret)
            return ret;
    }
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_t action, unsigned int state)
{
    bit_wait_entry be;
    bit_wait_entry_init(&be, word, bit, 0);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &be, action, state);
}

int __sched bit_wait(bit_wait_key *, int state)
{
    schedule();
    return bit_wait_result(state);
}

int __sched bit_wait_io(bit_wait_key *, int state)
{
    io_schedule();
    return bit_wait_result(state);
}

int __sched bit_wait_timeout(bit_wait_key *key, int state)
{
    unsigned long now = jiffies;
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    // Uses the same reading of jiffies as the check, so the difference is above zero: with a
    // deadline of 250, a pass at 180 sleeps for at most 70.
    schedule_timeout((long)(key->timeout - now));
    return bit_wait_result(state);
}

int __sched bit_wait_io_timeout(bit_wait_key *key, int state)
{
    unsigned long now = jiffies;
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    io_schedule_timeout((long)(key->timeout - now));
    return bit_wait_result(state);
}
