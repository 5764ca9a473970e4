// Host stand-ins for the user-boundary code: the instruction-cache flush
// after writing a signal trampoline is recorded, not done.
#include "seam_user.h"
#include "seam.h"
#include <asm/processor.h>
#include <morvu/errno.h>
#include <morvu/coredump.h>

seam_icache_flush_record seam_icache_flush = {};

extern "C" void flush_icache_range(unsigned long start, unsigned long stop)
{
    seam_icache_flush.count++;
    seam_icache_flush.start = start;
    seam_icache_flush.stop = stop;
}

int exception_trace_level = 1;

// The register dump of a fatal-signal report: a marker line.
void ppc_show_regs(pt_regs *) { seam_log_append("REGS\n", 5); }

// The group exit of a fatal signal: the host has no task to end, so the
// case that gets here has gone wrong.
[[noreturn]] void thread_group_exit(int code)
{
    char line[48];
    const int n = __builtin_snprintf(line, sizeof line, "GROUP EXIT %d\n", code);
    seam_log_append(line, (size_t)n);
    __builtin_abort();
}

// fcntl's pipe commands: the host builds no pipes, so no file is one.
struct file;
long pipe_size_fcntl(file *, unsigned int, unsigned long) { return -EBADF; }

// The core dump of a fatal signal: the host build has no dump writer.
void do_coredump(const kernel_siginfo *) {}
