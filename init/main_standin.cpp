// Stand-ins for the start-up steps of subsystems built later; each keeps its
// place in the start routine's order.
#include "main_steps.h"
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/memblock.h>

void cgroup_early_start() {}
void vfs_caches_early_init() {}
void workqueue_early_start() {}
void random_start(const char *) {}
u32 get_random_u32() { return 0x6d6f7276u; }
unsigned long ppc_read_tbl()
{
    unsigned long tb;
    asm volatile("mftb %0" : "=r"(tb));
    return tb;
}
void pid_start() {}
void anon_vma_start() {}
void cred_start() {}
void uts_ns_start() {}
void buffer_start() {}
void key_start() {}
void vfs_caches_start() {}
void pagecache_start() {}
void signals_start() {}
void seq_file_start() {}
void proc_root_start() {}
void nsfs_start() {}
void cgroup_start() {}

// Services used by the option parser and the start-up call runner.
void add_device_randomness(const void *, size_t) {}
