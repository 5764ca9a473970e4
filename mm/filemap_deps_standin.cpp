// What the page cache needs of the buffer layer and the reverse-map code
// until they exist: pages carry no buffers, and write-protecting a page's
// mappings finds none to clean.
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>

int try_to_free_buffers(page *pg) { return !PageFlag(pg, PG_private); }
int __set_page_dirty_buffers(page *pg) { return __set_page_dirty_nobuffers(pg); }
void block_invalidatepage(page *, unsigned, unsigned) {}

int page_mkclean(page *) { return 0; }
