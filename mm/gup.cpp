// Pinning user pages: resolve the pages behind user addresses, faulting
// them in when needed, and hold them by a reference or a pin (a bias of
// 1024 on the reference count). Also populating ranges and reading or
// writing another task's memory.
#include <morvu/mm_gup.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/writeback.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/task_mm.h>
#include "memory_internal.h"

namespace {

// Finds the pages behind user addresses by alternating a page-table lookup with a fault until the
// lookup succeeds. The slow path goes from the public entry points to get_user_pages_retry, which
// copes with faults that drop mmap_lock, and on to get_user_pages_core, which takes one page at a
// time through follow_page_mask and faultin_page. The fast path walks the tables with interrupts
// off and no mmap_lock, then leaves the rest to the slow path. *locked carries whether mmap_lock
// is still held. Pages go back the way they were taken: put_page for FOLL_GET, unpin_user_page for
// FOLL_PIN.
constexpr int GUP_PIN_BIAS = 1024;

// A reference or a pin on the head page; false when the count is gone.
bool try_grab_page(page *pg, unsigned int flags)
{
    // Counts live on the head, so holding a tail page holds the whole compound page.
    page *head = compound_head(pg);
    if (WARN_ON_ONCE(page_ref_count(head) <= 0))
        return false;
    // With neither flag nothing is counted and the result is still true: the caller then has a
    // page it does not hold.
    if (flags & FOLL_GET) {
        atomic_inc(&head->_refcount);
    } else if (flags & FOLL_PIN) {
        // Above order 1 a pin is one count in the separate pin counter plus one reference.
        // Elsewhere pins share the reference count: one reference and two pins read 1 + 2 * 1024 =
        // 2049.
        if (PageCompound(head) && compound_order(head) > 1) {
            __atomic_add_fetch(&compound_pincount_of(head), 1, __ATOMIC_RELAXED);
            atomic_inc(&head->_refcount);
        } else {
            atomic_add(GUP_PIN_BIAS, &head->_refcount);
        }
        mod_node_page_state(&contig_page_data, NR_FOLL_PIN_ACQUIRED, 1);
    }
    return true;
}

void put_grabbed(page *pg, unsigned int flags)
{
    // The flags must be those of the grab, since put_page on a biased pin would give back 1 of its
    // 1024.
    if (flags & FOLL_PIN)
        unpin_user_page(pg);
    else
        put_page(pg);
}

// The page at address, null for none, or an error pointer; *wait when a
// migration entry must be waited for first. Called with the table locked.
page *follow_pte(vm_area_struct *vma, unsigned long *pmd, unsigned long address, unsigned int flags, bool *wait)
{
    pte_t *ptep = pte_offset(pmd, address);
    pte_t pte = *ptep;
    if (!pte_present(pte)) {
        if (pte_none(pte)) {
            // A dump gets an error instead of null, so the caller does not fault in a fresh page
            // just to dump an untouched address.
            if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
                return static_cast<page *>(ERR_PTR(-EFAULT));
            // Null asks the caller to fault the address in.
            return nullptr;
        }
        *wait = (flags & FOLL_MIGRATION) && is_migration_entry(pte_to_swp_entry(pte));
        return nullptr;
    }
    // A write normally needs a writable entry. A forced write may use a read-only one only after
    // its fault made a private copy (FOLL_COW) and the entry is dirty; otherwise it would land in
    // a page others share.
    if ((flags & FOLL_WRITE) && !(pte & _PAGE_RW) &&
        !((flags & (FOLL_FORCE | FOLL_COW)) == (FOLL_FORCE | FOLL_COW) && (pte & _PAGE_DIRTY)))
        return nullptr;
    page *pg = vma_pte_to_page(vma, address, pte);
    if (!pg) {
        if (flags & FOLL_DUMP)
            return static_cast<page *>(ERR_PTR(-EFAULT));
        // The zero page does have a page structure and is handled like any other below; other
        // frames that reach this point have none to return.
        if (!is_zero_pfn(pte_pfn(pte))) {
            // No reference can be taken on a bare frame, so a caller who needs one must fail.
            if (flags & FOLL_GET)
                return static_cast<page *>(ERR_PTR(-EFAULT));
            if (flags & FOLL_TOUCH) {
                pte_t e = pte | _PAGE_ACCESSED | ((flags & FOLL_WRITE) ? _PAGE_DIRTY : 0);
                if (e != pte)
                    ppc_pte_update_access(vma, address, ptep, e, (flags & FOLL_WRITE) != 0);
            }
            // Means mapped but without a page to return; get_user_pages_core counts it as done and
            // moves on.
            return static_cast<page *>(ERR_PTR(-EEXIST));
        }
        pg = pfn_to_page(pte_pfn(pte));
    }
    if (!try_grab_page(pg, flags))
        return static_cast<page *>(ERR_PTR(-ENOMEM));
    if (flags & FOLL_TOUCH) {
        // A dirty entry already records the write, so the page is marked only when neither the
        // entry nor the page says so.
        if ((flags & FOLL_WRITE) && !(pte & _PAGE_DIRTY) && !PageFlag(pg, PG_dirty))
            set_page_dirty(pg);
        mark_page_accessed(pg);
    }
    // Only a trylock will do, as interrupts are off here and sleeping is not allowed. If it fails,
    // the page is returned without being moved to the mlocked state.
    if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED) && pg->mapping && trylock_page(pg)) {
        lru_drain_local();
        mlock_vma_page(pg);
        unlock_page(pg);
    }
    return pg;
}

