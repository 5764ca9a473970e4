// Reverse-map walks: every region that maps a page, found through the
// page's anon_vma family or its file's i_mmap tree. The referenced test,
// write-protect cleaning, unmapping and the mlock re-check ride on them.
#include <morvu/rmap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mm_pgtable.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include <morvu/address_space.h>
#include <morvu/memcontrol.h>
#include <morvu/sched.h>
#include "memory_internal.h"

// Finding a page's anon_vma without a lock: the record is type-stable under
// RCU, so its count can be tested; the page must still be mapped after the
// pin, or the record may already belong to someone else.

namespace {

// Finds the regions that may map a page and runs a callback on each, to count references,
// write-protect, unmap or mlock the page again. A walk takes the family's or the file's lock
// unless the caller holds it, searches the interval tree for the page's offsets, and turns each
// region into an address for the callback, which returns false to end the walk. An anonymous
// page's family is first found without a lock: under RCU its count is raised only if not zero, or
// its root's lock is tried, and the page is then tested again for being mapped.
bool count_inc_not_zero(atomic_t *v)
{
    for (int c = atomic_read(v); c;) {
        int seen = atomic_cmpxchg(v, c, c + 1);
        if (seen == c)
            return true;
        c = seen;
    }
    return false;
}

anon_vma *page_anon_record(page *pg)
{
    unsigned long m = reinterpret_cast<unsigned long>(READ_ONCE(compound_head(pg)->mapping));
    // Comparing the whole tag mask rejects the other kinds of mapping. The pointer outlives the
    // last unmap, so an unmapped page's is not used. The result is not pinned.
    if ((m & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(pg))
        return nullptr;
    return reinterpret_cast<anon_vma *>(m - PAGE_MAPPING_ANON);
}

} // namespace

anon_vma *page_get_anon_vma(page *pg)
{
    rcu_read_lock();
    anon_vma *av = page_anon_record(pg);
    if (av && !count_inc_not_zero(&av->refcount))
        av = nullptr;
    rcu_read_unlock();
    // Tested outside the RCU section, since dropping the last reference may sleep. On success the
    // caller owes a put_anon_vma.
    if (av && !page_mapped(pg)) {
        put_anon_vma(av);
        return nullptr;
    }
    return av;
}

anon_vma *page_lock_anon_vma_read(page *pg)
{
    rcu_read_lock();
    anon_vma *av = page_anon_record(pg);
    if (!av) {
        rcu_read_unlock();
        return nullptr;
    }
    anon_vma *root = READ_ONCE(av->root);
    // Fast path without a reference: with the lock held and the page still mapped, anon_vma_free
    // would wait for this reader. The undo uses the saved root, because av may have been reused in
    // another family.
    if (down_read_trylock(&root->rwsem)) {
        rcu_read_unlock();
        if (!page_mapped(pg)) {
            up_read(&root->rwsem);
            return nullptr;
        }
        return av;
    }
    // down_read may sleep, which an RCU section forbids, so a reference pins av instead.
    if (!count_inc_not_zero(&av->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    rcu_read_unlock();
    if (!page_mapped(pg)) {
        put_anon_vma(av);
        return nullptr;
    }
    down_read(&av->root->rwsem);
    // The held lock replaces the pin. put_anon_vma will not do here: on the last reference it
    // could wait for the write lock while this read lock is still held.
    if (atomic_dec_and_test(&av->refcount)) {
        // The last user went while we waited: nothing maps through it.
        up_read(&av->root->rwsem);
        anon_vma_release(av);
        return nullptr;
    }
    return av;
}

namespace {

// Where a page sits in a region, or -EFAULT.
unsigned long page_address_in_region(page *pg, vm_area_struct *vma)
{
    unsigned long pgoff = pg->index;
    // With vm_start 0x400000, vm_pgoff 16 and 4 pages, index 18 gives 0x402000, while index 20
    // lies 4 pages in and so outside.
    if (pgoff >= vma->vm_pgoff) {
        if (pgoff - vma->vm_pgoff >= vma_pages(vma))
            return (unsigned long)-EFAULT;
        return vma->vm_start + ((pgoff - vma->vm_pgoff) << 12);
    }
    // A compound page may begin before the region and reach into it: index 0 with 32 pages ends at
    // 31, so with vm_pgoff 16 the search starts at vm_start.
    if (PageHead(pg) && pgoff + compound_nr_of(pg) - 1 >= vma->vm_pgoff)
        return vma->vm_start;
    return (unsigned long)-EFAULT;
}

// One region of a walk; false ends the walk.
bool rmap_visit(page *pg, vm_area_struct *vma, rmap_walk_control *rwc)
{
    unsigned long address = page_address_in_region(pg, vma);
    if (address == (unsigned long)-EFAULT)
        return true;
    cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
        return true;
    if (!rwc->rmap_one(pg, vma, address, rwc->arg))
        return false;
    return !(rwc->done && rwc->done(pg));
}

// Inclusive: index 8 gives 11 for a four-page compound page and 8 for a single page.
unsigned long page_last_pgoff(page *pg) { return pg->index + (PageHead(pg) ? compound_nr_of(pg) : 1) - 1; }

} // namespace

void rmap_walk_file(page *pg, rmap_walk_control *rwc, bool locked)
{
    address_space *mapping = page_mapping(pg);
    if (!mapping)
        return;
    unsigned long first = pg->index, last = page_last_pgoff(pg);
    if (!locked)
        down_read(&mapping->i_mmap_rwsem);
    for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, first, last); vma;
         vma = vma_interval_tree_iter_next(vma, first, last))
        if (!rmap_visit(pg, vma, rwc))
            break;
    if (!locked)
        up_read(&mapping->i_mmap_rwsem);
}

void rmap_walk_anon(page *pg, rmap_walk_control *rwc, bool locked)
{
    anon_vma *av;
    if (locked) {
        av = reinterpret_cast<anon_vma *>(reinterpret_cast<unsigned long>(compound_head(pg)->mapping) -
                                          PAGE_MAPPING_ANON);
    } else if (rwc->anon_lock) {
        av = rwc->anon_lock(pg);
    } else {
        // No pin covers the step from lookup to lock, so the caller must keep the anon_vma alive.
        av = page_anon_record(pg);
        if (av)
            down_read(&av->root->rwsem);
    }
    if (!av)
        return;
    unsigned long first = pg->index, last = page_last_pgoff(pg);
    for (anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&av->rb_root, first, last); avc;
         avc = anon_vma_interval_tree_iter_next(avc, first, last))
        if (!rmap_visit(pg, avc->vma, rwc))
            break;
    if (!locked)
        page_unlock_anon_vma_read(av);
}

