// Host stand-in for the running task: the boot task unless a test points
// seam_current_task at a task of its own. The context count is one word of the test binary.
#pragma once

struct task_struct;

extern task_struct *seam_current_task;
inline task_struct *get_current() { return seam_current_task; }

extern unsigned int __preempt_count;
