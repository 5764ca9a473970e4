// Out-of-line parts of the reference counts: the saturation report and the
// decrements that take a lock when the count reaches zero.
#include <morvu/refcount.h>
#include <morvu/bug.h>
#include <morvu/mutex.h>

void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t)
{
    // Pinned first, so later operations keep seeing a negative count.
    refcount_set(r, REFCOUNT_SATURATED);
    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
        WARN_ONCE(true, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_OVF:
        WARN_ONCE(true, "refcount_t: saturated; leaking memory.\n");
        break;
    case REFCOUNT_ADD_UAF:
        WARN_ONCE(true, "refcount_t: addition on 0; use-after-free.\n");
        break;
    case REFCOUNT_SUB_UAF:
        WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
        break;
    case REFCOUNT_DEC_LEAK:
        WARN_ONCE(true, "refcount_t: decrement hit 0; leaking memory.\n");
        break;
    default:
        WARN_ONCE(true, "refcount_t: unknown saturation event!?.\n");
    }
}

bool refcount_dec_if_one(refcount_t *r)
{
    int one = 1;
    return __atomic_compare_exchange_n(&r->refs.counter, &one, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

bool refcount_dec_not_one(refcount_t *r)
{
    int val = atomic_read(&r->refs);
    do {
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        if (val == 1)
            return false;
        if (unlikely(val == 0)) {
            WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
    } while (!__atomic_compare_exchange_n(&r->refs.counter, &val, val - 1, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    return true;
}

namespace {
// The last reference is dropped under the lock; the lock is kept only then.
template <typename Lock, typename Unlock> bool dec_and_lock(refcount_t *r, Lock lock, Unlock unlock)
{
    if (refcount_dec_not_one(r))
        return false;
    lock();
    if (!refcount_dec_and_test(r)) {
        unlock();
        return false;
    }
    return true;
}
} // namespace

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
    return dec_and_lock(r, [lock] { spin_lock(lock); }, [lock] { spin_unlock(lock); });
}

bool refcount_dec_and_mutex_lock(refcount_t *r, sleep_mutex *lock)
{
    return dec_and_lock(r, [lock] { mutex_lock(lock); }, [lock] { mutex_unlock(lock); });
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
    return dec_and_lock(
        r, [lock, flags] { spin_lock_irqsave(lock, *flags); }, [lock, flags] { spin_unlock_irqrestore(lock, *flags); });
}

// The lock of a lockref takes no instruction here: nothing else runs
// between these steps.
void lockref_get(lockref *l) { l->count++; }

int lockref_get_not_zero(lockref *l)
{
    if (l->count <= 0)
        return 0;
    l->count++;
    return 1;
}

int lockref_put_not_zero(lockref *l)
{
    if (l->count <= 1)
        return 0;
    l->count--;
    return 1;
}

int lockref_get_or_lock(lockref *l) { return lockref_get_not_zero(l); }

// There is no lock-free path: the caller always takes the locked one.
int lockref_put_return(lockref *) { return -1; }

int lockref_put_or_lock(lockref *l) { return lockref_put_not_zero(l); }

void lockref_mark_dead(lockref *l) { l->count = -128; }

