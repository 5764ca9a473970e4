// Futex buckets and the pure parts of the commands: the hash, queueing,
// the wake and requeue walks and the wake-op word. No user memory here.
#include "futex_wake.h"
#include <morvu/rhashtable.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <uapi/errno.h>
#include <morvu/compiler.h>

// Waiters sit in plists hung off buckets, and one bucket can hold entries for different futexes,
// so the queue walks compare keys before touching an entry. Woken tasks are gathered on a wakeq
// that the caller runs later, while requeued ones change bucket and key in place. The wake-op
// helpers turn an encoded word and an old value into a new value and a yes or no. The robust-list
// routines reach user words through callback tables, which the exit code fills with the real
// accessors.
futex_bucket *futex_buckets;
unsigned futex_bucket_count;
bool futex_atomic_ok;

// Priorities from 100 up collapse to 100: 49 stays 49, while 120 and 139 both queue as 100 and are
// served in arrival order.
__unguarded int futex_waiter_prio(const task_struct *t) { return t->normal_prio < 100 ? t->normal_prio : 100; }

void futex_queue_locked(futex_waiter_entry *e, futex_bucket *b, int prio)
{
    plist_node_init(&e->list, prio);
    plist_node_add(&e->list, &b->waiters);
    e->bucket = b;
}

void futex_unqueue_locked(futex_waiter_entry *e) { futex_unqueue_in_line(e); }

futex_waiter_entry *futex_first_waiter(futex_bucket *b, const futex_match_key &key)
{
    futex_waiter_entry *e;
    list_for_each_entry(e, &b->waiters.node_list, list.node_list) {
        if (futex_keys_match(e->key, key))
            return e;
    }
    return nullptr;
}

// In line in the wake walk.
static __always_inline void mark_wake(wakeq *wake, futex_waiter_entry *e)
{
    if (e->pi_state || e->pi_waiter) {
        pr_warn("refusing to wake PI futex\n");
        return;
    }
    // The reference is taken while the entry is still queued: once detached, the waiter may return
    // and its entry disappear. The wake queue consumes the reference.
    get_task_struct(e->task);
    wakeq_add_task_consuming_ref(wake, futex_detach_waiter(e));
}

void futex_mark_wake(wakeq *wake, futex_waiter_entry *e) { mark_wake(wake, e); }

// The limit is tested after a wake, so an nr of zero still takes one waiter. *count is added to,
// not reset, and entries already collected stay on wake when a negative verdict ends the walk.
int futex_wake_collect(futex_bucket *b, const futex_match_key &key, int nr, u32 bitset, wakeq *wake,
                       int *count)
{
    futex_waiter_entry *e, *n;
    int woken = 0;
    list_for_each_entry_safe(e, n, &b->waiters.node_list, list.node_list) {
        const int verdict = futex_wake_verdict(e, key, bitset);
        if (verdict <= 0) {
            if (verdict < 0)
                return verdict;
            continue;
        }
        mark_wake(wake, e);
        ++*count;
        if (++woken >= nr)
            break;
    }
    return 0;
}

int futex_wake_listed(futex_waiter_entry *e, futex_bucket *b)
{
    return wake_up_process_counted(futex_detach_listed(e, b));
}

int futex_wake_one(futex_bucket *b, const futex_match_key &key, u32 bitset) { return futex_wake_first(b, key, bitset); }

// With nr_wake 1 and nr_requeue 2, the first match is woken and the next two are moved; then 3 - 1
// >= 2 stops the walk and 3 is returned. An -EINVAL does not undo earlier wakes or moves.
int futex_requeue_walk(futex_bucket *b1, const futex_match_key &key1, futex_bucket *b2,
                       const futex_match_key &key2, int nr_wake, int nr_requeue, wakeq *wake)
{
    futex_waiter_entry *e, *n;
    int count = 0;
    list_for_each_entry_safe(e, n, &b1->waiters.node_list, list.node_list) {
        if (count - nr_wake >= nr_requeue)
            break;
        if (!futex_keys_match(e->key, key1))
            continue;
        if (e->pi_state || e->pi_waiter)
            return -EINVAL;
        ++count;
        if (count <= nr_wake) {
            futex_mark_wake(wake, e);
            continue;
        }
        futex_requeue_entry(e, b1, b2, key2);
    }
    return count;
}

void futex_requeue_entry(futex_waiter_entry *e, futex_bucket *b1, futex_bucket *b2, const futex_match_key &key2)
{
    // Within one bucket the entry keeps its place and only the key changes. Across buckets the
    // node is set up again with its old priority.
    if (b1 != b2) {
        plist_node_del(&e->list, &b1->waiters);
        plist_node_init(&e->list, e->list.prio);
        plist_node_add(&e->list, &b2->waiters);
        e->bucket = b2;
    }
    e->key = key2;
}

futex_wake_op_fields futex_wake_op_decode(u32 encoded)
{
    futex_wake_op_fields f;
    f.shift = encoded >> 31;
    f.op = (encoded >> 28) & 7;
    f.cmp = (encoded >> 24) & 15;
    // Shifting left and then arithmetically right sign-extends the 12-bit fields: low bits 0xfff
    // give cmparg -1. The word 0x14001000 decodes to op 1, cmp 4, oparg 1, cmparg 0.
    f.oparg = static_cast<s32>(encoded << 8) >> 20;
    f.cmparg = static_cast<s32>(encoded << 20) >> 20;
    return f;
}

