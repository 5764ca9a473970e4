// Stand-in for the initial RAM disk location the /chosen scan fills.
#include <morvu/of_fdt.h>

constinit unsigned long initrd_start = 0, initrd_end = 0;
constinit int initrd_below_start_ok = 0;
constinit phys_addr_t phys_initrd_start = 0;
constinit unsigned long phys_initrd_size = 0;
