// Memory advice: flag changes of the regions of a range, or actions on
// their pages right away (drop, lazy free, cold, page out, prefetch,
// hole punch).
#include "memory_internal.h"
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_pgtable.h>
#include <morvu/swap.h>
#include <morvu/pagemap.h>
#include <morvu/address_space.h>
#include <morvu/fs.h>
#include <morvu/file_table.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <morvu/errno.h>

namespace {

// Applies an advice value to a page-aligned address range, one region at a time, under the mmap
// lock. The entry points feed madvise_apply, whose loop cuts the range at region borders and hands
// each piece to madvise_region. Flag advice takes the write lock because it may merge or split
// regions; page advice takes the read lock and works mostly through page-table walks with a
// callback per table. On success a handler reports through prev: the region now in place, or null
// when it dropped the lock and the region may be gone.
constexpr u32 VALID_ADVICE_MASK = 0x3f0f1f;
constexpr int MAY_WRITE_ACCESS = 2;
constexpr int FALLOC_PUNCH_KEEP_SIZE = 3;
// Regions with these flags refuse discard, lazy free, cold and page out with -EINVAL.
constexpr unsigned long VM_NO_PAGE_ACTIONS = VM_LOCKED | VM_HUGETLB | VM_PFNMAP;

// The owner-private bit counts as swap cache membership only together with PG_swapbacked.
bool in_swap_cache(const page *pg) { return PageFlag(pg, PG_swapbacked) && PageFlag(pg, PG_owner_priv_1); }

// The range test comes first because shifting by a negative or too large count is undefined. Bit n
// of the mask admits advice n: bits 0 to 4 are set and bit 5 is clear, so 4 passes and 5 is
// refused.
bool advice_valid(int advice) { return advice >= 0 && advice <= 21 && ((VALID_ADVICE_MASK >> advice) & 1); }

// Page advice leaves the region list alone, so readers may run beside it. Anything not listed
// falls to the write lock, which is the choice a new flag advice needs.
bool advice_needs_write_lock(int advice)
{
    switch (advice) {
    case ADVICE_PREFETCH:
    case ADVICE_DISCARD:
    case ADVICE_LAZY_FREE:
    case ADVICE_PUNCH_HOLE:
    case ADVICE_COLD:
    case ADVICE_PAGE_OUT:
        return false;
    default:
        return true;
    }
}

loff_t advice_file_offset(const vm_area_struct *vma, unsigned long start)
{
    // The page offset is widened before the shift so that offsets past 4 GiB survive a 32-bit
    // long. With vm_start 0x10000000, vm_pgoff 2 and start 0x10003000 the result is 0x3000 +
    // 0x2000 = 0x5000.
    return (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << 12);
}

// Computes the new flags first, then tries to merge the piece with its neighbours, and splits the
// region only if no merge is possible. Needs the write lock, and start and end must lie within
// vma.
int madvise_region_flags(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                         int advice)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long nf = vma->vm_flags;
    switch (advice) {
    case ADVICE_NORMAL:
        nf &= ~(VM_SEQREAD | VM_RANDREAD);
        break;
    case ADVICE_RANDOM:
        nf = (nf & ~VM_SEQREAD) | VM_RANDREAD;
        break;
    case ADVICE_SEQUENTIAL:
        nf = (nf & ~VM_RANDREAD) | VM_SEQREAD;
        break;
    case ADVICE_NO_FORK_COPY:
        nf |= VM_DONTCOPY;
        break;
    case ADVICE_FORK_COPY:
        if (nf & VM_IO)
            return -EINVAL;
        nf &= ~VM_DONTCOPY;
        break;
    case ADVICE_NO_CORE_DUMP:
        nf |= VM_DONTDUMP;
        break;
    case ADVICE_CORE_DUMP:
        if (nf & VM_SPECIAL)
            return -EINVAL;
        nf &= ~VM_DONTDUMP;
        break;
    case ADVICE_WIPE_ON_FORK:
        if (vma->vm_file || (nf & VM_SHARED))
            return -EINVAL;
        nf |= VM_WIPEONFORK;
        break;
    case ADVICE_KEEP_ON_FORK:
        nf &= ~VM_WIPEONFORK;
        break;
    }
    // Nothing changes, so the region is neither split nor merged.
    if (nf == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    // File page offset of the piece itself, which the merge compares with the neighbours; it
    // differs from vm_pgoff when start lies inside the region.
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> 12);
    vm_area_struct *merged = vma_try_merge(mm, *prev, start, end, nf, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        *prev = merged;
        // The merged region can reach past end; madvise_apply allows for that by moving on from
        // prev->vm_end.
        merged->vm_flags = nf;
        return 0;
    }
    *prev = vma;
    // After the splits vma must name exactly [start, end), since the flags are set on the whole of
    // it. Reaching the map count limit gives -ENOMEM, while a split that runs out of memory gives
    // -EAGAIN, so callers can tell the two apart.
    if (start != vma->vm_start) {
        if (mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int err = vma_split_at(mm, vma, start, 1);
        if (err)
            return err == -ENOMEM ? -EAGAIN : err;
    }
    if (end != vma->vm_end) {
        if (mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int err = vma_split_at(mm, vma, end, 0);
        if (err)
            return err == -ENOMEM ? -EAGAIN : err;
    }
    vma->vm_flags = nf;
    return 0;
}

// A bad top-level entry is reported, cleared and skipped.
bool table_usable(unsigned long *pmd, page_walk *walk)
{
    if (pgd_bad(*pmd)) {
        pgd_report_bad(pmd);
        walk->action = ACTION_CONTINUE;
        return false;
    }
    return true;
}

// Starts a read for each swapped-out page of one table and does not wait for the data. Empty and
// present entries are passed over, as are special entries that name no swap slot.
int swapin_table(unsigned long *pmd, unsigned long addr, unsigned long end, page_walk *walk)
{
    if (!table_usable(pmd, walk))
        return 0;
    walk->action = ACTION_CONTINUE;
    for (pte_t *pte = pte_offset(pmd, addr); addr < end; addr += PAGE_SIZE, pte++) {
        pte_t e = *pte;
        if (!is_swap_pte(e))
            continue;
        swap_entry ent = pte_to_swp_entry(e);
        if (non_swap_entry(ent))
            continue;
        // Only the read is wanted here, so the page reference is dropped at once.
        if (page *pg = swap_cache_read_async(ent, GFP_HIGHUSER_MOVABLE, walk->vma, addr))
            put_page(pg);
    }
    return 0;
}

// Without a file it starts swap reads by a table walk; with one it passes the request to the
// file's fadvise. Prefetch is a hint, so failures of either are ignored and the result is 0.
int madvise_prefetch(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end)
{
    mm_struct *mm = vma->vm_mm;
    *prev = vma;
    file *f = vma->vm_file;
    if (!f) {
        static const page_walk_ops ops = {.table_entry = swapin_table};
        (void)page_table_walk_range(mm, start, end, &ops, nullptr);
        lru_drain_local();
        return 0;
    }
    address_space *mapping = vma_mapping(vma);
    if (mapping && mapping_is_shmem(mapping)) {
        // Resident shared-memory pages need nothing; swapped ones would be
        // read from their swap values once swap areas exist.
        lru_drain_local();
        return 0;
    }
    *prev = nullptr;
    // The offset is taken while the lock still protects vma. After up_read the region may be
    // unmapped by another thread, so prev is already null, vma is not touched again, and the extra
    // file reference keeps f alive through the call.
    loff_t offset = advice_file_offset(vma, start);
    file_get(f);
    up_read(&mm->mmap_lock);
    if (f->f_ops && f->f_ops->fadvise)
        (void)f->f_ops->fadvise(f, offset, (loff_t)(end - start), ADVICE_PREFETCH);
    fput(f);
    down_read(&mm->mmap_lock);
    return 0;
}

struct lazyfree_walk {
    mmu_gather *tlb;
};

// Frees the swap slots of swapped-out pages and marks resident ones as clean and unused, so that
// reclaim may drop them without writing them out.
int lazyfree_table(unsigned long *pmd, unsigned long addr, unsigned long end, page_walk *walk)
{
    if (!table_usable(pmd, walk))
        return 0;
    walk->action = ACTION_CONTINUE;
    mmu_gather *tlb = static_cast<lazyfree_walk *>(walk->priv)->tlb;
    mm_struct *mm = walk->mm;
    vm_area_struct *vma = walk->vma;
    mmu_gather_set_page_size(tlb, PAGE_SIZE);
    long nr_swap = 0;
    unsigned long irqflags = arch_local_irq_save();
    for (pte_t *pte = pte_offset(pmd, addr); addr < end; addr += PAGE_SIZE, pte++) {
        pte_t e = *pte;
        if (pte_none(e))
            continue;
        if (!pte_present(e)) {
            swap_entry ent = pte_to_swp_entry(e);
            if (non_swap_entry(ent))
                continue;
            // Counted down and applied once after the loop: three freed slots give one update of
            // -3.
            nr_swap--;
            (void)swap_entry_free_and_cache(ent);
            *pte = 0;
            continue;
        }
        page *pg = vma_pte_to_page(vma, addr, e);
        if (!pg)
            continue;
        // A page that is dirty or in the swap cache must be made clean first, which needs the page
        // lock. The lock is only tried, as interrupts are off and sleeping is not allowed.
        if (in_swap_cache(pg) || PageFlag(pg, PG_dirty)) {
            if (!trylock_page(pg))
                continue;
            // _mapcount starts at -1, so 0 means one mapping and a value above 0 means others
            // share the page. Clearing the dirty bit of a shared page could lose data another
            // mapping still needs.
            if (atomic_read(&pg->_mapcount) > 0 ||
                (in_swap_cache(pg) && !swap_cache_try_drop(pg))) {
                unlock_page(pg);
                continue;
            }
            ClearPageFlag(pg, PG_dirty);
            unlock_page(pg);
        }
        // The entry is cleared and then rewritten without its accessed and dirty bits, and noted
        // in the gather so that the stale translation is flushed. A later write sets dirty again,
        // which tells reclaim to keep the page.
        if (e & (_PAGE_ACCESSED | _PAGE_DIRTY)) {
            *pte = 0;
            ppc_pte_sync_icache(mm, addr, pte, e & ~(pte_t)(_PAGE_ACCESSED | _PAGE_DIRTY));
            mmu_gather_note_entry(tlb, addr);
        }
        page_queue_lazyfree(pg);
    }
    if (nr_swap)
        mm_rss_add(mm, MM_SWAPENTS, nr_swap);
    // Interrupts must be back on before cond_resched, which may switch tasks.
    arch_local_irq_restore(irqflags);
    cond_resched();
    return 0;
}

void begin_page_actions(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end)
{
    // Pages still waiting in the local batches are not yet on an LRU list, and cold_table would
    // skip them at its PageLRU test. Each caller must pair this with mmu_gather_finish.
    lru_drain_local();
    mmu_gather_begin(tlb, mm, start, end);
}

int madvise_lazy_free(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    // Regions with vm_ops are refused, which leaves lazy free to anonymous memory, whose contents
    // have no other home.
    if (vma->vm_ops)
        return -EINVAL;
    start = max(vma->vm_start, start);
    end = min(vma->vm_end, end);
    if (start >= end)
        return -EINVAL;
    mm_struct *mm = vma->vm_mm;
    mmu_gather tlb;
    begin_page_actions(&tlb, mm, start, end);
    unsigned long rss = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                                        get_mm_counter(mm, MM_SHMEMPAGES));
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
    lazyfree_walk w = {&tlb};
    static const page_walk_ops ops = {.table_entry = lazyfree_table};
    (void)page_table_walk_range(mm, start, end, &ops, &w);
    mmu_gather_finish(&tlb, start, end);
    return 0;
}

struct cold_walk {
    mmu_gather *tlb;
    bool pageout;
};

// Ages the pages of one table, or for page out collects them and reclaims them. A pending fatal
// signal ends the whole walk with -EINTR.
int cold_table(unsigned long *pmd, unsigned long addr, unsigned long end, page_walk *walk)
{
    if (fatal_signal_pending(get_current()))
        return -EINTR;
    if (!table_usable(pmd, walk))
        return 0;
    walk->action = ACTION_CONTINUE;
    cold_walk *cw = static_cast<cold_walk *>(walk->priv);
    mmu_gather_set_page_size(cw->tlb, PAGE_SIZE);
    list_head collected;
    INIT_LIST_HEAD(&collected);
    unsigned long irqflags = arch_local_irq_save();
    for (pte_t *pte = pte_offset(pmd, addr); addr < end; addr += PAGE_SIZE, pte++) {
        pte_t e = *pte;
        if (!pte_present(e))
            continue;
        page *pg = vma_pte_to_page(walk->vma, addr, e);
        // Only pages mapped exactly once (_mapcount 0) are touched, so the advice does not slow
        // down other users of a shared page.
        if (!pg || !PageLRU(pg) || atomic_read(&pg->_mapcount) != 0)
            continue;
        if (e & _PAGE_ACCESSED) {
            *pte = 0;
            ppc_pte_sync_icache(walk->mm, addr, pte, e & ~(pte_t)_PAGE_ACCESSED);
            mmu_gather_note_entry(cw->tlb, addr);
        }
        ClearPageFlag(pg, PG_referenced);
        if (!cw->pageout) {
            page_queue_deactivate(pg);
            continue;
        }
        // Isolation takes the page off its LRU list, which frees pg->lru to link it into
        // collected. A non-zero result means the page could not be taken.
        if (isolate_lru_page(pg))
            continue;
        if (PageFlag(pg, PG_unevictable))
            page_return_to_lru(pg);
        else
            list_add(&pg->lru, &collected);
    }
    // Reclaim may sleep, so it runs after interrupts are restored, on the list built above.
    arch_local_irq_restore(irqflags);
    if (!list_empty(&collected))
        reclaim_page_list(&collected);
    cond_resched();
    return 0;
}

// Page out affects cached pages that others may use, so the caller must own the file or be allowed
// to write it. The caller checks that vm_file is set.
bool can_page_out_file(vm_area_struct *vma)
{
    inode *in = vma->vm_file->f_inode;
    return inode_owner_or_capable(in) || inode_permission(in, MAY_WRITE_ACCESS) == 0;
}

int madvise_cold_or_pageout(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                            bool pageout)
{
    *prev = vma;
    if (vma->vm_flags & VM_NO_PAGE_ACTIONS)
        return -EINVAL;
    // These two cases are skipped with success rather than an error, so a range that spans several
    // regions carries on with the next.
    if (pageout && vma->vm_file && !can_page_out_file(vma))
        return 0;
    if (pageout && !vma->vm_file && vma->vm_ops)
        return 0;
    mmu_gather tlb;
    begin_page_actions(&tlb, vma->vm_mm, start, end);
    cold_walk w = {&tlb, pageout};
    static const page_walk_ops ops = {.table_entry = cold_table};
    int err = page_table_walk_range(vma->vm_mm, start, end, &ops, &w);
    // Finishes the gather even after -EINTR, since entries changed before the signal still need
    // their flush.
    mmu_gather_finish(&tlb, start, end);
    return err;
}

int madvise_punch_hole(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end)
{
    *prev = nullptr;
    if (vma->vm_flags & VM_LOCKED)
        return -EINVAL;
    file *f = vma->vm_file;
    if (!f || !f->f_pagecache || !f->f_pagecache->host)
        return -EINVAL;
    // The hole changes the file itself, so the mapping must be both shared and writable.
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
        return -EACCES;
    mm_struct *mm = vma->vm_mm;
    loff_t offset = advice_file_offset(vma, start);
    // As in madvise_prefetch, the file reference outlives the dropped lock and the offset is
    // computed beforehand.
    file_get(f);
    up_read(&mm->mmap_lock);
    long err = -EOPNOTSUPP;
    if (f->f_ops && f->f_ops->fallocate)
        err = f->f_ops->fallocate(f, FALLOC_PUNCH_KEEP_SIZE, offset, (loff_t)(end - start));
    fput(f);
    down_read(&mm->mmap_lock);
    return (int)err;
}

int madvise_region(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                   int advice)
{
    switch (advice) {
    case ADVICE_PREFETCH:
        return madvise_prefetch(vma, prev, start, end);
    case ADVICE_DISCARD:
    case ADVICE_LAZY_FREE:
        *prev = vma;
        if (vma->vm_flags & VM_NO_PAGE_ACTIONS)
            return -EINVAL;
        if (advice == ADVICE_DISCARD) {
            zap_user_range(vma, start, end - start);
            return 0;
        }
        return madvise_lazy_free(vma, start, end);
    case ADVICE_PUNCH_HOLE:
        return madvise_punch_hole(vma, prev, start, end);
    case ADVICE_COLD:
    case ADVICE_PAGE_OUT:
        return madvise_cold_or_pageout(vma, prev, start, end, advice == ADVICE_PAGE_OUT);
    default:
        return madvise_region_flags(vma, prev, start, end, advice);
    }
}

} // namespace

