// Stand-ins for the start-up steps of subsystems built later; each keeps its
// place in the start routine's order.
#include "main_steps.h"
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/memblock.h>
#include <morvu/sysctl.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_table.h>

void cgroup_early_start() {}
unsigned long ppc_read_tbl()
{
    unsigned long tb;
    asm volatile("mftb %0" : "=r"(tb));
    return tb;
}
void uts_ns_start() {}
void buffer_start() {}
void key_start() {}
void cgroup_start() {}

// Process 1's services until processes exist.
void cad_pid_set_current() {}
