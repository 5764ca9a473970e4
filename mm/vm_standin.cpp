// Virtual-memory figures until swap exists: no swap pages and no swap
// address spaces.
#include <morvu/task_mm.h>
#include <morvu/vm_standin.h>

long total_swap_pages;
long nr_swap_pages;

address_space *swap_address_space_find(unsigned int, unsigned long) { return nullptr; }
