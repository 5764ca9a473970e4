// The waiter's removal and the one-waiter wake, in line in the wake
// command and in the bucket code alike.
#pragma once
#include <morvu/futex.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>
#include <uapi/errno.h>

__always_inline void futex_unqueue_in_line(futex_waiter_entry *e)
{
    if (WARN_ON_ONCE(!e->bucket || plist_node_empty(&e->list)))
        return;
    // The delete leaves both of the node's lists empty and its priority
    // as it was: the state a fresh node of that priority has.
    plist_node_del(&e->list, &e->bucket->waiters);
}

// Takes the waiter off its bucket and gives its task. The sleeper may
// return as soon as it sees the null bucket: touch e no more after this.
__always_inline task_struct *futex_detach_waiter(futex_waiter_entry *e)
{
    task_struct *t = e->task;
    futex_unqueue_in_line(e);
    WRITE_ONCE(e->bucket, nullptr);
    return t;
}

// futex_detach_waiter for an entry a walk found on b's list: queued there,
// which is all the unqueue's check tests, so the delete needs no check.
__always_inline task_struct *futex_detach_listed(futex_waiter_entry *e, futex_bucket *b)
{
    task_struct *t = e->task;
    plist_node_del(&e->list, &b->waiters);
    WRITE_ONCE(e->bucket, nullptr);
    return t;
}

// A wake walk's verdict on one entry: 1 to wake it, 0 to pass it by,
// -EINVAL for a PI waiter of the key (a plain wake may not take it).
__always_inline int futex_wake_verdict(const futex_waiter_entry *e, const futex_match_key &key, u32 bitset)
{
    if (!futex_keys_match(e->key, key))
        return 0;
    if (e->pi_state || e->pi_waiter)
        return -EINVAL;
    return (e->bitset & bitset) != 0;
}

// The wake of one waiter, without a wake list: one processor and no
// kernel preemption, so nothing runs between the unqueue and the wake-up
// that could free the sleeper, and no reference is taken for it. In line,
// so that a caller's key stays in registers.
__always_inline int futex_wake_first(futex_bucket *b, const futex_match_key &key, u32 bitset)
{
    futex_waiter_entry *e;
    list_for_each_entry(e, &b->waiters.node_list, list.node_list) {
        const int verdict = futex_wake_verdict(e, key, bitset);
        if (verdict <= 0) {
            if (verdict < 0)
                return verdict;
            continue;
        }
        // A wake of a sleeper in either state, with no flags, counted
        // whatever the sleeper's state: the last step, a tail call.
        return wake_up_process_counted(futex_detach_listed(e, b));
    }
    return 0;
}
