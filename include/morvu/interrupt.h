// Requesting interrupt lines, enabling and disabling them, and the deferred
// work that runs on the way out of interrupts: softirqs and tasklets.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/atomic.h>
#include <morvu/bitops.h>
#include <morvu/irq.h>

// Request flags (the low four bits are a trigger code).
constexpr unsigned long IRQ_REQ_SHARED = 0x80;
constexpr unsigned long IRQ_REQ_PROBE_SHARED = 0x100;
constexpr unsigned long IRQ_REQ_TIMER_BIT = 0x200;
constexpr unsigned long IRQ_REQ_PERCPU = 0x400;
constexpr unsigned long IRQ_REQ_NOBALANCE = 0x800;
constexpr unsigned long IRQ_REQ_POLL = 0x1000;
constexpr unsigned long IRQ_REQ_ONESHOT = 0x2000;
constexpr unsigned long IRQ_REQ_NO_SUSPEND = 0x4000;
constexpr unsigned long IRQ_REQ_NO_THREAD = 0x10000;
constexpr unsigned long IRQ_REQ_COND_SUSPEND = 0x40000;
constexpr unsigned long IRQ_REQ_NO_AUTOEN = 0x80000;
constexpr unsigned long IRQ_REQ_TIMER = 0x14200;

extern bool force_irqthreads;

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char *name, void *dev);
[[nodiscard]] inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                     const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                          const char *name, void *dev_id);
const char *free_irq(unsigned int irq, void *dev_id);

// Managed forms: the line is freed when the device's driver unbinds.
struct device;
[[nodiscard]] int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                            irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
                                            void *dev_id);
[[nodiscard]] int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                               unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(device *dev, unsigned int irq, void *dev_id);
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                       const char *devname, void *percpu_dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void irq_enable_core(irq_descriptor *desc);
void synchronize_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
void irq_wake_thread(unsigned int irq, void *dev_id);

// Chip state selectors.
constexpr int IRQCHIP_STATE_PENDING = 0;
constexpr int IRQCHIP_STATE_ACTIVE = 1;
constexpr int IRQCHIP_STATE_MASKED = 2;
constexpr int IRQCHIP_STATE_LINE_LEVEL = 3;
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

// Softirq vectors.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
};
static_assert(RCU_SOFTIRQ + 1 == NR_SOFTIRQS);

struct softirq_action {
    void (*action)(softirq_action *h);
};
extern const char *const softirq_names[NR_SOFTIRQS];
extern task_struct *ksoftirqd;

void softirq_register_action(unsigned int nr, void (*action)(softirq_action *));
void softirq_mark_pending(unsigned int nr);
void softirq_raise_irqs_off(unsigned int nr);
void softirq_raise(unsigned int nr);
void softirq_run_pending();
// Entered and left with interrupts disabled; the stack switch calls it.
extern "C" void softirq_run_handlers();
void softirq_boot_init();
u32 softirq_pending_mask();

// Tasklets: small callbacks the HI and TASKLET vectors run.
struct tasklet {
    tasklet *next;
    unsigned long state;
    atomic_t count;
    bool use_callback;
    union {
        void (*func)(unsigned long data);
        void (*callback)(tasklet *t);
    };
    unsigned long data;
};
constexpr unsigned int TASKLET_STATE_SCHED = 0;

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(tasklet *t, void (*callback)(tasklet *));
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
inline void tasklet_schedule(tasklet *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(tasklet *t) { atomic_inc(&t->count); }
inline void tasklet_disable(tasklet *t) { tasklet_disable_nosync(t); }
inline void tasklet_enable(tasklet *t) { atomic_dec(&t->count); }
void tasklet_kill(tasklet *t);
