// The running task. In the kernel r2 always holds it: the compiler never
// allocates r2 (-ffixed-r2), the boot head loads it, exception entry reloads
// it from SPRG3 and the stack switch moves it to the next task.
#pragma once

struct task_struct;

register task_struct *current_task_reg __asm__("r2");

inline task_struct *get_current() { return current_task_reg; }

// The context count is the first word of the running task's record, so it
// follows the task across a switch.
#define __preempt_count (*reinterpret_cast<unsigned int *>(current_task_reg))
