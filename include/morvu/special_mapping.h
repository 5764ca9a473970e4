// Regions of fixed kernel pages in a user address space (the vDSO): their
// faults hand out the pages of a list, the region never grows.
#pragma once
#include <morvu/mm_types.h>

// A region over private data with its own operations, linked into mm
// (mmap_lock held for writing): the region or an error pointer.
vm_area_struct *special_mapping_install(mm_struct *mm, unsigned long addr, unsigned long len,
                                        unsigned long vm_flags, void *priv, const vm_operations_struct *ops);
// A region whose page n is pages[n] (a null element ends the list; faults
// past it get SIGBUS): 0 or a negative error.
[[nodiscard]] int mm_add_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, page **pages);
// The fault operation of those regions, for tests.
vm_fault_t special_mapping_fault(vm_fault *vmf);
