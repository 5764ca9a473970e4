// The rcu_sync gate. Writers count themselves; the first one waits a grace
// period (none on this processor) before proceeding, and the gate reopens
// from an RCU callback one grace period after the last one left.
#include <morvu/rcu_sync.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>

namespace {

// Reached in two ways: as an RCU callback after the last writer left, and by a direct call from
// the first writer once its grace period is over. The writer count decides which way the gate
// goes.
void rcu_sync_gp_callback(rcu_callback_node *node)
{
    rcu_sync_gate *g = container_of(node, rcu_sync_gate, node);
    WARN_ON_ONCE(g->state == RCU_SYNC_IDLE);
    WARN_ON_ONCE(g->state == RCU_SYNC_PASSED);
    irq_save_guard guard;
    if (g->writers > 0) {
        g->state = RCU_SYNC_PASSED;
        __wake_up_locked(&g->gp_wait, TASK_NORMAL, 1);
    } else if (g->state == RCU_SYNC_REPLAY) {
        // Writers came and went while this callback was pending, so readers need a full grace
        // period counted from the last exit. The states then run PASSED, EXITING, REPLAY, EXITING,
        // IDLE.
        g->state = RCU_SYNC_EXITING;
        call_rcu(&g->node, rcu_sync_gp_callback);
    } else {
        g->state = RCU_SYNC_IDLE;
    }
}

} // namespace

void rcu_sync_gate_init(rcu_sync_gate *g)
{
    g->state = RCU_SYNC_IDLE;
    g->writers = 0;
    init_waitqueue_head(&g->gp_wait);
    g->node.next = nullptr;
    g->node.func = nullptr;
}

// Skips the grace period, so it fits only a gate that no reader uses yet. The count it adds needs
// a matching rcu_sync_writer_exit().
void rcu_sync_start_in_slow_mode(rcu_sync_gate *g)
{
    g->writers++;
    g->state = RCU_SYNC_PASSED;
}

// May sleep.
void rcu_sync_writer_enter(rcu_sync_gate *g)
{
    int s;
    // State and count change under one mask, so a single writer sees IDLE and does the waiting for
    // the others.
    arch_local_irq_disable();
    s = g->state;
    if (s == RCU_SYNC_IDLE) {
        g->state = RCU_SYNC_ENTERING;
        WARN_ON_ONCE(g->writers);
    }
    g->writers++;
    arch_local_irq_enable();

    if (s == RCU_SYNC_IDLE) {
        synchronize_rcu();
        rcu_sync_gp_callback(&g->node);
        return;
    }
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        (void)prepare_to_wait_event(&g->gp_wait, &w, TASK_UNINTERRUPTIBLE);
        // Every state from PASSED upwards admits the writer, so the order of the state values
        // matters.
        if (READ_ONCE(g->state) >= RCU_SYNC_PASSED)
            break;
        schedule();
    }
    finish_wait(&g->gp_wait, &w);
}

void rcu_sync_writer_exit(rcu_sync_gate *g)
{
    WARN_ON_ONCE(READ_ONCE(g->state) == RCU_SYNC_IDLE);
    WARN_ON_ONCE(READ_ONCE(g->writers) == 0);
    arch_local_irq_disable();
    if (--g->writers == 0) {
        if (g->state == RCU_SYNC_PASSED) {
            g->state = RCU_SYNC_EXITING;
            call_rcu(&g->node, rcu_sync_gp_callback);
        } else if (g->state == RCU_SYNC_EXITING) {
            // The node is already queued and must not be queued twice; the state asks the callback
            // to do it.
            g->state = RCU_SYNC_REPLAY;
        }
    }
    arch_local_irq_enable();
}

// May sleep: waits for a pending callback of the gate.
void rcu_sync_teardown(rcu_sync_gate *g)
{
    WARN_ON_ONCE(g->writers);
    WARN_ON_ONCE(g->state == RCU_SYNC_PASSED);
    int s;
    {
        // In REPLAY the callback would queue itself again behind the barrier's own callback, and
        // rcu_barrier() would return before the gate is idle.
        irq_save_guard guard;
        if (g->state == RCU_SYNC_REPLAY)
            g->state = RCU_SYNC_EXITING;
        s = g->state;
    }
    if (s != RCU_SYNC_IDLE) {
        rcu_barrier();
        WARN_ON_ONCE(READ_ONCE(g->state) != RCU_SYNC_IDLE);
    }
}
