// LRU lists and page vectors: pages join and move between the lists in
// batches of 15 so that the node's LRU lock is taken once per batch. One
// CPU without preemption: the batches other than the rotate batch need no
// lock; the rotate batch is filled from writeback completion, so it is
// touched with interrupts off.
#include <morvu/swap.h>
#include <morvu/swapfile.h>
#include <morvu/mm_util.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/memcontrol.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/bitops.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/spinlock.h>
#include <morvu/uio.h>

constinit int page_cluster = 0;


struct lru_batches {
    pagevec add;
    pagevec deactivate_file;
    pagevec deactivate;
    pagevec lazyfree;
};
static constinit lru_batches lru_batch_local = {};
static constinit pagevec lru_batch_rotate = {};
#define lru_batch_add (lru_batch_local.add)
#define lru_batch_deactivate_file (lru_batch_local.deactivate_file)
#define lru_batch_deactivate (lru_batch_local.deactivate)
#define lru_batch_lazyfree (lru_batch_local.lazyfree)

void lruvec_setup(lruvec *lv)
{
    *lv = lruvec{};
    for (list_head &l : lv->lists)
        INIT_LIST_HEAD(&l);
}

lruvec *node_lruvec(pglist_data *pgdat)
{
    if (!mem_cgroup_disabled())
        return mem_cgroup_lruvec(nullptr, pgdat);
    lruvec *lv = &pgdat->__lruvec;
    // The node record is zero-filled at boot; its lists are made on first use.
    if (unlikely(!lv->lists[0].next)) {
        lruvec_setup(lv);
        lv->pgdat = pgdat;
    }
    return lv;
}

// The vector of the page's group, on the one node.
static __always_inline lruvec *page_vector(const page *p) { return page_memcg_lruvec(p, &contig_page_data); }

lru_list page_lru_base_type(const page *p)
{
    return PageFlag(p, PG_swapbacked) ? (lru_list)LRU_BASE_ANON : (lru_list)LRU_BASE_FILE;
}

lru_list page_lru(const page *p)
{
    if (PageFlag(p, PG_unevictable))
        return LRU_UNEVICTABLE;
    return (lru_list)(page_lru_base_type(p) + (PageFlag(p, PG_active) ? 1 : 0));
}

bool page_evictable(page *p) { return page_evictable_inline(p); }

static bool page_is_file_lru(const page *p) { return !PageFlag(p, PG_swapbacked); }

// The lists' statistics of n pages joining (or leaving, n negative) list
// l of zone z in vector lv: the node's, the zone's and the vector's own
// sizes (which the group's statistics read). Under the LRU lock, taken
// with interrupts off.
static __always_inline void lru_add_account(lruvec *lv, int z, int l, long n)
{
    pglist_data *pgdat = lv->pgdat;
    const node_stat_item item = (node_stat_item)((int)NR_INACTIVE_ANON + l);
    __mod_node_page_state(pgdat, item, n);
    __mod_zone_page_state(&pgdat->node_zones[z], (zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + l), n);
    if (!mem_cgroup_disabled())
        __mem_cgroup_lru_size_add(lv, (lru_list)l, z, n);
}

void lru_list_account(lruvec *lv, int zid, lru_list l, long nr_pages) { lru_add_account(lv, zid, (int)l, nr_pages); }

static __always_inline void lru_account(lruvec *lv, page *p, lru_list l, long delta)
{
    lru_add_account(lv, page_zonenum(p), (int)l, delta);
}

static __always_inline void count_memcg_event(lruvec *lv, vm_event_item item, unsigned long n)
{
    if (!mem_cgroup_disabled())
        memcg_events_count(lruvec_memcg(lv), item, n);
}

void lru_page_add(page *p, lruvec *lv, lru_list l)
{
    lru_account(lv, p, l, 1);
    list_add(&p->lru, &lv->lists[l]);
}

static void lru_page_add_tail(page *p, lruvec *lv, lru_list l)
{
    lru_account(lv, p, l, 1);
    list_add_tail(&p->lru, &lv->lists[l]);
}

