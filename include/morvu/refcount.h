// Reference counts that never wrap: a misuse pins the counter at
// REFCOUNT_SATURATED, warns once and leaks the object instead of freeing it
// early. The common operations stay inline; only the report and the lock
// forms are calls.
#pragma once
#include <morvu/atomic.h>
#include <morvu/compiler.h>
#include <morvu/spinlock.h>

struct refcount_t {
    atomic_t refs;
};
static_assert(sizeof(refcount_t) == 4, "refcount_t is one word");

#define REFCOUNT_INIT(n) { { (n) } }
#define REFCOUNT_SATURATED (int)0xC0000000u

// Kinds passed to the reporter; the numbers are fixed by the call sites.
enum refcount_saturation_type : u32 {
    REFCOUNT_ADD_NOT_ZERO_OVF = 0,
    REFCOUNT_ADD_OVF = 1,
    REFCOUNT_ADD_UAF = 2,
    REFCOUNT_SUB_UAF = 3,
    REFCOUNT_DEC_LEAK = 4,
};

void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t);

inline unsigned int refcount_read(const refcount_t *r) { return (unsigned int)atomic_read(&r->refs); }
inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }

// Sum of two counts without signed-overflow arithmetic.
inline int __refcount_sum(int a, int b) { return (int)((unsigned int)a + (unsigned int)b); }

inline void refcount_add(int i, refcount_t *r)
{
    int old = __atomic_fetch_add(&r->refs.counter, i, __ATOMIC_RELAXED);
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || __refcount_sum(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
inline void refcount_inc(refcount_t *r) { refcount_add(1, r); }

[[nodiscard]] inline bool refcount_add_not_zero(int i, refcount_t *r)
{
    int old = atomic_read(&r->refs);
    do {
        if (!old)
            return false;
    } while (!__atomic_compare_exchange_n(&r->refs.counter, &old, __refcount_sum(old, i), true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    if (unlikely(old < 0 || __refcount_sum(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return true;
}
[[nodiscard]] inline bool refcount_inc_not_zero(refcount_t *r) { return refcount_add_not_zero(1, r); }

// True when the count reached zero: the caller frees the object.
[[nodiscard]] inline bool refcount_sub_and_test(int i, refcount_t *r)
{
    int old = __atomic_fetch_sub(&r->refs.counter, i, __ATOMIC_RELEASE);
    if (old == i) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }
    if (unlikely(old < 0 || __refcount_sum(old, -i) < 0))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}
[[nodiscard]] inline bool refcount_dec_and_test(refcount_t *r) { return refcount_sub_and_test(1, r); }

inline void refcount_dec(refcount_t *r)
{
    if (unlikely(__atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_RELEASE) <= 1))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

struct sleep_mutex;
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
// True with the lock held when the count reached zero.
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, sleep_mutex *lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags);

// A count guarded by a lock that costs nothing on one processor without
// kernel preemption; a negative count marks the owner dead.
struct lockref {
    int count;
};

void lockref_get(lockref *l);
int lockref_get_not_zero(lockref *l);
int lockref_put_not_zero(lockref *l);
int lockref_get_or_lock(lockref *l);
int lockref_put_return(lockref *l);
int lockref_put_or_lock(lockref *l);
void lockref_mark_dead(lockref *l);
// In line: the lock-free walk takes it at every step out of its mode.
inline int lockref_get_not_dead(lockref *l)
{
    if (l->count < 0)
        return 0;
    l->count++;
    return 1;
}
