// Stand-in for the kernel page tables: the directory the TLB refill walks
// and the two fixed-mapping tables at its top.
#include <morvu/compiler.h>
#include <asm/setup.h>

__aligned(4096) constinit u32 kernel_pg_dir[1024] = {};
static __aligned(4096) constinit u32 fixmap_tables[2][1024] = {};

extern "C" void ppc_early_fixmap_tables()
{
    kernel_pg_dir[1022] = (u32)(unsigned long)fixmap_tables[0];
    kernel_pg_dir[1023] = (u32)(unsigned long)fixmap_tables[1];
}
