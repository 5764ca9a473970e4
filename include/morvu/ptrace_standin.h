// Stand-ins for the tracer side of system-call stops and for secure
// computing, until their owners exist.
#pragma once

struct pt_regs;

// The traced task's system-call stop (message 1 at entry, 2 at exit).
void ptrace_report_syscall_stop(unsigned long message);
// Nonzero when the strict filter refuses the call in the frame.
int seccomp_strict_check(pt_regs *regs);
struct task_struct;
// The generic request handler for requests the processor part does not know.
long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
