// Stand-in for the tracing access rules: every task runs as the kernel, so
// every access is allowed.
struct task_struct;

bool ptrace_access_allowed(task_struct *, unsigned int) { return true; }
