// The reverse-map walks for the unit tests, whose page cache maps no page
// into an address space: cleaning finds no entry. (fuzz_vma_ops links the
// real walks, and this member is then never pulled in.)
#include <morvu/pagemap.h>

int page_mkclean(page *) { return 0; }
