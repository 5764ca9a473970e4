// CPU hot-plug states, the boot CPU's masks and the mitigation mode. The one
// CPU is brought up at start-up and never taken down: registering a state
// with invoke runs its start-up callback for CPU 0 when the CPU is already
// past that state, and teardowns run only when a state is removed.
#include <morvu/cpuhotplug.h>
#include <morvu/cpu.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>

namespace {
struct cpuhp_table {
    cpuhp_step steps[CPUHP_NR_STATES];
};
constexpr cpuhp_table cpuhp_table_initial()
{
    cpuhp_table t = {};
    t.steps[CPUHP_OFFLINE].name = "offline";
    t.steps[CPUHP_ONLINE].name = "online";
    return t;
}
constinit cpuhp_table cpuhp_steps = cpuhp_table_initial();
cpuhp_step *const cpuhp_step_table = cpuhp_steps.steps;
} // namespace

constinit cpuhp_cpu_record cpuhp_cpu_state = {};
// Serialises table changes and every callback they run: callbacks may
// sleep, but must not register or remove states.
DEFINE_MUTEX(cpuhp_state_mutex);

constinit cpumask __cpu_possible_mask = {};
constinit cpumask __cpu_present_mask = {};
constinit cpumask __cpu_online_mask = {};
constinit cpumask __cpu_active_mask = {};
constinit atomic_t __num_online_cpus = ATOMIC_INIT(0);

constinit int cpu_mitigations_mode = CPU_MITIGATIONS_AUTO;

