// The out-of-memory killer's decision interface, until the reclaim issue
// builds the killer: no task is ever eligible.
#pragma once
#include <morvu/types.h>
#include <morvu/mutex.h>

struct zonelist;
struct mem_cgroup;
struct nodemask_t;

struct oom_request {
    ::zonelist *zonelist;
    const nodemask_t *nodemask;
    mem_cgroup *memcg;
    u32 gfp_mask;
    int order;
    unsigned long totalpages;
    unsigned long chosen_points;
};

extern sleep_mutex oom_decision_lock;
// Held: oom_decision_lock. False when no task was eligible.
bool oom_select_and_kill(oom_request *req);
