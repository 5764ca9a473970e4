// Host stand-ins for the user-boundary code: the instruction-cache flush
// after writing a signal trampoline is recorded, not done.
#include "seam_user.h"
#include "seam.h"
#include <asm/processor.h>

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
