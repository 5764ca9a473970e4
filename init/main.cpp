// The start routine. Subsystems are brought up here in a fixed order; the
// steps that are not built yet end at the machine restart below.
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/ktest.h>
#include <morvu/of.h>
#include <morvu/prom.h>

extern "C" void start_kernel(void *fdt);

extern "C" void start_kernel(void *fdt)
{
    ppc_early_init_devtree(fdt);
    of_unflatten_boot_tree();
    if (ktest_run_all)
        ktest_run_all();
    machine_restart(nullptr);
}
