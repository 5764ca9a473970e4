// Interrupt lines: the descriptor of each interrupt number, the chip-level
// view of a line, the controller operation table, installed handlers and
// the flow handlers that drive a controller for one kind of line.
#pragma once
#include <morvu/kobject.h>
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/atomic.h>
#include <morvu/mutex.h>
#include <morvu/rcupdate.h>
#include <morvu/wait.h>

struct irq_descriptor;
struct irq_map_domain;
struct irq_chip_ops;
struct seq_file;
struct device;
struct module;
struct task_struct;
struct proc_dir_entry;

// Handler results; several handlers' results are OR-ed.
using irqreturn_t = unsigned int;
constexpr irqreturn_t IRQ_RET_NONE = 0;
constexpr irqreturn_t IRQ_RET_HANDLED = 1;
constexpr irqreturn_t IRQ_WAKE_THREAD = 2;

using irq_handler_t = irqreturn_t (*)(int irq, void *dev_id);
using irq_flow_handler_t = void (*)(irq_descriptor *desc);

// The compile-time interrupt count and the ceiling of nr_irqs.
constexpr unsigned int NR_IRQS = 512;
constexpr unsigned int IRQ_BITMAP_BITS = NR_IRQS + 8196;
extern unsigned int nr_irqs;

// Trigger codes (line state, status settings and request flags).
constexpr u32 IRQ_TRIGGER_NONE = 0x0;
constexpr u32 IRQ_TRIGGER_RISING = 0x1;
constexpr u32 IRQ_TRIGGER_FALLING = 0x2;
constexpr u32 IRQ_TRIGGER_BOTH = 0x3;
constexpr u32 IRQ_TRIGGER_HIGH = 0x4;
constexpr u32 IRQ_TRIGGER_LOW = 0x8;
constexpr u32 IRQ_TRIGGER_LEVEL_MASK = 0xc;
constexpr u32 IRQ_TRIGGER_MASK = 0xf;
constexpr u32 IRQ_TRIGGER_DEFAULT = 0xf; // keep what the hardware has

// Status settings: what the line may do.
constexpr u32 IRQ_LEVEL = 0x100;
constexpr u32 IRQ_PER_CPU = 0x200;
constexpr u32 IRQ_NOPROBE = 0x400;
constexpr u32 IRQ_NOREQUEST = 0x800;
constexpr u32 IRQ_NOAUTOEN = 0x1000;
constexpr u32 IRQ_NOBALANCE = 0x2000;
constexpr u32 IRQ_MOVE_PROCESS = 0x4000;
constexpr u32 IRQ_NESTED = 0x8000;
constexpr u32 IRQ_NOTHREAD = 0x10000;
constexpr u32 IRQ_PERCPU_DEVID = 0x20000;
constexpr u32 IRQ_POLLED = 0x40000;
constexpr u32 IRQ_UNLAZY = 0x80000;
constexpr u32 IRQ_HIDE = 0x100000;
constexpr u32 IRQ_SETTINGS_MASK = 0x1fff0f;

// Core state, private to the interrupt core.
constexpr u32 IRQS_AUTODETECT = 0x1;
constexpr u32 IRQS_SPURIOUS_OFF = 0x2;
constexpr u32 IRQS_POLLING = 0x8;
constexpr u32 IRQS_ONE_SHOT = 0x20;
constexpr u32 IRQS_REPLAY = 0x40;
constexpr u32 IRQS_WAITING = 0x80;
constexpr u32 IRQS_PENDING = 0x200;
constexpr u32 IRQS_SUSPEND = 0x800;
constexpr u32 IRQS_NMI_LINE = 0x2000;
constexpr u32 IRQS_IN_SYSFS = 0x4000;
// No core state takes 0x100, so that the usual run clears replay, waiting
// and pending with it as one run of bits (one mask instruction).
constexpr u32 IRQS_NO_STATE = 0x100;
static_assert(((IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_POLLING | IRQS_ONE_SHOT | IRQS_REPLAY | IRQS_WAITING |
                IRQS_PENDING | IRQS_SUSPEND | IRQS_NMI_LINE | IRQS_IN_SYSFS) & IRQS_NO_STATE) == 0);
constexpr u32 IRQS_RUN_CLEAR = IRQS_REPLAY | IRQS_WAITING | IRQS_NO_STATE | IRQS_PENDING;

