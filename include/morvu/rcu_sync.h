// The rcu_sync gate: readers of a rarely written lock keep a fast path
// until a writer arrives, and take a slow path from one grace period after
// the writer's arrival until one grace period after the last writer left.
#pragma once
#include <morvu/types.h>
#include <morvu/wait.h>
#include <morvu/rcupdate.h>

enum rcu_sync_state : int {
    RCU_SYNC_IDLE = 0,
    RCU_SYNC_ENTERING = 1,
    RCU_SYNC_PASSED = 2,
    RCU_SYNC_EXITING = 3,
    RCU_SYNC_REPLAY = 4,
};

struct rcu_sync_gate {
    int state;
    int writers;
    wait_queue gp_wait;
    rcu_callback_node node;
};

void rcu_sync_gate_init(rcu_sync_gate *g);
// Start-up only: the gate starts closed, as if a writer were inside.
void rcu_sync_start_in_slow_mode(rcu_sync_gate *g);
void rcu_sync_writer_enter(rcu_sync_gate *g);
void rcu_sync_writer_exit(rcu_sync_gate *g);
void rcu_sync_teardown(rcu_sync_gate *g);
// Readers may take their fast path.
inline bool rcu_sync_is_idle(const rcu_sync_gate *g) { return READ_ONCE(g->state) == RCU_SYNC_IDLE; }
