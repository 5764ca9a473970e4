// Stand-in for the shared-memory object of a shared anonymous mapping
// until the shared-memory file system provides it: none can be made.
#include <morvu/mm_types.h>
#include <morvu/errno.h>

int shmem_zero_mapping_setup(vm_area_struct *) { return -ENOMEM; }
