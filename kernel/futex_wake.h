// The waiter's removal and the one-waiter wake, in line in the wake
// command and in the bucket code alike.
#pragma once
#include <morvu/futex.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>
#include <uapi/errno.h>

// The delete leaves both of the node's lists empty and its priority as it
// was: the state a fresh node of that priority has. A node on no priority
// list (one after the first of its priority, or of a list of one priority)
// has only its node list to leave: that unlink in line.
__always_inline void futex_list_del(futex_waiter_entry *e, futex_bucket *b)
{
    if (likely(list_empty(&e->list.prio_list)))
        list_del_init(&e->list.node_list);
    else
        plist_node_del(&e->list, &b->waiters);
}

__always_inline void futex_unqueue_in_line(futex_waiter_entry *e)
{
    if (WARN_ON_ONCE(!e->bucket || plist_node_empty(&e->list)))
        return;
    futex_list_del(e, e->bucket);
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
    futex_list_del(e, b);
    WRITE_ONCE(e->bucket, nullptr);
    return t;
}

// The wake of an entry on a priority list, whose delete takes the general
// path: out of line, so that the in-line wake keeps no frame for the call.
int futex_wake_listed(futex_waiter_entry *e, futex_bucket *b);

// A wake walk's verdict on one entry: 1 to wake it, 0 to pass it by,
// -EINVAL for a PI waiter of the key (a plain wake may not take it).
__always_inline int futex_wake_verdict(const futex_waiter_entry *e, const futex_match_key &key, u32 bitset)
{
    if (!futex_keys_match(e->key, key))
        return 0;
    if (reinterpret_cast<uintptr_t>(e->pi_state) | reinterpret_cast<uintptr_t>(e->pi_waiter))
        return -EINVAL;
    // A queued entry's bitset is never zero (a wait without one is
    // refused), so a wake of every bit meets it without a load.
    if (__builtin_constant_p(bitset) && bitset == FUTEX_BITSET_MATCH_ANY)
        return 1;
    return (e->bitset & bitset) != 0;
}

// The wake of one waiter, without a wake list, from first, the first node
// of b's list (not the head: the list is not empty). One processor and no
// kernel preemption, so nothing runs between the unqueue and the wake-up
// that could free the sleeper, and no reference is taken for it. In line,
// so that a caller's key stays in registers.
__always_inline int futex_wake_first_of(futex_bucket *b, list_head *first, const futex_match_key &key, u32 bitset)
{
    list_head *l = first;
    do {
        futex_waiter_entry *e = list_entry(l, futex_waiter_entry, list.node_list);
        const int verdict = futex_wake_verdict(e, key, bitset);
        if (verdict < 0)
            return verdict;
        if (verdict) {
            if (unlikely(!list_empty(&e->list.prio_list)))
                return futex_wake_listed(e, b);
            // futex_detach_listed for a node on no priority list, then a
            // wake of a sleeper in either state, with no flags, counted
            // whatever the sleeper's state: the last step, a tail call.
            task_struct *t = e->task;
            list_del_init(&e->list.node_list);
            WRITE_ONCE(e->bucket, nullptr);
            return wake_up_process_counted(t);
        }
        l = l->next;
    } while (l != &b->waiters.node_list);
    return 0;
}

__always_inline int futex_wake_first(futex_bucket *b, const futex_match_key &key, u32 bitset)
{
    list_head *first = READ_ONCE(b->waiters.node_list.next);
    if (first == &b->waiters.node_list)
        return 0;
    return futex_wake_first_of(b, first, key, bitset);
}
