// The start routine. Subsystems are brought up here in a fixed order; the
// steps that are not built yet end at the machine restart below.
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/ktest.h>
#include <asm/machdep.h>

extern "C" void start_kernel(void *fdt);
void startup_levels_run_all();

extern "C" void start_kernel(void *fdt)
{
    (void)fdt;
    ppc_setup_arch();
    startup_levels_run_all();
    if (ktest_run_all)
        ktest_run_all();
    machine_restart(nullptr);
}
