// Reclaim's list steps over a model of pages in random states, spread over
// the root group and three groups below it (one a child of another):
// batches isolated from the four evictable lists of a group's vector at
// random depths and zone limits, put back with changed activity, single
// isolations, mapped pages refused in unmapped-only mode, pages moved to
// another group on or off their lists, and pages whose last other
// reference goes while they are isolated. After every step each page is
// on exactly the list its flags name in its own group's vector or held by
// the model, never both, never twice; freed pages are nowhere; and each
// vector's per-zone sizes, the node's and the zones' counters match the
// lists.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/err.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/radix-tree.h>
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

// Null is the root group.
constexpr int NGROUPS = 4;
mem_cgroup *groups[NGROUPS];

void make_groups()
{
    if (groups[1])
        return;
    // The group ids live in a tree.
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    groups[1] = memcg_css_alloc(&root_memcg);
    groups[2] = memcg_css_alloc(&root_memcg);
    if (IS_ERR(groups[1]) || IS_ERR(groups[2]))
        abort();
    groups[3] = memcg_css_alloc(groups[2]);
    if (IS_ERR(groups[3]))
        abort();
    for (int g = 1; g < NGROUPS; g++)
        if (memcg_css_online(groups[g]))
            abort();
}

lruvec *vector_of(int g) { return mem_cgroup_lruvec(groups[g], &contig_page_data); }

void check()
{
    int seen[NPAGES] = {};
    long node[NR_LRU_LISTS] = {};
    long zones[MAX_NR_ZONES][NR_LRU_LISTS] = {};
    for (int g = 0; g < NGROUPS; g++) {
        lruvec *lv = vector_of(g);
        memcg_per_node *pn = lruvec_per_node(lv);
        for (int l = 0; l < NR_LRU_LISTS; l++) {
            long n[MAX_NR_ZONES] = {};
            page *p;
            list_for_each_entry(p, &lv->lists[l], lru) {
                const int i = index_of(p);
                if (i < 0 || i >= NPAGES || freed[i] || held[i] || !PageLRU(p) || page_lru(p) != l ||
                    page_memcg(p) != groups[g])
                    abort();
                seen[i]++;
                n[page_zonenum(p)]++;
            }
            for (int z = 0; z < MAX_NR_ZONES; z++) {
                if (pn->lru_zone_size[z][l] != n[z])
                    abort();
                node[l] += n[z];
                zones[z][l] += n[z];
            }
            if (lruvec_lru_size(lv, (lru_list)l, 0) != (unsigned long)n[0])
                abort();
        }
    }
    for (int l = 0; l < NR_LRU_LISTS; l++) {
        if (node[l] != contig_page_data.vm_stat[NR_INACTIVE_ANON + l])
            abort();
        for (int z = 0; z < MAX_NR_ZONES; z++)
            if (zones[z][l] != contig_page_data.node_zones[z].vm_stat[NR_ZONE_INACTIVE_ANON + l])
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
    make_groups();
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    memset(vm_node_stat, 0, sizeof(vm_node_stat));
    memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
    // Every managed zone counts for the list sizes.
    for (int z = 0; z < MAX_NR_ZONES; z++)
        contig_page_data.node_zones[z].managed_pages = NPAGES;
    INIT_LIST_HEAD(&isolated);
    for (int g = 0; g < NGROUPS; g++) {
        lruvec *lv = vector_of(g);
        lruvec_setup(lv);
        lv->pgdat = &contig_page_data;
        memset(lruvec_per_node(lv)->lru_zone_size, 0, sizeof(lruvec_per_node(lv)->lru_zone_size));
    }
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
        p->mem_cgroup = groups[(b >> 6) & 3];
        INIT_LIST_HEAD(&p->lru);
        SetPageFlag(p, PG_lru);
        lru_page_add(p, page_memcg_lruvec(p, &contig_page_data), page_lru(p));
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
    for (int step = 0; step < 64 && in.left; step++) {
        const unsigned op = in.byte() % 5;
        if (op == 0) {
            reclaim_control rc{};
            const unsigned b = in.byte();
            rc.highest_zone = (s8)(b & 1);
            rc.may_unmap = (b >> 1) & 1;
            const int lru = (int)((b >> 2) & 3);
            const int g = (int)((b >> 4) & 3);
            lruvec *lv = vector_of(g);
            const unsigned long nr = 1 + in.byte() % 40;
            LIST_HEAD(dst);
            unsigned long scanned = 0;
            spin_lock_irq(&pgdat->lru_lock);
            const unsigned long taken = lru_isolate_batch(nr, lv, &dst, &scanned, &rc, lru);
            spin_unlock_irq(&pgdat->lru_lock);
            unsigned long n = 0;
            while (!list_empty(&dst)) {
                page *p = list_first_entry(&dst, page, lru);
                if (page_lru(p) != lru || page_zonenum(p) > rc.highest_zone || (!rc.may_unmap && page_mapped(p)) ||
                    page_memcg(p) != groups[g])
                    abort();
                list_move_tail(&p->lru, &isolated);
                held[index_of(p)] = true;
                n++;
            }
            if (n != taken || scanned < taken)
                abort();
        } else if (op == 1 && !list_empty(&isolated)) {
            // Put some back, some with their activity flipped; each goes to
            // its own group's vector whatever vector is named.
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
            lru_putback_isolated(vector_of(mask & 3), &back);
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
        } else if (op == 3) {
            // A charge moves: a listed page changes vector with it, an
            // isolated one finds its new group's vector at putback.
            const unsigned b = in.byte();
            page *p = &pages[b % NPAGES];
            if (freed[index_of(p)])
                continue;
            memcg_page_rebind(p, groups[in.byte() % NGROUPS]);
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
