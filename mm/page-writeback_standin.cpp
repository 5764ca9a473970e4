// Writeback before it exists: no device writes back, so nothing is ever
// throttled and no page needs to stay stable while it is written.
#include <morvu/writeback.h>
#include <morvu/bitops.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>

void page_writeback_setup() {}
void balance_dirty_pages_ratelimited(address_space *) {}
void wait_for_stable_page(page *) {}

void wait_on_page_writeback(page *pg)
{
    while (PageFlag(compound_head(pg), PG_writeback))
        wait_on_page_bit(pg, PG_writeback);
}

bool page_writeback_end_account(page *pg)
{
    return test_and_clear_bit(PG_writeback, &compound_head(pg)->flags);
}

// Only a device that writes back reaches this, and none is registered yet.
int mapping_do_writepages(address_space *, writeback_control *) { return 0; }

// The page walk of writeback comes with it: no mapping is walked yet.
int generic_writepages(address_space *, writeback_control *) { return 0; }
int write_cache_pages(address_space *, writeback_control *, writepage_fn, void *) { return 0; }

int redirty_page_for_writepage(writeback_control *wbc, page *pg)
{
    wbc->pages_skipped++;
    return __set_page_dirty_nobuffers(pg);
}

int __test_set_page_writeback(page *pg, bool)
{
    return test_and_set_bit(PG_writeback, &compound_head(pg)->flags);
}
