// What the page cache needs of the buffer layer until it exists: pages
// carry no buffers.
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>

int try_to_free_buffers(page *pg) { return !PageFlag(pg, PG_private); }
int __set_page_dirty_buffers(page *pg) { return __set_page_dirty_nobuffers(pg); }
void block_invalidatepage(page *, unsigned, unsigned) {}

