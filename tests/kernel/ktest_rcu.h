// Waiting for the RCU callbacks queued so far. A task that can sleep calls
// rcu_barrier. The idle task cannot: it queues a callback of its own behind
// the others (call_rcu from the idle task asks for a switch, the quiescent
// state) and idles until it has run.
#pragma once
#include <morvu/rcupdate.h>
#include <morvu/sched.h>

namespace ktest {

struct rcu_flush_marker {
    rcu_callback_node node;
    int ran;
};

inline void rcu_flush_marker_cb(rcu_callback_node *node)
{
    WRITE_ONCE(container_of(node, rcu_flush_marker, node)->ran, 1);
    // Ends the idle loop of the waiting boot task.
    rq_resched_cpu(0);
}

inline void rcu_flush()
{
    if (!task_is_idle_thread(get_current())) {
        rcu_barrier();
        return;
    }
    rcu_flush_marker m = {{nullptr, nullptr}, 0};
    call_rcu(&m.node, rcu_flush_marker_cb);
    while (!READ_ONCE(m.ran))
        idle_loop_run();
    // Leave no switch request behind for the next case.
    while (need_resched())
        idle_loop_run();
}

} // namespace ktest
