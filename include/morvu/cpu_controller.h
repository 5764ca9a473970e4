// The CPU controller's callbacks and file handlers, for the control-group
// core. Show handlers write the file's text into the buffer (0, or -1 when
// it did not fit); write handlers take the terminated text written and
// return 0 or an error.
#pragma once
#include <morvu/types.h>

struct task_group;
struct task_struct;
struct seq_buf;

// The root group for no parent, a new group or -ENOMEM as an error pointer.
task_group *cpu_controller_alloc(task_group *parent);
void cpu_controller_online(task_group *tg, task_group *parent);
void cpu_controller_released(task_group *tg);
void cpu_controller_free(task_group *tg);
// "cpu.stat" on the unified hierarchy.
int cpu_controller_stat_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_controller_can_attach(task_group *tg, task_struct *const *tasks, unsigned int count);
void cpu_controller_attach(task_group *tg, task_struct *const *tasks, unsigned int count);
void cpu_controller_fork(task_struct *p, task_group *tg);

// Unified hierarchy: "weight", "weight.nice", "max".
int cpu_weight_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_weight_write(task_group *tg, char *buf);
int cpu_weight_nice_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_weight_nice_write(task_group *tg, char *buf);
int cpu_max_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_max_write(task_group *tg, char *buf);

// Legacy hierarchy: "shares", "cfs_quota_us", "cfs_period_us", "stat",
// "rt_runtime_us", "rt_period_us".
int cpu_shares_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_shares_write(task_group *tg, char *buf);
int cpu_cfs_quota_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_cfs_quota_write(task_group *tg, char *buf);
int cpu_cfs_period_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_cfs_period_write(task_group *tg, char *buf);
int cpu_stat_show(task_group *tg, seq_buf *s);
int cpu_rt_runtime_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_rt_runtime_write(task_group *tg, char *buf);
int cpu_rt_period_show(task_group *tg, seq_buf *s);
[[nodiscard]] int cpu_rt_period_write(task_group *tg, char *buf);