void rmap_walk(page *pg, rmap_walk_control *rwc)
{
    if (page_is_anon(pg))
        rmap_walk_anon(pg, rwc, false);
    else
        rmap_walk_file(pg, rwc, false);
}

bool rmap_page_not_mapped(page *pg) { return !page_mapped(pg); }

// The referenced test.

namespace {

struct references_walk {
    int mapcount; // entries still to find
    int referenced;
    unsigned long vm_flags;
    mem_cgroup *memcg;
};

// Counts are stored one low: an order-0 _mapcount of 2 means 3 mappings. For a compound page the
// mappings of the whole and of each part are added up.
int page_total_mapcount(page *pg)
{
    if (!PageHead(pg))
        return atomic_read(&pg->_mapcount) + 1;
    int n = (int)compound_mapcount_of(pg) + 1;
    for (unsigned long i = 0; i < compound_nr_of(pg); i++)
        n += atomic_read(&pg[i]._mapcount) + 1;
    return n;
}

// Counts a region once, however many of its entries were young. A locked region ends the walk at
// once with VM_LOCKED reported; otherwise it ends when as many entries have been seen as were
// counted at the start.
bool references_one(page *pg, vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *w = static_cast<references_walk *>(arg);
    page_vma_walk pvmw = {pg, vma, address, nullptr, nullptr, nullptr, 0};
    int referenced = 0;
    while (page_vma_walk_next(&pvmw)) {
        if (vma->vm_flags & VM_LOCKED) {
            page_vma_walk_done(&pvmw);
            w->vm_flags |= VM_LOCKED;
            return false;
        }
        // Sequential readers' pages are not worth keeping for the access.
        if (pte_clear_young_flush(vma, pvmw.address, pvmw.pte) && !(vma->vm_flags & VM_SEQREAD))
            referenced++;
        w->mapcount--;
    }
    if (referenced) {
        w->referenced++;
        w->vm_flags |= vma->vm_flags;
    }
    return w->mapcount > 0;
}

// Only the root group exists: every owner belongs to it and to nothing else.
bool references_foreign(vm_area_struct *, void *arg)
{
    mem_cgroup *memcg = static_cast<references_walk *>(arg)->memcg;
    return memcg && !mem_cgroup_is_root(memcg);
}

} // namespace