// Expects a checked advice and an aligned start, which madvise_range and sys_process_madvise each
// ensure. Holes do not stop the work: for 0x1000 to 0x5000 with only 0x2000 to 0x5000 mapped, the
// mapped part is advised and the result is still -ENOMEM.
int madvise_apply(mm_struct *mm, unsigned long start, unsigned long len_in, int advice)
{
    unsigned long len = PAGE_ALIGN(len_in);
    // Rounding up wraps to 0 for a length in the last page of the address space, such as
    // 0xfffff001 with 32-bit longs. A length of 0 is valid and does nothing.
    if (len_in && !len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    const bool write = advice_needs_write_lock(advice);
    if (write) {
        if (mmap_write_lock_killable(mm))
            return -EINTR;
    } else {
        down_read(&mm->mmap_lock);
    }
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    // When start lies inside vma, the region just before the piece is vma itself, which is what
    // the merge needs as its predecessor.
    if (vma && start > vma->vm_start)
        prev = vma;
    int unmapped_error = 0, error = -ENOMEM;
    for (;;) {
        if (!vma)
            break;
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = min(vma->vm_end, end);
        error = madvise_region(vma, &prev, start, tmp, advice);
        if (error)
            break;
        start = tmp;
        // A merge may have stretched prev past this piece; that part already has the wanted flags.
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        error = unmapped_error;
        if (start >= end)
            break;
        // With prev null the lock was dropped, so the list may have changed and the next region is
        // looked up afresh by address.
        vma = prev ? prev->vm_next : find_vma(mm, start);
        // Stands if no region follows, as the rest of the range is then unmapped.
        error = -ENOMEM;
    }
    if (write)
        mmap_write_unlock(mm);
    else
        up_read(&mm->mmap_lock);
    return error;
}

int madvise_range(mm_struct *mm, unsigned long start, unsigned long len, int advice)
{
    if (!advice_valid(advice) || (start & ~PAGE_MASK))
        return -EINVAL;
    return madvise_apply(mm, start, len, advice);
}

long sys_madvise(unsigned long start, unsigned long len, int advice)
{
    return madvise_range(get_current()->mm, start, len, advice);
}
