// Stand-in for the virtual-memory core: no task has a user address space
// yet, so there is nothing to map into, read from or fault in.
#include <morvu/vm_standin.h>
#include <morvu/errno.h>

constinit int randomize_va_space = 2;

mm_struct *current_mm() { return nullptr; }

extern s64 vm_committed_pages;
void vm_commit_count_init() { vm_committed_pages = 0; }

int access_process_vm(task_struct *, unsigned long, void *, int, unsigned int) { return 0; }

// No address space can take a new mapping: out of memory, as a full one
// would answer.
unsigned long mmap_map_request(file *, unsigned long, unsigned long, unsigned long, unsigned long,
                               unsigned long, unsigned long *populate, list_head *)
{
    *populate = 0;
    return (unsigned long)-ENOMEM;
}

void mm_populate_range(unsigned long, unsigned long, bool) {}

struct address_space;
// Files have no backing device yet: none writes dirty pages back.
bool mapping_can_writeback(address_space *) { return false; }
