// Waiting for children: the option words, the exit-code word and the
// siginfo causes it turns into, and the checks of the wait calls.
#pragma once
#include <morvu/types.h>
#include <morvu/errno.h>

constexpr unsigned int wait_nohang = 0x1;
constexpr unsigned int wait_stopped = 0x2;
constexpr unsigned int wait_exited = 0x4;
constexpr unsigned int wait_continued = 0x8;
constexpr unsigned int wait_nowait = 0x01000000;
constexpr unsigned int wait_nothread = 0x20000000;
constexpr unsigned int wait_all = 0x40000000;
constexpr unsigned int wait_clone = 0x80000000;

constexpr int cld_exited = 1;
constexpr int cld_killed = 2;
constexpr int cld_dumped = 3;
constexpr int cld_trapped = 4;
constexpr int cld_stopped = 5;
constexpr int cld_continued = 6;

constexpr int p_all = 0;
constexpr int p_pid = 1;
constexpr int p_pgid = 2;
constexpr int p_pidfd = 3;

// The pid types a wait names: a thread, a process group, or any child.
constexpr int wait_type_thread = 0;
constexpr int wait_type_pgrp = 2;
constexpr int wait_type_any = 4;

constexpr unsigned int wait4_options_allowed =
    wait_nohang | wait_stopped | wait_continued | wait_nothread | wait_all | wait_clone;
constexpr unsigned int waitid_options_allowed = wait4_options_allowed | wait_exited | wait_nowait;

// The exit-code word of a normal exit: only the low 8 bits of the code.
constexpr int exit_code_of_status(long code) { return (int)((code & 0xff) << 8); }
constexpr int stop_code_word(int code) { return (code << 8) | 0x7f; }
constexpr int continue_code_word = 0xffff;

struct wait_cause {
    int cause;
    int status;
};

// What siginfo reports for an exit-code word.
constexpr wait_cause wait_cause_of(int code)
{
    if (code & 0x80)
        return {cld_dumped, code & 0x7f};
    if (code & 0x7f)
        return {cld_killed, code & 0x7f};
    return {cld_exited, code >> 8};
}

constexpr bool wait4_options_valid(unsigned int options) { return !(options & ~wait4_options_allowed); }
constexpr bool waitid_options_valid(unsigned int options)
{
    return !(options & ~waitid_options_allowed) && (options & (wait_stopped | wait_exited | wait_continued));
}

// A wait's target from wait4's pid: 0 on success with the type and the
// number it names (0 for the caller's process group), or a negative error.
struct wait_target {
    int type;
    int nr;
};
constexpr int wait4_target(int upid, wait_target *t)
{
    if (upid == (int)0x80000000)
        return -ESRCH; // -INT_MIN has no value
    if (upid == -1)
        *t = {wait_type_any, 0};
    else if (upid < 0)
        *t = {wait_type_pgrp, -upid};
    else if (upid == 0)
        *t = {wait_type_pgrp, 0};
    else
        *t = {wait_type_thread, upid};
    return 0;
}

// waitid's kind and id; pidfds are resolved by the caller.
constexpr int waitid_target(int which, int id, wait_target *t)
{
    switch (which) {
    case p_all:
        *t = {wait_type_any, 0};
        return 0;
    case p_pid:
        if (id <= 0)
            return -EINVAL;
        *t = {wait_type_thread, id};
        return 0;
    case p_pgid:
        if (id < 0)
            return -EINVAL;
        *t = {wait_type_pgrp, id};
        return 0;
    case p_pidfd:
        if (id < 0)
            return -EINVAL;
        *t = {wait_type_thread, id};
        return 0;
    default:
        return -EINVAL;
    }
}

struct pid_object;
// Kernel form for helpers: waits for that pid's exit and stores a non-zero
// status; the pid or a negative error.
long wait_for_pid_exit(pid_object *pid, int *status);
long wait4_syscall(int upid, int *stat_addr, unsigned int options, void *ru);
long waitpid_syscall(int upid, int *stat_addr, unsigned int options);
long waitid_syscall(int which, int upid, void *infop, unsigned int options, void *ru);
long exit_syscall(int code);
long exit_group_syscall(int code);
[[noreturn]] void thread_group_exit(int exit_code);
[[noreturn]] void complete_and_exit(struct completion_event *comp, long code);
bool current_pgrp_is_orphaned(void);
void parent_wait_wake(struct task_struct *child, struct task_struct *parent);
void task_reap(struct task_struct *p);
void mm_owner_reassign(struct mm_struct *mm);
// With interrupts masked: the group has no member other than ignored whose
// parent is in another group of its session.
bool will_become_orphaned_pgrp(pid_object *pgrp, const struct task_struct *ignored);
bool has_stopped_jobs(pid_object *pgrp);

// Ends the current task with the signal after an oops.
[[noreturn]] void die_after_oops(int sig);
// The "oops_limit" setting (0: none) and the oopses counted so far.
extern unsigned int oops_limit;
extern unsigned int oops_count;
