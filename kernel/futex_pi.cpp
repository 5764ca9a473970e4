// PI futexes: under contention the kernel keeps a record per futex whose
// mutex is held on behalf of the task named in the user word, so waiters
// boost that task and are served by priority; unlock hands the word to the
// top waiter.
#include "futex_internal.h"
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <morvu/irqflags.h>
#include <morvu/hrtimer.h>
#include <morvu/wait.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

task_struct *pi_mutex_owner(const pi_mutex *m)
{
    // The flag bit for waiters shares the word with the task pointer, so it is masked off; null
    // means the mutex has no owner.
    return reinterpret_cast<task_struct *>(READ_ONCE(m->owner) & ~RT_MUTEX_HAS_WAITERS);
}

u32 task_vtid(const task_struct *t) { return static_cast<u32>(task_pid_vnr(t)); }

// Runs before interrupts are masked, since a GFP_KERNEL allocation may sleep. pi_attach_owner
// later takes the record from the cache without allocating, and its BUG_ON relies on this call. A
// record left over from an earlier operation is reused.
int pi_cache_refill()
{
    task_struct *cur = get_current();
    if (cur->pi_state_cache)
        return 0;
    auto *r = static_cast<futex_pi_record *>(kzalloc(sizeof(futex_pi_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    INIT_LIST_HEAD(&r->link);
    refcount_set(&r->references, 1);
    cur->pi_state_cache = r;
    return 0;
}

void pi_get(futex_pi_record *r)
{
    if (!refcount_inc_not_zero(&r->references))
        WARN_ON_ONCE(1);
}

// Task PI lists are guarded by masking interrupts.
void pi_set_owner(futex_pi_record *r, task_struct *owner)
{
    irq_save_guard irq;
    // Unlinking first keeps the invariant that a record is on its owner's list, and on no list
    // when owner is null. futex_pi_release_all finds a dying task's records through that list.
    if (r->owner) {
        WARN_ON(list_empty(&r->link));
        list_del_init(&r->link);
        r->owner = nullptr;
    }
    if (owner) {
        WARN_ON(!list_empty(&r->link));
        list_add(&r->link, &owner->pi_state_list);
        r->owner = owner;
    }
}

// Drops one reference; null is allowed. The last put unlinks a record that still has an owner and
// releases the mutex held for it, then parks the record in the current task's cache with a count
// of 1, or frees it if the cache is occupied.
void pi_put(futex_pi_record *r)
{
    if (!r || !refcount_dec_and_test(&r->references))
        return;
    if (r->owner) {
        irq_save_guard irq;
        pi_set_owner(r, nullptr);
        rtmutex_proxy_release(&r->mutex);
    }
    task_struct *cur = get_current();
    if (cur->pi_state_cache) {
        kfree(r);
        return;
    }
    r->owner = nullptr;
    refcount_set(&r->references, 1);
    cur->pi_state_cache = r;
}

// The word of a vanished or dead owner: unchanged means it is gone for good.
int pi_owner_gone(u32 *uaddr, u32 uval)
{
    u32 cur;
    if (futex_user_read_nofault(&cur, uaddr))
        return -EFAULT;
    return cur != uval ? -EAGAIN : -ESRCH;
}

int pi_attach_existing(u32 *uaddr, u32 uval, futex_pi_record *r, futex_pi_record **out)
{
    if (!r)
        return -EINVAL;
    irq_save_guard irq;
    u32 cur;
    if (futex_user_read_nofault(&cur, uaddr))
        return -EFAULT;
    if (cur != uval)
        return -EAGAIN;
    const u32 tid = uval & FUTEX_TID_MASK;
    bool check_tid = true;
    // After an owner's death two states skip the id check: the record has lost its owner to
    // futex_pi_release_all and the word holds no id, or the record still names the owner but the
    // robust-list walk has already cleared the id. Otherwise the id must name the record's owner.
    if (uval & FUTEX_OWNER_DIED) {
        if (!r->owner) {
            if (tid)
                return -EINVAL;
            check_tid = false;
        } else if (!tid) {
            check_tid = false;
        }
    } else if (!r->owner) {
        return -EINVAL;
    }
    if (check_tid && tid != task_vtid(r->owner))
        return -EINVAL;
    pi_get(r);
    *out = r;
    return 0;
}

// Builds the record for the first waiter, on behalf of an owner that may have taken the futex
// purely in user space. The record's initial count of 1 passes to the caller through *out.
int pi_attach_owner(u32 *uaddr, u32 uval, const futex_match_key &key, futex_pi_record **out,
                    task_struct **exiting)
{
    const u32 tid = uval & FUTEX_TID_MASK;
    if (!tid)
        return -EAGAIN;
    task_struct *p = task_get_by_vnr(static_cast<int>(tid));
    if (!p)
        return pi_owner_gone(uaddr, uval);
    if (p->flags & PF_KTHREAD) {
        put_task_struct(p);
        return -EPERM;
    }
    futex_pi_record *r;
    {
        irq_save_guard irq;
        if (p->futex_state == 2) {
            const int ret = pi_owner_gone(uaddr, uval);
            put_task_struct(p);
            return ret;
        }
        // The owner is still cleaning up, and a record added now could miss its release walk. The
        // task reference is kept and passed on through exiting; futex_wait_owner_exit drops it.
        if (p->futex_state != 0) {
            *exiting = p;
            return -EBUSY;
        }
        task_struct *cur = get_current();
        r = cur->pi_state_cache;
        BUG_ON(!r);
        cur->pi_state_cache = nullptr;
        rtmutex_init_proxy_owned(&r->mutex, p);
        r->key = key;
        WARN_ON(!list_empty(&r->link));
        list_add(&r->link, &p->pi_state_list);
        r->owner = p;
    }
    put_task_struct(p);
    *out = r;
    return 0;
}

// 1 when task now owns the futex, 0 when attached to a record, or an error.
int pi_lock_atomic(u32 *uaddr, futex_bucket *hb, const futex_match_key &key, futex_pi_record **out,
                   task_struct *task, task_struct **exiting, bool set_waiters)
{
    u32 uval;
    if (futex_user_read_nofault(&uval, uaddr))
        return -EFAULT;
    const u32 vtid = task_vtid(task);
    // The task already holds the lock and would end up waiting for itself.
    if ((uval & FUTEX_TID_MASK) == vtid)
        return -EDEADLK;
    // A queued waiter already has the record for this futex, so it is joined rather than a second
    // one made. A plain waiter has a null pi_state, which pi_attach_existing turns into -EINVAL.
    if (futex_waiter_entry *top = futex_first_waiter(hb, key))
        return pi_attach_existing(uaddr, uval, top->pi_state, out);
    u32 seen;
    if (!(uval & FUTEX_TID_MASK)) {
        // A free word is taken right here: thread 1234 on 0x40000000 writes 0x400004d2, or
        // 0xc00004d2 with set_waiters. The owner-died bit survives so that user space can still
        // see it.
        const u32 nv = vtid | (uval & FUTEX_OWNER_DIED) | (set_waiters ? FUTEX_WAITERS : 0);
        const int err = futex_user_cmpxchg(&seen, uaddr, uval, nv);
        if (err)
            return err;
        return seen == uval ? 1 : -EAGAIN;
    }
    // The waiters bit goes into the word before the owner is looked up: it makes the owner's
    // unlock come into the kernel instead of just clearing the word in user space.
    const u32 nv = uval | FUTEX_WAITERS;
    const int err = futex_user_cmpxchg(&seen, uaddr, uval, nv);
    if (err)
        return err;
    if (seen != uval)
        return -EAGAIN;
    return pi_attach_owner(uaddr, nv, key, out, exiting);
}

// Interrupts masked. Makes the word and the record name the mutex's real
// owner; 1 when the current task ends up owning it.
int pi_owner_fixup_locked(u32 *uaddr, futex_waiter_entry *q, task_struct *argowner)
{
    futex_pi_record *r = q->pi_state;
    task_struct *cur = get_current();
    task_struct *old = r->owner;
    for (;;) {
        task_struct *nw;
        int err = 0;
        // Without argowner the current task did not get the mutex, yet the record may still name
        // it. It either gets the mutex after all or hands the word to whoever holds it; -EAGAIN
        // covers the moment when the mutex has no owner.
        if (!argowner) {
            if (old != cur)
                return 0;
            if (rtmutex_futex_trylock_locked(&r->mutex))
                return 1;
            nw = pi_mutex_owner(&r->mutex);
            if (!nw)
                err = -EAGAIN;
        } else {
            if (old == cur)
                return 1;
            nw = argowner;
        }
        if (!err) {
            u32 newtid = task_vtid(nw) | FUTEX_WAITERS;
            // No recorded owner means the previous one died and futex_pi_release_all cleared it,
            // so the new word carries the owner-died bit.
            if (!r->owner)
                newtid |= FUTEX_OWNER_DIED;
            u32 uval;
            err = futex_user_read_nofault(&uval, uaddr);
            // Repeats until the swap lands, because user space may change the word in between; an
            // owner-died bit found there is carried over each time.
            while (!err) {
                u32 seen;
                err = futex_user_cmpxchg(&seen, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
                if (!err && seen == uval)
                    break;
                uval = seen;
            }
            if (!err) {
                pi_set_owner(r, nw);
                return argowner == cur ? 1 : 0;
            }
        }
        // Faulting a page in or rescheduling needs interrupts on. Another task may fix the record
        // meanwhile, hence the owner comparison once they are masked again.
        arch_local_irq_enable();
        if (err == -EFAULT) {
            err = futex_fault_in_writable(uaddr);
        } else if (err == -EAGAIN) {
            (void)_cond_resched();
            err = 0;
        }
        arch_local_irq_disable();
        if (r->owner != old)
            return argowner == cur ? 1 : 0;
        // The word could not be written, so at least the record is made to name the mutex's real
        // owner before the error goes back.
        if (err) {
            pi_set_owner(r, pi_mutex_owner(&r->mutex));
            return err;
        }
    }
}

// Run after a try or a wait on the record's mutex, whether or not it succeeded. A positive result
// means the current task owns the lock and overrides a timeout or signal in the callers; 0 leaves
// their result alone; a negative one replaces it.
int pi_owner_fixup(u32 *uaddr, futex_waiter_entry *q, bool locked)
{
    futex_pi_record *r = q->pi_state;
    task_struct *cur = get_current();
    irq_save_guard irq;
    if (locked)
        return r->owner != cur ? pi_owner_fixup_locked(uaddr, q, cur) : 1;
    if (r->owner == cur)
        return pi_owner_fixup_locked(uaddr, q, nullptr);
    if (pi_mutex_owner(&r->mutex) == cur) {
        WARN_ON_ONCE(1);
        return pi_owner_fixup_locked(uaddr, q, cur);
    }
    return 0;
}

void futex_unqueue_pi(futex_waiter_entry *q)
{
    {
        irq_save_guard irq;
        if (q->bucket && !plist_node_empty(&q->list))
            futex_unqueue_locked(q);
    }
    pi_put(q->pi_state);
    q->pi_state = nullptr;
}

void pi_sleeper_init(hr_sleeper *to, s32 clock, ktime_t abs, u64 slack)
{
    hrtimer_init_sleeper(to, clock, HRM_ABS);
    hrtimer_set_expires_range_ns(&to->timer, abs, slack);
}

} // namespace

// exiting carries a task reference exactly when result is -EBUSY, and it is dropped here. Taking
// and releasing the mutex does nothing but wait out futex_release in that task; the caller then
// retries.
void futex_wait_owner_exit(int result, task_struct *exiting)
{
    if (result != -EBUSY) {
        WARN_ON_ONCE(exiting);
        return;
    }
    if (WARN_ON_ONCE(!exiting))
        return;
    // Held for the whole of the owner's clean-up.
    mutex_lock(&exiting->futex_exit_mutex);
    mutex_unlock(&exiting->futex_exit_mutex);
    put_task_struct(exiting);
}

int futex_lock_pi_op(u32 *uaddr, unsigned flags, ktime_t *time, bool trylock)
{
    if (pi_cache_refill())
        return -ENOMEM;
    task_struct *cur = get_current();
    hr_sleeper timeout;
    hr_sleeper *to = nullptr;
    if (time) {
        to = &timeout;
        pi_sleeper_init(to, CLOCK_REALTIME, *time, 0);
    }
    futex_waiter_entry q = {};
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    pi_mutex_waiter w;
    rtmutex_waiter_init(&w);
    int ret;
    for (;;) {
        ret = futex_key_lookup(uaddr, flags & FLAGS_SHARED, &q.key, futex_access::write);
        if (ret)
            goto out;
        bool relookup = false;
        for (;;) {
            task_struct *exiting = nullptr;
            futex_bucket *hb = futex_bucket_of(q.key);
            unsigned long irqf = arch_local_irq_save();
            ret = pi_lock_atomic(uaddr, hb, q.key, &q.pi_state, cur, &exiting, false);
            if (!ret) {
                // Queued in the same masked section that attached the record, so an unlock cannot
                // run in between and miss this waiter.
                futex_queue_locked(&q, hb, futex_waiter_prio(cur));
                q.task = cur;
            }
            arch_local_irq_restore(irqf);
            if (ret == 1) {
                ret = 0;
                goto out;
            }
            if (!ret)
                break;
            if (ret == -EFAULT) {
                ret = futex_fault_in_writable(uaddr);
                if (ret)
                    goto out;
                if (flags & FLAGS_SHARED) {
                    relookup = true;
                    break;
                }
                continue;
            }
            if (ret == -EBUSY || ret == -EAGAIN) {
                futex_wait_owner_exit(ret, exiting);
                (void)_cond_resched();
                relookup = true;
                break;
            }
            goto out;
        }
        if (!relookup)
            break;
    }
    // The entry is already queued and holds a record reference, so even a failed trylock goes on
    // through the fixup and futex_unqueue_pi.
    if (trylock) {
        ret = rtmutex_futex_trylock(&q.pi_state->mutex) ? 0 : -EAGAIN;
    } else {
        pi_mutex *m = &q.pi_state->mutex;
        {
            irq_save_guard irq;
            ret = rtmutex_proxy_start_locked(m, &w, cur);
        }
        if (ret == 1) {
            ret = 0;
        } else {
            if (!ret) {
                if (to)
                    hrtimer_sleeper_start_expires(to, HRM_ABS);
                ret = rtmutex_proxy_wait(m, to, &w);
            }
            // The lock may be granted just as the wait times out or a signal comes. When
            // rtmutex_proxy_cleanup returns false the task owns it after all, and the error is
            // dropped.
            if (ret && !rtmutex_proxy_cleanup(m, &w))
                ret = 0;
        }
    }
    {
        const int r = pi_owner_fixup(uaddr, &q, ret == 0);
        if (r < 0)
            ret = r;
        else if (r > 0)
            ret = 0;
    }
    futex_unqueue_pi(&q);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    // An interrupted call is restarted; the timeout is absolute, so restarting does not lengthen
    // it.
    return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

int futex_unlock_pi_op(u32 *uaddr, unsigned flags)
{
    task_struct *cur = get_current();
    const u32 vtid = task_vtid(cur);
    for (;;) {
        if (!futex_word_in_user(uaddr))
            return -EFAULT;
        u32 uval;
        if (futex_user_read_faulting(&uval, uaddr))
            return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vtid)
            return -EPERM;
        futex_match_key key;
        int ret = futex_key_lookup(uaddr, flags & FLAGS_SHARED, &key, futex_access::write);
        if (ret)
            return ret;
        u32 seen;
        unsigned long irqf = arch_local_irq_save();
        futex_waiter_entry *top = futex_first_waiter(futex_bucket_of(key), key);
        if (top) {
            futex_pi_record *r = top->pi_state;
            if (!r || r->owner != cur) {
                arch_local_irq_restore(irqf);
                return -EINVAL;
            }
            // Keeps the record alive after interrupts are restored, when waiters may drop their
            // own references.
            pi_get(r);
            task_struct *nw = rtmutex_next_owner(&r->mutex);
            if (!nw) {
                // The top waiter is between queueing and blocking.
                WARN_ON_ONCE(1);
                arch_local_irq_restore(irqf);
                pi_put(r);
                (void)_cond_resched();
                continue;
            }
            // The waiters bit stays set so that the next owner also unlocks through the kernel:
            // for thread 1234 the word becomes 0x800004d2.
            ret = futex_user_cmpxchg(&seen, uaddr, uval, task_vtid(nw) | FUTEX_WAITERS);
            // If the id is still the caller's, only flag bits changed, as when a new waiter set
            // its bit, and the unlock is retried. Any other id is an error.
            if (!ret && seen != uval)
                ret = (seen & FUTEX_TID_MASK) == vtid ? -EAGAIN : -EINVAL;
            if (ret) {
                arch_local_irq_restore(irqf);
                pi_put(r);
                if (ret == -EFAULT) {
                    ret = futex_fault_in_writable(uaddr);
                    if (ret)
                        return ret;
                    continue;
                }
                if (ret == -EAGAIN)
                    continue;
                return ret;
            }
            // Word and record both name the next owner before the mutex is released, so the woken
            // waiter has nothing left to correct.
            pi_set_owner(r, nw);
            wakeq wake;
            wakeq_init(&wake);
            const bool post = rtmutex_futex_unlock_locked(&r->mutex, &wake);
            arch_local_irq_restore(irqf);
            if (post)
                rtmutex_post_unlock(&wake);
            pi_put(r);
            return 0;
        }
        arch_local_irq_restore(irqf);
        // Nobody waits: the word goes back to free, owner-died included.
        ret = futex_user_cmpxchg(&seen, uaddr, uval, 0);
        if (ret == -EFAULT) {
            ret = futex_fault_in_writable(uaddr);
            if (ret)
                return ret;
            continue;
        }
        if (ret)
            return ret;
        return seen == uval ? 0 : -EAGAIN;
    }
}

namespace {

// The entry now owns the second futex: off the lists and awake.
void requeue_pi_wake(futex_waiter_entry *e, const futex_match_key &key2, futex_bucket *b2)
{
    // The sleeper in futex_wait_requeue_pi_op judges by these fields: a key equal to key2 says it
    // was requeued, and a null pi_waiter that the lock is already its own. They must be set before
    // the wake.
    e->key = key2;
    futex_unqueue_locked(e);
    WARN_ON(!e->pi_waiter);
    e->pi_waiter = nullptr;
    e->bucket = b2;
    wake_up_state(e->task, TASK_NORMAL);
}

void requeue_move(futex_waiter_entry *e, futex_bucket *b1, futex_bucket *b2, const futex_match_key &key2)
{
    if (b1 != b2) {
        plist_node_del(&e->list, &b1->waiters);
        plist_node_init(&e->list, e->list.prio);
        plist_node_add(&e->list, &b2->waiters);
        e->bucket = b2;
    }
    e->key = key2;
}

// The first waiter of key1 takes the second futex when it is free: its
// thread id, 0 when it must wait for it, or an error.
int requeue_proxy_try(u32 *uaddr2, futex_bucket *b1, const futex_match_key &key1, futex_bucket *b2,
                      const futex_match_key &key2, futex_pi_record **r, task_struct **exiting, bool set_waiters)
{
    u32 cur;
    if (futex_user_read_nofault(&cur, uaddr2))
        return -EFAULT;
    futex_waiter_entry *top = futex_first_waiter(b1, key1);
    if (!top)
        return 0;
    if (!top->requeue_target || !futex_keys_match(*top->requeue_target, key2))
        return -EINVAL;
    const int ret = pi_lock_atomic(uaddr2, b2, key2, r, top->task, exiting, set_waiters);
    if (ret == 1) {
        const int vtid = task_pid_vnr(top->task);
        requeue_pi_wake(top, key2, b2);
        return vtid;
    }
    return ret;
}

} // namespace

int futex_cmp_requeue_pi_op(u32 *uaddr1, unsigned flags, u32 *uaddr2, int nr_wake, int nr_requeue, u32 cmpval)
{
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    if (uaddr1 == uaddr2)
        return -EINVAL;
    if (pi_cache_refill())
        return -ENOMEM;
    if (nr_wake != 1)
        return -EINVAL;
    const bool shared = flags & FLAGS_SHARED;
    futex_match_key key1, key2;
    int task_count = 0;
    for (;;) {
        int ret = futex_key_lookup(uaddr1, shared, &key1, futex_access::read);
        if (!ret)
            ret = futex_key_lookup(uaddr2, shared, &key2, futex_access::write);
        if (ret)
            return ret;
        // Two different addresses can map the same word, which the pointer comparison above does
        // not catch.
        if (futex_keys_match(key1, key2))
            return -EINVAL;
        u32 cur;
        if (futex_user_read_nofault(&cur, uaddr1)) {
            if (futex_user_read_faulting(&cur, uaddr1))
                return -EFAULT;
            continue;
        }
        if (cur != cmpval)
            return -EAGAIN;
        futex_bucket *b1 = futex_bucket_of(key1), *b2 = futex_bucket_of(key2);
        futex_pi_record *r = nullptr;
        task_struct *exiting = nullptr;
        unsigned long irqf = arch_local_irq_save();
        ret = requeue_proxy_try(uaddr2, b1, key1, b2, key2, &r, &exiting, nr_requeue != 0);
        if (ret > 0) {
            task_count++;
            // The top waiter now owns the second futex, but the waiters moved below still need a
            // record to block on. It is attached here from the thread id just written to the word.
            const u32 vtid = static_cast<u32>(ret);
            if (futex_waiter_entry *e2 = futex_first_waiter(b2, key2))
                ret = pi_attach_existing(uaddr2, vtid, e2->pi_state, &r);
            else
                ret = pi_attach_owner(uaddr2, vtid, key2, &r, &exiting);
        }
        if (ret) {
            arch_local_irq_restore(irqf);
            if (ret == -EFAULT) {
                ret = futex_fault_in_writable(uaddr2);
                if (ret)
                    return ret;
                continue;
            }
            if (ret == -EBUSY || ret == -EAGAIN) {
                futex_wait_owner_exit(ret, exiting);
                (void)_cond_resched();
                continue;
            }
            return ret;
        }
        futex_waiter_entry *e, *n;
        list_for_each_entry_safe(e, n, &b1->waiters.node_list, list.node_list) {
            // With nr_requeue 2, a top waiter that took the lock starts the count at 1 and two
            // more are handled; otherwise it starts at 0 and three are. Either way the limit is 3.
            if (task_count - nr_wake >= nr_requeue)
                break;
            if (!futex_keys_match(e->key, key1))
                continue;
            if (!e->pi_waiter || !e->requeue_target || !futex_keys_match(*e->requeue_target, key2)) {
                ret = -EINVAL;
                break;
            }
            if (WARN_ON_ONCE(!r)) {
                ret = -EINVAL;
                break;
            }
            // Each requeued waiter gets its own reference on the record and drops it itself once
            // it runs again.
            pi_get(r);
            e->pi_state = r;
            const int got = rtmutex_proxy_start(&r->mutex, e->pi_waiter, e->task);
            if (got == 1) {
                // The waiter got the mutex at once, but the record and the word may still name the
                // old owner; the waiter corrects both when it runs.
                requeue_pi_wake(e, key2, b2);
            } else if (got) {
                e->pi_state = nullptr;
                pi_put(r);
                ret = got;
                break;
            } else {
                requeue_move(e, b1, b2, key2);
            }
            task_count++;
        }
        arch_local_irq_restore(irqf);
        // Drops this function's own reference; r is null when nobody waited on key1.
        pi_put(r);
        return ret ? ret : task_count;
    }
}

int futex_wait_requeue_pi_op(u32 *uaddr, unsigned flags, u32 val, ktime_t *abs_time, u32 bitset, u32 *uaddr2)
{
    if (uaddr == uaddr2 || !bitset)
        return -EINVAL;
    task_struct *cur = get_current();
    hr_sleeper timeout;
    hr_sleeper *to = nullptr;
    if (abs_time) {
        to = &timeout;
        pi_sleeper_init(to, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, *abs_time,
                        cur->timer_slack_ns);
    }
    pi_mutex_waiter w;
    rtmutex_waiter_init(&w);
    futex_match_key key2;
    futex_waiter_entry q = {};
    futex_bucket *hb;
    bool requeued;
    int ret = futex_key_lookup(uaddr2, flags & FLAGS_SHARED, &key2, futex_access::write);
    if (ret)
        goto out;
    q.bitset = bitset;
    // The requeuer works on w and key2 through q, and all three live on this stack, so q must be
    // off the lists before the function returns.
    q.pi_waiter = &w;
    q.requeue_target = &key2;
    ret = futex_wait_prepare(uaddr, flags, val, &q, &hb);
    if (ret)
        goto out;
    if (futex_keys_match(q.key, key2)) {
        ret = -EINVAL;
        goto out;
    }
    {
        irq_save_guard irq;
        // Set before queueing: a wake that arrives before schedule() puts the state back to
        // running and so is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        futex_queue_locked(&q, hb, futex_waiter_prio(cur));
        q.task = cur;
    }
    if (to)
        hrtimer_sleeper_start_expires(to, HRM_ABS);
    if (!plist_node_empty(&q.list) && (!to || to->task))
        schedule();
    set_current_state(TASK_RUNNING);
    {
        irq_save_guard irq;
        // Test and removal share one masked section, so a requeue cannot slip in between and move
        // an entry that is about to be taken off.
        requeued = futex_keys_match(q.key, key2);
        if (!requeued)
            futex_unqueue_locked(&q);
    }
    if (!requeued) {
        ret = (to && !to->task) ? -ETIMEDOUT : signal_pending(cur) ? -ERESTARTNOINTR : -EAGAIN;
        goto out;
    }
    if (!q.pi_waiter) {
        // The requeuer took the lock for this task.
        ret = 0;
        // A null pi_state means requeue_proxy_try took the free word directly for this task,
        // leaving nothing to correct. Otherwise the mutex was taken through a record that may
        // still name the old owner.
        if (q.pi_state && q.pi_state->owner != cur) {
            irq_save_guard irq;
            ret = pi_owner_fixup_locked(uaddr2, &q, cur);
            if (ret > 0)
                ret = 0;
        }
        pi_put(q.pi_state);
        q.pi_state = nullptr;
    } else {
        pi_mutex *m = &q.pi_state->mutex;
        ret = rtmutex_proxy_wait(m, to, &w);
        if (ret && !rtmutex_proxy_cleanup(m, &w))
            ret = 0;
        const int r = pi_owner_fixup(uaddr2, &q, ret == 0);
        if (r < 0)
            ret = r;
        else if (r > 0)
            ret = 0;
        futex_unqueue_pi(&q);
    }
    // The task has already left the first futex, so restarting the wait on uaddr would be wrong;
    // -EAGAIN leaves the decision to user space.
    if (ret == -EINTR)
        ret = -EAGAIN;
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

void futex_pi_release_all(task_struct *t)
{
    if (!futex_atomic_ok)
        return;
    unsigned long irqf = arch_local_irq_save();
    while (!list_empty(&t->pi_state_list)) {
        auto *r = list_first_entry(&t->pi_state_list, futex_pi_record, link);
        if (!refcount_inc_not_zero(&r->references)) {
            // Being freed by its last user.
            arch_local_irq_restore(irqf);
            irqf = arch_local_irq_save();
            continue;
        }
        arch_local_irq_restore(irqf);
        irqf = arch_local_irq_save();
        // The list may have changed while interrupts were on, so the record is used only if it is
        // still first.
        if (list_first_entry(&t->pi_state_list, futex_pi_record, link) != r) {
            arch_local_irq_restore(irqf);
            pi_put(r);
            irqf = arch_local_irq_save();
            continue;
        }
        WARN_ON(r->owner != t || list_empty(&r->link));
        list_del_init(&r->link);
        // Cleared before the mutex is released: the waiter that gets it finds no owner, and
        // pi_owner_fixup_locked then adds the owner-died bit to the word. It also keeps the pi_put
        // below from releasing the mutex a second time.
        r->owner = nullptr;
        arch_local_irq_restore(irqf);
        rtmutex_futex_unlock(&r->mutex);
        pi_put(r);
        irqf = arch_local_irq_save();
    }
    arch_local_irq_restore(irqf);
}
