// The running task: kernel code keeps it in r2 (the exception entry and the
// stack switch load it there).
#pragma once

struct task_struct;

inline task_struct *ppc_current()
{
    task_struct *t;
    __asm__("mr %0, 2" : "=r"(t));
    return t;
}