int page_count_references(page *pg, bool is_locked, mem_cgroup *memcg, unsigned long *vm_flags)
{
    *vm_flags = 0;
    // An order-0 page mapped nowhere (most clean cache): its count says it.
    if (!PageCompound(pg) && atomic_read(&pg->_mapcount) < 0)
        return 0;
    references_walk w = {page_total_mapcount(pg), 0, 0, memcg};
    if (!w.mapcount || !pg->mapping)
        return 0;
    bool we_locked = false;
    if (!is_locked && !page_is_anon(pg)) {
        // A page locked by someone else is not waited for: the answer is one reference, with the
        // flags left at 0.
        if (!trylock_page(pg))
            return 1;
        we_locked = true;
    }
    rmap_walk_control rwc = {&w, references_one, nullptr, page_lock_anon_vma_read,
                             memcg ? references_foreign : nullptr};
    rmap_walk(pg, &rwc);
    *vm_flags = w.vm_flags;
    if (we_locked)
        unlock_page(pg);
    return w.referenced;
}

// Write-protecting and cleaning the shared mappings of a page before it is
// written back.

namespace {

bool mkclean_one(page *pg, vm_area_struct *vma, unsigned long address, void *arg)
{
    page_vma_walk pvmw = {pg, vma, address, nullptr, nullptr, nullptr, PAGE_WALK_SYNC};
    while (page_vma_walk_next(&pvmw)) {
        pte_t e = *pvmw.pte;
        if (!(e & (_PAGE_RW | _PAGE_DIRTY)))
            continue;
        // Cleared and flushed before the weaker entry is stored, so that no processor goes on
        // writing through a cached translation and a dirty bit set since the read above is not
        // missed.
        e = pte_clear_and_flush(vma, pvmw.address, pvmw.pte);
        *pvmw.pte = e & ~(pte_t)(_PAGE_RW | _PAGE_DIRTY);
        ++*static_cast<int *>(arg);
    }
    return true;
}

// Writes through a private mapping go to a copy, not to this page, so only shared mappings count.
bool mkclean_skip(vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

} // namespace

int page_mkclean(page *pg)
{
    BUG_ON(!PageFlag(pg, PG_locked));
    if (!page_mapped(pg) || !page_mapping(pg))
        return 0;
    int cleaned = 0;
    rmap_walk_control rwc = {&cleaned, mkclean_one, nullptr, nullptr, mkclean_skip};
    rmap_walk(pg, &rwc);
    return cleaned;
}

// Taking a page out of every address space.

namespace {

bool page_unmap_one(page *pg, vm_area_struct *vma, unsigned long address, void *arg)
{
    const unsigned flags = *static_cast<unsigned *>(arg);
    mm_struct *mm = vma->vm_mm;
    if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
        return true;
    page_vma_walk pvmw = {pg, vma, address, nullptr, nullptr, nullptr, flags & TTU_SYNC ? PAGE_WALK_SYNC : 0u};
    while (page_vma_walk_next(&pvmw)) {
        if (!(flags & TTU_IGNORE_MLOCK)) {
            if (vma->vm_flags & VM_LOCKED) {
                mlock_vma_page(pg);
                page_vma_walk_done(&pvmw);
                return false;
            }
            if (flags & TTU_MUNLOCK)
                continue;
        }
        // Read while the entry still stands: for a compound page it tells which part is mapped
        // here.
        page *sub = pfn_to_page(pte_pfn(*pvmw.pte));
        const unsigned long at = pvmw.address;
        // After the flush nobody can write through this entry, so its dirty bit is final and moves
        // to the page.
        pte_t old = pte_clear_and_flush(vma, at, pvmw.pte);
        if (old & _PAGE_DIRTY)
            set_page_dirty(pg);
        // The counters may be lowered below, so the peak is recorded first.
        const unsigned long rss = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) +
                                                  get_mm_counter(mm, MM_ANONPAGES) +
                                                  get_mm_counter(mm, MM_SHMEMPAGES));
        if (mm->hiwater_rss < rss)
            mm->hiwater_rss = rss;
        // The entry becomes a marker that names the same part and keeps its write permission; the
        // resident counters stay as they are.
        if (flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) {
            BUG_ON(!PageFlag(compound_head(pg), PG_locked));
            *pvmw.pte = swp_entry_to_pte(make_migration_entry((u32)page_to_pfn(sub), old & _PAGE_RW));
        } else if (page_is_anon(pg)) {
            // An anonymous page without PG_swapbacked gets no swap entry. It is dropped only if
            // clean and held by its mappings plus one more reference: mapped once, _mapcount is 0
            // and the count must be 2.
            const bool in_swap_cache = PageFlag(pg, PG_swapbacked) && PageFlag(pg, PG_owner_priv_1);
            if (WARN_ON_ONCE(PageFlag(pg, PG_swapbacked) != in_swap_cache)) {
                page_vma_walk_done(&pvmw);
                return false;
            }
            if (in_swap_cache) {
                swap_entry entry = {(u32)pg->private_};
                // The swap entry about to be stored needs its own reference on the slot; if that
                // fails, the old entry goes back and the walk stops.
                if (swap_duplicate(entry) < 0) {
                    *pvmw.pte = old;
                    page_vma_walk_done(&pvmw);
                    return false;
                }
                swap_mmlist_join(mm, &init_mm);
                mm_rss_add(mm, MM_ANONPAGES, -1);
                mm_rss_add(mm, MM_SWAPENTS, 1);
                *pvmw.pte = swp_entry_to_pte(entry);
            } else if (page_ref_count(pg) == atomic_read(&pg->_mapcount) + 2 && !PageFlag(pg, PG_dirty)) {
                // Lazily freeable and untouched since the advice: let it go.
                mm_rss_add(mm, MM_ANONPAGES, -1);
            } else {
                // Written again after the advice: it stays, and swap-backed.
                *pvmw.pte = old;
                SetPageFlag(pg, PG_swapbacked);
                page_vma_walk_done(&pvmw);
                return false;
            }
        } else {
            // The entry stays empty, as the page cache can supply the page at the next fault.
            // Swap-backed but not anonymous means shared memory.
            mm_rss_add(mm, PageFlag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
        }
        // The mapping count falls before the entry's reference is dropped, which might be the last
        // one keeping the page.
        page_remove_rmap(sub, false);
        put_page(pg);
    }
    return true;
}

// A stack under construction by exec: grows down with both read hints set.
bool unmap_skips_vma(vm_area_struct *vma, void *)
{
    constexpr unsigned long both = VM_SEQREAD | VM_RANDREAD;
    return (vma->vm_flags & VM_GROWSDOWN) && (vma->vm_flags & both) == both;
}

} // namespace

bool page_unmap_all_ptes(page *pg, unsigned flags)
{
    rmap_walk_control rwc = {&flags, page_unmap_one, rmap_page_not_mapped, page_lock_anon_vma_read, nullptr};
    if ((flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) && page_is_anon(pg))
        rwc.invalid_vma = unmap_skips_vma;
    const bool locked = flags & TTU_RMAP_LOCKED;
    if (page_is_anon(pg))
        rmap_walk_anon(pg, &rwc, locked);
    else
        rmap_walk_file(pg, &rwc, locked);
    // Asked of the page, not of the walk: a callback may have stopped early, or a skipped region
    // may still map it.
    return !page_mapped(pg);
}

// No entry is changed: page_unmap_one passes over unlocked regions, and the first locked one that
// maps the page marks it mlocked again and ends the walk.
void page_munlock_rmap(page *pg)
{
    unsigned flags = TTU_MUNLOCK;
    rmap_walk_control rwc = {&flags, page_unmap_one, rmap_page_not_mapped, page_lock_anon_vma_read, nullptr};
    rmap_walk(pg, &rwc);
}