// Returns a page, null when the address should be faulted in, or an error pointer. It never faults
// by itself.
page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long *pmd = pgd_entry(mm, address);
    if (!*pmd) {
        if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
            return static_cast<page *>(ERR_PTR(-EFAULT));
        return nullptr;
    }
    if (WARN_ON_ONCE((flags & (FOLL_GET | FOLL_PIN)) == (FOLL_GET | FOLL_PIN)))
        return static_cast<page *>(ERR_PTR(-EINVAL));
    for (;;) {
        bool wait = false;
        page *pg;
        {
            // Interrupts stay off from reading the entry to taking the count, so nothing on this
            // CPU can unmap the page in between. The scope ends before the wait below, which may
            // sleep.
            irq_save_guard ptl;
            pg = follow_pte(vma, pmd, address, flags, &wait);
        }
        if (!wait)
            return pg;
        // Once the migration is over the entry has changed, so it is read afresh.
        migration_entry_wait(mm, pmd, address);
    }
}

int check_vma_flags(vm_area_struct *vma, unsigned int flags)
{
    unsigned long vm_flags = vma->vm_flags;
    // Such ranges map device memory or raw frames, which may have no page structure to hold.
    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if ((flags & FOLL_ANON) && !vma_is_anonymous(vma))
        return -EFAULT;
    if (flags & FOLL_WRITE) {
        if (!(vm_flags & VM_WRITE)) {
            if (!(flags & FOLL_FORCE))
                return -EFAULT;
            // Force may write to a read-only mapping only if it is private and could be made
            // writable, so the change goes to a private copy and not to the shared file.
            if ((vm_flags & (VM_MAYWRITE | VM_SHARED)) != VM_MAYWRITE)
                return -EFAULT;
        }
    } else if (!(vm_flags & VM_READ)) {
        if (!(flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    return 0;
}

// 0 to look again, or an error; *locked cleared when the fault dropped the lock.
int faultin_page(vm_area_struct *vma, unsigned long address, unsigned int *flags, int *locked)
{
    unsigned int fault_flags = 0;
    if (*flags & FOLL_WRITE)
        fault_flags |= FAULT_FLAG_WRITE;
    if (*flags & FOLL_REMOTE)
        fault_flags |= FAULT_FLAG_REMOTE;
    // Only a caller that passes locked can cope with a fault that drops mmap_lock, so only then is
    // a retry allowed.
    if (locked)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    if (*flags & FOLL_NOWAIT)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
    if (*flags & FOLL_TRIED)
        fault_flags |= FAULT_FLAG_TRIED;
    vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        // Callers that did not ask about poisoned memory see a plain -EFAULT.
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
            return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
        return -EFAULT;
    }
    if (ret & VM_FAULT_RETRY) {
        // A nowait retry returns with mmap_lock still held, so *locked must stay as it is.
        if (locked && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
            *locked = 0;
        return -EBUSY;
    }
    // The fault copied the page, but the entry stays read-only because the area is not writable.
    // FOLL_COW lets follow_pte accept it; without it the lookup and the fault would repeat
    // forever.
    if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
        *flags |= FOLL_COW;
    return 0;
}

// Returns how many pages were handled, and an error only if the first one failed: if the third of
// five fails, the result is 2. mmap_lock must be held on entry.
long get_user_pages_core(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int flags,
                         page **pages, vm_area_struct **vmas, int *locked)
{
    if (!nr_pages)
        return 0;
    if (!(flags & FOLL_FORCE))
        flags |= FOLL_NUMA;
    long i = 0;
    vm_area_struct *vma = nullptr;
    do {
        // The area is looked up again only when start leaves it, and its flags are checked once
        // for each area.
        if (!vma || start >= vma->vm_end) {
            vma = find_extend_vma(mm, start);
            int err = vma ? check_vma_flags(vma, flags) : -EFAULT;
            if (err)
                return i ? i : err;
        }
        if (fatal_signal_pending(get_current()))
            return i ? i : -EINTR;
        cond_resched();
        // A fresh copy for each page, so that FOLL_COW set for one does not let the next skip its
        // own copy.
        unsigned int foll = flags;
        page *pg;
        for (;;) {
            pg = follow_page_mask(vma, start, foll);
            if (pg)
                break;
            if ((foll & (FOLL_MLOCK | FOLL_POPULATE)) == FOLL_MLOCK)
                goto next_page; // lock on fault: leave it for later
            int err = faultin_page(vma, start, &foll, locked);
            // The count may be 0, which is no error: the caller reads *locked to learn whether the
            // lock was dropped.
            if (err == -EBUSY)
                return i;
            if (err)
                return i ? i : err;
        }
        if (IS_ERR(pg)) {
            if (PTR_ERR(pg) == -EEXIST)
                goto next_page;
            return i ? i : PTR_ERR(pg);
        }
        // Without an array the caller wanted only the side effects of the lookup, so a count that
        // was taken is given back at once.
        if (pages) {
            pages[i] = pg;
            flush_dcache_page(pg);
        } else if (foll & (FOLL_GET | FOLL_PIN)) {
            put_grabbed(pg, foll);
        }
    next_page:
        if (vmas)
            vmas[i] = vma;
        i++;
        start += 4096;
    } while (--nr_pages);
    return i;
}

// Repeats the core call across dropped locks. If 4 of 10 pages arrive before the lock goes, it is
// taken again, the fifth page is fetched alone, and the other 5 are tried as a batch.
long get_user_pages_retry(mm_struct *mm, unsigned long start, unsigned long nr_pages, page **pages,
                          vm_area_struct **vmas, int *locked, unsigned int flags)
{
    if (locked) {
        // The lock must be held on entry. Areas cannot be returned along with it, because their
        // pointers may go stale once the lock is dropped.
        BUG_ON(*locked != 1);
        BUG_ON(vmas);
    }
    // Set before the first pin is taken, and not cleared again here.
    if (flags & FOLL_PIN)
        atomic_set(&mm->has_pinned, 1);
    // Pages handed back in an array must be held somehow, so a plain reference is the default.
    if (pages && !(flags & FOLL_PIN))
        flags |= FOLL_GET;
    long total = 0;
    bool dropped = false;
    for (;;) {
        long ret = get_user_pages_core(mm, start, nr_pages, flags, pages, vmas, locked);
        // Without locked no fault may drop the lock, so one pass is final.
        if (!locked)
            return ret;
        if (ret > 0) {
            total += ret;
            nr_pages -= (unsigned long)ret;
        }
        // A short count with the lock still held is a real stop, such as an error or a nowait
        // fault, and another try would not help.
        if (!nr_pages || *locked) {
            if (!total)
                total = ret;
            break;
        }
        dropped = true;
        if (ret > 0) {
            start += (unsigned long)ret << 12;
            if (pages)
                pages += ret;
        }
        for (;;) {
            if (fatal_signal_pending(get_current())) {
                if (!total)
                    total = -EINTR;
                goto done;
            }
            // A killed task must not hang here; pages already taken are still reported through
            // total.
            int err = down_read_killable(&mm->mmap_lock);
            if (err) {
                if (!total)
                    total = err;
                goto done;
            }
            *locked = 1;
            // Only the page that made the fault drop the lock is retried, marked FOLL_TRIED. If
            // the lock is dropped again, the inner loop takes it again.
            ret = get_user_pages_core(mm, start, 1, flags | FOLL_TRIED, pages, nullptr, locked);
            if (*locked)
                break;
        }
        if (ret != 1) {
            if (!total)
                total = ret;
            break;
        }
        total++;
        nr_pages--;
        start += 4096;
        if (pages)
            pages++;
        if (!nr_pages)
            break;
    }
done:
    // The caller's own hold ended with the first drop, so a lock taken again here is released
    // here, and *locked at 0 tells the caller not to unlock.
    if (dropped && *locked) {
        up_read(&mm->mmap_lock);
        *locked = 0;
    }
    return total;
}

bool refuse(unsigned int flags, unsigned int bad) { return WARN_ON_ONCE(flags & bad); }

} // namespace

// Undoes one FOLL_PIN grab and must not be used on a page held by FOLL_GET, as it may take 1024
// off the count.
void unpin_user_page(page *pg)
{
    page *head = compound_head(pg);
    mod_node_page_state(&contig_page_data, NR_FOLL_PIN_RELEASED, 1);
    int left;
    // This test has to match the one in try_grab_page, or the amounts added and removed would
    // differ.
    if (PageCompound(head) && compound_order(head) > 1) {
        __atomic_sub_fetch(&compound_pincount_of(head), 1, __ATOMIC_RELAXED);
        left = atomic_add_return(-1, &head->_refcount);
    } else {
        left = atomic_add_return(-GUP_PIN_BIAS, &head->_refcount);
    }
    if (!left)
        __put_page(head);
}

void unpin_user_pages(page **pages, unsigned long npages)
{
    // Catches a negative errno from a failed pin call passed on as a count, which as an unsigned
    // number would run far past the array.
    if (WARN_ON(IS_ERR_VALUE(npages)))
        return;
    for (unsigned long i = 0; i < npages; i++)
        unpin_user_page(pages[i]);
}

void unpin_user_pages_dirty_lock(page **pages, unsigned long npages, bool make_dirty)
{
    if (!make_dirty) {
        unpin_user_pages(pages, npages);
        return;
    }
    for (unsigned long i = 0; i < npages; i++) {
        page *head = compound_head(pages[i]);
        // Pages that are already dirty skip the call, which takes the page lock and may sleep.
        if (!PageFlag(head, PG_dirty))
            set_page_dirty_lock(head);
        // Comes after the dirtying, because the page may be freed once the pin is gone.
        unpin_user_page(head);
    }
}

// The page is held only if foll_flags has FOLL_GET or FOLL_PIN; otherwise it is good only as long
// as the caller keeps it mapped.
page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int foll_flags)
{
    return follow_page_mask(vma, address, foll_flags);
}

// The caller holds mmap_lock, and the null locked argument means it stays held throughout.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas)
{
    if (refuse(gup_flags, FOLL_PIN | FOLL_LONGTERM))
        return -EINVAL;
    return get_user_pages_retry(get_current()->mm, start, nr_pages, pages, vmas, nullptr, gup_flags | FOLL_TOUCH);
}

// Like get_user_pages but with pins, so each page must be released with unpin_user_page. FOLL_GET
// is refused because the two ways of holding must not be mixed.
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas)
{
    if (refuse(gup_flags, FOLL_GET))
        return -EINVAL;
    return get_user_pages_retry(get_current()->mm, start, nr_pages, pages, vmas, nullptr, gup_flags | FOLL_PIN);
}

