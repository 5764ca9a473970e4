// Stand-ins for the tracing access rules (every task runs as the kernel,
// so every access is allowed) and for the tracer side of system-call stops.
#include <morvu/ptrace_standin.h>

struct task_struct;

bool ptrace_access_allowed(task_struct *, unsigned int) { return true; }

// No tracer can attach yet, so no task is ever stopped.
void ptrace_report_syscall_stop(unsigned long) {}

// No generic requests exist yet.
long ptrace_request(task_struct *, long, unsigned long, unsigned long) { return -5; }