void lru_page_del(page *p, lruvec *lv, lru_list l)
{
    list_del(&p->lru);
    lru_account(lv, p, l, -1);
}

static bool page_is_compound(page *p) { return PageCompound(p); }

// One lock for the whole batch (there is one node), then the release. The
// step is a template argument where the caller knows it, so the common add
// batch makes no indirect call per page.
template <typename Step> static inline void lru_batch_apply(pagevec *pvec, Step step)
{
    pglist_data *pgdat = &contig_page_data;
    unsigned long flags;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    for (unsigned i = 0; i < pvec->nr; i++) {
        page *p = pvec->pages[i];
        step(p, page_vector(p));
    }
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    release_pages(pvec->pages, pvec->nr);
    pvec->nr = 0;
}

void pagevec_lru_apply(pagevec *pvec, lru_move_step step, void *arg)
{
    if (!pvec->nr)
        return;
    lru_batch_apply(pvec, [=](page *p, lruvec *lv) { step(p, lv, arg); });
}

// page_lru of flags without the unevictable bit.
static inline lru_list lru_of_flags(unsigned long f)
{
    return (lru_list)((f & (1ul << PG_swapbacked) ? LRU_BASE_ANON : LRU_BASE_FILE) + (f & (1ul << PG_active) ? 1 : 0));
}

// The list of a page joining the lists that was unevictable or may be
// now (old: its flags before the lru bit was set).
static noinline lru_list lru_add_placement(page *p, unsigned long old)
{
    const bool was_unevictable = old & (1ul << PG_unevictable);
    if (was_unevictable)
        ClearPageFlag(p, PG_unevictable);
    if (!mapping_unevictable(page_file_mapping_of(p->mapping)) && !(old & (1ul << PG_mlocked))) {
        if (was_unevictable)
            count_vm_event(UNEVICTABLE_PGS_RESCUED);
        return lru_of_flags(old);
    }
    ClearPageFlag(p, PG_active);
    SetPageFlag(p, PG_unevictable);
    if (!was_unevictable)
        count_vm_event(UNEVICTABLE_PGS_CULLED);
    return LRU_UNEVICTABLE;
}

// Pages join their lists, a whole batch under one lock: each page's flags
// change in one atomic step, and the statistics are added per run of pages
// bound for the same list of the same vector (nothing reads them while
// the lock is held).
static void lru_add_batch_apply(pagevec *pvec)
{
    pglist_data *pgdat = &contig_page_data;
    constexpr unsigned long unevictable = 1ul << PG_unevictable, on_lru = 1ul << PG_lru;
    // The run's vector is looked up when its group changes, not per page;
    // its length is where it started, not a count kept per page.
    int run_key = -1;
    mem_cgroup *run_memcg = nullptr;
    lruvec *run_lv = nullptr;
    unsigned run_start = 0;
    unsigned last = 0;
    unsigned long flags;
    const unsigned nr = pvec->nr;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    for (unsigned i = 0; i < nr; i++) {
        page *p = pvec->pages[i];
        page *head = compound_head(p);
        const unsigned long old = __atomic_fetch_or(&p->flags, on_lru, __ATOMIC_RELAXED);
        lru_list l;
        if (likely(!(old & (unevictable | (1ul << PG_mlocked))) &&
                   !mapping_unevictable(page_file_mapping_of(p->mapping))))
            l = lru_of_flags(old);
        else
            l = lru_add_placement(p, old);
        // The zone bits of the flags stay as they were.
        const int key = (int)(old >> PAGE_ZONE_SHIFT) * 8 + (int)l;
        if (unlikely(key != run_key || p->mem_cgroup != run_memcg)) {
            if (i > run_start)
                lru_add_account(run_lv, run_key / 8, run_key % 8, (long)(i - run_start));
            run_key = key;
            run_memcg = static_cast<mem_cgroup *>(p->mem_cgroup);
            run_lv = page_vector(p);
            run_start = i;
        }
        list_add(&p->lru, &run_lv->lists[l]);
        // The batch's reference goes here unless it is the last one, which
        // release_pages drops with the page's removal and free.
        if (unlikely(__atomic_sub_fetch(&head->_refcount.counter, 1, __ATOMIC_RELAXED) == 0)) {
            __atomic_add_fetch(&head->_refcount.counter, 1, __ATOMIC_RELAXED);
            pvec->pages[last++] = p;
        }
    }
    if (nr > run_start)
        lru_add_account(run_lv, run_key / 8, run_key % 8, (long)(nr - run_start));
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    if (unlikely(last))
        release_pages(pvec->pages, (int)last);
    pvec->nr = 0;
}

