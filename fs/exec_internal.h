// Between the exec core and its two formats.
#pragma once
#include <morvu/binfmts.h>

struct pt_regs;
struct task_struct;

// Gives an exec-opened file its writer count back and drops it.
void exec_file_release(file *f);
void exec_request_free(bprm *b);
// The user register frame the new program starts from.
pt_regs *exec_user_regs(task_struct *t);

// Processor services the loader calls.
void start_thread(pt_regs *regs, unsigned long entry, unsigned long sp);
void thread_reset_debug_on_exec();
unsigned long ppc_align_stack_random(unsigned long sp);
unsigned long ppc_randomize_brk(mm_struct *mm);

// The vDSO in a new program's address space: 0 or an error, and its base.
int vdso_map_into_process(bprm *b, int uses_interp);
unsigned long vdso_base_get(const mm_struct *mm);

// Owned by the file-I/O, process, signal and asynchronous-ring code.
ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos);
[[nodiscard]] int files_unshare_for_exec();
// Kills the group's other threads; returns how many there were.
int kill_other_threads(task_struct *t);
// A tracing stop reporting event word code (event << 8 | signal).
void ptrace_trap_notify(int code);
void io_uring_cancel_on_exit(bool cancel_all);
