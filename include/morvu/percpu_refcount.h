// Reference counts that are a plain per-CPU counter in normal use and switch
// to one atomic count when their owner wants to see the drop to zero.
#pragma once
#include <morvu/atomic.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/gfp.h>
#include <morvu/compiler.h>

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref *ref);

// Low bits of the counter word.
#define __PERCPU_REF_ATOMIC 1ul
#define __PERCPU_REF_DEAD 2ul
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2

// Added to the atomic count in per-CPU mode so that it cannot reach zero
// while the real count is spread over the counters.
#define PERCPU_COUNT_BIAS 0x80000000ul

// Flags of percpu_ref_init.
#define PERCPU_REF_INIT_ATOMIC 1u
#define PERCPU_REF_INIT_DEAD 2u
#define PERCPU_REF_ALLOW_REINIT 4u

struct percpu_ref_state {
    atomic_t count;
    percpu_ref_func_t release;
    percpu_ref_func_t confirm_switch; // set while a switch to atomic is pending
    bool force_atomic : 1;
    bool allow_reinit : 1;
    rcu_callback_node rcu;
    percpu_ref *ref;
};
static_assert(sizeof(void *) != 4 || sizeof(percpu_ref_state) <= 32, "state fits the 32-byte class");

struct percpu_ref {
    unsigned long percpu_count_ptr; // counter address | mode bits
    percpu_ref_state *state;
};

[[nodiscard]] int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill);
inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }
bool percpu_ref_is_zero(percpu_ref *ref);
void percpu_ref_resurrect(percpu_ref *ref);
void percpu_ref_reinit(percpu_ref *ref);

// The per-CPU counter, or null in atomic mode.
inline unsigned long *__percpu_ref_counter(const percpu_ref *ref)
{
    unsigned long p = READ_ONCE(ref->percpu_count_ptr);
    if (unlikely(p & __PERCPU_REF_ATOMIC_DEAD))
        return nullptr;
    return reinterpret_cast<unsigned long *>(p);
}

// A change of the per-CPU counter by one reservation pair, not a plain
// change with interrupts masked: an interrupt between the pair's halves
// cancels the reservation on its return, so a handler's own change of the
// counter is never lost. One processor: no barrier.
inline void __percpu_ref_counter_add(unsigned long *c, unsigned long nr) { __atomic_add_fetch(c, nr, __ATOMIC_RELAXED); }
inline void __percpu_ref_counter_sub(unsigned long *c, unsigned long nr) { __atomic_sub_fetch(c, nr, __ATOMIC_RELAXED); }

inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr)
{
    // The flag test alone picks the mode: a per-CPU pointer is never null.
    unsigned long p = READ_ONCE(ref->percpu_count_ptr);
    if (likely(!(p & __PERCPU_REF_ATOMIC_DEAD))) {
        __percpu_ref_counter_add(reinterpret_cast<unsigned long *>(p), nr);
    } else {
        atomic_add((int)nr, &ref->state->count);
    }
}
inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr)
{
    unsigned long p = READ_ONCE(ref->percpu_count_ptr);
    if (likely(!(p & __PERCPU_REF_ATOMIC_DEAD))) {
        __percpu_ref_counter_sub(reinterpret_cast<unsigned long *>(p), nr);
    } else if (unlikely(atomic_sub_return((int)nr, &ref->state->count) == 0)) {
        ref->state->release(ref);
    }
}
inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

// In atomic mode: raise the count unless it is zero.
inline bool __percpu_ref_tryget_atomic(percpu_ref *ref)
{
    int old = atomic_read(&ref->state->count);
    do {
        if (!old)
            return false;
    } while (!__atomic_compare_exchange_n(&ref->state->count.counter, &old, old + 1, true,
                                          __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return true;
}

[[nodiscard]] inline bool percpu_ref_tryget(percpu_ref *ref)
{
    if (unsigned long *c = __percpu_ref_counter(ref)) {
        __percpu_ref_counter_add(c, 1);
        return true;
    }
    return __percpu_ref_tryget_atomic(ref);
}

[[nodiscard]] inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
    if (unsigned long *c = __percpu_ref_counter(ref)) {
        __percpu_ref_counter_add(c, 1);
        return true;
    }
    if (READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)
        return false;
    return __percpu_ref_tryget_atomic(ref);
}
