// Early services on the flattened blob, used before the tree is unflattened.
#pragma once
#include <morvu/types.h>
#include <morvu/libfdt.h>

#define fdt_bad_address (~0ULL)
#define BOOT_COMMAND_LINE_SIZE 2048

extern void *boot_fdt;
extern u32 boot_fdt_crc;
extern int boot_root_addr_cells;
extern int boot_root_size_cells;

// The initial RAM disk as the /chosen scan found it (virtual start and end,
// physical start and size, and permission to lie below the kernel).
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern phys_addr_t initrd_phys_start;
extern unsigned long initrd_phys_size;

using of_flat_dt_scan_fn = int (*)(unsigned long node, const char *uname, int depth, void *data);

int fdt_boot_verify(void *blob);
int of_flat_dt_scan(of_flat_dt_scan_fn it, void *data);
inline unsigned long of_flat_dt_root() { return 0; }
const void *of_flat_dt_getprop(unsigned long node, const char *name, int *size);
int fdt_node_compat_score(const void *blob, unsigned long node, const char *compat);
int fdt_boot_compat_score(unsigned long node, const char *compat);

int fdt_scan_root_cells(unsigned long node, const char *uname, int depth, void *data);
int fdt_scan_chosen(unsigned long node, const char *uname, int depth, void *data);
int fdt_scan_memory(unsigned long node, const char *uname, int depth, void *data);
u64 fdt_read_cells(int n, const __be32 **cellp);
int fdt_mark_hotplug(u64 base, u64 size);
u64 fdt_translate_reg(const void *blob, int node_offset);
int fdt_chosen_stdout_console();

// Reserved memory.
void fdt_reserve_blob();
void fdt_scan_reserved_memory();
int fdt_reserve_range(phys_addr_t base, phys_addr_t size, bool nomap);

// The platform's add-memory operation, called for each memory range.
void ppc_dt_add_memory(u64 base, u64 size);
// Boot-loader randomness for the entropy pool.
void add_bootloader_randomness(const void *buf, size_t len);