// Line state, the word shared with the chip level.
constexpr u32 IRQ_DATA_ACTIVATED = 0x200;
constexpr u32 IRQ_DATA_NOBALANCE = 0x400;
constexpr u32 IRQ_DATA_PER_CPU = 0x800;
constexpr u32 IRQ_DATA_LEVEL = 0x2000;
constexpr u32 IRQ_DATA_WAKEUP = 0x4000;
constexpr u32 IRQ_DATA_MOVE_PROCESS = 0x8000;
constexpr u32 IRQ_DATA_DISABLED = 0x10000;
constexpr u32 IRQ_DATA_MASKED = 0x20000;
constexpr u32 IRQ_DATA_INPROGRESS = 0x40000;
constexpr u32 IRQ_DATA_WAKE_ARMED = 0x80000;
constexpr u32 IRQ_DATA_MANAGED = 0x200000;
constexpr u32 IRQ_DATA_STARTED = 0x400000;
constexpr u32 IRQ_DATA_MANAGED_DOWN = 0x800000;
constexpr u32 IRQ_DATA_TRIGGER_SET = 0x2000000;

// Chip flags.
constexpr u32 IRQ_CHIP_SET_TYPE_MASKED = 0x1;
constexpr u32 IRQ_CHIP_EOI_IF_HANDLED = 0x2;
constexpr u32 IRQ_CHIP_SKIP_SET_WAKE = 0x10;
constexpr u32 IRQ_CHIP_ONESHOT_SAFE = 0x20;
constexpr u32 IRQ_CHIP_EOI_THREADED = 0x40;
constexpr u32 IRQ_CHIP_NMI = 0x100;

// Set-type results besides errors.
constexpr int IRQ_SET_MASK_OK = 0;
constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;
constexpr int IRQ_SET_MASK_OK_DONE = 2;

// The chip-level view of a line; chip operations receive it.
struct irq_data {
    unsigned int irq;
    unsigned int hwirq;
    u32 *common;
    const irq_chip_ops *chip;
    irq_map_domain *domain;
    void *chip_data;
};

struct msi_msg;
struct cpumask_word;

// An interrupt controller's operations, in slot order.
struct irq_chip_ops {
    device *parent_device = nullptr;
    const char *name = nullptr;
    unsigned int (*irq_startup)(irq_data *d) = nullptr;
    void (*irq_shutdown)(irq_data *d) = nullptr;
    void (*irq_enable)(irq_data *d) = nullptr;
    void (*irq_disable)(irq_data *d) = nullptr;
    void (*irq_ack)(irq_data *d) = nullptr;
    void (*irq_mask)(irq_data *d) = nullptr;
    void (*irq_mask_ack)(irq_data *d) = nullptr;
    void (*irq_unmask)(irq_data *d) = nullptr;
    void (*irq_eoi)(irq_data *d) = nullptr;
    int (*irq_set_affinity)(irq_data *d, const u32 *mask, bool force) = nullptr;
    int (*irq_retrigger)(irq_data *d) = nullptr;
    int (*irq_set_type)(irq_data *d, unsigned int type) = nullptr;
    int (*irq_set_wake)(irq_data *d, unsigned int on) = nullptr;
    void (*irq_bus_lock)(irq_data *d) = nullptr;
    void (*irq_bus_sync_unlock)(irq_data *d) = nullptr;
    void (*irq_cpu_online)(irq_data *d) = nullptr;
    void (*irq_cpu_offline)(irq_data *d) = nullptr;
    void (*irq_suspend)(irq_data *d) = nullptr;
    void (*irq_resume)(irq_data *d) = nullptr;
    void (*irq_pm_shutdown)(irq_data *d) = nullptr;
    void (*irq_calc_mask)(irq_data *d) = nullptr;
    void (*irq_print_chip)(irq_data *d, seq_file *p) = nullptr;
    int (*irq_request_resources)(irq_data *d) = nullptr;
    void (*irq_release_resources)(irq_data *d) = nullptr;
    void (*irq_compose_msi_msg)(irq_data *d, msi_msg *msg) = nullptr;
    void (*irq_write_msi_msg)(irq_data *d, msi_msg *msg) = nullptr;
    int (*irq_get_irqchip_state)(irq_data *d, int which, bool *state) = nullptr;
    int (*irq_set_irqchip_state)(irq_data *d, int which, bool state) = nullptr;
    int (*irq_set_vcpu_affinity)(irq_data *d, void *info) = nullptr;
    void (*ipi_send_single)(irq_data *d, unsigned int cpu) = nullptr;
    void (*ipi_send_mask)(irq_data *d, const u32 *dest) = nullptr;
    int (*irq_nmi_setup)(irq_data *d) = nullptr;
    void (*irq_nmi_teardown)(irq_data *d) = nullptr;
    u32 flags = 0;
};

