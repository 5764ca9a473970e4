// The kernel's own address space, until the virtual-memory core defines it.
#include <morvu/vm_standin.h>
#include <asm/setup.h>

constinit mm_struct init_mm = {
    .total_vm = 0,
    .locked_vm = 0,
    .pgd = kernel_pg_dir,
    .cpu_mask = 1,
    .context = {0, 0},
    .mm_users = {2},
    .mm_count = {1},
};
