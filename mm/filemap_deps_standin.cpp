// What the page cache needs of the buffer layer and the address-space code
// until they exist: pages carry no buffers, and no page-cache page is mapped
// into a process yet (file faults do not install them), so there is nothing
// to unmap.
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>

int try_to_free_buffers(page *pg) { return !PageFlag(pg, PG_private); }
int __set_page_dirty_buffers(page *pg) { return __set_page_dirty_nobuffers(pg); }
void block_invalidatepage(page *, unsigned, unsigned) {}

void unmap_mapping_single_page(page *) {}
void unmap_mapping_page_range(address_space *, unsigned long, unsigned long) {}
void unmap_mapping_range(address_space *, s64, s64, int) {}
int page_mkclean(page *) { return 0; }
