// Process tracing: the access rule shared with /proc, pidfds and the
// address-space lookups.
#pragma once

struct task_struct;

// Access modes: one of read or attach, optionally without audit, judged by
// exactly one of the file-system or the real credentials.
constexpr unsigned int PTRACE_MODE_READ = 0x1;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x2;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 0x4;
constexpr unsigned int PTRACE_MODE_FSCREDS = 0x8;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;

// 0 or -EPERM.
[[nodiscard]] int ptrace_access_check(task_struct *task, unsigned int mode);
// The same under the task's allocation lock, as a yes or no.
bool ptrace_access_allowed(task_struct *task, unsigned int mode);
