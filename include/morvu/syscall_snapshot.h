// The system call a task is blocked in, as the process file system's
// "syscall" file shows it.
#pragma once
#include <morvu/types.h>

struct pt_regs;

struct syscall_snapshot {
    u64 sp;
    s32 nr; // -1 outside a system call
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};
static_assert(sizeof(syscall_snapshot) == 72);

// From a saved user register frame; -EAGAIN without one. The task side
// (its stack reference and saved frame) comes with the task records.
[[nodiscard]] int syscall_snapshot_collect(const pt_regs *regs, syscall_snapshot *info);

struct task_struct;
// The task's system call: the current task at once; another task only
// while it is off the processor (-EAGAIN when running or without a frame).
[[nodiscard]] int task_syscall_snapshot(task_struct *task, syscall_snapshot *info);
