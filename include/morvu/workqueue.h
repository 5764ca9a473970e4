// Deferred work: items queued from any context run later in process
// context, in the kworker threads of shared pools.
#pragma once
#include <morvu/workqueue_types.h>
#include <morvu/timer.h>
#include <morvu/rcupdate.h>
#include <morvu/compiler.h>
#include <morvu/types.h>

struct workqueue;

struct delayed_work_item {
    work_item work;
    wheel_timer timer;
    workqueue *wq;
    int cpu;
};

struct rcu_work_item {
    work_item work;
    rcu_callback_node rcu;
    workqueue *wq;
};

struct execute_work {
    work_item work;
};

inline void INIT_WORK(work_item *work, work_func_t func)
{
    work->data = WORK_DATA_INIT;
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
void delayed_work_timer_fn(wheel_timer *timer);
void INIT_DELAYED_WORK(delayed_work_item *dwork, work_func_t func);
void INIT_DEFERRABLE_WORK(delayed_work_item *dwork, work_func_t func);
#define DELAYED_WORK_ITEM_INIT(n, f)                                                              \
    {                                                                                            \
        .work = {.data = WORK_DATA_INIT, .func = (f)},                                           \
        .timer = {{nullptr, nullptr}, 0, delayed_work_timer_fn, TIMER_FLAG_IRQSAFE}, .wq = nullptr, \
        .cpu = 0                                                                                 \
    }
inline void INIT_RCU_WORK(rcu_work_item *rwork, work_func_t func) { INIT_WORK(&rwork->work, func); }

inline bool work_pending(const work_item *work)
{
    return __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING;
}
inline bool delayed_work_pending(const delayed_work_item *dwork) { return work_pending(&dwork->work); }
inline delayed_work_item *to_delayed_work(work_item *work) { return container_of(work, delayed_work_item, work); }
inline rcu_work_item *to_rcu_work(work_item *work) { return container_of(work, rcu_work_item, work); }

// Flags of alloc_workqueue.
constexpr unsigned int WQ_UNBOUND = 0x2;
constexpr unsigned int WQ_FREEZABLE = 0x4;
constexpr unsigned int WQ_MEM_RECLAIM = 0x8;
constexpr unsigned int WQ_HIGHPRI = 0x10;
constexpr unsigned int WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned int WQ_SYSFS = 0x40;
constexpr unsigned int WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned int __WQ_DRAINING = 0x10000;
constexpr unsigned int __WQ_ORDERED = 0x20000;
constexpr unsigned int __WQ_LEGACY = 0x40000;
constexpr unsigned int __WQ_ORDERED_EXPLICIT = 0x80000;

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr int WQ_NAME_LEN = 24;

extern workqueue *system_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
extern workqueue *system_unbound_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;
// Memory management's own (memory-reclaim) queue, made by vmstat_setup.
extern workqueue *mm_percpu_wq;

// Queueing: any context. False when the item was already pending.
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
bool queue_work_node(int node, workqueue *wq, work_item *work);
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay);
bool queue_rcu_work(workqueue *wq, rcu_work_item *rwork);
int execute_in_process_context(work_func_t fn, execute_work *ew);
inline bool queue_work(workqueue *wq, work_item *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool queue_delayed_work(workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

// Waiting and taking back: these sleep (cancel_work and
// cancel_delayed_work do not).
[[nodiscard]] int run_work_on_every_cpu(work_func_t fn);
bool flush_work(work_item *work);
bool flush_delayed_work(delayed_work_item *dwork);
bool flush_rcu_work(rcu_work_item *rwork);
void flush_workqueue(workqueue *wq);
void drain_workqueue(workqueue *wq);
bool cancel_work(work_item *work);
bool cancel_delayed_work(delayed_work_item *dwork);
bool cancel_work_sync(work_item *work);
bool cancel_delayed_work_sync(delayed_work_item *dwork);

unsigned int work_busy(work_item *work);
bool workqueue_congested(int cpu, workqueue *wq);
work_item *current_work();

__printf(1, 4) workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
void destroy_workqueue(workqueue *wq);
void workqueue_set_max_active(workqueue *wq, int max_active);

// Kworker services for the scheduler, tasks and dumps.
struct task_struct;
void worker_note_sleeping(task_struct *task);
void worker_mark_running(task_struct *task);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void worker_comm_format(char *buf, size_t size, task_struct *task);
void worker_info_print(const char *log_lvl, task_struct *task);
bool worker_self_is_rescuer();
void workqueues_dump_busy();

// Start-up: after the scheduler, and in process 1 before the start-up levels.
void workqueue_boot_init();
void workqueue_start_workers();
