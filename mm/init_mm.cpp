// The kernel's own address space: no regions, the kernel page directory,
// context 0 and always live on the one processor.
#include <morvu/mm_types.h>
#include <asm/setup.h>

constinit mm_struct init_mm = {
    .pgd = kernel_pg_dir,
    .mm_users = {2},
    .mm_count = {1},
    .cpu_mask = 1,
    .context = {0, 0, 0},
};
