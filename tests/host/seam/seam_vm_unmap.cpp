// Host address spaces have no page tables, so no process maps a page-cache
// page and unmapping one has nothing to remove.
#include <morvu/pagemap.h>
void unmap_mapping_single_page(page *) {}
void unmap_mapping_page_range(address_space *, unsigned long, unsigned long) {}
void unmap_mapping_range(address_space *, s64, s64, int) {}
