// Taking pages off their LRU lists and putting them back, for callers
// outside reclaim (mlock, advice, invalidation).
#include <morvu/swap.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/mm_util.h>
#include <morvu/pagemap.h>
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

// --- Taking a clean page out of its mapping ---


// The page stays locked for the caller. Freezes the count at 0 when only the caller and the cache hold the page.
static bool page_ref_freeze(page *p, int expected) { return atomic_cmpxchg(&p->_refcount, expected, 0) == expected; }

int mapping_drop_page(address_space *mapping, page *p, bool reclaimed, mem_cgroup *target)
{
    BUG_ON(!PageFlag(p, PG_locked));
    BUG_ON(mapping != page_mapping(p));
    void (*freepage)(page *) = nullptr;
    {
        irq_save_guard irq;
        if (!page_ref_freeze(p, 2))
            return 0;
        if (unlikely(PageFlag(p, PG_dirty))) {
            atomic_set(&p->_refcount, 2);
            return 0;
        }
        freepage = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
        void *shadow = nullptr;
        if (reclaimed && !PageFlag(p, PG_swapbacked) && !test_bit(mapping_flag_exiting, &mapping->flags))
            shadow = workingset_evict_shadow(p, target);
        page_cache_delete_locked(p, shadow);
    }
    if (freepage)
        freepage(p);
    return 1;
}

int page_detach_from_mapping(address_space *mapping, page *p)
{
    if (!mapping_drop_page(mapping, p, false, nullptr))
        return 0;
    atomic_set(&p->_refcount, 1);
    return 1;
}