void pagevec_add_to_lru(pagevec *pvec)
{
    if (pvec->nr)
        lru_add_batch_apply(pvec);
}

static noinline void lru_cache_add_flush() { lru_add_batch_apply(&lru_batch_add); }

// One processor: the reference needs atomicity against interrupts, not the
// barriers of the general atomics.
__fast_path void lru_cache_add(page *p)
{
    const unsigned long tail = READ_ONCE(p->compound_head);
    page *head = tail & 1 ? reinterpret_cast<page *>(tail - 1) : p;
    __atomic_add_fetch(&head->_refcount.counter, 1, __ATOMIC_RELAXED);
    pagevec *pvec = &lru_batch_add;
    unsigned nr = pvec->nr;
    pvec->pages[nr++] = p;
    pvec->nr = (u8)nr;
    // A compound page goes to its list at once.
    if (unlikely(nr == PAGEVEC_SIZE || (tail & 1) || PageHead(p)))
        lru_cache_add_flush();
}

void lru_add_new_page_for_vma(page *p, vm_area_struct *vma)
{
    // A locked, ordinary region keeps its new page off the evictable lists.
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED && !test_and_set_bit(PG_mlocked, &p->flags)) {
        mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
        count_vm_event(UNEVICTABLE_PGS_MLOCKED);
    }
    lru_cache_add(p);
}

static void activate_move(page *p, lruvec *lv)
{
    if (!PageLRU(p) || PageFlag(p, PG_active) || PageFlag(p, PG_unevictable))
        return;
    lru_page_del(p, lv, page_lru(p));
    SetPageFlag(p, PG_active);
    lru_page_add(p, lv, page_lru(p));
    count_vm_event(PGACTIVATE);
    count_memcg_event(lv, PGACTIVATE, 1);
}

// The second touch: the page moves to the active list.
static noinline void page_accessed_again(page *p)
{
    if (PageFlag(p, PG_unevictable) || PageFlag(p, PG_active))
        return;
    if (PageLRU(p)) {
        pglist_data *pgdat = &contig_page_data;
        unsigned long flags;
        spin_lock_irqsave(&pgdat->lru_lock, flags);
        activate_move(p, page_vector(p));
        spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    } else {
        // Still waiting to join a list: it joins the active one.
        for (int i = lru_batch_add.nr - 1; i >= 0; i--) {
            if (lru_batch_add.pages[i] == p) {
                SetPageFlag(p, PG_active);
                break;
            }
        }
    }
    ClearPageFlag(p, PG_referenced);
    workingset_note_activation(p);
}

void mark_page_accessed(page *p)
{
    p = compound_head(p);
    // Setting the bit unconditionally is harmless on a second touch and
    // spares the first one a separate load and test.
    if (likely(!(__atomic_fetch_or(&p->flags, 1ul << PG_referenced, __ATOMIC_RELAXED) & (1ul << PG_referenced))))
        return;
    page_accessed_again(p);
    // A plain call keeps the first touch free of a stack frame.
    __asm__ __volatile__("" ::: "memory");
}

