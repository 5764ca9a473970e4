// CPU hot-plug states: numbered start-up and teardown callbacks, run per
// CPU (or per registered instance) as a CPU comes up or goes down. The one
// CPU here never goes down, so the table is mostly a registry; registering
// with invoke runs the start-up callback at once for the boot CPU.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>

// State numbers. 0 and 220 are the fixed ends; two ranges are handed out.
constexpr int CPUHP_OFFLINE = 0;
constexpr int CPUHP_SLUB_DEAD = 11;
constexpr int CPUHP_SOFTIRQ_DEAD = 15;
constexpr int CPUHP_BLOCK_SOFTIRQ_DEAD = 21;
constexpr int CPUHP_BLK_MQ_DEAD = 24;
constexpr int CPUHP_FS_BUFF_DEAD = 25;
constexpr int CPUHP_PRINTK_DEAD = 26;
constexpr int CPUHP_MM_MEMCQ_DEAD = 27;
constexpr int CPUHP_RADIX_DEAD = 29;
constexpr int CPUHP_PAGE_ALLOC = 30;
constexpr int CPUHP_NET_DEV_DEAD = 31;
constexpr int CPUHP_TOPOLOGY_PREPARE = 56;
constexpr int CPUHP_BP_PREPARE_DYN = 67;
constexpr int CPUHP_BP_PREPARE_DYN_END = 87;
constexpr int CPUHP_AP_BLK_MQ_ONLINE = 152;
constexpr int CPUHP_AP_BASE_CACHEINFO_ONLINE = 185;
constexpr int CPUHP_AP_ONLINE_DYN = 186;
constexpr int CPUHP_AP_ONLINE_DYN_END = 216;
constexpr int CPUHP_ONLINE = 220;
constexpr int CPUHP_NR_STATES = 221;

// A single-instance state calls its callbacks with the CPU; a multi-instance
// state calls them with the CPU and one instance node.
union cpuhp_callback {
    int (*single)(unsigned int cpu);
    int (*multi)(unsigned int cpu, hlist_node *node);
};

struct cpuhp_step {
    const char *name; // free while null
    cpuhp_callback startup;
    cpuhp_callback teardown;
    hlist_head list;  // instances, most recent first
    u8 multi_instance;
};

struct cpuhp_cpu_record {
    int state;
};

extern cpuhp_cpu_record cpuhp_cpu_state;

// The state's number for a dynamic online state, 0 for a fixed one, or a
// negative error. May sleep: callbacks run under the state mutex.
[[nodiscard]] int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_callback startup,
                                      cpuhp_callback teardown, bool multi_instance);
[[nodiscard]] int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, cpuhp_callback startup,
                                                 cpuhp_callback teardown, bool multi_instance);
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
[[nodiscard]] int __cpuhp_state_add_instance(int state, hlist_node *node, bool invoke);
[[nodiscard]] int cpuhp_state_add_instance_locked(int state, hlist_node *node, bool invoke);
[[nodiscard]] int __cpuhp_state_remove_instance(int state, hlist_node *node, bool invoke);

[[nodiscard]] inline int cpuhp_setup_state(int state, const char *name, int (*startup)(unsigned int),
                                           int (*teardown)(unsigned int))
{
    return __cpuhp_setup_state(state, name, true, {.single = startup}, {.single = teardown}, false);
}
[[nodiscard]] inline int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int),
                                                   int (*teardown)(unsigned int))
{
    return __cpuhp_setup_state(state, name, false, {.single = startup}, {.single = teardown}, false);
}
[[nodiscard]] inline int cpuhp_setup_state_multi(int state, const char *name,
                                                 int (*startup)(unsigned int, hlist_node *),
                                                 int (*teardown)(unsigned int, hlist_node *))
{
    return __cpuhp_setup_state(state, name, false, {.multi = startup}, {.multi = teardown}, true);
}
inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(int state) { __cpuhp_remove_state(state, false); }
inline void cpuhp_remove_multi_state(int state) { __cpuhp_remove_state(state, false); }

// Runs the state's start-up callback (bring-up) or teardown callback for
// the CPU: for one instance node, or for every instance when node is null,
// undoing the ones that succeeded when one fails. Caller holds the mutex.
int cpuhp_invoke(unsigned int cpu, int state, bool bringup, hlist_node *node);
extern sleep_mutex cpuhp_state_mutex;

// The boot CPU's start-up steps.
void boot_cpu_mark_up();
void boot_cpu_hotplug_state_init();