// The mm may belong to another task, which FOLL_REMOTE tells the fault handler. If locked is
// given, mmap_lock may be gone on return.
long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           page **pages, vm_area_struct **vmas, int *locked)
{
    if (refuse(gup_flags, FOLL_PIN | FOLL_LONGTERM))
        return -EINVAL;
    return get_user_pages_retry(mm, start, nr_pages, pages, vmas, locked, gup_flags | FOLL_TOUCH | FOLL_REMOTE);
}

long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           page **pages, vm_area_struct **vmas, int *locked)
{
    if (refuse(gup_flags, FOLL_GET) || ((gup_flags & FOLL_LONGTERM) && locked))
        return -EINVAL;
    return get_user_pages_retry(mm, start, nr_pages, pages, vmas, locked,
                                gup_flags | FOLL_PIN | FOLL_TOUCH | FOLL_REMOTE);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags)
{
    if (refuse(gup_flags, FOLL_LONGTERM))
        return -EINVAL;
    mm_struct *mm = get_current()->mm;
    int locked = 1;
    down_read(&mm->mmap_lock);
    long ret = get_user_pages_retry(mm, start, nr_pages, pages, nullptr, &locked, gup_flags | FOLL_TOUCH);
    // The retry loop may already have released the lock; releasing it again would unbalance it.
    if (locked)
        up_read(&mm->mmap_lock);
    return ret;
}