namespace {

bool state_in_table(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

// The CPU has come up through this state already.
bool cpu_past(unsigned int cpu, int state) { return cpu == 0 && cpuhp_cpu_state.state >= state; }

int call_one(const cpuhp_step *sp, cpuhp_callback cb, unsigned int cpu, hlist_node *node)
{
    if (!sp->multi_instance)
        return cb.single ? cb.single(cpu) : 0;
    return cb.multi ? cb.multi(cpu, node) : 0;
}

} // namespace

int cpuhp_invoke(unsigned int cpu, int state, bool bringup, hlist_node *node)
{
    cpuhp_step *sp = &cpuhp_step_table[state];
    cpuhp_callback cb = bringup ? sp->startup : sp->teardown;
    if (!sp->multi_instance || node)
        return call_one(sp, cb, cpu, node);
    if (!cb.multi)
        return 0;
    int done = 0, ret = 0;
    for (hlist_node *n = sp->list.first; n; n = n->next) {
        ret = cb.multi(cpu, n);
        if (ret)
            break;
        done++;
    }
    if (!ret)
        return 0;
    cpuhp_callback undo = bringup ? sp->teardown : sp->startup;
    if (!undo.multi)
        return ret;
    for (hlist_node *n = sp->list.first; n && done; n = n->next, done--)
        WARN_ON_ONCE(undo.multi(cpu, n));
    return ret;
}

namespace {

// The first free entry of a dynamic range, or -ENOSPC.
int cpuhp_reserve_dynamic(int state)
{
    int first = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN : CPUHP_BP_PREPARE_DYN;
    int last = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN_END : CPUHP_BP_PREPARE_DYN_END;
    for (int i = first; i <= last; i++)
        if (!cpuhp_step_table[i].name)
            return i;
    WARN(1, "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

void cpuhp_step_clear(cpuhp_step *sp) { *sp = {}; }

} // namespace

int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, cpuhp_callback startup,
                                   cpuhp_callback teardown, bool multi_instance)
{
    if (!state_in_table(state) || !name)
        return -EINVAL;
    bool dynamic = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
    int ret = 0;
    mutex_lock(&cpuhp_state_mutex);
    if (dynamic) {
        int s = cpuhp_reserve_dynamic(state);
        if (s < 0) {
            ret = s;
            goto out;
        }
        state = s;
    } else if (cpuhp_step_table[state].name) {
        ret = -EBUSY;
        goto out;
    }
    {
        cpuhp_step *sp = &cpuhp_step_table[state];
        sp->startup = startup;
        sp->teardown = teardown;
        sp->name = name;
        sp->multi_instance = multi_instance;
        INIT_HLIST_HEAD(&sp->list);
        if (state >= CPUHP_BP_PREPARE_DYN && state <= CPUHP_BP_PREPARE_DYN_END && dynamic) {
            ret = state;
            goto out;
        }
        if (invoke && startup.single && cpu_past(0, state)) {
            ret = cpuhp_invoke(0, state, true, nullptr);
            if (ret) {
                cpuhp_step_clear(sp);
                goto out;
            }
        }
        ret = state >= CPUHP_AP_ONLINE_DYN && state <= CPUHP_AP_ONLINE_DYN_END && dynamic ? state : 0;
    }
out:
    mutex_unlock(&cpuhp_state_mutex);
    return ret;
}

// No hot-plug lock to hold on one CPU: both forms are the same.
int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_callback startup, cpuhp_callback teardown,
                        bool multi_instance)
{
    return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
}

void __cpuhp_remove_state_cpuslocked(int state, bool invoke)
{
    BUG_ON(!state_in_table(state));
    mutex_lock(&cpuhp_state_mutex);
    cpuhp_step *sp = &cpuhp_step_table[state];
    if (sp->multi_instance && !hlist_empty(&sp->list)) {
        WARN(1, "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && sp->teardown.single && cpu_past(0, state)) {
        // Removal cannot be refused.
        BUG_ON(cpuhp_invoke(0, state, false, nullptr));
    }
    cpuhp_step_clear(sp);
    mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(int state, bool invoke) { __cpuhp_remove_state_cpuslocked(state, invoke); }

int cpuhp_state_add_instance_locked(int state, hlist_node *node, bool invoke)
{
    if (!state_in_table(state) || !cpuhp_step_table[state].multi_instance)
        return -EINVAL;
    mutex_lock(&cpuhp_state_mutex);
    cpuhp_step *sp = &cpuhp_step_table[state];
    if (invoke && sp->startup.multi && cpu_past(0, state)) {
        int ret = cpuhp_invoke(0, state, true, node);
        if (ret) {
            mutex_unlock(&cpuhp_state_mutex);
            return ret;
        }
    }
    hlist_add_head(node, &sp->list);
    mutex_unlock(&cpuhp_state_mutex);
    return 0;
}

int __cpuhp_state_add_instance(int state, hlist_node *node, bool invoke)
{
    return cpuhp_state_add_instance_locked(state, node, invoke);
}

int __cpuhp_state_remove_instance(int state, hlist_node *node, bool invoke)
{
    BUG_ON(!state_in_table(state));
    if (!cpuhp_step_table[state].multi_instance)
        return -EINVAL;
    mutex_lock(&cpuhp_state_mutex);
    cpuhp_step *sp = &cpuhp_step_table[state];
    if (invoke && sp->teardown.multi && cpu_past(0, state))
        BUG_ON(cpuhp_invoke(0, state, false, node));
    hlist_del(node);
    mutex_unlock(&cpuhp_state_mutex);
    return 0;
}

void cpu_set_online(unsigned int cpu, bool online)
{
    unsigned long bit = 1ul << cpu;
    if (online) {
        if (!(__atomic_fetch_or(&__cpu_online_mask.bits[0], bit, __ATOMIC_RELAXED) & bit))
            atomic_inc(&__num_online_cpus);
    } else if (__atomic_fetch_and(&__cpu_online_mask.bits[0], ~bit, __ATOMIC_RELAXED) & bit) {
        atomic_dec(&__num_online_cpus);
    }
}

void __init boot_cpu_mark_up()
{
    cpu_set_online(0, true);
    __cpu_active_mask.bits[0] |= 1;
    __cpu_present_mask.bits[0] |= 1;
    __cpu_possible_mask.bits[0] |= 1;
}

void __init boot_cpu_hotplug_state_init()
{
    irq_save_guard irq;
    cpuhp_cpu_state.state = CPUHP_ONLINE;
}

bool cpu_mitigations_off() { return cpu_mitigations_mode == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt() { return cpu_mitigations_mode == CPU_MITIGATIONS_AUTO_NOSMT; }

int __init mitigations_option(char *arg)
{
    // A bare "mitigations" names no mode: reported like any other value.
    if (!arg)
        arg = const_cast<char *>("");
    if (!strcmp(arg, "off"))
        cpu_mitigations_mode = CPU_MITIGATIONS_OFF;
    else if (!strcmp(arg, "auto"))
        cpu_mitigations_mode = CPU_MITIGATIONS_AUTO;
    else if (!strcmp(arg, "auto,nosmt"))
        cpu_mitigations_mode = CPU_MITIGATIONS_AUTO_NOSMT;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_boot_option("mitigations", mitigations_option);
