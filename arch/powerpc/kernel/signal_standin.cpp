// Stand-in for the return-to-user work: no signals yet.
#include <asm/ptrace.h>

extern "C" void ppc_do_notify_resume(pt_regs *regs, unsigned long flags);
extern "C" void ppc_do_notify_resume(pt_regs *, unsigned long) {}
