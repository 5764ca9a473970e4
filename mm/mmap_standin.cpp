// Stand-in for the virtual-memory core: no task has a user address space
// yet, so there is nothing to map into, read from or fault in.
#include <morvu/vm_standin.h>
#include <morvu/errno.h>

mm_struct *current_mm() { return nullptr; }

mm_struct *get_task_mm(task_struct *) { return nullptr; }

void mmput(mm_struct *) {}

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