// The caller enters with mmap_lock held and *locked at 1, and afterwards unlocks only if it is
// still 1.
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked)
{
    if (refuse(gup_flags, FOLL_LONGTERM | FOLL_PIN))
        return -EINVAL;
    return get_user_pages_retry(get_current()->mm, start, nr_pages, pages, nullptr, locked, gup_flags | FOLL_TOUCH);
}

long pin_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked)
{
    if (refuse(gup_flags, FOLL_LONGTERM | FOLL_GET))
        return -EINVAL;
    return get_user_pages_retry(get_current()->mm, start, nr_pages, pages, nullptr, locked,
                                gup_flags | FOLL_PIN | FOLL_TOUCH);
}

// Takes and releases mmap_lock itself, so the caller must not hold it.
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags)
{
    if (refuse(gup_flags, FOLL_GET))
        return -EINVAL;
    mm_struct *mm = get_current()->mm;
    int locked = 1;
    down_read(&mm->mmap_lock);
    long ret = get_user_pages_retry(mm, start, nr_pages, pages, nullptr, &locked, gup_flags | FOLL_PIN);
    if (locked)
        up_read(&mm->mmap_lock);
    return ret;
}

namespace {

// The lockless walk: how many pages it took.
int gup_fast_walk(unsigned long start, unsigned long end, unsigned int flags, page **pages)
{
    mm_struct *mm = get_current()->mm;
    int nr = 0;
    // Covers the whole walk, so nothing else on this CPU can free the tables while they are read
    // without mmap_lock.
    irq_save_guard irq;
    for (unsigned long addr = start; addr < end; addr += 4096) {
        unsigned long *pmd = pgd_entry(mm, addr);
        if (!*pmd)
            break;
        pte_t *ptep = pte_offset(pmd, addr);
        pte_t pte = *ptep;
        // Any entry that needs a decision ends the walk: absent, not for user access, special,
        // read-only for a write, or a frame beyond the known pages. The slow path sorts these out.
        if (!pte_present(pte) || !(pte & _PAGE_USER) || (pte & _PAGE_SPECIAL) ||
            ((flags & FOLL_WRITE) && !(pte & _PAGE_RW)) || pte_pfn(pte) >= max_mapnr)
            break;
        page *pg = pfn_to_page(pte_pfn(pte));
        page *head = compound_head(pg);
        if (!try_grab_page(pg, flags))
            break;
        // The entry may have changed before the count was taken, and the page may then belong to
        // someone else. A second look that differs gives it back.
        if (*ptep != pte || compound_head(pg) != head) {
            put_grabbed(pg, flags);
            break;
        }
        SetPageFlag(head, PG_referenced);
        // Filled without gaps from index 0, which lets the caller resume at start plus nr pages.
        pages[nr++] = pg;
    }
    return nr;
}

int internal_get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    constexpr unsigned int allowed = FOLL_WRITE | FOLL_GET | FOLL_FORCE | FOLL_LONGTERM | FOLL_PIN | FOLL_FAST_ONLY;
    if (WARN_ON_ONCE(gup_flags & ~allowed))
        return -EINVAL;
    mm_struct *mm = get_current()->mm;
    if (gup_flags & FOLL_PIN)
        atomic_set(&mm->has_pinned, 1);
    // Rounds down to a page, so nr_pages counts from the page that holds start.
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << 12;
    unsigned long end = start + len;
    // Catches both a count of 0 and a range that wraps past the top of the address space.
    if (end <= start)
        return 0;
    if (end > TASK_SIZE)
        return -EFAULT;
    int nr = 0;
    unsigned seq = 0;
    bool walk = true;
    if (gup_flags & FOLL_PIN) {
        // An odd sequence means a writer is changing write protection right now, so a pin must not
        // rely on the entries it would read.
        seq = READ_ONCE(mm->write_protect_seq.sequence);
        walk = !(seq & 1);
    }
    if (walk)
        nr = gup_fast_walk(start, end, gup_flags, pages);
    // A move from 6 to 8 means such a change ran during the walk, so every pin goes back and the
    // slow path starts over. With the walk skipped nr is 0 and nothing is released.
    if ((gup_flags & FOLL_PIN) && READ_ONCE(mm->write_protect_seq.sequence) != seq) {
        unpin_user_pages(pages, (unsigned long)nr);
        nr = 0;
    }
    if (nr == nr_pages || (gup_flags & FOLL_FAST_ONLY))
        return nr;
    start += (unsigned long)nr << 12;
    long ret;
    // get_user_pages_unlocked refuses FOLL_LONGTERM, so this case takes the lock and calls the
    // core itself; the null locked argument keeps the lock held.
    if (gup_flags & FOLL_LONGTERM) {
        down_read(&mm->mmap_lock);
        ret = get_user_pages_core(mm, start, (unsigned long)(nr_pages - nr), gup_flags, pages + nr, nullptr,
                                  nullptr);
        up_read(&mm->mmap_lock);
    } else {
        ret = get_user_pages_unlocked(start, (unsigned long)(nr_pages - nr), pages + nr, gup_flags);
    }
    // Pages from the fast walk hide the error: 3 taken and then -EFAULT returns 3, and the caller
    // must release those 3.
    if (ret < 0)
        return nr ? nr : (int)ret;
    return nr + (int)ret;
}

} // namespace

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    if (refuse(gup_flags, FOLL_PIN | FOLL_LONGTERM))
        return -EINVAL;
    return internal_get_user_pages_fast(start, nr_pages, gup_flags | FOLL_GET, pages);
}

