// RCU on one processor without kernel preemption: a reader section is code
// that does not sleep, so the read-side markers cost nothing and every task
// switch, pass of ksoftirqd or tick in user mode ends every reader section
// begun before it. call_rcu callbacks run in the RCU softirq after such a
// quiescent state.
#pragma once
#include <morvu/compiler.h>
#include <morvu/atomic.h>

// Embedded in the object to reclaim. A function value below 4096 is the
// node's offset in an object that is to be freed with kvfree.
struct rcu_callback_node {
    rcu_callback_node *next;
    void (*func)(rcu_callback_node *head);
};
using rcu_callback_t = void (*)(rcu_callback_node *head);

inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// A caller able to block is itself a quiescent state.
inline void synchronize_rcu() { barrier(); }
// Any context, interrupt handlers included.
void call_rcu(rcu_callback_node *head, rcu_callback_t func);
// Sleeps until every callback queued before it has run.
void rcu_barrier();
// Every queued callback becomes done; the softirq runs them.
void rcu_note_quiescent();
// The callback list, split by the done tail.
struct rcu_pending_list {
    rcu_callback_node *first;
    rcu_callback_node **done_tail;
    rcu_callback_node **tail;
};
extern rcu_pending_list rcu_pending;
void rcu_quiescent_advance();
// The same with interrupts masked already (the switch): in line, as most
// switches find nothing queued since the last.
inline void rcu_note_quiescent_irqs_off()
{
    if (rcu_pending.done_tail != rcu_pending.tail)
        rcu_quiescent_advance();
}
// From every tick; user is 1 when the tick interrupted user mode.
void rcu_tick_check(int user);
// Vector 9's action: runs the done callbacks in queue order.
struct softirq_action;
void rcu_softirq_run_callbacks(softirq_action *h);
// Start-up: registers the RCU softirq and lets sleepable RCU queue work.
void rcu_core_init();
