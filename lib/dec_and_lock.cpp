// Drops a reference and takes the lock only when it was the last one, so
// that an object's removal from a locked list is atomic with its last put.
#include <morvu/dec_and_lock.h>

namespace {
// Decrements unless the counter is 1; true when it did.
bool atomic_dec_unless_one(atomic_t *v)
{
    int c = atomic_read(v);
    while (c != 1) {
        int old = atomic_cmpxchg(v, c, c - 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}
} // namespace

bool _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    if (atomic_dec_unless_one(atomic))
        return false;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return true;
    spin_unlock(lock);
    return false;
}

bool _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
    if (atomic_dec_unless_one(atomic))
        return false;
    spin_lock_irqsave(lock, *flags);
    if (atomic_dec_and_test(atomic))
        return true;
    spin_unlock_irqrestore(lock, *flags);
    return false;
}
