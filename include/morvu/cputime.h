// Processor time categories, the per-group CPU-use records and the
// reporting forms of task and group times.
#pragma once
#include <morvu/types.h>
#include <morvu/jiffies.h>

struct task_struct;
struct seq_file;

enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

// The processor's time per category, ns; read by /proc/stat.
struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};
extern kernel_cpustat kcpustat;

// A sample of run time and tick-sampled user and system time.
struct task_cputime {
    u64 stime;
    u64 utime;
    u64 sum_exec_runtime;
};

struct prev_cputime;
void cputime_user_add(task_struct *p, u64 ns);
void cputime_system_add(task_struct *p, unsigned int hardirq_offset, u64 ns);
void cputime_system_index_add(task_struct *p, u64 ns, cpu_usage_stat index);
void cputime_guest_add(task_struct *p, u64 ns);
void group_cputime_sum(task_struct *p, task_cputime *times);
void cputime_scale_monotonic(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st);

// A cpuacct control group: usage and categories of its single processor.
struct cpuacct {
    u64 usage;
    kernel_cpustat *cpustat;
    cpuacct *parent;
};
extern cpuacct root_cpuacct;

// The task's group: the root record until control groups are set up.
cpuacct *task_cpuacct(const task_struct *task);

// The run time as it accrues, to the task's group and every ancestor.
inline void cpuacct_add_runtime(task_struct *p, u64 ns)
{
    for (cpuacct *ca = task_cpuacct(p); ca; ca = ca->parent)
        ca->usage += ns;
}
// The categories of the groups below the root (the root's are the
// processor's own); inline, since the tick finds no such group.
inline void cpuacct_category_add(task_struct *p, int index, u64 ns)
{
    for (cpuacct *ca = task_cpuacct(p); ca != &root_cpuacct && ca; ca = ca->parent)
        ca->cpustat->cpustat[index] += ns;
}
cpuacct *cpuacct_group_alloc(cpuacct *parent);
void cpuacct_group_free(cpuacct *ca);
u64 cpuacct_usage_read(cpuacct *ca);
int cpuacct_usage_write(cpuacct *ca, u64 val);
u64 cpuacct_usage_user_read(cpuacct *ca);
u64 cpuacct_usage_sys_read(cpuacct *ca);
int cpuacct_percpu_show(seq_file *m, cpuacct *ca);
int cpuacct_percpu_user_show(seq_file *m, cpuacct *ca);
int cpuacct_percpu_sys_show(seq_file *m, cpuacct *ca);
int cpuacct_all_show(seq_file *m, cpuacct *ca);
int cpuacct_stats_show(seq_file *m, cpuacct *ca);
