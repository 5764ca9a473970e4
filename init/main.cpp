// The start routine. Subsystems are brought up here in a fixed order; the
// steps that are not built yet end at the machine restart below.
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/ktest.h>
#include <morvu/of.h>

extern "C" void start_kernel(void *fdt);

extern "C" void start_kernel(void *fdt)
{
    (void)fdt; // the boot head has scanned it already
    of_unflatten_boot_tree();
    if (ktest_run_all)
        ktest_run_all();
    machine_restart(nullptr);
}
