// The scheduling entities every task carries, one per class that can run
// it. The queues they sit in are the scheduler's own (kernel/sched/sched.h).
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/hrtimer.h>

struct fair_queue;
struct rt_queue;

// A weight and its inverse 2^32 / weight (0: not computed yet).
struct load_weight {
    u32 weight;
    u32 inv_weight;
};

// Entity of the fair class: a task, or a task group queued in its parent.
struct fair_entity {
    load_weight load;
    rb_node run_node;           // in the owning queue's timeline
    list_head group_node;
    u32 on_rq;                  // 1 while queued, also while current
    u64 start_time;             // task clock when the charging interval began; 0: never ran
    u64 run_time;               // accumulated run time, ns
    u64 vruntime;               // compared by signed difference
    u64 prev_run_time;          // run_time when the entity last became current
    u64 migrations;
    int depth;
    fair_entity *parent;
    fair_queue *queue;          // where it is (or will be) queued
    fair_queue *own_queue;      // a group's own queue; null for a task
};

// Entity of the real-time class.
struct rt_entity {
    list_head run_list;
    unsigned long timeout;      // ticks run since the last wake-up
    unsigned long watchdog_stamp;
    unsigned int time_slice;    // round-robin ticks left
    u16 on_rq;
    u16 on_list;
    rt_entity *back;
    rt_entity *parent;
    rt_queue *queue;
    rt_queue *own_queue;
};

// Entity of the deadline class.
struct deadline_entity {
    rb_node node;
    u64 dl_runtime;             // declared runtime, relative deadline and period, ns
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;                  // bandwidth ratio, units of 2^-20
    u64 dl_density;
    s64 runtime;                // remaining
    u64 deadline;               // absolute, on the run-queue clock
    unsigned int flags;
    unsigned int state_bits;    // bit 7 throttled, 6 yielded, 5 non-contending, 4 overrun
    hr_timer replenish_timer;
    hr_timer inactive_timer;
    deadline_entity *pi_se;     // the entity whose parameters apply (itself unless boosted)
};
