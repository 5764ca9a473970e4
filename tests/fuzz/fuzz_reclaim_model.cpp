// Reclaim's list steps over a model of pages in random states: batches
// isolated from the four evictable lists at random depths and zone limits,
// put back with changed activity, single isolations, mapped pages refused
// in unmapped-only mode, and pages whose last other reference goes while
// they are isolated. After every step each page is on exactly the list its
// flags name or held by the model, never both, never twice; freed pages are
// nowhere; and the list counters match the lists.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/swap.h>
#include "../../mm/vmscan_internal.h"

namespace {

constexpr int NPAGES = 48;
page pages[NPAGES];
bool freed[NPAGES];
bool held[NPAGES]; // isolated, on the model's list
LIST_HEAD(isolated);

struct input {
    const uint8_t *p;
    size_t left;
    unsigned byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

int index_of(const page *p) { return (int)(p - pages); }

void check()
{
    int seen[NPAGES] = {};
    lruvec *lv = node_lruvec(&contig_page_data);
    for (int l = 0; l < NR_LRU_LISTS; l++) {
        long n = 0;
        page *p;
        list_for_each_entry(p, &lv->lists[l], lru) {
            const int i = index_of(p);
            if (i < 0 || i >= NPAGES || freed[i] || held[i] || !PageLRU(p) || page_lru(p) != l)
                abort();
            seen[i]++;
            n++;
        }
        long zones = 0;
        for (int z = 0; z < MAX_NR_ZONES; z++)
            zones += contig_page_data.node_zones[z].vm_stat[NR_ZONE_INACTIVE_ANON + l];
        if (n != contig_page_data.vm_stat[NR_INACTIVE_ANON + l] || n != zones)
            abort();
    }
    page *p;
    list_for_each_entry(p, &isolated, lru) {
        const int i = index_of(p);
        if (!held[i] || PageLRU(p) || page_ref_count(p) < 1)
            abort();
        seen[i]++;
    }
    for (int i = 0; i < NPAGES; i++)
        if (seen[i] != (freed[i] ? 0 : 1))
            abort();
}

void reset(input &in)
{
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    memset(vm_node_stat, 0, sizeof(vm_node_stat));
    memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
    INIT_LIST_HEAD(&isolated);
    lruvec *lv = node_lruvec(&contig_page_data);
    for (int i = 0; i < NPAGES; i++) {
        page *p = &pages[i];
        memset(p, 0, sizeof(*p));
        const unsigned b = in.byte();
        p->flags = (unsigned long)(b & 1) << PAGE_ZONE_SHIFT;
        if (b & 2)
            SetPageFlag(p, PG_swapbacked);
        if (b & 4)
            SetPageFlag(p, PG_active);
        if ((b & 0x18) == 0x18)
            SetPageFlag(p, PG_unevictable);
        atomic_set(&p->_refcount, 1);
        atomic_set(&p->_mapcount, (b & 0x20) ? 0 : -1);
        INIT_LIST_HEAD(&p->lru);
        SetPageFlag(p, PG_lru);
        lru_page_add(p, lv, page_lru(p));
        freed[i] = held[i] = false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in{data, size};
    reset(in);
    check();
    pglist_data *pgdat = &contig_page_data;
    lruvec *lv = node_lruvec(pgdat);
    for (int step = 0; step < 64 && in.left; step++) {
        const unsigned op = in.byte() % 4;
        if (op == 0) {
            reclaim_control rc{};
            const unsigned b = in.byte();
            rc.highest_zone = (s8)(b & 1);
            rc.may_unmap = (b >> 1) & 1;
            const int lru = (int)((b >> 2) & 3);
            const unsigned long nr = 1 + in.byte() % 40;
            LIST_HEAD(dst);
            unsigned long scanned = 0;
            spin_lock_irq(&pgdat->lru_lock);
            const unsigned long taken = lru_isolate_batch(nr, lv, &dst, &scanned, &rc, lru);
            spin_unlock_irq(&pgdat->lru_lock);
            unsigned long n = 0;
            while (!list_empty(&dst)) {
                page *p = list_first_entry(&dst, page, lru);
                if (page_lru(p) != lru || page_zonenum(p) > rc.highest_zone || (!rc.may_unmap && page_mapped(p)))
                    abort();
                list_move_tail(&p->lru, &isolated);
                held[index_of(p)] = true;
                n++;
            }
            if (n != taken || scanned < taken)
                abort();
        } else if (op == 1 && !list_empty(&isolated)) {
            // Put some back, some with their activity flipped.
            LIST_HEAD(back);
            const unsigned mask = in.byte();
            unsigned k = 0;
            page *p, *tmp;
            list_for_each_entry_safe(p, tmp, &isolated, lru) {
                if (!((mask >> (k++ % 8)) & 1))
                    continue;
                if ((mask & 0x80) && !PageFlag(p, PG_unevictable)) {
                    if (PageFlag(p, PG_active))
                        ClearPageFlag(p, PG_active);
                    else
                        SetPageFlag(p, PG_active);
                }
                list_move(&p->lru, &back);
                held[index_of(p)] = false;
            }
            spin_lock_irq(&pgdat->lru_lock);
            lru_putback_isolated(lv, &back);
            spin_unlock_irq(&pgdat->lru_lock);
            // What is left on the list had no other reference: freed.
            while (!list_empty(&back)) {
                page *f = list_first_entry(&back, page, lru);
                list_del_init(&f->lru);
                if (page_ref_count(f) != 0 || PageLRU(f) || PageFlag(f, PG_active))
                    abort();
                freed[index_of(f)] = true;
            }
        } else if (op == 2) {
            // A single page isolated for mlock or advice.
            page *p = &pages[in.byte() % NPAGES];
            const int i = index_of(p);
            if (freed[i])
                continue;
            const bool was = PageLRU(p);
            const int r = isolate_lru_page(p);
            if (was != (r == 0) || (r == 0 && PageLRU(p)))
                abort();
            if (r == 0) {
                list_add_tail(&p->lru, &isolated);
                held[i] = true;
            }
        } else if (!list_empty(&isolated)) {
            // The other holder lets go of an isolated page.
            page *p = list_first_entry(&isolated, page, lru);
            if (page_ref_count(p) > 1)
                atomic_dec(&p->_refcount);
        }
        check();
    }
    return 0;
}