// Never falls back to the slow path or takes mmap_lock. Errors become 0, so the caller only
// compares the count with what it asked for.
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    int r = internal_get_user_pages_fast(start, nr_pages, gup_flags | FOLL_GET | FOLL_FAST_ONLY, pages);
    return r < 0 ? 0 : r;
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    if (refuse(gup_flags, FOLL_GET))
        return -EINVAL;
    return internal_get_user_pages_fast(start, nr_pages, gup_flags | FOLL_PIN, pages);
}

int pin_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
    if (WARN_ON_ONCE(gup_flags & FOLL_GET))
        return 0;
    int r = internal_get_user_pages_fast(start, nr_pages, gup_flags | FOLL_PIN | FOLL_FAST_ONLY, pages);
    return r < 0 ? 0 : r;
}

// Resolves a fault without returning or holding a page. Called with mmap_lock held, and *unlocked
// set to true warns that the lock was dropped, so area pointers from before are stale.
int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked)
{
    if (unlocked)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    for (;;) {
        vm_area_struct *vma = find_extend_vma(mm, address);
        // The area found may lie above the address, which means a hole.
        if (!vma || address < vma->vm_start)
            return -EFAULT;
        unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
        if (!(vma->vm_flags & need))
            return -EFAULT;
        if ((fault_flags & FAULT_FLAG_KILLABLE) && fatal_signal_pending(get_current()))
            return -EINTR;
        vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
        if (ret & VM_FAULT_ERROR)
            return (ret & VM_FAULT_OOM) ? -ENOMEM : -EFAULT;
        if (!(ret & VM_FAULT_RETRY))
            return 0;
        // A retry means the fault handler released the lock. It is taken again because the caller
        // expects to hold it, and the area is looked up afresh.
        down_read(&mm->mmap_lock);
        if (unlocked)
            *unlocked = true;
        fault_flags |= FAULT_FLAG_TRIED;
    }
}