// Thread-flag bits of an action, changed atomically.
constexpr unsigned int IRQ_THREAD_RUN = 0;
constexpr unsigned int IRQ_THREAD_WARNED = 1;
constexpr unsigned int IRQ_THREAD_AFFINITY = 2;
constexpr unsigned int IRQ_THREAD_FORCED = 3;
constexpr unsigned int IRQ_THREAD_READY = 4;

// One installed handler.
struct irq_handler_action {
    irq_handler_t handler = nullptr;
    void *dev_id = nullptr;
    void *percpu_dev_id = nullptr;
    irq_handler_action *next = nullptr;
    irq_handler_t thread_fn = nullptr;
    task_struct *thread = nullptr;
    irq_handler_action *secondary = nullptr;
    unsigned int irq = 0;
    unsigned int flags = 0;
    unsigned long thread_flags = 0;
    unsigned long thread_mask = 0;
    const char *name = nullptr;
    proc_dir_entry *dir = nullptr;
};

// One interrupt number's descriptor.
struct irq_descriptor {
    u32 line_state;
    void *handler_data;
    struct irq_data irq_data;
    u32 *percpu_count; // this processor's count: cpu_count below
    irq_flow_handler_t handle_irq;
    irq_handler_action *action;
    u32 status_settings;
    u32 core_state;
    unsigned int depth;
    unsigned int wake_depth;
    unsigned int total_count;
    u32 cpu_count; // beside the total: the count step needs no pointer
    unsigned int note_count;
    // A note count below this is the flow's in-line increment: 99,999, or 0
    // while the detector is off, a fixup mode is on or the line is polled.
    // Kept by irq_note_fast_refresh on every change of those settings.
    unsigned int note_fast_limit;
    unsigned int last_unhandled;
    unsigned int unhandled_count;
    atomic_t threads_handled;
    u32 threads_handled_last;
    u32 *percpu_enabled;
    u32 *percpu_affinity;
    unsigned long oneshot_mask;
    atomic_t threads_active;
    wait_queue wait_for_threads;
    proc_dir_entry *dir;
    rcu_callback_node rcu;
    sleep_mutex request_mutex;
    module *owner;
    const char *name;
    kobject kobj; // /sys/kernel/irq/<n>; its release frees the descriptor
};

// Interrupt and softirq counts of the processor.
constexpr unsigned int NR_SOFTIRQS = 10;
struct kernel_stat {
    unsigned int irqs_sum;
    unsigned int softirqs[NR_SOFTIRQS];
};
extern kernel_stat kstat;

// The number "interrupt" that does not exist.
constexpr unsigned int IRQ_NOT_CONNECTED = 0x80000000u;

// Line-state helpers on the chip-level record.
inline u32 irqd_state(const irq_data *d) { return *d->common; }
inline bool irqd_is_level_type(const irq_data *d) { return *d->common & IRQ_DATA_LEVEL; }
inline bool irqd_irq_disabled(const irq_data *d) { return *d->common & IRQ_DATA_DISABLED; }
inline bool irqd_irq_masked(const irq_data *d) { return *d->common & IRQ_DATA_MASKED; }
inline u32 irqd_get_trigger_type(const irq_data *d) { return *d->common & IRQ_TRIGGER_MASK; }
// Records a trigger chosen by the chip itself, marking it as set.
inline void irqd_set_trigger_type(irq_data *d, u32 type)
{
    *d->common = (*d->common & ~IRQ_TRIGGER_MASK) | (type & IRQ_TRIGGER_MASK);
    *d->common |= IRQ_DATA_TRIGGER_SET;
}
inline irq_descriptor *irq_data_to_desc(irq_data *d)
{
    return reinterpret_cast<irq_descriptor *>(reinterpret_cast<char *>(d->common) -
                                              __builtin_offsetof(irq_descriptor, line_state));
}
inline void *irq_data_get_irq_chip_data(const irq_data *d) { return d->chip_data; }
inline irq_handler_action *irq_desc_action_get(const irq_descriptor *desc) { return desc->action; }

// One entry of an allocation's affinity array.
struct irq_affinity_desc {
    u32 mask;
    u8 managed; // top bit
};

