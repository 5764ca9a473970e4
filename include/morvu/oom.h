// The out-of-memory killer: the request record its callers fill, the lock
// they hold around it, and the settings of the vm sysctl table.
#pragma once
#include <morvu/types.h>
#include <morvu/mutex.h>

struct zonelist;
struct mem_cgroup;
struct nodemask_t;
struct notifier_entry;
struct task_struct;

enum oom_constraint : int {
    CONSTRAINT_NONE = 0,
    CONSTRAINT_CPUSET = 1,
    CONSTRAINT_MEMORY_POLICY = 2,
    CONSTRAINT_MEMCG = 3,
};

struct oom_control {
    ::zonelist *zonelist;
    nodemask_t *nodemask;
    mem_cgroup *memcg;
    u32 gfp_mask;
    int order; // -1: asked from the system-request key
    unsigned long totalpages;
    task_struct *chosen; // oom_chosen_aborted: a victim is still dying
    long chosen_points;
    oom_constraint constraint;
};

inline task_struct *oom_chosen_aborted() { return reinterpret_cast<task_struct *>(-1l); }

extern sleep_mutex oom_global_mutex;
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// Held: oom_global_mutex. True when progress was made.
bool oom_select_and_kill(oom_control *oc);
void oom_kill_process(oom_control *oc, const char *message);
long oom_task_badness(task_struct *t, unsigned long totalpages);
void pagefault_out_of_memory();
// An exiting victim no longer needs the reserves.
void oom_victim_exited();
[[nodiscard]] int register_oom_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_oom_notifier(notifier_entry *nb);
