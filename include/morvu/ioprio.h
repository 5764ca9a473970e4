// I/O priority values and the calls that set and read them.
#pragma once

struct task_struct;

[[nodiscard]] int ioprio_check_class(int value);
[[nodiscard]] int set_task_ioprio(task_struct *task, int value);
long ioprio_set_call(int which, int who, int value);
long ioprio_get_call(int which, int who);
