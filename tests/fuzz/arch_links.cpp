// Architecture entry points that the portable code linked into every fuzz
// target names (the processor table, the tree's memory and CPU hooks, the
// boot seed's sink, which the host tests record).
// Weak: a target that needs its own behaviour defines them itself.
#include "host_names.h"
#include <morvu/types.h>

struct cpu_spec;
struct pt_regs;

__attribute__((weak)) void ppc_dt_add_memory(u64, u64) {}
__attribute__((weak)) bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }
extern "C" __attribute__((weak)) void e500_core_setup(unsigned long, cpu_spec *) {}
extern "C" __attribute__((weak)) void flush_dcache_L1() {}
__attribute__((weak)) int ppc_mcheck_e500_decode(pt_regs *) { return 0; }
__attribute__((weak)) void add_bootloader_randomness(const void *, size_t) {}
// SysRq 'p' prints the interrupted registers through the architecture.
__attribute__((weak)) void ppc_show_regs(pt_regs *) {}
// The timed idle sleep the host library reaches through --wrap; the host
// tests record it, fuzz targets only need it to link.
extern "C" long __real__Z21schedule_timeout_idlel(long timeout);
extern "C" __attribute__((weak)) long __wrap__Z21schedule_timeout_idlel(long timeout)
{
    return __real__Z21schedule_timeout_idlel(timeout);
}
