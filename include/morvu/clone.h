// Creation requests: the clone flags, the kernel's request record and the
// clone3 user record.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

constexpr u64 CLONE_VM = 0x100;
constexpr u64 CLONE_FS = 0x200;
constexpr u64 CLONE_FILES = 0x400;
constexpr u64 CLONE_SIGHAND = 0x800;
constexpr u64 CLONE_PIDFD = 0x1000;
constexpr u64 CLONE_PTRACE = 0x2000;
constexpr u64 CLONE_VFORK = 0x4000;
constexpr u64 CLONE_PARENT = 0x8000;
constexpr u64 CLONE_THREAD = 0x10000;
constexpr u64 CLONE_SYSVSEM = 0x40000;
constexpr u64 CLONE_SETTLS = 0x80000;
constexpr u64 CLONE_PARENT_SETTID = 0x100000;
constexpr u64 CLONE_CHILD_CLEARTID = 0x200000;
constexpr u64 CLONE_DETACHED = 0x400000;
constexpr u64 CLONE_UNTRACED = 0x800000;
constexpr u64 CLONE_CHILD_SETTID = 0x1000000;
constexpr u64 CLONE_IO = 0x80000000u;
constexpr u64 CLONE_CLEAR_SIGHAND = 1ull << 32;
constexpr u64 CLONE_INTO_CGROUP = 1ull << 33;

constexpr unsigned int MAX_PID_NS_LEVEL = 32;

struct clone_request {
    u64 flags;
    int *pidfd;
    int *child_tid;
    int *parent_tid;
    int exit_signal;
    unsigned long stack;
    unsigned long stack_size;
    unsigned long tls;
    int *set_tid;
    size_t set_tid_size;
    int cgroup;
    int io_thread;
    void *cgrp;
    void *cset;
};

// The clone3 record as user space lays it out: 64-bit big-endian fields.
struct clone3_user_args {
    u64 flags;
    u64 pidfd;
    u64 child_tid;
    u64 parent_tid;
    u64 exit_signal;
    u64 stack;
    u64 stack_size;
    u64 tls;
    u64 set_tid;
    u64 set_tid_size;
    u64 cgroup;
};
static_assert(sizeof(clone3_user_args) == 88);
constexpr size_t CLONE3_ARGS_SIZE_MIN = 64;
constexpr size_t CLONE3_ARGS_SIZE_MAX = 4096;

// Reads and checks a clone3 record; requested ids go into set_tid (32
// entries), which the request then points at.
[[nodiscard]] int fetch_clone3_args(clone_request *kargs, const void *uargs, size_t usize, int *set_tid);
// The flag, signal and stack rules of clone3; a valid stack is turned into
// its top.
bool clone3_args_valid(clone_request *kargs);

struct task_struct;
struct pid_object;
struct pt_regs;

// One fork's record of group-wide signals sent while it runs; on the
// caller's stack, linked into the caller's group.
struct fork_delayed_signals {
    u64 signal;
    hlist_node node;
};

// Creation: the new task, fully linked but not woken, or an error pointer.
// pid is null for a fresh one or &init_struct_pid for an idle task.
task_struct *clone_copy_task(pid_object *pid, int trace, int node, clone_request *args);
// The child's id as the caller sees it, or a negative error.
[[nodiscard]] long clone_task_common(clone_request *args);
task_struct *io_worker_task_spawn(int (*fn)(void *), void *arg, int node);
task_struct *idle_task_fork(int cpu);
// The rules of a private copy of what the caller shares, after the fact.
[[nodiscard]] int unshare_apply(unsigned long flags);
[[nodiscard]] int files_unshare_for_exec(void);

long clone3_syscall(const void *uargs, size_t size);
long fork_syscall(void);
long vfork_syscall(void);
long clone_syscall(unsigned long flags, unsigned long newsp, int *parent_tid, unsigned long tls, int *child_tid);
long set_tid_address_syscall(int *tidptr);
long unshare_syscall(unsigned long flags);
