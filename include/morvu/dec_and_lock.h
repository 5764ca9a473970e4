// Decrement a counter and take a lock only when the counter reaches zero.
#pragma once
#include <morvu/atomic.h>
#include <morvu/spinlock.h>

// True, with the lock held, only when the decrement brought the counter to
// zero; false without the lock otherwise.
[[nodiscard]] bool _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
// The same; interrupts stay disabled with the state in *flags when true.
[[nodiscard]] bool _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags);

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) _atomic_dec_and_lock_irqsave(atomic, lock, &(flags))
