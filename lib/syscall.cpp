// Snapshot of a task's system call from its saved register frame.
#include <morvu/syscall_snapshot.h>
#include <morvu/errno.h>
#include <asm/syscall.h>
#include <morvu/sched.h>
#include <morvu/string.h>

int syscall_snapshot_collect(const pt_regs *regs, syscall_snapshot *info)
{
    if (!regs)
        return -EAGAIN;
    info->sp = user_stack_pointer(regs);
    info->instruction_pointer = instruction_pointer(regs);
    info->nr = (s32)syscall_get_nr(regs);
    unsigned long args[6] = {};
    if (info->nr != -1)
        syscall_get_arguments(regs, args);
    for (int i = 0; i < 6; i++)
        info->args[i] = args[i];
    return 0;
}

int task_syscall_snapshot(task_struct *task, syscall_snapshot *info)
{
    if (task != get_current() && task->state == TASK_RUNNING)
        return -EAGAIN;
    if (!try_get_task_stack(task)) {
        memset(info, 0, sizeof(*info));
        info->nr = -1;
        return 0;
    }
    int err = syscall_snapshot_collect(task->thread.regs, info);
    put_task_stack(task);
    return err ? -EAGAIN : 0;
}
