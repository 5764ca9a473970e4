// Stand-in for secure computing: no task can enable a filter yet, so the
// flag that calls it is never set; a call would be allowed.
#include <morvu/ptrace_standin.h>

int seccomp_strict_check(pt_regs *) { return 0; }
