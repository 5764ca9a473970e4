// Atomic counters. On this single processor the compiler's atomic builtins
// become load-reserve/store-conditional loops, which also keep interrupt
// handlers consistent.
#pragma once
#include <morvu/types.h>

// Wraps the compiler's atomic builtins around a plain int. Plain reads and sets are relaxed, while
// the operations that change and return a value are sequentially consistent; the void forms are
// built on those and drop the result. The smp_ macros order ordinary memory accesses around such
// counters, as real fences on host builds and as compiler barriers in the kernel.
struct atomic_t {
    int counter;
};
#define ATOMIC_INIT(i) { (i) }

inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, unlike atomic_add_return: adding 3 to 5 gives 5 here and
// 8 there.
inline int atomic_fetch_add(int i, atomic_t *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
inline void atomic_add(int i, atomic_t *v) { atomic_add_return(i, v); }
inline void atomic_sub(int i, atomic_t *v) { atomic_sub_return(i, v); }
inline void atomic_inc(atomic_t *v) { atomic_add_return(1, v); }
inline void atomic_dec(atomic_t *v) { atomic_sub_return(1, v); }
inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
// True only for the call that takes the counter from 1 to 0, so just one of several racing callers
// sees it. A counter already at 0 goes to -1 and yields false.
inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
inline int atomic_cmpxchg(atomic_t *v, int old, int val)
{
    // On failure the builtin stores the current value in old; on success old already equals it.
    // Returning old therefore gives the previous value both ways, and the swap happened exactly
    // when that equals the value the caller expected.
    __atomic_compare_exchange_n(&v->counter, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
inline int atomic_xchg(atomic_t *v, int val) { return __atomic_exchange_n(&v->counter, val, __ATOMIC_SEQ_CST); }

// The same contract as atomic_cmpxchg for other types. The pointer's type fixes the type of the
// expected value, and ptr is evaluated once, since __typeof__ does not run its operand here.
#define cmpxchg(ptr, old, val) ({                                                      \
    __typeof__(*(ptr)) __o = (old);                                                    \
    __atomic_compare_exchange_n((ptr), &__o, (val), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    __o; })
#define xchg(ptr, val) __atomic_exchange_n((ptr), (val), __ATOMIC_SEQ_CST)
// Ordering between processors. The kernel runs on one processor, which sees
// its own accesses in program order (interrupts included): a compiler
// barrier is the whole cost. Host builds run real threads and keep fences.
#ifdef MORVU_HOST
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#else
#define smp_mb() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define smp_wmb() __atomic_signal_fence(__ATOMIC_SEQ_CST)
// The barrier follows the load, so the compiler cannot move later accesses ahead of it.
#define smp_load_acquire(p)                                        \
    ({                                                             \
        auto v_ = __atomic_load_n((p), __ATOMIC_RELAXED);          \
        __atomic_signal_fence(__ATOMIC_SEQ_CST);                   \
        v_;                                                        \
    })
// The barrier comes first, so data written earlier is in place before the store that publishes it.
#define smp_store_release(p, v)                                    \
    ({                                                             \
        __atomic_signal_fence(__ATOMIC_SEQ_CST);                   \
        __atomic_store_n((p), (v), __ATOMIC_RELAXED);              \
    })
#endif
