// The tasks-trace flavour record and its grace-period steps, shared with
// the host tests.
#pragma once
#include <morvu/rcupdate.h>
#include <morvu/wait.h>
#include <morvu/atomic.h>

struct task_struct;

struct rcu_tasks_flavour {
    rcu_callback_node *cbs_head;
    rcu_callback_node **cbs_tail;
    wait_queue cbs_wait;
    unsigned long gp_sleep;     // ticks after each batch
    int init_fract;             // first divisor of the holdout back-off
    task_struct *kthread_ptr;   // null until the thread first runs
    void (*gp_func)(rcu_tasks_flavour *rtp);
    void (*pregp_func)();
    void (*pertask_func)(task_struct *t, list_head *holdouts);
    void (*postscan_func)(list_head *holdouts);
    void (*holdouts_func)(list_head *holdouts, bool need_report, bool *first_report);
    void (*postgp_func)(rcu_tasks_flavour *rtp);
    void (*call_func)(rcu_callback_node *node, rcu_callback_t func);
    const char *name;
    const char *kname;
};

extern rcu_tasks_flavour rcu_tasks_trace;
extern atomic_t trc_readers_pending;

void rcu_tasks_gp_scan(rcu_tasks_flavour *rtp);
int rcu_tasks_gp_kthread(void *arg);
void rcu_tasks_trace_hooks_init(rcu_tasks_flavour *rtp);
void rcu_tasks_for_each_thread(void (*fn)(task_struct *t, list_head *arg), list_head *arg);
void trc_prepare_gp();
void trc_scan_task(task_struct *t, list_head *holdouts);
void trc_after_scan(list_head *holdouts);
void trc_scan_holdouts(list_head *holdouts, bool need_report, bool *first_report);
void trc_report_stalled_task(task_struct *t, bool *first_report);
void trc_finish_gp(rcu_tasks_flavour *rtp);