// Faults pages in without keeping them: no array and neither FOLL_GET nor FOLL_PIN is passed.
// Returns the pages handled, which may be fewer than the range holds.
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
    unsigned int flags = FOLL_TOUCH | FOLL_MLOCK;
    if (!(vma->vm_flags & VM_LOCKONFAULT))
        flags |= FOLL_POPULATE;
    // A private writable area gets its copies made now, sparing later write faults. A shared one
    // is only read, so its pages are not dirtied for nothing.
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        flags |= FOLL_WRITE;
    // Force lets an area without read permission, such as an execute-only one, pass
    // check_vma_flags.
    if (vma->vm_flags & VM_ACCESS_FLAGS)
        flags |= FOLL_FORCE;
    return get_user_pages_core(vma->vm_mm, start, (end - start) >> 12, flags, nullptr, nullptr, locked);
}

int mm_populate_range(unsigned long start, unsigned long len, bool ignore_errors)
{
    mm_struct *mm = get_current()->mm;
    unsigned long end = start + len;
    // Starting at 0 sends the first round through the same steps as a round after a dropped lock:
    // take it and look the area up again.
    int locked = 0;
    long ret = 0;
    vm_area_struct *vma = nullptr;
    for (unsigned long nstart = start; nstart < end;) {
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_lock);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->vm_end) {
            // Following the list is valid only because the lock has been held since the area was
            // found.
            vma = vma->vm_next;
        }
        if (!vma || vma->vm_start >= end)
            break;
        unsigned long nend = min(end, vma->vm_end);
        if (vma->vm_flags & (VM_IO | VM_PFNMAP)) {
            nstart = nend;
            continue;
        }
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                // Skips the rest of the area that failed, not just the failing page.
                nstart = nend;
                continue;
            }
            break;
        }
        // May be a short step: 3 pages advance by 12288 bytes, and 0 after a dropped lock tries
        // the same address again.
        nstart += (unsigned long)ret << 12;
        ret = 0;
    }
    if (locked)
        up_read(&mm->mmap_lock);
    return (int)ret;
}

