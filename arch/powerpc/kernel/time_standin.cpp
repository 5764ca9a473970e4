// Stand-in for the time-base calibration from the device tree and for the
// board clock: the frequencies keep the values they have before
// calibration, no board has a clock, and nothing raises irq work yet.
#include <morvu/types.h>
#include <morvu/timekeeping.h>
#include <morvu/irq_work.h>
#include <morvu/errno.h>

constinit u32 ppc_tb_freq = 125000000;
constinit u32 ppc_proc_freq = 1000000000;

void ppc_calibrate_decr_from_tree();
void ppc_calibrate_decr_from_tree() {}

void ppc_read_persistent_clock(timespec64 *ts) { *ts = {0, 0}; }
int ppc_rtc_write_time(timespec64) { return -ENODEV; }
void ppc_raise_irq_work() {}
