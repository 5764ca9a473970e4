// Stand-ins for the tracer side of system-call stops and the generic
// requests, until tracing is built.
#include <morvu/ptrace_standin.h>

struct task_struct;

// No tracer can attach yet, so no task is ever stopped.
void ptrace_report_syscall_stop(unsigned long) {}

// No generic requests exist yet.
long ptrace_request(task_struct *, long, unsigned long, unsigned long) { return -5; }
