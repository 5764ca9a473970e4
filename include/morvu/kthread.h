// Kernel threads: created by kthreadd on request, controlled through their
// kthread_control (stop, park, result); kthread workers run a private
// queue of items.
#pragma once
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/timer.h>
#include <morvu/completion.h>
#include <morvu/err.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

struct task_struct;
struct cgroup_subsys_state;

constexpr unsigned long KTHREAD_IS_PER_CPU = 0;
constexpr unsigned long KTHREAD_SHOULD_STOP = 1;
constexpr unsigned long KTHREAD_SHOULD_PARK = 2;

struct kthread_control {
    unsigned long flags;
    unsigned int cpu;
    int (*threadfn)(void *data);
    void *data;
    completion_event parked;
    completion_event exited;
    cgroup_subsys_state *blkcg_css;
};

extern task_struct *kthreadd_task;
int kthreadd_main(void *unused);

// The thread exists but has not run its function: wake_up_process starts it.
[[nodiscard]] __printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                                 const char *namefmt, ...);
#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
[[nodiscard]] task_struct *kthread_create_for_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                                  const char *namefmt);
// Created and woken.
[[nodiscard]] task_struct *kthread_run(int (*threadfn)(void *data), void *data, const char *name);
void kthread_bind(task_struct *p, unsigned int cpu);
void kthread_bind_to_mask(task_struct *p, unsigned long mask);
void kthread_mark_per_cpu(task_struct *p, int cpu);
int kthread_stop(task_struct *k);
bool kthread_should_stop();
bool kthread_should_park();
bool __kthread_should_park(task_struct *k);
bool kthread_freezable_should_stop(bool *was_frozen);
[[nodiscard]] int kthread_park(task_struct *k);
void kthread_parkme();
void kthread_unpark(task_struct *k);
void *kthread_data(task_struct *k);
void *kthread_data_probe(task_struct *k);
void *kthread_func(task_struct *k);
[[noreturn]] void kthread_end_self(long code);
void kthread_control_free(task_struct *k);
int kthread_fork_node(task_struct *k);

// kthread workers.
struct kthread_work_item;
using kthread_work_func_t = void (*)(kthread_work_item *work);

struct kthread_worker_rec {
    unsigned int flags;
    list_head work_list;
    list_head delayed_work_list;
    task_struct *task;
    kthread_work_item *current_work;
};

struct kthread_work_item {
    list_head node{&node, &node};
    kthread_work_func_t func = nullptr;
    kthread_worker_rec *worker = nullptr;
    int canceling = 0;
};

struct kthread_delayed_work_item {
    kthread_work_item work;
    wheel_timer timer;
};

void kthread_delayed_work_timer_fn(wheel_timer *t);
void __kthread_init_worker(kthread_worker_rec *worker, const char *name, void *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), #worker, nullptr)
inline void kthread_init_work(kthread_work_item *work, kthread_work_func_t fn)
{
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
    work->canceling = 0;
}
void kthread_init_delayed_work(kthread_delayed_work_item *dwork, kthread_work_func_t fn);

[[nodiscard]] __printf(2, 3) kthread_worker_rec *kthread_create_worker(unsigned int flags, const char *namefmt, ...);
[[nodiscard]] __printf(3, 4) kthread_worker_rec *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
                                                                              const char *namefmt, ...);
int kthread_worker_fn(void *worker_ptr);
bool kthread_queue_work(kthread_worker_rec *worker, kthread_work_item *work);
bool kthread_queue_delayed_work(kthread_worker_rec *worker, kthread_delayed_work_item *dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker_rec *worker, kthread_delayed_work_item *dwork, unsigned long delay);
void kthread_flush_work(kthread_work_item *work);
void kthread_flush_worker(kthread_worker_rec *worker);
bool kthread_cancel_work_sync(kthread_work_item *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work_item *dwork);
void kthread_destroy_worker(kthread_worker_rec *worker);