u32 futex_wake_op_arg(const futex_wake_op_fields &f, bool *warn)
{
    *warn = false;
    if (!f.shift)
        return static_cast<u32>(f.oparg);
    s32 arg = f.oparg;
    // A shift count outside 0..31 is masked and reported: 33 becomes 1 and yields 2.
    if (arg < 0 || arg > 31) {
        *warn = true;
        arg &= 31;
    }
    return 1u << arg;
}

int futex_wake_op_apply(u32 op, u32 old, u32 oparg, u32 *result)
{
    switch (op) {
    case 0: *result = oparg; return 0;
    case 1: *result = old + oparg; return 0;
    case 2: *result = old | oparg; return 0;
    case 3: *result = old & ~oparg; return 0;
    case 4: *result = old ^ oparg; return 0;
    default: return -ENOSYS;
    }
}

int futex_wake_op_compare(u32 cmp, u32 old, s32 cmparg)
{
    const s32 v = static_cast<s32>(old);
    switch (cmp) {
    case 0: return v == cmparg;
    case 1: return v != cmparg;
    case 2: return v < cmparg;
    case 3: return v <= cmparg;
    case 4: return v > cmparg;
    case 5: return v >= cmparg;
    default: return -ENOSYS;
    }
}

int futex_wake_op_compute(u32 encoded, u32 old, u32 *newval, bool *warn)
{
    const futex_wake_op_fields f = futex_wake_op_decode(encoded);
    const u32 oparg = futex_wake_op_arg(f, warn);
    *newval = old;
    if (futex_wake_op_apply(f.op, old, oparg, newval))
        return -ENOSYS;
    // The test uses the old value, not the new one: 0x14001000 on old 0 gives *newval 1 and
    // returns 0, on old 1 it gives 2 and returns 1.
    return futex_wake_op_compare(f.cmp, old, f.cmparg);
}

int futex_op_decode(int op, int *cmd, unsigned *flags, bool atomic_ok)
{
    *cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    *flags = (op & FUTEX_PRIVATE_FLAG) ? 0 : FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        *flags |= FLAGS_CLOCKRT;
        if (*cmd != FUTEX_WAIT_BITSET && *cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }
    switch (*cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        return atomic_ok ? 0 : -ENOSYS;
    case FUTEX_WAIT:
    case FUTEX_WAKE:
    case FUTEX_REQUEUE:
    case FUTEX_CMP_REQUEUE:
    case FUTEX_WAKE_OP:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAKE_BITSET:
        return 0;
    default:
        return -ENOSYS;
    }
}

// Robust lists.

unsigned robust_list_walk(u32 head, const robust_walk_ops &ops)
{
    u32 next, pending;
    u32 offset_word;
    if (ops.read(ops.ctx, head, &next) || ops.read(ops.ctx, head + 4, &offset_word) ||
        ops.read(ops.ctx, head + 8, &pending))
        return 0;
    const s32 offset = static_cast<s32>(offset_word);
    const u32 pend = pending & ~1u;
    const bool pend_pi = pending & 1;
    unsigned calls = 0;
    u32 entry = next & ~1u;
    bool pi = next & 1;
    unsigned limit = ROBUST_LIST_LIMIT;
    while (entry != head) {
        u32 following;
        // The link is read before owner_died runs, because once the lock is marked another thread
        // may take it and reuse the entry.
        const bool read_failed = ops.read(ops.ctx, entry, &following) != 0;
        // The pending entry is left for the end, where it is handled once with pending set.
        if (entry != pend) {
            ++calls;
            if (ops.owner_died(ops.ctx, entry + static_cast<u32>(offset), pi, false))
                return calls;
        }
        if (read_failed)
            return calls;
        entry = following & ~1u;
        pi = following & 1;
        // Bounds the walk on a list that loops without coming back to head.
        if (!--limit)
            break;
        ops.resched(ops.ctx);
    }
    if (pend) {
        ++calls;
        (void)ops.owner_died(ops.ctx, pend + static_cast<u32>(offset), pend_pi, true);
    }
    return calls;
}

int futex_owner_died_word(u32 uaddr, u32 tid, bool pi, bool pending, const futex_word_ops &ops)
{
    if (uaddr % 4)
        return -1;
    for (;;) {
        u32 uval;
        if (ops.read(ops.ctx, uaddr, &uval))
            return -1;
        const u32 owner = uval & FUTEX_TID_MASK;
        // The task may have died after clearing the word but before waking anyone, so one waiter
        // is woken to keep that wake from being lost.
        if (pending && !pi && !owner) {
            ops.wake_one(ops.ctx, uaddr);
            return 0;
        }
        if (owner != tid)
            return 0;
        // The thread id is dropped and the waiters bit kept: 0x800004d2, held by thread 1234,
        // becomes 0xc0000000.
        const u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        u32 seen;
        const int err = ops.compare_swap(ops.ctx, uaddr, uval, mval, &seen);
        if (err == -EFAULT) {
            if (ops.fault_in(ops.ctx, uaddr))
                return -1;
            continue;
        }
        if (err == -EAGAIN) {
            ops.resched(ops.ctx);
            continue;
        }
        if (err) {
            WARN_ON_ONCE(1);
            return err;
        }
        if (seen != uval)
            continue;
        if (!pi && (uval & FUTEX_WAITERS))
            ops.wake_one(ops.ctx, uaddr);
        return 0;
    }
}
