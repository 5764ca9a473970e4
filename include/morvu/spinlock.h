// Spin locks on a single processor without kernel preemption: the irqsave
// forms mask interrupts, the plain forms only order memory. The lock word
// still records the holder state so that assertions can check it.
#pragma once
#include <morvu/irqflags.h>
#include <morvu/compiler.h>

struct raw_spinlock_t {
    unsigned int locked;
};
using spinlock_t = raw_spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { 0 }
#define DEFINE_SPINLOCK(name) spinlock_t name = { 0 }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = { 0 }

inline void spin_lock_init(spinlock_t *l) { l->locked = 0; }
inline void spin_lock(spinlock_t *l) { l->locked = 1; barrier(); }
inline void spin_unlock(spinlock_t *l) { barrier(); l->locked = 0; }
inline bool spin_trylock(spinlock_t *l)
{
    if (l->locked)
        return false;
    spin_lock(l);
    return true;
}
inline bool spin_is_locked(const spinlock_t *l) { return l->locked; }
inline void spin_lock_irq(spinlock_t *l) { arch_local_irq_disable(); spin_lock(l); }
inline void spin_unlock_irq(spinlock_t *l) { spin_unlock(l); arch_local_irq_enable(); }
#define spin_lock_irqsave(l, flags) do { (flags) = arch_local_irq_save(); spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { spin_unlock(l); arch_local_irq_restore(flags); } while (0)
#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore
#define lockdep_assert_held(l) ((void)(l))

// Scoped irqsave lock: interrupts first, then the lock.
class [[nodiscard]] spin_lock_irqsave_guard {
public:
    explicit spin_lock_irqsave_guard(spinlock_t *l) : lock_(l) { spin_lock_irqsave(lock_, flags_); }
    ~spin_lock_irqsave_guard() { unlock(); }
    void unlock()
    {
        if (lock_) {
            spin_unlock_irqrestore(lock_, flags_);
            lock_ = nullptr;
        }
    }
    spin_lock_irqsave_guard(const spin_lock_irqsave_guard &) = delete;
    spin_lock_irqsave_guard &operator=(const spin_lock_irqsave_guard &) = delete;

private:
    spinlock_t *lock_;
    unsigned long flags_ = 0;
};
