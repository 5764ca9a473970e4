// Host stand-in for mapping frames into a process: host address spaces
// have no page tables, so the request is only kept for the callers' tests.
#include <morvu/mm_types.h>
#include <morvu/mm_pgtable.h>
#include <morvu/errno.h>
#include "seam_pfn_map.h"

constinit pfn_map_request pfn_map_last = {};

__attribute__((weak)) int remap_pfn_range(vm_area_struct *, unsigned long addr, unsigned long pfn, unsigned long size,
                                          unsigned long prot)
{
    pfn_map_last = {addr, pfn, size, prot};
    return 0;
}

__attribute__((weak)) int generic_access_phys(vm_area_struct *, unsigned long, void *, int, int) { return -EINVAL; }
