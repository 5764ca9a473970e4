// Stand-in for the time-base calibration from the device tree: the
// frequencies keep the values they have before calibration.
#include <morvu/types.h>

constinit u32 ppc_tb_freq = 125000000;
constinit u32 ppc_proc_freq = 1000000000;

void ppc_calibrate_decr_from_tree();
void ppc_calibrate_decr_from_tree() {}
