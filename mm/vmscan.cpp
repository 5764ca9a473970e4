// Taking pages off their LRU lists and putting them back, for callers
// outside reclaim (mlock, advice, invalidation).
#include <morvu/swap.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/spinlock.h>

int isolate_lru_page(page *p)
{
    if (PageTail(p) && __printk_ratelimit(__func__))
        pr_warn("trying to isolate tail page\n");
    page *head = compound_head(p);
    int ret = -EBUSY;
    if (PageLRU(head)) {
        pglist_data *pgdat = &contig_page_data;
        unsigned long flags;
        spin_lock_irqsave(&pgdat->lru_lock, flags);
        if (PageLRU(head)) {
            get_page(head);
            ClearPageFlag(head, PG_lru);
            lru_page_del(head, page_lruvec(head), page_lru(head));
            ret = 0;
        }
        spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    }
    return ret;
}

void page_return_to_lru(page *p)
{
    lru_cache_add(p);
    put_page(p);
}

void check_move_unevictable_pages(pagevec *pvec)
{
    pglist_data *pgdat = &contig_page_data;
    unsigned long scanned = 0, rescued = 0;
    unsigned long flags;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    for (unsigned i = 0; i < pvec->nr; i++) {
        page *p = pvec->pages[i];
        scanned++;
        if (!PageLRU(p) || !PageFlag(p, PG_unevictable) || !page_evictable(p))
            continue;
        lruvec *lv = page_lruvec(p);
        lru_page_del(p, lv, LRU_UNEVICTABLE);
        ClearPageFlag(p, PG_unevictable);
        lru_page_add(p, lv, page_lru_base_type(p));
        rescued++;
    }
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    count_vm_events(UNEVICTABLE_PGS_RESCUED, rescued);
    count_vm_events(UNEVICTABLE_PGS_SCANNED, scanned);
}
