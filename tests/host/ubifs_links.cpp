// The flash file system's test program links the kernel library without
// the rest of the host tests: these are the arch and scheduler hooks the
// library's members reach, which the other program's tests define for
// their own checks. None of them runs under the file system's tests.
#include <cstddef>
#include <cstdint>

bool ppc_cpu_phys_id_matches(int, unsigned long long) { return false; }
void ppc_dt_add_memory(unsigned long long, unsigned long long) {}
void add_bootloader_randomness(const void *, size_t) {}
extern "C" long __wrap__Z21schedule_timeout_idlel(long) { return 0; }
struct cpu_spec;
struct pt_regs;
extern "C" void e500_core_setup(unsigned long, cpu_spec *) {}
extern "C" void flush_dcache_L1() {}
int ppc_mcheck_e500_decode(pt_regs *) { return 0; }