// --- Another task's memory --------------------------------------------------

int remote_vm_transfer(task_struct *, mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    // A task killed while waiting reports 0 bytes, the same as an address that cannot be read.
    if (down_read_killable(&mm->mmap_lock))
        return 0;
    auto *p = static_cast<unsigned char *>(buf);
    int done = 0;
    bool write = gup_flags & FOLL_WRITE;
    while (done < len) {
        page *pg = nullptr;
        // Fetches one page at a time, and the null locked argument keeps mmap_lock held for the
        // area lookup below.
        long ret = get_user_pages_remote(mm, addr, 1, gup_flags, &pg, nullptr, nullptr);
        unsigned long offset = addr & ~PAGE_MASK;
        // Stops at the page end: 200 bytes from offset 4000 go as 96 and then 104.
        int bytes = min<int>(len - done, (int)(4096 - offset));
        if (ret <= 0) {
            // A region without pages may serve the access itself.
            vm_area_struct *vma = find_vma(mm, addr);
            if (!vma || vma->vm_start > addr || !vma->vm_ops || !vma->vm_ops->access)
                break;
            int r = vma->vm_ops->access(vma, addr, p + done, bytes, write);
            if (r <= 0)
                break;
            // The handler may serve less than asked, and the loop goes on from there.
            bytes = r;
        } else {
            auto *kaddr = static_cast<unsigned char *>(page_address(pg)) + offset;
            if (write) {
                memcpy(kaddr, p + done, (size_t)bytes);
                // The target may run what the debugger wrote.
                flush_icache_range((unsigned long)kaddr, (unsigned long)kaddr + (unsigned long)bytes);
                // Has to come before put_page, while the page is still held.
                set_page_dirty_lock(pg);
            } else {
                memcpy(p + done, kaddr, (size_t)bytes);
            }
            put_page(pg);
        }
        done += bytes;
        addr += (unsigned long)bytes;
    }
    up_read(&mm->mmap_lock);
    // A failure midway shows only as a count below len.
    return done;
}

// Takes no reference on mm, so the caller must keep it alive for the call.
int remote_vm_rw(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    return remote_vm_transfer(nullptr, mm, addr, buf, len, gup_flags);
}

int access_process_vm(task_struct *task, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    // Holds the address space until mmput, so the task may exit during the copy. A task without
    // one gives 0 bytes.
    mm_struct *mm = get_task_mm(task);
    if (!mm)
        return 0;
    int ret = remote_vm_transfer(task, mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

page *page_for_core_dump(unsigned long addr)
{
    mm_struct *mm = get_current()->mm;
    if (down_read_killable(&mm->mmap_lock))
        return nullptr;
    int locked = 1;
    page *pg = nullptr;
    // FOLL_DUMP turns untouched addresses into errors, so they come back as null and no memory is
    // filled just for the dump.
    long n = get_user_pages_retry(mm, addr, 1, &pg, nullptr, &locked, FOLL_FORCE | FOLL_DUMP | FOLL_GET);
    if (locked)
        up_read(&mm->mmap_lock);
    // A returned page carries a reference from FOLL_GET, which the caller must drop with put_page.
    return n == 1 ? pg : nullptr;
}
