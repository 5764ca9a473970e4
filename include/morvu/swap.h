// LRU lists of user and page-cache pages, and the page vectors that move
// pages onto and between them in batches.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>

struct page;
struct pglist_data;
struct zone;

enum lru_list : int {
    LRU_INACTIVE_ANON = 0,
    LRU_ACTIVE_ANON = 1,
    LRU_INACTIVE_FILE = 2,
    LRU_ACTIVE_FILE = 3,
    LRU_UNEVICTABLE = 4,
    NR_LRU_LISTS = 5,
};
#define LRU_BASE_ANON 0
#define LRU_BASE_FILE 2
#define NR_EVICTABLE_LRU 4

#define LRUVEC_CONGESTED 0x1u

struct lruvec {
    list_head lists[NR_LRU_LISTS];
    u32 anon_cost;
    u32 file_cost;
    atomic_t nonresident_age;
    u32 refaults[2];
    u32 flags;
    pglist_data *pgdat;
};

#define PAGEVEC_SIZE 15

struct pagevec {
    u8 nr;
    bool drained;
    page *pages[PAGEVEC_SIZE];
};

inline void pagevec_init(pagevec *pvec)
{
    pvec->nr = 0;
    pvec->drained = false;
}
inline unsigned pagevec_count(const pagevec *pvec) { return pvec->nr; }
inline unsigned pagevec_space(const pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Returns the room left after adding.
inline unsigned pagevec_add(pagevec *pvec, page *p)
{
    pvec->pages[pvec->nr++] = p;
    return pagevec_space(pvec);
}

extern int page_cluster;
// Reclaim's preference of anonymous against file pages, 0 to 200.
extern int vm_swappiness;

void lruvec_setup(lruvec *lv);
// The node's vector: the root group's, or with the controller off the one
// that holds every page.
lruvec *node_lruvec(pglist_data *pgdat);
// The list a page belongs on by its flags.
lru_list page_lru(const page *p);
// Link a page at the head of list l, or unlink it, with the counters; the
// node's LRU lock is held.
void lru_page_add(page *p, lruvec *lv, lru_list l);
void lru_page_del(page *p, lruvec *lv, lru_list l);
// The counters of nr_pages joining (negative: leaving) list l of zone zid
// of the vector, for pages linked or unlinked by hand; LRU lock held.
void lru_list_account(lruvec *lv, int zid, lru_list l, long nr_pages);
lru_list page_lru_base_type(const page *p);
bool page_evictable(page *p);

void lru_cache_add(page *p);
struct vm_area_struct;
// For a page newly mapped into a region.
void lru_add_new_page_for_vma(page *p, vm_area_struct *vma);
void mark_page_accessed(page *p);
void page_rotate_reclaimable(page *p);
void page_queue_deactivate_file(page *p);
void page_queue_deactivate(page *p);
void page_queue_lazyfree(page *p);

using lru_move_step = void (*)(page *p, lruvec *lv, void *arg);
void pagevec_lru_apply(pagevec *pvec, lru_move_step step, void *arg);
void pagevec_add_to_lru(pagevec *pvec);

void lru_pagevecs_drain_cpu();
void lru_drain_local();
void lru_drain_all_cpus();
void lru_drain_local_and_pcp(zone *z);

void __put_page(page *p);
void page_lru_release(page *p);
void release_pages(page **pages, int nr);
void put_pages_list(list_head *pages);
void __pagevec_release(pagevec *pvec);
inline void pagevec_release(pagevec *pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}

void lru_cost_note(lruvec *lv, bool file, unsigned int nr_pages);
void lru_cost_note_page(page *p);

int page_cluster_setup();

// Working-set detection: the eviction clock of a vector, the shadow an
// evicted page leaves, the refault test and the activations it counts.
struct mem_cgroup;
struct radix_tree_node;
void workingset_age_lruvec(lruvec *lv, unsigned long nr);
// Low bits of the clock that shadows drop, set from the memory at start-up.
unsigned int workingset_bucket_order();
void *workingset_evict_shadow(page *p, mem_cgroup *target);
void workingset_check_refault(page *p, void *shadow);
void workingset_note_activation(page *p);
// Node callback of page-cache tree stores (tree lock held, interrupts off).
void workingset_node_update(radix_tree_node *node);
// Frees tree nodes that hold nothing but shadows.
struct shrinker;
extern shrinker shadow_node_shrinker;

// Background reclaim: the allocator wakes kswapd for a zone.
int kswapd_start(int nid);

// Reclaimers that found only pages under writeback sleep until enough of
// those writes ended (or the timeout); writeback completion wakes them.
void reclaim_throttle_writeback(long timeout);
void reclaim_writeback_done();

// Reclaim's list helpers for mlock, cold advice and invalidation.
[[nodiscard]] int isolate_lru_page(page *p);
void page_return_to_lru(page *p);
void check_move_unevictable_pages(pagevec *pvec);
struct address_space;
// Removes a clean, otherwise unused locked page from its mapping: 1 when
// done (its count frozen at 0 for the drop form, 1 for the detach form).
int mapping_drop_page(address_space *mapping, page *p, bool reclaimed, mem_cgroup *target);
int page_detach_from_mapping(address_space *mapping, page *p);

struct address_space;
struct kvec;
struct zoneref;
struct nodemask_t;
// Page-cache gathers: references taken on every page returned.
unsigned pagevec_lookup_range(pagevec *pvec, address_space *mapping, unsigned long *start, unsigned long end);
unsigned pagevec_lookup_range_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                                  unsigned long end, unsigned tag);
unsigned pagevec_lookup_range_nr_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                                     unsigned long end, unsigned tag, unsigned max_pages);
// Pages and value entries with their indices.
unsigned pagevec_fill_entries(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_entries,
                              unsigned long *indices);
void pagevec_drop_value_entries(pagevec *pvec);

// One reference on the directly mapped page of each one-page segment.
int get_kernel_pages(const kvec *kiov, int nr_segs, int write, page **pages);
int get_kernel_page(unsigned long start, int write, page **pages);

zone *zone_next(zone *z);
zoneref *zonelist_next_eligible(zoneref *z, int highest_zoneidx, nodemask_t *nodes);