static void rotate_move(page *p, lruvec *lv, void *arg)
{
    if (PageLRU(p) && !PageFlag(p, PG_unevictable)) {
        lru_page_del(p, lv, page_lru(p));
        ClearPageFlag(p, PG_active);
        lru_page_add_tail(p, lv, page_lru(p));
        (*static_cast<unsigned long *>(arg))++;
    }
}

static void rotate_drain()
{
    unsigned long moved = 0;
    pagevec_lru_apply(&lru_batch_rotate, rotate_move, &moved);
    count_vm_events(PGROTATED, moved);
}

void page_rotate_reclaimable(page *p)
{
    if (PageFlag(p, PG_locked) || PageFlag(p, PG_dirty) || PageFlag(p, PG_unevictable) || !PageLRU(p))
        return;
    get_page(p);
    irq_save_guard irq;
    if (!pagevec_add(&lru_batch_rotate, p) || page_is_compound(p))
        rotate_drain();
}

static void deactivate_file_move(page *p, lruvec *lv, void *)
{
    if (!PageLRU(p) || PageFlag(p, PG_unevictable) || atomic_read(&p->_mapcount) >= 0)
        return;
    const bool active = PageFlag(p, PG_active);
    lru_page_del(p, lv, page_lru(p));
    ClearPageFlag(p, PG_active);
    ClearPageFlag(p, PG_referenced);
    if (PageFlag(p, PG_writeback) || PageFlag(p, PG_dirty)) {
        // Reclaim wants it soon; writeback completion rotates it to the tail.
        lru_page_add(p, lv, page_lru(p));
        SetPageFlag(p, PG_reclaim);
    } else {
        lru_page_add_tail(p, lv, page_lru(p));
        count_vm_event(PGROTATED);
    }
    if (active) {
        count_vm_event(PGDEACTIVATE);
        count_memcg_event(lv, PGDEACTIVATE, 1);
    }
}

static void deactivate_move(page *p, lruvec *lv, void *)
{
    if (!PageLRU(p) || !PageFlag(p, PG_active) || PageFlag(p, PG_unevictable))
        return;
    lru_page_del(p, lv, page_lru(p));
    ClearPageFlag(p, PG_active);
    ClearPageFlag(p, PG_referenced);
    lru_page_add(p, lv, page_lru(p));
    count_vm_event(PGDEACTIVATE);
    count_memcg_event(lv, PGDEACTIVATE, 1);
}

static bool page_anon(const page *p) { return reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_ANON; }
static bool page_swapcache(const page *p) { return PageFlag(p, PG_swapbacked) && PageFlag(p, PG_owner_priv_1); }

static bool lazyfree_candidate(page *p)
{
    return PageLRU(p) && page_anon(p) && PageFlag(p, PG_swapbacked) && !page_swapcache(p) &&
           !PageFlag(p, PG_unevictable);
}

static void lazyfree_move(page *p, lruvec *lv, void *)
{
    if (!lazyfree_candidate(p))
        return;
    lru_page_del(p, lv, page_lru(p));
    ClearPageFlag(p, PG_active);
    ClearPageFlag(p, PG_referenced);
    ClearPageFlag(p, PG_swapbacked);
    lru_page_add(p, lv, LRU_INACTIVE_FILE);
    count_vm_event(PGLAZYFREE);
    count_memcg_event(lv, PGLAZYFREE, 1);
}

static void queue_page(pagevec *pvec, page *p, lru_move_step step)
{
    if (!pagevec_add(pvec, p) || page_is_compound(p))
        pagevec_lru_apply(pvec, step, nullptr);
}

