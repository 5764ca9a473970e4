// Virtual-memory figures until swap exists: no swap pages.
#include <morvu/vm_standin.h>

long total_swap_pages;
