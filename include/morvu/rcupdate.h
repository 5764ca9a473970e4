// RCU in its single-processor form: readers take no lock, synchronize_rcu
// returns at once, and call_rcu queues a callback that runs at the next
// quiescent state (rcu_standin_quiescent until the scheduler reports them).
#pragma once
#include <morvu/compiler.h>
#include <morvu/atomic.h>

struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};

inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

inline void synchronize_rcu() { barrier(); }
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
void rcu_barrier();
// Runs every callback queued so far: a quiescent state.
void rcu_standin_quiescent();
// A quiescent state reported by the softirq thread or the scheduler.
void rcu_note_quiescent();
