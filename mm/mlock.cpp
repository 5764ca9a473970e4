// Memory locking: pages of locked regions stay on the unevictable list.
#include "memory_internal.h"
#include <morvu/mmzone.h>
#include <morvu/swap.h>

void clear_page_mlock(page *pg)
{
    if (!PageFlag(pg, PG_mlocked))
        return;
    ClearPageFlag(pg, PG_mlocked);
    mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
    count_vm_event(UNEVICTABLE_PGS_CLEARED);
    // Back through the LRU so that it lands on an evictable list.
    if (!isolate_lru_page(pg))
        page_return_to_lru(pg);
    else if (PageFlag(pg, PG_unevictable))
        count_vm_event(UNEVICTABLE_PGS_STRANDED);
}

