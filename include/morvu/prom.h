// The early device-tree scan of the boot processor and what it leaves.
#pragma once
#include <morvu/types.h>

extern u64 memory_limit;
extern u64 memstart_addr;
extern u64 first_memblock_size;
extern int boot_cpuid;
extern u32 boot_cpu_hwid;

void ppc_early_init_devtree(void *params);
int ppc_dt_scan_chosen(unsigned long node, const char *uname, int depth, void *data);
int ppc_dt_scan_memory(unsigned long node, const char *uname, int depth, void *data);
int ppc_dt_scan_cpus(unsigned long node, const char *uname, int depth, void *data);
int early_parse_mem(char *p);