void page_queue_deactivate_file(page *p)
{
    if (PageFlag(p, PG_unevictable))
        return;
    int c = atomic_read(&p->_refcount);
    do {
        if (c == 0)
            return; // being freed
    } while (!__atomic_compare_exchange_n(&p->_refcount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    queue_page(&lru_batch_deactivate_file, p, deactivate_file_move);
}

void page_queue_deactivate(page *p)
{
    if (!PageLRU(p) || !PageFlag(p, PG_active) || PageFlag(p, PG_unevictable))
        return;
    get_page(p);
    queue_page(&lru_batch_deactivate, p, deactivate_move);
}

void page_queue_lazyfree(page *p)
{
    if (!lazyfree_candidate(p))
        return;
    get_page(p);
    queue_page(&lru_batch_lazyfree, p, lazyfree_move);
}

// The batches that hold pages, out of line: their drains need a frame.
static noinline void lru_pagevecs_drain_held()
{
    if (lru_batch_add.nr)
        pagevec_add_to_lru(&lru_batch_add);
    if (lru_batch_rotate.nr) {
        irq_save_guard irq;
        rotate_drain();
    }
    if (lru_batch_deactivate_file.nr)
        pagevec_lru_apply(&lru_batch_deactivate_file, deactivate_file_move, nullptr);
    if (lru_batch_deactivate.nr)
        pagevec_lru_apply(&lru_batch_deactivate, deactivate_move, nullptr);
    if (lru_batch_lazyfree.nr)
        pagevec_lru_apply(&lru_batch_lazyfree, lazyfree_move, nullptr);
}

// Most drains, a release's among them, find every batch empty: one test.
void lru_pagevecs_drain_cpu()
{
    if (lru_batch_add.nr | lru_batch_rotate.nr | lru_batch_deactivate_file.nr | lru_batch_deactivate.nr |
        lru_batch_lazyfree.nr)
        lru_pagevecs_drain_held();
}

void lru_drain_local() { lru_pagevecs_drain_cpu(); }
void lru_drain_all_cpus() { lru_pagevecs_drain_cpu(); }

void lru_drain_local_and_pcp(zone *z)
{
    lru_pagevecs_drain_cpu();
    pcp_drain_local(z);
}

// Takes a page off its list; the LRU lock is held.
static void lru_del_locked(page *p)
{
    lruvec *lv = page_vector(p);
    const lru_list l = page_lru(p);
    ClearPageFlag(p, PG_lru);
    if (l == LRU_UNEVICTABLE)
        ClearPageFlag(p, PG_unevictable);
    else
        ClearPageFlag(p, PG_active);
    lru_page_del(p, lv, l);
}

void page_lru_release(page *p)
{
    if (PageLRU(p)) {
        pglist_data *pgdat = &contig_page_data;
        unsigned long flags;
        spin_lock_irqsave(&pgdat->lru_lock, flags);
        lru_del_locked(p);
        spin_unlock_irqrestore(&pgdat->lru_lock, flags);
    }
    ClearPageFlag(p, PG_waiters);
}

void __put_page(page *p)
{
    if (PageCompound(p)) {
        page_lru_release(p);
        compound_page_free(p);
        return;
    }
    page_lru_release(p);
    memcg_uncharge_page(p);
    page_free_to_pcp(p);
}

// Pages handled with interrupts masked (and the LRU lock, when taken,
// held) before both are let go once.
#define LRU_LOCK_BATCH 32

// SWAP_CHECK: first each unmapped page's swap copy goes, as a gather's
// pages lose theirs, outside the LRU lock.
// One processor: with interrupts masked over a run of pages, a reference
// drop is a plain decrement, atomic against the interrupts that may drop
// references too. The rare ways (a swap copy's drop, a compound page's
// free) run unmasked, outside the lock, as before.
template <bool SWAP_CHECK>
static noinline void release_pages_general(page **pages, int nr)
{
    LIST_HEAD(pages_to_free);
    pglist_data *locked = nullptr;
    unsigned long flags = 0;
    for (int run = 0; run < nr; run += LRU_LOCK_BATCH) {
        const int run_end = min(nr, run + LRU_LOCK_BATCH);
        unsigned long irq_flags = arch_local_irq_save();
        for (int i = run; i < run_end; i++) {
            if (SWAP_CHECK && unlikely(page_in_swap_cache(pages[i])) && !page_mapped(pages[i])) {
                if (locked) {
                    spin_unlock_irqrestore(&locked->lru_lock, flags);
                    locked = nullptr;
                }
                arch_local_irq_restore(irq_flags);
                if (trylock_page(pages[i])) {
                    (void)swap_cache_try_drop(pages[i]);
                    unlock_page(pages[i]);
                }
                irq_flags = arch_local_irq_save();
            }
            page *p = compound_head(pages[i]);
            const int refs = READ_ONCE(p->_refcount.counter) - 1;
            WRITE_ONCE(p->_refcount.counter, refs);
            if (refs != 0)
                continue;
            if (PageCompound(p)) {
                if (locked) {
                    spin_unlock_irqrestore(&locked->lru_lock, flags);
                    locked = nullptr;
                }
                arch_local_irq_restore(irq_flags);
                __put_page(p);
                irq_flags = arch_local_irq_save();
                continue;
            }
            if (PageLRU(p)) {
                if (!locked) {
                    locked = &contig_page_data;
                    spin_lock_irqsave(&locked->lru_lock, flags);
                }
                lru_del_locked(p);
            }
            ClearPageFlag(p, PG_waiters);
            list_add(&p->lru, &pages_to_free);
        }
        if (locked) {
            spin_unlock_irqrestore(&locked->lru_lock, flags);
            locked = nullptr;
        }
        arch_local_irq_restore(irq_flags);
    }
    // A batch of pages still held elsewhere, as a zap's usually are, frees
    // none: both passes would only walk an empty list.
    if (list_empty(&pages_to_free))
        return;
    memcg_uncharge_list(&pages_to_free);
    page_list_free_to_pcp(&pages_to_free);
}

// The usual batch, a zap's pages still held elsewhere, whose pages each
// drop a reference they do not hold last: done apart from the general
// loop, which keeps the frame and the list that freeing needs, with
// interrupts masked over each run as there. Answers how many pages it
// dropped; the rest, from the first that is in the swap cache (SWAP_CHECK),
// holds its last reference or is a tail page, are the general loop's.
template <bool SWAP_CHECK>
static noinline int release_pages_held(page **pages, int nr)
{
    // Stepped before each read, so that the read steps it.
    page **at = pages - 1;
    for (int run = 0; run < nr; run += LRU_LOCK_BATCH) {
        const unsigned long irq_flags = arch_local_irq_save();
        for (int n = min(nr - run, LRU_LOCK_BATCH); n; n--) {
            page *const p = *++at;
            if (SWAP_CHECK && unlikely(page_in_swap_cache(p)))
                goto left;
            // A tail page's own count stays 0, its references being its
            // head's: the count's test sends it, like a page holding its
            // last reference, to the general loop, which finds the head.
            const int refs = READ_ONCE(p->_refcount.counter);
            if (unlikely(refs <= 1))
                goto left;
            WRITE_ONCE(p->_refcount.counter, refs - 1);
        }
        arch_local_irq_restore(irq_flags);
        continue;
    left:
        arch_local_irq_restore(irq_flags);
        return (int)(at - pages);
    }
    return nr;
}

template <bool SWAP_CHECK> static __always_inline void release_pages_core(page **pages, int nr)
{
    const int held = release_pages_held<SWAP_CHECK>(pages, nr);
    if (unlikely(held != nr))
        release_pages_general<SWAP_CHECK>(pages + held, nr - held);
}

void release_pages(page **pages, int nr) { release_pages_core<false>(pages, nr); }

void swap_cache_free_pages(page **pages, int n)
{
    lru_drain_local();
    release_pages_core<true>(pages, n);
}

void put_pages_list(list_head *pages)
{
    while (!list_empty(pages)) {
        page *p = list_entry(pages->prev, page, lru);
        list_del(&p->lru);
        put_page(p);
    }
}

void __pagevec_release(pagevec *pvec)
{
    if (!pvec->drained) {
        lru_drain_local();
        pvec->drained = true;
    }
    release_pages(pvec->pages, pvec->nr);
    pvec->nr = 0;
}

// The vector's evictable pages: its own lists' sizes, or the node's with
// the controller off.
static unsigned long lruvec_evictable_size(lruvec *lv)
{
    unsigned long size = 0;
    if (!mem_cgroup_disabled()) {
        // The vector's own per-zone counts, read straight.
        const memcg_per_node *pn = lruvec_per_node(lv);
        for (int z = 0; z < MAX_NR_ZONES; z++)
            for (int l = 0; l < NR_EVICTABLE_LRU; l++)
                size += (unsigned long)pn->lru_zone_size[z][l];
        return size;
    }
    for (int l = 0; l < NR_EVICTABLE_LRU; l++)
        size += lruvec_lru_size(lv, (lru_list)l, MAX_NR_ZONES - 1);
    return size;
}

void lru_cost_note(lruvec *lv, bool file, unsigned int nr_pages)
{
    for (;;) {
        if (file)
            lv->file_cost += nr_pages;
        else
            lv->anon_cost += nr_pages;
        if (lv->anon_cost + lv->file_cost > lruvec_evictable_size(lv) / 4) {
            lv->anon_cost /= 2;
            lv->file_cost /= 2;
        }
        mem_cgroup *memcg = lruvec_memcg(lv);
        if (!memcg || mem_cgroup_is_root(memcg))
            return;
        lv = mem_cgroup_lruvec(memcg->parent, lv->pgdat);
    }
}

void lru_cost_note_page(page *p) { lru_cost_note(page_vector(p), page_is_file_lru(p), 1); }

int page_cluster_setup()
{
    page_cluster = _totalram_pages < 4096 ? 2 : 3;
    return 0;
}

// --- Page-cache gathers into page vectors ---

unsigned pagevec_lookup_range(pagevec *pvec, address_space *mapping, unsigned long *start, unsigned long end)
{
    pvec->nr = (u8)page_cache_pages_gather_range(mapping, start, end, PAGEVEC_SIZE, pvec->pages);
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_range_nr_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                                     unsigned long end, xa_mark_t tag, unsigned max_pages)
{
    pvec->nr = (u8)find_get_pages_range_tag(mapping, index, end, tag, min(max_pages, (unsigned)PAGEVEC_SIZE),
                                            pvec->pages);
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_range_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                                  unsigned long end, xa_mark_t tag)
{
    return pagevec_lookup_range_nr_tag(pvec, mapping, index, end, tag, PAGEVEC_SIZE);
}

unsigned pagevec_fill_entries(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_entries,
                              unsigned long *indices)
{
    pvec->nr = (u8)page_cache_entries_gather(mapping, start, min(nr_entries, (unsigned)PAGEVEC_SIZE),
                                             reinterpret_cast<void **>(pvec->pages), indices);
    return pagevec_count(pvec);
}

void pagevec_drop_value_entries(pagevec *pvec)
{
    unsigned j = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page *p = pvec->pages[i];
        if (!xa_is_value(p))
            pvec->pages[j++] = p;
    }
    pvec->nr = (u8)j;
}

// --- Kernel pages ---

int get_kernel_pages(const kvec *kiov, int nr_segs, int, page **pages)
{
    for (int seg = 0; seg < nr_segs; seg++) {
        if (WARN_ON(kiov[seg].len != PAGE_SIZE))
            return seg;
        pages[seg] = virt_to_page(kiov[seg].base);
        get_page(pages[seg]);
    }
    return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page **pages)
{
    const kvec kiov = {reinterpret_cast<void *>(start), PAGE_SIZE};
    return get_kernel_pages(&kiov, 1, write, pages);
}

// --- Nodes and zones ---

zone *zone_next(zone *z)
{
    pglist_data *pgdat = &contig_page_data;
    if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
        return z + 1;
    return nullptr;
}

zoneref *first_zone_within(zoneref *zr, int highest_zoneidx);

zoneref *zonelist_next_eligible(zoneref *z, int highest_zoneidx, nodemask_t *)
{
    return first_zone_within(z, highest_zoneidx);
}