// Descriptors and dispatch.
irq_descriptor *irq_to_desc(unsigned int irq);
int generic_handle_irq(unsigned int irq);
// The same for the exception entry, which has no use for the result: in
// line there, so that the flow handler is the entry's own call.
extern irq_descriptor *irq_desc_low[NR_IRQS];
inline void generic_handle_irq_entry(unsigned int irq)
{
    irq_descriptor *desc = irq < NR_IRQS ? READ_ONCE(irq_desc_low[irq]) : irq_to_desc(irq);
    if (desc)
        desc->handle_irq(desc);
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const void *affinity);
#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
void irq_free_descs(unsigned int from, unsigned int cnt);
struct device;
int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const void *affinity);
unsigned int irq_next_allocated(unsigned int offset);
unsigned int irq_total_count(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, u32 *affinity);
irq_descriptor *irq_desc_lock_get(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void irq_desc_lock_put(irq_descriptor *desc, unsigned long flags, bool bus);
constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = 1;
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = 3;
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_chip(unsigned int irq, const irq_chip_ops *chip);
irq_data *irq_get_irq_data(unsigned int irq);
void handle_bad_irq(irq_descriptor *desc);
irqreturn_t no_action(int irq, void *dev_id);
irqreturn_t irq_event_run(irq_descriptor *desc);
irqreturn_t irq_actions_call(irq_descriptor *desc, unsigned int *flags);
void irq_thread_wake(irq_descriptor *desc, irq_handler_action *action);
// The count step of the flows: this CPU's, the line's and the system's.
inline void irq_desc_count(irq_descriptor *desc)
{
    desc->cpu_count++;
    desc->total_count++;
    kstat.irqs_sum++;
}
void print_irq_desc(unsigned int irq, irq_descriptor *desc);
void irq_descs_early_init();

// Start-up hooks of the descriptor table.
int irq_probe_count_default();
int irq_arch_early_init_default();
unsigned int irq_dyn_lower_bound(unsigned int from);

// Flow handlers.
void handle_level_irq(irq_descriptor *desc);
void handle_fasteoi_irq(irq_descriptor *desc);
void handle_edge_irq(irq_descriptor *desc);
void handle_simple_irq(irq_descriptor *desc);
void handle_untracked_irq(irq_descriptor *desc);
void handle_fasteoi_nmi(irq_descriptor *desc);
void handle_nested_irq(unsigned int irq);

// Line operations.
int irq_line_startup(irq_descriptor *desc, bool resend, bool force);
void irq_line_shutdown(irq_descriptor *desc);
void irq_line_shutdown_deactivate(irq_descriptor *desc);
int irq_line_activate(irq_descriptor *desc);
void irq_line_enable(irq_descriptor *desc);
void irq_line_disable(irq_descriptor *desc);
void irq_line_disable_core(irq_descriptor *desc, bool mask);
void irq_line_mask(irq_descriptor *desc);
void irq_line_unmask(irq_descriptor *desc);
void irq_line_unmask_threaded(irq_descriptor *desc);
void irq_line_percpu_enable(irq_descriptor *desc, unsigned int cpu);
void irq_line_percpu_disable(irq_descriptor *desc, unsigned int cpu);
int irq_trigger_set(irq_descriptor *desc, unsigned long trigger);
int irq_resend_check(irq_descriptor *desc, bool inject);

// Configuration.
int irq_set_irq_type(unsigned int irq, unsigned int type);
void irq_modify_status(unsigned int irq, u32 clear, u32 set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, bool is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip_ops *chip, irq_flow_handler_t handle,
                                   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip_ops *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, false, nullptr);
}
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
inline void irq_set_status_flags(unsigned int irq, u32 set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, u32 clear) { irq_modify_status(irq, clear, 0); }
int irq_chip_pm_hold(irq_data *data);
int irq_chip_pm_release(irq_data *data);
unsigned int irq_chip_noop_ret(irq_data *data);
void irq_chip_noop(irq_data *data);
void irq_chip_ack_bad(irq_data *data);

extern const irq_chip_ops no_irq_chip;
extern const irq_chip_ops dummy_irq_chip;
extern irq_handler_action irq_chained_action;

// Spurious detection.
void irq_note_result(irq_descriptor *desc, irqreturn_t result);
bool irq_poll_wait(irq_descriptor *desc);
extern bool noirqdebug;
extern int irqfixup;
// Nonzero while either setting asks the flow for more than its in-line
// count; kept by irq_note_settings_changed, which every write of them calls.
extern int irq_note_general;
void irq_note_settings_changed();
// The line's note_fast_limit from the settings and its IRQ_POLLED; under the
// descriptor's lock or before the line is live.
void irq_note_fast_refresh(irq_descriptor *desc);

// /proc/irq and /proc/interrupts.
void irq_proc_init();
void irq_proc_add(unsigned int irq, irq_descriptor *desc);
void irq_proc_remove(unsigned int irq, irq_descriptor *desc);
void irq_handler_proc_add(unsigned int irq, irq_handler_action *action);
void irq_handler_proc_remove(irq_handler_action *action);
int irq_interrupts_show(seq_file *p, unsigned int i);

// The architecture's extra rows of /proc/interrupts.
int ppc_show_irq_counters(seq_file *p, int width);
