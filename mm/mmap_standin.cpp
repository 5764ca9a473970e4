// Stand-ins for pinning-based services until user pages can be pinned:
// remote reads find nothing and populating leaves the faults for later.
#include <morvu/vm_standin.h>
#include <morvu/errno.h>

int access_process_vm(task_struct *, unsigned long, void *, int, unsigned int) { return 0; }

void mm_populate_range(unsigned long, unsigned long, bool) {}

struct address_space;
// Files have no backing device yet: none writes dirty pages back.
bool mapping_can_writeback(address_space *) { return false; }
