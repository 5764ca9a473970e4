// Stand-in until reclaim exists: nothing is reclaimed and every page goes
// back to its LRU list.
#include "memory_internal.h"
#include <morvu/swap.h>

unsigned long reclaim_page_list(list_head *pages)
{
    while (!list_empty(pages)) {
        page *pg = list_first_entry(pages, page, lru);
        list_del(&pg->lru);
        page_return_to_lru(pg);
    }
    return 0;
}
